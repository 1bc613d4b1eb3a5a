// kavo.physical.PhysicalRaggedTensor: packed values and the row offsets that delimit them.

#include "core/support/Binders.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Implementation/Tensor/RaggedTensor.h"

#include <nanobind/stl/optional.h>

namespace Kavo::PythonBindings {

using KavoImplementation::DataType;
using PhysicalRaggedTensor = KavoImplementation::RaggedTensor;
using PhysicalTensor = KavoImplementation::Tensor;

// Wraps a ragged tensor, built from packed values and row offsets, as a Python class with
// read-only accessors. Construction goes through a custom initializer that treats the per-row
// bound as optional. Afterwards the values come from the tensor itself, while offsets, batch size
// and limits are read from its row partition.
void bind_physical_ragged_tensor(nb::module_ &physical) {
    nb::class_<PhysicalRaggedTensor> ragged(physical, "PhysicalRaggedTensor");
    setPublicModule(ragged, "kavo.physical");
    // Offsets [0, 2, 5] over five packed values describe rows of 2 and 3 values, so a matching
    // max_values_per_row would be at least 3.
    ragged.def(
        "__init__",
        [](PhysicalRaggedTensor *self, const PhysicalTensor &values, const PhysicalTensor &offsets,
           std::optional<uint64_t> maxValuesPerRow) {
            if (!maxValuesPerRow) {
                // nanobind passes raw storage to __init__, so the object must be built in place,
                // exactly once on each path that returns. The early return prevents a second
                // construction below.
                new (self) PhysicalRaggedTensor(values, offsets);
                return;
            }
            // Zero is an error and does not mean "no bound"; that is expressed by None. Throwing
            // before the placement new leaves nothing constructed, and Python sees a ValueError.
            if (*maxValuesPerRow == 0)
                throw nb::value_error("PhysicalRaggedTensor max_values_per_row must be >= 1 when provided.");
            new (self) PhysicalRaggedTensor(values, offsets, static_cast<unsigned long>(*maxValuesPerRow));
        },
        nb::arg("values"), nb::arg("offsets"), nb::arg("max_values_per_row") = nb::none(),
        "Construct a physical ragged tensor from packed values and canonical row offsets.\n\n"
        "``max_values_per_row`` is optional placement-time structural metadata. Supply it\n"
        "when the logical network input declares the same bound (for example ragged\n"
        "causal Conv1D). CPU offsets remain the semantic source of runtime row extents;\n"
        "Kavo does not introduce an implicit device-to-host synchronization for GPU\n"
        "resident offsets.");
    // One lambda backs both the property and the get_ method, so the two spellings cannot diverge.
    // Its deduced return type is a value, not a reference into the ragged tensor.
    auto values = [](const PhysicalRaggedTensor &self) { return self.getValues(); };
    auto offsets = [](const PhysicalRaggedTensor &self) { return self.getRowPartitionRuntime().getOffsets(); };
    ragged.def_prop_ro("values", values);
    ragged.def("get_values", values);
    ragged.def_prop_ro("offsets", offsets);
    ragged.def("get_offsets", offsets);
    ragged.def_prop_ro("batch_size",
                       [](const PhysicalRaggedTensor &self) { return self.getRowPartitionRuntime().getBatchSize(); });
    ragged.def_prop_ro("max_total_values", [](const PhysicalRaggedTensor &self) {
        return self.getRowPartitionRuntime().getMaxTotalValues();
    });
    ragged.def_prop_ro("max_values_per_row", [](const PhysicalRaggedTensor &self) -> std::optional<uint64_t> {
        const KavoImplementation::RowPartitionRuntime &rows = self.getRowPartitionRuntime();
        // The bound is queried before it is read, and a missing one becomes None in Python,
        // mirroring the constructor argument.
        if (!rows.hasMaxValuesPerRow())
            return std::nullopt;
        return rows.getMaxValuesPerRow();
    });
    // The element type of the values comes from the descriptor, while the offsets type below comes
    // from the row partition; the two are independent.
    ragged.def_prop_ro("values_data_type",
                       [](const PhysicalRaggedTensor &self) { return self.getDescriptor().values.getDataType(); });
    ragged.def_prop_ro("offsets_data_type", [](const PhysicalRaggedTensor &self) {
        return self.getRowPartitionRuntime().getOffsetsDataType();
    });
}

}  // namespace Kavo::PythonBindings

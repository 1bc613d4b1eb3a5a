// kavo.layers.RaggedNetworkInput: declares one logical external ragged input.

#include "core/layers/LayerBinders.h"
#include "core/support/ArgumentCasting.h"
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkInput.h"
#include "DeepLearning/Api/Network/Network.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

namespace Kavo::PythonBindings {

namespace {

// Exposes RaggedNetworkInput as a Python function that returns the builder's result directly, with
// no layer object to hold. It works in one of two modes: with a partition, the row structure is
// taken from an existing ragged tensor; without one, the caller must supply the sizes that
// describe it. Name and trailing dimensions are checked in both modes, and the structural
// arguments are checked per mode before they reach the builder.
constexpr const char *raggedNetworkInputDoc =
    "\nCreate one logical external ragged network input and return its ``kavo.RaggedTensor`` handle.\n\nWithout "
    "``partition``, Kavo creates the physical ``<name>.values`` and\n``<name>.offsets`` NetworkInput layers internally. "
    "``max_total_values`` and\n``batch_size`` are required and ``offsets_data_type`` defaults to uint32.\n\nWith "
    "``partition=<existing_ragged_tensor>``, Kavo creates only\n``<name>.values`` and reuses the exact canonical row "
    "partition of the referenced\nlogical RaggedNetworkInput. Structural arguments must not be repeated in this\nform. "
    "At direct inference time, a shared-partition logical input may be supplied\nas just a packed "
    "``kavo.physical.PhysicalTensor`` under ``name``; its partition\ncomes from the referenced logical ragged input for "
    "that batch.\n        ";

}  // namespace

void bind_ragged_network_input(nb::module_ &layers) {
    // Despite its class-like name this is registered with def on the module, so Python code cannot
    // subclass it or use it in isinstance.
    layers.def(
        "RaggedNetworkInput",
        [](Network &network, const std::string &name, DataType valuesDataType, const std::vector<uint64_t> &trailingDimensions,
           std::optional<uint64_t> maxTotalValues, std::optional<uint64_t> batchSize, std::optional<DataType> offsetsDataType,
           std::optional<uint64_t> maxValuesPerRow, std::optional<RaggedTensor> partition) {
            if (name.empty())
                throw nb::value_error("RaggedNetworkInput name must not be empty.");
            // An empty list passes, since the loop has nothing to refuse; each packed value is
            // then a single element. [16, 0] is refused because of the zero.
            for (uint64_t dimension : trailingDimensions)
                if (dimension == 0)
                    throw nb::value_error("RaggedNetworkInput trailing_dimensions must contain only positive dimensions.");
            RaggedNetworkInput::Builder builder;
            builder.network(network);
            builder.name(name);
            builder.valuesDataType(valuesDataType);
            builder.trailingDimensions(trailingDimensions);
            if (partition.has_value()) {
                // These conditions test whether an argument was given, not its value, so
                // max_values_per_row=0 also counts as given and conflicts with partition. Refusing
                // the combination keeps a second, possibly different, description of the rows from
                // being silently ignored.
                if (maxTotalValues || batchSize || offsetsDataType || maxValuesPerRow)
                    throw nb::value_error(
                        "RaggedNetworkInput partition=... is the sole structural source of truth; do not also specify "
                        "max_total_values, batch_size, offsets_data_type, or max_values_per_row.");
                builder.partition(partition.value());
            } else {
                // None and 0 lead to the same error. The has_value() test has to stay on the left,
                // so that value() is read only when there is one.
                if (!maxTotalValues.has_value() || maxTotalValues.value() == 0)
                    throw nb::value_error("RaggedNetworkInput max_total_values must be >= 1 when partition is not provided.");
                // Only the presence of batch_size is tested here; its value is passed on as given.
                if (!batchSize.has_value())
                    throw nb::value_error("RaggedNetworkInput batch_size is required when partition is not provided.");
                builder.maxTotalValues(maxTotalValues.value());
                builder.batchSize(batchSize.value());
                // Both remaining settings are optional. The setters are skipped for None, which
                // leaves the choice of offsets type and the absence of a row limit to the builder.
                if (offsetsDataType.has_value())
                    builder.offsetsDataType(offsetsDataType.value());
                if (maxValuesPerRow.has_value())
                    builder.maxValuesPerRow(maxValuesPerRow.value());
            }
            // The logical handle goes back to the caller, who can feed it to other layers or pass
            // it as partition to a later call.
            return builder.build();
        },
        nb::arg("network"), nb::arg("name"), nb::arg("values_data_type"), nb::arg("trailing_dimensions"),
        nb::arg("max_total_values").none() = nb::none(), nb::arg("batch_size").none() = nb::none(),
        nb::arg("offsets_data_type").none() = nb::none(), nb::arg("max_values_per_row").none() = nb::none(),
        nb::arg("partition").none() = nb::none(), raggedNetworkInputDoc);
}

}  // namespace Kavo::PythonBindings

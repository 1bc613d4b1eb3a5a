// kavo.RaggedTensor: the API ragged tensor (packed values plus row offsets).

#include "core/support/Binders.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

namespace Kavo::PythonBindings {

namespace {

// Each constructor docstring starts with a line break and ends with a line break and 15 blanks.
#define KAVO_RAGGED_DOC_END "\n               "

// All four docstrings end through KAVO_RAGGED_DOC_END, so that macro has to stay defined until the
// last of them. The adjacent literals and the macro are joined into one string at compile time.
constexpr const char *fromTensorsDoc =
    "\nConstruct a logical rank-1 ragged tensor from packed values and canonical row-partition offsets.\n"
    "\n"
    "values has the shape [max_total_values, *trailing_dimensions] and offsets has the shape\n"
    "[batch_size + 1] with dtype uint32 or uint64. Offsets are\n"
    "structural metadata; they are not differentiable model values." KAVO_RAGGED_DOC_END;

constexpr const char *fromTensorsWithMaximumDoc =
    "\nConstruct a logical rank-1 ragged tensor from packed values and offsets with an explicit maximum logical row "
    "length." KAVO_RAGGED_DOC_END;

constexpr const char *fromDescriptionDoc =
    "\nConstruct a logical ragged tensor descriptor using Kavo's canonical packed representation." KAVO_RAGGED_DOC_END;

constexpr const char *fromDescriptionWithMaximumDoc =
    "\nConstruct a logical ragged tensor descriptor with an explicit maximum logical row length." KAVO_RAGGED_DOC_END;

#undef KAVO_RAGGED_DOC_END

}  // namespace

// The order of the constructors matters, because nanobind tries overloads in the order they were
// registered. Tensor and DataType have to be bound before this runs: the DataType::UINT32 defaults
// below are converted to Python objects at registration, not at the first call.
void bind_ragged_tensor(nb::module_ &kavo) {
    nb::class_<RaggedTensor> ragged(kavo, "RaggedTensor");
    setPublicModule(ragged, "kavo");

    // nanobind passes allocated but unconstructed storage as self, so every overload builds the
    // object with placement new. Assigning to *self instead would use an object that does not
    // exist yet.
    ragged.def(
        "__init__",
        [](RaggedTensor *self, const Tensor &values, const Tensor &offsets) { new (self) RaggedTensor(values, offsets); },
        nb::arg("values"), nb::arg("offsets"), fromTensorsDoc);
    // The third argument is required, so a call with two tensors can only match the overload
    // above.
    ragged.def(
        "__init__",
        [](RaggedTensor *self, const Tensor &values, const Tensor &offsets, uint64_t maxValuesPerRow) {
            new (self) RaggedTensor(values, offsets, maxValuesPerRow);
        },
        nb::arg("values"), nb::arg("offsets"), nb::arg("max_values_per_row"), fromTensorsWithMaximumDoc);
    // With five positional arguments, the type of the last one picks the overload. In (dtype, [8],
    // 4, 100, x), a DataType x is offsets_data_type here, while an int x is max_values_per_row in
    // the next overload.
    ragged.def(
        "__init__",
        [](RaggedTensor *self, DataType valuesDataType, const std::vector<uint64_t> &trailingDimensions, uint64_t batchSize,
           uint64_t maxTotalValues, DataType offsetsDataType) {
            new (self) RaggedTensor(valuesDataType, trailingDimensions, batchSize, maxTotalValues, offsetsDataType);
        },
        nb::arg("values_data_type"), nb::arg("trailing_dimensions"), nb::arg("batch_size"), nb::arg("max_total_values"),
        nb::arg("offsets_data_type") = DataType::UINT32, fromDescriptionDoc);
    // max_values_per_row has no default, which keeps calls that omit it on the previous overload.
    // It stands before offsets_data_type, so a positional offsets type moves from fifth to sixth
    // place.
    ragged.def(
        "__init__",
        [](RaggedTensor *self, DataType valuesDataType, const std::vector<uint64_t> &trailingDimensions, uint64_t batchSize,
           uint64_t maxTotalValues, uint64_t maxValuesPerRow, DataType offsetsDataType) {
            new (self) RaggedTensor(valuesDataType, trailingDimensions, batchSize, maxTotalValues, maxValuesPerRow,
                                    offsetsDataType);
        },
        nb::arg("values_data_type"), nb::arg("trailing_dimensions"), nb::arg("batch_size"), nb::arg("max_total_values"),
        nb::arg("max_values_per_row"), nb::arg("offsets_data_type") = DataType::UINT32, fromDescriptionWithMaximumDoc);

    ragged.def_prop_ro("values", &RaggedTensor::getValues);
    ragged.def_prop_ro("offsets", &RaggedTensor::getOffsets);
    ragged.def_prop_ro("values_data_type", &RaggedTensor::getValuesDataType);
    ragged.def_prop_ro("offsets_data_type", &RaggedTensor::getOffsetsDataType);
    ragged.def_prop_ro("trailing_dimensions", &RaggedTensor::getTrailingDimensions);
    ragged.def_prop_ro("batch_size", &RaggedTensor::getBatchSize);
    ragged.def_prop_ro("max_total_values", &RaggedTensor::getMaxTotalValues);
    // An absent maximum becomes None, and getMaxValuesPerRow is read only once hasMaxValuesPerRow
    // holds. The explicit nb::object return type is needed because the two branches yield
    // different types.
    ragged.def_prop_ro("max_values_per_row", [](const RaggedTensor &self) -> nb::object {
        if (!self.hasMaxValuesPerRow())
            return nb::none();
        return nb::int_(self.getMaxValuesPerRow());
    });
    ragged.def_prop_ro("ragged_rank", &RaggedTensor::getRaggedRank);

    // The methods call the same getters as the properties, so a changed getter affects both
    // spellings. max_values_per_row exists only as a property and get_id only as a method.
    ragged.def("get_values", &RaggedTensor::getValues);
    ragged.def("get_offsets", &RaggedTensor::getOffsets);
    ragged.def("get_values_data_type", &RaggedTensor::getValuesDataType);
    ragged.def("get_offsets_data_type", &RaggedTensor::getOffsetsDataType);
    ragged.def("get_trailing_dimensions", &RaggedTensor::getTrailingDimensions);
    ragged.def("get_batch_size", &RaggedTensor::getBatchSize);
    ragged.def("get_max_total_values", &RaggedTensor::getMaxTotalValues);
    ragged.def("get_ragged_rank", &RaggedTensor::getRaggedRank);
    ragged.def("get_id", &RaggedTensor::getId);
    ragged.def("__eq__", [](const RaggedTensor &self, const RaggedTensor &other) { return self == other; }, nb::arg("other"));
    ragged.def("__ne__", [](const RaggedTensor &self, const RaggedTensor &other) { return self != other; }, nb::arg("other"));
    // Hashing goes through a Python int, so the result equals hash(tensor.get_id()). Python
    // requires equal objects to have equal hashes, so operator== and getId must stay consistent.
    ragged.def("__hash__", [](const RaggedTensor &self) { return nb::hash(nb::int_(self.getId())); });
    // The value is static in C++ but bound as an instance method; self is accepted and ignored.
    ragged.def("version", [](const RaggedTensor &) { return RaggedTensor::version(); });
}

}  // namespace Kavo::PythonBindings

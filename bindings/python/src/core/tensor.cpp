// kavo.Tensor: the API tensor of a network under construction.

#include "core/support/Binders.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Tensor/Tensor.h"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

namespace Kavo::PythonBindings {

namespace {

constexpr const char *tensorInitDoc = R"(
        A Tensor that is used to describe the shape of data and to record the
        connections between API elements (layers, activations, losses, metrics).

        A Tensor does not itself represent allocated memory: several physical
        tensors may represent it, and the physical tensor belonging to a
        stamped network is looked up by this tensor's ID.

        Parameters
        ----------
        dimensions : list[int]
            The dimensions of the tensor.
            The batch size dimension is **NOT** included here; the batch dimension
            is created when the network is stamped.
        data_type : kavo.DataType
            Data type of all elements in the tensor.
        )";

}  // namespace

// Registers the class and its methods on the given module; the lambdas stand where Python needs a
// check, another argument order or another result type than the C++ member offers.
void bind_tensor(nb::module_ &kavo) {
    nb::class_<Tensor> tensor(kavo, "Tensor");
    setPublicModule(tensor, "kavo");
    tensor.def(
        "__init__",
        [](Tensor *self, std::vector<uint64_t> dimensions, DataType dataType) {
            // Refused before anything is constructed, so [] raises ValueError and leaves no Tensor
            // in the instance.
            if (dimensions.empty())
                throw nb::value_error("Tensor instance: dimensions cannot be size 0, but dimensions of size 0 was passed in.");
            // The binding library has already allocated the instance, so the object is built in
            // place. Python passes the dimensions first, while the C++ constructor takes the data
            // type first.
            new (self) Tensor(dataType, std::move(dimensions));
        },
        nb::arg("dimensions"), nb::arg("data_type"),
        nb::sig("def __init__(self, dimensions: list[int], data_type: kavo.DataType ) -> None"), tensorInitDoc);
    tensor.def("get_id", &Tensor::getId);
    tensor.def("__eq__", [](const Tensor &self, const Tensor &other) { return self == other; }, nb::arg("other"));
    tensor.def("__ne__", [](const Tensor &self, const Tensor &other) { return self != other; }, nb::arg("other"));
    // Python needs equal objects to have equal hashes. The hash comes from the ID alone, so this
    // holds only while operator== is false for tensors with different IDs; a change to either must
    // keep the two in step.
    tensor.def("__hash__", [](const Tensor &self) { return nb::hash(nb::int_(self.getId())); });
    tensor.def("get_dimensions", &Tensor::getDimensions);
    tensor.def("get_data_type", &Tensor::getDataType);
    tensor.def("get_total_num_elements", &Tensor::getTotalNumElements);
    tensor.def_static(
        "bytes_per_element",
        [](DataType dataType) {
            // The cast makes the result a Python float whatever arithmetic type the descriptor
            // returns.
            return static_cast<double>(KavoImplementation::TensorDescriptor::getElementSizeInBytes(dataType));
        },
        nb::arg("data_type"));
    tensor.def("get_bytes_per_element", [](const Tensor &self) { return static_cast<double>(self.getBytesPerElement()); });
    tensor.def("get_total_size_in_bytes", &Tensor::getTotalSizeInBytes);
    // Bound as an instance method although the value does not depend on the instance, which is
    // ignored.
    tensor.def("version", [](const Tensor &) { return Tensor::version(); });
}

}  // namespace Kavo::PythonBindings

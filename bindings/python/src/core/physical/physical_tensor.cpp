// kavo.physical: DeviceType, Placement, PhysicalTensor.Descriptor and PhysicalTensor.

#include "core/support/Binders.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Implementation/Device/CudaRuntime.h"
#include "DeepLearning/Implementation/Device/ScopedGpu.h"
#include "DeepLearning/Implementation/Device/Stream.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

namespace Kavo::PythonBindings {

using KavoImplementation::DataType;
using KavoImplementation::HostFunctionArgsBase;
using KavoImplementation::ScopedGpu;
using KavoImplementation::Stream;
using KavoImplementation::TensorDescriptor;
using KavoImplementation::TensorPlacement;
using PhysicalTensor = KavoImplementation::Tensor;

namespace {

// Binds the kind enum before the Placement class, because the constructor and get_device_type use
// that enum in their signatures and nanobind renders signatures with the types registered so far.
void bindPlacement(nb::module_ &physical) {
    nb::enum_<TensorPlacement::MemDevices> deviceType(physical, "DeviceType");
    deviceType.value("invalid", TensorPlacement::MemDevices::INVALID)
        .value("cpu", TensorPlacement::MemDevices::CPU)
        .value("gpu", TensorPlacement::MemDevices::GPU);
    setPublicModule(deviceType, "kavo.physical");

    nb::class_<TensorPlacement> placement(physical, "Placement");
    setPublicModule(placement, "kavo.physical");
    placement.def(nb::init<>());
    // The device number defaults to 0, so Placement(DeviceType.gpu) means GPU 0. Negative numbers
    // are not checked here.
    placement.def(nb::init<TensorPlacement::MemDevices, int32_t>(), nb::arg("device_type"), nb::arg("device_num") = 0);
    placement.def("get_device_type", &TensorPlacement::getMemDevice);
    placement.def("get_device_num", &TensorPlacement::getDeviceNum);
    placement.def("__str__", &TensorPlacement::toString);
    // A representation never raises: a placement made without arguments (whose text does) shows
    // its invalid kind.
    placement.def("__repr__", [](const TensorPlacement &self) {
        // The kind is tested before toString is called, since toString raises for anything other
        // than CPU or GPU. A new device kind has to be added to this condition, or its repr will
        // read as invalid.
        if (self.getMemDevice() != TensorPlacement::MemDevices::CPU && self.getMemDevice() != TensorPlacement::MemDevices::GPU)
            return std::string("TensorPlacement(invalid)");
        return "TensorPlacement(" + self.toString() + ")";
    });
    placement.def("__eq__", [](const TensorPlacement &a, const TensorPlacement &b) { return a == b; }, nb::arg("other"));
    placement.def("__ne__", [](const TensorPlacement &a, const TensorPlacement &b) { return a != b; }, nb::arg("other"));
    // Python requires equal objects to have equal hashes, so the hash may use only values that
    // equality also compares. It is taken from the pair of kind and number, which lets placements
    // serve as dict keys and set members.
    placement.def("__hash__", [](const TensorPlacement &self) {
        return nb::hash(nb::make_tuple(static_cast<int>(self.getMemDevice()), self.getDeviceNum()));
    });
}

// Registers the descriptor class on the module under a temporary name and returns the class
// object, which bindPhysicalTensor needs in order to move it under PhysicalTensor.
nb::class_<TensorDescriptor> bindDescriptor(nb::module_ &physical) {
    nb::class_<TensorDescriptor> descriptor(physical, "Descriptor");
    setPublicModule(descriptor, "kavo.physical");
    descriptor.def(
        "__init__",
        [](TensorDescriptor *self, DataType dataType, std::vector<uint64_t> dimensions) {
            // nanobind passes raw memory for self, so the check has to come before the placement
            // new. When it raises, no descriptor has been constructed and Python sees a
            // ValueError.
            if (dimensions.empty())
                throw nb::value_error("TensorDescriptor: dimensions cannot be empty");
            // The dimensions arrive by value, as a vector already converted from the Python list,
            // so they can be moved into the descriptor without a second copy.
            new (self) TensorDescriptor(dataType, std::move(dimensions));
        },
        nb::arg("data_type"), nb::arg("dimensions"),
        "\nTensorDescriptor(data_type, dimensions)\n\nParameters\n----------\ndata_type : kavo.DataType\ndimensions : "
        "list[int]\n");
    descriptor.def("get_data_type", &TensorDescriptor::getDataType);
    // The vector is converted to a new Python list on each call, so editing the returned list
    // leaves the descriptor unchanged. Use reshape to change the dimensions.
    descriptor.def("get_dimensions", [](const TensorDescriptor &self) { return self.getDimensions(); });
    descriptor.def("get_num_dimensions", &TensorDescriptor::getNumDimensions);
    descriptor.def("get_total_num_elements", &TensorDescriptor::getTotalNumElements);
    descriptor.def("get_array_size_in_bytes", [](const TensorDescriptor &self) { return self.getArraySizeInBytes(); });
    // The framework's type queries are static and take a data type. This method and the three
    // after it pass the descriptor's own type, while the static versions further down take the
    // type from the caller under different names, because a class attribute can hold only one of
    // the two forms.
    descriptor.def("get_element_type_name",
                   [](const TensorDescriptor &self) { return TensorDescriptor::getElementTypeName(self.getDataType()); });
    descriptor.def("is_integral_type",
                   [](const TensorDescriptor &self) { return TensorDescriptor::isIntegralType(self.getDataType()); });
    descriptor.def("is_boolean_type",
                   [](const TensorDescriptor &self) { return TensorDescriptor::isBooleanType(self.getDataType()); });
    descriptor.def("is_signed_type",
                   [](const TensorDescriptor &self) { return TensorDescriptor::isSignedType(self.getDataType()); });

    descriptor.def_static(
        "array_size_in_bytes",
        [](int64_t numElements, DataType dataType) {
            // The count is taken as signed so that a negative Python int reaches this check and
            // gives a clear ValueError. Without the check, the cast below would turn -1 into
            // 18446744073709551615 elements.
            if (numElements < 0)
                throw nb::value_error("num_elements must be >= 0");
            return TensorDescriptor::getArraySizeInBytes(static_cast<uint64_t>(numElements), dataType);
        },
        nb::arg("num_elements"), nb::arg("data_type"),
        "\nReturn the number of bytes required to store num_elements of data_type.\n");
    // The result is cast to double, so Python receives a float here, unlike the byte count from
    // array_size_in_bytes.
    descriptor.def_static(
        "element_size_in_bytes",
        [](DataType dataType) { return static_cast<double>(TensorDescriptor::getElementSizeInBytes(dataType)); },
        nb::arg("data_type"));
    descriptor.def_static("element_type_name", &TensorDescriptor::getElementTypeName, nb::arg("data_type"));
    descriptor.def_static("is_integral_data_type", &TensorDescriptor::isIntegralType, nb::arg("data_type"));
    descriptor.def_static("is_boolean_data_type", &TensorDescriptor::isBooleanType, nb::arg("data_type"));
    descriptor.def_static("is_signed_data_type", &TensorDescriptor::isSignedType, nb::arg("data_type"));

    descriptor.def(
        "reshape",
        [](TensorDescriptor &self, const std::vector<uint64_t> &newDimensions) {
            // An empty shape is refused here as in the constructor, so neither route from Python
            // can leave a descriptor without dimensions.
            if (newDimensions.empty())
                throw nb::value_error("new_dimensions cannot be empty");
            // Changes this descriptor in place and returns nothing, so every Python name bound to
            // the same descriptor object sees the new shape.
            self.reshape(newDimensions);
        },
        nb::arg("new_dimensions"));
    // For shape [2][3][4] the strides are 12, 4 and 1, so element [1, 2, 3] has the flat index
    // 1*12 + 2*4 + 3*1 = 23. dimensional_index goes the other way and turns 23 back into [1, 2,
    // 3].
    descriptor.def("flat_index", &TensorDescriptor::getFlatIndex, nb::arg("element"),
                   "\nReturn the flattened linear index of the element, in row-major order.\n\n"
                   "element holds one index per dimension, each within the bounds of its dimension.\n");
    descriptor.def("dimensional_index", &TensorDescriptor::getDimensionalIndex, nb::arg("flat_index"),
                   "\nReturn one index per dimension for the element at the given offset from the start of the "
                   "tensor.\n");
    descriptor.def("dimension_stride", &TensorDescriptor::getDimensionStride, nb::arg("axis"),
                   "\nReturn the number of elements between subsequent indexes of the axis.\n\n"
                   "For a tensor of shape [2][3][4] the strides of axes 0, 1 and 2 are 12, 4 and 1.\n");
    descriptor.def("__str__", &KavoImplementation::describeTensorDescriptor);
    descriptor.def("__repr__", [](const TensorDescriptor &self) {
        return "TensorDescriptor(" + KavoImplementation::describeTensorDescriptor(self) + ")";
    });
    descriptor.def("__eq__", [](const TensorDescriptor &a, const TensorDescriptor &b) { return a == b; }, nb::arg("other"));
    descriptor.def("__ne__", [](const TensorDescriptor &a, const TensorDescriptor &b) { return a != b; }, nb::arg("other"));
    return descriptor;
}

// A zero-copy numpy view of a CPU tensor; the Python object wrapping the tensor owns the view.
nb::object toNumpy(PhysicalTensor &self) {
    // numpy dereferences the pointer from host code, so only memory placed on the CPU can be
    // exposed. A tensor on a GPU has to be copied to a CPU tensor first.
    if (self.getPlacement().getMemDevice() != TensorPlacement::MemDevices::CPU)
        throw nb::value_error("PhysicalTensor.numpy() requires CPU placement");
    const TensorDescriptor &descriptor = self.descriptor();
    // Shape and strides are copied into the integer types that nanobind's ndarray takes. The
    // strides count elements, not bytes, which is also the unit nanobind expects.
    std::vector<size_t> shape(descriptor.getDimensions().begin(), descriptor.getDimensions().end());
    std::vector<int64_t> strides(descriptor.getStrides().begin(), descriptor.getStrides().end());

    // Looks up the Python object that already wraps this C++ tensor. The array must hold a
    // reference to that object, because nothing else ties the lifetime of the memory to the array.
    nb::handle owner = nb::find(&self);
    // A tensor that Python does not hold has no owner to attach. Raising here avoids returning an
    // array whose memory could be freed while it is still in use.
    if (!owner.is_valid())
        throw std::runtime_error("PhysicalTensor.numpy(): could not find Python owner object");

    namespace dl = nb::dlpack;
    // Builds the array directly over the tensor's memory, for element types that numpy knows
    // itself. Writes through the array change the tensor, and passing the owner keeps the tensor
    // alive for as long as the array exists.
    auto view = [&](dl::dtype dtype) {
        return nb::cast(nb::ndarray<nb::numpy>(self.getMemPtr<void>(), shape.size(), shape.data(), owner, strides.data(),
                                               dtype));
    };
    // Handles element types that numpy lacks but the ml_dtypes package adds. The memory is exposed
    // as a flat run of bytes, reinterpreted as the wanted type and then given its shape, all
    // without copying. The package is imported only when such a tensor is converted, so the other
    // types work without it.
    auto bytesReinterpretedAs = [&](const char *mlDtypeName, size_t bytesPerElement) {
        nb::object mlDtype = nb::module_::import_("ml_dtypes").attr(mlDtypeName);
        // A BF16 tensor of shape [2][3] has 6 elements of 2 bytes, so the byte view has 12
        // entries. Viewing it as bfloat16 gives 6 entries, which reshape arranges as (2, 3).
        size_t byteCount = static_cast<size_t>(descriptor.getTotalNumElements()) * bytesPerElement;
        nb::object bytes = nb::cast(nb::ndarray<nb::numpy, uint8_t>(self.getMemPtr<void>(), {byteCount}, owner));
        // The number of dimensions is known only at run time, so the tuple is created through the
        // C API. PyTuple_New returns a new reference, which steal takes over without raising the
        // count again.
        nb::tuple extents = nb::steal<nb::tuple>(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
        // PyTuple_SET_ITEM takes ownership of the reference it is given, so each integer is
        // released from its wrapper. Without release the wrapper would drop the same reference a
        // second time. Every slot must be filled before the tuple is used.
        for (size_t i = 0; i < shape.size(); ++i)
            PyTuple_SET_ITEM(extents.ptr(), static_cast<Py_ssize_t>(i), nb::int_(shape[i]).release().ptr());
        return bytes.attr("view")(mlDtype).attr("reshape")(extents);
    };

    // Each supported type is mapped explicitly, and a type without an entry ends in the ValueError
    // of the default branch. A type goes through view if numpy has it, and through
    // bytesReinterpretedAs with its byte width if only ml_dtypes does.
    switch (descriptor.getDataType()) {
        // The half-precision type is spelled out as a float of 16 bits with one lane, as there is
        // no built-in C++ type to pass to nb::dtype as for the types below.
        case DataType::FP16: return view({uint8_t(dl::dtype_code::Float), 16, 1});
        case DataType::FP32: return view(nb::dtype<float>());
        case DataType::FP64: return view(nb::dtype<double>());
        case DataType::INT8: return view(nb::dtype<int8_t>());
        case DataType::INT16: return view(nb::dtype<int16_t>());
        case DataType::INT32: return view(nb::dtype<int32_t>());
        case DataType::INT64: return view(nb::dtype<int64_t>());
        case DataType::UINT8: return view(nb::dtype<uint8_t>());
        case DataType::UINT16: return view(nb::dtype<uint16_t>());
        case DataType::UINT32: return view(nb::dtype<uint32_t>());
        case DataType::UINT64: return view(nb::dtype<uint64_t>());
        case DataType::BOOLEAN: return view(nb::dtype<bool>());
        case DataType::FP8_E4M3: return bytesReinterpretedAs("float8_e4m3fn", 1);
        case DataType::FP8_E5M2: return bytesReinterpretedAs("float8_e5m2", 1);
        case DataType::BF16: return bytesReinterpretedAs("bfloat16", 2);
        default: throw nb::value_error("PhysicalTensor.numpy() does not support this dtype");
    }
}

// Holds tensors until the stream has passed the point where it was enqueued.
class KeepPhysicalTensorsAliveArgs : public HostFunctionArgsBase {
   public:
    // Takes the vector by value and moves it in, so the object holds its own tensor handles,
    // independent of the caller's variables.
    explicit KeepPhysicalTensorsAliveArgs(std::vector<PhysicalTensor> tensors) : _tensors(std::move(tensors)) {}
    ~KeepPhysicalTensorsAliveArgs() override = default;

   private:
    std::vector<PhysicalTensor> _tensors;
};

// The host function does nothing itself. What matters is that its argument object owns the tensors
// and belongs to the stream from here on. Call this after enqueuing the work that uses the
// tensors, because only work ahead of it in the stream is covered.
void keepAliveUntilPassed(Stream &stream, std::vector<PhysicalTensor> tensors) {
    stream.enqueueHostFunction([](void *) {}, std::make_unique<KeepPhysicalTensorsAliveArgs>(std::move(tensors)));
}

// Any placement that is not GPU counts as off the GPU, including the invalid kind.
bool isOnGpu(const PhysicalTensor &tensor) {
    return tensor.getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU;
}

// Copies into a narrower type across placements go through a temporary, so that the conversion
// runs on one device and the move on the other; every other copy is the framework's own.
void copyFromAsync(PhysicalTensor &dest, const PhysicalTensor &source, Stream &stream) {
    const TensorDescriptor destDescriptor = dest.getDescriptor();
    const TensorDescriptor sourceDescriptor = source.getDescriptor();
    // All three conditions must hold. Copying 1000 FP32 elements on the CPU to FP16 on a GPU is
    // staged: types and placements differ, and 2000 bytes is less than 4000. The reverse, FP16 to
    // FP32, is not staged because the destination is larger, nor is INT32 to FP32, where the sizes
    // are equal.
    const bool stagingNeeded = destDescriptor.getDataType() != sourceDescriptor.getDataType() &&
                               dest.getPlacement() != source.getPlacement() &&
                               destDescriptor.getArraySizeInBytes() < sourceDescriptor.getArraySizeInBytes();
    if (!stagingNeeded) {
        dest.copyFromAsync(source, stream);
        return;
    }
    // Checked before any temporary is allocated or any work enqueued, so a mismatch leaves the
    // stream and the destination untouched. The peer copy below also relies on it, since it works
    // from the destination's byte count alone.
    if (destDescriptor.getTotalNumElements() != sourceDescriptor.getTotalNumElements())
        throw std::runtime_error(
            "PhysicalTensor.copy_from_async requires source and destination to have the same number of elements");

    const int32_t destDeviceNum = dest.getPlacement().getDeviceNum();
    const int32_t sourceDeviceNum = source.getPlacement().getDeviceNum();
    // Move first, then convert on the destination's device.
    auto moveThenConvert = [&] {
        // The temporary has the destination's placement and the source's type. The first copy
        // therefore changes only the placement and the second only the type, so neither is a
        // narrowing copy across placements. The full-width data crosses between the devices.
        PhysicalTensor temporary(dest.getPlacement(), sourceDescriptor, 0);
        temporary.copyFromAsync(source, stream);
        dest.copyFromAsync(temporary, stream);
        // The temporary is returned so that the caller can keep it alive, since the copies
        // enqueued here may still be pending.
        return temporary;
    };
    // Convert on the source's device first, then move.
    auto convertThenMove = [&] {
        // The mirror image: the temporary has the source's placement and the destination's type.
        // The data is narrowed before it moves, so in the FP32 to FP16 example 2000 bytes cross
        // instead of 4000.
        PhysicalTensor temporary(source.getPlacement(), destDescriptor, 0);
        temporary.copyFromAsync(source, stream);
        dest.copyFromAsync(temporary, stream);
        return temporary;
    };

    // Filled by the staged branches. A branch that leaves the work to the framework, or does its
    // own keep-alive, returns before the shared call at the end.
    PhysicalTensor temporary;
    // When just one side is on a GPU, the conversion is placed on that side: after the move if the
    // GPU is the destination, before it if the GPU is the source.
    if (!isOnGpu(source) && isOnGpu(dest)) {
        temporary = moveThenConvert();
    } else if (!isOnGpu(dest) && isOnGpu(source)) {
        temporary = convertThenMove();
    } else if (!isOnGpu(dest) && !isOnGpu(source)) {
        // Placements can differ without a GPU being involved, for example in their device numbers.
        // There is no device to stage on, so the framework's copy is used.
        dest.copyFromAsync(source, stream);
        return;
    } else if (stream.getGpuNum() == destDeviceNum) {
        // From here on both tensors are on GPUs, and the GPU that owns the stream decides where
        // the conversion runs. Here it is the destination's.
        temporary = moveThenConvert();
    } else if (stream.getGpuNum() == sourceDeviceNum) {
        // The stream belongs to the source GPU, so the conversion runs there into a temporary of
        // the destination's type. The narrowed result then goes to the other GPU through an
        // explicit peer copy.
        temporary = PhysicalTensor(source.getPlacement(), destDescriptor, 0);
        temporary.copyFromAsync(source, stream);
        cudaError_t status;
        {
            // The source GPU, which owns the stream, is made current just for the CUDA call. The
            // inner braces end that scope at once, and status is declared outside them so that it
            // can be examined later.
            ScopedGpu sourceDevice(sourceDeviceNum);
            // The temporary already has the destination's type and element count, so the
            // destination's byte size is right for both buffers.
            status = cudaMemcpyPeerAsync(dest.getMemPtr<void>(), destDeviceNum, temporary.getMemPtr<void>(),
                                         sourceDeviceNum, destDescriptor.getArraySizeInBytes(), stream.getStream());
        }
        // The raw copy holds no handles: the destination is kept alive with the temporary.
        keepAliveUntilPassed(stream, {temporary, dest});
        // The status is examined only after the keep-alive has been enqueued. Even if the peer
        // copy fails, the conversion into the temporary is already on the stream, and throwing
        // earlier would drop this function's temporary while that work may still be pending.
        if (status != cudaSuccess) {
            const char *name = cudaGetErrorName(status);
            const char *text = cudaGetErrorString(status);
            throw std::runtime_error(
                std::string("/io/bindings/python/src/core/physical/physical_tensor") + ":" + "107" + ": " +
                "cudaMemcpyPeerAsync(dest.getMemPtr<void>(), destDeviceNum, temporary.getMemPtr<void>(), "
                "sourceDeviceNum, destDescriptor.getArraySizeInBytes(), stream.getStream())" +
                " failed with " + (name ? name : "cudaErrorUnknown") + " (" + std::to_string(int(status)) +
                "): " + (text ? text : "<no description>"));
        }
        // Returns here because the temporary, together with the destination, has already been
        // handed to the stream.
        return;
    } else {
        // The stream belongs to neither GPU, so no conversion is staged and the framework's copy
        // decides what happens.
        dest.copyFromAsync(source, stream);
        return;
    }
    // Reached by the staged branches that use the two helpers. The function returns before the
    // stream has necessarily run both copies, so the temporary is handed to the stream behind
    // them.
    keepAliveUntilPassed(stream, {temporary});
}

// Needs the class object from bindDescriptor, and the module must still have its Descriptor
// attribute, because that attribute is removed here.
void bindPhysicalTensor(nb::module_ &physical, nb::class_<TensorDescriptor> &descriptor) {
    nb::class_<PhysicalTensor> tensor(physical, "PhysicalTensor");
    setPublicModule(tensor, "kavo.physical");

    // The descriptor is reachable only as PhysicalTensor.Descriptor.
    nb::setattr(tensor, "Descriptor", descriptor);
    // nanobind named the class as a direct member of the module. The qualified name is changed to
    // match its new place, so that Python shows the path users can actually reach.
    nb::setattr(descriptor, "__qualname__", nb::str("PhysicalTensor.Descriptor"));
    nb::delattr(physical, "Descriptor");

    tensor.def(nb::init<TensorPlacement, TensorDescriptor, uint32_t>(), nb::arg("placement"), nb::arg("descriptor"),
               nb::arg("alignment_bytes") = 256,
               "\nCreate a PhysicalTensor with owned storage\n\n"
               "Parameters\n----------\n"
               "placement : kavo.physical.Placement\n    Where the tensor's memory lives.\n"
               "descriptor : kavo.physical.PhysicalTensor.Descriptor\n    Element type and dimensions.\n"
               "alignment_bytes : int, default 256\n"
               "    Byte alignment for pinned memory allocated on the CPU; 256 is supported by CUDA natively.\n");
    // Both copy protocols use the C++ copy constructor, so deepcopy gives the same result as copy.
    // The memo argument is there because copy.deepcopy passes one, and it is ignored.
    tensor.def("__copy__", [](const PhysicalTensor &self) { return PhysicalTensor(self); });
    tensor.def("__deepcopy__", [](const PhysicalTensor &self, nb::handle) { return PhysicalTensor(self); }, nb::arg("memo"));
    tensor.def("__str__", [](const PhysicalTensor &self) {
        return KavoImplementation::describeTensorDescriptor(self.descriptor()) + self.getPlacement().toString();
    });
    // Reads nothing from the tensor, so it also works for a tensor whose placement has no
    // printable text.
    tensor.def("__repr__", [](const PhysicalTensor &) { return "<kavo.physical.PhysicalTensor>"; });
    tensor.def("get_descriptor", &PhysicalTensor::getDescriptor);
    tensor.def("get_placement", [](const PhysicalTensor &self) { return self.getPlacement(); });
    tensor.def("get_dimensions", [](const PhysicalTensor &self) { return self.getDimensions(); });
    tensor.def_prop_ro("dimensions", [](const PhysicalTensor &self) { return self.getDimensions(); });
    tensor.def("get_data_type", &PhysicalTensor::getDataType);
    tensor.def_prop_ro("dtype", &PhysicalTensor::getDataType);
    tensor.def("get_size_in_bytes", &PhysicalTensor::getArraySizeInBytes);
    tensor.def("numpy", &toNumpy, nb::sig("def numpy(self) -> object"));

    // The clone overloads are told apart by argument type: a Placement, a DataType, both in that
    // order, or a list of dimensions. To get the contents as well, use clone_copy_async below.
    tensor.def("clone", [](const PhysicalTensor &self) { return self.clone(); },
               "\nCreate another tensor like this one with the same placement, data type, and dimensions.\n");
    tensor.def("clone", [](const PhysicalTensor &self, const TensorPlacement &placement) { return self.clone(placement); },
               nb::arg("new_placement"),
               "\nCreate another tensor like this one on another placement.\n\n"
               "Parameters\n----------\nnew_placement : kavo.physical.Placement\n"
               "    The destination placement for the cloned tensor.\n");
    tensor.def("clone", [](const PhysicalTensor &self, DataType dataType) { return self.clone(dataType); },
               nb::arg("new_data_type"),
               "\nCreate another tensor like this one with another data type.\n\n"
               "Parameters\n----------\nnew_data_type : kavo.DataType\n    The destination data type for the cloned tensor.\n");
    tensor.def(
        "clone",
        [](const PhysicalTensor &self, const TensorPlacement &placement, DataType dataType) {
            return self.clone(placement, dataType);
        },
        nb::arg("new_placement"), nb::arg("new_data_type"),
        "\nCreate another tensor like this one on another placement and with another data type.\n");
    tensor.def(
        "clone", [](const PhysicalTensor &self, const std::vector<uint64_t> &dimensions) { return self.clone(dimensions); },
        nb::arg("new_dimensions"),
        "\nCreate another tensor like this one with other dimensions.\n\n"
        "Parameters\n----------\nnew_dimensions : list[int]\n    New tensor dimensions\n");

    tensor.def(
        "copy_from_async",
        [](PhysicalTensor &self, const PhysicalTensor &source, const Stream &stream) {
            // The stream is received as const, while the helper needs a mutable one to enqueue its
            // keep-alive function. A local copy of the stream object provides that.
            Stream queue(stream);
            copyFromAsync(self, source, queue);
        },
        nb::arg("source"), nb::arg("stream"),
        "\nCopy the contents of source into this tensor asynchronously on stream.\n\n"
        "A copy that changes placement into a narrower data type is staged through an internal temporary,\n"
        "which the binding allocates and keeps alive until the stream has passed it; the framework's own\n"
        "copy contract rejects that case unless the caller makes the temporary and the conversion explicit.\n\n"
        "Parameters\n----------\nsource : kavo.physical.PhysicalTensor\n    The tensor to copy from.\n"
        "stream : kavo.physical.Stream\n    The stream the copy is enqueued on.\n");
    tensor.def(
        "clone_copy_async",
        [](const PhysicalTensor &self, const TensorPlacement &placement, const Stream &stream) {
            // The clone keeps the data type and changes only the placement. The staging test in
            // copyFromAsync would therefore be false, so the framework's copy is called directly.
            PhysicalTensor clone = self.clone(placement);
            clone.copyFromAsync(self, stream);
            return clone;
        },
        nb::arg("new_placement"), nb::arg("stream"),
        "\nCreate a tensor like this one on new_placement and copy this tensor's contents into it.\n\n"
        "The copy operation has been scheduled on stream when the clone is returned.\n");
    tensor.def(
        "clone_copy_async",
        [](const PhysicalTensor &self, DataType dataType, const Stream &stream) {
            // Here only the data type changes and the placement stays the same, so a narrowing
            // conversion needs no staging either.
            PhysicalTensor clone = self.clone(dataType);
            clone.copyFromAsync(self, stream);
            return clone;
        },
        nb::arg("new_data_type"), nb::arg("stream"),
        "\nCreate a tensor like this one with new_data_type and copy this tensor's contents into it, converted.\n\n"
        "The copy operation has been scheduled on stream when the clone is returned.\n");
}

}  // namespace

// The order matters: Placement and Descriptor have to be registered before PhysicalTensor, whose
// constructor takes both, and the descriptor class object is passed on to be nested under it.
void bind_physical_tensors(nb::module_ &physical) {
    bindPlacement(physical);
    nb::class_<TensorDescriptor> descriptor = bindDescriptor(physical);
    bindPhysicalTensor(physical, descriptor);
}

}  // namespace Kavo::PythonBindings

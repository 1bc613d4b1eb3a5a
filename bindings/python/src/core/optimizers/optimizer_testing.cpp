// kavo._kavo._testing.run_optimizer: runs an optimizer's engine updates on numpy data, so that
// the test suite can compare them with reference implementations of the published rules.

#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <memory>
#include <vector>

#include "DeepLearning/Api/Optimizers/Optimizer.h"
#include "DeepLearning/Implementation/Optimizers/OptimizerKernels.h"
#include "core/support/Binders.h"
#include "core/support/FrameworkArguments.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo::PythonBindings {

namespace {

using KavoImplementation::DataType;
using KavoImplementation::OptimizerState;
using KavoImplementation::TensorDescriptor;
using KavoImplementation::TensorPlacement;
namespace Kernels = KavoImplementation::OptimizerKernels;
using FloatArray = nb::ndarray<const float, nb::c_contig, nb::device::cpu>;

// Drives an optimizer step by step from Python and reports what each step produced. Float arrays
// are converted into CPU tensors of the requested data type, the optimizer's own state is created
// once, and each gradient then updates the same parameter tensor and state in place. Results go
// back as float arrays that own their memory, so they are snapshots that later steps cannot
// change. A second entry point shows how the shared argument converters treat a Python object.
KavoImplementation::Tensor makeTensor(const FloatArray &values, DataType dataType) {
    std::vector<uint64_t> dimensions;
    // A zero-dimensional array leaves the list empty, so the tensor is then described with no
    // dimensions.
    for (size_t i = 0; i < values.ndim(); ++i)
        dimensions.push_back(values.shape(i));
    KavoImplementation::Tensor tensor(TensorPlacement(TensorPlacement::MemDevices::CPU),
                                      TensorDescriptor(dataType, dimensions));
    // FloatArray demands C-contiguous CPU memory, so the values can be read straight through
    // data() in row-major order without looking at strides.
    Kernels::storeFromFloat(tensor, values.data());
    return tensor;
}

nb::ndarray<nb::numpy, float> toNumpy(const KavoImplementation::Tensor &tensor) {
    // The buffer lives on the heap because the numpy array outlives this call; the capsule below
    // deletes it when the last array using it goes away.
    auto *values = new std::vector<float>(tensor.getTotalNumElements());
    Kernels::loadAsFloat(tensor, values->data());
    nb::capsule owner(values, [](void *p) noexcept { delete static_cast<std::vector<float> *>(p); });
    std::vector<size_t> shape(tensor.getDimensions().begin(), tensor.getDimensions().end());
    // nanobind copies the shape, so the local vector may die here, while the values are kept alive
    // by the owner capsule.
    return nb::ndarray<nb::numpy, float>(values->data(), shape.size(), shape.data(), owner);
}

// Flattens the state into one dict, walking down the chain of fallback states. The prefix grows
// with each level and keeps equal names apart: a tensor "m" becomes "m" at the top, "fallback.m"
// one level down and "fallback.fallback.m" below that.
void addState(nb::dict &into, const OptimizerState &state, const std::string &prefix) {
    for (const auto &[name, tensor] : state.tensors)
        into[(prefix + name).c_str()] = toNumpy(tensor);
    if (state.fallback)
        addState(into, *state.fallback, prefix + "fallback.");
}

}  // namespace

void bind_optimizer_testing(nb::module_ &testing) {
    // What the shared converters make of an object: the framework object's name, "empty" for
    // None, or None when the object does not convert.
    testing.def(
        "load_framework_argument",
        [](const std::string &kind, nb::handle value) -> nb::object {
            // Any kind other than "network" is handled as an optimizer, so a misspelt kind is not
            // reported.
            if (kind == "network") {
                auto network = loadNetworkArgument(value);
                if (!network)
                    return nb::none();
                return nb::str(*network ? (*network)->getNetworkName().c_str() : "empty");
            }
            auto optimizer = loadOptimizerArgument(value);
            if (!optimizer)
                return nb::none();
            return nb::str(*optimizer ? (*optimizer)->getClassName().c_str() : "empty");
        },
        nb::arg("kind"), nb::arg("value").none());
    // The gradients set the number of steps; the optional lists are indexed by step number,
    // starting at 0.
    testing.def(
        "run_optimizer",
        [](std::shared_ptr<Optimizer> optimizer, FloatArray parameterValues, std::vector<FloatArray> gradients,
           DataType dataType, DataType gradientDataType, std::optional<std::vector<std::vector<uint64_t>>> sparseRows,
           std::optional<std::vector<uint64_t>> epochs, std::optional<std::vector<float>> multipliers,
           std::optional<uint64_t> resetBeforeStep) {
            if (!optimizer)
                throw nb::value_error("run_optimizer needs an optimizer");
            KavoImplementation::Tensor parameter = makeTensor(parameterValues, dataType);
            // Whether rows are sparse is fixed when the state is created and must agree with the
            // step method called in the loop, so both follow from sparseRows.
            OptimizerState state = optimizer->createState(parameter, sparseRows.has_value());
            nb::list parameters;
            for (size_t step = 0; step < gradients.size(); ++step) {
                // The reset comes before the update of the same step. With four gradients and a
                // value of 2, updates 0 and 1 run, the state is reset, then updates 2 and 3 run; a
                // value of 4 or more never matches.
                if (resetBeforeStep.has_value() && resetBeforeStep.value() == step)
                    optimizer->resetState(state);
                OptimizerStep update;
                // The bounds-checked at() turns a list shorter than the gradients into a Python
                // IndexError; surplus entries are ignored.
                if (epochs)
                    update.epoch = epochs->at(step);
                if (multipliers)
                    update.learningRateMultiplier = multipliers->at(step);
                // The gradient has its own data type, so mixed precision can be tried, for example
                // an FP32 gradient on a parameter of another type.
                KavoImplementation::Tensor gradient = makeTensor(gradients[step], gradientDataType);
                if (sparseRows)
                    optimizer->stepSparseRows(parameter, sparseRows->at(step), gradient, state, update);
                else
                    optimizer->step(parameter, gradient, state, update);
                // The parameter is overwritten by the next step, so its values are copied out now;
                // entry i holds the parameter after gradient i.
                parameters.append(toNumpy(parameter));
            }
            nb::dict result;
            result["parameters"] = parameters;
            nb::dict stateTensors;
            addState(stateTensors, state, "");
            result["state"] = stateTensors;
            result["update_count"] = state.updateCount;
            if (optimizer->usesProjectedParameterForTraining(state)) {
                // The projection is written into a clone, which has the right shape and type and
                // leaves the trained parameter as it is.
                KavoImplementation::Tensor projected = parameter.clone();
                optimizer->writeProjectedParameter(parameter, state, projected);
                result["projected"] = toNumpy(projected);
            } else {
                result["projected"] = nb::none();
            }
            return result;
        },
        nb::arg("optimizer"), nb::arg("parameter"), nb::arg("gradients"), nb::arg("data_type") = DataType::FP32,
        nb::arg("gradient_data_type") = DataType::FP32, nb::arg("sparse_rows").none() = nb::none(),
        nb::arg("epochs").none() = nb::none(), nb::arg("multipliers").none() = nb::none(),
        nb::arg("reset_before_step").none() = nb::none());
}

}  // namespace Kavo::PythonBindings

#pragma once

// The bridge between Python code and custom layers: the values the Python classes TensorSpec,
// CustomLayerSpecContext and CustomLayerBuildContext hold, the normalisations the construction
// applies to what the user gives, and the dynamic-expression builders that call a Python build.

#include <nanobind/nanobind.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/support/PythonHolders.h"
#include "DeepLearning/Api/Layers/Activations/Activation.h"
#include "DeepLearning/Api/Parameters/ParameterSpecification.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"
#include "DeepLearning/Implementation/Expression/DynamicExpression.h"

namespace Kavo::PythonBindings {

namespace nb = nanobind;
using KavoImplementation::NamedTensors;

// The logical, batch-free description of one tensor (kavo.layers.TensorSpec).
struct CustomLayerTensorSpec {
    std::vector<uint64_t> shape;
    DataType dtype = DataType::FP32;
};

// The TensorSpecs of a layer's inputs, by name (kavo.layers.CustomLayerSpecContext).
struct CustomLayerSpecContext {
    std::unordered_map<std::string, CustomLayerTensorSpec> inputs;
};

// What a Python build(context) sees (kavo.layers.CustomLayerBuildContext). The stream is a handle
// on the build's stream, so a context kept after the build never refers to freed memory.
struct CustomLayerBuildContext {
    NamedTensors inputs;
    NamedTensors parameters;
    NamedTensors outputs;
    KavoImplementation::Stream stream;
};

// The inputs of a layer as given: names in order and one map of the kind given.
struct CustomLayerInputs {
    std::vector<std::string> names;
    bool ragged = false;
    std::unordered_map<std::string, Tensor> denseInputs;
    std::unordered_map<std::string, RaggedTensor> raggedInputs;
};

CustomLayerInputs normalizeCustomLayerInputs(nb::handle inputs);
// The parameter list a layer is given (None: empty); each element keeps its Python object alive,
// except a deferred parameter with a Python storage callback: the layer object (`owner`) takes
// that callable over and the layer holds a copy of the ParameterSpecification that reaches it weakly.
std::vector<std::shared_ptr<ParameterSpecification>> loadCustomLayerParameters(nb::handle parameters, nb::handle owner);
CustomLayerSpecContext makeCustomLayerSpecContext(const CustomLayerInputs &inputs);
// Feature-input names, then parameter names; refuses duplicates and collisions.
std::vector<std::string> concatDeclaredInputNames(const std::vector<std::string> &featureInputNames,
                                                  const std::vector<std::string> &parameterNames);

// The two consistency checks of an expression against the layer (std::runtime_error).
void checkDeclaredInputs(const std::vector<std::string> &declared, const std::vector<std::string> &used);
void checkBuildOutputs(const std::vector<std::string> &expected, const std::vector<std::string> &actual);

// What a builder closure holds. The target is a weak reference to the Python CustomLayer; the
// self form calls its build attribute, the callable form the callable the layer owns
// (OWNED_CALLABLE_ATTRIBUTE).
struct CustomLayerBuildClosure {
    std::shared_ptr<GilSafePythonObject> target;
    std::vector<std::string> declaredInputNames;
    std::vector<std::string> outputNames;
    std::vector<std::string> featureInputNames;
    std::vector<std::string> parameterNames;
    std::shared_ptr<Activation> activation;
};

// Builders of the two forms; each call takes the interpreter lock for its whole duration.
KavoImplementation::DynamicExpression makeDynamicExpressionFromSelf(CustomLayerBuildClosure closure);
KavoImplementation::DynamicExpression makeDynamicExpressionFromCallable(CustomLayerBuildClosure closure);

// Registers TensorSpec, CustomLayerSpecContext and CustomLayerBuildContext, in this order.
void bindCustomLayerCompanions(nb::module_ &layers);

}  // namespace Kavo::PythonBindings

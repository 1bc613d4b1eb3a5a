// kavo.layers.FullyConnected: the affine projection layer.

#include "core/initializers/InitializerArguments.h"
#include "core/layers/LayerInputs.h"
#include "core/layers/LayerBinders.h"
#include "core/layers/LayerCopyHooks.h"
#include "core/parameters/ParameterArguments.h"
#include "core/support/ArgumentCasting.h"
#include "core/support/EpilogueArguments.h"
#include "core/support/FrameworkArguments.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Learning/FullyConnected.h"
#include "DeepLearning/Api/Optimizers/Optimizer.h"
#include "DeepLearning/Api/Network/Network.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

namespace Kavo::PythonBindings {

namespace {

// Exposes the FullyConnected layer to Python, including its epilogue expressions, residual input
// and output dropout. construct checks and casts the arguments, feeds them to a builder and
// creates the layer in place; setActivation and addEpilogueInputs handle the two arguments that
// need more than a plain cast. Callers first build an epilogue from the static expression helpers,
// then pass it to the constructor along with tensors bound to the auxiliary names. The accessors
// hand back dense or ragged tensors according to how the layer was built.
constexpr const char *DEFAULT_ACTIVATION = "__kavo_default_activation__";

// The defaults quoted in this text are repeated in the nb::arg list of bind_fully_connected
// (has_bias true, output_dropout_probability 0.0), so a change to one must be made in both.
constexpr const char *fullyConnectedDoc = R"(
Fully connected layer.

Computes an affine projection of the feature input followed by the optional activation. With
``output_dropout_probability`` dropout is applied after that branch, and with ``residual_input``
the training contract is ``residual_input + dropout(activation(W x + b))``, with omitted
operations removed. While output dropout is inactive the residual add stays next to the
projection, so that the matrix-multiply residual fusion can be used; while it is active the
shared fused dropout-plus-residual post-operation is used. Validation and inference always take
the deterministic branch without dropout. Ragged residuals must share the input's exact row
partition.

Parameters
----------
network : kavo.Network
    The network the layer is added to.
feature_input : kavo.Tensor or kavo.RaggedTensor
    The input. Ragged inputs are projected token by token over their packed values and keep their
    row partition.
num_output_features : int
    The number of output features (> 0).
has_bias : bool, default True
    Whether a bias vector is added after the projection.
activation : kavo.activations.Activation or None, optional
    Defaults to a GELU activation; None keeps the layer linear. A ragged layer's activation must
    support standalone ragged execution.
weights_initializer, biases_initializer : kavo.initializers.Initializer, optional
    Both default to Glorot.
weights_optimizer, biases_optimizer : kavo.optimizers.Optimizer, optional
    Optimizers of these parameters; without one the network's default optimizer updates them.
epilogue : kavo.physical.Expression, optional
    An expression applied after the affine transform and activation, built from
    ``FullyConnected.epilogue_input()``.
epilogue_inputs : dict[str, kavo.Tensor | kavo.RaggedTensor], optional
    Maps the names used by ``FullyConnected.epilogue_aux_input()`` to tensors; all ragged with the
    feature input's row partition when the layer is ragged.
preserve_prefix_dimensions : bool, optional
    When omitted, False for dense inputs and True for ragged inputs. False flattens all non-batch
    dense dimensions into one feature vector; True treats only the last dimension as features and
    keeps the others in the output. Ragged inputs require prefix preservation.
weights_constraints, biases_constraints : kavo.constraints.ParameterConstraint or sequence, optional
    Constraints applied to the parameter after every update.
weights_data_type, compute_data_type, output_data_type : kavo.DataType, optional
    Each takes the feature input's type when omitted, so FP32 inputs compute in strict FP32 unless
    ``kavo.DataType.tf32`` is passed as ``compute_data_type``.
output_dropout_probability : float, default 0.0
    The dropout probability on the final branch, after bias and activation.
output_dropout_seed : int, optional
    An optional deterministic Philox seed. When omitted with dropout enabled, the framework chooses
    an independent per-layer seed and keeps it in the architecture.
residual_input : kavo.Tensor or kavo.RaggedTensor, optional
    A tensor of the output's type and shape added to the result.
)";

// Tells three cases apart: the sentinel string means the argument was omitted and leaves the
// builder untouched, None asks for a linear layer, and an Activation object is handed to the
// builder. None cannot double as the omitted value, since it already has a meaning of its own.
void setActivation(FullyConnected::Builder &builder, nb::handle activation) {
    if (PyUnicode_Check(activation.ptr())) {
        std::string text = castStringArgument(activation, "FullyConnected() argument 'activation'",
                                              "kavo.activations.Activation, str sentinel, or None");
        // The match is on the text, not on object identity. Any other string, such as 'relu',
        // falls through to the type check below and is rejected there.
        if (text == DEFAULT_ACTIVATION)
            return;
    } else if (activation.is_none()) {
        // An explicit call is needed because making no call at all would select the builder's
        // default activation instead of a linear layer.
        builder.noActivation();
        return;
    }
    if (!nb::isinstance<Activation>(activation))
        raiseArgumentTypeError("FullyConnected() argument 'activation'", "kavo.activations.Activation or None", activation);
    // The builder keeps a clone: the layer never holds the caller's object.
    Activation &given = nb::cast<Activation &>(activation);
    // The aliasing constructor with an empty owner yields a pointer that never deletes its target.
    // An ordinary shared_ptr made from &given would delete an object whose lifetime Python
    // manages. The pointer is valid only while the caller's object lives, so this depends on the
    // builder cloning it and not storing the pointer.
    builder.activation(std::shared_ptr<Activation>(std::shared_ptr<Activation>(), &given));
}

// Binds each dictionary entry to the epilogue input of the same name. None adds nothing, and
// neither does an empty dictionary, whose loop body never runs.
void addEpilogueInputs(FullyConnected::Builder &builder, nb::handle epilogueInputs) {
    if (epilogueInputs.is_none())
        return;
    nb::dict inputs = castDictArgument(epilogueInputs, "FullyConnected() argument 'epilogue_inputs'",
                                       "dict[str, kavo.Tensor | kavo.RaggedTensor] or None");
    // Counts entries so that a key that is not a string can still be located in the error text: a
    // bad second key is reported as key[1].
    size_t position = 0;
    for (auto [key, value] : inputs) {
        std::string name = castStringArgument(
            key, "FullyConnected() argument 'epilogue_inputs' key[" + std::to_string(position) + "]", "str");
        // Once the key is known to be a string, errors about its value can quote it: for the key
        // mask the context ends in 'epilogue_inputs'[mask].
        const std::string context = "FullyConnected() argument 'epilogue_inputs'[" + name + "]";
        // The generic lambda receives the tensor in its concrete type, so overload resolution
        // picks the matching builder call for a dense or a ragged input.
        giveInput(sortTensorArgument(value, context), [&](const auto &input) { builder.epilogueInput(name, input); });
        ++position;
    }
}

// Builds the layer in one pass over the arguments. The typed parameters are converted by nanobind
// before the body runs; the handles are checked here, in the order of the calls, so with several
// bad arguments the first one reached is the one reported.
void construct(FullyConnected *self, Network &network, nb::handle featureInput, uint32_t numOutputFeatures, bool hasBias,
               nb::handle activation, std::shared_ptr<Initializer> weightsInit, std::shared_ptr<Initializer> biasesInit,
               std::shared_ptr<Optimizer> weightsOpt, std::shared_ptr<Optimizer> biasesOpt, nb::handle epilogue, nb::handle epilogueInputs,
               std::optional<bool> preservePrefixDimensions, nb::handle weightsConstraints, nb::handle biasesConstraints,
               nb::handle weightsDataType, nb::handle computeDataType, nb::handle outputDataType,
               float outputDropoutProbability, std::optional<int64_t> outputDropoutSeed, nb::handle residualInput) {
    // Zero is the one unusable count that gets this far: nanobind refuses negative values and
    // values of 2^32 or more while converting to uint32_t. Testing it first raises a ValueError
    // before the builder or the network is involved.
    if (numOutputFeatures == 0)
        throw nb::value_error("FullyConnected instance: num_output_features must be > 0.");
    FullyConnected::Builder builder;
    builder.network(network);
    setFeatureInput(builder, sortFeatureInput(featureInput, "FullyConnected"));
    builder.numOutputFeatures(numOutputFeatures);
    builder.hasBias(hasBias);
    // Three states matter here. Omitted makes no call and leaves the choice to the builder, while
    // an explicit False or True is passed on, so a False given with a ragged input is not silently
    // taken as omitted.
    if (preservePrefixDimensions.has_value())
        builder.preserveInputPrefixDimensions(preservePrefixDimensions.value());
    setActivation(builder, activation);
    addEpilogueInputs(builder, epilogueInputs);
    // The declaration inside the condition limits the expression to this statement, and an empty
    // optional skips the call so that no epilogue is set.
    if (std::optional<KavoImplementation::Expression> expression = castEpilogueArgument(epilogue, "FullyConnected"))
        builder.epilogue(expression.value());
    if (weightsInit)
        builder.weightsInitializer(weightsInit);
    if (biasesInit)
        builder.biasInitializer(biasesInit);
    // All three types are cast before any of them is given to the builder. Each is then set only
    // if present, since the docstring has an omitted type follow the feature input's type.
    std::optional<DataType> weightsType = castOptionalDataTypeArgument(weightsDataType, "FullyConnected", "weights_data_type");
    std::optional<DataType> computeType = castOptionalDataTypeArgument(computeDataType, "FullyConnected", "compute_data_type");
    std::optional<DataType> outputType = castOptionalDataTypeArgument(outputDataType, "FullyConnected", "output_data_type");
    if (weightsType.has_value())
        builder.weightsDataType(weightsType.value());
    if (computeType.has_value())
        builder.computeDataType(computeType.value());
    if (outputType.has_value())
        builder.outputDataType(outputType.value());
    builder.outputDropoutProbability(outputDropoutProbability);
    // Presence is tested rather than the value, so a seed of 0 counts as a chosen seed and is
    // passed on; only None leaves the choice to the framework.
    if (outputDropoutSeed.has_value())
        builder.outputDropoutSeed(outputDropoutSeed.value());
    // None must be filtered out before sorting, because the sorting helper is called to obtain a
    // dense or ragged tensor. The lambda then passes whichever kind was found to the matching
    // residualInput overload.
    if (!residualInput.is_none())
        giveInput(sortTensorInput(residualInput, "FullyConnected residual_input must be kavo.Tensor, kavo.RaggedTensor, or None."),
                  [&](const auto &input) { builder.residualInput(input); });
    // Unlike the initializers above, the optimizers are passed on without a test, so an omitted
    // one reaches the builder as a null pointer. The docstring's rule for that case is that the
    // network's default optimizer updates the parameter.
    builder.weightsOptimizer(weightsOpt);
    builder.biasesOptimizer(biasesOpt);
    // The constraint arguments go through the parser even when they are None, so the parser's
    // result for None is what the builder receives.
    builder.weightsConstraints(parseFullyConnectedConstraints(weightsConstraints, "weights_constraints"));
    builder.biasesConstraints(parseFullyConnectedConstraints(biasesConstraints, "biases_constraints"));
    new (self) FullyConnected(builder.build());
}

}  // namespace

// Registers the class and its methods on the layers module. nanobind looks up the base class when
// the class is created, so TrainableLayer must already be bound when this runs.
void bind_fully_connected(nb::module_ &layers) {
    nb::class_<FullyConnected, TrainableLayer> fullyConnected(layers, "FullyConnected");
    setPublicModule(fullyConnected, "kavo.layers");
    bindLayerCopyHooks(fullyConnected);
    // Used as the Python-side default for activation, which lets setActivation notice an omitted
    // argument. Both places read the same constant; if they differed, every call that omits
    // activation would end in a type error.
    nb::str defaultActivation(DEFAULT_ACTIVATION);
    // The nb::arg entries are matched to the parameters of construct by position, so adding or
    // moving a parameter requires the same change in this list.
    fullyConnected.def("__init__", &construct, nb::arg("network"), nb::arg("feature_input"), nb::arg("num_output_features"),
                       nb::arg("has_bias") = true, nb::arg("activation").none() = defaultActivation,
                       nb::arg("weights_initializer").none() = nb::none(), nb::arg("biases_initializer").none() = nb::none(),
                       nb::arg("weights_optimizer").none() = nb::none(), nb::arg("biases_optimizer").none() = nb::none(),
                       nb::arg("epilogue").none() = nb::none(), nb::arg("epilogue_inputs").none() = nb::none(),
                       nb::arg("preserve_prefix_dimensions").none() = nb::none(),
                       nb::arg("weights_constraints").none() = nb::none(), nb::arg("biases_constraints").none() = nb::none(),
                       nb::arg("weights_data_type").none() = nb::none(), nb::arg("compute_data_type").none() = nb::none(),
                       nb::arg("output_data_type").none() = nb::none(), nb::arg("output_dropout_probability") = 0.0f,
                       nb::arg("output_dropout_seed").none() = nb::none(), nb::arg("residual_input").none() = nb::none());
    // Static because an epilogue has to exist before the constructor that takes it can be called.
    // The name comes from epilogueNames(), so the expression uses the layer's own name for its
    // primary input and callers need not spell it.
    fullyConnected.def_static(
        "epilogue_input",
        [](nb::handle outputDType, nb::handle computeDType) {
            return epilogueInputExpression(FullyConnected::epilogueNames().primaryInputName, outputDType, computeDType,
                                           "FullyConnected.epilogue_input");
        },
        nb::arg("output_dtype").none() = nb::none(), nb::arg("compute_dtype").none() = nb::none(),
        "Return the single tensor input expression expected by a FullyConnected epilogue.");
    fullyConnected.def_static(
        "epilogue_aux_input",
        [](const std::string &name, nb::handle outputDType, nb::handle computeDType) {
            std::optional<DataType> output = castOptionalDataTypeArgument(outputDType, "FullyConnected.epilogue_aux_input", "output_dtype");
            std::optional<DataType> compute =
                castOptionalDataTypeArgument(computeDType, "FullyConnected.epilogue_aux_input", "compute_dtype");
            // Checked while the expression is being built, so that an unacceptable name is caught
            // at this call instead of later, when the layer is constructed with it.
            FullyConnected::validateEpilogueAuxInputName(name);
            // Expression::input takes the compute type before the output type, the reverse of the
            // Python argument order. Both are optional data types, so swapping them would still
            // compile.
            return KavoImplementation::Expression::input(name, compute, output);
        },
        nb::arg("name"), nb::arg("output_dtype").none() = nb::none(), nb::arg("compute_dtype").none() = nb::none(),
        "Return a named auxiliary tensor input expression for a FullyConnected epilogue.\n\n"
        "Bind the same name to a tensor through the constructor argument epilogue_inputs. A ragged FullyConnected\n"
        "needs every auxiliary binding to be a kavo.RaggedTensor with exactly the row partition of feature_input.");
    fullyConnected.def("get_weights_data_type", &FullyConnected::getWeightsDataType);
    fullyConnected.def("get_compute_data_type", &FullyConnected::getComputeDataType);
    fullyConnected.def("get_output_data_type", &FullyConnected::getOutputDataType);
    fullyConnected.def(
        "get_feature_output",
        [](const FullyConnected &self) -> nb::object {
            // The layer's kind decides which output is read, and returning nb::object lets one
            // method yield either a RaggedTensor or a Tensor.
            if (self.isRagged())
                return nb::cast(self.getRaggedFeatureOutputs().front());
            return nb::cast(self.getFeatureOutput().value());
        },
        "\nReturn the logical output produced by this layer.\n\nReturns\n-------\nkavo.Tensor or kavo.RaggedTensor\n"
        "    The feature output handle. Ragged inputs produce RaggedTensor outputs with the same row partition.\n");
    fullyConnected.def("get_use_ragged", &FullyConnected::isRagged);
    fullyConnected.def("get_output_dropout_probability", &FullyConnected::getOutputDropoutProbability);
    fullyConnected.def("get_output_dropout_seed", &FullyConnected::getOutputDropoutSeed);
    fullyConnected.def("get_use_residual", &FullyConnected::hasResidual);
    fullyConnected.def("get_residual_input", [](const FullyConnected &self) -> nb::object {
        // The ragged and dense residuals are held in separate optionals. Each is tested before its
        // value() call, which would otherwise throw, and a layer built without a residual yields
        // None rather than an error.
        if (self.getRaggedResidualInput().has_value())
            return nb::cast(self.getRaggedResidualInput().value());
        if (self.getResidualInput().has_value())
            return nb::cast(self.getResidualInput().value());
        return nb::none();
    });
    // Affects training alone: by the layer's contract, validation and inference run without
    // dropout whatever is set here.
    fullyConnected.def("set_training_dropout_enabled", &FullyConnected::setTrainingDropoutEnabled, nb::arg("enabled"));
    fullyConnected.def("is_training_dropout_enabled", &FullyConnected::isTrainingDropoutEnabled);
    fullyConnected.doc() = fullyConnectedDoc;
}

}  // namespace Kavo::PythonBindings

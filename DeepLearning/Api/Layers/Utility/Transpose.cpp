/*
 * Swaps the last two axes of a tensor, with an optional cast and epilogue expression. The Builder
 * checks the input's rank and computes the output shape; stamp() then expresses the same swap as
 * an expression graph instead of using a dedicated runtime layer. Saving and loading share the
 * field names and the epilogue's output name, so both sides have to change together. A ragged
 * input travels as its packed values plus a ragged view of them.
 */
#include "DeepLearning/Api/Layers/Utility/Transpose.h"

#include <utility>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Utility/RaggedArchitecture.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Expression/Outputs.h"

namespace Kavo {

Transpose::Builder &Transpose::Builder::network(Network &network) KAVO_SET_ONCE(_network, &network)
Transpose::Builder &Transpose::Builder::featureInput(const Tensor &featureInput)
    KAVO_SET_ONCE(_featureInput, featureInput,
                  KAVO_CHECK(!this->_raggedFeatureInput.has_value());
                  KAVO_CHECK(featureInput.isInitialized());
                  KAVO_CHECK(featureInput.getDimensions().size() >= 2))

Transpose::Builder &Transpose::Builder::featureInput(const RaggedTensor &featureInput) {
    KAVO_CHECK(!this->_featureInput.has_value());
    KAVO_CHECK(!this->_raggedFeatureInput.has_value());
    KAVO_CHECK(featureInput.isInitialized());
    // The trailing dimensions are counted, not those of the packed values, because the values
    // carry the capacity as an extra leading axis. With trailing dimensions [5] and capacity 100
    // the values are [100, 5]: two axes, but swapping them would move the capacity out of first
    // place.
    KAVO_CHECK(featureInput.getTrailingDimensions().size() >= 2);
    _raggedFeatureInput = featureInput;
    _featureInput = featureInput.getValues();
    return *this;
}

Transpose::Builder &Transpose::Builder::outputDataType(DataType outputDataType)
    KAVO_SET_ONCE(_outputDataType, outputDataType, KAVO_CHECK(KavoImplementation::isStorageDataType(outputDataType)))

Transpose::Builder &Transpose::Builder::epilogue(const KavoImplementation::Expression &epilogue) {
    KAVO_CHECK(!this->_epilogue.has_value());
    // Validation comes before the assignment, so an expression reaches build() and stamp() only
    // after passing it.
    validateEpilogueExpression(epilogue, epilogueNames(), {});
    _epilogue = epilogue;
    return *this;
}

// The input name is the placeholder that stamp() replaces with the transposed value. The output
// name is the key under which architectureJson() stores the epilogue and the loader finds it
// again, so renaming it would stop earlier saved epilogues from being found.
const EpilogueNames &Transpose::epilogueNames() {
    static const EpilogueNames names{"Transpose", "__transpose_epilogue_input", "__transpose_epilogue_output"};
    return names;
}

Transpose Transpose::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_featureInput.has_value());
    // Works on a copy of the input's shape: [3, 4] becomes [4, 3], and packed ragged values [100,
    // 3, 4] become [100, 4, 3]. Indexing from the end relies on the two-axis minimum checked by
    // the setters.
    std::vector<uint64_t> dimensions = _featureInput->getDimensions();
    // A ragged values tensor is [capacity, ..., X, Y]: its last two axes are the trailing ones.
    std::swap(dimensions[dimensions.size() - 2], dimensions[dimensions.size() - 1]);

    Transpose layer;
    // Without an explicit output type the input's type is kept, and stamp() then adds no cast.
    layer._outputDataType = _outputDataType.value_or(_featureInput->getDataType());
    layer._epilogue = _epilogue;
    layer._featureInput = _featureInput.value();
    layer._featureOutput = Tensor(layer._outputDataType, dimensions);
    if (_raggedFeatureInput.has_value()) {
        layer._raggedFeatureInput = _raggedFeatureInput;
        layer._raggedFeatureOutput = _raggedFeatureInput->withValues(layer._featureOutput.value());
    }
    layer._initialized = true;
    layer.addToNetwork(_network.value());
    return layer;
}

nlohmann::json Transpose::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    j["feature_input"] = _featureInput->architectureJson();
    j["feature_output"] = _featureOutput->architectureJson();
    j["output_data_type"] = KavoImplementation::TensorDescriptor::getElementTypeName(_outputDataType);
    // The field is left out when there is no epilogue; the loader tests for its presence instead
    // of expecting a null.
    if (_epilogue.has_value()) {
        KavoImplementation::Outputs outputs = KavoImplementation::Expression::outputs({{epilogueNames().outputName, _epilogue.value()}});
        j["epilogue"] = KavoImplementation::ExpressionDefinition::fromOutputs(outputs).architectureJson();
    }
    describeRaggedInput(j, _raggedFeatureInput);
    return j;
}

}  // namespace Kavo

#include "DeepLearning/Api/Layers/ExpressionSubstitution.h"
#include "DeepLearning/Implementation/Layers/ExpressionLayer.h"
#include "DeepLearning/Implementation/Layers/KernelLayer.h"

namespace Kavo {

std::shared_ptr<KavoImplementation::Layer> Transpose::stamp(StampContext &context) const {
    using KavoImplementation::Expression;
    using KavoImplementation::ExpressionLayer;
    ExpressionLayer::Definition definition;
    definition.layerType = "Transpose";
    definition.inputNames = {"feature_input"};
    // Only a floating-point input is marked as differentiable; an integer input is not.
    definition.differentiableInputs = {KavoImplementation::isFloatingStorageType(_featureInput->getDataType())};
    definition.outputNames = {"feature_output"};
    const DataType inputDataType = _featureInput->getDataType();
    const DataType outputDataType = _outputDataType;
    // The lambda captures these locals by value and not the layer itself, so it stays valid even
    // if it runs after this object is gone.
    const std::optional<Expression> epilogue = _epilogue;
    definition.build = [inputDataType, outputDataType, epilogue](const ExpressionLayer::BuildContext &build) {
        // The physical value is [B, ..., X, Y] (or [capacity, ..., X, Y]): the last two axes swap.
        Expression result = build.inputs[0].transpose();
        // The cast precedes the epilogue, so the epilogue's input already has the output type. For
        // an integer input with FP32 output, the epilogue computes on FP32 values.
        if (outputDataType != inputDataType)
            result = result.cast(outputDataType);
        if (epilogue.has_value())
            result = substituteInputs(epilogue.value(), {{epilogueNames().primaryInputName, result}}).withOutputDType(outputDataType);
        // One expression, matching the single entry in outputNames.
        return std::vector<Expression>{result};
    };
    return std::make_shared<ExpressionLayer>(std::move(definition));
}

}  // namespace Kavo

#include "DeepLearning/Api/Network/ArchitectureLoader.h"

namespace Kavo {
namespace {

const bool transposeLoaderRegistered = ArchitectureLoader::registerLayerLoader(
    "transpose", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        Tensor values = loader.tensor(requiredField(layer, "feature_input"));
        std::optional<RaggedTensor> ragged = loadRaggedInput(layer, loader, values);
        Transpose::Builder builder;
        builder.network(loader.network());
        setLoadedFeatureInput(builder, values, ragged);
        // The type is required here although the Builder treats it as optional, since
        // architectureJson() writes the resolved type even when it equals the input's.
        builder.outputDataType(dataTypeField(layer, "output_data_type"));
        if (layer.contains("epilogue")) {
            // The settings that govern loaded kernel source come from the loader, not from the
            // saved entry.
            KavoImplementation::ExpressionDefinition definition = KavoImplementation::ExpressionDefinition::deserialize(
                layer.at("epilogue"), loader.cudaKernelTrust().allowUnsafeLoadedSource, loader.cudaKernelTrust().publicKey,
                loader.cudaKernelTrust().sourceDecryptionKey);
            builder.epilogue(expressionOfDefinitionOutput(definition, Transpose::epilogueNames().outputName));
        }
        loader.bind(requiredField(layer, "feature_output"), builder.build().getFeatureOutput().value());
    });

}  // namespace
}  // namespace Kavo

/*
 * Adds two tensors of equal type and shape, dense or ragged, element by element. build() reduces
 * ragged operands to their values tensors, so both forms share the same checks and wiring, and
 * appends the offsets as a third input for the ragged form. architectureJson() writes the operands
 * in that order, and the loader at the end turns them back into builder calls. stamp() passes on
 * just the ragged flag and the output type.
 */
#include "DeepLearning/Api/Layers/Utility/Add.h"

#include <stdexcept>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo {

// The dense and ragged overloads guard each other, so a side can be set once in one form:
// left(dense) after left(ragged) fails.
Add::Builder &Add::Builder::left(const Tensor &tensor)
    KAVO_SET_CHECKED(_left, tensor,
                     KAVO_CHECK(!_left.has_value() && !_raggedLeft.has_value());
                     KAVO_CHECK(tensor.isInitialized()))
Add::Builder &Add::Builder::right(const Tensor &tensor)
    KAVO_SET_CHECKED(_right, tensor,
                     KAVO_CHECK(!_right.has_value() && !_raggedRight.has_value());
                     KAVO_CHECK(tensor.isInitialized()))
Add::Builder &Add::Builder::left(const RaggedTensor &tensor)
    KAVO_SET_CHECKED(_raggedLeft, tensor,
                     KAVO_CHECK(!_left.has_value() && !_raggedLeft.has_value());
                     KAVO_CHECK(tensor.isInitialized()))
Add::Builder &Add::Builder::right(const RaggedTensor &tensor)
    KAVO_SET_CHECKED(_raggedRight, tensor,
                     KAVO_CHECK(!_right.has_value() && !_raggedRight.has_value());
                     KAVO_CHECK(tensor.isInitialized()))

Add Add::Builder::build() {
    KAVO_CHECK(_network.has_value());
    const bool ragged = _raggedLeft.has_value() || _raggedRight.has_value();
    if (ragged) {
        // Mixing a ragged operand with a dense one is refused here.
        KAVO_CHECK(_raggedLeft.has_value() && _raggedRight.has_value());
        // Values are added position by position, so the rows must line up: with offsets [0, 2, 5]
        // and [0, 3, 5], token 2 would belong to different rows.
        if (_raggedLeft->getOffsets() != _raggedRight->getOffsets())
            throw std::invalid_argument("Add instance: ragged operands must share the same row-partition offsets tensor.");
        // From here on the ragged case runs through the dense fields.
        _left = _raggedLeft->getValues();
        _right = _raggedRight->getValues();
    }
    KAVO_CHECK(_left.has_value() && _right.has_value());
    // There is no broadcasting: [4, 8] plus [8] is refused, and so is FP16 plus FP32.
    if (_left->getDataType() != _right->getDataType() || _left->getDimensions() != _right->getDimensions())
        throw std::invalid_argument("Add instance: left and right must have the same data type and dimensions, but left is\n" +
                                    describeTensor(*_left) + "and right is\n" + describeTensor(*_right));

    Add add;
    Tensor output(_left->getDataType(), _left->getDimensions());
    add._featureInputs = {*_left, *_right};
    // Ragged sums read the row partition to cover only the active packed prefix.
    if (ragged)
        add._featureInputs.push_back(_raggedLeft->getOffsets());
    add._featureOutputs = {output};
    // When a tensor is added to itself, both assignments write the same entry.
    add._outputTensorFromInputTensor[*_left] = output;
    add._outputTensorFromInputTensor[*_right] = output;
    // The reverse map holds a single input per output, and the left operand stands for both.
    add._inputTensorFromOutputTensor[output] = *_left;
    add._tensorIds = {_left->getId(), _right->getId(), output.getId()};
    if (ragged) {
        add._raggedLeft = _raggedLeft;
        add._raggedRight = _raggedRight;
        // The sum takes over the row partition of the left operand, which matches the right one by
        // the check above.
        add._raggedOutput = _raggedLeft->withValues(output);
        add._ragged = true;
    }
    add._initialized = true;
    // Comes after all checks and wiring, so an operand that is refused leaves the network as it
    // was.
    add.addToNetwork(_network.value());
    return add;
}

nlohmann::json Add::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    j["inputs"] = nlohmann::json::array({_featureInputs[0].architectureJson(), _featureInputs[1].architectureJson()});
    // The third input is present only for ragged operands.
    if (_ragged)
        j["offsets"] = _featureInputs[2].architectureJson();
    j["output"] = _featureOutputs[0].architectureJson();
    j["ragged"] = _ragged;
    return j;
}

}  // namespace Kavo

#include "DeepLearning/Api/Network/StampContext.h"
#include "DeepLearning/Implementation/Layers/Utility/AddLayer.h"

namespace Kavo {

std::shared_ptr<KavoImplementation::Layer> Add::stamp(StampContext &context) const {
    return std::make_shared<KavoImplementation::AddLayer>(_ragged, _featureOutputs.front().getDataType());
}

}  // namespace Kavo

#include "DeepLearning/Api/Network/ArchitectureLoader.h"

namespace Kavo {
namespace {

const bool addLoaderRegistered = ArchitectureLoader::registerLayerLoader(
    "add", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        const nlohmann::json &inputs = requiredField(layer, "inputs");
        // Checked before indexing, because reading past the end of a const JSON array is undefined
        // behaviour.
        if (!inputs.is_array() || inputs.size() != 2)
            throw std::runtime_error("Saved network architecture: an add layer needs two inputs.");
        Add::Builder builder;
        builder.network(loader.network());
        if (typedField<bool>(layer, "ragged")) {
            // One offsets tensor is loaded and given to both operands, which is what build()
            // demands of a ragged sum.
            Tensor offsets = loader.tensor(requiredField(layer, "offsets"));
            builder.left(RaggedTensor(loader.tensor(inputs[0]), offsets));
            builder.right(RaggedTensor(loader.tensor(inputs[1]), offsets));
        } else {
            builder.left(loader.tensor(inputs[0]));
            builder.right(loader.tensor(inputs[1]));
        }
        Add add = builder.build();
        // Links the saved output entry to the new sum, so that it stands for the rebuilt tensor.
        loader.bind(requiredField(layer, "output"), add.getFeatureOutputs()[0]);
    });

}  // namespace
}  // namespace Kavo

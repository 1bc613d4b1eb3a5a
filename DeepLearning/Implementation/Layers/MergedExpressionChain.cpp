/*
 * Turns a chain of layers into one compiled plan: each member builds its expression on those of
 * earlier members, the last expression is compiled and stamped onto the last layer's output and
 * stream, and that layer is given the plan. The other members are marked as computed by it.
 * Members must come in topological order and be connected already, since their input and output
 * tensors are read here.
 */
#include "DeepLearning/Implementation/Layers/MergedExpressionChain.h"

namespace KavoImplementation {

MergeableExpressionLayer *mergeableExpressionLayer(Layer &layer) {
    auto *mergeable = dynamic_cast<MergeableExpressionLayer *>(&layer);
    return mergeable != nullptr && mergeable->canMergeForward() ? mergeable : nullptr;
}

void mergeExpressionChain(const std::vector<MergedChainMember> &members) {
    KAVO_CHECK(members.size() > 1);
    FusedEquation::TensorMap tensors;
    std::vector<Expression> outputs;
    for (size_t m = 0; m < members.size(); ++m) {
        const MergedChainMember &member = members[m];
        std::vector<Expression> inputs;
        for (size_t i = 0; i < member.computedBy.size(); ++i) {
            if (member.computedBy[i].has_value()) {
                // Only outputs of members before m exist yet, so member 2 may read 0 or 1; a later
                // index would run past the vector.
                KAVO_CHECK(*member.computedBy[i] < m);
                inputs.push_back(outputs[*member.computedBy[i]]);
                continue;
            }
            const std::string name = "__chain" + std::to_string(m) + "_input" + std::to_string(i);
            std::optional<Tensor> input = member.layer->getFeatureInput(static_cast<uint32_t>(i));
            KAVO_CHECK(input.has_value());
            tensors[name] = input.value();
            inputs.push_back(Expression::input(name));
        }
        // The index in the prefix keeps the parameters of two layers of the same type apart in the
        // shared map, for example __chain0_ and __chain2_.
        outputs.push_back(member.mergeable->mergedForward(inputs, "__chain" + std::to_string(m) + "_", tensors));
    }
    MultiConnectionLayer &last = *members.back().layer;
    std::optional<Tensor> output = last.getFeatureOutput(0);
    KAVO_CHECK(output.has_value());
    const TensorPlacement placement = last.getPlacement();
    const int32_t deviceNum = placement.getMemDevice() == TensorPlacement::MemDevices::GPU ? placement.getDeviceNum() : 0;
    FusedEquation equation =
        FusedEquation::compile(Expression::outputs({{"y", outputs.back().withOutputDType(output->getDataType())}}).physicalOutputs(),
                               deviceNum);
    // The compiled equation may read fewer names than the members added; only those it reads are
    // bound, and each member is told which they are.
    const std::vector<std::string> read = equation.getInputNames();
    FusedEquation::TensorMap bound;
    for (const std::string &name : read) {
        auto it = tensors.find(name);
        KAVO_CHECK_TEXT(it != tensors.end(), "a merged chain's input is bound");
        bound.emplace(name, it->second);
    }
    Stream stream = last.getStream();
    StampedExecutionPlan plan = equation.stamp(bound, stream, {}, {{"y", output.value()}}, {});
    const std::set<std::string> names(read.begin(), read.end());
    for (size_t m = 0; m < members.size(); ++m) {
        members[m].mergeable->mergedTensorsRead(names);
        if (m + 1 < members.size())
            members[m].mergeable->setComputedByConsumer();
    }
    MergeableExpressionLayer::ChainDescription description;
    for (const MergedChainMember &member : members)
        description.layerTypes.push_back(member.layer->getLayerType());
    for (const auto &stage : equation.compileForInputs(bound, {}, {})->stages)
        description.stageKinds.push_back(compiledStageKindName(static_cast<uint32_t>(stage->kind)));
    members.back().mergeable->setMergedPlan(std::move(plan), std::move(description));
}

}  // namespace KavoImplementation

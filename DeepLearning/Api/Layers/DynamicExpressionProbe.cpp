/*
 * Runs a dynamic expression's builder on small GPU tensors to learn its output shapes, parameter
 * fans and definition before a layer uses it. Each pass creates the inputs, the optional validity
 * mask, the parameters and the requested outputs, prepares the expression, and then checks what it
 * produces. A batched request makes two passes with different batch sizes: the first records the
 * results and the second must agree with them. An unbatched request makes one.
 */
#include "DeepLearning/Api/Layers/DynamicExpressionProbe.h"

#include <set>
#include <stdexcept>

#include "DeepLearning/Implementation/Device/DeviceRegistry.h"
#include "DeepLearning/Implementation/Layers/DynamicExpressionSupport.h"
#include "Utilities/Common/Strings.h"

namespace Kavo {
namespace {

using KavoImplementation::DynamicExpression;
using KavoImplementation::NamedTensors;
using KavoImplementation::PreparedDynamicExpression;
using KavoImplementation::Stream;
using KavoImplementation::TensorDescriptor;
using KavoImplementation::TensorPlacement;
using KavoImplementation::joinNames;
using PhysicalTensor = KavoImplementation::Tensor;

// Two sizes, so that an expression that depends on the batch size shows it.
constexpr uint64_t PROBE_BATCH_SIZES[] = {2, 3};

using KavoImplementation::TensorShape;

// Puts the batch extent in front of the per-example dimensions: {4, 8} at a batch of 3 becomes {3,
// 4, 8}. An unbatched shape passes through unchanged and batchSize is ignored.
TensorDescriptor physical(const TensorShape &logical, bool batched, uint64_t batchSize) {
    std::vector<uint64_t> dimensions;
    if (batched)
        dimensions.push_back(batchSize);
    dimensions.insert(dimensions.end(), logical.dimensions.begin(), logical.dimensions.end());
    return TensorDescriptor(logical.dataType, dimensions);
}

// The descriptors of the equation's outputs for these stamp inputs. Plain equations are lowered
// without allocating anything; conditional ones are stamped (their branches resolve then).
std::map<std::string, TensorShape> producedShapes(const PreparedDynamicExpression &prepared) {
    std::map<std::string, TensorShape> produced;
    const KavoImplementation::FusedEquation &equation = *prepared.equation();
    if (!equation.getPhysicalOutputs().conditional) {
        std::map<std::string, PhysicalTensor> inputs(prepared.stampInputs().begin(), prepared.stampInputs().end());
        // Lowering is given the same stamp inputs and requested output shapes that the preparation
        // holds, so the shapes found belong to this probe.
        KavoImplementation::FusedEquation::ShapeMap shapes(prepared.requestedOutputShapes().begin(),
                                                           prepared.requestedOutputShapes().end());
        std::shared_ptr<const KavoImplementation::CompiledPlan> plan = equation.compileForInputs(inputs, {}, {}, shapes);
        // A plan output is a name with an index into the plan's buffers, so the type and shape are
        // looked up there.
        for (const auto &[name, buffer] : plan->outputs)
            produced.emplace(name, TensorShape{plan->buffers[buffer].dtype, plan->buffers[buffer].shape});
        return produced;
    }
    const KavoImplementation::StampedExecutionPlan plan = prepared.stamp();
    for (const auto &[name, tensor] : plan.getOutputs())
        produced.emplace(name, TensorShape{tensor.getDataType(), tensor.getDimensions()});
    return produced;
}

}  // namespace

DynamicExpressionProbeResult probeDynamicExpression(DynamicExpression &expression, const DynamicExpressionProbeRequest &request) {
    const std::string &owner = request.owner;
    // Checked before GPU 0 is named in the placement and a stream is opened on it.
    if (KavoImplementation::DeviceRegistry::instance().getNumGpus() == 0)
        throw std::invalid_argument(owner + ": its expression is prepared on a virtual GPU, and this process has none.");
    const TensorPlacement placement(TensorPlacement::MemDevices::GPU, 0);
    Stream stream(placement);

    // An unbatched request still needs one pass. Its single entry, 0, only drives the loop,
    // because no shape or row count uses the batch size in that case.
    std::vector<uint64_t> batchSizes;
    if (request.batched)
        batchSizes.assign(std::begin(PROBE_BATCH_SIZES), std::end(PROBE_BATCH_SIZES));
    else
        batchSizes.push_back(0);

    DynamicExpressionProbeResult result;
    std::set<std::string> parameterNames;
    for (const std::shared_ptr<ParameterSpecification> &parameter : request.parameters)
        parameterNames.insert(parameter->getName());
    // Tensors are made afresh in each pass, since their shapes depend on the batch size; only
    // result carries over to the next pass.
    for (size_t probe = 0; probe < batchSizes.size(); ++probe) {
        const uint64_t batchSize = batchSizes[probe];
        const std::string where = request.batched ? " at a probe batch of " + std::to_string(batchSize) + " examples" : "";

        NamedTensors features;
        for (const DynamicExpressionProbeRequest::NamedDescriptor &input : request.inputs)
            features[input.name] = PhysicalTensor(placement, physical(input.shape, request.batched, batchSize));
        // The parameters' storage context is made from the feature tensors alone, so the mask and
        // the parameters go into this separate collection.
        NamedTensors inputs = features;
        if (request.batchValidityInputName.has_value()) {
            // The mask's dimensions are derived from the row count and the rank of the first
            // input. A request with a mask therefore needs at least one input, as at(0) throws on
            // an empty list.
            const TensorDescriptor first = physical(request.inputs.at(0).shape, request.batched, batchSize);
            const uint64_t rows = request.batched ? batchSize : request.unbatchedValidityRows;
            PhysicalTensor mask(placement, TensorDescriptor(DataType::FP32,
                                                            KavoImplementation::validityMaskDimensions(rows, first.getNumDimensions())));
            // The fill is only queued on the stream here; the wait for it comes at the end of the
            // function.
            KavoImplementation::enqueueValidityFill(mask, rows, stream);
            inputs[request.batchValidityInputName.value()] = mask;
        }
        const ParameterSpecification::StorageContext storageContext(features);
        for (const std::shared_ptr<ParameterSpecification> &parameter : request.parameters)
            inputs[parameter->getName()] = parameter->createStorage(storageContext, placement);
        NamedTensors outputs;
        for (const DynamicExpressionProbeRequest::NamedDescriptor &output : request.requestedOutputs)
            outputs[output.name] = PhysicalTensor(placement, physical(output.shape, request.batched, batchSize));

        // Nothing here catches what the builder throws, so its own exceptions reach the caller
        // unchanged.
        PreparedDynamicExpression prepared =
            expression.prepare(KavoImplementation::selectExpectedInputs(expression, inputs, owner), outputs, stream);
        // This check comes before prepared.equation() is dereferenced below.
        KavoImplementation::requireDeclarativeBuild(prepared, owner);

        const std::vector<std::string> producedNames = prepared.equation()->getOutputNames();
        const std::set<std::string> produced(producedNames.begin(), producedNames.end());
        const std::set<std::string> expected(request.outputNames.begin(), request.outputNames.end());
        // Names are compared as sets, so their order is irrelevant, but a missing name and an
        // extra one both fail. With no expected names the check is skipped.
        if (!expected.empty() && produced != expected)
            throw std::invalid_argument(owner + ": its expression produces the outputs {" + joinNames(produced) +
                                        "}, but the outputs {" + joinNames(expected) + "} are expected.");

        std::map<std::string, TensorShape> shapes = producedShapes(prepared);
        for (auto &[name, shape] : shapes) {
            if (request.batched) {
                // Emptiness is tested first, so that dimensions[0] is never read from a scalar
                // output.
                if (shape.dimensions.empty() || shape.dimensions[0] != batchSize)
                    throw std::invalid_argument(owner + ": its expression's output '" + name + "' is " + shape.toString() + where +
                                                "; every output must keep the batch dimension first.");
                // Without the batch extent, shapes from both passes can be compared: {2, 8} and
                // {3, 8} both become {8}. The loop holds a reference, so this edits the entry in
                // shapes.
                shape.dimensions.erase(shape.dimensions.begin());
            }
            // Requested shapes carry no batch dimension in a batched request, so this comparison
            // has to follow the removal above.
            for (const DynamicExpressionProbeRequest::NamedDescriptor &output : request.requestedOutputs)
                if (output.name == name && output.shape != shape)
                    throw std::invalid_argument(owner + ": its expression's output '" + name + "' is " + shape.toString() +
                                                (request.batched ? " per example" : "") + ", but its declared output is " +
                                                output.shape.toString() + ".");
            // An output shaped {batch, 4 * batch} passes the batch check but is refused here: the
            // first pass records {8} and the second finds {12}.
            if (probe == 0) {
                result.outputs.emplace(name, shape);
            } else if (result.outputs.at(name) != shape) {
                throw std::invalid_argument(owner + ": its expression's output '" + name + "' is " + result.outputs.at(name).toString() +
                                            " per example at a batch of " + std::to_string(batchSizes[0]) + " examples but " +
                                            shape.toString() + where + "; outputs must have the same per-example shape at "
                                            "every batch size.");
            }
        }

        std::shared_ptr<KavoImplementation::ExpressionDefinition> definition = prepared.serializedDefinition();
        // If the first pass has no definition, the result stays without one, even when the second
        // pass yields a definition.
        if (probe == 0) {
            result.definition = definition;
            // Fans are taken from the first pass only and are not compared with the second.
            for (const auto &[name, fan] : prepared.getParameterFanOverrides(parameterNames))
                result.parameterFans[name] = {fan.fanIn, fan.fanOut};
        } else if (definition && result.definition && definition->getCanonicalHash() != result.definition->getCanonicalHash()) {
            // Canonical hashes are compared, so a batch size written into the graph as a constant
            // shows up even if the output shapes agree.
            throw std::invalid_argument(owner + ": its expression changes with the batch size (the probe batches of " +
                                        std::to_string(batchSizes[0]) + " and " + std::to_string(batchSize) +
                                        " examples gave different expression definitions); write it without the batch size, "
                                        "for example with kavo.physical.INFER_DIM or COPY_DIM for the batch extent of a reshape.");
        } else if (!definition) {
            // A later pass without a definition discards the recorded one, but the probe still
            // succeeds and its shapes remain valid.
            result.definition.reset();
        }
    }
    // Waits for the queued work, such as the mask fills, before the stream goes out of scope.
    stream.synchronize();
    return result;
}

}  // namespace Kavo

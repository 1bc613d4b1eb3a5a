/*
 * Turns named GPU tensors into a stamped plan in two stages. DynamicExpression::prepare checks
 * names, devices and stream, calls the builder, and compares what it returned with what the caller
 * asked for. PreparedDynamicExpression then owns that build and checks it once more, because a
 * record can also be constructed directly or by compileBackward. Stamping lays per-call overrides
 * over copies of the build's maps, which is why one record can serve many stamps. Equations and
 * the serialized definition are held by shared pointer, so copies of a record or an expression
 * refer to the same objects.
 */
#pragma once

// Dynamic expressions: an expression whose fused equation is chosen when it is prepared, after a
// builder has seen the actual input tensors, the outputs the caller wants written and the stream.
//
//   DynamicExpression dynamic(builder);                     // or fromExpressionDefinition(definition)
//   PreparedDynamicExpression prepared = dynamic.prepare(inputs, outputs, stream);   // runs the builder
//   StampedExecutionPlan plan = prepared.stamp();           // any number of times
//   PreparedDynamicExpression backward = prepared.compileBackward({"x"}, "y_grad", false, {{"y_grad", dy}}, {}, {}, {});
//
// Preparation checks every tensor, binding and name before anything is stamped; a prepared record
// never changes afterwards. The code here is header code: the Python module compiles it too.

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "DeepLearning/Implementation/Device/Stream.h"
#include "DeepLearning/Implementation/Expression/FusedEquation.h"
#include "DeepLearning/Implementation/Expression/Outputs.h"
#include "DeepLearning/Implementation/Expression/StampedExecutionPlan.h"
#include "DeepLearning/Implementation/Expression/TensorScalarBinding.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Strings.h"

namespace KavoImplementation {

using NamedTensors = std::unordered_map<std::string, Tensor>;
using NamedTensorScalarBindings = std::unordered_map<std::string, TensorScalarBinding>;
using RequestedOutputShapes = std::unordered_map<std::string, std::vector<uint64_t>>;

// Work that a build asks to run before each forward pass, given the prepared record's stamp inputs,
// its pre-forward-only inputs and the stream. The engine code that runs forward passes calls it.
using DynamicExpressionPreForwardHook =
    std::function<void(const NamedTensors &stampInputs, const NamedTensors &preForwardOnlyInputs, Stream &stream)>;

// An alternate execution variant of one build: its own equation and scalar bindings; the tensor
// inputs and output bindings are the primary build's.
struct DynamicExpressionVariant {
    // Must be non-null, and prepare() also requires its output names to equal the primary
    // equation's, since both are stamped against the same output bindings.
    std::shared_ptr<FusedEquation> equation;
    // Used in place of the primary's bindings, not merged with them, so a variant has to list
    // every scalar binding its own equation needs.
    NamedTensorScalarBindings tensorScalarInputs;
    // Stored but not called by stampExecutionVariant. It does not count as the hook that
    // pre-forward-only inputs require; that one must be on the build itself.
    DynamicExpressionPreForwardHook preForwardHook;
    // Only reported through executionVariantSupportsBackward; it does not make compileBackward
    // differentiate this variant.
    bool supportsBackward = false;
};

// What a dynamic-expression builder returns.
struct DynamicExpressionBuild {
    // The primary equation, reachable as variant 0. A null pointer is rejected both in prepare()
    // and in the prepared record.
    std::shared_ptr<FusedEquation> equation;
    // At least one is required, each initialized and on the stream's GPU. These are the tensors
    // handed to the equation on every stamp, for variants as well.
    NamedTensors stampInputs;
    NamedTensorScalarBindings tensorScalarInputs;
    // If the caller passed outputs to prepare(), this must hold exactly those names bound to those
    // same tensors. Otherwise it may cover any subset of the equation's outputs, including none.
    NamedTensors preallocatedOutputs;
    // Shapes for outputs, keyed by name; prepare() rejects a name the primary equation does not
    // produce.
    RequestedOutputShapes requestedOutputShapes;
    // May be empty unless preForwardOnlyInputs has entries, because the hook is their only reader.
    DynamicExpressionPreForwardHook preForwardHook;
    // Optional. prepare() copies this pointer to the expression if the expression has no
    // definition yet.
    std::shared_ptr<ExpressionDefinition> serializedDefinition;
    // Keyed by opaque non-zero IDs; 0 means the primary equation.
    std::unordered_map<uint32_t, DynamicExpressionVariant> executionVariants;
    // Leave it unset to evaluate with the primary equation. Setting it to 0 fails, because the ID
    // is looked up in executionVariants, where 0 is not allowed.
    std::optional<uint32_t> evaluationVariantId;
    // Never passed to the equation when stamping. Names must not overlap stampInputs, so that a
    // name means one tensor for the hook.
    NamedTensors preForwardOnlyInputs;
};

using DynamicExpressionBuilder =
    std::function<DynamicExpressionBuild(const NamedTensors &inputs, const NamedTensors &outputs, Stream &stream)>;

namespace DynamicExpressionDetail {

// A sorted set makes name comparisons independent of the hash map's iteration order and gives
// error messages a stable order.
inline std::set<std::string> keySet(const NamedTensors &map) {
    std::set<std::string> names;
    for (const auto &[name, tensor] : map)
        names.insert(name);
    return names;
}

inline std::set<std::string> keySet(const RequestedOutputShapes &map) {
    std::set<std::string> names;
    for (const auto &[name, shape] : map)
        names.insert(name);
    return names;
}

// Duplicates in the list collapse and its order is lost, which is what the name comparisons want.
inline std::set<std::string> nameSet(const std::vector<std::string> &names) { return {names.begin(), names.end()}; }

// Names in a that are missing from b: {x, y, z} minus {y, w} gives {x, z}. prepare() uses it to
// find names the equation does not produce.
inline std::set<std::string> difference(const std::set<std::string> &a, const std::set<std::string> &b) {
    std::set<std::string> result;
    // std::set_difference needs both ranges sorted, which std::set guarantees. Results arrive in
    // ascending order, so the end of the set is the right insertion hint.
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(result, result.end()));
    return result;
}

inline bool onGpu(const Tensor &tensor) { return tensor.getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU; }

// Two handles on the same tensor: the same memory seen with the same descriptor.
inline bool sameTensor(const Tensor &a, const Tensor &b) {
    // Settled first, so that storage and placement are compared only for initialized tensors. Two
    // uninitialized handles count as the same.
    if (a.uninitialized() || b.uninitialized())
        return a.uninitialized() && b.uninitialized();
    // Every part has to agree: a view of the same storage with another start address, data type or
    // shape is a different tensor here, because writing through it would not fill the output the
    // caller described.
    return a.getStorage() == b.getStorage() && a.getMemPtr<void>() == b.getMemPtr<void>() &&
           a.getDataType() == b.getDataType() && a.getDimensions() == b.getDimensions() &&
           a.getPlacement() == b.getPlacement();
}

// Copies a hash map into a std::map, the form in which the FusedEquation calls below receive their
// named arguments.
template <typename Map>
std::map<std::string, typename Map::mapped_type> ordered(const Map &map) {
    return {map.begin(), map.end()};
}

}  // namespace DynamicExpressionDetail

// A build checked against its stream; stamped any number of times, never changed.
class PreparedDynamicExpression {
   public:
    // Takes the build by value and keeps its own Stream object. Validation runs after both members
    // are set because it reads both; if it throws, no record comes into existence, so the other
    // methods can rely on a checked build.
    PreparedDynamicExpression(DynamicExpressionBuild build, const Stream &stream)
        : _build(std::move(build)), _stream(stream) {
        validate();
    }

    // This and the accessors below return references into the record, so they must not outlive it.
    // Keeping a reference obtained from a temporary record would leave it dangling.
    const std::shared_ptr<FusedEquation> &equation() const { return _build.equation; }
    const NamedTensors &stampInputs() const { return _build.stampInputs; }
    const NamedTensorScalarBindings &tensorScalarInputs() const { return _build.tensorScalarInputs; }
    const NamedTensors &preallocatedOutputs() const { return _build.preallocatedOutputs; }
    const RequestedOutputShapes &requestedOutputShapes() const { return _build.requestedOutputShapes; }
    // Stamping does not run this hook; the code that executes the plan has to call it before the
    // forward pass.
    const DynamicExpressionPreForwardHook &preForwardHook() const { return _build.preForwardHook; }
    const std::shared_ptr<ExpressionDefinition> &serializedDefinition() const { return _build.serializedDefinition; }
    const std::unordered_map<uint32_t, DynamicExpressionVariant> &executionVariants() const { return _build.executionVariants; }
    const std::optional<uint32_t> &evaluationVariantId() const { return _build.evaluationVariantId; }
    const NamedTensors &preForwardOnlyInputs() const { return _build.preForwardOnlyInputs; }
    const Stream &stream() const { return _stream; }

    // Needs no further checks, as the constructor has already validated every tensor and binding
    // used here.
    StampedExecutionPlan stamp() const { return stampWith(*_build.equation, _build.tensorScalarInputs, {}, {}); }

    // Stamps the primary equation with some outputs or shapes replaced for this call only. An
    // override for a name wins over the build's entry, and names without an override keep theirs.
    StampedExecutionPlan stamp(const NamedTensors &preallocatedOutputOverrides, const RequestedOutputShapes &shapeOverrides) const {
        // Overrides arrive after construction, so they get the same initialization and GPU checks
        // as the build's own tensors. An empty map is fine.
        validatePreparedTensors(preallocatedOutputOverrides, _stream, false, "preallocated output override");
        return stampWith(*_build.equation, _build.tensorScalarInputs, preallocatedOutputOverrides, shapeOverrides);
    }

    // Stamps the chosen variant with the primary build's inputs, preallocated outputs and shapes;
    // only the equation and the scalar bindings change.
    StampedExecutionPlan stampExecutionVariant(uint32_t variantId,
                                               const NamedTensors &preallocatedOutputOverrides,
                                               const RequestedOutputShapes &shapeOverrides) const {
        // Runs before the ID is looked up, so with both a bad tensor and an unknown ID the tensor
        // is the one reported.
        validatePreparedTensors(preallocatedOutputOverrides, _stream, false,
                                "execution variant " + std::to_string(variantId) + " preallocated output override");
        // The primary equation is not stored in executionVariants, so 0 has to be handled before
        // the lookup, which would throw for it.
        if (variantId == 0)
            return stampWith(*_build.equation, _build.tensorScalarInputs, preallocatedOutputOverrides, shapeOverrides);
        const DynamicExpressionVariant &variant = getExecutionVariant(variantId);
        return stampWith(*variant.equation, variant.tensorScalarInputs, preallocatedOutputOverrides, shapeOverrides);
    }

    // True for 0 without a lookup, since every record has a primary equation.
    bool hasExecutionVariant(uint32_t variantId) const {
        return variantId == 0 || _build.executionVariants.count(variantId) != 0;
    }

    // Throws std::logic_error for an unknown ID and also for 0, which is never a key in the map.
    // The reference lives as long as the record.
    const DynamicExpressionVariant &getExecutionVariant(uint32_t variantId) const {
        auto it = _build.executionVariants.find(variantId);
        if (it == _build.executionVariants.end())
            throw std::logic_error("PreparedDynamicExpression has no execution variant " + std::to_string(variantId) + ".");
        return it->second;
    }

    // Always true for 0. For another ID it returns the flag the builder set, and an unknown ID
    // throws instead of returning false.
    bool executionVariantSupportsBackward(uint32_t variantId) const {
        return variantId == 0 || getExecutionVariant(variantId).supportsBackward;
    }

    // Lists 0 first and then the variant IDs in ascending order: variants stored under 7 and 3
    // give 0, 3, 7.
    std::vector<uint32_t> executionVariantIds() const {
        std::vector<uint32_t> ids;
        ids.reserve(_build.executionVariants.size() + 1);
        ids.push_back(0);
        std::vector<uint32_t> keys;
        for (const auto &[id, variant] : _build.executionVariants)
            keys.push_back(id);
        // The hash map yields keys in no fixed order; sorting makes the list repeatable between
        // runs.
        std::sort(keys.begin(), keys.end());
        ids.insert(ids.end(), keys.begin(), keys.end());
        return ids;
    }

    // Differentiates the primary equation (never a variant) into a new prepared record on the same
    // stream: single-output form (the upstream gradient enters as upstreamInputName, by default
    // "<output>_grad").
    PreparedDynamicExpression compileBackward(const std::vector<std::string> &wrtNames,
                                              const std::optional<std::string> &upstreamInputName,
                                              bool accumulateGradOutputs,
                                              const NamedTensors &additionalInputs,
                                              const NamedTensorScalarBindings &additionalTensorScalarInputs,
                                              const NamedTensors &preallocatedGradOutputs,
                                              const RequestedOutputShapes &requestedGradOutputShapes) const {
        // Works on the equation alone. The upstream gradient tensor itself has to come in through
        // additionalInputs under the name chosen here, as "y_grad" does in the example at the top.
        FusedEquation backward = _build.equation->compileBackward(wrtNames, upstreamInputName, accumulateGradOutputs);
        return backwardRecord(std::move(backward), additionalInputs, additionalTensorScalarInputs, preallocatedGradOutputs,
                              requestedGradOutputShapes);
    }

    // Multi-output form: one upstream input name per forward output.
    PreparedDynamicExpression compileBackward(const std::vector<std::string> &wrtNames,
                                              const std::map<std::string, std::string> &upstreamInputNamesByOutput,
                                              bool accumulateGradOutputs,
                                              const NamedTensors &additionalInputs,
                                              const NamedTensorScalarBindings &additionalTensorScalarInputs,
                                              const NamedTensors &preallocatedGradOutputs,
                                              const RequestedOutputShapes &requestedGradOutputShapes) const {
        // Differs from the single-output form only in how upstream gradients are named; both
        // finish in backwardRecord, so merging and validation are the same.
        FusedEquation backward = _build.equation->compileBackward(wrtNames, upstreamInputNamesByOutput, accumulateGradOutputs);
        return backwardRecord(std::move(backward), additionalInputs, additionalTensorScalarInputs, preallocatedGradOutputs,
                              requestedGradOutputShapes);
    }

    // Asks the primary equation, giving it the build's inputs, scalar bindings and requested
    // shapes. Variants and preallocated outputs play no part in the answer.
    std::unordered_map<std::string, ParameterFan> getParameterFanOverrides(const std::set<std::string> &parameterNames) const {
        using DynamicExpressionDetail::ordered;
        return _build.equation->getParameterFanOverrides(ordered(_build.stampInputs), parameterNames,
                                                          ordered(_build.tensorScalarInputs), ordered(_build.requestedOutputShapes));
    }

    // Returns base plus extra and throws if a name is in both, instead of letting one tensor
    // silently replace the other. Neither argument is changed.
    static NamedTensors mergeUniqueTensors(const NamedTensors &base, const NamedTensors &extra, const std::string &label) {
        NamedTensors merged = base;
        for (const auto &[name, tensor] : extra) {
            // Looking in base is enough: extra is itself a map, so it cannot contain the same name
            // twice.
            if (base.count(name))
                throw std::invalid_argument("PreparedDynamicExpression duplicate name '" + name + "' in " + label + ".");
            merged.emplace(name, tensor);
        }
        return merged;
    }

    // The same rule as mergeUniqueTensors, applied to scalar bindings. It compares bindings only
    // with bindings, not with tensor input names.
    static NamedTensorScalarBindings mergeUniqueScalarBindings(const NamedTensorScalarBindings &base,
                                                               const NamedTensorScalarBindings &extra,
                                                               const std::string &label) {
        NamedTensorScalarBindings merged = base;
        for (const auto &[name, binding] : extra) {
            if (base.count(name))
                throw std::invalid_argument("PreparedDynamicExpression duplicate name '" + name + "' in " + label + ".");
            merged.emplace(name, binding);
        }
        return merged;
    }

    // Throws on the first tensor that fails; label goes into the message so that the caller can
    // tell which group it came from.
    static void validatePreparedTensors(const NamedTensors &tensors, const Stream &stream, bool requireNonEmpty,
                                        const std::string &label) {
        // Only stamp inputs are validated with this flag on. For outputs, overrides and
        // pre-forward-only inputs an empty map is normal.
        if (requireNonEmpty && tensors.empty())
            throw std::invalid_argument("PreparedDynamicExpression requires at least one " + label + ".");
        for (const auto &[name, tensor] : tensors)
            checkPreparedTensor(tensor, stream, "PreparedDynamicExpression " + label + " '" + name + "'");
    }

    // Checks where the buffer of each binding lives and that it is initialized; no other part of a
    // binding is examined.
    static void validatePreparedScalarBindings(const NamedTensorScalarBindings &bindings, const Stream &stream,
                                               const std::string &label) {
        for (const auto &[name, binding] : bindings)
            checkPreparedTensor(binding.buffer, stream, "PreparedDynamicExpression " + label + " '" + name + "' buffer");
    }

   private:
    // The order matters: initialization is tested before placement is asked for, and the device
    // number is compared only once the tensor is known to be on a GPU.
    static void checkPreparedTensor(const Tensor &tensor, const Stream &stream, const std::string &what) {
        if (tensor.uninitialized())
            throw std::invalid_argument(what + " is not initialized.");
        if (!DynamicExpressionDetail::onGpu(tensor))
            throw std::invalid_argument(what + " is not on GPU.");
        // Being on some GPU is not enough. With a stream on GPU 1, a tensor on GPU 0 is refused.
        if (tensor.getPlacement().getDeviceNum() != stream.getGpuNum())
            throw std::invalid_argument(what + " is on a different GPU than the stream.");
    }

    // Repeats some of the checks in prepare(), because records made by the public constructor or
    // by backwardRecord do not pass through it. Output names are not compared with the equation
    // here; prepare() does that.
    void validate() const {
        if (!_build.equation)
            throw std::invalid_argument("PreparedDynamicExpression requires a non-null equation.");
        validatePreparedTensors(_build.stampInputs, _stream, true, "stamp input");
        validatePreparedScalarBindings(_build.tensorScalarInputs, _stream, "tensor scalar input");
        validatePreparedTensors(_build.preallocatedOutputs, _stream, false, "preallocated output");
        validatePreparedTensors(_build.preForwardOnlyInputs, _stream, false, "pre-forward-only input");
        // A name in both maps would leave it unclear whether the tensor belongs to the equation or
        // only to the hook.
        for (const auto &[name, tensor] : _build.preForwardOnlyInputs)
            if (_build.stampInputs.count(name))
                throw std::invalid_argument("PreparedDynamicExpression pre-forward-only input '" + name +
                                            "' is also present in stamp inputs.");
        // Without a hook nothing would ever read these tensors, so their presence points to an
        // incomplete build.
        if (!_build.preForwardOnlyInputs.empty() && !_build.preForwardHook)
            throw std::invalid_argument("PreparedDynamicExpression pre-forward-only inputs require a pre-forward hook.");
        // Variants have no tensors of their own apart from their scalar buffers, so an ID, an
        // equation and those buffers are all there is to check.
        for (const auto &[id, variant] : _build.executionVariants) {
            if (id == 0)
                throw std::invalid_argument("PreparedDynamicExpression execution variant zero is reserved for the primary equation.");
            if (!variant.equation)
                throw std::invalid_argument("PreparedDynamicExpression execution variant " + std::to_string(id) +
                                            " requires a non-null equation.");
            validatePreparedScalarBindings(variant.tensorScalarInputs, _stream,
                                           "execution variant " + std::to_string(id) + " tensor scalar input");
        }
        // ID 0 was refused in the loop above, so an evaluation variant of 0 always ends up here as
        // undefined.
        if (_build.evaluationVariantId && !_build.executionVariants.count(*_build.evaluationVariantId))
            throw std::invalid_argument("PreparedDynamicExpression evaluation variant " +
                                        std::to_string(*_build.evaluationVariantId) + " is not defined.");
    }

    // The common end of every stamp call. It changes only local copies, which keeps the record the
    // same for the next stamp.
    StampedExecutionPlan stampWith(const FusedEquation &equation,
                                   const NamedTensorScalarBindings &bindings,
                                   const NamedTensors &outputOverrides,
                                   const RequestedOutputShapes &shapeOverrides) const {
        using DynamicExpressionDetail::ordered;
        // Starts from the build's outputs, then assigns the overrides. With y bound to tensor A in
        // the build and y overridden with B, this stamp gets B and the next one without overrides
        // gets A again.
        std::map<std::string, Tensor> outputs = ordered(_build.preallocatedOutputs);
        for (const auto &[name, tensor] : outputOverrides)
            outputs[name] = tensor;
        std::map<std::string, std::vector<uint64_t>> shapes = ordered(_build.requestedOutputShapes);
        // Assignment through the index operator replaces an existing shape and adds a missing one;
        // a plain insert would keep the old shape.
        for (const auto &[name, shape] : shapeOverrides)
            shapes[name] = shape;
        return equation.stamp(ordered(_build.stampInputs), _stream, ordered(bindings), outputs, shapes);
    }

    // Wraps a backward equation as a full record, so that it can be stamped like a forward one.
    PreparedDynamicExpression backwardRecord(FusedEquation backward,
                                             const NamedTensors &additionalInputs,
                                             const NamedTensorScalarBindings &additionalTensorScalarInputs,
                                             const NamedTensors &preallocatedGradOutputs,
                                             const RequestedOutputShapes &requestedGradOutputShapes) const {
        // Starts empty on purpose: hooks, variants, the evaluation variant, the serialized
        // definition and pre-forward-only inputs of the forward record do not carry over to the
        // backward one.
        DynamicExpressionBuild build;
        build.equation = std::make_shared<FusedEquation>(std::move(backward));
        // All forward inputs stay bound, since gradients can depend on forward values. Additional
        // inputs such as upstream gradients must use new names or the merge throws.
        build.stampInputs = mergeUniqueTensors(_build.stampInputs, additionalInputs, "backward additional input");
        build.tensorScalarInputs = mergeUniqueScalarBindings(_build.tensorScalarInputs, additionalTensorScalarInputs,
                                                             "backward additional tensor scalar input");
        // Only gradient outputs are set. The forward record's preallocated outputs are left out,
        // as they belong to the forward equation's names.
        build.preallocatedOutputs = preallocatedGradOutputs;
        build.requestedOutputShapes = requestedGradOutputShapes;
        // The constructor validates the merged build, so the additional tensors and gradient
        // outputs get the same GPU checks as forward ones.
        return PreparedDynamicExpression(std::move(build), _stream);
    }

    // Set at construction and only read by the methods of this class.
    DynamicExpressionBuild _build;
    Stream _stream;
};

// A declared dynamic expression: the names it accepts and the builder that makes its equation.
class DynamicExpression {
   public:
    // From a builder alone: any input and output names are accepted.
    explicit DynamicExpression(DynamicExpressionBuilder builder) : _builder(std::move(builder)) {
        // An empty std::function would otherwise fail only when prepare() calls it; refusing it
        // here reports the mistake where it was made.
        if (!_builder)
            throw std::invalid_argument("DynamicExpression requires a non-empty builder.");
    }

    // Restricts the accepted names. An empty list means no restriction on that side, not that no
    // names are allowed.
    DynamicExpression(std::vector<std::string> expectedInputNames,
                      std::vector<std::string> expectedOutputNames,
                      DynamicExpressionBuilder builder)
        : _expectedInputNames(std::move(expectedInputNames)),
          _expectedOutputNames(std::move(expectedOutputNames)),
          _builder(std::move(builder)) {
        if (!_builder)
            throw std::invalid_argument("DynamicExpression requires a non-empty builder.");
        // Duplicates must be caught here because checkNames turns the list into a set, where they
        // would vanish.
        validateDynamicExpressionNames(_expectedInputNames, "input");
        validateDynamicExpressionNames(_expectedOutputNames, "output");
    }

    // A copy has its own name lists and builder but points to the same serialized definition
    // object. Setting the definition on one copy later does not change the pointer in the other.
    DynamicExpression(const DynamicExpression &) = default;
    DynamicExpression &operator=(const DynamicExpression &) = default;
    // The source gives up its names, builder and definition, so it should be assigned to again
    // before it is used to prepare anything.
    DynamicExpression(DynamicExpression &&other) noexcept
        : _expectedInputNames(std::move(other._expectedInputNames)),
          _expectedOutputNames(std::move(other._expectedOutputNames)),
          _builder(std::move(other._builder)),
          _serializedDefinition(std::move(other._serializedDefinition)) {
        other._serializedDefinition.reset();
    }
    DynamicExpression &operator=(DynamicExpression &&other) noexcept {
        _expectedInputNames = std::move(other._expectedInputNames);
        _expectedOutputNames = std::move(other._expectedOutputNames);
        _builder = std::move(other._builder);
        _serializedDefinition = std::move(other._serializedDefinition);
        other._serializedDefinition.reset();
        return *this;
    }

    // Recompiles the definition for the GPU of each stream it is prepared on.
    static DynamicExpression fromExpressionDefinition(const ExpressionDefinition &definition);

    const std::vector<std::string> &expectedInputNames() const { return _expectedInputNames; }
    const std::vector<std::string> &expectedOutputNames() const { return _expectedOutputNames; }
    const DynamicExpressionBuilder &builder() const { return _builder; }
    const std::shared_ptr<ExpressionDefinition> &serializedDefinition() const { return _serializedDefinition; }
    // Replaces whatever was there. After passing null, the next successful prepare() whose build
    // has a definition fills it in again.
    void setSerializedDefinition(std::shared_ptr<ExpressionDefinition> definition) { _serializedDefinition = std::move(definition); }

    // Checks the caller's tensors and stream, runs the builder, checks its build and returns the
    // prepared record. The first build that carries a serialized definition sets this expression's.
    PreparedDynamicExpression prepare(const NamedTensors &inputs, const NamedTensors &outputs, Stream &stream);

    // Runs the builder on every call. To stamp repeatedly with the same tensors, call prepare()
    // once and stamp the record it returns.
    StampedExecutionPlan stamp(const NamedTensors &inputs, const NamedTensors &outputs, Stream &stream) {
        return prepare(inputs, outputs, stream).stamp();
    }
    // The two output maps act at different times: outputs goes to the builder and is checked
    // against its build, while preallocatedOutputs replaces entries of the same name only when
    // stamping.
    StampedExecutionPlan stamp(const NamedTensors &inputs,
                               const NamedTensors &outputs,
                               Stream &stream,
                               const NamedTensors &preallocatedOutputs,
                               const RequestedOutputShapes &requestedOutputShapes) {
        return prepare(inputs, outputs, stream).stamp(preallocatedOutputs, requestedOutputShapes);
    }

    // Throws on an empty or repeated name; kind is "input" or "output" in the constructor's calls
    // and appears only in the message.
    static void validateDynamicExpressionNames(const std::vector<std::string> &names, const std::string &kind) {
        std::set<std::string> seen;
        for (const std::string &name : names) {
            if (name.empty())
                throw std::invalid_argument("DynamicExpression expected " + kind + " name cannot be empty.");
            // insert() reports whether the name was new, so one call both records it and detects a
            // repeat.
            if (!seen.insert(name).second)
                throw std::invalid_argument("DynamicExpression duplicate expected " + kind + " name: " + name);
        }
    }

   private:
    // Requires an exact match, ignoring order: expecting {a, b} rejects both {a} and {a, b, c}.
    static void checkNames(const std::vector<std::string> &expected, const std::set<std::string> &given, const char *kind) {
        // Expressions made from a builder alone have no declared names, and for them anything
        // passes.
        if (expected.empty())
            return;
        std::set<std::string> expectedSet = DynamicExpressionDetail::nameSet(expected);
        if (expectedSet != given)
            throw std::invalid_argument(std::string("DynamicExpression ") + kind + " name mismatch. Expected {" +
                                        joinNames(expectedSet) + "}, got {" + joinNames(given) + "}.");
    }

    // Empty when the expression accepts any input names; otherwise free of empty and repeated
    // names.
    std::vector<std::string> _expectedInputNames;
    std::vector<std::string> _expectedOutputNames;
    // Never empty after construction, which is why prepare() calls it without a test.
    DynamicExpressionBuilder _builder;
    // May be null. It is the one member prepare() can change, which is why prepare() is not const.
    std::shared_ptr<ExpressionDefinition> _serializedDefinition;
};

// Everything the caller supplied is checked before the builder runs, so a builder can assume
// initialized tensors on the stream's GPU. The build is then checked for consistency within itself
// and against the requested outputs.
inline PreparedDynamicExpression DynamicExpression::prepare(const NamedTensors &inputs, const NamedTensors &outputs,
                                                            Stream &stream) {
    using namespace DynamicExpressionDetail;
    const std::set<std::string> inputNames = keySet(inputs), requested = keySet(outputs);
    checkNames(_expectedInputNames, inputNames, "input");
    // Passing no outputs means the caller does not ask for particular ones, so the declared output
    // names are not enforced in that case.
    if (!outputs.empty())
        checkNames(_expectedOutputNames, requested, "output");
    // Needed even after the name check, which accepts an empty map when no input names are
    // declared. The lines below read the first element.
    if (inputs.empty())
        throw std::invalid_argument("DynamicExpression requires at least one input tensor.");
    // Any input will do as the reference, since the loop below holds all of them to the same GPU;
    // which one comes first in the hash map does not matter.
    const Tensor &reference = inputs.begin()->second;
    if (!onGpu(reference))
        throw std::invalid_argument("DynamicExpression currently requires GPU input tensors.");
    const int32_t gpu = reference.getPlacement().getDeviceNum();
    for (const auto &[name, tensor] : inputs) {
        if (tensor.uninitialized())
            throw std::invalid_argument("DynamicExpression input tensor '" + name + "' is not initialized.");
        if (!onGpu(tensor))
            throw std::invalid_argument("DynamicExpression input tensor '" + name + "' is not on GPU.");
        if (tensor.getPlacement().getDeviceNum() != gpu)
            throw std::invalid_argument("DynamicExpression input tensor '" + name + "' is on a different GPU than the other inputs.");
    }
    // Compared once, after all inputs are known to share one GPU. This mismatch throws
    // std::runtime_error, while the tensor checks around it throw std::invalid_argument.
    if (stream.getGpuNum() != gpu)
        throw std::runtime_error("DynamicExpression stream GPU does not match input tensor GPU.");
    // Caller outputs get the same three checks as inputs, because the builder has to pass them on
    // as write targets.
    for (const auto &[name, tensor] : outputs) {
        if (tensor.uninitialized())
            throw std::invalid_argument("DynamicExpression output tensor '" + name + "' is not initialized.");
        if (!onGpu(tensor))
            throw std::invalid_argument("DynamicExpression output tensor '" + name + "' is not on GPU.");
        if (tensor.getPlacement().getDeviceNum() != stream.getGpuNum())
            throw std::invalid_argument("DynamicExpression output tensor '" + name + "' is on a different GPU than the stream.");
    }

    // The stream is passed by non-const reference, so the builder may use it while choosing the
    // equation.
    DynamicExpressionBuild build = _builder(inputs, outputs, stream);
    if (!build.equation)
        throw std::invalid_argument("DynamicExpression builder returned no equation.");
    // The primary equation's output names are the standard that variants, preallocated outputs,
    // shapes and the caller's request are compared with below.
    const std::set<std::string> produced = nameSet(build.equation->getOutputNames());
    for (const auto &[id, variant] : build.executionVariants) {
        if (id == 0)
            throw std::invalid_argument("DynamicExpression execution variant zero is reserved for the primary equation.");
        if (!variant.equation)
            throw std::invalid_argument("DynamicExpression execution variant " + std::to_string(id) + " has no equation.");
        // Any variant may be stamped into the primary's output bindings, so a variant with an
        // extra or missing output is refused.
        std::set<std::string> variantNames = nameSet(variant.equation->getOutputNames());
        if (variantNames != produced)
            throw std::invalid_argument("DynamicExpression execution variant " + std::to_string(id) + " outputs {" +
                                        joinNames(variantNames) + "} do not match primary equation outputs {" +
                                        joinNames(produced) + "}.");
    }
    if (build.evaluationVariantId && !build.executionVariants.count(*build.evaluationVariantId))
        throw std::invalid_argument("DynamicExpression evaluation variant " + std::to_string(*build.evaluationVariantId) +
                                    " is not defined.");
    const std::set<std::string> preallocated = keySet(build.preallocatedOutputs), shaped = keySet(build.requestedOutputShapes);
    // Extra outputs are refused as well as missing ones. If the caller asks for {loss} and the
    // equation makes {loss, logits}, this throws, and the builder is expected to drop logits.
    if (!outputs.empty() && produced != requested)
        throw std::invalid_argument("DynamicExpression builder returned equation outputs {" + joinNames(produced) +
                                    "} but caller requested outputs {" + joinNames(requested) +
                                    "}. Prune the equation outputs in the builder or provide matching outputs.");
    // Applies even when the caller passed no outputs. Preallocating some outputs is allowed; only
    // names the equation does not produce are errors.
    if (std::set<std::string> unknown = difference(preallocated, produced); !unknown.empty())
        throw std::invalid_argument("DynamicExpression builder returned preallocated outputs {" + joinNames(preallocated) +
                                    "} but the equation only produces {" + joinNames(produced) +
                                    "}. Unknown preallocated outputs: {" + joinNames(unknown) + "}.");
    // The same subset rule for shapes: an output without an entry is fine, an entry without an
    // output is not.
    if (std::set<std::string> unknown = difference(shaped, produced); !unknown.empty())
        throw std::invalid_argument("DynamicExpression builder returned requested output shapes for names {" +
                                    joinNames(shaped) + "} but the equation only produces {" + joinNames(produced) +
                                    "}. Unknown requested output shape names: {" + joinNames(unknown) + "}.");
    // Matching names are not enough when the caller supplied outputs; the next checks make sure
    // the results land in the caller's own tensors.
    if (!outputs.empty()) {
        if (preallocated != requested)
            throw std::invalid_argument(
                "DynamicExpression builder must return preallocated outputs exactly matching the caller-requested outputs. "
                "Requested outputs: {" +
                joinNames(requested) + "} Builder returned preallocated outputs: {" + joinNames(preallocated) + "}.");
        // The lookup with at() cannot miss, because the two name sets were found equal just above.
        for (const auto &[name, tensor] : outputs)
            if (!sameTensor(build.preallocatedOutputs.at(name), tensor))
                throw std::invalid_argument("DynamicExpression builder returned a different tensor for caller-requested output '" +
                                            name + "'. Reuse the caller-provided tensor or prune the output in the builder.");
    }
    // Taken before the build is moved into the record, since build must not be read after that.
    std::shared_ptr<ExpressionDefinition> definition = build.serializedDefinition;
    PreparedDynamicExpression prepared(std::move(build), stream);
    // Done only after the record's constructor has succeeded, so a build that fails validation
    // leaves the expression unchanged. An existing definition is kept.
    if (!_serializedDefinition && definition)
        _serializedDefinition = std::move(definition);
    return prepared;
}

// Builds an expression whose builder ignores tensor contents and compiles the stored equation as
// it is. Only graphs whose inputs are all tensors are accepted; a runtime scalar of either kind
// throws.
inline DynamicExpression DynamicExpression::fromExpressionDefinition(const ExpressionDefinition &definition) {
    definition.validate();
    const PhysicalOutputs &physical = definition.getOutputs();
    if (!physical.expression)
        throw std::invalid_argument("DynamicExpression::fromExpressionDefinition requires a non-null PhysicalExpression.");
    // Collects input names in the order the nodes appear. Nodes named x, y, x give {x, y}, because
    // constructing the expression with a repeated name would throw.
    std::vector<std::string> graphInputs;
    for (const PhysicalNode &node : physical.expression->nodes) {
        // Only these three kinds of node stand for something supplied from outside; the name
        // attribute is read for them alone.
        if (node.op != ExprOp::INPUT && node.op != ExprOp::RUNTIME_SCALAR && node.op != ExprOp::TENSOR_RUNTIME_SCALAR)
            continue;
        const std::string &name = node.attributes.at("name").get_ref<const std::string &>();
        // The builder below fills in stampInputs but no scalar bindings, so a graph that needs
        // scalars could not be given its values.
        if (node.op != ExprOp::INPUT)
            throw std::invalid_argument(
                "DynamicExpression::fromExpressionDefinition currently supports tensor inputs only. Unsupported input '" + name + "'.");
        if (std::find(graphInputs.begin(), graphInputs.end(), name) == graphInputs.end())
            graphInputs.push_back(name);
    }
    // The builder outlives this call, so it holds its own shared copy and does not depend on the
    // caller's object.
    auto shared = std::make_shared<ExpressionDefinition>(definition);
    // Names declared in the definition take priority, and those found in the graph are used only
    // when it declares none.
    std::vector<std::string> inputNames = shared->getExpectedInputNames().empty() ? graphInputs : shared->getExpectedInputNames();
    std::vector<std::string> outputNames = shared->getExpectedOutputNames();
    // The same fallback for outputs, taken from the names in the physical outputs.
    if (outputNames.empty())
        outputNames = physical.outputNames();
    DynamicExpression dynamic(std::move(inputNames), std::move(outputNames),
                              [shared](const NamedTensors &inputs, const NamedTensors &outputs, Stream &stream) {
                                  DynamicExpressionBuild build;
                                  // Compiles for the GPU of the stream given to this prepare()
                                  // call, so one expression can be prepared on GPU 0 and later on
                                  // GPU 1.
                                  build.equation =
                                      std::make_shared<FusedEquation>(FusedEquation::compile(shared->getOutputs(), stream.getGpuNum()));
                                  build.stampInputs = inputs;
                                  // Passing the caller's tensors through unchanged satisfies the
                                  // check in prepare() that requested outputs come back as the
                                  // same tensors.
                                  build.preallocatedOutputs = outputs;
                                  build.serializedDefinition = shared;
                                  return build;
                              });
    // Set right away so that the definition can be read before the first prepare(). Later builds
    // carry the same pointer and do not replace it.
    dynamic._serializedDefinition = shared;
    return dynamic;
}

// Takes only an rvalue, so a caller has to give up its expression or copy it explicitly. The
// result lets several owners share one expression, including the definition that prepare() may
// set.
inline std::shared_ptr<DynamicExpression> makeSharedDynamicExpression(DynamicExpression &&dynamic) {
    return std::make_shared<DynamicExpression>(std::move(dynamic));
}

}  // namespace KavoImplementation

/*
 * Selects and vets what a layer hands to an expression at once, on the calling thread, while the
 * fills and copies only enqueue a task on the given stream. Each task captures its own Tensor
 * copies, so the caller's references may end before it runs. The ragged offsets are read inside
 * the task too, so a bad partition fails when the stream reaches it and not at the enqueue call.
 */
#include "DeepLearning/Implementation/Layers/DynamicExpressionSupport.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace KavoImplementation {

std::string TensorShape::toString() const {
    std::string text = TensorDescriptor::getElementTypeName(dataType) + " [";
    for (size_t i = 0; i < dimensions.size(); ++i)
        text += (i ? ", " : "") + std::to_string(dimensions[i]);
    return text + "]";
}

NamedTensors selectExpectedInputs(const DynamicExpression &expression, const NamedTensors &available, const std::string &owner) {
    const std::vector<std::string> &expected = expression.expectedInputNames();
    // No declared names means no filtering: the whole map goes through. Otherwise tensors that
    // were not asked for are dropped silently, and only a missing one is an error.
    if (expected.empty())
        return available;
    NamedTensors selected;
    for (const std::string &name : expected) {
        auto it = available.find(name);
        if (it == available.end())
            throw std::invalid_argument(owner + ": its expression expects an input named '" + name +
                                        "', which is neither a feature input nor a parameter of the layer.");
        selected.emplace(name, it->second);
    }
    return selected;
}

void requireDeclarativeBuild(const PreparedDynamicExpression &prepared, const std::string &owner) {
    // Throws, so the first check that matches decides the message and the later ones do not run.
    auto refuse = [&owner](const std::string &what) {
        throw std::invalid_argument(owner + ": its expression builder returned " + what +
                                    "; the expression of a layer must be a pure tensor expression, without pre-forward "
                                    "callbacks, runtime scalar bindings or execution variants.");
    };
    if (prepared.preForwardHook())
        refuse("a pre-forward callback");
    if (!prepared.preForwardOnlyInputs().empty())
        refuse("pre-forward-only inputs");
    if (!prepared.tensorScalarInputs().empty())
        refuse("tensor-backed scalar bindings");
    if (!prepared.executionVariants().empty() || prepared.evaluationVariantId().has_value())
        refuse("execution variants");
    if (!prepared.equation()->getRuntimeScalarNames().empty())
        refuse("an equation that reads runtime scalars");
}

std::vector<uint64_t> validityMaskDimensions(uint64_t rows, size_t rank) {
    // Rank 0 is raised to 1 so that the row dimension always exists: 8 rows give [8] for rank 0 or
    // 1, and [8, 1, 1] for rank 3.
    std::vector<uint64_t> dimensions(std::max<size_t>(rank, 1), 1);
    dimensions[0] = rows;
    return dimensions;
}

void enqueueZeroFill(const Tensor &tensor, Stream stream) {
    stream.enqueue([tensor]() { std::memset(tensor.getMemPtr<void>(), 0, tensor.getArraySizeInBytes()); });
}

void enqueueValidityFill(const Tensor &mask, uint64_t validRows, Stream stream) {
    KAVO_CHECK(mask.getDataType() == DataType::FP32);
    stream.enqueue([mask, validRows]() {
        float *data = mask.getMemPtr<float>();
        const uint64_t rows = mask.getDimensions()[0];
        // An empty mask would otherwise divide by zero here.
        const uint64_t rowElements = rows == 0 ? 0 : mask.getTotalNumElements() / rows;
        // A count beyond the mask is clamped, which keeps both fills inside the buffer. A [4, 2]
        // mask with 3 valid rows has 2 elements per row: the first 6 floats become 1, the last 2
        // become 0.
        const uint64_t valid = std::min(validRows, rows);
        std::fill(data, data + valid * rowElements, 1.0f);
        std::fill(data + valid * rowElements, data + rows * rowElements, 0.0f);
    });
}

uint64_t activePackedValues(const Tensor &offsets, uint64_t capacity, const std::string &owner) {
    const uint64_t count = offsets.getTotalNumElements();
    if (count == 0)
        return 0;
    // Offsets of any type but UINT64 are read as 32-bit values. Offsets 0, 3, 5 give 5 active
    // values.
    const uint64_t last = offsets.getDataType() == DataType::UINT64 ? offsets.getMemPtr<uint64_t>()[count - 1]
                                                                    : offsets.getMemPtr<uint32_t>()[count - 1];
    if (last > capacity)
        throw std::runtime_error(owner + ": ragged offsets end at " + std::to_string(last) + ", beyond the packed capacity of " +
                                 std::to_string(capacity) + " values.");
    return last;
}

void enqueuePackedCopy(const Tensor &source, const Tensor &destination, const Tensor &offsets, const std::string &owner,
                       Stream stream) {
    // Equal descriptors let one byte count, taken from the source, bound the writes to both
    // tensors.
    KAVO_CHECK(source.getDescriptor() == destination.getDescriptor());
    KAVO_CHECK(!source.getDimensions().empty());
    stream.enqueue([source, destination, offsets, owner]() {
        const uint64_t capacity = source.getDimensions()[0];
        const uint64_t active = activePackedValues(offsets, capacity, owner);
        const uint64_t bytes = source.getArraySizeInBytes();
        // Bytes per packed value times active values; the division comes first and is exact,
        // because the capacity is the leading dimension. An fp32 source of [10, 4] has 160 bytes,
        // so 6 active values copy 96 bytes and clear the other 64.
        const uint64_t activeBytes = capacity == 0 ? 0 : bytes / capacity * active;
        char *target = destination.getMemPtr<char>();
        // memcpy must not be given overlapping ranges, so the in-place case goes straight to
        // clearing the tail.
        if (source.getMemPtr<void>() != destination.getMemPtr<void>())
            std::memcpy(target, source.getMemPtr<char>(), activeBytes);
        std::memset(target + activeBytes, 0, bytes - activeBytes);
    });
}

}  // namespace KavoImplementation

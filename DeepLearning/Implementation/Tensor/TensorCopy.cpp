// Tensor::copyFromAsync: copies between placements and element types, run on a stream.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "DeepLearning/Implementation/Device/Stream.h"
#include "DeepLearning/Implementation/Tensor/ElementConversion.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"

namespace KavoImplementation {
namespace {

std::string describe(const Tensor &tensor) {
    return TensorDescriptor::getElementTypeName(tensor.getDataType()) + " on " + tensor.getPlacement().toString();
}

bool rangesOverlap(const Tensor &a, const Tensor &b) {
    const char *aBegin = a.getMemPtr<char>();
    const char *bBegin = b.getMemPtr<char>();
    return aBegin < bBegin + b.getArraySizeInBytes() && bBegin < aBegin + a.getArraySizeInBytes();
}

// Runs on the stream; the captured handles keep both tensors' storage alive until then.
void copyNow(const Tensor &destination, const Tensor &source) {
    const uint64_t numElements = destination.getTotalNumElements();
    if (!rangesOverlap(destination, source)) {
        convertElements(source.getMemPtr<void>(), source.getDataType(), destination.getMemPtr<void>(),
                        destination.getDataType(), numElements);
        return;
    }
    if (destination.getMemPtr<void>() == source.getMemPtr<void>() && destination.getDataType() == source.getDataType())
        return;
    // Overlapping views of one block: convert out of place first.
    const uint64_t bytes = destination.getArraySizeInBytes();
    std::unique_ptr<unsigned char[]> staging(new unsigned char[bytes]);
    convertElements(source.getMemPtr<void>(), source.getDataType(), staging.get(), destination.getDataType(),
                    numElements);
    copyBytes(destination.getMemPtr<void>(), staging.get(), bytes);
}

}  // namespace

void Tensor::copyFromAsync(Tensor source, Stream stream) {
    KAVO_CHECK(!uninitialized());
    KAVO_CHECK(source.isInitialized());
    KAVO_CHECK(stream.isInitialized());
    if (source.getTotalNumElements() != getTotalNumElements())
        throw std::runtime_error("Tensor::copyFromAsync requires source and destination to have the same number of "
                                 "elements, but the source has " + std::to_string(source.getTotalNumElements()) +
                                 " and the destination " + std::to_string(getTotalNumElements()) + ".");
    // A conversion runs on one device: changing placement and narrowing at once would have to
    // convert on the source's device into memory of the destination's, which the caller stages.
    if (source.getPlacement() != getPlacement() && source.getDataType() != getDataType() &&
        getArraySizeInBytes() < source.getArraySizeInBytes())
        throw std::runtime_error("Tensor::copyFromAsync does not narrow the data type while changing placement (" +
                                 describe(source) + " to " + describe(*this) +
                                 "): convert on one placement into a temporary first.");
    Tensor destination(*this);
    stream.enqueue([destination, source = std::move(source)] { copyNow(destination, source); });
}

}  // namespace KavoImplementation

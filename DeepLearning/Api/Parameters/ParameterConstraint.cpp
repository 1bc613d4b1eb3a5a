/*
 * Describes a bound constraint as JSON and enforces it by clipping a parameter in place. Both
 * paths ask the virtual getLowerBound and getUpperBound, where an empty optional means that side
 * is unlimited. Clipping is queued on a stream and split across threads there.
 */
#include "DeepLearning/Api/Parameters/ParameterConstraint.h"

#include <cmath>
#include <vector>

#include "DeepLearning/Implementation/Tensor/ElementConversion.h"
#include "Utilities/Common/ThreadPool.h"

namespace Kavo {

nlohmann::json ParameterConstraint::architectureJson() const {
    nlohmann::json j;
    j["constraint_type"] = getConstraintType();
    // A missing bound leaves its key out instead of writing null.
    if (std::optional<double> lower = getLowerBound())
        j["min_value"] = lower.value();
    if (std::optional<double> upper = getUpperBound())
        j["max_value"] = upper.value();
    return j;
}

void ParameterConstraint::apply(const KavoImplementation::Tensor &parameter, KavoImplementation::Stream stream) const {
    using KavoImplementation::DataType;
    KAVO_CHECK(parameter.isInitialized());
    // Bounds are read now and captured by value with the tensor, so the queued work never touches
    // this constraint object.
    const std::optional<double> lower = getLowerBound();
    const std::optional<double> upper = getUpperBound();
    stream.enqueue([parameter, lower, upper]() {
        const DataType dataType = parameter.getDataType();
        const uint64_t count = parameter.getTotalNumElements();
        // Offsets are in bytes because values is a char pointer: element 16384 of a two-byte type
        // starts at byte 32768.
        const uint64_t elementBytes = static_cast<uint64_t>(KavoImplementation::TensorDescriptor::getElementSizeInBytes(dataType));
        char *values = parameter.getMemPtr<char>();
        // Clipped in fp64 chunks and stored back in the parameter's own type; NaN stays NaN.
        KavoImplementation::parallelFor(0, count, 1 << 14, [&](uint64_t begin, uint64_t end) {
            std::vector<double> chunk(end - begin);
            KavoImplementation::convertElements(values + begin * elementBytes, dataType, chunk.data(), DataType::FP64,
                                                chunk.size(), false);
            for (double &value : chunk) {
                if (lower.has_value() && value < lower.value())
                    value = lower.value();
                // Runs after the lower clip, so the upper bound wins if the two cross.
                if (upper.has_value() && value > upper.value())
                    value = upper.value();
            }
            KavoImplementation::convertElements(chunk.data(), DataType::FP64, values + begin * elementBytes, dataType,
                                                chunk.size(), false);
        });
    });
}

}  // namespace Kavo

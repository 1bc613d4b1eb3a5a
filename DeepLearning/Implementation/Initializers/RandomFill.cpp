/*
 * Fills a tensor with seeded uniform or normal values. Both public fills pass a lambda to one
 * shared template, which rejects non-floating types, splits the elements into blocks of four and
 * draws each block from the seed and its index. Each chunk collects its fp32 values in its own
 * vector, then converts them into its own range of the destination.
 */
#include "DeepLearning/Implementation/Initializers/RandomFill.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "DeepLearning/Implementation/Tensor/ElementConversion.h"
#include "Utilities/Common/ThreadPool.h"
#include "Utilities/Random/Philox.h"

namespace KavoImplementation {
namespace {

constexpr uint64_t GRAIN = 1 << 14;

// Draws fp32 values (four per Philox block) and stores them in the tensor's own type.
template <typename Draw>
void fill(const Tensor &tensor, uint64_t seed, Draw draw) {
    if (!isRandomFillDataType(tensor.getDataType()))
        throw std::invalid_argument("A random fill cannot write " + TensorDescriptor::getElementTypeName(tensor.getDataType()) +
                                    " tensors; parameters must have a floating element type.");
    const uint64_t count = tensor.getTotalNumElements();
    const DataType dataType = tensor.getDataType();
    char *destination = tensor.getMemPtr<char>();
    const uint64_t elementBytes = static_cast<uint64_t>(TensorDescriptor::getElementSizeInBytes(dataType));
    // Rounding up covers a partial last block: 10 elements take 3 blocks. The grain counts blocks,
    // so it is divided by four too.
    parallelFor(0, (count + 3) / 4, GRAIN / 4, [&](uint64_t beginBlock, uint64_t endBlock) {
        std::vector<float> values;
        values.reserve((endBlock - beginBlock) * 4);
        for (uint64_t block = beginBlock; block < endBlock; ++block) {
            const Philox::Block words = Philox::generate(seed, block);
            // Must append exactly four values, or the later elements of the chunk would shift.
            draw(words, values);
        }
        const uint64_t begin = beginBlock * 4;
        // Drops the surplus of a partial last block: for 10 elements, 12 values are drawn and 10
        // stored.
        const uint64_t n = std::min<uint64_t>(values.size(), count - begin);
        convertElements(values.data(), DataType::FP32, destination + begin * elementBytes, dataType, n, false);
    });
}

}  // namespace

bool isRandomFillDataType(DataType dataType) {
    switch (dataType) {
        case DataType::FP16:
        case DataType::FP32:
        case DataType::FP64:
        case DataType::BF16:
        case DataType::FP8_E4M3:
        case DataType::FP8_E5M2:
            return true;
        default:
            return false;
    }
}

void fillUniform(const Tensor &tensor, float minValue, float maxValue, uint64_t seed) {
    const float width = maxValue - minValue;
    fill(tensor, seed, [&](const Philox::Block &words, std::vector<float> &values) {
        for (uint32_t word : words) {
            // Rounding can land on maxValue itself; keep the interval half-open.
            const float value = minValue + width * Philox::toUnitFloat(word);
            // With equal bounds the comparison fails, so minValue is written.
            values.push_back(value < maxValue ? value : minValue);
        }
    });
}

void fillNormal(const Tensor &tensor, float mean, float standardDeviation, uint64_t seed) {
    fill(tensor, seed, [&](const Philox::Block &words, std::vector<float> &values) {
        // Two words give two normals, so a block still yields four values.
        for (int pair = 0; pair < 2; ++pair) {
            // The logarithm needs a draw above zero; at 0 the radius would be infinite.
            const double radius = std::sqrt(-2.0 * std::log(static_cast<double>(Philox::toOpenUnitFloat(words[2 * pair]))));
            const double angle = 6.283185307179586 * Philox::toUnitFloat(words[2 * pair + 1]);
            values.push_back(static_cast<float>(mean + standardDeviation * radius * std::cos(angle)));
            values.push_back(static_cast<float>(mean + standardDeviation * radius * std::sin(angle)));
        }
    });
}

}  // namespace KavoImplementation

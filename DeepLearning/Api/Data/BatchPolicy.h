#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>

namespace Kavo {

// How a dataset's populations are cut into batches: the batch size, and whether (and from which
// seed) the training population is visited in a random order.
class BatchPolicy {
   public:
    // Throws std::invalid_argument for a batch size of 0.
    explicit BatchPolicy(uint64_t batchSize, bool randomizeTrain = true, std::optional<uint64_t> randomSeed = std::nullopt)
        : _batchSize(batchSize), _randomizeTrain(randomizeTrain), _randomSeed(randomSeed) {
        if (batchSize == 0)
            throw std::invalid_argument("BatchPolicy batch_size must be >= 1");
    }

    uint64_t getBatchSize() const { return _batchSize; }
    bool getRandomizeTrain() const { return _randomizeTrain; }
    const std::optional<uint64_t> &getRandomSeed() const { return _randomSeed; }

    bool operator==(const BatchPolicy &other) const = default;

   private:
    uint64_t _batchSize;
    bool _randomizeTrain;
    std::optional<uint64_t> _randomSeed;
};

}  // namespace Kavo

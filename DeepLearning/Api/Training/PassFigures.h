#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DeepLearning/Implementation/Layers/Metrics/MetricAggregation.h"
#include "DeepLearning/Implementation/Layers/Metric.h"
#include "DeepLearning/Implementation/Layers/StampedNetwork.h"

namespace Kavo {
class Network;

// The figures of one pass over a batch: each loss averaged over the valid examples, the training
// objective (their sum weighted by the loss weights), the batch statistics of the network's
// metrics, and the values of the reported outputs (combined as means by example).
struct PassFigures {
    struct MetricBatch {
        KavoImplementation::MetricAggregation aggregation = KavoImplementation::MetricAggregation::MEAN_BY_EXAMPLE;
        KavoImplementation::MetricBatchStatisticValues values;
    };
    std::map<std::string, double> losses;
    std::optional<double> objective;
    std::map<std::string, MetricBatch> metrics;
    uint64_t validExamples = 0;
};

// Reads a pass's figures from one stamp: the raw losses of the network's loss layers, the
// statistic slots of its metrics (each named by its layer type in snake case, "_1", "_2", ...
// added for repeats), and the network outputs named by the reported scalars.
class PassFigureReader {
   public:
    PassFigureReader(const Network &network, KavoImplementation::StampedNetwork &stamp, std::set<std::string> reportedOutputs);

    // Before every pass whose figures are read: the metrics write their statistics to the slot.
    void beforePass();
    PassFigures read(const std::map<std::string, KavoImplementation::LogicalTensor> &outputs, uint64_t validExamples, uint64_t batchSize) const;

   private:
    struct LossTap {
        std::string name;
        float weight = 1.0f;
        KavoImplementation::Tensor rawLoss;
    };
    struct MetricTap {
        std::string name;
        KavoImplementation::Metric *metric = nullptr;
    };
    std::vector<LossTap> _losses;
    std::vector<MetricTap> _metrics;
    std::set<std::string> _reportedOutputs;
};

// Running sums of pass figures weighted by their valid examples: the means of an epoch.
class FigureAverager {
   public:
    void add(const PassFigures &figures);
    uint64_t examples() const { return _examples; }
    std::optional<double> objective() const;
    std::map<std::string, double> losses() const;
    std::map<std::string, double> metrics() const;

   private:
    uint64_t _examples = 0;
    double _objective = 0.0;
    uint64_t _objectiveExamples = 0;
    std::map<std::string, std::pair<double, uint64_t>> _losses;
    std::map<std::string, KavoImplementation::MetricAccumulator> _metrics;
};

}  // namespace Kavo

/*
 * Collects the loss, metric and output figures of single passes and averages them over many. The
 * reader's constructor ties the network's loss and metric layers to their physical counterparts in
 * one stamp. Each pass then runs between beforePass, which selects the metrics' statistic slot,
 * and read, which takes the figures from the stamp's tensors. The averager weights those figures
 * by their valid examples, so a partly filled batch counts for less than a full one.
 */
#include "DeepLearning/Api/Training/PassFigures.h"

#include <stdexcept>
#include <vector>

#include "DeepLearning/Api/Layers/Loss/Loss.h"
#include "DeepLearning/Api/Layers/Metrics/Metric.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/Loss/LossLayer.h"
#include "DeepLearning/Implementation/Layers/MultiConnectionLayer.h"
#include "DeepLearning/Implementation/Tensor/ElementConversion.h"

namespace Kavo {
namespace {

using KavoImplementation::LogicalTensor;
using KavoImplementation::LossLayer;
using KavoImplementation::MetricBatchStatisticTensors;
using KavoImplementation::StampedNetwork;

// The sum of the first `rows` rows of a [batch, ...] tensor (all of it when rows covers it).
double sumOfRows(const KavoImplementation::Tensor &tensor, uint64_t rows) {
    const std::vector<uint64_t> &dimensions = tensor.getDimensions();
    const uint64_t total = tensor.getTotalNumElements();
    uint64_t count = total;
    // Elements per row times the rows wanted: a [8, 10] tensor has 80 elements, so 5 rows give 80
    // / 8 * 5 = 50, taken from the front of the buffer. The zero check keeps the division valid.
    if (!dimensions.empty() && dimensions[0] != 0 && rows < dimensions[0])
        count = total / dimensions[0] * rows;
    std::vector<double> values(count);
    convertElements(tensor.getMemPtr(), tensor.getDataType(), values.data(), DataType::FP64, count, false);
    double sum = 0.0;
    for (double value : values)
        sum += value;
    return sum;
}

}  // namespace

PassFigureReader::PassFigureReader(const Network &network, StampedNetwork &stamp, std::set<std::string> reportedOutputs)
    : _reportedOutputs(std::move(reportedOutputs)) {
    std::map<std::string, uint32_t> typeCounts;
    // Metrics and losses share these counters, and the suffixes follow the layer order: the first
    // layer of a type gets the bare name, the second "_1". Layers skipped below never reach this
    // call, so they use up no number.
    auto uniqueName = [&typeCounts](const Layer &layer) {
        const std::string type = Layer::toSnakeCase(layer.getLayerType());
        const uint32_t seen = typeCounts[type]++;
        return seen == 0 ? type : type + "_" + std::to_string(seen);
    };
    for (const std::shared_ptr<Layer> &layer : network.getLayers()) {
        if (auto metric = std::dynamic_pointer_cast<Metric>(layer)) {
            auto *physical = dynamic_cast<KavoImplementation::Metric *>(stamp.getLayerForApiLayer(metric->getId()).get());
            if (physical == nullptr)
                continue;
            // One slot is enough, because beforePass and read both use index 0.
            physical->preallocateMetricStatisticSlots(1);
            _metrics.push_back(MetricTap{uniqueName(*metric), physical});
            continue;
        }
        auto loss = std::dynamic_pointer_cast<Loss>(layer);
        if (loss == nullptr)
            continue;
        auto physical = std::dynamic_pointer_cast<KavoImplementation::MultiConnectionLayer>(stamp.getLayerForApiLayer(loss->getId()));
        if (physical == nullptr)
            continue;
        std::optional<KavoImplementation::Tensor> raw = physical->getFeatureOutput(0);
        if (!raw.has_value())
            continue;
        // Read after every pass: the loss must compute it even where no layer takes its report.
        if (auto *lossLayer = dynamic_cast<LossLayer *>(physical.get()))
            lossLayer->keepRawLoss();
        _losses.push_back(LossTap{uniqueName(*loss), loss->getEffectiveLossWeight(), *raw});
    }
}

void PassFigureReader::beforePass() {
    for (const MetricTap &tap : _metrics)
        tap.metric->setActiveMetricStatisticSlot(0);
}

// validExamples must be at least 1 and no larger than batchSize, as the means divide by it and the
// rows after it are taken as padding.
PassFigures PassFigureReader::read(const std::map<std::string, LogicalTensor> &outputs, uint64_t validExamples,
                                   uint64_t batchSize) const {
    PassFigures figures;
    figures.validExamples = validExamples;
    if (!_losses.empty()) {
        double objective = 0.0;
        for (const LossTap &tap : _losses) {
            // The divisor is the number of examples, not of elements, so a raw loss with several
            // values per example contributes their sum for that example.
            const double value = sumOfRows(tap.rawLoss, validExamples) / static_cast<double>(validExamples);
            figures.losses[tap.name] = value;
            objective += static_cast<double>(tap.weight) * value;
        }
        figures.objective = objective;
    }
    for (const MetricTap &tap : _metrics) {
        std::optional<MetricBatchStatisticTensors> slot = tap.metric->getMetricBatchStatisticTensorsForSlot(0);
        if (slot)
            figures.metrics[tap.name] = PassFigures::MetricBatch{tap.metric->getAggregation(), readMetricBatchStatistics(*slot)};
    }
    for (const std::string &name : _reportedOutputs) {
        auto found = outputs.find(name);
        if (found == outputs.end())
            continue;
        const KavoImplementation::Tensor *tensor = std::get_if<KavoImplementation::Tensor>(&found->second);
        if (tensor == nullptr || tensor->getTotalNumElements() == 0)
            continue;
        const std::vector<uint64_t> &dimensions = tensor->getDimensions();
        // An output counts as one row per example only if its first dimension equals the batch
        // size. With batch size 8 and 5 valid examples, a [8, 3] output averages 24 / 8 * 5 = 15
        // elements, while a [4] output averages all 4. For a batch of 1 the whole tensor is
        // averaged either way.
        const bool perExample = !dimensions.empty() && dimensions[0] == batchSize && batchSize > 1;
        const uint64_t rows = perExample ? validExamples : (dimensions.empty() ? 1 : dimensions[0]);
        const uint64_t elements = perExample ? tensor->getTotalNumElements() / batchSize * validExamples : tensor->getTotalNumElements();
        PassFigures::MetricBatch batch;
        batch.values.metric = static_cast<float>(sumOfRows(*tensor, rows) / static_cast<double>(elements));
        batch.values.validExampleCount = static_cast<uint32_t>(validExamples);
        // Outputs share the map with the metrics, so one that bears a metric's name replaces that
        // entry. The aggregation keeps its default, the mean by example.
        figures.metrics[name] = batch;
    }
    return figures;
}

void FigureAverager::add(const PassFigures &figures) {
    const uint64_t n = figures.validExamples;
    _examples += n;
    if (figures.objective) {
        _objective += *figures.objective * static_cast<double>(n);
        // Counted apart from _examples so that passes without an objective don't pull its mean
        // down. Objectives of 2.0 over 6 examples and 4.0 over 2 give (12 + 8) / 8 = 2.5.
        _objectiveExamples += n;
    }
    for (const auto &[name, value] : figures.losses) {
        auto &[sum, count] = _losses[name];
        sum += value * static_cast<double>(n);
        count += n;
    }
    for (const auto &[name, batch] : figures.metrics) {
        // The first batch seen under a name fixes the accumulator's aggregation; later batches
        // only add their values.
        auto accumulator = _metrics.try_emplace(name, batch.aggregation).first;
        accumulator->second.add(batch.values);
    }
}

std::optional<double> FigureAverager::objective() const {
    if (_objectiveExamples == 0)
        return std::nullopt;
    return _objective / static_cast<double>(_objectiveExamples);
}

std::map<std::string, double> FigureAverager::losses() const {
    std::map<std::string, double> means;
    for (const auto &[name, sumAndCount] : _losses)
        if (sumAndCount.second)
            means[name] = sumAndCount.first / static_cast<double>(sumAndCount.second);
    return means;
}

std::map<std::string, double> FigureAverager::metrics() const {
    std::map<std::string, double> results;
    for (const auto &[name, accumulator] : _metrics)
        if (std::optional<double> result = accumulator.result())
            results[name] = *result;
    return results;
}

}  // namespace Kavo

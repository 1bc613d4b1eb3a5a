#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "DeepLearning/Api/Training/Trainer.h"

namespace Kavo {

// Writes a trainer's statistics lines: to standard output (and standard error when asked), as
// routed by setStatsOutput, or to a sink that replaces them. Colour is used on a terminal
// (AUTO), always or never; a sink gets plain text.
class StatsPrinter {
   public:
    // showLoss: whether lines carry the loss (the trainer reports the scalar "loss").
    StatsPrinter(double intervalSeconds, bool stderrAlso, TrainingStatsColor color,
                 std::function<void(const std::string &)> sink, bool showLoss = true);

    // True when the interval has passed since the last line (or no line was written yet and the
    // interval has passed since the printer was made).
    bool due() const;
    // "epoch 3/10  batch 40/47  5120.3 examples/s  loss 0.4213  accuracy 0.9100"; the label
    // says which phase the figures are ("train", "validate", ...).
    void print(const TrainingStatsSnapshot &snapshot, const std::string &label);

    static std::string formatLine(const TrainingStatsSnapshot &snapshot, const std::string &label, bool color,
                                  bool showLoss = true);

   private:
    double _intervalSeconds;
    bool _stderrAlso;
    TrainingStatsColor _color;
    std::function<void(const std::string &)> _sink;
    bool _showLoss;
    std::chrono::steady_clock::time_point _last;
};

}  // namespace Kavo

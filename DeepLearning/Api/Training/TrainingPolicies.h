#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace Kavo {

// Ends training early when its condition says so. After every epoch the trainer calls the
// condition with
//     (validation loss, training loss, epoch, epochs since improvement)
// the epoch's loss on the default validation population (NaN without one) and on the training
// population, the number of epochs the trainer has completed, and how many epochs have passed
// since the monitored loss (the validation loss, else the training loss) last reached a new best
// (0 when this epoch did). True ends the fit after this epoch.
struct TrainingEarlyCompletionPolicy {
    std::function<bool(double, double, uint64_t, uint64_t)> completionFunction;
};

// An early-completion rule of a set of training runs: it applies to the run of that name, to the
// runs of that ensemble group, or (with neither) to every run.
struct TrainingRunsEarlyCompletionRule : TrainingEarlyCompletionPolicy {
    std::optional<std::string> runName;
    std::optional<std::string> ensembleGroup;
};

// Restarts training from freshly initialised parameters when the monitored loss (the validation
// loss, else the training loss) has improved by less than progressImprovementMinPercentage
// percent over the last progressCheckEpochs epochs, at most maxRestarts times. A restart begins
// the fit's epochs again. Training runs apply a targeted policy to the run of that name or the
// runs of that ensemble group only.
struct TrainingRestartPolicy {
    std::optional<std::string> runName;
    std::optional<std::string> ensembleGroup;
    uint32_t progressCheckEpochs = 3;
    double progressImprovementMinPercentage = 5.0;
    uint32_t maxRestarts = 5;
};

}  // namespace Kavo

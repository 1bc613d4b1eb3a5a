/*
 * Fits several trainers as one session and folds their results into one result per ensemble group.
 * The constructor checks the run list once; fit checks the names in its session options before any
 * thread starts. Workers then take run indexes from a shared counter, and each fit writes its own
 * slot of a results vector sized beforehand. Runs influence each other through one cancellation
 * flag per run and a shared log limiter. Once all threads are joined, the ensembles are built on
 * the calling thread from the finished results.
 */
#include "DeepLearning/Api/Training/TrainingRuns.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Training/StatsOutput.h"
#include "DeepLearning/Implementation/Data/DataTypeText.h"

namespace Kavo {
namespace {

// Lets at most `rate` lines per second through, over every run (a token bucket of one second).
class SummaryLogLimiter {
   public:
    // The bucket starts full and holds at least one token, so a rate below 1 can still print: at
    // 0.5 the first line passes at once and the next one two seconds later.
    explicit SummaryLogLimiter(double rate) : _rate(rate), _tokens(std::max(1.0, rate)), _last(std::chrono::steady_clock::now()) {}

    // Called from several run threads. The lock covers both the token arithmetic and the write, so
    // lines that pass this limiter go out one at a time.
    void write(const std::string &runName, const std::string &line) {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_rate <= 0.0)
            return;
        const auto now = std::chrono::steady_clock::now();
        // Adds the tokens earned since the previous call, capped at one second's worth. At rate 10
        // with 2 tokens left, a pause of 0.3 s gives 5, and a pause of 5 s gives 10 rather than
        // 52.
        _tokens = std::min(std::max(1.0, _rate), _tokens + std::chrono::duration<double>(now - _last).count() * _rate);
        // Moves forward even when the line is then dropped, because the elapsed time has already
        // been credited; fractions of a token stay in the bucket.
        _last = now;
        if (_tokens < 1.0)
            return;
        _tokens -= 1.0;
        writeStatsText(StatsStream::STANDARD_OUTPUT, "[" + runName + "] " + line + "\n");
    }

   private:
    std::mutex _mutex;
    double _rate;
    double _tokens;
    std::chrono::steady_clock::time_point _last;
};

// An unset filter matches every run, and when both are set both must match. A run without a group
// never matches a group filter.
bool targets(const std::optional<std::string> &runName, const std::optional<std::string> &ensembleGroup,
             const TrainingRunsSpec &run) {
    if (runName && *runName != run.run_name)
        return false;
    if (ensembleGroup && ensembleGroup != run.ensemble_group)
        return false;
    return true;
}

// Looks a name up in a fixed order: the total loss for "loss", then metrics, then the named
// losses. A metric therefore hides a named loss of the same name. A missing snapshot or unknown
// name gives no value, which weightedMean leaves out.
std::optional<double> valueNamed(const std::optional<TrainingStatsSnapshot> &snapshot, const std::string &name) {
    if (!snapshot)
        return std::nullopt;
    if (name == "loss")
        return snapshot->loss;
    if (auto metric = snapshot->metrics.find(name); metric != snapshot->metrics.end())
        return metric->second;
    if (auto loss = snapshot->losses.find(name); loss != snapshot->losses.end())
        return loss->second;
    return std::nullopt;
}

// The weighted mean over the completed members that have a value.
std::optional<double> weightedMean(const std::vector<const TrainingRunResult *> &members,
                                   const std::function<std::optional<double>(const TrainingRunResult &)> &value) {
    // A member without a value adds to neither sum, so it does not pull the mean towards zero.
    // Weights 1 and 3 with values 0.4 and 0.2 give (0.4 + 0.6) / 4 = 0.25.
    double sum = 0.0, weights = 0.0;
    for (const TrainingRunResult *member : members) {
        if (member->status != TrainingRunStatus::COMPLETED)
            continue;
        if (std::optional<double> v = value(*member)) {
            sum += *v * member->ensembleWeight;
            weights += member->ensembleWeight;
        }
    }
    // No completed member had a value, since the constructor accepts only weights above 0;
    // returning nothing also avoids dividing by zero.
    if (weights == 0.0)
        return std::nullopt;
    return sum / weights;
}

// Appends the network's external inputs and all its outputs in layer order. Inputs that are not
// external are left out because the signature describes what a caller has to supply.
void fillSignatures(const Network &network, TrainingEnsembleResult &ensemble) {
    for (const std::shared_ptr<Layer> &layer : network.getLayers()) {
        if (auto input = std::dynamic_pointer_cast<NetworkInput>(layer); input && input->isExternal())
            ensemble.inputSignature.push_back(TrainingRunInputSignature{input->getName(), input->getDimensions(),
                                                                        KavoImplementation::dataTypeText(input->getDataType()),
                                                                        input->getDimensionsIncludeBatch()});
        if (auto output = std::dynamic_pointer_cast<NetworkOutput>(layer)) {
            std::vector<uint64_t> dimensions;
            // An output with no feature input is still listed, with empty dimensions.
            if (std::optional<Tensor> tensor = output->getFeatureInput())
                dimensions = tensor->getDimensions();
            ensemble.outputSignature.push_back(
                TrainingRunOutputSignature{output->getName(), dimensions, KavoImplementation::dataTypeText(output->getDataType())});
        }
    }
}

}  // namespace

// Checks _runs and the other members, not the parameters, because runs and minSuccessfulModels
// have been moved from by the time the body executes.
TrainingRuns::TrainingRuns(std::vector<TrainingRunsSpec> runs,
                           TrainingRunsFailurePolicy failurePolicy,
                           double maxSummaryLogsPerSecond,
                           std::optional<unsigned long> maxParallelRuns,
                           std::map<std::string, unsigned long> minSuccessfulModels)
    : _runs(std::move(runs)),
      _failurePolicy(failurePolicy),
      _maxSummaryLogsPerSecond(maxSummaryLogsPerSecond),
      _maxParallelRuns(maxParallelRuns),
      _minSuccessfulModels(std::move(minSuccessfulModels)) {
    if (_runs.empty())
        throw std::invalid_argument("TrainingRuns requires at least one run.");
    // Keyed by the trainer's address to catch one trainer listed under two run names. Runs may be
    // fitted at the same time, so a shared trainer would be driven by two threads.
    std::map<const Trainer *, std::string> trainers;
    std::map<std::string, uint64_t> groupSizes;
    for (uint64_t i = 0; i < _runs.size(); ++i) {
        const TrainingRunsSpec &run = _runs[i];
        if (run.run_name.empty())
            throw std::invalid_argument("TrainingRuns run names must not be empty.");
        // Fills the name index as it checks: emplace refuses a name that is already present, which
        // reveals the duplicate.
        if (!_runPositions.emplace(run.run_name, i).second)
            throw std::invalid_argument("TrainingRuns has two runs named '" + run.run_name + "'.");
        if (run.trainer == nullptr)
            throw std::invalid_argument("TrainingRuns run '" + run.run_name + "' has no trainer.");
        if (auto [other, inserted] = trainers.emplace(run.trainer.get(), run.run_name); !inserted)
            throw std::invalid_argument("TrainingRuns runs '" + other->second + "' and '" + run.run_name +
                                        "' share one Trainer; give each run its own.");
        if (!std::isfinite(run.ensemble_weight) || run.ensemble_weight <= 0.0)
            throw std::invalid_argument("TrainingRuns run '" + run.run_name + "' ensemble_weight must be finite and > 0.");
        if (run.ensemble_group)
            ++groupSizes[*run.ensemble_group];
    }
    // Written as a negated comparison so that NaN is rejected too; NaN < 0.0 would be false and
    // let it through.
    if (!(_maxSummaryLogsPerSecond >= 0.0))
        throw std::invalid_argument("TrainingRuns max_summary_logs_per_second must be >= 0.");
    if (_maxParallelRuns && *_maxParallelRuns == 0)
        throw std::invalid_argument("TrainingRuns max_parallel_runs must be >= 1 (or None for no limit).");
    for (const auto &[group, minimum] : _minSuccessfulModels) {
        auto size = groupSizes.find(group);
        if (size == groupSizes.end())
            throw std::invalid_argument("TrainingRuns min_successful_models names ensemble group '" + group +
                                        "', which no run belongs to.");
        // A minimum of 0 passes, and hasEnoughSuccessfulModels then reads it as requiring every
        // member.
        if (minimum > size->second)
            throw std::invalid_argument("TrainingRuns min_successful_models asks " + std::to_string(minimum) +
                                        " successful models of ensemble group '" + group + "', which has " +
                                        std::to_string(size->second) + " runs.");
    }
}

// The cap never exceeds the number of runs, so no thread is started without work: 3 runs give 3
// with no cap or a cap of 8, and 2 with a cap of 2. The result is at least 1, even after
// clearRuns.
uint64_t TrainingRuns::getEffectiveMaxParallelRuns() const {
    uint64_t runs = std::max<uint64_t>(1, _runs.size());
    return _maxParallelRuns ? std::min<uint64_t>(*_maxParallelRuns, runs) : runs;
}

// Gives up this object's shares of the trainers. Both containers must be emptied together, as
// positions index into _runs; a later fit throws because no runs remain.
void TrainingRuns::clearRuns() {
    _runs.clear();
    _runPositions.clear();
}

TrainingRunsResult TrainingRuns::fit(const TrainerFitOptions &options, const TrainingRunsSessionOptions &sessionOptions) {
    if (_runs.empty())
        throw std::invalid_argument("TrainingRuns has no runs.");
    // An ordered set, which both answers the name checks below and fixes the ascending order of
    // the ensemble results.
    std::set<std::string> groups;
    for (const TrainingRunsSpec &run : _runs)
        if (run.ensemble_group)
            groups.insert(*run.ensemble_group);
    for (const auto &[target, names] : sessionOptions.reports)
        if (!_runPositions.count(target) && !groups.count(target))
            throw std::invalid_argument("TrainingRuns reports name '" + target + "', which is neither a run nor an ensemble group.");
    auto checkTarget = [&](const std::optional<std::string> &runName, const std::optional<std::string> &group,
                           const char *what) {
        if (runName && !_runPositions.count(*runName))
            throw std::invalid_argument(std::string("TrainingRuns ") + what + " names run '" + *runName + "', which does not exist.");
        if (group && !groups.count(*group))
            throw std::invalid_argument(std::string("TrainingRuns ") + what + " names ensemble group '" + *group +
                                        "', which no run belongs to.");
    };
    for (const TrainingRestartPolicy &policy : sessionOptions.restart_conditions)
        checkTarget(policy.runName, policy.ensembleGroup, "restart_conditions");
    for (const TrainingRunsEarlyCompletionRule &rule : sessionOptions.early_completion_rules)
        checkTarget(rule.runName, rule.ensembleGroup, "early_completion_rules");
    // Stored only after every check has passed, so a rejected call leaves the reports of the
    // previous fit in place.
    _reports = sessionOptions.reports;

    const uint64_t numRuns = _runs.size();
    // Sized up front so that each worker can assign its own element without a lock; the vector
    // must not grow while threads are running.
    std::vector<TrainingRunResult> results(numRuns);
    // Atomics cannot be moved, so each flag lives in its own allocation. Its address stays fixed
    // while the vector grows, and the runs are handed that address.
    std::vector<std::unique_ptr<std::atomic<bool>>> cancelled;
    for (uint64_t i = 0; i < numRuns; ++i)
        cancelled.push_back(std::make_unique<std::atomic<bool>>(false));
    std::atomic<uint64_t> next{0};
    SummaryLogLimiter limiter(_maxSummaryLogsPerSecond);

    // Fits one run on whichever thread claimed it. The captures by reference are valid because fit
    // joins every thread before these locals go out of scope.
    auto runOne = [&](uint64_t i) {
        const TrainingRunsSpec &run = _runs[i];
        TrainerFitOptions runOptions = options;
        // Conditions and policies already present in the caller's options are dropped; a run gets
        // just the session's entries that target it.
        runOptions.restartConditions.clear();
        runOptions.earlyCompletionPolicies.clear();
        for (const TrainingRestartPolicy &policy : sessionOptions.restart_conditions)
            if (targets(policy.runName, policy.ensembleGroup, run))
                runOptions.restartConditions.push_back(policy);
        for (const TrainingRunsEarlyCompletionRule &rule : sessionOptions.early_completion_rules)
            if (targets(rule.runName, rule.ensembleGroup, run))
                runOptions.earlyCompletionPolicies.push_back(rule);
        TrainingRunControl control;
        control.runName = run.run_name;
        control.ensembleGroup = run.ensemble_group;
        control.ensembleWeight = run.ensemble_weight;
        control.cancelled = cancelled[i].get();
        control.testData = sessionOptions.test_data;
        control.evaluateTrainingPopulation = sessionOptions.evaluate_training_population;
        // A run collects the names listed under its own name and under its group. "loss" is left
        // out here, but the ensemble's report names below keep it.
        for (const std::string &key : {run.run_name, run.ensemble_group.value_or("")})
            if (auto names = sessionOptions.reports.find(key); !key.empty() && names != sessionOptions.reports.end())
                for (const std::string &name : names->second)
                    if (name != "loss")
                        control.reportNames.insert(name);
        const std::string runName = run.run_name;
        // The sink owns a copy of the run name but refers to the one limiter, which is what makes
        // the rate apply across all runs.
        control.statsSink = [&limiter, runName](const std::string &line) { limiter.write(runName, line); };
        // Also called for a run whose flag was set before it started, so that run's slot still
        // receives a result from its trainer.
        results[i] = run.trainer->fitRun(runOptions, control);
        // An interrupt stops every run, whatever the failure policy.
        const bool interrupted = results[i].status == TrainingRunStatus::INTERRUPTED;
        // A cancelled result is not a failure, so it triggers no further cancelling. The run's own
        // flag is left alone, as it has already ended.
        if (interrupted || (_failurePolicy == TrainingRunsFailurePolicy::CANCEL_SIBLINGS && isFailedStatus(results[i].status)))
            for (uint64_t j = 0; j < numRuns; ++j)
                if (j != i)
                    cancelled[j]->store(true);
    };
    auto worker = [&]() {
        while (true) {
            // fetch_add hands each index to exactly one worker, in entry order. Every worker ends
            // after drawing one index past the last run.
            const uint64_t i = next.fetch_add(1);
            if (i >= numRuns)
                return;
            runOne(i);
        }
    };
    const uint64_t parallel = getEffectiveMaxParallelRuns();
    std::vector<std::thread> threads;
    // Counts from 1 because the calling thread is a worker as well: a limit of 3 starts two
    // threads, and a limit of 1 fits every run on the calling thread.
    for (uint64_t t = 1; t < parallel; ++t)
        threads.emplace_back(worker);
    worker();
    // Joining makes every result written by the workers visible here and must come before anything
    // reads them.
    for (std::thread &thread : threads)
        thread.join();

    TrainingRunsResult result;
    // Moved before the ensembles are built, since members below points into result.runs; that
    // vector must not change size until the loop is done.
    result.runs = std::move(results);
    for (const std::string &group : groups) {
        TrainingEnsembleResult ensemble;
        ensemble.ensembleGroup = group;
        std::vector<const TrainingRunResult *> members;
        for (uint64_t i = 0; i < numRuns; ++i) {
            // Comparing an optional with a string is unequal when the optional is empty, so runs
            // without a group are skipped. Index i refers to the same run in _runs and
            // result.runs.
            if (_runs[i].ensemble_group != group)
                continue;
            const TrainingRunResult &run = result.runs[i];
            members.push_back(&run);
            TrainingEnsembleMemberResult member;
            member.runName = run.runName;
            member.weight = run.ensembleWeight;
            member.status = run.status;
            member.finalTrainingLoss = run.finalTrainingStats ? run.finalTrainingStats->loss : std::nullopt;
            member.finalValidationLoss = run.finalValidationStats ? run.finalValidationStats->loss : std::nullopt;
            member.finalTestLoss = run.finalTestStats ? run.finalTestStats->loss : std::nullopt;
            if (run.finalTestStats)
                member.finalTestMetrics.insert(run.finalTestStats->metrics.begin(), run.finalTestStats->metrics.end());
            ensemble.members.push_back(std::move(member));
            // The first member normally supplies the signature for the whole group, whatever its
            // status; later members are consulted only while both lists are still empty.
            if (ensemble.inputSignature.empty() && ensemble.outputSignature.empty())
                fillSignatures(*_runs[i].trainer->getNetwork(), ensemble);
        }
        ensemble.ensembleTrainingLoss =
            weightedMean(members, [](const TrainingRunResult &run) { return valueNamed(run.finalTrainingStats, "loss"); });
        ensemble.ensembleTestLoss =
            weightedMean(members, [](const TrainingRunResult &run) { return valueNamed(run.finalTestStats, "loss"); });
        // The union of names over training and test snapshots of all members, sorted by name. A
        // name seen only in a member that did not complete still gets an entry, but with no
        // values.
        std::set<std::string> metricNames;
        for (const TrainingRunResult *member : members)
            for (const std::optional<TrainingStatsSnapshot> *snapshot : {&member->finalTrainingStats, &member->finalTestStats})
                if (*snapshot)
                    for (const auto &[name, value] : (*snapshot)->metrics)
                        metricNames.insert(name);
        // Pairs the training mean with the test mean of one name; either may be absent.
        auto gather = [&](const std::string &name) {
            return TrainingNamedMetricResult{
                name, weightedMean(members, [&](const TrainingRunResult &run) { return valueNamed(run.finalTrainingStats, name); }),
                weightedMean(members, [&](const TrainingRunResult &run) { return valueNamed(run.finalTestStats, name); })};
        };
        for (const std::string &name : metricNames)
            ensemble.namedMetrics.push_back(gather(name));
        // A vector rather than a set, to keep the order of first mention: the group's names first,
        // then those of its runs in entry order, without repeats.
        std::vector<std::string> reportNames;
        auto addReports = [&](const std::string &key) {
            if (auto names = sessionOptions.reports.find(key); names != sessionOptions.reports.end())
                for (const std::string &name : names->second)
                    if (std::find(reportNames.begin(), reportNames.end(), name) == reportNames.end())
                        reportNames.push_back(name);
        };
        addReports(group);
        for (const TrainingRunsSpec &run : _runs)
            if (run.ensemble_group == group)
                addReports(run.run_name);
        for (const std::string &name : reportNames)
            ensemble.graphMetrics.push_back(gather(name));
        // Moved only after the graph metrics have been gathered from it.
        ensemble.reportNames = std::move(reportNames);
        // A group without a configured minimum keeps the field's default.
        if (auto minimum = _minSuccessfulModels.find(group); minimum != _minSuccessfulModels.end())
            ensemble.minSuccessfulModels = minimum->second;
        result.ensembles.push_back(std::move(ensemble));
    }
    return result;
}

}  // namespace Kavo

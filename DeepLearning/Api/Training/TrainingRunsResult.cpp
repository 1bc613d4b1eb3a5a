/*
 * Answers questions about the results of a finished session and saves an ensemble as a JSON
 * description. The status queries scan the member or run lists on each call and cache nothing, so
 * they follow later changes to those lists. saveEnsemble combines them: it looks up the group,
 * checks that enough members completed, finds each completed member's run by name and writes one
 * ensemble.json. That file refers to the saved model directories and does not copy them.
 */
#include "DeepLearning/Api/Training/TrainingRunsResult.h"

#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Utilities/Common/JsonText.h"
#include "Utilities/Files/AtomicDirectory.h"

namespace Kavo {

using KavoImplementation::AtomicDirectoryWriter;
using KavoImplementation::DirectoryReplacement;
using KavoImplementation::parseJsonText;

// Cancelled is deliberately absent from this list, so a group with a cancelled member can be
// neither all completed nor failed. fit uses the same test to decide whether a run's end cancels
// its siblings.
bool isFailedStatus(TrainingRunStatus status) {
    return status == TrainingRunStatus::FAILED || status == TrainingRunStatus::INTERRUPTED || status == TrainingRunStatus::OOM;
}

// True for an empty member list.
bool TrainingEnsembleResult::allCompleted() const {
    for (const TrainingEnsembleMemberResult &member : members)
        if (member.status != TrainingRunStatus::COMPLETED)
            return false;
    return true;
}

bool TrainingEnsembleResult::anyFailed() const {
    for (const TrainingEnsembleMemberResult &member : members)
        if (isFailedStatus(member.status))
            return true;
    return false;
}

// Completed is the only status that counts, so a run still waiting or cancelled is no success
// either.
uint64_t TrainingEnsembleResult::successfulModels() const {
    uint64_t successful = 0;
    for (const TrainingEnsembleMemberResult &member : members)
        successful += member.status == TrainingRunStatus::COMPLETED ? 1 : 0;
    return successful;
}

// A minimum of 0 means that every member must have completed. With five members, a minimum of 3 is
// met by three completed ones, while 0 needs all five.
bool TrainingEnsembleResult::hasEnoughSuccessfulModels() const {
    const uint64_t required = minSuccessfulModels != 0 ? minSuccessfulModels : members.size();
    return successfulModels() >= required;
}

// Leaves out members that did not complete, matching the weights that the ensemble means are built
// from when each completed member has a value.
double TrainingEnsembleResult::totalWeight() const {
    double total = 0.0;
    for (const TrainingEnsembleMemberResult &member : members)
        if (member.status == TrainingRunStatus::COMPLETED)
            total += member.weight;
    return total;
}

// Holds only statuses that occur; look a name up with find or count, since a status no member has
// is missing rather than 0.
std::map<std::string, uint64_t> TrainingEnsembleResult::statusCounts() const {
    std::map<std::string, uint64_t> counts;
    for (const TrainingEnsembleMemberResult &member : members)
        ++counts[trainingRunStatusName(member.status)];
    return counts;
}

// The position is the run's place in the list given to TrainingRuns, as fit keeps that order. The
// reference points into this object and lasts no longer than its runs.
const TrainingRunResult &TrainingRunsResult::at(uint64_t position) const {
    if (position >= runs.size())
        throw std::out_of_range("TrainingRunsResult has " + std::to_string(runs.size()) + " runs; position " +
                                std::to_string(position) + " is out of range");
    return runs[position];
}

// Searches linearly and returns the first match. An unknown name throws std::invalid_argument,
// whereas a bad position throws std::out_of_range.
const TrainingRunResult &TrainingRunsResult::at(std::string_view runName) const {
    for (const TrainingRunResult &run : runs)
        if (run.runName == runName)
            return run;
    throw std::invalid_argument("TrainingRunsResult has no run named '" + std::string(runName) + "'");
}

const TrainingEnsembleResult &TrainingRunsResult::ensemble(std::string_view ensembleGroup) const {
    for (const TrainingEnsembleResult &result : ensembles)
        if (result.ensembleGroup == ensembleGroup)
            return result;
    throw std::invalid_argument("TrainingRunsResult has no ensemble group named '" + std::string(ensembleGroup) + "'");
}

// True when there are no runs.
bool TrainingRunsResult::allCompleted() const {
    for (const TrainingRunResult &run : runs)
        if (run.status != TrainingRunStatus::COMPLETED)
            return false;
    return true;
}

bool TrainingRunsResult::anyFailed() const {
    for (const TrainingRunResult &run : runs)
        if (isFailedStatus(run.status))
            return true;
    return false;
}

bool TrainingRunsResult::anyCancelled() const {
    for (const TrainingRunResult &run : runs)
        if (run.status == TrainingRunStatus::CANCELLED)
            return true;
    return false;
}

std::map<std::string, uint64_t> TrainingRunsResult::statusCounts() const {
    std::map<std::string, uint64_t> counts;
    for (const TrainingRunResult &run : runs)
        ++counts[trainingRunStatusName(run.status)];
    return counts;
}

// Takes aggregation by value because "auto" is replaced before it is stored, so the file always
// names a concrete method. Every check on the group and its runs comes before the writer is
// created, so a refused ensemble writes nothing. Returns the path as it was given.
std::string TrainingRunsResult::saveEnsemble(std::string_view ensembleGroup, const std::string &path, std::string aggregation,
                                             bool overwrite) const {
    const TrainingEnsembleResult &group = ensemble(ensembleGroup);
    if (aggregation == "auto")
        aggregation = "weighted_mean";
    if (aggregation != "weighted_mean" && aggregation != "mean")
        throw std::invalid_argument("TrainingRunsResult.save_ensemble: unknown aggregation '" + aggregation +
                                    "'; expected one of: 'auto', 'weighted_mean', 'mean'");
    if (!group.hasEnoughSuccessfulModels())
        throw std::runtime_error("TrainingRunsResult.save_ensemble: ensemble group '" + group.ensembleGroup + "' has " +
                                 std::to_string(group.successfulModels()) + " successful models, fewer than required.");

    nlohmann::json members = nlohmann::json::array();
    for (const TrainingEnsembleMemberResult &member : group.members) {
        // Members that did not complete are left out of the file, so an ensemble of five with a
        // minimum of 3 may be saved with three or four members.
        if (member.status != TrainingRunStatus::COMPLETED)
            continue;
        const TrainingRunResult &run = at(std::string_view(member.runName));
        if (!run.savedModelDirectory)
            throw std::runtime_error("TrainingRunsResult.save_ensemble: run '" + member.runName +
                                     "' saved no model; give its Trainer a save_model_dir.");
        // The directory is made absolute so that the entry does not depend on the working
        // directory of whoever loads it; moving a model afterwards breaks the reference. Weights
        // are written for "mean" as well.
        members.push_back({{"run_name", member.runName},
                           {"weight", member.weight},
                           {"model_directory", std::filesystem::absolute(*run.savedModelDirectory).string()},
                           {"network_name", run.savedModelNetworkName.value_or("")}});
    }
    nlohmann::json inputs = nlohmann::json::array();
    for (const TrainingRunInputSignature &input : group.inputSignature)
        inputs.push_back({{"name", input.inputName},
                          {"dimensions", input.dimensions},
                          {"data_type", input.dataType},
                          {"dimensions_include_batch", input.dimensionsIncludeBatch}});
    nlohmann::json outputs = nlohmann::json::array();
    for (const TrainingRunOutputSignature &output : group.outputSignature)
        outputs.push_back({{"name", output.outputName}, {"dimensions", output.dimensions}, {"data_type", output.dataType}});
    // The format value must stay equal to the one tested in recognises below, or an ensemble saved
    // earlier would no longer be recognised as one.
    nlohmann::json document{{"format", "kavo.ensemble"},
                            {"format_version", 1},
                            {"ensemble_group", group.ensembleGroup},
                            {"aggregation", aggregation},
                            {"members", members},
                            {"inputs", inputs},
                            {"outputs", outputs}};

    DirectoryReplacement replacement;
    replacement.overwrite = overwrite;
    replacement.kind = "a saved Kavo ensemble";
    replacement.descriptionFile = "ensemble.json";
    // Decides from the text of a description file whether it belongs to a saved ensemble: it must
    // be a JSON object whose format matches. Text that does not parse counts as not recognised
    // instead of raising an error.
    replacement.recognises = [](const std::string &contents) {
        try {
            const nlohmann::json saved = parseJsonText(contents);
            return saved.is_object() && saved.contains("format") && saved.at("format") == "kavo.ensemble";
        } catch (const std::exception &) {
            return false;
        }
    };
    // Takes over the replacement settings, so they must be complete by this point.
    AtomicDirectoryWriter writer(path, std::move(replacement));
    writer.writeFile("ensemble.json", document.dump(2) + "\n");
    // Comes last, once the description has been written; an exception before it leaves the new
    // directory uncommitted.
    writer.commit();
    return path;
}

}  // namespace Kavo

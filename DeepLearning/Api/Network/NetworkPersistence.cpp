// Saving and loading network descriptions, and the protection of custom CUDA-kernel source.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "DeepLearning/Api/Network/ArchitectureLoader.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/ParameterFiles.h"
#include "DeepLearning/Api/Network/SavedModel.h"
#include "DeepLearning/Api/Optimizers/OptimizerSerialization.h"
#include "Utilities/Common/JsonText.h"
#include "Utilities/Files/AtomicDirectory.h"
#include "Utilities/Files/Sha256.h"

namespace Kavo {
namespace {

using KavoImplementation::AtomicDirectoryWriter;
using KavoImplementation::DirectoryHandle;
using KavoImplementation::DirectoryReplacement;
using KavoImplementation::JsonTextError;
using KavoImplementation::Sha256;
using KavoImplementation::openDirectoryForReading;
using KavoImplementation::parseJsonText;
using KavoImplementation::readRegularFile;
using KavoImplementation::recoverInterruptedReplacement;
using KavoImplementation::removeStaleSiblings;

constexpr const char *modelFileName = savedModelFileName;
constexpr const char *modelFormat = "kavo.network";
constexpr int modelFormatVersion = 1;
// JSON has no literal for NaN or infinity, so such a number is stored as an object with this one
// key, for example {"non_finite": "-inf"}. withNonFiniteNumbersSpelled writes that form and
// restoreNonFiniteNumbers reads it back; both must agree on the key and the spellings.
constexpr const char *nonFiniteKey = "non_finite";
constexpr const char *checksumKey = "description_sha256";
// 1 << 30 is 1073741824 bytes, or 1 GiB. load passes it to readFile as the size limit for the
// description file alone; tensor files are read separately through readTensorFile.
constexpr uint64_t maxModelFileBytes = 1ull << 30;

// The checksum covers the document without its own entry, in the compact form of the JSON
// library (keys sorted), so that it is independent of the indentation the file was written with.
std::string descriptionChecksum(const nlohmann::json &model) {
    // Works on a copy, so the caller's document keeps its entry. Erasing a key that is absent does
    // nothing, so savedModelText, which has no entry yet, and checkedSavedModel, which has one,
    // arrive at the same digest for the same contents.
    nlohmann::json described = model;
    described.erase(checksumKey);
    const std::string text = described.dump();
    return Sha256::hexDigestOf(text.data(), text.size());
}

bool isSavedModelDocument(const nlohmann::json &model) {
    // The order of the tests matters: at() throws on a missing key, and the && chain stops before
    // it. A format that is not a string simply compares unequal.
    return model.is_object() && model.contains("format") && model.at("format") == modelFormat;
}

// Writes the whole string from the descriptor's current position and flushes it. The descriptor
// stays open on success and on failure; closing it is the caller's task.
void writeAll(int fd, const std::string &contents, const std::string &path) {
    size_t written = 0;
    while (written < contents.size()) {
        // write may accept fewer bytes than it was offered. With 30 bytes to write and 10
        // accepted, the next round starts at offset 10 and offers the remaining 20.
        ssize_t result = ::write(fd, contents.data() + written, contents.size() - written);
        // A signal arrived before anything was written, so the same range is offered again;
        // treating this as an error would fail a healthy write.
        if (result < 0 && errno == EINTR)
            continue;
        if (result < 0)
            throw std::runtime_error("Cannot write the key capture file " + path + ".");
        written += static_cast<size_t>(result);
    }
    // Some write errors surface only when the data reaches the device. Waiting for that here turns
    // them into a failure the caller can still act on.
    if (::fsync(fd) != 0)
        throw std::runtime_error("Cannot flush the key capture file " + path + ".");
}

// True when the text is a key capture file this system wrote (a pending marker or saved keys).
bool isKeyCaptureFile(const std::string &text) {
    // Text that cannot be parsed counts as some other file, so the caller gets false and refuses
    // to replace it, instead of having to handle a parse error.
    try {
        const nlohmann::json capture = parseJsonText(text);
        return capture.is_object() && capture.contains("status") &&
               (capture.at("status") == "pending" || capture.at("status") == "saved");
    } catch (const std::exception &) {
        return false;
    }
}

// Writes a private file (0600). A symbolic link at the path is refused, never followed. A new
// file is created exclusively; replacing one (only ever a key capture file) writes a private
// sibling and renames it over the path, so a reader finds the old keys or the new ones, never a part.
void writePrivateFile(const std::string &path, const std::string &contents, bool mustBeNew) {
    struct stat status;
    // lstat looks at the link itself; stat would follow it, and the S_ISLNK test below could never
    // be true. Any failure of lstat counts as "does not exist", and the exclusive open then
    // reports the real reason.
    const bool exists = ::lstat(path.c_str(), &status) == 0;
    if (exists && S_ISLNK(status.st_mode))
        throw std::runtime_error("Cannot create the key capture file " + path + ": it is a symbolic link.");
    // An existing file also takes this branch when mustBeNew is set: O_EXCL then makes open fail
    // with EEXIST, which produces the hint about overwrite. O_EXCL likewise catches a file that
    // appears between the lstat and the open.
    if (mustBeNew || !exists) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            throw std::runtime_error("Cannot create the key capture file " + path + ": " + std::strerror(errno) +
                                     (mustBeNew && errno == EEXIST ? " (pass overwrite=True to replace it)" : ""));
        // A partly written file is removed again. If it stayed, the next attempt with mustBeNew
        // would fail on the leftover of this one.
        try {
            writeAll(fd, contents, path);
        } catch (...) {
            ::close(fd);
            ::unlink(path.c_str());
            throw;
        }
        ::close(fd);
        return;
    }
    std::string existing;
    try {
        // Key capture files are small, so at most 1 << 20 bytes (1 MiB) are read to find out what
        // the existing file is.
        existing = readRegularFile(path, 1ull << 20, "key capture files");
    } catch (const std::exception &error) {
        throw std::runtime_error("Cannot replace the key capture file " + path + ": " + error.what());
    }
    if (!isKeyCaptureFile(existing))
        throw std::runtime_error("Cannot replace the key capture file " + path +
                                 ": the file there is not a key capture file, and it is not overwritten.");
    const std::filesystem::path target(path);
    try {
        // A bare name such as "keys.json" has an empty parent path, which cannot be opened as a
        // directory; "." stands in for it.
        DirectoryHandle(target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path())
            .writeFileAtomically(target.filename().string(), contents, 0600);
    } catch (const std::exception &error) {
        throw std::runtime_error("Cannot replace the key capture file " + path + ": " + error.what());
    }
}

// Layers receive new ids when the architecture is rebuilt, so an id in the file is only a
// reference: saved layer 7 may now be layer 42. The loader holds the mapping, which means
// loadLayers must have run before this is called.
uint64_t rebuiltLayerId(const nlohmann::json &entry, const ArchitectureLoader &loader) {
    const uint64_t saved = requiredField(entry, "layer").get<uint64_t>();
    std::optional<uint64_t> rebuilt = loader.layerIdForSavedLayer(saved);
    if (!rebuilt.has_value())
        throw std::runtime_error("Saved network: parameters refer to layer " + std::to_string(saved) +
                                 ", which the architecture does not describe.");
    // Saved values for a layer without parameters are refused here because stamping would not
    // notice them: giveSavedParameters returns without a word when the physical layer is not
    // trainable.
    const std::vector<std::shared_ptr<Layer>> &trainable = loader.network().getTrainableLayers();
    if (std::none_of(trainable.begin(), trainable.end(),
                     [&](const std::shared_ptr<Layer> &layer) { return layer->getId() == rebuilt.value(); }))
        throw std::runtime_error("Saved network: parameters refer to layer " + std::to_string(saved) +
                                 ", which has no parameters.");
    return rebuilt.value();
}

// Builds one parameter's optimizer state from its JSON entry, reading the tensors it names from
// the same directory handle as the description. A missing required field ends the load;
// sparse_row_updates may be absent and then means false.
KavoImplementation::OptimizerState readOptimizerState(const nlohmann::json &entry, const DirectoryHandle &directory) {
    KavoImplementation::OptimizerState state;
    state.optimizerClassName = requiredField(entry, "optimizer").get<std::string>();
    state.parameterDimensions = dimensionsField(entry, "dimensions", true);
    state.sparseRowUpdates = entry.value("sparse_row_updates", false);
    // A count the next update could not follow without wrapping to 0 is refused.
    state.updateCount = integerField<uint64_t>(entry, "update_count", std::numeric_limits<int64_t>::max());
    for (const nlohmann::json &tensor : requiredField(entry, "tensors"))
        state.tensors.emplace(requiredField(tensor, "name").get<std::string>(), readTensorFile(directory, tensor));
    // A fallback is a complete state of the same form, so it is read by recursion and may hold a
    // fallback of its own.
    if (entry.contains("fallback"))
        state.fallback = std::make_shared<KavoImplementation::OptimizerState>(readOptimizerState(entry.at("fallback"), directory));
    return state;
}

}  // namespace

// Groups the saved tensors by rebuilt layer id and then by parameter name, the form in which
// giveSavedParameters looks them up when a layer is stamped. The loader must already have rebuilt
// the layers.
Network::SavedParameters Network::readSavedParameters(const nlohmann::json &model, const DirectoryHandle &files,
                                                      const ArchitectureLoader &loader) {
    SavedParameters saved;
    for (const nlohmann::json &entry : requiredField(model, "parameters")) {
        const uint64_t layerId = rebuiltLayerId(entry, loader);
        const std::string name = requiredField(entry, "name").get<std::string>();
        // emplace leaves an existing entry alone and reports false, which is how a repeated name
        // within one layer is found. The same name in two different layers is fine.
        if (!saved.values[layerId].emplace(name, readTensorFile(files, requiredField(entry, "value"))).second)
            throw std::runtime_error("Saved network: the value of parameter '" + name + "' of layer " +
                                     requiredField(entry, "layer").dump() + " is saved twice.");
    }
    // Optimizer states are optional. Without them the parameters still get their values, and
    // giveSavedParameters hands the layer an empty map of states.
    if (model.contains("optimizer_states"))
        for (const nlohmann::json &entry : model.at("optimizer_states")) {
            const uint64_t layerId = rebuiltLayerId(entry, loader);
            const std::string name = requiredField(entry, "name").get<std::string>();
            if (!saved.optimizerStates[layerId].emplace(name, readOptimizerState(requiredField(entry, "state"), files)).second)
                throw std::runtime_error("Saved network: the optimizer state of parameter '" + name + "' of layer " +
                                         requiredField(entry, "layer").dump() + " is saved twice.");
        }
    return saved;
}

// Records come in the order of _layers and, within a layer, in that layer's own order.
// cudaKernelSources and cudaKernelSourceInfoJsonString are built from this list, so the same index
// means the same kernel in all three.
std::vector<KavoImplementation::CudaKernelSourceRecord> Network::cudaKernelSourceInfo() const {
    std::vector<KavoImplementation::CudaKernelSourceRecord> records;
    for (const std::shared_ptr<Layer> &layer : _layers)
        for (KavoImplementation::CudaKernelSourceRecord &record : layer->getCudaKernelSourceRecords())
            records.push_back(std::move(record));
    return records;
}

std::vector<std::string> Network::cudaKernelSources() const {
    std::vector<std::string> sources;
    for (const KavoImplementation::CudaKernelSourceRecord &record : cudaKernelSourceInfo())
        sources.push_back(record.source);
    return sources;
}

// Gives an indented JSON array, "[]" when the network has no kernel records. dump throws if a
// string, such as a kernel source, is not valid UTF-8.
std::string Network::cudaKernelSourceInfoJsonString() const {
    nlohmann::json records = nlohmann::json::array();
    for (const KavoImplementation::CudaKernelSourceRecord &record : cudaKernelSourceInfo()) {
        nlohmann::json entry{{"name", record.name},
                             {"entrypoint", record.entrypoint},
                             {"source", record.source},
                             {"compiled_source", record.compiledSource},
                             {"compiled_source_hash", record.compiledSourceHash},
                             {"loaded_source_compilation_allowed", record.loadedSourceCompilationAllowed},
                             {"source_encrypted", record.sourceEncrypted}};
        records.push_back(std::move(entry));
    }
    return records.dump(2);
}

// Passes on the signing keys alone, in the order of cudaKernelOutOfBandKeys; the decryption keys
// that travel with them are left out.
std::vector<std::string> Network::cudaKernelSigningPublicKeys() const {
    std::vector<std::string> keys;
    for (const KavoImplementation::CudaKernelTrustedKeys &key : cudaKernelOutOfBandKeys())
        keys.push_back(key.signingPublicKey);
    return keys;
}

std::vector<KavoImplementation::CudaKernelTrustedKeys> Network::cudaKernelOutOfBandKeys() const {
    std::vector<KavoImplementation::CudaKernelTrustedKeys> keys;
    for (const std::shared_ptr<Layer> &layer : _layers)
        for (KavoImplementation::CudaKernelTrustedKeys &key : layer->getCudaKernelOutOfBandKeys())
            keys.push_back(std::move(key));
    return keys;
}

// Writes the marker at once, so a path that cannot be used fails here and not at the first save,
// possibly after long training. The path is remembered only after the write succeeded; a failure
// leaves the earlier setting in force.
void Network::captureCudaKernelSaveKeysToFile(const std::string &path, bool overwrite) {
    if (path.empty())
        throw std::invalid_argument("The key capture file needs a path.");
    // The "pending" status is what isKeyCaptureFile recognises, and so what allows a later save to
    // replace this file with the real keys.
    writePrivateFile(path, "{\"status\": \"pending\"}\n", !overwrite);
    _cudaKernelSaveKeyCapturePath = path;
}

// Forgets the path only; a file already written there stays on disk.
void Network::clearCudaKernelSaveKeyCapture() { _cudaKernelSaveKeyCapturePath.reset(); }

// Returns a copy in which NaN and infinities are replaced at any depth: [1.5, inf] becomes [1.5,
// {"non_finite": "inf"}]. Left alone, the JSON library would write them as null and the value
// would be lost. Integers, strings, booleans and null come back unchanged.
nlohmann::json withNonFiniteNumbersSpelled(const nlohmann::json &value) {
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (std::isnan(number))
            return {{nonFiniteKey, "nan"}};
        if (std::isinf(number))
            return {{nonFiniteKey, number > 0 ? "inf" : "-inf"}};
        return value;
    }
    if (value.is_array()) {
        // Starts as an explicit array so that an empty one stays [] and does not turn into null;
        // the object branch does the same for {}.
        nlohmann::json spelled = nlohmann::json::array();
        for (const nlohmann::json &element : value)
            spelled.push_back(withNonFiniteNumbersSpelled(element));
        return spelled;
    }
    if (value.is_object()) {
        nlohmann::json spelled = nlohmann::json::object();
        for (const auto &[key, element] : value.items())
            spelled[key] = withNonFiniteNumbersSpelled(element);
        return spelled;
    }
    return value;
}

// The inverse of withNonFiniteNumbersSpelled, working in place. It must run after the checksum was
// compared, because the checksum was taken over the spelled form.
void restoreNonFiniteNumbers(nlohmann::json &value) {
    if (value.is_array()) {
        for (nlohmann::json &element : value)
            restoreNonFiniteNumbers(element);
        return;
    }
    if (!value.is_object())
        return;
    // Only an object with exactly this one entry and a string value is a spelled number. With an
    // unknown spelling it is left as it stands.
    if (value.size() == 1 && value.contains(nonFiniteKey) && value.at(nonFiniteKey).is_string()) {
        // A copy, not a reference: assigning to value below destroys the string inside it.
        const std::string spelling = value.at(nonFiniteKey).get<std::string>();
        if (spelling == "nan")
            value = std::numeric_limits<double>::quiet_NaN();
        else if (spelling == "inf" || spelling == "-inf")
            value = spelling == "inf" ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
        return;
    }
    for (auto &[key, element] : value.items())
        restoreNonFiniteNumbers(element);
}

DirectoryReplacement savedModelReplacement(bool overwrite) {
    DirectoryReplacement replacement;
    replacement.overwrite = overwrite;
    replacement.kind = "a saved Kavo network";
    replacement.descriptionFile = modelFileName;
    // Judges a directory by the format field of its description alone. Version and checksum are
    // not looked at, so a saved network that load would refuse for either still counts as one
    // here.
    replacement.recognises = [](const std::string &contents) {
        try {
            return isSavedModelDocument(parseJsonText(contents));
        } catch (const std::exception &) {
            return false;
        }
    };
    return replacement;
}

// Adds the checksum and returns the indented text. The digest is over the compact form, so parsing
// this text and dumping it again reproduces it.
std::string savedModelText(nlohmann::json model) {
    model[checksumKey] = descriptionChecksum(model);
    return model.dump(2);
}

// Parses the description and compares its recorded checksum, if it has one; a checksum that is not
// a string counts as a mismatch. The message starts with "its" because load puts the file's path
// and "is refused:" in front of it.
nlohmann::json checkedSavedModel(const std::string &text) {
    nlohmann::json model = parseJsonText(text);
    if (model.is_object() && model.contains(checksumKey)) {
        const nlohmann::json &recorded = model.at(checksumKey);
        if (!recorded.is_string() || recorded.get<std::string>() != descriptionChecksum(model))
            throw std::runtime_error("its " + std::string(checksumKey) +
                                     " does not match its contents: the file was changed or damaged after it was saved");
    }
    return model;
}

// Describes the structure: name, architecture and, when set, the default optimizer. It adds no
// "parameters" entry, so loading what save wrote gives a network without saved values.
nlohmann::json savedModelOf(const Network &network) {
    nlohmann::json model{{"format", modelFormat},
                         {"format_version", modelFormatVersion},
                         {"network_name", network.getNetworkName()},
                         {"architecture", withNonFiniteNumbersSpelled(network.architectureJson())}};
    if (network.getDefaultOptimizer())
        model["default_optimizer"] = optimizerArchitectureJson(*network.getDefaultOptimizer());
    return model;
}

// The description is complete before the writer is created, so a layer that cannot be described
// fails before the target is touched. The keys follow the commit, so the capture file says "saved"
// only once the directory is in place.
void Network::save(const std::string &directory, bool overwrite) {
    nlohmann::json model = savedModelOf(*this);
    AtomicDirectoryWriter writer(directory, savedModelReplacement(overwrite));
    writer.writeFile(modelFileName, savedModelText(std::move(model)));
    writer.commit();
    writeCudaKernelSaveKeyCapture(directory);
}

// Does nothing unless a capture path is set. Otherwise each save replaces the file's contents with
// the current keys and the directory they belong to; a network without such keys gets an empty
// list.
void Network::writeCudaKernelSaveKeyCapture(const std::string &directory) const {
    if (!_cudaKernelSaveKeyCapturePath.has_value())
        return;
    nlohmann::json keys = nlohmann::json::array();
    for (const KavoImplementation::CudaKernelTrustedKeys &key : cudaKernelOutOfBandKeys())
        keys.push_back({{"signing_public_key", key.signingPublicKey}, {"source_decryption_key", key.sourceDecryptionKey}});
    // mustBeNew is false because the pending marker or the keys of an earlier save are normally
    // there. If the file was removed in the meantime, writePrivateFile creates it anew.
    writePrivateFile(_cudaKernelSaveKeyCapturePath.value(),
                     nlohmann::json{{"status", "saved"}, {"directory", directory}, {"keys", keys}}.dump(2) + "\n", false);
}

void Network::load(const std::string &directory,
                   bool allowUnsafeLoadedCudaKernelSource,
                   const std::string &trustedCudaKernelPublicKey,
                   const std::string &trustedCudaKernelSourceDecryptionKey) {
    const std::filesystem::path modelPath = std::filesystem::path(directory) / modelFileName;
    // Both calls come before the directory is opened, so the handle taken below refers to what
    // they leave in place.
    recoverInterruptedReplacement(directory);
    removeStaleSiblings(directory);
    // Every file is read from one version of the directory, which a save that replaces it
    // meanwhile leaves in place until this load is done.
    DirectoryHandle files;
    std::string text;
    // The handle outlives this block because readSavedParameters reads the tensor files through it
    // much later.
    try {
        files = openDirectoryForReading(directory, savedModelFileKind);
        text = files.readFile(modelFileName, maxModelFileBytes);
    } catch (const std::exception &error) {
        throw std::runtime_error("Cannot load the network saved in " + directory + ": " + error.what());
    }
    nlohmann::json model;
    try {
        model = checkedSavedModel(text);
    } catch (const JsonTextError &error) {
        throw std::runtime_error("Cannot load the network saved in " + directory + ": " + modelPath.string() +
                                 " is not valid JSON (" + error.what() + ").");
    } catch (const std::exception &error) {
        throw std::runtime_error("Cannot load the network saved in " + directory + ": " + modelPath.string() + " is refused: " +
                                 error.what() + ".");
    }
    // is_object is tested first because value() throws on anything that is not an object, such as
    // a top-level array.
    if (!model.is_object() || model.value("format", std::string()) != modelFormat)
        throw std::runtime_error("Cannot load the network saved in " + directory + ": " + modelPath.string() +
                                 " is not a saved Kavo network.");
    // A missing version reads as 0, which never equals 1, so it is refused too; the message then
    // shows null.
    if (model.value("format_version", 0) != modelFormatVersion)
        throw std::runtime_error("Cannot load the network saved in " + directory + ": unsupported format_version " +
                                 model.value("format_version", nlohmann::json()).dump() + ".");
    if (!model.contains("architecture") || !model.at("architecture").is_object())
        throw std::runtime_error("Cannot load the network saved in " + directory + ": the architecture is missing.");
    restoreNonFiniteNumbers(model.at("architecture"));

    // Rebuild into a fresh network and take it only when every layer loaded.
    Network loaded(_networkName);
    // The final assignment replaces this whole network, so settings that are not taken from the
    // file are carried over first; otherwise a load would reset dropout and key capture. The name
    // stays this network's own, since network_name is not read here.
    loaded._defaultOptimizer = _defaultOptimizer;
    loaded._trainingDropoutEnabled = _trainingDropoutEnabled;
    loaded._cudaKernelSaveKeyCapturePath = _cudaKernelSaveKeyCapturePath;
    ArchitectureLoader loader(loaded);
    // Has to be set before loadLayers, which rebuilds the layers, those with kernel source among
    // them.
    loader.setCudaKernelTrust({allowUnsafeLoadedCudaKernelSource, trustedCudaKernelPublicKey, trustedCudaKernelSourceDecryptionKey});
    try {
        loader.loadLayers(model.at("architecture"));
        // The saved default optimizer comes with the network, in place of this one's.
        if (model.contains("default_optimizer")) {
            // Rethrown as the same type so that the outer handler still adds the directory and
            // file name, giving "... default_optimizer: ..." with the failing part named.
            try {
                loaded._defaultOptimizer = optimizerFromArchitectureJson(model.at("default_optimizer"));
            } catch (const SavedFieldError &error) {
                throw SavedFieldError(std::string("default_optimizer: ") + error.what());
            }
        }
        // Comes after loadLayers because the saved layer ids can be translated only once the
        // layers exist. A description without this entry leaves the network with no saved values.
        if (model.contains("parameters"))
            loaded._savedParameters = std::make_shared<SavedParameters>(readSavedParameters(model, files, loader));
    } catch (const nlohmann::json::exception &error) {
        throw std::runtime_error("Cannot load the network saved in " + directory + ": " + error.what());
    } catch (const SavedFieldError &error) {
        throw std::runtime_error("Cannot load the network saved in " + directory + ": " + modelFileName + ": " + error.what());
    }
    *this = std::move(loaded);
}

}  // namespace Kavo

#pragma once

// Strict reading of the JSON documents the data files are described by (layout and dataset
// manifests, split manifests). Every accessor checks the kind and range of what it reads and
// fails with std::runtime_error "<document>: <where> <problem>", so that a damaged or
// hand-edited file is reported clearly instead of being half-understood.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "DeepLearning/Implementation/Tensor/DataType.h"

namespace KavoImplementation {

class ManifestReader {
   public:
    using json = nlohmann::json;

    explicit ManifestReader(std::string documentName) : _documentName(std::move(documentName)) {}

    // Parses text; malformed JSON fails with the parser's position.
    json parse(const std::string &text) const;

    [[noreturn]] void fail(const std::string &where, const std::string &problem) const;

    const json &object(const json &value, const std::string &where) const;
    const json &array(const json &value, const std::string &where) const;
    const json &member(const json &object, const char *key, const std::string &where) const;
    bool hasMember(const json &object, const char *key) const { return object.contains(key); }

    std::string string(const json &value, const std::string &where) const;
    std::optional<std::string> optionalString(const json &value, const std::string &where) const;
    uint64_t unsignedInteger(const json &value, const std::string &where) const;
    std::optional<uint64_t> optionalUnsignedInteger(const json &value, const std::string &where) const;
    int64_t signedInteger(const json &value, const std::string &where) const;
    bool boolean(const json &value, const std::string &where) const;
    // A number, or one of the texts "nan", "inf" and "-inf".
    double real(const json &value, const std::string &where) const;
    // A list of integers >= 1 (empty allowed only when allowEmpty).
    std::vector<uint64_t> dimensions(const json &value, const std::string &where, bool allowEmpty) const;
    DataType dataType(const json &value, const std::string &where) const;
    // A plain file name inside the data directory (no separators, no "." or "..").
    std::string fileName(const json &value, const std::string &where) const;

    // Checks "format" and "version" of a document.
    void requireFormat(const json &document, const char *format, uint64_t version) const;

    const std::string &documentName() const { return _documentName; }

   private:
    std::string _documentName;
};

// The JSON of a real: a number, or "nan" / "inf" / "-inf".
nlohmann::json realToJson(double value);

// Reads a whole regular file of at most maxBytes; a link or any other kind of file is refused
// (fileKind names what such files are in the message).
std::string readWholeFile(const std::filesystem::path &path, uint64_t maxBytes, std::string_view fileKind);
// Writes a file atomically (temporary sibling, sync, rename, directory sync).
void writeWholeFileAtomically(const std::filesystem::path &path, const std::string &content);

}  // namespace KavoImplementation

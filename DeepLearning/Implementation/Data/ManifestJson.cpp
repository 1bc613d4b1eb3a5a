#include "DeepLearning/Implementation/Data/ManifestJson.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "DeepLearning/Implementation/Data/DataTypeText.h"
#include "Utilities/Common/JsonText.h"
#include "Utilities/Files/DirectoryFiles.h"

namespace KavoImplementation {

ManifestReader::json ManifestReader::parse(const std::string &text) const {
    try {
        return parseJsonText(text);
    } catch (const JsonTextError &error) {
        throw std::runtime_error(_documentName + " is not valid JSON: " + error.what());
    }
}

void ManifestReader::fail(const std::string &where, const std::string &problem) const {
    throw std::runtime_error(_documentName + ": " + where + " " + problem);
}

const ManifestReader::json &ManifestReader::object(const json &value, const std::string &where) const {
    if (!value.is_object())
        fail(where, "must be a JSON object");
    return value;
}

const ManifestReader::json &ManifestReader::array(const json &value, const std::string &where) const {
    if (!value.is_array())
        fail(where, "must be a JSON list");
    return value;
}

const ManifestReader::json &ManifestReader::member(const json &object, const char *key, const std::string &where) const {
    this->object(object, where.empty() ? "the document" : where);
    auto found = object.find(key);
    if (found == object.end())
        fail(where.empty() ? std::string(key) : where + "." + key, "is missing");
    return *found;
}

std::string ManifestReader::string(const json &value, const std::string &where) const {
    if (!value.is_string())
        fail(where, "must be a string");
    return value.get<std::string>();
}

std::optional<std::string> ManifestReader::optionalString(const json &value, const std::string &where) const {
    if (value.is_null())
        return std::nullopt;
    return string(value, where);
}

uint64_t ManifestReader::unsignedInteger(const json &value, const std::string &where) const {
    if (value.is_number_unsigned())
        return value.get<uint64_t>();
    if (value.is_number_integer() && value.get<int64_t>() >= 0)
        return static_cast<uint64_t>(value.get<int64_t>());
    fail(where, "must be an integer from 0 to 2^64 - 1");
}

std::optional<uint64_t> ManifestReader::optionalUnsignedInteger(const json &value, const std::string &where) const {
    if (value.is_null())
        return std::nullopt;
    return unsignedInteger(value, where);
}

int64_t ManifestReader::signedInteger(const json &value, const std::string &where) const {
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<int64_t>();
    if (value.is_number_unsigned() && value.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
        return static_cast<int64_t>(value.get<uint64_t>());
    fail(where, "must be an integer from -2^63 to 2^63 - 1");
}

bool ManifestReader::boolean(const json &value, const std::string &where) const {
    if (!value.is_boolean())
        fail(where, "must be true or false");
    return value.get<bool>();
}

double ManifestReader::real(const json &value, const std::string &where) const {
    if (value.is_number())
        return value.get<double>();
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        if (text == "nan")
            return std::numeric_limits<double>::quiet_NaN();
        if (text == "inf")
            return std::numeric_limits<double>::infinity();
        if (text == "-inf")
            return -std::numeric_limits<double>::infinity();
    }
    fail(where, "must be a number");
}

std::vector<uint64_t> ManifestReader::dimensions(const json &value, const std::string &where, bool allowEmpty) const {
    array(value, where);
    std::vector<uint64_t> dimensions;
    for (uint64_t i = 0; i < value.size(); ++i) {
        const uint64_t dimension = unsignedInteger(value[i], where + "[" + std::to_string(i) + "]");
        if (dimension == 0)
            fail(where + "[" + std::to_string(i) + "]", "must be >= 1");
        dimensions.push_back(dimension);
    }
    if (dimensions.empty() && !allowEmpty)
        fail(where, "must hold at least one dimension");
    return dimensions;
}

DataType ManifestReader::dataType(const json &value, const std::string &where) const {
    std::optional<DataType> dataType = dataTypeFromText(string(value, where));
    if (!dataType)
        fail(where, "names no known data type ('" + value.get<std::string>() + "')");
    return *dataType;
}

std::string ManifestReader::fileName(const json &value, const std::string &where) const {
    std::string name = string(value, where);
    if (!isPlainFileName(name))
        fail(where, "must be a plain file name inside the dataset directory, got '" + name + "'");
    return name;
}

void ManifestReader::requireFormat(const json &document, const char *format, uint64_t version) const {
    object(document, "the document");
    if (string(member(document, "format", ""), "format") != format)
        fail("format", "must be '" + std::string(format) + "'");
    const uint64_t found = unsignedInteger(member(document, "version", ""), "version");
    if (found != version)
        fail("version", std::to_string(found) + " is not supported (this build reads version " +
                            std::to_string(version) + ")");
}

nlohmann::json realToJson(double value) {
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value > 0 ? "inf" : "-inf";
    return value;
}

std::string readWholeFile(const std::filesystem::path &path, uint64_t maxBytes, std::string_view fileKind) {
    return readRegularFile(path, maxBytes, fileKind);
}

void writeWholeFileAtomically(const std::filesystem::path &path, const std::string &content) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error))
        throw std::runtime_error("'" + path.string() + "' is a directory, not a file path");
    std::filesystem::path parent = path.parent_path();
    if (parent.empty())
        parent = ".";
    const std::string name = path.filename().string();
    if (!isPlainFileName(name))
        throw std::runtime_error("'" + path.string() + "' does not name a file");
    DirectoryHandle directory(parent);
    directory.writeFileAtomically(name, content);
}

}  // namespace KavoImplementation

#include "Utilities/Files/AtomicDirectory.h"

#include "Utilities/Files/DirectoryFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace Kavo {
namespace {

std::string errnoText() { return std::strerror(errno); }

void fsyncPath(const std::filesystem::path &path, int flags) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("Cannot open " + path.string() + " to flush it: " + errnoText());
    int result = ::fsync(fd);
    ::close(fd);
    if (result != 0)
        throw std::runtime_error("Cannot flush " + path.string() + ": " + errnoText());
}

std::filesystem::path uniqueSibling(const std::filesystem::path &target, const std::string &tag) {
    std::random_device entropy;
    std::filesystem::path parent = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::ostringstream name;
        name << "." << target.filename().string() << "." << tag << "-" << std::hex << entropy() << entropy();
        std::filesystem::path candidate = parent / name.str();
        if (!std::filesystem::exists(candidate))
            return candidate;
    }
    throw std::runtime_error("Cannot find a free name beside " + target.string() + ".");
}

}  // namespace

AtomicDirectoryWriter::AtomicDirectoryWriter(std::filesystem::path target, bool overwrite)
    : _target(std::move(target)), _overwrite(overwrite) {
    if (_target.empty())
        throw std::runtime_error("A directory name is required.");
    std::error_code error;
    std::filesystem::file_status status = std::filesystem::symlink_status(_target, error);
    if (std::filesystem::exists(status)) {
        if (!overwrite)
            throw std::runtime_error("Directory " + _target.string() + " already exists; pass overwrite=True to replace it.");
        if (!std::filesystem::is_directory(status))
            throw std::runtime_error(_target.string() + " exists and is not a directory; it is not replaced.");
    }
    _staging = uniqueSibling(_target, "writing");
    if (::mkdir(_staging.c_str(), 0700) != 0)
        throw std::runtime_error("Cannot create " + _staging.string() + ": " + errnoText());
}

AtomicDirectoryWriter::~AtomicDirectoryWriter() {
    if (!_committed) {
        std::error_code ignored;
        std::filesystem::remove_all(_staging, ignored);
    }
}

void AtomicDirectoryWriter::writeFile(const std::string &fileName, const std::string &contents) {
    if (!isPlainFileName(fileName))
        throw std::invalid_argument("Not a plain file name: " + fileName);
    std::filesystem::path path = _staging / fileName;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("Cannot create " + path.string() + ": " + errnoText());
    size_t written = 0;
    while (written < contents.size()) {
        ssize_t result = ::write(fd, contents.data() + written, contents.size() - written);
        if (result < 0) {
            if (errno == EINTR)
                continue;
            std::string message = "Cannot write " + path.string() + ": " + errnoText();
            ::close(fd);
            throw std::runtime_error(message);
        }
        written += static_cast<size_t>(result);
    }
    if (::fsync(fd) != 0) {
        std::string message = "Cannot flush " + path.string() + ": " + errnoText();
        ::close(fd);
        throw std::runtime_error(message);
    }
    ::close(fd);
}

void AtomicDirectoryWriter::commit() {
    fsyncPath(_staging, O_RDONLY | O_DIRECTORY);
    std::error_code error;
    std::filesystem::path previous;
    if (std::filesystem::exists(std::filesystem::symlink_status(_target, error))) {
        previous = uniqueSibling(_target, "replaced");
        if (::rename(_target.c_str(), previous.c_str()) != 0)
            throw std::runtime_error("Cannot move the old " + _target.string() + " aside: " + errnoText());
    }
    if (::rename(_staging.c_str(), _target.c_str()) != 0) {
        std::string message = "Cannot move the new " + _target.string() + " into place: " + errnoText();
        if (!previous.empty())
            ::rename(previous.c_str(), _target.c_str());
        throw std::runtime_error(message);
    }
    _committed = true;
    std::filesystem::path parent = _target.parent_path().empty() ? std::filesystem::path(".") : _target.parent_path();
    fsyncPath(parent, O_RDONLY | O_DIRECTORY);
    if (!previous.empty())
        std::filesystem::remove_all(previous, error);
}

std::string readWholeFile(const std::filesystem::path &path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream)
        throw std::runtime_error("Cannot read " + path.string() + ".");
    std::ostringstream contents;
    contents << stream.rdbuf();
    if (stream.bad())
        throw std::runtime_error("Cannot read " + path.string() + ".");
    return contents.str();
}

}  // namespace Kavo

#include "Utilities/Files/AtomicDirectory.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace KavoImplementation {
namespace {

constexpr const char *stagingTag = "writing";
constexpr const char *replacedTag = "replaced";
constexpr uint64_t maxDescriptionBytes = 64ull << 20;

std::string errnoText() { return std::strerror(errno); }

std::filesystem::path parentOf(const std::filesystem::path &target) {
    return target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
}

void fsyncPath(const std::filesystem::path &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("Cannot open " + path.string() + " to flush it: " + errnoText());
    int result = ::fsync(fd);
    ::close(fd);
    if (result != 0)
        throw std::runtime_error("Cannot flush " + path.string() + ": " + errnoText());
}

std::string siblingPrefix(const std::filesystem::path &target, const char *tag) {
    return "." + target.filename().string() + "." + tag + "-";
}

std::filesystem::path uniqueSibling(const std::filesystem::path &target, const char *tag) {
    std::random_device entropy;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::ostringstream name;
        name << siblingPrefix(target, tag) << std::hex << entropy() << entropy();
        std::filesystem::path candidate = parentOf(target) / name.str();
        std::error_code error;
        if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, error)))
            return candidate;
    }
    throw std::runtime_error("Cannot find a free name beside " + target.string() + ".");
}

// A directory opened without following links and locked; false when another process holds the
// lock or it is not a directory.
bool lockDirectory(const std::filesystem::path &path, int &descriptor) {
    descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        ::close(descriptor);
        descriptor = -1;
        return false;
    }
    return true;
}

bool sameInode(int descriptor, const std::filesystem::path &path) {
    struct stat opened, named;
    return ::fstat(descriptor, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

// The hidden siblings of target that writers of the given tag made: ".<name>.<tag>-<hex>".
std::vector<std::filesystem::path> siblingsTagged(const std::filesystem::path &target, const char *tag) {
    std::vector<std::filesystem::path> found;
    const std::string prefix = siblingPrefix(target, tag);
    DIR *entries = ::opendir(parentOf(target).c_str());
    if (entries == nullptr)
        return found;
    while (dirent *entry = ::readdir(entries)) {
        const std::string_view name = entry->d_name;
        if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix &&
            name.substr(prefix.size()).find_first_not_of("0123456789abcdef") == std::string_view::npos)
            found.push_back(parentOf(target) / std::string(name));
    }
    ::closedir(entries);
    std::sort(found.begin(), found.end());
    return found;
}

// Removes a directory that no live writer or reader holds (a lock taken without waiting shows
// that); false when one holds it.
bool removeUnlessHeld(const std::filesystem::path &directory) {
    int descriptor = -1;
    if (!lockDirectory(directory, descriptor))
        return false;
    std::error_code error;
    if (sameInode(descriptor, directory))
        std::filesystem::remove_all(directory, error);
    ::close(descriptor);
    return true;
}

// Puts a previous version back when the target is missing (one that no live writer holds).
void restorePreviousVersion(const std::filesystem::path &target) {
    std::error_code error;
    for (const std::filesystem::path &sibling : siblingsTagged(target, replacedTag)) {
        int descriptor = -1;
        if (!lockDirectory(sibling, descriptor))
            continue;
        const bool restored = !std::filesystem::exists(std::filesystem::symlink_status(target, error)) &&
                              ::rename(sibling.c_str(), target.c_str()) == 0;
        ::close(descriptor);
        if (restored) {
            fsyncPath(parentOf(target));
            return;
        }
    }
}

// The target a hidden sibling name ".<target>.<tag>-<hex>" belongs to, and its tag; nullopt for
// any other name.
std::optional<std::pair<std::string, const char *>> siblingOwner(std::string_view name) {
    if (name.size() < 2 || name[0] != '.')
        return std::nullopt;
    for (const char *tag : {stagingTag, replacedTag}) {
        const std::string marker = std::string(".") + tag + "-";
        const size_t at = name.rfind(marker);
        if (at == std::string_view::npos || at < 2)
            continue;
        const std::string_view digits = name.substr(at + marker.size());
        if (digits.empty() || digits.find_first_not_of("0123456789abcdef") != std::string_view::npos)
            continue;
        return std::make_pair(std::string(name.substr(1, at - 1)), tag);
    }
    return std::nullopt;
}

// What a directory holds, for messages: its first few names.
std::string describeContents(const std::filesystem::path &directory) {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    std::string text;
    for (size_t i = 0; i < names.size() && i < 5; ++i)
        text += (i ? ", " : "") + names[i];
    if (names.size() > 5)
        text += " and " + std::to_string(names.size() - 5) + " more";
    return text;
}

}  // namespace

void recoverInterruptedReplacement(const std::filesystem::path &target) {
    if (target.empty() || target.filename().empty())
        return;
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(target, error)))
        restorePreviousVersion(target);
}

void removeStaleSiblings(const std::filesystem::path &target) {
    const std::filesystem::path parent = parentOf(target.filename().empty() ? target.parent_path() : target);
    std::vector<std::pair<std::filesystem::path, std::pair<std::string, const char *>>> found;
    if (DIR *entries = ::opendir(parent.c_str())) {
        while (dirent *entry = ::readdir(entries))
            if (std::optional<std::pair<std::string, const char *>> owner = siblingOwner(entry->d_name))
                found.emplace_back(parent / entry->d_name, std::move(owner.value()));
        ::closedir(entries);
    }
    std::error_code error;
    for (const auto &[sibling, owner] : found) {
        // A previous version whose target is missing is the only copy: recoverInterruptedReplacement
        // puts it back when its target is next read or written.
        if (owner.second == replacedTag &&
            !std::filesystem::exists(std::filesystem::symlink_status(parent / owner.first, error)))
            continue;
        removeUnlessHeld(sibling);
    }
}

DirectoryHandle openDirectoryForReading(const std::filesystem::path &path, std::string fileKind) {
    const std::filesystem::path target = path.filename().empty() ? path.parent_path() : path;
    std::error_code error;
    for (int attempt = 0;; ++attempt) {
        // A replacement on a file system that cannot exchange directories leaves no directory at
        // the path for a moment, its previous version beside it: wait for the new one.
        if (!std::filesystem::exists(std::filesystem::status(target, error)) && !target.filename().empty() &&
            !siblingsTagged(target, replacedTag).empty() && attempt < 5000) {
            recoverInterruptedReplacement(target);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        DirectoryHandle directory(path, fileKind);
        int locked;
        while ((locked = ::flock(directory.descriptor(), LOCK_SH)) != 0 && errno == EINTR) {
        }
        if (locked != 0)
            return directory;  // a file system without locks: read without one
        // The version locked must be the one still at the path: a writer may have put another in
        // its place between the open and the lock, and removed the one opened.
        struct stat opened, named;
        if (::fstat(directory.descriptor(), &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
            opened.st_dev == named.st_dev && opened.st_ino == named.st_ino)
            return directory;
        if (attempt >= 1000)
            throw std::runtime_error("'" + path.string() + "' is replaced too often to be read whole.");
    }
}

void releaseReadLock(const DirectoryHandle &directory) {
    if (directory.descriptor() >= 0)
        ::flock(directory.descriptor(), LOCK_UN);
}

AtomicDirectoryWriter::AtomicDirectoryWriter(std::filesystem::path target, DirectoryReplacement replacement)
    : _target(std::move(target)), _replacement(std::move(replacement)) {
    if (_target.empty())
        throw std::runtime_error("A directory name is required.");
    if (_target.filename().empty())
        _target = _target.parent_path();
    if (_target.filename() == "." || _target.filename() == ".." || _target.filename().empty())
        throw std::runtime_error("Cannot write a directory in place of " + _target.string() + ".");
    recoverInterruptedReplacement(_target);
    removeStaleSiblings(_target);
    checkReplaceable();
    for (int attempt = 0;; ++attempt) {
        _staging = uniqueSibling(_target, stagingTag);
        if (::mkdir(_staging.c_str(), 0700) != 0)
            throw std::runtime_error("Cannot create " + _staging.string() + ": " + errnoText());
        // Another writer's tidying may take a new directory before it is locked; then take another.
        try {
            DirectoryHandle handle(_staging);
            if (::flock(handle.descriptor(), LOCK_EX | LOCK_NB) == 0 && sameInode(handle.descriptor(), _staging)) {
                _stagingHandle = std::move(handle);
                break;
            }
        } catch (const std::exception &) {
        }
        if (attempt == 10)
            throw std::runtime_error("Cannot create a private directory beside " + _target.string() + ".");
    }
}

void AtomicDirectoryWriter::checkReplaceable() const {
    std::error_code error;
    std::filesystem::file_status status = std::filesystem::symlink_status(_target, error);
    if (!std::filesystem::exists(status))
        return;
    if (!std::filesystem::is_directory(status))
        throw std::runtime_error(_target.string() + " exists and is not a directory; it is not replaced.");
    const bool empty = std::filesystem::is_empty(_target, error) && !error;
    if (empty && _replacement.emptyDirectoryIsFree)
        return;
    if (!_replacement.overwrite)
        throw std::runtime_error("Directory " + _target.string() + " already exists; pass overwrite=True to replace it.");
    if (empty)
        return;
    std::string why;
    try {
        // Read from one version of the target: another writer may exchange it meanwhile.
        const std::string contents = openDirectoryForReading(_target, "files of " + _replacement.kind)
                                         .readFile(_replacement.descriptionFile, maxDescriptionBytes);
        if (_replacement.recognises && _replacement.recognises(contents))
            return;
        why = "its " + _replacement.descriptionFile + " does not describe one";
    } catch (const std::exception &) {
        why = "it has no readable " + _replacement.descriptionFile;
    }
    throw std::runtime_error("Directory " + _target.string() + " is not overwritten: it is not " + _replacement.kind +
                             " (" + why + "; it holds " + describeContents(_target) +
                             "). Remove it yourself or choose another directory.");
}

AtomicDirectoryWriter::~AtomicDirectoryWriter() {
    if (!_committed && !_staging.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(_staging, ignored);
    }
}

void AtomicDirectoryWriter::writeFile(const std::string &fileName, const std::string &contents) {
    if (!isPlainFileName(fileName))
        throw std::invalid_argument("Not a plain file name: " + fileName);
    std::filesystem::path path = _staging / fileName;
    int fd = ::openat(_stagingHandle.descriptor(), fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0644);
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
    _stagingHandle.sync();
    // What the target holds is checked again: it may have changed since the writer started.
    checkReplaceable();
    std::error_code error;
    const std::filesystem::path parent = parentOf(_target);
    if (!std::filesystem::exists(std::filesystem::symlink_status(_target, error))) {
        if (::rename(_staging.c_str(), _target.c_str()) != 0)
            throw std::runtime_error("Cannot move the new " + _target.string() + " into place: " + errnoText());
        _committed = true;
        // Readers lock the new directory from now on.
        _stagingHandle = DirectoryHandle();
        fsyncPath(parent);
        return;
    }
    // One step: the target is the old directory or the new one at every moment. The old one is
    // left under the private name and removed unless a reader still holds it; then a later
    // writer or load removes it.
    if (::renameat2(AT_FDCWD, _staging.c_str(), AT_FDCWD, _target.c_str(), RENAME_EXCHANGE) == 0) {
        _committed = true;
        _stagingHandle = DirectoryHandle();
        fsyncPath(parent);
        removeUnlessHeld(_staging);
        return;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        throw std::runtime_error("Cannot move the new " + _target.string() + " into place: " + errnoText());

    // A file system that cannot exchange: two renames, the old version locked under a private
    // name in between, so that recoverInterruptedReplacement puts it back if this process dies.
    // The lock waits for the readers of the old version to finish.
    int oldDescriptor = ::open(_target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int locked = -1;
    if (oldDescriptor >= 0)
        while ((locked = ::flock(oldDescriptor, LOCK_EX)) != 0 && errno == EINTR) {
        }
    if (locked != 0 || !sameInode(oldDescriptor, _target)) {
        if (oldDescriptor >= 0)
            ::close(oldDescriptor);
        throw std::runtime_error("Cannot move the old " + _target.string() + " aside: another writer replaced it.");
    }
    const std::filesystem::path previous = uniqueSibling(_target, replacedTag);
    if (::rename(_target.c_str(), previous.c_str()) != 0) {
        std::string message = "Cannot move the old " + _target.string() + " aside: " + errnoText();
        ::close(oldDescriptor);
        throw std::runtime_error(message);
    }
    if (::rename(_staging.c_str(), _target.c_str()) != 0) {
        std::string message = "Cannot move the new " + _target.string() + " into place: " + errnoText();
        ::rename(previous.c_str(), _target.c_str());
        ::close(oldDescriptor);
        throw std::runtime_error(message);
    }
    _committed = true;
    _stagingHandle = DirectoryHandle();
    fsyncPath(parent);
    std::filesystem::remove_all(previous, error);
    ::close(oldDescriptor);
}

}  // namespace KavoImplementation

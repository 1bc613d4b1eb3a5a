/*
 * Implements whole-file reads, atomic replacement, read-only mapping and sequential writing, all
 * relative to an open directory descriptor. Both DirectoryHandle::readFile and MappedFile open
 * through openRegularFile, which checks the name and then hands over to openRegularFileForReading.
 * Writes go through writeAll and syncDescriptor, which retry interrupted calls and turn other
 * errors into exceptions carrying the path. The handle types own their descriptor or mapping and
 * mark a moved-from object with -1 or null, so each resource is released once. An AppendFile is
 * appended to in order and then ended by finish(), after which it takes no more data.
 */
#include "Utilities/Files/DirectoryFiles.h"

#include "Utilities/Files/MappedReads.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

namespace KavoImplementation {
namespace {

std::string describeErrno(int error) { return std::strerror(error); }

[[noreturn]] void throwFileError(const std::string &what, const std::filesystem::path &path, int error) {
    throw std::runtime_error(what + " '" + path.string() + "': " + describeErrno(error));
}

void requirePlainName(std::string_view name) {
    if (!isPlainFileName(name))
        throw std::invalid_argument("'" + std::string(name) + "' is not a plain file name inside the directory");
}

void writeAll(int descriptor, const void *data, uint64_t numBytes, const std::filesystem::path &path) {
    const char *bytes = static_cast<const char *>(data);
    while (numBytes > 0) {
        ssize_t written = ::write(descriptor, bytes, numBytes > (1ull << 30) ? (1ull << 30) : numBytes);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            throwFileError("cannot write", path, errno);
        }
        bytes += written;
        numBytes -= static_cast<uint64_t>(written);
    }
}

void syncDescriptor(int descriptor, const std::filesystem::path &path) {
    while (::fsync(descriptor) != 0) {
        if (errno != EINTR)
            throwFileError("cannot sync", path, errno);
    }
}

int openRegularFile(const DirectoryHandle &directory, std::string_view name, struct stat &status) {
    requirePlainName(name);
    return openRegularFileForReading(directory.descriptor(), name, directory.path() / std::string(name),
                                     directory.fileKind(), status);
}

// Shared by isTemporaryOf and writeFileAtomically; the name built there and the pattern matched
// here must change together, or abandoned temporaries are no longer recognised.
constexpr std::string_view temporaryTag = ".tmp-";

// True for ".<name>.tmp-<digits>", the temporary sibling writeFileAtomically makes for name.
bool isTemporaryOf(std::string_view candidate, std::string_view name) {
    // For name "a.json" the prefix is 1 + 6 + 5 = 12 characters, so ".a.json.tmp-42" matches with
    // the digits "42". A candidate of just 12 characters has no digits and is refused, which also
    // keeps the substr calls below in range.
    const size_t prefix = 1 + name.size() + temporaryTag.size();
    if (candidate.size() <= prefix || candidate[0] != '.' || candidate.substr(1, name.size()) != name ||
        candidate.substr(1 + name.size(), temporaryTag.size()) != temporaryTag)
        return false;
    return candidate.substr(prefix).find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

// Does not check the name itself: callers must have passed it through isPlainFileName, since
// openat would otherwise accept separators or "..". On every throw the descriptor is already
// closed; on return it belongs to the caller.
int openRegularFileForReading(int directoryDescriptor,
                              std::string_view name,
                              const std::filesystem::path &displayPath,
                              std::string_view fileKind,
                              struct stat &status) {
    const std::string plain(name);
    int descriptor = ::openat(directoryDescriptor, plain.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        // With O_NOFOLLOW, open reports a symbolic link in the last component as ELOOP, which gets
        // its own message.
        if (errno == ELOOP)
            throw std::runtime_error("'" + displayPath.string() + "' is a symbolic link; " + std::string(fileKind) +
                                     " must be regular files");
        throwFileError("cannot open", displayPath, errno);
    }
    // Inspects the opened descriptor, not the name, so the type and size describe the very file
    // that will be read even if the name is replaced meanwhile.
    if (::fstat(descriptor, &status) != 0) {
        // Saved first because close() may overwrite errno.
        int error = errno;
        ::close(descriptor);
        throwFileError("cannot inspect", displayPath, error);
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(descriptor);
        throw std::runtime_error("'" + displayPath.string() + "' is not a regular file; " + std::string(fileKind) +
                                 " must be regular files");
    }
    // Reads of a regular file never block; the flag only kept the open from waiting.
    ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
    return descriptor;
}

std::string readRegularFile(const std::filesystem::path &path, uint64_t maxBytes, std::string_view fileKind) {
    // A path ending in a separator has an empty filename and is refused here, as is one ending in
    // "..".
    const std::string name = path.filename().string();
    if (!isPlainFileName(name))
        throw std::runtime_error("'" + path.string() + "' does not name a file");
    // A bare "model.json" has an empty parent path, which open() would reject, so the current
    // directory stands in for it.
    DirectoryHandle directory(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path(),
                              std::string(fileKind));
    return directory.readFile(name, maxBytes);
}

bool isPlainFileName(std::string_view name) {
    if (name.empty() || name.size() > 255 || name == "." || name == "..")
        return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// ---------------------------------------------------------------- DirectoryHandle

DirectoryHandle::DirectoryHandle(const std::filesystem::path &path, std::string fileKind)
    : _path(path), _fileKind(std::move(fileKind)) {
    _descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (_descriptor < 0)
        throwFileError("cannot open directory", path, errno);
}

DirectoryHandle::~DirectoryHandle() {
    if (_descriptor >= 0)
        ::close(_descriptor);
}

DirectoryHandle::DirectoryHandle(DirectoryHandle &&other) noexcept
    : _descriptor(other._descriptor), _path(std::move(other._path)), _fileKind(std::move(other._fileKind)) {
    // Leaves the source without a descriptor, so its destructor does not close the one now owned
    // here.
    other._descriptor = -1;
}

DirectoryHandle &DirectoryHandle::operator=(DirectoryHandle &&other) noexcept {
    if (this != &other) {
        if (_descriptor >= 0)
            ::close(_descriptor);
        _descriptor = other._descriptor;
        _path = std::move(other._path);
        _fileKind = std::move(other._fileKind);
        other._descriptor = -1;
    }
    return *this;
}

void DirectoryHandle::sync() const { syncDescriptor(_descriptor, _path); }

// Any failure of the lookup counts as absent, not just a missing name. A dangling link counts as
// present because the link itself is examined.
bool DirectoryHandle::contains(std::string_view name) const {
    requirePlainName(name);
    struct stat status;
    return ::fstatat(_descriptor, std::string(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// Best effort: an invalid name or a failed unlink is silently ignored, and the zero flag means a
// subdirectory is not removed.
void DirectoryHandle::removeFile(std::string_view name) const noexcept {
    if (isPlainFileName(name))
        ::unlinkat(_descriptor, std::string(name).c_str(), 0);
}

std::string DirectoryHandle::readFile(std::string_view name, uint64_t maxBytes) const {
    struct stat status;
    int descriptor = openRegularFile(*this, name, status);
    const std::filesystem::path path = _path / std::string(name);
    const uint64_t size = static_cast<uint64_t>(status.st_size);
    // Checked before the buffer is allocated, so an oversized file costs no memory. A file of
    // exactly maxBytes is accepted.
    if (size > maxBytes) {
        ::close(descriptor);
        throw std::runtime_error("'" + path.string() + "' is " + std::to_string(size) +
                                 " bytes long, more than the " + std::to_string(maxBytes) + " bytes allowed");
    }
    std::string content(size, '\0');
    uint64_t done = 0;
    while (done < size) {
        ssize_t got = ::read(descriptor, content.data() + done, size - done);
        if (got < 0 && errno == EINTR)
            continue;
        // A return of 0 means the file became shorter than the size taken at opening; it is
        // reported as EIO instead of returning a buffer padded with zeros. Bytes added after
        // opening are not read.
        if (got <= 0) {
            int error = got < 0 ? errno : EIO;
            ::close(descriptor);
            throwFileError("cannot read", path, error);
        }
        done += static_cast<uint64_t>(got);
    }
    ::close(descriptor);
    return content;
}

// A writer holds a lock on its temporary file for as long as it writes; a temporary that can be
// locked belongs to a writer that is gone.
void DirectoryHandle::removeStaleTemporaries(std::string_view name) const {
    // Opening "." gives the listing its own read position; a dup of _descriptor would share one,
    // and a second listing could start at the end. Once fdopendir succeeds, closedir closes this
    // descriptor too.
    int listing = ::openat(_descriptor, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return;
    DIR *entries = ::fdopendir(listing);
    if (entries == nullptr) {
        ::close(listing);
        return;
    }
    // Names are collected before any is unlinked, so the directory is not changed while readdir
    // walks it.
    std::vector<std::string> stale;
    while (dirent *entry = ::readdir(entries))
        if (isTemporaryOf(entry->d_name, name))
            stale.emplace_back(entry->d_name);
    ::closedir(entries);
    for (const std::string &candidate : stale) {
        int descriptor = ::openat(_descriptor, candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (descriptor < 0)
            continue;
        struct stat status;
        // The lock attempt does not wait: if a live writer holds the lock it fails and the file
        // stays. Errors here are skipped, since cleaning up must not stop the new write.
        if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && ::flock(descriptor, LOCK_EX | LOCK_NB) == 0)
            ::unlinkat(_descriptor, candidate.c_str(), 0);
        ::close(descriptor);
    }
}

// The order matters: content is synced before the rename, so the name cannot come to refer to data
// not yet stored, and the directory is synced last to make the rename itself durable. The
// temporary lives in the same directory because a rename is atomic only within one filesystem.
void DirectoryHandle::writeFileAtomically(std::string_view name, std::string_view content, mode_t mode) const {
    requirePlainName(name);
    // The temporary's name must stay a plain name, so a long name is shortened in it.
    const std::string_view stem = name.substr(0, 200);
    // Uses the shortened stem because that is what temporaries are named after. Names sharing
    // their first 200 bytes therefore look at each other's temporaries, and the lock tells which
    // are in use.
    removeStaleTemporaries(stem);
    std::random_device device;
    // Stays within the 255-byte limit: 1 + 200 + 5 plus two numbers of at most 10 digits each
    // gives 226.
    const std::string temporaryName = "." + std::string(stem) + std::string(temporaryTag) + std::to_string(device()) +
                                      std::to_string(::getpid());
    const std::filesystem::path temporaryPath = _path / temporaryName;
    int descriptor = ::openat(_descriptor, temporaryName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              mode);
    if (descriptor < 0)
        throwFileError("cannot create", temporaryPath, errno);
    try {
        // Marks the temporary as in use (see removeStaleTemporaries); released when it closes.
        ::flock(descriptor, LOCK_EX | LOCK_NB);
        writeAll(descriptor, content.data(), content.size(), temporaryPath);
        syncDescriptor(descriptor, temporaryPath);
        if (::renameat(_descriptor, temporaryName.c_str(), _descriptor, std::string(name).c_str()) != 0)
            throwFileError("cannot replace", _path / std::string(name), errno);
    } catch (...) {
        ::close(descriptor);
        ::unlinkat(_descriptor, temporaryName.c_str(), 0);
        throw;
    }
    ::close(descriptor);
    // Outside the try block because the rename has already happened: if this throws, the name
    // already holds the new content.
    sync();
}

// ---------------------------------------------------------------- MappedFile

MappedFile::MappedFile(const DirectoryHandle &directory, std::string_view name) : _name(name) {
    struct stat status;
    int descriptor = openRegularFile(directory, name, status);
    _size = static_cast<uint64_t>(status.st_size);
    // mmap refuses a length of zero, so an empty file keeps a null _data. A mapping outlives its
    // descriptor, which is why the descriptor can be closed at the end.
    if (_size > 0) {
        void *mapped = ::mmap(nullptr, _size, PROT_READ, MAP_PRIVATE, descriptor, 0);
        if (mapped == MAP_FAILED) {
            int error = errno;
            ::close(descriptor);
            _size = 0;
            throwFileError("cannot map", directory.path() / std::string(name), error);
        }
        _data = mapped;
    }
    ::close(descriptor);
}

MappedFile::~MappedFile() { release(); }

std::optional<std::string> MappedFile::sha256() const {
    // Carries the arguments through the void pointer, since readMappingGuarded takes a plain
    // function pointer and the lambda cannot capture.
    struct Hashing {
        Sha256 *hasher;
        const uint8_t *data;
        uint64_t numBytes;
    };
    Sha256 hasher;
    Hashing hashing{&hasher, data(), _size};
    const bool complete = readMappingGuarded(
        _data, _size,
        [](void *context) {
            const Hashing &h = *static_cast<const Hashing *>(context);
            h.hasher->update(h.data, h.numBytes);
        },
        &hashing);
    // The guarded read was abandoned partway by a jump out of the signal handler, so the hasher
    // holds an incomplete state and its digest must not be used.
    if (!complete)
        return std::nullopt;
    return hasher.hexDigest();
}

MappedFile::MappedFile(MappedFile &&other) noexcept
    : _data(other._data), _size(other._size), _name(std::move(other._name)) {
    other._data = nullptr;
    other._size = 0;
}

MappedFile &MappedFile::operator=(MappedFile &&other) noexcept {
    if (this != &other) {
        release();
        _data = other._data;
        _size = other._size;
        _name = std::move(other._name);
        other._data = nullptr;
        other._size = 0;
    }
    return *this;
}

// Can be called repeatedly: the members are reset, so a second call finds nothing to unmap.
void MappedFile::release() noexcept {
    if (_data != nullptr)
        ::munmap(_data, _size);
    _data = nullptr;
    _size = 0;
}

// ---------------------------------------------------------------- AppendFile

AppendFile::AppendFile(const DirectoryHandle &directory, std::string name) : _name(std::move(name)) {
    requirePlainName(_name);
    _descriptor = ::openat(directory.descriptor(), _name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           0644);
    if (_descriptor < 0)
        throwFileError("cannot create", directory.path() / _name, errno);
}

// Only closes the descriptor; cutting the reserved tail and syncing happen in finish().
AppendFile::~AppendFile() { closeDescriptor(); }

AppendFile::AppendFile(AppendFile &&other) noexcept
    : _descriptor(other._descriptor),
      _name(std::move(other._name)),
      _size(other._size),
      _reservedBytes(other._reservedBytes),
      _hash(std::move(other._hash)) {
    other._descriptor = -1;
}

AppendFile &AppendFile::operator=(AppendFile &&other) noexcept {
    if (this != &other) {
        closeDescriptor();
        _descriptor = other._descriptor;
        _name = std::move(other._name);
        _size = other._size;
        _reservedBytes = other._reservedBytes;
        _hash = std::move(other._hash);
        other._descriptor = -1;
    }
    return *this;
}

void AppendFile::closeDescriptor() noexcept {
    if (_descriptor >= 0)
        ::close(_descriptor);
    _descriptor = -1;
}

void AppendFile::append(const void *data, uint64_t numBytes) {
    if (_descriptor < 0)
        throw std::logic_error("file '" + _name + "' is already finished");
    if (numBytes == 0)
        return;
    writeAll(_descriptor, data, numBytes, _name);
    // Hash and size advance only once the whole block is written, so both cover the same bytes.
    _hash.update(data, numBytes);
    _size += numBytes;
}

void AppendFile::preallocate(uint64_t totalBytes) {
    if (_descriptor < 0 || totalBytes <= _size || totalBytes > static_cast<uint64_t>(INT64_MAX))
        return;
    // Extends the file's length but does not move the write position, so appends still start where
    // the last one ended. posix_fallocate returns its error directly; on failure _reservedBytes is
    // unchanged.
    if (::posix_fallocate(_descriptor, 0, static_cast<off_t>(totalBytes)) == 0)
        _reservedBytes = totalBytes;
}

std::string AppendFile::finish() {
    if (_descriptor < 0)
        throw std::logic_error("file '" + _name + "' is already finished");
    // After reserving 4096 bytes and appending 1000, the file is 4096 long and is cut back to 1000
    // here. If the appends reached or passed the reservation there is nothing to cut. This
    // precedes the sync so that the final length is stored as well.
    if (_reservedBytes > _size && ::ftruncate(_descriptor, static_cast<off_t>(_size)) != 0)
        throwFileError("cannot truncate", _name, errno);
    syncDescriptor(_descriptor, _name);
    closeDescriptor();
    return _hash.hexDigest();
}

}  // namespace KavoImplementation

#include "Utilities/Files/DirectoryFiles.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

namespace Kavo {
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

// Opens a regular file inside the directory for reading, refusing links and other file kinds.
int openRegularFile(const DirectoryHandle &directory, std::string_view name, struct stat &status) {
    requirePlainName(name);
    const std::filesystem::path path = directory.path() / std::string(name);
    int descriptor = ::openat(directory.descriptor(), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
        if (errno == ELOOP)
            throw std::runtime_error("'" + path.string() + "' is a symbolic link; dataset files must be regular files");
        throwFileError("cannot open", path, errno);
    }
    if (::fstat(descriptor, &status) != 0) {
        int error = errno;
        ::close(descriptor);
        throwFileError("cannot inspect", path, error);
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(descriptor);
        throw std::runtime_error("'" + path.string() + "' is not a regular file");
    }
    return descriptor;
}

}  // namespace

bool isPlainFileName(std::string_view name) {
    if (name.empty() || name.size() > 255 || name == "." || name == "..")
        return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// ---------------------------------------------------------------- DirectoryHandle

DirectoryHandle::DirectoryHandle(const std::filesystem::path &path) : _path(path) {
    _descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (_descriptor < 0)
        throwFileError("cannot open directory", path, errno);
}

DirectoryHandle::~DirectoryHandle() {
    if (_descriptor >= 0)
        ::close(_descriptor);
}

DirectoryHandle::DirectoryHandle(DirectoryHandle &&other) noexcept
    : _descriptor(other._descriptor), _path(std::move(other._path)) {
    other._descriptor = -1;
}

DirectoryHandle &DirectoryHandle::operator=(DirectoryHandle &&other) noexcept {
    if (this != &other) {
        if (_descriptor >= 0)
            ::close(_descriptor);
        _descriptor = other._descriptor;
        _path = std::move(other._path);
        other._descriptor = -1;
    }
    return *this;
}

void DirectoryHandle::sync() const { syncDescriptor(_descriptor, _path); }

bool DirectoryHandle::contains(std::string_view name) const {
    requirePlainName(name);
    struct stat status;
    return ::fstatat(_descriptor, std::string(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

void DirectoryHandle::removeFile(std::string_view name) const noexcept {
    if (isPlainFileName(name))
        ::unlinkat(_descriptor, std::string(name).c_str(), 0);
}

std::string DirectoryHandle::readFile(std::string_view name, uint64_t maxBytes) const {
    struct stat status;
    int descriptor = openRegularFile(*this, name, status);
    const std::filesystem::path path = _path / std::string(name);
    const uint64_t size = static_cast<uint64_t>(status.st_size);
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

void DirectoryHandle::writeFileAtomically(std::string_view name, std::string_view content) const {
    requirePlainName(name);
    std::random_device device;
    const std::string temporaryName =
        "." + std::string(name.substr(0, 200)) + ".tmp-" + std::to_string(device()) + std::to_string(::getpid());
    const std::filesystem::path temporaryPath = _path / temporaryName;
    int descriptor = ::openat(_descriptor, temporaryName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              0644);
    if (descriptor < 0)
        throwFileError("cannot create", temporaryPath, errno);
    try {
        writeAll(descriptor, content.data(), content.size(), temporaryPath);
        syncDescriptor(descriptor, temporaryPath);
    } catch (...) {
        ::close(descriptor);
        ::unlinkat(_descriptor, temporaryName.c_str(), 0);
        throw;
    }
    ::close(descriptor);
    if (::renameat(_descriptor, temporaryName.c_str(), _descriptor, std::string(name).c_str()) != 0) {
        int error = errno;
        ::unlinkat(_descriptor, temporaryName.c_str(), 0);
        throwFileError("cannot replace", _path / std::string(name), error);
    }
    sync();
}

// ---------------------------------------------------------------- MappedFile

MappedFile::MappedFile(const DirectoryHandle &directory, std::string_view name) {
    struct stat status;
    int descriptor = openRegularFile(directory, name, status);
    _size = static_cast<uint64_t>(status.st_size);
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

MappedFile::MappedFile(MappedFile &&other) noexcept : _data(other._data), _size(other._size) {
    other._data = nullptr;
    other._size = 0;
}

MappedFile &MappedFile::operator=(MappedFile &&other) noexcept {
    if (this != &other) {
        release();
        _data = other._data;
        _size = other._size;
        other._data = nullptr;
        other._size = 0;
    }
    return *this;
}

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
    _hash.update(data, numBytes);
    _size += numBytes;
}

void AppendFile::preallocate(uint64_t totalBytes) {
    if (_descriptor < 0 || totalBytes <= _size || totalBytes > static_cast<uint64_t>(INT64_MAX))
        return;
    if (::posix_fallocate(_descriptor, 0, static_cast<off_t>(totalBytes)) == 0)
        _reservedBytes = totalBytes;
}

std::string AppendFile::finish() {
    if (_descriptor < 0)
        throw std::logic_error("file '" + _name + "' is already finished");
    if (_reservedBytes > _size && ::ftruncate(_descriptor, static_cast<off_t>(_size)) != 0)
        throwFileError("cannot truncate", _name, errno);
    syncDescriptor(_descriptor, _name);
    closeDescriptor();
    return _hash.hexDigest();
}

}  // namespace Kavo

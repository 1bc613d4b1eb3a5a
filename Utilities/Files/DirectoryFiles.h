#pragma once

// File access confined to one directory: names are plain file names (no separators, no "." or
// "..") opened relative to the directory's descriptor without following symbolic links, so data
// read from a manifest can never reach a file outside the directory.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "Utilities/Files/Sha256.h"

namespace KavoImplementation {

// True for a non-empty name of at most 255 bytes without '/' or NUL that is not "." or "..".
bool isPlainFileName(std::string_view name);

// The one rule for every file a load reads: it is opened without following a symbolic link and
// without blocking (a FIFO in its place must not hang the reader), and anything but a regular
// file is refused with a message that names the file's kind ("files of a saved network", ...).
// Returns the open descriptor (blocking reads) and fills status.
int openRegularFileForReading(int directoryDescriptor,
                              std::string_view name,
                              const std::filesystem::path &displayPath,
                              std::string_view fileKind,
                              struct stat &status);
// A whole regular file at path of at most maxBytes, read under the rule above (the directories
// leading to it may be links; the file itself may not).
std::string readRegularFile(const std::filesystem::path &path, uint64_t maxBytes, std::string_view fileKind);

// An open directory; closing is automatic.
class DirectoryHandle {
   public:
    DirectoryHandle() = default;
    // Opens an existing directory (the path itself may be a symbolic link to one). fileKind names
    // what its files are in messages ("dataset files", "files of a saved network").
    explicit DirectoryHandle(const std::filesystem::path &path, std::string fileKind = "dataset files");
    ~DirectoryHandle();
    DirectoryHandle(DirectoryHandle &&other) noexcept;
    DirectoryHandle &operator=(DirectoryHandle &&other) noexcept;
    DirectoryHandle(const DirectoryHandle &) = delete;
    DirectoryHandle &operator=(const DirectoryHandle &) = delete;

    int descriptor() const { return _descriptor; }
    const std::filesystem::path &path() const { return _path; }
    const std::string &fileKind() const { return _fileKind; }
    // Flushes the directory entries (after a rename or a new file) to storage.
    void sync() const;
    // True when the plain name exists in the directory (as anything, links included).
    bool contains(std::string_view name) const;
    void removeFile(std::string_view name) const noexcept;
    // Reads a whole regular file that is at most maxBytes long.
    std::string readFile(std::string_view name, uint64_t maxBytes) const;
    // Writes content to a temporary sibling, syncs it, renames it over name and syncs the directory,
    // so that name holds either its old content or the new one, never a part. Temporary siblings
    // of the same name that a killed writer left are removed first.
    void writeFileAtomically(std::string_view name, std::string_view content, mode_t mode = 0644) const;

   private:
    void removeStaleTemporaries(std::string_view name) const;
    int _descriptor = -1;
    std::filesystem::path _path;
    std::string _fileKind;
};

// A read-only memory map of one regular file inside a directory; an empty file maps to nothing.
// Another process may shorten the file while it is mapped: read its bytes through copyFromMapping
// (MappedReads.h), which reports the loss where a plain read would end the process.
class MappedFile {
   public:
    MappedFile() = default;
    MappedFile(const DirectoryHandle &directory, std::string_view name);
    ~MappedFile();
    MappedFile(MappedFile &&other) noexcept;
    MappedFile &operator=(MappedFile &&other) noexcept;
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;

    const uint8_t *data() const { return static_cast<const uint8_t *>(_data); }
    uint64_t size() const { return _size; }
    const std::string &name() const { return _name; }
    // The digest of the mapped bytes; nullopt when the file shrank below them while being read.
    std::optional<std::string> sha256() const;

   private:
    void release() noexcept;
    void *_data = nullptr;
    uint64_t _size = 0;
    std::string _name;
};

// A new file created inside a directory (refusing an existing name) that is written sequentially;
// it keeps the running SHA-256 and size of what was written.
class AppendFile {
   public:
    AppendFile() = default;
    AppendFile(const DirectoryHandle &directory, std::string name);
    ~AppendFile();
    AppendFile(AppendFile &&other) noexcept;
    AppendFile &operator=(AppendFile &&other) noexcept;
    AppendFile(const AppendFile &) = delete;
    AppendFile &operator=(const AppendFile &) = delete;

    bool isOpen() const { return _descriptor >= 0; }
    const std::string &name() const { return _name; }
    uint64_t size() const { return _size; }
    void append(const void *data, uint64_t numBytes);
    // Reserves space for totalBytes (a hint; failure to reserve is not an error).
    void preallocate(uint64_t totalBytes);
    // Cuts reserved space beyond what was written, syncs the file and closes it; returns the digest.
    std::string finish();

   private:
    void closeDescriptor() noexcept;
    int _descriptor = -1;
    std::string _name;
    uint64_t _size = 0;
    uint64_t _reservedBytes = 0;
    Sha256 _hash;
};

}  // namespace KavoImplementation

#pragma once

#include <filesystem>
#include <string>

namespace Kavo {

// Writes a directory so that a reader finds either what was there before or the complete new
// directory, never a half-written one: files go into a private sibling directory that is
// fsynced and renamed into place on commit(). Without commit() the sibling is removed.
class AtomicDirectoryWriter {
   public:
    // Throws std::runtime_error when the target exists and overwrite is false, or when it exists
    // and is not a directory.
    AtomicDirectoryWriter(std::filesystem::path target, bool overwrite);
    ~AtomicDirectoryWriter();
    AtomicDirectoryWriter(const AtomicDirectoryWriter &) = delete;
    AtomicDirectoryWriter &operator=(const AtomicDirectoryWriter &) = delete;

    // Writes one file of the new directory (a plain name, no separators) and fsyncs it.
    void writeFile(const std::string &fileName, const std::string &contents);
    void commit();

   private:
    std::filesystem::path _target;
    std::filesystem::path _staging;
    bool _overwrite;
    bool _committed = false;
};

// The contents of a regular file; throws std::runtime_error naming the file when it cannot be read.
std::string readWholeFile(const std::filesystem::path &path);

}  // namespace Kavo

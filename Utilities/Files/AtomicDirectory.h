#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "Utilities/Files/DirectoryFiles.h"

namespace KavoImplementation {

// What an existing directory at a writer's target must be for the writer to replace it.
struct DirectoryReplacement {
    // Replace an existing directory of this kind (or an empty one); without it any existing
    // target is refused.
    bool overwrite = false;
    // An existing empty directory is taken even without overwrite.
    bool emptyDirectoryIsFree = false;
    // The kind in messages ("a saved Kavo network") and the file that shows it: a directory is of
    // the kind when that file is a regular file whose contents recognise() accepts.
    std::string kind;
    std::string descriptionFile;
    std::function<bool(const std::string &contents)> recognises;
};

// Writes a directory so that a reader finds either what was there before or the complete new
// directory, never a half-written one, even when the writing process is killed: files go into a
// private sibling directory that is fsynced and exchanged with the target in one step on commit()
// (renamed into place when there is no target). The writer holds a lock on its sibling for as
// long as it lives, so that others can tell a live writer's sibling from a killed one's. A reader
// that opened the target with openDirectoryForReading holds a shared lock on it: the old version
// that commit() exchanges away is removed only when no reader holds it, and otherwise left for a
// later writer or load (removeStaleSiblings). Without commit() the sibling is removed; the
// siblings of writers that were killed are removed by the next writer of the same target.
class AtomicDirectoryWriter {
   public:
    // Throws std::runtime_error when the target exists and may not be replaced (see
    // DirectoryReplacement), naming the path and what it holds.
    AtomicDirectoryWriter(std::filesystem::path target, DirectoryReplacement replacement);
    ~AtomicDirectoryWriter();
    AtomicDirectoryWriter(const AtomicDirectoryWriter &) = delete;
    AtomicDirectoryWriter &operator=(const AtomicDirectoryWriter &) = delete;

    // Writes one file of the new directory (a plain name, no separators) and fsyncs it.
    void writeFile(const std::string &fileName, const std::string &contents);
    // The new directory, for writers that create their files themselves.
    const DirectoryHandle &staging() const { return _stagingHandle; }
    void commit();

   private:
    void checkReplaceable() const;
    std::filesystem::path _target;
    DirectoryReplacement _replacement;
    std::filesystem::path _staging;
    // Open (and locked) for the writer's lifetime: the lock tells later writers it is in use.
    DirectoryHandle _stagingHandle;
    bool _committed = false;
};

// After a replacement that could not exchange directories in one step was interrupted, the
// target may be missing while its previous version waits beside it: puts that version back.
// Called before a target is read or written; does nothing in every other case.
void recoverInterruptedReplacement(const std::filesystem::path &target);

// Removes, in the directory that holds target, what writers of any target there left behind that
// nobody holds: the private directories of writers that are gone, and old versions that no reader
// holds. A previous version whose target is missing is kept (see above).
void removeStaleSiblings(const std::filesystem::path &target);

// Opens a directory that AtomicDirectoryWriters replace, to read several of its files as one
// version: the handle holds a shared lock on the version that is at path, which a writer's
// commit() does not remove while it is held, even after putting a new version in its place.
// Throws like DirectoryHandle when there is no directory at path.
DirectoryHandle openDirectoryForReading(const std::filesystem::path &path, std::string fileKind);
// Ends the lock of openDirectoryForReading before the handle closes.
void releaseReadLock(const DirectoryHandle &directory);

}  // namespace KavoImplementation

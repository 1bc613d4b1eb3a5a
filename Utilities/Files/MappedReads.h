#pragma once

// Reads of memory-mapped files that another process may shorten while they are mapped. A read of
// a mapped page past the file's new end raises SIGBUS; inside a guarded read that signal ends the
// read, which then reports failure, instead of ending the process. Faults at any other address,
// and faults outside guarded reads, go to the handler that was installed before.

#include <cstddef>
#include <cstdint>

namespace KavoImplementation {

// Puts the handler of guarded reads first again when a handler installed later (Python's
// faulthandler, say) took its place; that one then runs for every fault outside guarded reads.
// Readers call it when they start reading a mapping (open, a session, a snapshot).
void guardMappedReads();

// Copies numBytes from source (inside a mapping) to destination. False when a page of the source
// is no longer backed by the file; destination may then be partly written.
bool copyFromMapping(void *destination, const void *source, uint64_t numBytes) noexcept;

// Runs read(context), which reads only [begin, begin + numBytes) of a mapping. False when that
// read touched a page no longer backed by the file; it was then left where it faulted, so it
// must take no lock, allocate nothing and own nothing that needs destroying.
bool readMappingGuarded(const void *begin, uint64_t numBytes, void (*read)(void *context), void *context) noexcept;

}  // namespace KavoImplementation

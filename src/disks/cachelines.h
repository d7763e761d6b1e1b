// The room of read-cache lines (TCachedDisk), kept for the caches to come.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

// A line of bytes bytes for a cache, whose contents are undefined; raises
// EOutOfMemory when none can be had. A line of a size that tiles 2 MiB is cut
// from a block of 2 MiB that the system is asked to back with a huge page: a
// cache's lines of fresh small pages take a page fault for every 4 KiB on
// their first read (some four thousand for a save's 16 MiB cache, which on a
// virtual machine cost more than the reads), a huge page one for 2 MiB.
// Those blocks are never given back to the system, so what is kept is the
// most that caches held at once. Lines of other sizes are blocks of their
// own, kept up to a bound (TAlignedBufferPool).
//
// A line given back waits behind the others of its size before it goes out
// again and, built with AddressSanitizer, is poisoned meanwhile: a use of it
// after its cache let it go is reported. Any thread may take and give.
uint8_t* TakeCacheLine(size_t bytes);
// Keeps line, of bytes bytes, taken with TakeCacheLine, for the next cache.
void GiveCacheLine(uint8_t* line, size_t bytes) noexcept;

}  // namespace kv

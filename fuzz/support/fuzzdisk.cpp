/*
 * Serves fuzzer bytes as read-only disks without copying them. For the sparse disk, the
 * constructor parses the runs into index_, a list of sector numbers and byte pointers that is
 * sorted once and not changed afterwards. Block reads, the flat image and the sparse-file writer
 * take their sectors from it and leave the others zero. While tracing, reads also collect sector
 * numbers, which the destructor writes out. The second disk hands out a plain buffer by offset.
 */
#include "fuzzdisk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "engine/mountrefusals.h"
#include "foundation/byteorder.h"
#include "fuzzenv.h"

namespace kvfuzz {

TFuzzDisk::TFuzzDisk(const uint8_t* data, size_t size, uint64_t maxBytes) : kv::TDisk("TFuzzDisk") {
    const uint32_t blockSize = size > 0 ? kSector << (data[0] % 4) : kSector;
    uint64_t sectors = size >= 5 ? kv::GetLE32(data + 1) : 0;
    sectors = std::min<uint64_t>(sectors, maxBytes / kSector);
    // Rounds down to whole blocks, as the disk's size is set in blocks: with 2048-byte blocks
    // (four sectors each), 11 stated sectors become 8, so two blocks.
    sectors -= sectors % (blockSize / kSector);
    sectors_ = sectors;
    setBlockSize(blockSize);
    setBlockCount(sectors / (blockSize / kSector));
    setName("fuzz");
    if (const char* trace = ReadTracePath(); trace != nullptr) {
        tracePath_ = trace;
        if (tracePath_.ends_with('/')) {
            tracePath_ += std::to_string(size);
        }
    }

    size_t at = 5;
    // A run's header takes 6 bytes, so a shorter remainder ends the parsing; an input under 11
    // bytes has no run.
    while (at + 6 <= size) {
        const uint64_t first = kv::GetLE32(data + at);
        const uint32_t count = kv::GetLE16(data + at + 4);
        at += 6;
        for (uint32_t i = 0; i < count && at < size; ++i) {
            const size_t take = std::min<size_t>(kSector, size - at);
            // A sector past the disk's end is not listed, but its bytes are still stepped over, or
            // the next run's header would be read from the wrong place.
            if (first + i < sectors_) {
                const uint8_t* bytes = data + at;
                if (take < kSector) {
                    // Only the input's last sector can be short.
                    std::copy_n(data + at, take, tail_.begin());
                    // The index then points into this object, which is one reason the disk must
                    // not be copied.
                    bytes = tail_.data();
                }
                index_.emplace_back(first + i, bytes);
            }
            at += take;
        }
    }
    // A later run wins over an earlier one: of a sector's entries the last
    // stays.
    std::stable_sort(index_.begin(), index_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Going backwards, unique keeps the last entry of each sector and packs the kept ones at the
    // back. From (3,A) (5,B) (5,C) it keeps C and A in the last two slots, and base() marks where
    // they begin, so the erase drops the one slot before them.
    const auto last = std::unique(index_.rbegin(), index_.rend(),
                                  [](const auto& a, const auto& b) { return a.first == b.first; });
    index_.erase(index_.begin(), last.base());
}

TFuzzDisk::~TFuzzDisk() {
    // The refusals an automount noted for this disk outlive it (the program
    // keeps its disks): one entry per input then stays behind, and every
    // input that adds coverage is run again and leak-checked for it.
    kv::ClearMountRefusals(this);
    if (!tracePath_.empty() && !traced_.empty()) {
        std::ofstream out(tracePath_, std::ios::app);
        for (uint64_t number : traced_) {
            out << number << '\n';
        }
    }
}

const uint8_t* TFuzzDisk::sector(uint64_t number) const {
    const auto found = std::lower_bound(
        index_.begin(), index_.end(), number,
        [](const std::pair<uint64_t, const uint8_t*>& e, uint64_t n) { return e.first < n; });
    // The search stops at the first entry not below the number, which may be a later sector;
    // nullptr means the sector reads as zeros.
    return found == index_.end() || found->first != number ? nullptr : found->second;
}

std::vector<uint64_t> TFuzzDisk::listedSectors() const {
    std::vector<uint64_t> list;
    list.reserve(index_.size());
    for (const auto& entry : index_) {
        list.push_back(entry.first);
    }
    return list;
}

std::vector<uint8_t> TFuzzDisk::flatten(uint64_t maxBytes) const {
    std::vector<uint8_t> image(std::min(byteSize(), maxBytes), 0);
    for (const auto& [number, bytes] : index_) {
        // A sector that does not fit whole stays zero: with maxBytes 1000, sector 0 is copied and
        // sector 1, ending at 1024, is not.
        if ((number + 1) * kSector <= image.size()) {
            std::memcpy(image.data() + number * kSector, bytes, kSector);
        }
    }
    return image;
}

bool TFuzzDisk::readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) {
    const uint64_t perBlock = getBlockSize() / kSector;
    const uint64_t first = startBlock * perBlock;
    const uint64_t total = static_cast<uint64_t>(count) * perBlock;
    auto* out = static_cast<uint8_t*>(buffer);
    // One search is enough for the whole read: the index is ascending without duplicates, so next
    // only steps forward when its sector is reached.
    auto next = std::lower_bound(
        index_.begin(), index_.end(), first,
        [](const std::pair<uint64_t, const uint8_t*>& e, uint64_t n) { return e.first < n; });
    for (uint64_t i = 0; i < total; ++i) {
        const bool listed = next != index_.end() && next->first == first + i;
        if (listed && !tracePath_.empty()) {
            traced_.insert(first + i);
        }
        if (listed) {
            std::memcpy(out + i * kSector, next->second, kSector);
            ++next;
        } else {
            std::memset(out + i * kSector, 0, kSector);
        }
    }
    // A read past the end still fills the whole buffer, with zeros there, and then reports
    // failure.
    return first + total <= sectors_;
}

TMemoryDisk::TMemoryDisk(const uint8_t* data, size_t size, uint32_t blockSize)
    : kv::TDisk("TMemoryDisk"), bytes_(data) {
    setBlockSize(blockSize);
    setBlockCount(size / blockSize);
}

bool TMemoryDisk::readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) {
    // Compares by subtraction because startBlock + count could wrap; the first test keeps the
    // subtraction from going below zero.
    if (startBlock > getBlockCount() || count > getBlockCount() - startBlock) {
        std::abort();
    }
    std::copy_n(bytes_ + startBlock * getBlockSize(), static_cast<size_t>(count) * getBlockSize(),
                static_cast<uint8_t*>(buffer));
    return true;
}

bool WriteSparseFile(const TFuzzDisk& disk, const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    // Sets the full length first, so that ranges without a listed sector become holes that read as
    // zeros.
    bool ok = ::ftruncate(fd, static_cast<off_t>(disk.byteSize())) == 0;
    for (const uint64_t number : disk.listedSectors()) {
        // After a failure or a short write the remaining sectors are skipped, but the loop still
        // ends normally and the file is closed.
        ok = ok && ::pwrite(fd, disk.sector(number), kSector,
                            static_cast<off_t>(number * kSector)) == kSector;
    }
    ::close(fd);
    return ok;
}

}  // namespace kvfuzz

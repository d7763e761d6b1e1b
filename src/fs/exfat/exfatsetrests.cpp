#include "fs/exfat/exfatsetrests.h"

#include <algorithm>

#include "disks/disks.h"
#include "fs/exfat/exfatentries.h"
#include "fs/exfat/exfatvolume.h"

namespace kv {

namespace {

// A set holds at most this many secondary entries.
constexpr size_t kMaxSecondaries = 20;
// Rests tried for one set: a damaged medium may offer many that fit none.
constexpr size_t kMaxTries = 1024;

// Stream extension, file name and the other secondary types, in use or not.
bool isSecondary(uint8_t type) {
    return (type & 0x40) != 0;
}

size_t leadingSecondaries(const uint8_t* entries, size_t size) {
    size_t n = 0;
    while ((n + 1) * ExFATEntrySize <= size && isSecondary(entries[n * ExFATEntrySize])) {
        ++n;
    }
    return n;
}

}  // namespace

bool ExFATBeginsSetRest(const uint8_t* e) {
    const uint8_t type = e[0] | 0x80;
    if (type == 0xC1) {
        // Its flags are zero and it holds at least one character.
        return e[1] == 0 && (e[2] != 0 || e[3] != 0);
    }
    // A stream extension: a name length, and zero in its reserved bytes.
    return type == 0xC0 && e[2] == 0 && e[3] != 0 && e[6] == 0 && e[7] == 0 &&
           std::all_of(e + 16, e + 20, [](uint8_t b) { return b == 0; });
}

bool ExFATSetRestFits(const std::vector<uint8_t>& head, const uint8_t* rest, size_t restSize,
                      size_t count, uint16_t checksum, bool deleted) {
    if (head.empty() || count == 0 || restSize < count * ExFATEntrySize ||
        leadingSecondaries(rest, count * ExFATEntrySize) != count) {
        return false;
    }
    if (restSize >= (count + 1) * ExFATEntrySize && isSecondary(rest[count * ExFATEntrySize])) {
        return false;
    }
    std::vector<uint8_t> set(head);
    set.insert(set.end(), rest, rest + count * ExFATEntrySize);
    return ExFATEntrySetChecksum(set.data(), set.size(), deleted) == checksum;
}

TExFATSetRests::TExFATSetRests(TExFATVolume& v) {
    TDisk* disk = v.getDisk();
    const int64_t cs = v.superBlock->clustersize;
    const int64_t heap = v.clusterDiskOffset(2);
    if (disk == nullptr || cs <= 0) {
        return;
    }
    constexpr size_t span = (kMaxSecondaries + 1) * ExFATEntrySize;
    std::vector<int64_t> starts;
    for (const int64_t at : v.setRestSectors) {
        if (at >= heap && (at - heap) % cs == 0) {
            starts.push_back(at);
        }
    }
    for (const auto& s : v.sequences) {
        const int64_t inHeap = s->startOfs - heap;
        const int64_t start = s->startOfs - (inHeap >= 0 ? inHeap % cs : 0);
        if (inHeap >= 0 && s->startOfs - start <= static_cast<int64_t>(span)) {
            starts.push_back(start);
        }
    }
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    std::vector<uint8_t> entries(span);
    for (const int64_t start : starts) {
        const size_t n = static_cast<size_t>(
            std::min<int64_t>({static_cast<int64_t>(span), cs, disk->getSize() - start}));
        if (n < ExFATEntrySize || !disk->read(n, entries.data(), static_cast<uint64_t>(start))) {
            continue;
        }
        const size_t count = leadingSecondaries(entries.data(), n);
        if (count > 0 && count <= kMaxSecondaries) {
            rests_.push_back({start, count, {entries.begin(), entries.begin() + n}, false});
        }
    }
}

int64_t TExFATSetRests::take(const std::vector<uint8_t>& head, size_t count, uint16_t checksum,
                             bool deleted, int64_t after) {
    // A folder grows into clusters further on as the disk fills: its next
    // cluster is most often the nearest rest after its head.
    const auto split = std::lower_bound(rests_.begin(), rests_.end(), after,
                                        [](const TRest& r, int64_t ofs) { return r.ofs < ofs; });
    size_t tries = 0;
    auto fits = [&](TRest& r) {
        if (r.taken || r.count != count) {
            return false;
        }
        ++tries;
        r.taken =
            ExFATSetRestFits(head, r.entries.data(), r.entries.size(), count, checksum, deleted);
        return r.taken;
    };
    for (auto it = split; it != rests_.end() && tries < kMaxTries; ++it) {
        if (fits(*it)) {
            return it->ofs;
        }
    }
    for (auto it = split; it != rests_.begin() && tries < kMaxTries;) {
        if (fits(*--it)) {
            return it->ofs;
        }
    }
    return -1;
}

}  // namespace kv

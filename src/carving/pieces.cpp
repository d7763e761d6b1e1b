/*
 * Cuts a carved file into pieces around the whole files found inside it and reads such pieces back
 * as continuous bytes. The map gives each whole file's first and last byte, and the walks begin at
 * upper_bound(start), so a file at start itself does not count. The distances to those files
 * narrow the cluster sizes, and piecesAround turns one size into runs that TRunBytes can read. A
 * separate bounded set of joined ranges answers whether an offset is covered.
 */
#include "carving/pieces.h"

#include <algorithm>
#include <iterator>

#include "carving/datastream.h"

namespace kv {

namespace {

constexpr int64_t kLargestCluster = 65536;
constexpr int64_t kSmallestCluster = 512;

int64_t roundUp(int64_t value, int64_t step) {
    return (value + step - 1) / step * step;
}

}  // namespace

// With start 0, size 10000, cluster 4096 and a whole file at 4096 to 5000, the first piece is 0 to
// 4095 and the next begins at 8192. With keepLength it holds the 5904 bytes still left; without,
// it stops at end and holds 1808.
std::vector<TDiskRun> piecesAround(const TWholeFiles& whole, int64_t start, int64_t size,
                                   int64_t cluster, bool keepLength) {
    std::vector<TDiskRun> runs;
    const int64_t end = start + size;  // one past the file's last byte as it lies
    int64_t at = start;
    int64_t left = size;
    bool skipped = false;
    for (auto it = whole.upper_bound(start); it != whole.end(); ++it) {
        const auto [innerStart, innerStop] = *it;
        // This file begins inside one already skipped, or in the rest of its last cluster, so it
        // cuts nothing further.
        if (innerStart < at) {
            continue;
        }
        // With keepLength each skipped file pushes the end further on, so the bytes left decide,
        // not the fixed end.
        if (keepLength ? innerStart - at >= left : innerStart >= end) {
            break;
        }
        if (innerStart > at) {
            runs.push_back({at, innerStart - at});
            left -= innerStart - at;
        }
        // Clusters are counted from start, not from the disk's beginning.
        at = start + roundUp(innerStop + 1 - start, cluster);
        skipped = true;
    }
    // Empty means there was nothing to go around, which callers must tell from a list of pieces.
    if (!skipped) {
        return {};
    }
    if (keepLength) {
        if (left > 0) {
            runs.push_back({at, left});
        }
    } else if (at < end) {
        runs.push_back({at, end - at});
    }
    return runs;
}

std::vector<int64_t> clusterSizesToTry(const TWholeFiles& whole, int64_t start, int64_t end) {
    int64_t cluster = kLargestCluster;
    for (auto it = whole.upper_bound(start); it != whole.end() && it->first <= end; ++it) {
        // Halves until the size divides every distance: one of 12288 bytes brings 65536 down to
        // 4096, giving 4096, 2048, 1024 and 512. It stops at 512 even if that does not divide, so
        // the list is never empty and front() is valid.
        while (cluster > kSmallestCluster && (it->first - start) % cluster != 0) {
            cluster /= 2;
        }
    }
    std::vector<int64_t> sizes;
    for (; cluster >= kSmallestCluster; cluster /= 2) {
        sizes.push_back(cluster);
    }
    return sizes;
}

std::vector<int64_t> clusterSizesFor(const TWholeFiles& whole, int64_t start, int64_t size,
                                     bool keepLength) {
    static constexpr int32_t kRounds = 4;
    int64_t end = start + size - 1;
    std::vector<int64_t> sizes = clusterSizesToTry(whole, start, end);
    // The pieces reach further than the stated length, perhaps over more
    // whole files, whose distances then count too.
    for (int32_t round = 0; keepLength && round < kRounds; ++round) {
        const std::vector<TDiskRun> pieces = piecesAround(whole, start, size, sizes.front(), true);
        const int64_t reach = pieces.empty() ? end : pieces.back().start + pieces.back().length - 1;
        // A smaller cluster can move the reach again, so this repeats until it settles or the
        // rounds run out.
        if (reach == end) {
            break;
        }
        end = reach;
        sizes = clusterSizesToTry(whole, start, end);
    }
    return sizes;
}

int32_t wholeFilesInside(const TWholeFiles& whole, int64_t start, int64_t end) {
    int32_t count = 0;
    for (auto it = whole.upper_bound(start); it != whole.end() && it->first <= end; ++it) {
        ++count;
    }
    return count;
}

std::vector<int64_t> wholeFileOffsets(const TWholeFiles& whole, int64_t start, int64_t end) {
    std::vector<int64_t> offsets;
    for (auto it = whole.upper_bound(start); it != whole.end() && it->first <= end; ++it) {
        offsets.push_back(it->first - start);
    }
    return offsets;
}

int64_t wholeFileRunningPast(const TWholeFiles& whole, int64_t start, int64_t end) {
    for (auto it = whole.upper_bound(start); it != whole.end() && it->first <= end; ++it) {
        // A file whose last byte is exactly end still lies within.
        if (it->second > end) {
            return it->first;
        }
    }
    return -1;
}

void TCoveredRanges::add(int64_t first, int64_t last) {
    if (last < first) {
        return;
    }
    // Join the ranges that overlap or touch [first, last].
    auto from = ranges_.upper_bound(first);
    // Stored ranges neither overlap nor touch, so only the one just before can reach first. Adding
    // 10 to 19 between 0 to 9 and 20 to 29 leaves the single range 0 to 29.
    if (from != ranges_.begin() && std::prev(from)->second >= first - 1) {
        --from;
    }
    auto to = from;
    for (; to != ranges_.end() && to->first <= last + 1; ++to) {
        first = std::min(first, to->first);
        last = std::max(last, to->second);
    }
    // Going in where the joined ranges stood keeps the order that upper_bound relies on.
    ranges_.insert(ranges_.erase(from, to), {first, last});
    if (ranges_.size() > MaxRanges) {
        // The range lowest on the disk is given up, and covers then answers false for its offsets.
        ranges_.erase(ranges_.begin());
    }
}

bool TCoveredRanges::covers(int64_t offset) const {
    auto it = ranges_.upper_bound(offset);
    return it != ranges_.begin() && std::prev(it)->second >= offset;
}

TRunBytes::TRunBytes(TComfortDataStream& stream, std::vector<TDiskRun> runs)
    : stream_(stream), runs_(std::move(runs)) {
    for (const TDiskRun& run : runs_) {
        size_ += run.length;
    }
}

bool TRunBytes::read(int64_t offset, void* out, int64_t count) {
    if (offset < 0 || count < 0 || offset > size_ || count > size_ - offset) {
        return false;
    }
    auto* bytes = static_cast<uint8_t*>(out);
    int64_t runOffset = 0;
    for (const TDiskRun& run : runs_) {
        if (count == 0) {
            break;
        }
        // offset moves on with the bytes copied, so later runs are read from their beginning. With
        // runs of 4096 and 5904 bytes, 200 bytes from 4000 take 96 from the first and 104 from the
        // second.
        if (offset < runOffset + run.length) {
            const int64_t inside = offset - runOffset;
            int64_t part = std::min(count, run.length - inside);
            if (run.hole()) {
                std::fill(bytes, bytes + part, uint8_t{0});
                bytes += part;
                offset += part;
                count -= part;
                // Nothing is left for the read loop, since a hole has no place to seek to.
                part = 0;
            } else if (stream_.Seek(run.start + inside, TSeekOrigin::soBeginning) < 0) {
                return false;
            }
            while (part > 0) {
                const auto step = static_cast<int32_t>(std::min<int64_t>(part, 65536));
                if (stream_.Read(step, bytes) != step) {
                    // A short read fails the whole call, though out may already hold the bytes
                    // before it.
                    return false;
                }
                bytes += step;
                offset += step;
                count -= step;
                part -= step;
            }
        }
        runOffset += run.length;
    }
    return count == 0;
}

}  // namespace kv

// The assembly of one candidate layout from the member windows, and the
// file-system checks the probe scores it by (raidprobefs.cpp). Internal to
// the probe: only raidprobescore.cpp and raidprobefs.cpp include it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "disks/raidprobescore.h"
#include "disks/raidtypes.h"

// A loop that runs for each stripe unit or allocation unit of every layout
// scored, millions of times a probing, on several threads at once. Where
// the libraries are built for the fuzzer, its coverage counters (a byte per
// branch, shared by every thread) were bumped from every thread on each
// pass, and the threads' fight over those cache lines took more CPU than
// the loops' own work. Such loops are left out of that instrumentation:
// their branches are all taken within a layout's first units, and the
// checks around them keep it.
#if defined(__clang__)
#define KV_UNCOUNTED __attribute__((noinline, no_sanitize("coverage")))
#else
#define KV_UNCOUNTED
#endif

namespace kv::probe {

[[gnu::always_inline]] inline uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
[[gnu::always_inline]] inline uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
[[gnu::always_inline]] inline uint64_t le64(const uint8_t* p) {
    return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

inline bool isPowerOfTwo(uint64_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

// ---- The assembly of one layout ------------------------------------------------

class TAssembly {
public:
    TAssembly(const TProbeWindows& windows, const TRAIDParameters& params, int64_t limit)
        : w_(windows),
          p_(params),
          limit_(limit),
          parity_(params.parityRotation() != TParityRotation::none),
          bs_(windows.blockSize()),
          S_(params.stripeSectors()) {}

    int64_t limit() const { return limit_; }
    float entropy(int64_t block) const {
        float e = 0;
        forEachPiece(block, block + 1, [&](int64_t, int64_t, int slot, int64_t memberBlock) {
            e = slot < 0 ? 0.0F : w_.entropy(slot, parity_)[memberBlock];
        });
        return e;
    }
    // Every block of first .. first+count-1 is zeros. Inlined even
    // unoptimised, as the checks that call it: it runs for each allocation
    // unit of a file system, for every layout scored.
    [[gnu::always_inline]] bool zeroRange(int64_t first, int64_t count) const {
        if (zero_ == nullptr) {
            makeZeroMap();
        }
        return count <= 0 || std::memchr(zero_ + first, 0, static_cast<size_t>(count)) == nullptr;
    }

    // Calls visit (logical block, count, slot, member block) for each piece of
    // first .. end-1 that lies on one member in one stripe unit; slot -1 for
    // pieces that read as zeros.
    template <typename Visit>
    void forEachPiece(int64_t first, int64_t end, Visit&& visit) const {
        while (first < end) {
            const int64_t stripe = first / S_;
            const int64_t offs = first % S_;
            const int64_t k = std::min(end - first, S_ - offs);
            int32_t column = 0;
            int32_t parityColumn = 0;
            int64_t row = 0;
            p_.computeRowCol(stripe, column, row, parityColumn);
            const int slot = p_.diskOrder(column);
            const int64_t block = p_.getFirstSector(column) + row * S_ + offs;
            const bool inside =
                block >= 0 && block + k <= w_.blocks() && w_.data(slot, parity_) != nullptr;
            visit(first, k, inside ? slot : -1, block);
            first += k;
        }
    }

    // len bytes at a logical byte offset; false (and zeros) past the
    // assembled range.
    bool read(uint64_t offset, size_t len, uint8_t* out) const {
        const uint64_t end = offset + len;
        if (end < offset || end > static_cast<uint64_t>(limit_) * bs_) {
            if (len > 0) {
                std::memset(out, 0, len);  // an empty read may have no buffer
            }
            return false;
        }
        while (len > 0) {
            const auto block = static_cast<int64_t>(offset / bs_);
            const size_t within = offset % bs_;
            const size_t take = std::min<size_t>(len, bs_ - within);
            forEachPiece(block, block + 1, [&](int64_t, int64_t, int slot, int64_t memberBlock) {
                const uint8_t* from = slot < 0 ? nullptr : w_.block(slot, parity_, memberBlock);
                if (from == nullptr) {
                    std::memset(out, 0, take);
                } else {
                    std::memcpy(out, from + within, take);
                }
            });
            out += take;
            offset += take;
            len -= take;
        }
        return true;
    }

    // Whether len bytes at a logical byte offset lie inside the assembled
    // range (read gives them; past it, it gives zeros).
    bool covers(uint64_t offset, uint64_t len) const {
        const uint64_t end = offset + len;
        return end >= offset && end <= static_cast<uint64_t>(limit_) * bs_;
    }
    // The same bytes in a buffer kept for them, grown as needed: for the
    // tables of megabytes read for each layout scored, which in a buffer
    // made fresh each time cost more in new pages than in their reading.
    // Valid until the buffer is used again.
    std::span<const uint8_t> into(std::vector<uint8_t>& buffer, uint64_t offset, size_t len) const {
        if (buffer.size() < len) {
            buffer.resize(len);
        }
        read(offset, len, buffer.data());
        return {buffer.data(), len};
    }
    std::vector<uint8_t> bytes(uint64_t offset, size_t len) const {
        std::vector<uint8_t> out(len);
        read(offset, len, out.data());
        return out;
    }

    // Whether the allocation unit at a byte offset holds data: false for
    // zeros, true for data, and -1 (as int) past the assembled range.
    [[gnu::always_inline]] int unitHasData(uint64_t offset, uint64_t len) const {
        const uint64_t first = offset / bs_;
        const uint64_t end = (offset + len + bs_ - 1) / bs_;
        if (end > static_cast<uint64_t>(limit_)) {
            return -1;
        }
        return zeroRange(static_cast<int64_t>(first), static_cast<int64_t>(end - first)) ? 0 : 1;
    }

private:
    // The zero map, made on first use: only layouts that show a file system
    // need it. One map per thread, made again for each assembly: a fresh one
    // per layout cost more in new pages than its making. The pieces cover
    // it whole, so each byte is written once.
    void makeZeroMap() const {
        thread_local std::vector<uint8_t> map;
        map.resize(static_cast<size_t>(limit_));
        forEachPiece(0, limit_, [&](int64_t at, int64_t k, int slot, int64_t block) {
            if (slot >= 0) {
                std::memcpy(&map[static_cast<size_t>(at)], w_.zero(slot, parity_) + block,
                            static_cast<size_t>(k));
            } else {
                std::memset(&map[static_cast<size_t>(at)], 1, static_cast<size_t>(k));
            }
        });
        zero_ = map.data();
    }

    const TProbeWindows& w_;
    const TRAIDParameters& p_;
    int64_t limit_;
    bool parity_;
    uint32_t bs_;
    int64_t S_;
    // The zero map of this thread's assembly (see zeroRange): only one
    // assembly per thread uses it at a time.
    mutable const uint8_t* zero_ = nullptr;
};

// Checks passed and failed, by kind.
struct TTally {
    double pass = 0;
    double fail = 0;
    [[gnu::always_inline]] void check(bool ok) { ok ? ++pass : ++fail; }
    double rate() const { return (pass - fail) / (pass + fail + 1.0); }
};

struct TStructure {
    bool recognised = false;
    TTally allocation;  // allocation maps against the blocks holding data
    TTally records;     // structures found where other structures place them
    // Of the records, those that reach past the layout's first stripe unit.
    // Many wrong layouts read that unit as the right one does (it lies at
    // the start of the first member), so only structures that stay
    // consistent beyond it tell a layout from its neighbours.
    TTally beyond;
    uint64_t firstStripeBytes = 0;

    // A check of structures of which the farthest lies at logical byte
    // offset reach.
    void check(bool ok, uint64_t reach) {
        records.check(ok);
        if (reach >= firstStripeBytes) {
            beyond.check(ok);
        }
    }
};

// A file's last allocation unit past the file's end holds zeros where the
// file system wrote it on a clean disk; where a wrong layout shows the
// row's parity instead, the other units of the row show through. Only
// zeros count (for the layout): old data in the slack counts against none.
void checkFileTail(const TAssembly& a, TStructure& s, uint64_t unitOffset, uint64_t unitBytes,
                   uint64_t size);

// An allocation map says a unit is in use or free; a used unit that holds
// data, and a free unit that holds none, agree with it. Free units that hold
// data count against the layout; used units of zeros count neither way.
[[gnu::always_inline]] inline void checkUnit(const TAssembly& a, TStructure& s, bool used,
                                             uint64_t offset, uint64_t len, bool& past) {
    const int data = a.unitHasData(offset, len);
    if (data < 0) {
        past = true;
        return;
    }
    if (used && data == 1) {
        s.allocation.check(true);
    } else if (!used && data == 1) {
        s.allocation.check(false);
    }
}

// The file system at the assembled start (or in the first partition of a
// partition table there), checked; firstStripeBytes tells the checks that
// reach past the layout's first stripe unit.
TStructure findStructure(const TAssembly& a, uint64_t firstStripeBytes);

}  // namespace kv::probe

// The places of a file's content that a read handed back without the medium
// vouching for them: zeros for sectors that could not be read, or data a disk
// built from others cannot confirm. The disk names the blocks and the reason
// (TDisk::lastReadDoubts); the readers move them to the file's byte offsets,
// and the save names the file with them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv {

struct TByteDoubt {
    int64_t offset = 0;   // first byte in the file
    int64_t length = 0;   // bytes
    int64_t sectors = 0;  // disk blocks behind them
    std::string reason;   // "sectors could not be read"
    std::string bytes;    // "are zeros"

    int64_t end() const { return offset + length; }
};

class TByteDoubts {
public:
    // Adds bytes in doubt. A range that continues or overlaps the last one
    // for the same reason joins it; a range already held is not added again
    // (a file read twice at the same place).
    void add(const TByteDoubt& doubt);
    // Adds every range of other, moved by shift bytes.
    void addAll(const TByteDoubts& other, int64_t shift = 0);
    void clear() { ranges_.clear(); }
    // Drops what lies at or past limit (bytes a read took beyond the file's
    // end); a range cut keeps its share of the sectors.
    void cutAt(int64_t limit);
    bool empty() const { return ranges_.empty(); }
    // Bytes held by the ranges whose bytes are as told ("are zeros").
    int64_t lengthWhose(const std::string& bytes) const;
    const std::vector<TByteDoubt>& ranges() const { return ranges_; }

    // In words for the user, one clause per reason in the order met: "8
    // sectors could not be read: bytes 49152-53247 are zeros"; at most three
    // ranges each, then "and N more ranges (M sectors)". Empty without
    // doubts.
    std::string describe() const;

private:
    std::vector<TByteDoubt> ranges_;
};

}  // namespace kv

/*
 * Expands one compressed TIFF strip into bytes, either by LZW or by PackBits. The LZW side reads
 * codes one after another, writes each code's string to the output and adds at most one table
 * entry per code. Table size and code width depend on each other, so they are reset together at a
 * clear code. A decoder object serves one run, which hands its output away. PackBits needs no
 * state beyond its read position.
 */
#include "views/pictures/tiffcodecs.h"

#include <algorithm>

#include "views/pictures/fpimage.h"

namespace kv {

namespace {

constexpr uint32_t kClearCode = 256;
constexpr uint32_t kEndCode = 257;
constexpr uint32_t kFirstCode = 258;
// AddEntry refuses to extend a string longer than this, so the 32-bit length of an entry cannot
// wrap.
constexpr uint64_t kMaxString = 100000000;

// A string is stored as its last byte plus the code of the string before it, so an entry has a
// fixed size however long its string is.
class TLzwDecoder {
public:
    TLzwDecoder(const uint8_t* data, size_t size, uint64_t limit)
        : data_(data), size_(size), limit_(limit) {}

    std::vector<uint8_t> Run() {
        // Only a first guess at the size: 100 input bytes with a limit of 1000 reserve 200.
        out_.reserve(static_cast<size_t>(std::min<uint64_t>(2 * size_, limit_ + 1)));
        bool havePrevious = false;
        uint32_t previous = 0;
        // Output of exactly limit bytes still reads another code, normally the end code. The last
        // string may overshoot the limit.
        while (out_.size() <= limit_) {
            uint32_t code = NextCode();
            if (code == kEndCode) {
                break;
            }
            if (code == kClearCode) {
                table_.clear();
                width_ = 9;
                code = NextCode();
                if (code == kEndCode) {
                    break;
                }
                if (code == kClearCode) {
                    throw FPImageException("LZW code out of bounds");
                }
                // The table is empty here, so only a plain byte passes; a code from 258 up makes
                // Lookup throw.
                WriteString(code);
            } else if (!havePrevious) {
                // Data that does not begin with a clear code starts as if it did.
                WriteString(code);
            } else if (code < kFirstCode + table_.size()) {
                WriteString(code);
                // The new entry is the previous string plus the first byte of the one just
                // written.
                AddEntry(previous, FirstByte(code));
            } else if (code == kFirstCode + table_.size()) {
                // The code names the entry about to be made, so adding must precede writing. Codes
                // 65, 258 do this: the entry becomes "AA", then is written, giving "AAA".
                AddEntry(previous, FirstByte(previous));
                WriteString(code);
            } else {
                throw FPImageException("LZW code out of bounds");
            }
            previous = code;
            havePrevious = true;
        }
        return std::move(out_);
    }

private:
    struct Entry {
        uint32_t prefix;  // the code whose string this one extends
        uint32_t length;
        uint8_t first;
        uint8_t last;
    };

    uint32_t NextCode() {
        const size_t byte = static_cast<size_t>(bitPosition_ / 8);
        const int shift = static_cast<int>(bitPosition_ % 8);
        // A code has at least 9 bits and so touches two bytes or more; 12 bits at shift 7 end at
        // bit 19, within three. Bytes 80 00 at shift 0 give 0x800000 >> 15 = 256.
        const size_t need = width_ + shift <= 16 ? 2 : 3;
        if (byte + need > size_) {
            throw FPImageException("LZW stream overrun");
        }
        uint32_t window = (uint32_t{data_[byte]} << 16) | (uint32_t{data_[byte + 1]} << 8);
        if (need == 3) {
            window |= data_[byte + 2];
        }
        bitPosition_ += static_cast<uint64_t>(width_);
        return (window >> (24 - shift - width_)) & ((1u << width_) - 1);
    }

    const Entry& Lookup(uint32_t code) const {
        if (code < kFirstCode || code - kFirstCode >= table_.size()) {
            throw FPImageException("LZW code out of bounds");
        }
        return table_[code - kFirstCode];
    }

    uint32_t Length(uint32_t code) const { return code < 256 ? 1 : Lookup(code).length; }
    uint8_t FirstByte(uint32_t code) const {
        return code < 256 ? static_cast<uint8_t>(code) : Lookup(code).first;
    }

    void WriteString(uint32_t code) {
        if (code < 256) {
            out_.push_back(static_cast<uint8_t>(code));
            return;
        }
        // Lookup checks the code before the output grows.
        const uint32_t length = Lookup(code).length;
        const size_t end = out_.size() + length;
        out_.resize(end);
        size_t at = end;
        uint32_t current = code;
        // Fills from the back, since the chain runs from last byte to first. Each prefix is a
        // lower code that was valid when added, so the walk ends at a plain byte.
        while (current >= kFirstCode) {
            const Entry& e = table_[current - kFirstCode];
            out_[--at] = e.last;
            current = e.prefix;
        }
        out_[--at] = static_cast<uint8_t>(current);
    }

    void AddEntry(uint32_t previous, uint8_t last) {
        const uint64_t length = Length(previous);
        if (length > kMaxString) {
            throw FPImageException("invalid s1.count");
        }
        table_.push_back(
            Entry{previous, static_cast<uint32_t>(length + 1), FirstByte(previous), last});
        const size_t count = table_.size();
        // With 253 entries the next code to assign is 258 + 253 = 511, and the width already
        // becomes 10. Likewise 1023 and 2047 lead to 11 and 12 bits.
        if (count == 253 || count == 765 || count == 1789) {
            ++width_;
        } else if (count == 3837) {
            throw FPImageException("LZW too many codes");
        }
    }

    const uint8_t* data_;
    size_t size_;
    uint64_t limit_;
    uint64_t bitPosition_ = 0;
    int width_ = 9;
    std::vector<Entry> table_;
    std::vector<uint8_t> out_;
};

}  // namespace

std::vector<uint8_t> DecodeTiffLZW(const uint8_t* data, size_t size, uint64_t limit) {
    if (size == 0) {
        return {};
    }
    return TLzwDecoder(data, size, limit).Run();
}

std::vector<uint8_t> DecodeTiffPackBits(const uint8_t* data, size_t size, uint64_t limit) {
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i < size && out.size() < limit) {
        // The control byte is signed: 0 to 127 copies n + 1 bytes, -1 to -127 repeats the next
        // byte 1 - n times, -128 does nothing. FE AA is n = -2, three times AA.
        const auto n = static_cast<int8_t>(data[i++]);
        const uint64_t room = limit - out.size();
        if (n >= 0) {
            const size_t count = std::min<size_t>({size_t(n) + 1, size - i, room});
            out.insert(out.end(), data + i, data + i + count);
            // Steps over the whole literal even when it was cut short; passing the end just stops
            // the loop.
            i += static_cast<size_t>(n) + 1;
        } else if (n != -128 && i < size) {
            const size_t count = std::min<size_t>(size_t(1 - n), room);
            out.insert(out.end(), count, data[i++]);
        }
    }
    return out;
}

}  // namespace kv

// Hand-made TIFF files for the TIFF reader's tests: a writer of headers,
// directories and strips in either byte order, and an LZW encoder of
// chosen codes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "views/pictures/picturetest.h"

namespace kvtest {

struct TiffEntry {
    uint16_t tag;
    uint16_t type;  // 2 ASCII, 3 SHORT, 4 LONG, 5 RATIONAL
    std::vector<uint32_t> values;
    std::string text;
};

inline TiffEntry Short(uint16_t tag, std::vector<uint32_t> v) {
    return {tag, 3, std::move(v), {}};
}
inline TiffEntry Long(uint16_t tag, std::vector<uint32_t> v) {
    return {tag, 4, std::move(v), {}};
}
inline TiffEntry Ascii(uint16_t tag, std::string s) {
    return {tag, 2, {}, std::move(s)};
}

class TiffWriter {
public:
    explicit TiffWriter(bool bigEndian = false) : bigEndian_(bigEndian) {
        AddText(bytes, bigEndian ? "MM" : "II");
        Put16(42);
        Put32(0);
    }

    // Appends data (at an even offset) and returns its offset.
    uint32_t AddData(const Bytes& data) {
        if (bytes.size() % 2 == 1) {
            bytes.push_back(0);
        }
        const auto at = static_cast<uint32_t>(bytes.size());
        bytes.insert(bytes.end(), data.begin(), data.end());
        return at;
    }

    // Appends a directory, makes it the first when none is yet, and returns
    // its offset.
    uint32_t AddIfd(const std::vector<TiffEntry>& entries, uint32_t next = 0) {
        std::vector<Bytes> payloads;
        for (const TiffEntry& e : entries) {
            payloads.push_back(Encode(e));
        }
        std::vector<uint32_t> outside(entries.size(), 0);
        for (size_t i = 0; i < entries.size(); ++i) {
            if (payloads[i].size() > 4) {
                outside[i] = AddData(payloads[i]);
            }
        }
        const uint32_t at = AddData({});
        Put16(static_cast<uint32_t>(entries.size()));
        for (size_t i = 0; i < entries.size(); ++i) {
            const TiffEntry& e = entries[i];
            Put16(e.tag);
            Put16(e.type);
            Put32(e.type == 2 ? static_cast<uint32_t>(e.text.size() + 1)
                              : static_cast<uint32_t>(e.values.size() / (e.type == 5 ? 2 : 1)));
            if (payloads[i].size() > 4) {
                Put32(outside[i]);
            } else {
                Bytes field = payloads[i];
                field.resize(4, 0);
                bytes.insert(bytes.end(), field.begin(), field.end());
            }
        }
        Put32(next);
        if (first_ == 0) {
            first_ = at;
            SetFirst(at);
        }
        return at;
    }

    void SetFirst(uint32_t offset) { Patch32(4, offset); }
    void SetNext(uint32_t ifd, uint32_t next) {
        const uint32_t count =
            bigEndian_ ? (bytes[ifd] << 8 | bytes[ifd + 1]) : (bytes[ifd] | bytes[ifd + 1] << 8);
        Patch32(ifd + 2 + 12 * count, next);
    }

    Bytes bytes;

private:
    Bytes Encode(const TiffEntry& e) const {
        Bytes out;
        if (e.type == 2) {
            AddText(out, e.text);
            out.push_back(0);
            return out;
        }
        for (uint32_t v : e.values) {
            if (e.type == 3) {
                bigEndian_ ? AddBE16(out, v) : AddLE16(out, v);
            } else {
                bigEndian_ ? AddBE32(out, v) : AddLE32(out, v);
            }
        }
        return out;
    }
    void Put16(uint32_t v) { bigEndian_ ? AddBE16(bytes, v) : AddLE16(bytes, v); }
    void Put32(uint32_t v) { bigEndian_ ? AddBE32(bytes, v) : AddLE32(bytes, v); }
    void Patch32(size_t at, uint32_t v) {
        Bytes b;
        bigEndian_ ? AddBE32(b, v) : AddLE32(b, v);
        std::copy(b.begin(), b.end(), bytes.begin() + static_cast<long>(at));
    }

    bool bigEndian_;
    uint32_t first_ = 0;
};

// Writes TIFF LZW codes, most significant bit first, widening them as the
// decoder's table grows. Every code after the first following a clear adds
// one table entry.
class LzwCodeWriter {
public:
    void Code(uint32_t code) {
        bits_ = (bits_ << width_) | code;
        count_ += width_;
        while (count_ >= 8) {
            out_.push_back(static_cast<uint8_t>(bits_ >> (count_ - 8)));
            count_ -= 8;
        }
        if (code == 256) {
            width_ = 9;
            entries_ = -1;
        } else if (code != 257) {
            ++entries_;
            if (entries_ == 253 || entries_ == 765 || entries_ == 1789) {
                ++width_;
            }
        }
    }
    int Entries() const { return entries_; }
    // The codes written, the last byte padded with zero bits.
    Bytes Finish() {
        Bytes out = out_;
        if (count_ > 0) {
            out.push_back(static_cast<uint8_t>(bits_ << (8 - count_)));
        }
        return out;
    }

private:
    Bytes out_;
    uint64_t bits_ = 0;
    int count_ = 0;
    int width_ = 9;
    int entries_ = -1;
};

// Literal codes of the bytes, a clear code before them and often enough
// to keep the codes 9 bits wide, and the end code when asked.
inline Bytes LiteralTiffLzw(const Bytes& data, bool endCode = true) {
    LzwCodeWriter w;
    for (size_t i = 0; i < data.size(); ++i) {
        if (i % 200 == 0) {
            w.Code(256);
        }
        w.Code(data[i]);
    }
    if (endCode) {
        w.Code(257);
    }
    return w.Finish();
}

}  // namespace kvtest

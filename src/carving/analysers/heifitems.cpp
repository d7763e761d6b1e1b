#include "carving/analysers/heifitems.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "carving/streamanalyser.h"
#include "foundation/byteorder.h"
#include "foundation/format.h"

namespace kv {

namespace {

// An item location box larger than this is not read (real ones hold a few
// hundred pictures' extents in a few KiB).
constexpr int64_t kMostLocationBytes = int64_t{1} << 20;

struct TBoxAt {
    int64_t start = 0;
    int64_t payload = 0;
    int64_t end = 0;
    std::array<char, 4> type{};
};

// The box at pos within [pos, limit): false when its header is not there or
// its size does not fit.
bool readBox(TFileBytes& bytes, int64_t pos, int64_t limit, TBoxAt& box) {
    std::array<uint8_t, 16> header{};
    if (limit - pos < 8 || !bytes.read(pos, header.data(), 8)) {
        return false;
    }
    uint64_t size = GetBE32(header.data());
    int64_t headerSize = 8;
    if (size == 1) {
        if (limit - pos < 16 || !bytes.read(pos + 8, header.data() + 8, 8)) {
            return false;
        }
        size = GetBE64(header.data() + 8);
        headerSize = 16;
    }
    if (size < static_cast<uint64_t>(headerSize) || size > static_cast<uint64_t>(limit - pos)) {
        return false;
    }
    box = {pos, pos + headerSize, pos + static_cast<int64_t>(size), {}};
    std::copy_n(header.data() + 4, 4, box.type.begin());
    return true;
}

bool isType(const TBoxAt& box, const char* type) {
    return std::equal(box.type.begin(), box.type.end(), type);
}

// Reads big-endian fields of 0, 2, 4 or 8 bytes from a box's payload.
class TFieldReader {
public:
    explicit TFieldReader(const std::vector<uint8_t>& data) : data_(&data) {}
    bool read(int bytes, uint64_t& value) {
        if (bytes != 0 && bytes != 2 && bytes != 4 && bytes != 8) {
            return false;
        }
        if (at_ + static_cast<size_t>(bytes) > data_->size()) {
            return false;
        }
        value = 0;
        for (int i = 0; i < bytes; ++i) {
            value = (value << 8) | (*data_)[at_++];
        }
        return true;
    }

private:
    const std::vector<uint8_t>* data_;
    size_t at_ = 0;
};

// The furthest byte past the file's end that a picture's data placed in
// the file reaches; 0 when all lie in it, -1 when the locations do not hold.
int64_t locationsPastEnd(const std::vector<uint8_t>& iloc, int64_t fileSize) {
    TFieldReader in(iloc);
    uint64_t versionFlags = 0;
    uint64_t sizes = 0;
    uint64_t items = 0;
    if (!in.read(4, versionFlags) || !in.read(2, sizes)) {
        return -1;
    }
    const uint64_t version = versionFlags >> 24;
    const int offsetSize = static_cast<int>(sizes >> 12);
    const int lengthSize = static_cast<int>((sizes >> 8) & 0xF);
    const int baseSize = static_cast<int>((sizes >> 4) & 0xF);
    const int indexSize = version >= 1 ? static_cast<int>(sizes & 0xF) : 0;
    if (version > 2 || !in.read(version < 2 ? 2 : 4, items)) {
        return -1;
    }
    int64_t past = 0;
    for (uint64_t i = 0; i < items; ++i) {
        uint64_t id = 0;
        uint64_t method = 0;
        uint64_t reference = 0;
        uint64_t base = 0;
        uint64_t extents = 0;
        if (!in.read(version < 2 ? 2 : 4, id) || (version >= 1 && !in.read(2, method)) ||
            !in.read(2, reference) || !in.read(baseSize, base) || !in.read(2, extents)) {
            return -1;
        }
        // Only data placed at offsets of this file is judged (not data in
        // the meta box's own 'idat', nor in other files).
        const bool inFile = (method & 0xF) == 0 && reference == 0;
        for (uint64_t e = 0; e < extents; ++e) {
            uint64_t index = 0;
            uint64_t offset = 0;
            uint64_t length = 0;
            if (!in.read(indexSize, index) || !in.read(offsetSize, offset) ||
                !in.read(lengthSize, length)) {
                return -1;
            }
            uint64_t end = 0;
            if (__builtin_add_overflow(base, offset, &end) ||
                __builtin_add_overflow(end, length, &end)) {
                end = UINT64_MAX;
            }
            if (inFile && end > static_cast<uint64_t>(fileSize)) {
                past = std::max(past, static_cast<int64_t>(std::min<uint64_t>(end, INT64_MAX)));
            }
        }
    }
    return past;
}

}  // namespace

std::string heifItemsDoubt(TFileBytes& bytes) {
    const int64_t size = bytes.size();
    TBoxAt meta;
    for (int64_t pos = 0; !isType(meta, "meta"); pos = meta.end) {
        if (!readBox(bytes, pos, size, meta)) {
            return {};
        }
    }
    // A full box: version and flags, then its boxes, which fill it.
    TBoxAt child;
    TBoxAt iloc{-1, -1, -1, {}};
    for (int64_t pos = meta.payload + 4; pos < meta.end; pos = child.end) {
        if (!readBox(bytes, pos, meta.end, child)) {
            return Format(
                "its meta box (the index of its pictures) runs on into other bytes at byte %d of "
                "%d: the rest is likely elsewhere",
                pos, size);
        }
        if (isType(child, "iloc")) {
            iloc = child;
        }
    }
    if (iloc.start < 0 || iloc.end - iloc.payload > kMostLocationBytes) {
        return {};
    }
    std::vector<uint8_t> data(static_cast<size_t>(iloc.end - iloc.payload));
    if (!bytes.read(iloc.payload, data.data(), static_cast<int64_t>(data.size()))) {
        return {};
    }
    const int64_t past = locationsPastEnd(data, size);
    if (past < 0) {
        return Format(
            "its item locations ('iloc' at byte %d) do not hold: its meta box holds "
            "other bytes",
            iloc.start);
    }
    if (past > 0) {
        return Format(
            "its pictures' data run to byte %d, past its end at %d: the rest is likely "
            "elsewhere",
            past, size);
    }
    return {};
}

}  // namespace kv

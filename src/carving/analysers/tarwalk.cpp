#include "carving/analysers/tarwalk.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "carving/datastream.h"

namespace kv {

namespace {

constexpr int64_t kSizeField = 124;
constexpr int64_t kSizeLength = 12;
constexpr int64_t kChecksumField = 148;
constexpr int64_t kChecksumLength = 8;
constexpr int64_t kTypeField = 156;
constexpr int64_t kMagicField = 257;
// GNU's sparse members ('S'): whether further sparse maps, each a block of
// its own, follow the header before the member's data; the flag sits at the
// same place in a header and at 504 in each of those blocks.
constexpr int64_t kSparseMoreInHeader = 482;
constexpr int64_t kSparseMoreInMap = 504;
// 21 regions each: more than a walk follows keeps the end unknown.
constexpr int32_t kMaxSparseMaps = 4096;

// An octal number as tar writes it: leading spaces, digits, then a space or
// a zero byte (or the field's end); -1 for anything else.
int64_t octal(const uint8_t* field, int64_t length) {
    int64_t i = 0;
    while (i < length && field[i] == ' ') {
        ++i;
    }
    int64_t value = 0;
    int64_t digits = 0;
    for (; i < length && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
        value = value * 8 + (field[i] - '0');
    }
    if (digits == 0 || (i < length && field[i] != ' ' && field[i] != 0)) {
        return -1;
    }
    return value;
}

}  // namespace

int64_t TTarWalk::memberDataSize(const uint8_t* header, bool inside) {
    // After the first member, an old (version 7) header, which has no
    // mark, continues the archive as well.
    static constexpr uint8_t kNoMark[8] = {};
    if (std::memcmp(header + kMagicField, "ustar", 5) != 0 &&
        !(inside && std::memcmp(header + kMagicField, kNoMark, sizeof kNoMark) == 0)) {
        return -1;
    }
    // The checksum counts its own field as spaces; some systems' tar summed
    // the bytes as signed.
    int64_t sum = 0;
    int64_t signedSum = 0;
    for (int64_t i = 0; i < BlockSize; ++i) {
        const bool inField = i >= kChecksumField && i < kChecksumField + kChecksumLength;
        sum += inField ? ' ' : header[i];
        signedSum += inField ? ' ' : static_cast<int8_t>(header[i]);
    }
    const int64_t checksum = octal(header + kChecksumField, kChecksumLength);
    if (checksum != sum && checksum != signedSum) {
        return -1;
    }
    const int64_t size = octal(header + kSizeField, kSizeLength);
    if (size < 0) {
        return -1;  // also the base-256 form of very large members
    }
    // Links, devices, folders and pipes have no data blocks.
    const uint8_t type = header[kTypeField];
    return type >= '1' && type <= '6' ? 0 : size;
}

bool TTarWalk::isZero(const uint8_t* block, int64_t count) {
    return std::all_of(block, block + count, [](uint8_t b) { return b == 0; });
}

int64_t TTarWalk::withPadding(TComfortDataStream& stream, int64_t start, int64_t end) {
    const int64_t padded = (end - start + RecordSize - 1) / RecordSize * RecordSize;
    if (start + padded > stream.Size()) {
        return end - start;
    }
    for (int64_t at = end; at < start + padded; at += BlockSize) {
        stream.SetPosition(at);
        const uint8_t* block = stream.getData(static_cast<int32_t>(BlockSize));
        if (block == nullptr || !isZero(block, BlockSize)) {
            return end - start;
        }
    }
    return padded;
}

bool TTarWalk::pastSparseMaps(TComfortDataStream& stream, int64_t start, int64_t limit,
                              int64_t& at) {
    for (int32_t maps = 0; maps < kMaxSparseMaps; ++maps) {
        if (at - start + BlockSize > limit || at + BlockSize > stream.Size()) {
            return false;
        }
        stream.SetPosition(at);
        const uint8_t* map = stream.getData(static_cast<int32_t>(BlockSize));
        if (map == nullptr) {
            return false;
        }
        at += BlockSize;
        if (map[kSparseMoreInMap] == 0) {
            return true;
        }
    }
    return false;
}

int64_t TTarWalk::paxStatedSize(TComfortDataStream& stream, int64_t at, int64_t length) {
    static constexpr int64_t kMaxRecords = 65536;
    if (length <= 0 || length > kMaxRecords || at + length > stream.Size()) {
        return -1;
    }
    stream.SetPosition(at);
    const uint8_t* bytes = stream.getData(static_cast<int32_t>(length));
    if (bytes == nullptr) {
        return -1;
    }
    // Records "LENGTH KEY=VALUE\n", LENGTH counting the whole record.
    const std::string_view records(reinterpret_cast<const char*>(bytes),
                                   static_cast<size_t>(length));
    size_t pos = 0;
    while (pos < records.size()) {
        size_t recordLength = 0;
        size_t digits = pos;
        while (digits < records.size() && records[digits] >= '0' && records[digits] <= '9' &&
               digits - pos < 9) {
            recordLength = recordLength * 10 + static_cast<size_t>(records[digits] - '0');
            ++digits;
        }
        if (digits == pos || digits >= records.size() || records[digits] != ' ' ||
            recordLength <= digits - pos + 1 || recordLength > records.size() - pos) {
            return -1;
        }
        const std::string_view record = records.substr(digits + 1, pos + recordLength - digits - 1);
        static constexpr std::string_view kSize = "size=";
        if (record.starts_with(kSize) && record.ends_with('\n')) {
            const std::string_view value =
                record.substr(kSize.size(), record.size() - kSize.size() - 1);
            int64_t size = 0;
            if (value.empty() || value.size() > 18) {
                return -1;
            }
            for (const char c : value) {
                if (c < '0' || c > '9') {
                    return -1;
                }
                size = size * 10 + (c - '0');
            }
            return size;
        }
        pos += recordLength;
    }
    return -1;
}

bool TTarWalk::metBefore(int64_t header) const {
    return std::binary_search(unendedHeaders_.begin(), unendedHeaders_.end(), header);
}

int64_t TTarWalk::archiveSize(TComfortDataStream& stream, int64_t start, int64_t limit) {
    std::vector<int64_t> headers;
    int64_t at = start;
    int64_t size = 0;
    int64_t paxSize = -1;
    brokenOff_ = false;
    for (;;) {
        if (at - start + 2 * BlockSize > limit || metBefore(at) || headers.size() >= MaxMembers) {
            break;
        }
        stream.SetPosition(at);
        const uint8_t* block = at + 2 * BlockSize > stream.Size()
                                   ? nullptr
                                   : stream.getData(static_cast<int32_t>(2 * BlockSize));
        if (block == nullptr) {
            brokenOff_ = true;
            break;
        }
        if (isZero(block, 2 * BlockSize)) {
            size = withPadding(stream, start, at + 2 * BlockSize);
            break;
        }
        int64_t data = memberDataSize(block, !headers.empty());
        if (data < 0) {
            brokenOff_ = true;
            break;
        }
        headers.push_back(at);
        const uint8_t type = block[kTypeField];
        const bool sparseMaps = type == 'S' && block[kSparseMoreInHeader] != 0;
        if (type == 'x') {
            // A pax header's records may state the next member's size.
            paxSize = paxStatedSize(stream, at + BlockSize, data);
        } else if (type != 'g' && paxSize >= 0) {
            data = type >= '1' && type <= '6' ? 0 : paxSize;
            paxSize = -1;
        }
        at += BlockSize;
        if (sparseMaps && !pastSparseMaps(stream, start, limit, at)) {
            brokenOff_ = at + BlockSize > stream.Size();
            break;
        }
        at += (data + BlockSize - 1) / BlockSize * BlockSize;
    }
    walked_ = 0;
    headers_ = headers;
    if (size == 0 && !headers.empty()) {
        walked_ = std::min(at, stream.Size()) - start;
        unendedHeaders_ = std::move(headers);
    }
    return size > limit ? 0 : size;
}

}  // namespace kv

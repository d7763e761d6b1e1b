#include "carving/analysers/jp2boxes.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "carving/streamanalyser.h"
#include "foundation/byteorder.h"

namespace kv {

namespace {

constexpr std::string_view kNoCodestreamBox =
    "its boxes end before its codestream box ('jp2c'): it is likely in pieces";
constexpr std::string_view kCodestreamAstray =
    "its codestream does not end where its box does: it is likely in pieces";

}  // namespace

std::string jp2BoxesDoubt(TFileBytes& bytes) {
    static constexpr int64_t kHeader = 8;
    for (int64_t at = 0; at + kHeader <= bytes.size();) {
        uint8_t header[16] = {};
        if (!bytes.read(at, header, kHeader)) {
            break;
        }
        int64_t length = GetBE32(header);
        int64_t headerSize = kHeader;
        if (length == 1) {
            if (!bytes.read(at + kHeader, header + kHeader, 8)) {
                break;
            }
            length = static_cast<int64_t>(GetBE64(header + kHeader) & INT64_MAX);
            headerSize = 16;
        }
        const bool codestream = std::memcmp(header + 4, "jp2c", 4) == 0;
        if (length == 0 && codestream) {
            return {};  // it runs to the file's end: nothing to check it by
        }
        if (length < headerSize || length > bytes.size() - at) {
            break;
        }
        if (codestream) {
            uint8_t first[2] = {};
            uint8_t last[2] = {};
            const bool marked = length >= headerSize + 4 && bytes.read(at + headerSize, first, 2) &&
                                bytes.read(at + length - 2, last, 2) && first[0] == 0xFF &&
                                first[1] == 0x4F && last[0] == 0xFF && last[1] == 0xD9;
            return marked ? std::string() : std::string(kCodestreamAstray);
        }
        at += length;
    }
    return std::string(kNoCodestreamBox);
}

}  // namespace kv

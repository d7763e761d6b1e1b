/*
 * Looks through the samples of an AU file for a sector that cannot be sound, a sign that foreign
 * bytes follow a cut. auSamplesDoubt takes the sample range and the encoding from the header,
 * reads whole sectors in pieces and reports the first one that is text or, for some encodings,
 * zeros. An empty result means that nothing was found or that a read failed.
 */
#include "carving/analysers/ausamples.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "carving/streamanalyser.h"
#include "foundation/byteorder.h"
#include "foundation/format.h"

namespace kv {

namespace {

constexpr int64_t kAuHeader = 24;
constexpr int64_t kAuSector = 512;
// The samples read this much at a time.
constexpr int64_t kAuPiece = 64 << 10;
constexpr uint32_t kAuMuLaw = 1;
constexpr uint32_t kAuALaw = 27;

// One byte outside printable ASCII, tab and line ends rules text out, and at least one line feed
// is required.
bool textSector(const uint8_t* bytes, int64_t count) {
    return std::all_of(bytes, bytes + count,
                       [](uint8_t b) {
                           return (b >= 0x20 && b < 0x7F) || b == '\n' || b == '\r' || b == '\t';
                       }) &&
           std::find(bytes, bytes + count, uint8_t{'\n'}) != bytes + count;
}

bool zeroSector(const uint8_t* bytes, int64_t count) {
    return std::all_of(bytes, bytes + count, [](uint8_t b) { return b == 0; });
}

}  // namespace

std::string auSamplesDoubt(TFileBytes& bytes) {
    std::array<uint8_t, kAuHeader> header{};
    if (!bytes.read(0, header.data(), kAuHeader)) {
        return {};
    }
    const int64_t dataOffset = GetBE32(header.data() + 4);
    const uint32_t encoding = GetBE32(header.data() + 12);
    // Silence is FF in mu-law and D5 in A-law, so a run of zeros is no pause there. In linear
    // samples it is, so zeros count only for these two.
    const bool companded = encoding == kAuMuLaw || encoding == kAuALaw;
    // The sum is taken in 64 bits and capped at the file's size, so a stated length of FFFFFFFF
    // cannot lead past the end.
    const int64_t end =
        std::min(bytes.size(), dataOffset + static_cast<int64_t>(GetBE32(header.data() + 8)));
    // The sectors wholly among the samples: where a file system puts the
    // bytes that follow a cut.
    std::vector<uint8_t> piece;
    // Rounded up to a sector: samples from byte 24 are checked from byte 512 on.
    for (int64_t at = (dataOffset + kAuSector - 1) / kAuSector * kAuSector;
         at + kAuSector <= end;) {
        // Whole sectors only, and at least one by the loop's condition: with at 512 and end 1500,
        // count is 512 and the last 476 bytes stay unchecked.
        const int64_t count = std::min(kAuPiece, (end - at) / kAuSector * kAuSector);
        piece.resize(static_cast<size_t>(count));
        if (!bytes.read(at, piece.data(), count)) {
            return {};
        }
        for (int64_t sector = 0; sector < count; sector += kAuSector) {
            const uint8_t* samples = piece.data() + sector;
            const char* what = textSector(samples, kAuSector)                ? "plain text"
                               : companded && zeroSector(samples, kAuSector) ? "zeros"
                                                                             : nullptr;
            if (what != nullptr) {
                return Format(
                    "its samples from byte %d are %s, no sound of its encoding: it is likely cut "
                    "before them, the rest not its own",
                    at + sector, what);
            }
        }
        at += count;
    }
    return {};
}

}  // namespace kv

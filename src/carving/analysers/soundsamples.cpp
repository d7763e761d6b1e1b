#include "carving/analysers/soundsamples.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "carving/streamanalyser.h"
#include "foundation/byteorder.h"
#include "foundation/format.h"

namespace kv {

namespace {

constexpr int64_t kAuHeader = 24;
constexpr uint32_t kAuMuLaw = 1;
constexpr uint32_t kAuALaw = 27;
constexpr int64_t kRiffHeader = 12;
constexpr int64_t kRiffChunkHead = 8;
constexpr uint16_t kWavALaw = 6;
constexpr uint16_t kWavMuLaw = 7;
// Chunks before the samples, walked at most.
constexpr int32_t kRiffMostChunks = 64;
constexpr int64_t kSoundSector = 512;
// The samples read this much at a time.
constexpr int64_t kSoundPiece = 64 << 10;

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

// Why the samples in [from, to) of bytes are not all the file's: the first
// sector wholly among them that holds text, or zeros where the encoding is
// companded. The sectors are where a file system puts the bytes that follow
// a cut; a file begins at one.
std::string samplesDoubt(TFileBytes& bytes, int64_t from, int64_t to, bool companded) {
    to = std::min(to, bytes.size());
    std::vector<uint8_t> piece;
    for (int64_t at = (from + kSoundSector - 1) / kSoundSector * kSoundSector;
         at + kSoundSector <= to;) {
        const int64_t count = std::min(kSoundPiece, (to - at) / kSoundSector * kSoundSector);
        piece.resize(static_cast<size_t>(count));
        if (!bytes.read(at, piece.data(), count)) {
            return {};
        }
        for (int64_t sector = 0; sector < count; sector += kSoundSector) {
            const uint8_t* samples = piece.data() + sector;
            const char* what = textSector(samples, kSoundSector)                ? "plain text"
                               : companded && zeroSector(samples, kSoundSector) ? "zeros"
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

}  // namespace

std::string auSamplesDoubt(TFileBytes& bytes) {
    std::array<uint8_t, kAuHeader> header{};
    if (!bytes.read(0, header.data(), kAuHeader)) {
        return {};
    }
    const int64_t dataOffset = GetBE32(header.data() + 4);
    const uint32_t encoding = GetBE32(header.data() + 12);
    return samplesDoubt(bytes, dataOffset, dataOffset + GetBE32(header.data() + 8),
                        encoding == kAuMuLaw || encoding == kAuALaw);
}

std::string wavSamplesDoubt(TFileBytes& bytes) {
    std::array<uint8_t, kRiffHeader> header{};
    if (!bytes.read(0, header.data(), kRiffHeader) || std::memcmp(header.data(), "RIFF", 4) != 0) {
        return {};
    }
    // The format chunk names the encoding; the data chunk holds the samples.
    uint16_t format = 0;
    int64_t at = kRiffHeader;
    for (int32_t chunks = 0; chunks < kRiffMostChunks; ++chunks) {
        std::array<uint8_t, kRiffChunkHead + 2> chunk{};
        if (!bytes.read(at, chunk.data(), kRiffChunkHead)) {
            return {};
        }
        const int64_t size = GetLE32(chunk.data() + 4);
        if (std::memcmp(chunk.data(), "fmt ", 4) == 0 && size >= 2 &&
            bytes.read(at + kRiffChunkHead, chunk.data() + kRiffChunkHead, 2)) {
            format = GetLE16(chunk.data() + kRiffChunkHead);
        } else if (std::memcmp(chunk.data(), "data", 4) == 0) {
            return format == 0
                       ? std::string()
                       : samplesDoubt(bytes, at + kRiffChunkHead, at + kRiffChunkHead + size,
                                      format == kWavMuLaw || format == kWavALaw);
        }
        at += kRiffChunkHead + size + (size & 1);
    }
    return {};
}

}  // namespace kv

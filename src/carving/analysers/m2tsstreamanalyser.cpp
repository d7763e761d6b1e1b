#include "carving/analysers/m2tsstreamanalyser.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "carving/datastream.h"
#include "carving/sigmatcher.h"

namespace kv {

namespace {

constexpr uint8_t kSync = 0x47;
constexpr int64_t kTransportPacket = 188;
constexpr int64_t kAvchdPacket = 192;
// The bytes searched for the first four sync bytes.
constexpr uint16_t kProbeSize = 768;
constexpr int kSyncsNeeded = 4;
constexpr int64_t kTimeStampSize = 4;

bool isStride(int64_t stride) {
    return stride == kTransportPacket || stride == kAvchdPacket;
}

// Four sync bytes, one packet apart, the first at offset first.
void addSyncSignature(TSigMatcher& matcher, uint8_t analyserIndex, int32_t first, int32_t packet) {
    std::vector<std::vector<uint8_t>> parts;
    std::vector<int32_t> offsets;
    for (int32_t i = 0; i < kSyncsNeeded; ++i) {
        parts.push_back({kSync});
        offsets.push_back(first + i * packet);
    }
    matcher.AddSignatureByteParts(analyserIndex, parts, offsets);
}

}  // namespace

const TStreamAnalyserRow& m2tsStreamAnalyserRow() {
    static const TStreamAnalyserRow row{
        "TM2TSStreamAnalyser",
        {{"video/m2ts", "m2ts", "ico_video", "AVCHD video container (M2TS)"}},
        [](TRecovery*, const std::string&) { return std::make_unique<TM2TSStreamAnalyser>(); }};
    return row;
}

TM2TSStreamAnalyser::TM2TSStreamAnalyser() : TStreamAnalyser("TM2TSStreamAnalyser") {
    AddMimeEntries(m2tsStreamAnalyserRow().mimeEntries);
}

void TM2TSStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) {
    // An M2TS packet holds its sync byte after a 4-byte time stamp, so a
    // stream that starts a block has it at offset 4.
    addSyncSignature(matcher, analyserIndex, 4, static_cast<int32_t>(kTransportPacket));
    addSyncSignature(matcher, analyserIndex, 4, static_cast<int32_t>(kAvchdPacket));
    // A plain transport stream starts with its sync byte: without this one it
    // would be found only where a later packet happens to sit at offset 4 of
    // a block, and everything before that would be lost.
    addSyncSignature(matcher, analyserIndex, 0, static_cast<int32_t>(kTransportPacket));
}

bool TM2TSStreamAnalyser::Analyse(TComfortDataStream& stream, TAnalyseResult& result) {
    const int64_t start = stream.Position();
    // Looked at where the stream holds it: the analyser is tried at every
    // block of a scan without the signature pre-selection, and a copy made
    // there cost more than the search.
    const uint8_t* probe = stream.getData(kProbeSize);
    if (probe == nullptr) {
        return false;
    }
    std::array<int64_t, kSyncsNeeded> syncs{};
    int found = 0;
    int64_t stride = 0;
    for (size_t i = 0; i < kProbeSize && found < kSyncsNeeded; ++i) {
        // The sync bytes are sought with memchr, not byte by byte: at most
        // blocks none is there.
        const void* next = std::memchr(probe + i, kSync, kProbeSize - i);
        if (next == nullptr) {
            break;
        }
        i = static_cast<size_t>(static_cast<const uint8_t*>(next) - probe);
        syncs[static_cast<size_t>(found)] = start + static_cast<int64_t>(i);
        if (found > 0) {
            stride = std::llabs(syncs[static_cast<size_t>(found)] -
                                syncs[static_cast<size_t>(found - 1)]);
            if (!isStride(stride)) {
                return false;
            }
        }
        ++found;
    }
    if (found < kSyncsNeeded || !isStride(stride)) {
        return false;
    }
    // A 192-byte packet begins with a 4-byte time stamp in front of its
    // sync byte: the file begins with the first packet, not its sync byte.
    const int64_t lead = stride == kAvchdPacket ? kTimeStampSize : 0;
    int64_t packet = syncs[0] - lead;
    result.MimeType = "video/m2ts";
    result.start = std::max(start, packet);
    result.analyser = this;
    result.IsMinimumStop = false;
    Log(TLogLevel::DEBUG, "beginning m2ts stream check at %d", result.start);

    const int64_t size = stream.Size();
    for (;;) {
        if (packet + lead >= size) {
            // The disk ends with the last packet, or inside the next one's
            // time stamp: the stream ends with the last whole packet.
            result.stop = std::min(packet, size) - 1;
            break;
        }
        stream.SetPosition(packet + lead);
        if (stream.readByte() != kSync) {
            result.stop = packet - 1;
            Log(TLogLevel::DEBUG, "m2ts stream end at %d", result.stop);
            break;
        }
        // The disk ends inside this packet: the stream's end stays open.
        if (packet + stride > size) {
            break;
        }
        packet += stride;
    }
    return true;
}

}  // namespace kv

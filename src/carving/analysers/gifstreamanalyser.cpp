/*
 * Recognises a GIF by its header and finds its last byte by stepping from block to block, without
 * decoding any picture. Analyse reads the header and the fixed screen fields, then lets
 * skipColourTable and skipSubBlocks move the stream past what each block holds, so each step
 * relies on the position the one before it left. The result is filled in as open-ended before the
 * walk and becomes exact only when the trailer is met.
 */
#include "carving/analysers/gifstreamanalyser.h"

#include "carving/datastream.h"
#include "carving/sigmatcher.h"

namespace kv {

namespace {

constexpr uint8_t kExtension = 0x21;
constexpr uint8_t kImageDescriptor = 0x2C;
constexpr uint8_t kTrailer = 0x3B;
constexpr const char* kNoTrailer = "no trailer: its blocks break off before it";

}  // namespace

const TStreamAnalyserRow& gifStreamAnalyserRow() {
    static const TStreamAnalyserRow row{
        "TGIFStreamAnalyser",
        {{"image/gif", "gif", "ico_photoicon", "GIF image"}},
        [](TRecovery*, const std::string&) { return std::make_unique<TGIFStreamAnalyser>(); }};
    return row;
}

TGIFStreamAnalyser::TGIFStreamAnalyser() : TStreamAnalyser("TGIFStreamAnalyser") {
    AddMimeEntries(gifStreamAnalyserRow().mimeEntries);
}

void TGIFStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) {
    matcher.AddSignature(analyserIndex, "GIF87a", 0);
    matcher.AddSignature(analyserIndex, "GIF89a", 0);
}

bool TGIFStreamAnalyser::skipSubBlocks(TComfortDataStream& stream) {
    for (;;) {
        const uint8_t size = stream.readByte();
        // A 0 read past the disk's end also lands here and counts as success; Analyse then reads 0
        // as its next introducer and stops without a trailer.
        if (size == 0) {
            return true;
        }
        if (stream.Seek(size, TSeekOrigin::soCurrent) < 0) {
            return false;
        }
    }
}

bool TGIFStreamAnalyser::skipColourTable(TComfortDataStream& stream, uint8_t packed) {
    if ((packed & 0x80) == 0) {
        return true;
    }
    // The shift gives 2^(n+1) entries: packed 0x80 makes 3 * 2 = 6 bytes, 0xF7 makes 3 * 256 =
    // 768.
    const int64_t size = 3 * (int64_t{2} << (packed & 0x07));
    return stream.Seek(size, TSeekOrigin::soCurrent) >= 0;
}

bool TGIFStreamAnalyser::Analyse(TComfortDataStream& stream, TAnalyseResult& result) {
    const int64_t start = stream.Position();
    if (!stream.matchString("GIF8")) {
        return false;
    }
    const uint8_t version = stream.readByte();
    if ((version != '9' && version != '7') || stream.readByte() != 'a') {
        return false;
    }
    stream.readWord();  // width
    stream.readWord();  // height
    const uint8_t packed = stream.readByte();
    stream.readByte();  // background colour index
    stream.readByte();  // aspect ratio
    if (!skipColourTable(stream, packed)) {
        return false;
    }
    result.MimeType = "image/gif";
    result.start = start;
    // From here on the answer is true: a walk that breaks off keeps this open-ended stop and the
    // kNoTrailer text.
    result.stop = 0;
    result.IsMinimumStop = true;
    result.analyser = this;
    result.Broken = kNoTrailer;

    // Each block reads at least one byte, and past the disk's end the
    // readers give 0, which ends the walk.
    for (;;) {
        introducer_ = stream.readByte();
        if (introducer_ == kExtension) {
            stream.readByte();  // label
            if (!skipSubBlocks(stream)) {
                break;
            }
        } else if (introducer_ == kImageDescriptor) {
            for (int i = 0; i < 4; ++i) {
                stream.readWord();  // left, top, width, height
            }
            // The argument is the image's own packed byte, read before the skip; its flag and size
            // bits lie where the header's do.
            if (!skipColourTable(stream, stream.readByte())) {
                break;
            }
            stream.readByte();  // LZW minimum code size
            if (!skipSubBlocks(stream)) {
                break;
            }
        } else {
            if (introducer_ == kTrailer) {
                // The position is already one past the trailer: a trailer at offset 99 leaves it
                // at 100, and stop becomes 99.
                result.stop = stream.Position() - 1;
                result.IsMinimumStop = false;
                result.Broken.clear();
            }
            break;
        }
    }
    return true;
}

}  // namespace kv

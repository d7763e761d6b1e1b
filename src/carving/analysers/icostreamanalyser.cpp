#include "carving/analysers/icostreamanalyser.h"

#include <algorithm>

#include "carving/datastream.h"
#include "carving/sigmatcher.h"
#include "foundation/byteorder.h"

namespace kv {

namespace {

constexpr int32_t kIcoEntrySize = 16;

}  // namespace

const TStreamAnalyserRow& icoStreamAnalyserRow() {
    static const TStreamAnalyserRow row{
        "TICOStreamAnalyser",
        {{"image/ico", "ico", "ico_image", "ICO icon"},
         {"image/cur", "cur", "ico_image", "ICO cursor"}},
        [](TRecovery*, const std::string&) { return std::make_unique<TICOStreamAnalyser>(); }};
    return row;
}

TICOStreamAnalyser::TICOStreamAnalyser() : TStreamAnalyser("TICOStreamAnalyser") {
    AddMimeEntries(icoStreamAnalyserRow().mimeEntries);
}

void TICOStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) {
    matcher.AddSignature(analyserIndex, std::string_view("\x00\x00\x01\x00", 4), 0);
    matcher.AddSignature(analyserIndex, std::string_view("\x00\x00\x02\x00", 4), 0);
}

bool TICOStreamAnalyser::Analyse(TComfortDataStream& stream, TAnalyseResult& result) {
    start_ = stream.Position();
    endPosition_ = 0;
    endOffset_ = 0;
    const uint16_t reserved = stream.readWord();
    if (reserved != 0 && reserved != 0xFF) {
        return false;
    }
    resourceType_ = stream.readWord();
    if (resourceType_ != 1 && resourceType_ != 2) {
        return false;
    }
    const uint16_t count = stream.readWord();
    if (count == 0) {
        return false;
    }
    Log(TLogLevel::DEBUG, "ICO found, ImgCount=%d", count);
    for (uint16_t i = 0; i < count; ++i) {
        // One read per entry: a directory that runs off the disk ends here.
        const uint8_t* entry = stream.getData(kIcoEntrySize);
        if (entry == nullptr || entry[3] != 0) {
            return false;
        }
        const uint16_t planes = GetLE16(entry + 4);
        if (resourceType_ == 1 && planes > 1) {
            return false;
        }
        // Summed in 64 bits: a 32-bit sum could wrap to a small end.
        const int64_t end = int64_t{GetLE32(entry + 12)} + GetLE32(entry + 8);
        endOffset_ = std::max(endOffset_, end);
    }
    if (endOffset_ > MaxEndOffset) {
        return false;
    }
    if (stream.Seek(start_ + endOffset_, TSeekOrigin::soBeginning) < 0) {
        return false;
    }
    endPosition_ = stream.Position();
    result.MimeType = resourceType_ == 1 ? "image/ico" : "image/cur";
    result.start = start_;
    result.stop = endPosition_ - 1;
    result.IsMinimumStop = false;
    result.analyser = this;
    return true;
}

}  // namespace kv

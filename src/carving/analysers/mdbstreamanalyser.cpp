#include "carving/analysers/mdbstreamanalyser.h"

#include <array>
#include <string_view>

#include "carving/datastream.h"
#include "carving/sigmatcher.h"

namespace kv {

namespace {

constexpr std::array<uint8_t, 4> kHeaderStart{0x00, 0x01, 0x00, 0x00};
constexpr std::string_view kStandard{"Standard "};
constexpr std::string_view kJet{"Jet DB"};
constexpr std::string_view kAce{"ACE DB"};
constexpr uint16_t kTypeLength = 6;
// The page type and its second byte: a header page (0, 1) after the first
// page starts another database.
constexpr uint8_t kHighestPageType = 9;
constexpr uint8_t kHighestSecondByte = 1;
// After the 4 bytes looked at, the rest of the page but its last byte is
// skipped and that byte read.
constexpr int64_t kPageSkip = TMDBStreamAnalyser::PageSize - 5;

}  // namespace

const TStreamAnalyserRow& mdbStreamAnalyserRow() {
    static const TStreamAnalyserRow row{
        "TMDBStreamAnalyser",
        {{"application/mdb", "mdb", "ico_audio", "Microsoft MDB Access database"},
         {"application/accdb", "accdb", "ico_audio", "Microsoft Access database ACCDB"}},
        [](TRecovery*, const std::string&) { return std::make_unique<TMDBStreamAnalyser>(); }};
    return row;
}

TMDBStreamAnalyser::TMDBStreamAnalyser() : TStreamAnalyser("TMDBStreamAnalyser") {
    AddMimeEntries(mdbStreamAnalyserRow().mimeEntries);
}

void TMDBStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) {
    const std::string_view head{reinterpret_cast<const char*>(kHeaderStart.data()),
                                kHeaderStart.size()};
    matcher.AddSignature(analyserIndex, std::string(head) + "Standard Jet DB", 0);
    matcher.AddSignature(analyserIndex, std::string(head) + "Standard ACE DB", 0);
}

bool TMDBStreamAnalyser::readHeader(TComfortDataStream& stream) {
    if (!stream.matchBytes(kHeaderStart) || !stream.matchString(kStandard)) {
        return false;
    }
    stream.readString(kTypeLength, databaseType_);
    if (databaseType_ != kJet && databaseType_ != kAce) {
        return false;
    }
    stream.SetPosition(start_);
    Log(TLogLevel::DEBUG, "<START>");
    return true;
}

bool TMDBStreamAnalyser::readPage(TComfortDataStream& stream) {
    if (pageCount_ == 0 && !readHeader(stream)) {
        return false;
    }
    const uint8_t id1 = stream.readByte();
    const uint8_t id2 = stream.readByte();
    if ((id1 == 0 && id2 == 1 && pageCount_ > 0) || id1 > kHighestPageType ||
        id2 > kHighestSecondByte) {
        return false;
    }
    Log(TLogLevel::DEBUG, "< page - ID1=%d, ID2=%d >", id1, id2);
    stream.readWord();
    if (stream.Seek(kPageSkip, TSeekOrigin::soCurrent) < 0) {
        return false;
    }
    stream.readByte();
    return true;
}

bool TMDBStreamAnalyser::Analyse(TComfortDataStream& stream, TAnalyseResult& result) {
    start_ = stream.Position();
    pageCount_ = 0;
    databaseType_.clear();
    // Pages of zeros pass for pages, so free space after a database would
    // keep the count going to the disk's end: no database is counted beyond
    // the longest file the scan looks for (Jet and ACE files stay below
    // 2 GiB anyway).
    const int64_t maxPages = MaxStreamSize / PageSize;
    while (pageCount_ < maxPages && readPage(stream)) {
        ++pageCount_;
    }
    if (pageCount_ == 0) {
        return false;
    }
    result.MimeType = databaseType_ == kJet ? "application/mdb" : "application/accdb";
    result.analyser = this;
    result.start = start_;
    result.stop = start_ + pageCount_ * PageSize - 1;
    result.IsMinimumStop = false;
    return true;
}

}  // namespace kv

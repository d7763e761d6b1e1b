/*
 * Finds where an ASF file ends by stepping from object to object with the size each one states.
 * Analyse matches the leading identifier, goes back to the start and lets ReadObject pass the
 * header object, then the data object, then index objects for as long as they follow. ReadObject
 * leaves the identifier it read in objectId_, which the index loop tests, so that test must come
 * after the call. The end moves only once a whole object has been accepted.
 */
#include "carving/analysers/asfstreamanalyser.h"

#include <algorithm>
#include <string_view>

#include "carving/datastream.h"
#include "carving/sigmatcher.h"
#include "foundation/byteorder.h"

namespace kv {

namespace {

using TGuid = TASFStreamAnalyser::TGuid;

// An object's identifier and its 64-bit size.
constexpr uint64_t kObjectHeaderSize = 24;

// Setting bit 0x20 folds upper case to lower, so 'B' and 'b' both give 11. Nothing is checked: the
// text must hold hex digits only.
int hexDigit(char c) {
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// The identifier in its textual form, stored as ASF stores it: the first
// three fields little-endian, the last two as written.
TGuid guid(std::string_view text) {
    TGuid bytes{};
    std::array<uint8_t, 16> written{};
    size_t n = 0;
    // A pair of digits moves i on by two, a dash by one.
    for (size_t i = 0; i + 1 < text.size() && n < written.size(); ++i) {
        if (text[i] == '-') {
            continue;
        }
        written[n++] = static_cast<uint8_t>(hexDigit(text[i]) * 16 + hexDigit(text[i + 1]));
        ++i;
    }
    // 75B22630-668E-11CF becomes 30 26 B2 75, 8E 66, CF 11; the last eight bytes keep their order.
    constexpr std::array<size_t, 16> order = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (size_t i = 0; i < order.size(); ++i) {
        bytes[i] = written[order[i]];
    }
    return bytes;
}

const TGuid kHeaderObject = guid("75B22630-668E-11CF-A6D9-00AA0062CE6C");
const TGuid kAltHeaderObject = guid("D6E229D1-35DA-11D1-9034-00A0C90349BE");
const TGuid kDataObject = guid("75B22636-668E-11CF-A6D9-00AA0062CE6C");
const std::array<TGuid, 4> kIndexObjects = {
    guid("33000890-E5B1-11CF-89F4-00A0C90349CB"),  // simple index
    guid("D6E229D3-35DA-11D1-9034-00A0C90349BE"),  // index
    guid("FEB103F8-12AD-4C64-840F-2A1D2F7AD48C"),  // media object index
    guid("3CB73FD0-0C4A-4803-953D-EDF7B6228F0C"),  // timecode index
};

bool readGuid(TComfortDataStream& stream, TGuid& id) {
    return stream.Read(static_cast<int32_t>(id.size()), id.data()) ==
           static_cast<int32_t>(id.size());
}

// The view points into id, so id must outlive it. The length is given because identifiers contain
// zero bytes.
std::string_view asText(const TGuid& id) {
    return {reinterpret_cast<const char*>(id.data()), id.size()};
}

}  // namespace

const TStreamAnalyserRow& asfStreamAnalyserRow() {
    static const TStreamAnalyserRow row{
        "TASFStreamAnalyser",
        {{"video/x-ms-asf", "asf", "ico_audio", "Microsoft ASF streaming container format"}},
        [](TRecovery*, const std::string&) { return std::make_unique<TASFStreamAnalyser>(); }};
    return row;
}

TASFStreamAnalyser::TASFStreamAnalyser() : TStreamAnalyser("TASFStreamAnalyser") {
    AddMimeEntries(asfStreamAnalyserRow().mimeEntries);
}

void TASFStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) {
    matcher.AddSignature(analyserIndex, asText(kHeaderObject), 0);
    matcher.AddSignature(analyserIndex, asText(kAltHeaderObject), 0);
}

bool TASFStreamAnalyser::ReadObject(TComfortDataStream& stream, const TGuid* expected) {
    std::array<uint8_t, 8> sizeBytes{};
    if (!readGuid(stream, objectId_) || stream.Read(8, sizeBytes.data()) != 8) {
        return false;
    }
    const uint64_t size = GetLE64(sizeBytes.data());
    // An object without a body fails too, and the subtraction below cannot wrap. By now objectId_
    // is already overwritten, even when the call fails.
    if (size <= kObjectHeaderSize || (expected != nullptr && objectId_ != *expected)) {
        return false;
    }
    // A size past the disk's end (up to 2^64) cannot be skipped.
    const uint64_t body = size - kObjectHeaderSize;
    const int64_t here = stream.Position();
    // Compared unsigned, so a size of 2^63 or more does not turn negative; the maximum with 0
    // covers a position beyond the stream's size.
    if (body > static_cast<uint64_t>(std::max<int64_t>(stream.Size() - here, 0))) {
        return false;
    }
    const auto skip = static_cast<int64_t>(body);
    return stream.Seek(skip, TSeekOrigin::soCurrent) == here + skip;
}

bool TASFStreamAnalyser::Analyse(TComfortDataStream& stream, TAnalyseResult& result) {
    const int64_t start = stream.Position();
    headerKind_ = 0;
    TGuid id{};
    if (readGuid(stream, id) && id == kHeaderObject) {
        headerKind_ = 1;
    } else if (stream.SetPosition(start) == start && readGuid(stream, id) &&
               id == kAltHeaderObject) {
        headerKind_ = 2;
    } else {
        return false;
    }
    // An object's size counts from its identifier, so the walk starts again at the first byte. The
    // header's identifier has been matched above and needs no second test.
    if (stream.SetPosition(start) != start || !ReadObject(stream, nullptr) ||
        !ReadObject(stream, &kDataObject)) {
        return false;
    }
    int64_t end = stream.Position();
    // The read that ends this loop may leave the position past the file, hence the separate end.
    // Without an index object the file ends with its data object.
    while (ReadObject(stream, nullptr) && std::find(kIndexObjects.begin(), kIndexObjects.end(),
                                                    objectId_) != kIndexObjects.end()) {
        end = stream.Position();
    }
    result.MimeType = "video/x-ms-asf";
    result.start = start;
    result.stop = end - 1;
    result.analyser = this;
    return true;
}

}  // namespace kv

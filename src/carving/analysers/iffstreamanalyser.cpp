/*
 * Recognises an AIFF sound or ILBM picture by the first twelve bytes of an IFF container and works
 * out its last byte from the size stored there. The registered signatures cover just the container
 * id, so Analyse checks that id again and lets the form type behind the size decide. It reads on
 * from the stream's current position and leaves the stream moved.
 */
#include "carving/analysers/iffstreamanalyser.h"

#include <cstring>

#include "carving/datastream.h"
#include "carving/sigmatcher.h"

namespace kv {

namespace {

constexpr std::array<const char*, 3> kContainers = {"FORM", "LIST", "CAT "};

// Compares exactly four bytes, as id has no terminator; text must hold at least four, so the space
// in "CAT " counts.
bool is(const std::array<char, 4>& id, const char* text) {
    return std::memcmp(id.data(), text, id.size()) == 0;
}

}  // namespace

const TStreamAnalyserRow& iffStreamAnalyserRow() {
    static const TStreamAnalyserRow row{
        "TIFFStreamAnalyser",
        {{"application/x-aif", "aif", "ico_audio", "Interchange bitmap"},
         {"application/x-iff", "iff", "ico_audio", "Interchange bitmap"}},
        [](TRecovery*, const std::string&) { return std::make_unique<TIFFStreamAnalyser>(); }};
    return row;
}

TIFFStreamAnalyser::TIFFStreamAnalyser() : TStreamAnalyser("TIFFStreamAnalyser") {
    ChunkID.fill(' ');
    FormType.fill(' ');
    AddMimeEntries(iffStreamAnalyserRow().mimeEntries);
}

void TIFFStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) {
    for (const char* container : kContainers) {
        matcher.AddSignature(analyserIndex, container, 0);
    }
}

bool TIFFStreamAnalyser::Analyse(TComfortDataStream& stream, TAnalyseResult& result) {
    const int64_t pos = stream.Position();
    ChunkID.fill(' ');
    stream.Read(4, ChunkID.data());
    bool container = false;
    for (const char* c : kContainers) {
        container = container || is(ChunkID, c);
    }
    if (!container) {
        return false;
    }
    // The size alone is read big-endian; little-endian is set again before any return, whatever
    // the order was on entry.
    stream.setLittleEndian(false);
    const uint32_t size = stream.readDWord();
    stream.setLittleEndian(true);
    FormType.fill(' ');
    stream.Read(4, FormType.data());
    if (is(FormType, "AIFF")) {
        result.MimeType = "application/x-aif";
    } else if (is(FormType, "ILBM")) {
        result.MimeType = "application/x-iff";
    } else {
        return false;
    }
    result.start = pos;
    result.analyser = this;
    // A size that does not hold the form type it precedes is no length: the
    // file then runs to the next detection.
    if (size < FormType.size()) {
        result.stop = 0;
        result.IsMinimumStop = true;
        return true;
    }
    // The size counts from the form type at pos + 8, and stop is the last byte itself: pos 512 and
    // size 100 give 619, 108 bytes in all. The sum is 64-bit, so a size near 4 GiB does not wrap.
    result.stop = pos + static_cast<int64_t>(size) + 7;
    result.IsMinimumStop = false;
    return true;
}

}  // namespace kv

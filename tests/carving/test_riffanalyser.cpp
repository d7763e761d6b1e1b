// The RIFF/RIFX chunk walk and the IFF header on hand-made files, broken and
// hostile sizes among them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "carving/analysers/iffstreamanalyser.h"
#include "carving/analysers/riffstreamanalyser.h"
#include "carving/sigmatcher.h"
#include "carving/support_media.h"

using namespace kv;
using namespace kvtest;

namespace test_riffanalyser {

namespace {

constexpr int64_t kAt = 4096;
constexpr size_t kDisk = 65536;

// A chunk in the byte order of the file: identifier, size, data (padded to
// an even length).
TBytes Chunk(const std::string& id, uint32_t size, bool bigEndian = false) {
    TBytes b;
    AppendText(b, id);
    bigEndian ? AppendBE32(b, size) : AppendLE32(b, size);
    AppendFill(b, size + (size & 1u), 0x33);
    return b;
}

TBytes List(const std::string& type, const std::vector<TBytes>& chunks) {
    TBytes body;
    AppendText(body, type);
    for (const TBytes& c : chunks) {
        Append(body, c);
    }
    TBytes b;
    AppendText(b, "LIST");
    AppendLE32(b, static_cast<uint32_t>(body.size()));
    Append(b, body);
    return b;
}

// "RIFF" or "RIFX", the size field (the chunks' length plus 4 unless given),
// the form type and the chunks.
TBytes Riff(const std::string& form, const std::vector<TBytes>& chunks, bool bigEndian = false,
            int64_t sizeField = -1) {
    TBytes body;
    for (const TBytes& c : chunks) {
        Append(body, c);
    }
    TBytes b;
    AppendText(b, bigEndian ? "RIFX" : "RIFF");
    const auto size =
        sizeField >= 0 ? static_cast<uint32_t>(sizeField) : static_cast<uint32_t>(body.size() + 4);
    bigEndian ? AppendBE32(b, size) : AppendLE32(b, size);
    AppendText(b, form);
    Append(b, body);
    return b;
}

TBytes Wav(uint32_t dataSize, bool bigEndian = false) {
    return Riff("WAVE", {Chunk("fmt ", 16, bigEndian), Chunk("data", dataSize, bigEndian)},
                bigEndian);
}

struct TCase {
    const char* name;
    TBytes bytes;
    const char* mime;
    int64_t stop;  // relative to the start; -1: no stop (0)
    bool minimum;
};

}  // namespace

TEST(RIFFAnalyser, ChunkWalks) {
    const TBytes wav = Wav(1000);
    const auto wavSize = static_cast<int64_t>(wav.size());
    // The data chunk's end overwritten by another file: the declared size
    // runs on, but the chain breaks at the next identifier.
    TBytes cut = Riff("WAVE", {Chunk("fmt ", 16), Chunk("data", 100)}, false, 2000);
    AppendFill(cut, 64, 0xFF);
    TBytes odd = Riff("WAVE", {Chunk("fmt ", 16), Chunk("abcd", 3), Chunk("data", 8)});
    TBytes avi =
        Riff("AVI ", {List("hdrl", {Chunk("avih", 56), List("strl", {Chunk("strh", 56)})}),
                      Chunk("JUNK", 20), List("movi", {Chunk("00dc", 301)}), Chunk("idx1", 16)});
    // Sizes that wrap past 32 bits with the header's 8 bytes, or a streamed
    // file's 0xFFFFFFFF (which would otherwise declare a 7-byte file): no
    // declared end, the file runs on from its last chunk identifier.
    TBytes wraps = Riff("WAVE", {Chunk("fmt ", 16), Chunk("data", 40)}, false, 0xFFFFFFF8);
    TBytes streamed = Riff("WAVE", {Chunk("fmt ", 16), Chunk("data", 40)}, false, 0xFFFFFFFF);
    TBytes badFirst = Riff("WAVE", {}, false, 100);
    AppendText(badFirst, "f#t ");
    TBytes pastEnd = Riff("WAVE", {Chunk("fmt ", 16)}, false, 40000);
    AppendText(pastEnd, "data");
    AppendLE32(pastEnd, 0x7FFFFFF0);
    TBytes unboundedPastEnd = Riff("WAVE", {Chunk("fmt ", 16)}, false, 0);
    AppendText(unboundedPastEnd, "data");
    AppendLE32(unboundedPastEnd, 0x7FFFFFF0);

    const int64_t fmtEnd = 12 + 24;
    const std::vector<TCase> cases = {
        {"WAV filling its size", wav, "audio/wav", wavSize - 1, false},
        {"RIFX WAV", Wav(1000, true), "audio/wav", wavSize - 1, false},
        {"chain cut before the declared end", cut, "audio/wav", fmtEnd + 4, true},
        {"chunks of size 0", Riff("WAVE", {Chunk("fmt ", 16), Chunk("fact", 0), Chunk("data", 0)}),
         "audio/wav", fmtEnd + 16 - 1, false},
        {"odd chunk sizes are padded", odd, "audio/wav", static_cast<int64_t>(odd.size()) - 1,
         false},
        {"AVI with LIST chunks", avi, "video/avi", static_cast<int64_t>(avi.size()) - 1, false},
        {"form type not in the table", Riff("XYZW", {Chunk("abcd", 8)}), "riff/riff", 12 + 16 - 1,
         false},
        {"Corel by three letters", Riff("CDRA", {Chunk("abcd", 8)}), "image/cdr", 27, false},
        {"palette", Riff("PAL ", {Chunk("data", 8)}), "application/x-pal", 27, false},
        {"size wrapping to 0", wraps, "audio/wav", fmtEnd + 4, true},
        {"streamed size", streamed, "audio/wav", fmtEnd + 4, true},
        {"first identifier fails", badFirst, "audio/wav", -1, true},
        {"chunk past the disk end", pastEnd, "audio/wav", fmtEnd + 4, true},
        {"chunk past the disk end, no declared size", unboundedPastEnd, "audio/wav", fmtEnd + 4,
         true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TMediaDisk disk(kDisk);
        disk.Put(kAt, c.bytes);
        TRIFFStreamAnalyser riff;
        const TAnalysed r = disk.Analyse(riff, kAt);
        ASSERT_TRUE(r.found);
        EXPECT_EQ(r.MimeType, c.mime);
        EXPECT_EQ(r.start, kAt);
        EXPECT_EQ(r.stop, c.stop < 0 ? 0 : kAt + c.stop);
        EXPECT_EQ(r.minimum, c.minimum);
    }
}

TEST(RIFFAnalyser, SignaturesAndRejection) {
    TMediaDisk disk(kDisk);
    disk.Put(kAt, {'R', 'I', 'F', 'Y', 0, 0, 0, 0});
    TRIFFStreamAnalyser riff;
    EXPECT_FALSE(disk.Analyse(riff, kAt).found);
    EXPECT_EQ(riff.getMimeEntryCount(), 13u);
    EXPECT_EQ(riff.getMimeEntry(0).MimeType, "images/riff");

    TSigMatcher matcher;
    riff.RegisterSignatures(matcher, 1);
    matcher.Build();
    for (const char* magic : {"RIFF", "RIFX"}) {
        std::vector<uint8_t> window(600, 0);
        std::memcpy(window.data(), magic, 4);
        EXPECT_TRUE(matcher.MatchSignatures(window.data()).test(1)) << magic;
    }
}

TEST(RIFFAnalyser, WalkWithoutDeclaredSizeStaysWithinTheLongestFile) {
    // A streamed file of many chunks: the walk gives up once it has gone
    // further than a carved file may be long.
    std::vector<TBytes> chunks(200, Chunk("data", 100));
    TMediaDisk disk(kDisk);
    disk.Put(kAt, Riff("WAVE", chunks, false, 0xFFFFFFFF));
    TRIFFStreamAnalyser riff;
    TAnalysed r = disk.Analyse(riff, kAt);
    EXPECT_EQ(r.stop, kAt + 12 + 199 * 108 + 4);
    riff.MaxStreamSize = 1000;
    r = disk.Analyse(riff, kAt);
    EXPECT_EQ(r.stop, kAt + 12 + 9 * 108 + 4);
    EXPECT_TRUE(r.minimum);
}

TEST(IFFAnalyser, Headers) {
    struct TIffCase {
        const char* container;
        const char* form;
        uint32_t size;
        bool found;
        const char* mime;
        int64_t stop;  // -1: no stop
        bool minimum;
    };
    const std::vector<TIffCase> cases = {
        {"FORM", "AIFF", 5000, true, "application/x-aif", 5007, false},
        {"FORM", "ILBM", 301, true, "application/x-iff", 308, false},
        {"LIST", "AIFF", 100, true, "application/x-aif", 107, false},
        {"CAT ", "ILBM", 100, true, "application/x-iff", 107, false},
        {"FORM", "AIFC", 100, false, "", 0, false},
        {"FORM", "8SVX", 100, false, "", 0, false},
        {"FORX", "AIFF", 100, false, "", 0, false},
        // A size that cannot hold the form type is no length.
        {"FORM", "AIFF", 0, true, "application/x-aif", -1, true},
        // A size past the disk end is refused by the carving analyser.
        {"FORM", "AIFF", 0xFFFFFFFF, true, "application/x-aif", 0xFFFFFFFFll + 7, false},
    };
    for (const TIffCase& c : cases) {
        SCOPED_TRACE(std::string(c.container) + c.form + std::to_string(c.size));
        TBytes b;
        AppendText(b, c.container);
        AppendBE32(b, c.size);
        AppendText(b, c.form);
        TMediaDisk disk(kDisk);
        disk.Put(kAt, b);
        TIFFStreamAnalyser iff;
        const TAnalysed r = disk.Analyse(iff, kAt);
        ASSERT_EQ(r.found, c.found);
        if (c.found) {
            EXPECT_EQ(r.MimeType, c.mime);
            EXPECT_EQ(r.start, kAt);
            EXPECT_EQ(r.stop, c.stop < 0 ? 0 : kAt + c.stop);
            EXPECT_EQ(r.minimum, c.minimum);
        }
    }
}

}  // namespace test_riffanalyser

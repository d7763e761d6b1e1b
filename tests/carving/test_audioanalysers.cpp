// The MP3 and ADTS AAC frame walks: ffmpeg files end exactly, the frame
// threshold, header fields that end a run, and runs of headers through
// random data or to the disk's end.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "carving/analysers/aacstreamanalyser.h"
#include "carving/analysers/mp3streamanalyser.h"
#include "carving/support_carving.h"
#include "carving/support_media.h"

using namespace kv;
using namespace kvtest;

namespace test_audioanalysers {

namespace {

const char* const kFolder = "carving/audio";
constexpr int64_t kAt = 4096;

TBytes Fixture(const std::string& name, const TTempDir& dir) {
    const std::string path = UnpackFixture(kFolder, name, dir);
    return path.empty() ? TBytes() : ReadWholeFile(path);
}

// An MPEG-1 Layer III frame, 128 kbit/s, 44100 Hz: 417 bytes, 418 padded.
TBytes Mp3Frame(bool padded = false, uint8_t b2 = 0x90) {
    TBytes f = {0xFF, 0xFB, static_cast<uint8_t>(b2 | (padded ? 0x02 : 0x00)), 0x44};
    AppendFill(f, (padded ? 418u : 417u) - 4u, 0x55);
    return f;
}

TBytes Mp3Frames(size_t count) {
    TBytes out;
    for (size_t i = 0; i < count; ++i) {
        Append(out, Mp3Frame(i % 3 == 1));
    }
    return out;
}

TBytes Id3v2(uint8_t version, uint32_t bodySize) {
    TBytes t = {'I', 'D', '3', version, 0, 0};
    for (int shift = 21; shift >= 0; shift -= 7) {
        t.push_back(static_cast<uint8_t>((bodySize >> shift) & 0x7F));
    }
    AppendFill(t, bodySize, 0x00);
    return t;
}

// An APE tag (version 2000) of one item, as taggers write it after the
// frames: with its header in front, or its footer alone.
TBytes ApeTag(bool withHeader) {
    TBytes item;
    AppendLE32(item, 5);
    AppendLE32(item, 0);
    AppendText(item, "Title");
    item.push_back(0);
    AppendText(item, "Pink!");
    const auto record = [&](bool header) {
        TBytes r;
        AppendText(r, "APETAGEX");
        AppendLE32(r, 2000);
        AppendLE32(r, static_cast<uint32_t>(item.size() + 32));
        AppendLE32(r, 1);
        AppendLE32(r, (withHeader ? 0x80000000u : 0u) | (header ? 0x20000000u : 0u));
        AppendFill(r, 8, 0x00);
        return r;
    };
    TBytes tag = withHeader ? record(true) : TBytes();
    Append(tag, item);
    Append(tag, record(false));
    return tag;
}

TBytes Id3v1() {
    TBytes t;
    AppendText(t, "TAG");
    AppendFill(t, 125, 0x20);
    return t;
}

// An ADTS frame of length bytes (header included) with the given second byte.
TBytes AdtsFrame(uint32_t length, uint8_t b1 = 0xF1) {
    TBytes f = {0xFF,
                b1,
                0x6C,
                static_cast<uint8_t>(0x40 | ((length >> 11) & 3)),
                static_cast<uint8_t>(length >> 3),
                static_cast<uint8_t>(((length & 7) << 5) | 0x1F),
                0xFC};
    if (length > f.size()) {
        AppendFill(f, length - f.size(), 0x21);
    }
    return f;
}

// The MP3 analyser, counting its calls.
class TCountingMP3 : public TMP3StreamAnalyser {
public:
    explicit TCountingMP3(int64_t* calls) : calls_(calls) {}
    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override {
        ++*calls_;
        return TMP3StreamAnalyser::Analyse(stream, result);
    }

private:
    int64_t* calls_;
};

}  // namespace

TEST(MP3Analyser, FfmpegFilesEndExactly) {
    TTempDir dir;
    // 44100 Hz MPEG-1 with ID3v2.3 and ID3v1 tags; 22050 Hz MPEG-2, whose
    // Layer III frames are half as long for the same rate.
    for (const char* name : {"tone.mp3", "tone22.mp3"}) {
        SCOPED_TRACE(name);
        const TBytes file = Fixture(name, dir);
        ASSERT_FALSE(file.empty());
        TMediaDisk disk(kAt + file.size() + 8192 - file.size() % 512);
        disk.Put(kAt, file);
        TMP3StreamAnalyser mp3;
        const TAnalysed a = disk.Analyse(mp3, kAt);
        ASSERT_TRUE(a.found);
        EXPECT_EQ(a.MimeType, "audio/mp3");
        EXPECT_EQ(a.start, kAt);
        EXPECT_EQ(a.stop, kAt + static_cast<int64_t>(file.size()) - 1);
        EXPECT_FALSE(a.minimum);
        EXPECT_GE(mp3.ValidFrames(), TMP3StreamAnalyser::MinimumFrames);
    }
    const TBytes tagged = Fixture("tone.mp3", dir);
    ASSERT_GT(tagged.size(), 128u);
    EXPECT_EQ(std::string(tagged.begin(), tagged.begin() + 4), std::string("ID3\x03", 4));
    EXPECT_EQ(std::string(tagged.end() - 128, tagged.end() - 125), "TAG");
}

TEST(MP3Analyser, FrameThresholdAndTags) {
    struct TCase {
        const char* name;
        TBytes bytes;
        bool found;
        int64_t size;
    };
    TBytes tagged = Id3v2(3, 2048);
    const TBytes frames150 = Mp3Frames(150);
    Append(tagged, frames150);
    Append(tagged, Id3v1());
    TBytes v24 = Id3v2(4, 100);
    Append(v24, Mp3Frames(100));
    // The "TAG" block a little after the last frame: found by the search.
    TBytes gap = Mp3Frames(120);
    AppendFill(gap, 40, 0x00);
    Append(gap, Id3v1());
    // A version 4 tag with its footer (flag 0x10): ten bytes after its size.
    TBytes footer = Id3v2(4, 100);
    footer[5] = 0x10;
    AppendText(footer, "3DI");
    Append(footer, TBytes{4, 0, 0x10, 0, 0, 0, 100});
    Append(footer, Mp3Frames(100));
    // APE tags after the frames, with an ID3v1 block after them or not;
    // other bytes follow the file.
    const auto apeTagged = [](bool header, bool v1) {
        TBytes file = Mp3Frames(110);
        Append(file, ApeTag(header));
        if (v1) {
            Append(file, Id3v1());
        }
        return file;
    };
    const auto followed = [](TBytes file) {
        AppendFill(file, 300, 0xA5);
        return file;
    };
    const std::vector<TCase> cases = {
        {"99 frames", Mp3Frames(99), false, 0},
        {"100 frames", Mp3Frames(100), true, static_cast<int64_t>(Mp3Frames(100).size())},
        {"ID3v2.3, 150 frames, ID3v1", tagged, true,
         10 + 2048 + static_cast<int64_t>(frames150.size()) + 128},
        {"ID3v2.4, 100 frames", v24, true, static_cast<int64_t>(v24.size())},
        {"ID3v1 after a gap", gap, true, static_cast<int64_t>(gap.size())},
        {"ID3v2.4 with its footer", footer, true, static_cast<int64_t>(footer.size())},
        {"APE tag", followed(apeTagged(true, false)), true,
         static_cast<int64_t>(apeTagged(true, false).size())},
        {"APE tag, then ID3v1", followed(apeTagged(true, true)), true,
         static_cast<int64_t>(apeTagged(true, true).size())},
        {"APE tag without its header, then ID3v1", followed(apeTagged(false, true)), true,
         static_cast<int64_t>(apeTagged(false, true).size())},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TMediaDisk disk(kAt + c.bytes.size() + 4096 - c.bytes.size() % 512);
        disk.Put(kAt, c.bytes);
        TMP3StreamAnalyser mp3;
        const TAnalysed a = disk.Analyse(mp3, kAt);
        EXPECT_EQ(a.found, c.found);
        if (a.found && c.found) {
            EXPECT_EQ(a.stop - a.start + 1, c.size);
        }
    }
}

// A Xing (or Info) or VBRI header in the first frame states the stream's
// frames and bytes: a stream whose frames stop before them is named where
// they stop; one that holds them is not. The frames after the header's
// frame are counted, the bytes from that frame on.
TEST(MP3Analyser, FramesThatStopBeforeTheirStatedCountAreNamed) {
    // The first of count frames (joint stereo: a Xing header after 32 bytes
    // of side information), its header at offset with the given fields.
    const auto stream = [](size_t count, size_t offset, const std::string& tag,
                           std::vector<uint32_t> fields) {
        TBytes bytes = Mp3Frames(count);
        std::copy(tag.begin(), tag.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
        size_t at = offset + tag.size();
        for (const uint32_t field : fields) {
            for (int shift = 24; shift >= 0; shift -= 8) {
                bytes[at++] = static_cast<uint8_t>(field >> shift);
            }
        }
        return bytes;
    };
    const auto size = [](size_t frames) { return static_cast<uint32_t>(Mp3Frames(frames).size()); };
    const std::string vbri("VBRI\0\1\0\0\0\x32", 10);
    struct TCase {
        const char* name;
        TBytes bytes;
        std::string broken;
    };
    const std::vector<TCase> cases = {
        {"Xing: frames and bytes held", stream(150, 36, "Xing", {3, 149, size(150)}), ""},
        {"Info: frames held", stream(150, 36, "Info", {1, 149}), ""},
        {"Xing: more bytes stated", stream(150, 36, "Xing", {3, 149, size(300)}),
         "its data ends at byte " + std::to_string(size(150)) + " of " + std::to_string(size(300)) +
             ": its frames stop there"},
        // Without the bytes, the frames walked give the length.
        {"Xing: more frames stated", stream(150, 36, "Xing", {1, 299}),
         "its data ends at byte " + std::to_string(size(150)) + " of " +
             std::to_string(300 * (size(150) / 150)) + ": its frames stop there"},
        {"VBRI: more bytes stated", stream(150, 36, vbri, {size(200), 199}),
         "its data ends at byte " + std::to_string(size(150)) + " of " + std::to_string(size(200)) +
             ": its frames stop there"},
        {"Xing with no counts", stream(150, 36, "Xing", {0}), ""},
        {"Xing where a mono frame keeps it", stream(150, 21, "Xing", {3, 299, size(300)}), ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TMediaDisk disk(kAt + c.bytes.size() + 4096 - c.bytes.size() % 512);
        disk.Put(kAt, c.bytes);
        TMP3StreamAnalyser mp3;
        const TAnalysed a = disk.Analyse(mp3, kAt);
        ASSERT_TRUE(a.found);
        EXPECT_EQ(a.stop - a.start + 1, static_cast<int64_t>(c.bytes.size()));
        EXPECT_EQ(a.broken, c.broken);
    }
}

TEST(MP3Analyser, HeaderFieldsThatEndARun) {
    TMP3StreamAnalyser mp3;
    const uint8_t good[] = {0xFF, 0xFB, 0x90, 0x44};
    ASSERT_TRUE(mp3.DecodeFrameHeader(good));
    EXPECT_EQ(mp3.FrameLength(), 417u);
    // Layer I, MPEG-1, 32 kbit/s, 32000 Hz, padded: (32*12000/32000 + 1)*4.
    const uint8_t layer1[] = {0xFF, 0xFF, 0x1A, 0x00};
    ASSERT_TRUE(mp3.DecodeFrameHeader(layer1));
    EXPECT_EQ(mp3.FrameLength(), 52u);
    // MPEG-2 Layer III at 22050 Hz, 32 kbit/s: 576 samples a frame.
    const uint8_t lsf[] = {0xFF, 0xF3, 0x40, 0xC4};
    ASSERT_TRUE(mp3.DecodeFrameHeader(lsf));
    EXPECT_EQ(mp3.FrameLength(), 104u);
    const std::vector<std::vector<uint8_t>> bad = {
        {0xFF, 0xFB, 0xF0, 0x44},  // bit-rate index 15
        {0xFF, 0xFB, 0x00, 0x44},  // bit-rate index 0 (free format)
        {0xFF, 0xFB, 0x9C, 0x44},  // sample-rate index 3
        {0xFF, 0xEB, 0x90, 0x44},  // version 1 (reserved)
        {0xFF, 0xF9, 0x90, 0x44},  // layer 0 (reserved)
        {0xFF, 0xFB, 0x90, 0x46},  // emphasis 2
        {0xFF, 0x7B, 0x90, 0x44},  // no frame sync in the second byte
        {0xFE, 0xFB, 0x90, 0x44},  // nor in the first
        {0xFF, 0xF3, 0x10, 0xC4},  // MPEG-2 Layer III 8 kbit/s, 22050 Hz: 26 bytes
    };
    for (const auto& hdr : bad) {
        EXPECT_FALSE(mp3.DecodeFrameHeader(hdr.data())) << int(hdr[1]) << " " << int(hdr[2]);
    }

    // A bad header after the 120th frame ends the run there.
    TBytes run = Mp3Frames(120);
    const size_t cut = run.size();
    Append(run, {0xFF, 0xFB, 0xF0, 0x44});
    Append(run, Mp3Frames(30));
    TMediaDisk disk(65536 + 8192);
    disk.Put(kAt, run);
    const TAnalysed a = disk.Analyse(mp3, kAt);
    ASSERT_TRUE(a.found);
    EXPECT_EQ(a.stop, kAt + static_cast<int64_t>(cut) - 1);
}

TEST(MP3Analyser, BrokenTagsAreNoStream) {
    for (TBytes tag : {TBytes{'I', 'D', '3', 3, 255, 0, 0, 0, 0, 0},   // revision 255
                       TBytes{'I', 'D', '3', 3, 0, 0, 0, 0x80, 0, 0},  // size byte's top bit
                       TBytes{'I', 'D', '3', 4, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F}}) {  // past the disk
        Append(tag, Mp3Frames(110));
        TMediaDisk disk(65536);
        disk.Put(kAt, tag);
        TMP3StreamAnalyser mp3;
        EXPECT_FALSE(disk.Analyse(mp3, kAt).found);
    }
}

TEST(AACAnalyser, FfmpegStreamWithBothIdentifiers) {
    TTempDir dir;
    const TBytes aac = Fixture("tone.aac", dir);
    ASSERT_GT(aac.size(), 7u);
    ASSERT_EQ(aac[1], 0xF1);  // what ffmpeg writes: the MPEG-4 identifier
    // The same stream with the MPEG-2 identifier in every frame header.
    TBytes mpeg2 = aac;
    for (size_t at = 0; at + 7 <= mpeg2.size();) {
        ASSERT_EQ(mpeg2[at], 0xFF);
        mpeg2[at + 1] = 0xF9;
        at += ((mpeg2[at + 3] & 3u) << 11) | (mpeg2[at + 4] << 3) | (mpeg2[at + 5] >> 5);
    }
    for (const TBytes& stream : {aac, mpeg2}) {
        TMediaDisk disk(kAt + stream.size() + 4096 - stream.size() % 512);
        disk.Put(kAt, stream);
        TAACStreamAnalyser analyser;
        // The frame sync selects the analyser when signatures pre-select.
        EXPECT_TRUE(SignatureMatches(analyser, stream));
        const TAnalysed a = disk.Analyse(analyser, kAt);
        ASSERT_TRUE(a.found);
        EXPECT_EQ(a.MimeType, "audio/aac");
        EXPECT_EQ(a.stop, kAt + static_cast<int64_t>(stream.size()) - 1);
        EXPECT_FALSE(a.minimum);
    }
}

TEST(AACAnalyser, FrameRuns) {
    struct TCase {
        const char* name;
        TBytes bytes;
        int64_t size;  // 0: no detection
    };
    auto frames = [](std::initializer_list<TBytes> parts) {
        TBytes out;
        for (const TBytes& p : parts) {
            Append(out, p);
        }
        return out;
    };
    TBytes tagged = Id3v2(3, 200);
    Append(tagged, frames({AdtsFrame(300), AdtsFrame(301)}));
    const std::vector<TCase> cases = {
        {"two frames", frames({AdtsFrame(300, 0xF9), AdtsFrame(200, 0xF9)}), 500},
        {"one frame", frames({AdtsFrame(300), AdtsFrame(200, 0xF8)}), 0},
        {"with CRC (F8)", frames({AdtsFrame(300, 0xF8), AdtsFrame(200, 0xF8)}), 0},
        {"with CRC (F0)", frames({AdtsFrame(300, 0xF0), AdtsFrame(200, 0xF0)}), 0},
        {"behind an ID3v2 tag", tagged, static_cast<int64_t>(tagged.size())},
        // A length of 6 or less cannot hold the header: the run ends.
        {"zero length", frames({AdtsFrame(300), AdtsFrame(300), AdtsFrame(0), AdtsFrame(300)}),
         600},
        {"length 6", frames({AdtsFrame(300), AdtsFrame(300), AdtsFrame(6), AdtsFrame(300)}), 600},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TMediaDisk disk(65536);
        disk.Put(kAt, c.bytes);
        TAACStreamAnalyser analyser;
        const TAnalysed a = disk.Analyse(analyser, kAt);
        ASSERT_EQ(a.found, c.size != 0);
        if (a.found) {
            EXPECT_EQ(a.stop - a.start + 1, c.size);
        }
    }
}

// Headers that chain to the disk's end, and every analyser of this file at
// every block of random data: the walks end inside the disk.
TEST(AudioAnalysers, RunsToTheDiskEndAndThroughRandomData) {
    constexpr size_t kSize = 1 << 20;
    {
        TBytes chain;
        while (chain.size() + 7 <= kSize - kAt) {
            Append(chain, AdtsFrame(7));
        }
        TMediaDisk disk(kSize);
        disk.Put(kAt, chain);
        TAACStreamAnalyser aac;
        const TAnalysed a = disk.Analyse(aac, kAt);
        ASSERT_TRUE(a.found);
        EXPECT_EQ(a.stop, kAt + static_cast<int64_t>(chain.size()) - 1);
    }
    {
        const TBytes chain = Mp3Frames((kSize - kAt) / 418);
        TMediaDisk disk(kSize);
        disk.Put(kAt, chain);
        TMP3StreamAnalyser mp3;
        const TAnalysed a = disk.Analyse(mp3, kAt);
        ASSERT_TRUE(a.found);
        EXPECT_EQ(a.stop, kAt + static_cast<int64_t>(chain.size()) - 1);
    }
    std::mt19937 random(38);
    TBytes noise(kSize);
    for (uint8_t& b : noise) {
        b = static_cast<uint8_t>(random());
    }
    // Frame headers at every block, so that every walk starts.
    for (size_t at = 0; at + 8 < kSize; at += 512) {
        noise[at] = 0xFF;
        noise[at + 1] = (at / 512) % 2 == 0 ? 0xFB : 0xF1;
    }
    TMediaDisk disk(kSize);
    disk.Put(0, noise);
    TMP3StreamAnalyser mp3;
    TAACStreamAnalyser aac;
    for (int64_t at = 0; at < static_cast<int64_t>(kSize); at += 512) {
        for (TStreamAnalyser* analyser :
             {static_cast<TStreamAnalyser*>(&mp3), static_cast<TStreamAnalyser*>(&aac)}) {
            const TAnalysed a = disk.Analyse(*analyser, at);
            if (a.found) {
                EXPECT_GT(a.stop, at);
                EXPECT_LT(a.stop, static_cast<int64_t>(kSize) + 128);
            }
        }
    }
}

// A stream that fills the disk to its last byte, its last frame cut by the
// disk's end: one file of its whole frames, named as cut, found by one walk.
// Counting the cut frame put the file's end past the disk, so it was refused
// and every frame on a block boundary started a walk to the disk's end again.
TEST(MP3Analyser, AStreamToTheDiskEndIsOneFileOfItsWholeFrames) {
    // MPEG-1 Layer III, 128 kbit/s, 48000 Hz: 384 bytes, a frame on a block
    // boundary every third block.
    TBytes frame = {0xFF, 0xFB, 0x94, 0x44};
    AppendFill(frame, 380, 0x55);
    constexpr size_t kDiskBytes = 256 * 1024;
    TBytes stream;
    while (stream.size() < kDiskBytes) {
        Append(stream, frame);
    }
    stream.resize(kDiskBytes);
    TSparseDisk disk(kDiskBytes);
    disk.Plant(0, stream);
    int64_t calls = 0;
    TStreamAnalyserRow row = mp3StreamAnalyserRow();
    row.make = [&calls](TRecovery*, const std::string&) {
        return std::make_unique<TCountingMP3>(&calls);
    };
    TCarvingHarness h(&disk, {row});
    h.Scan();
    const std::vector<TCarved> carved = h.Carved();
    ASSERT_EQ(carved.size(), 1u);
    EXPECT_EQ(carved[0].item->getSize(), static_cast<int64_t>(kDiskBytes / 384 * 384));
    EXPECT_NE(carved[0].item->savedDataDoubt().find("last frame runs past the disk's end"),
              std::string::npos);
    EXPECT_EQ(calls, 1);
}

}  // namespace test_audioanalysers

// The FLV, ASF, RealMedia, MXF and SWF walks: ffmpeg files end where their
// units end, and hand-made broken and hostile sizes end the walks.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "carving/analysers/asfstreamanalyser.h"
#include "carving/analysers/flvstreamanalyser.h"
#include "carving/analysers/mxfstreamanalyser.h"
#include "carving/analysers/rmstreamanalyser.h"
#include "carving/analysers/swfstreamanalyser.h"
#include "carving/support_carving.h"
#include "carving/support_media.h"
#include "support/append.h"

using namespace kv;
using namespace kvtest;

namespace test_streamanalysers {

namespace {

const char* const kFolder = "carving/audio";
// Not zero, so an analyser that mixed up a place on the disk with a place in the file would give a
// wrong stop. It is a multiple of 512, so each file begins on a block.
constexpr int64_t kAt = 4096;

TBytes Fixture(const std::string& name, const TTempDir& dir) {
    // An empty path means the fixture could not be unpacked. The empty bytes returned then are
    // what the callers' ASSERT_FALSE(empty()) catches before any analyser runs.
    const std::string path = UnpackFixture(kFolder, name, dir);
    return path.empty() ? TBytes() : ReadWholeFile(path);
}

// The analyser on the bytes placed at kAt of a disk of zeros.
TAnalysed AnalyseAt(TStreamAnalyser& analyser, const TBytes& bytes, size_t extra = 8192) {
    // The size is cut down to whole blocks and one block is added, so the disk holds whole
    // 512-byte blocks and reaches past the bytes and the extra. For 1200 bytes: 4096 + 1200 + 8192
    // = 13488, which is 26 whole blocks, so 27 blocks or 13824 bytes. The zeros behind the file
    // keep the end of the disk from passing for the end of the walk.
    TMediaDisk disk(((kAt + bytes.size() + extra) / 512 + 1) * 512);
    disk.Put(kAt, bytes);
    return disk.Analyse(analyser, kAt);
}

// ---- FLV
TBytes FlvHeader() {
    // 13 bytes: the 9-byte header, whose own size is its last field, then the previous-tag size of
    // 0 that stands before the first tag. The version is byte 3, which the bad version case
    // overwrites.
    TBytes b;
    AppendText(b, "FLV");
    Append(b, {0x01, 0x05});
    AppendBE32(b, 9);
    AppendBE32(b, 0);
    return b;
}
// A tag is 11 bytes of header (type, 3 of size, 4 of time, 3 of stream identifier), the body and a
// 4-byte trailer that repeats header plus body. FlvTag(9, 100) is thus 115 bytes with 111 in its
// trailer. The default of previous asks for the matching trailer; another value plants a mismatch.
TBytes FlvTag(uint8_t type, uint32_t size, uint32_t previous = 0xFFFFFFFF) {
    TBytes b = {type};
    AppendBE24(b, size);
    AppendBE32(b, 0);
    AppendBE24(b, 0);
    AppendFill(b, size, 0x42);
    AppendBE32(b, previous == 0xFFFFFFFF ? size + 11 : previous);
    return b;
}

// ---- ASF
TBytes AsfObject(const TBytes& guid, uint64_t size, size_t bodyBytes = SIZE_MAX) {
    // The declared size counts the 24 bytes of GUID and size field too. Cases whose declared size
    // is a lie give bodyBytes themselves: for a size of 0, size - 24 would wrap to a huge fill,
    // and for 2^40 the body would be a TiB.
    TBytes b = guid;
    AppendLE64(b, size);
    AppendFill(b, bodyBytes != SIZE_MAX ? bodyBytes : static_cast<size_t>(size - 24), 0x11);
    return b;
}
const TBytes kAsfHeader = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                           0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
// Differs from the header object's GUID in the first byte only, so the two are told apart only if
// that byte is compared.
const TBytes kAsfData = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                         0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
const TBytes kAsfSimpleIndex = {0x90, 0x08, 0x00, 0x33, 0xB1, 0xE5, 0xCF, 0x11,
                                0x89, 0xF4, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xCB};
const TBytes kAsfOther = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                          0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};

// ---- RM
TBytes RmfHeader() {
    // The fields add up to 4 + 4 + 2 + 4 + 4 = 18 bytes, the size declared in the second one. The
    // expected sizes below begin with this 18.
    TBytes b;
    AppendText(b, ".RMF");
    AppendBE32(b, 18);
    AppendBE16(b, 0);
    AppendBE32(b, 0);
    AppendBE32(b, 5);
    return b;
}
// The size counts the 8 bytes of id and size. For sizes under 8 bodyBytes must be given, since
// size - 8 is unsigned and would wrap to a fill of almost 4 GiB; 0xFFFFFFE0 would ask for nearly
// as much without wrapping.
TBytes RmChunk(const std::string& id, uint32_t size, size_t bodyBytes = SIZE_MAX) {
    TBytes b;
    AppendText(b, id);
    AppendBE32(b, size);
    AppendFill(b, bodyBytes != SIZE_MAX ? bodyBytes : size - 8, 0x37);
    return b;
}

// ---- MXF
TBytes MxfKey(uint8_t b13, uint8_t b14, bool partition = true) {
    // b13 and b14 are the bytes at those places counted from 0. They tell the header partition
    // (0x02) from the footer partition (0x04) in the cases below.
    TBytes k = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01,
                0x0D, 0x01, 0x02, 0x01, 0x01, b13,  b14,  0x00};
    // Changes the key enough that the triplet is still walked over but is no partition pack: a
    // file that begins with one is not detected.
    if (!partition) {
        k[4] = 0x02;
        k[5] = 0x53;
        k[11] = 0x10;
    }
    return k;
}
// The length field is given as raw bytes apart from valueBytes, so that a case can declare a
// length that its value does not have, or one in a form that cannot be followed.
TBytes Klv(const TBytes& key, const TBytes& berLength, size_t valueBytes) {
    TBytes b = key;
    Append(b, berLength);
    AppendFill(b, valueBytes, 0x00);
    return b;
}
// The long form: 0x83 says that three length bytes follow, so the field takes 4 bytes and length
// must stay below 2^24. A triplet with 88 value bytes is then 16 + 4 + 88 = 108 bytes.
TBytes Ber4(uint32_t length) {
    TBytes b = {0x83};
    AppendBE24(b, length);
    return b;
}

}  // namespace

TEST(StreamAnalysers, FfmpegFilesEndWithTheirLastUnit) {
    TTempDir dir;
    TFLVStreamAnalyser flv;
    TASFStreamAnalyser asf;
    TRMStreamAnalyser rm;
    TMXFStreamAnalyser mxf;
    TSWFStreamAnalyser swf;
    struct TCase {
        const char* name;
        TStreamAnalyser* analyser;
        const char* mime;
        int64_t extra;  // declared beyond the file's bytes
    };
    // ffmpeg's RealMedia writer declares its DATA chunk 18 bytes longer
    // than the packets it holds and closes the file with 8 bytes of zeros:
    // the declared sizes run 10 bytes past the file.
    const std::vector<TCase> cases = {
        {"clip.flv", &flv, "video/x-flv", 0}, {"clip.asf", &asf, "video/x-ms-asf", 0},
        {"clip.rm", &rm, "audio/x-rm", 10},   {"clip.mxf", &mxf, "video/mxf", 0},
        {"clip.swf", &swf, "video/x-swf", 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TBytes file = Fixture(c.name, dir);
        ASSERT_FALSE(file.empty());
        const TAnalysed a = AnalyseAt(*c.analyser, file);
        ASSERT_TRUE(a.found);
        EXPECT_EQ(a.MimeType, c.mime);
        EXPECT_EQ(a.start, kAt);
        // stop is the place of the last byte, not the one after it, hence the - 1. The 10 bytes
        // that clip.rm declares too many fall into the zeros AnalyseAt puts behind the file.
        EXPECT_EQ(a.stop, kAt + static_cast<int64_t>(file.size()) + c.extra - 1);
        EXPECT_FALSE(a.minimum);
    }
    // The analyser keeps this from its last walk, and clip.mxf is the only file it was given.
    EXPECT_TRUE(mxf.FooterFound());
}

TEST(FLVAnalyser, TagWalks) {
    TBytes good = FlvHeader();
    Append(good, FlvTag(18, 300));
    for (int i = 0; i < 100; ++i) {
        Append(good, FlvTag(i % 2 == 0 ? 8 : 9, 100 + i));
    }
    // A corrupt tag after the 50th: the file ends after the 49th.
    TBytes cut = FlvHeader();
    Append(cut, FlvTag(18, 300));
    for (int i = 0; i < 49; ++i) {
        Append(cut, FlvTag(9, 100));
    }
    // Taken before the broken tag is added: 13 of header, 315 of script tag and 49 tags of 115
    // bytes make 5963. The sound tag behind the broken one shows that the walk does not pick up
    // again after a break.
    const size_t cutEnd = cut.size();
    Append(cut, FlvTag(9, 100, 50));  // previous-tag size does not match
    Append(cut, FlvTag(9, 100));
    TBytes streamId = FlvHeader();
    Append(streamId, FlvTag(9, 100));
    const size_t streamIdEnd = streamId.size();
    Append(streamId, FlvTag(9, 100));
    // The stream identifier is bytes 8 to 10 of the tag's header, so this sets its lowest byte and
    // makes it 1. The tag's size and trailer still match; only the identifier can end the walk.
    streamId[streamIdEnd + 10] = 1;
    TBytes firstBroken = FlvHeader();
    // The trailer is right, so type 7 alone breaks the tag. With no good tag before it there is no
    // end to report, but the header still counts as a find.
    Append(firstBroken, FlvTag(7, 100));
    // A data size past the disk.
    TBytes huge = FlvHeader();
    Append(huge, FlvTag(8, 20));
    const size_t hugeEnd = huge.size();
    // Only the 11 header bytes are written, declaring 16,777,215 bytes of data on a disk of 5120
    // bytes. The file must end at the tag before, at 13 + 35 = 48 bytes.
    Append(huge, {9, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0});

    struct TCase {
        const char* name;
        TBytes bytes;
        int64_t size;  // 0: open-ended
    };
    const std::vector<TCase> cases = {
        {"script tag and 100 tags", good, static_cast<int64_t>(good.size())},
        {"corrupt tag after the 49th", cut, static_cast<int64_t>(cutEnd)},
        {"stream identifier not 0", streamId, static_cast<int64_t>(streamIdEnd)},
        {"first tag broken", firstBroken, 0},
        {"data size past the disk", huge, static_cast<int64_t>(hugeEnd)},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TFLVStreamAnalyser flv;
        const TAnalysed a = AnalyseAt(flv, c.bytes, 512);
        ASSERT_TRUE(a.found);
        // A file whose end is not known is reported with stop 0 and minimum set, which differs
        // from no detection, where found is false.
        if (c.size == 0) {
            EXPECT_EQ(a.stop, 0);
            EXPECT_TRUE(a.minimum);
        } else {
            EXPECT_EQ(a.stop - a.start + 1, c.size);
            EXPECT_FALSE(a.minimum);
        }
    }
    TBytes badVersion = FlvHeader();
    badVersion[3] = 11;
    TFLVStreamAnalyser flv;
    EXPECT_FALSE(AnalyseAt(flv, badVersion).found);
}

TEST(ASFAnalyser, ObjectWalks) {
    auto asf = [](std::initializer_list<TBytes> objects) {
        TBytes out;
        for (const TBytes& o : objects) {
            Append(out, o);
        }
        return out;
    };
    // Sizes are picked so that each sum names the objects counted: 200 + 1000 = 1200 with the data
    // object, 1500 with an index of 300. The 50-byte object of another kind behind the index is
    // not added.
    const TBytes header = AsfObject(kAsfHeader, 200);
    const TBytes data = AsfObject(kAsfData, 1000);
    struct TCase {
        const char* name;
        TBytes bytes;
        int64_t size;  // 0: no detection
    };
    // A bad header or data object means no detection at all, while a bad index object only leaves
    // the file ending after the data object. The sizes 24 and 0 stand on data objects that really
    // have 976 bytes behind their header, so only the declared size can be the reason for refusing
    // them.
    const std::vector<TCase> cases = {
        {"header, data, simple index",
         asf({header, data, AsfObject(kAsfSimpleIndex, 300), AsfObject(kAsfOther, 50)}), 1500},
        {"header and data", asf({header, data}), 1200},
        {"data object size 24", asf({header, AsfObject(kAsfData, 24, 976)}), 0},
        {"data object size 0", asf({header, AsfObject(kAsfData, 0, 976)}), 0},
        {"header object size 0", asf({AsfObject(kAsfHeader, 0, 176), data}), 0},
        {"data object missing", asf({header, AsfObject(kAsfOther, 1000)}), 0},
        {"data object past the disk", asf({header, AsfObject(kAsfData, 1ull << 40, 100)}), 0},
        // 2^64 − 8 would wrap to a backward step if taken as signed.
        {"index size wraps", asf({header, data, AsfObject(kAsfSimpleIndex, ~0ull - 7, 100)}), 1200},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TASFStreamAnalyser analyser;
        const TAnalysed a = AnalyseAt(analyser, c.bytes);
        ASSERT_EQ(a.found, c.size != 0);
        if (a.found) {
            EXPECT_EQ(a.stop - a.start + 1, c.size);
            EXPECT_FALSE(a.minimum);
        }
    }
}

TEST(RMAnalyser, ChunkWalksAndRealAudio) {
    auto rm = [](std::initializer_list<TBytes> parts) {
        TBytes out = RmfHeader();
        for (const TBytes& p : parts) {
            Append(out, p);
        }
        return out;
    };
    // Together 50 + 120 + 30 + 2000 + 70 = 2270 bytes, and each has another size, so a chunk left
    // out or counted twice changes the sum.
    const std::vector<TBytes> five = {RmChunk("PROP", 50), RmChunk("MDPR", 120),
                                      RmChunk("CONT", 30), RmChunk("DATA", 2000),
                                      RmChunk("INDX", 70)};
    TBytes ra3;
    AppendText(ra3, ".ra\xFD");
    AppendBE16(ra3, 3);
    // The header size counts from behind itself: 4 bytes of mark, 2 of version and these 2 make 8,
    // and 8 + 50 = 58. The data size of 1000 written below follows, so the file is 1058 bytes
    // long, and the fill brings it to just that.
    AppendBE16(ra3, 50);
    AppendFill(ra3, 10, 0);
    AppendBE32(ra3, 1000);
    AppendFill(ra3, 58 + 1000 - ra3.size(), 0x21);
    TBytes ra4;
    // The expected result is a find with an open end, unlike version 3, whose sizes give the end.
    AppendText(ra4, ".ra\xFD");
    AppendBE16(ra4, 4);
    AppendBE16(ra4, 0);
    AppendText(ra4, ".ra4");
    AppendBE16(ra4, 0);
    AppendFill(ra4, 500, 0x21);
    struct TCase {
        const char* name;
        TBytes bytes;
        int64_t size;  // 0: open-ended
    };
    const std::vector<TCase> cases = {
        {"five chunks", rm({five[0], five[1], five[2], five[3], five[4]}), 18 + 2270},
        {"unknown chunk ends the sum", rm({five[0], five[1], RmChunk("XXXX", 30), five[3]}),
         18 + 170},
        // A size below the chunk's own 8 bytes would step backwards; the
        // walk ends there.
        {"chunk of size 4", rm({five[0], RmChunk("MDPR", 4, 0), five[3]}), 18 + 50},
        // Read unsigned, -32 is a chunk of almost 4 GiB that runs past the
        // disk: counted, it makes the file longer than any carved file, so
        // its end is not known.
        {"chunk of size -32", rm({five[0], RmChunk("MDPR", 0xFFFFFFE0, 0), five[3]}), 0},
        {"chunk of size 0", rm({five[0], RmChunk("MDPR", 0, 0), five[3]}), 18 + 50},
        {"no chunk", rm({}), 0},
        {"RealAudio 3", ra3, 58 + 1000},
        {"RealAudio 4", ra4, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TRMStreamAnalyser analyser;
        const TAnalysed a = AnalyseAt(analyser, c.bytes);
        ASSERT_TRUE(a.found);
        if (c.size == 0) {
            EXPECT_EQ(a.stop, 0);
            EXPECT_TRUE(a.minimum);
        } else {
            EXPECT_EQ(a.stop - a.start + 1, c.size);
            EXPECT_FALSE(a.minimum);
        }
    }
    TBytes badHeader = RmfHeader();
    // Byte 7 is the lowest of the big-endian size at bytes 4 to 7, so the declared 18 becomes 20.
    badHeader[7] = 20;  // header size neither 16 nor 18
    TRMStreamAnalyser analyser;
    EXPECT_FALSE(AnalyseAt(analyser, badHeader).found);
}

TEST(MXFAnalyser, KLVWalks) {
    // In bytes with key and length, header and footer are 108 each, set is 320 and index, whose
    // long-form length has one byte, is 16 + 2 + 64 = 82.
    const TBytes header = Klv(MxfKey(0x02, 0x04), Ber4(88), 88);
    const TBytes set = Klv(MxfKey(0, 0, false), Ber4(300), 300);
    const TBytes footer = Klv(MxfKey(0x04, 0x04), Ber4(88), 88);
    const TBytes index = Klv(MxfKey(0, 0, false), {0x81, 0x40}, 0x40);
    auto mxf = [](std::initializer_list<TBytes> parts) {
        TBytes out;
        for (const TBytes& p : parts) {
            Append(out, p);
        }
        return out;
    };
    // A header partition pack whose partition offsets point backwards (to
    // itself and before the disk): the walk goes by the KLV lengths only.
    TBytes backwards = header;
    // Only the 88 value bytes are overwritten; key and length stay, so the triplet can still be
    // stepped over.
    std::fill(backwards.end() - 88, backwards.end(), 0xFF);
    struct TCase {
        const char* name;
        TBytes bytes;
        int64_t size;  // 0: no detection
        bool footer;
    };
    // Where a length cannot be followed, the file ends with the triplet before it: 108 + 320 = 428
    // for the indefinite length, 108 for the two after it. The largest of them is 2^63 - 1, which
    // would overflow a signed place if it were added before being compared with the disk's end.
    const std::vector<TCase> cases = {
        {"header, set, footer, index", mxf({header, set, footer, index}), 0, true},
        {"short-form length", mxf({header, Klv(MxfKey(0, 0, false), {0x20}, 0x20), set}), 0, false},
        {"indefinite length ends the walk",
         mxf({header, set, Klv(MxfKey(0, 0, false), {0x80}, 16)}),
         static_cast<int64_t>(header.size() + set.size()), false},
        {"nine length bytes", mxf({header, Klv(MxfKey(0, 0, false), {0x89}, 16)}),
         static_cast<int64_t>(header.size()), false},
        {"length past the disk",
         mxf({header, Klv(MxfKey(0, 0, false),
                          {0x88, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 16)}),
         static_cast<int64_t>(header.size()), false},
        {"partition pointing backwards", mxf({backwards, set}), 0, false},
        {"first triplet no partition pack", mxf({set, header}), -1, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TMXFStreamAnalyser analyser;
        const TAnalysed a = AnalyseAt(analyser, c.bytes);
        // In this table -1 stands for no detection and 0 for a file that takes up all of the
        // case's bytes, as the next lines work it out.
        ASSERT_EQ(a.found, c.size >= 0);
        if (a.found) {
            const int64_t size = c.size == 0 ? static_cast<int64_t>(c.bytes.size()) : c.size;
            EXPECT_EQ(a.stop - a.start + 1, size);
            EXPECT_EQ(analyser.FooterFound(), c.footer);
        }
    }
}

TEST(SWFAnalyser, Headers) {
    // Just 72 bytes are made whatever length is declared, so a stop of 4999 can come only from the
    // length field. For CWS that field counts the uncompressed bytes and says nothing of the end
    // on disk, so the end stays open.
    auto swf = [](char kind, uint8_t version, uint32_t length) {
        TBytes b = {static_cast<uint8_t>(kind), 'W', 'S', version};
        AppendLE32(b, length);
        AppendFill(b, 64, 0x78);
        return b;
    };
    struct TCase {
        const char* name;
        TBytes bytes;
        bool found;
        int64_t stop;  // relative to the start; 0: open-ended
    };
    const std::vector<TCase> cases = {
        {"FWS of 5000 bytes", swf('F', 10, 5000), true, 4999},
        {"CWS", swf('C', 10, 5000), true, 0},
        {"version 21", swf('F', 21, 5000), false, 0},
        {"length below the header", swf('F', 10, 0), false, 0},
        {"ZWS", swf('Z', 10, 5000), false, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TSWFStreamAnalyser analyser;
        const TAnalysed a = AnalyseAt(analyser, c.bytes);
        ASSERT_EQ(a.found, c.found);
        if (a.found && c.stop == 0) {
            EXPECT_EQ(a.stop, 0);
            EXPECT_TRUE(a.minimum);
        } else if (a.found) {
            // No + 1 here, since the table gives the last byte's place from the start: 5000 bytes
            // end at 4999.
            EXPECT_EQ(a.stop - a.start, c.stop);
            EXPECT_FALSE(a.minimum);
        }
    }
}

// Every analyser of this file at every block of random data that begins
// with its own header: no crash or hang, and stops inside the disk for the
// walks that read units.
TEST(StreamAnalysers, RandomDataBehindValidHeaders) {
    constexpr size_t kSize = 1 << 20;
    // The fixed seed gives the same noise in each run, so a failure can be repeated.
    std::mt19937 random(153);
    TBytes noise(kSize);
    for (uint8_t& b : noise) {
        b = static_cast<uint8_t>(random());
    }
    const std::vector<TBytes> heads = {FlvHeader(), kAsfHeader, RmfHeader(), MxfKey(0x02, 0x04),
                                       TBytes{'F', 'W', 'S', 5}};
    // The 32 bytes leave room for the longest head, the 18 of RmfHeader(), and still let the last
    // block have one. The heads take turns, so an analyser meets its own at every fifth block and
    // foreign ones between.
    for (size_t at = 0, i = 0; at + 32 < kSize; at += 512, ++i) {
        const TBytes& head = heads[i % heads.size()];
        std::copy(head.begin(), head.end(), noise.begin() + static_cast<ptrdiff_t>(at));
    }
    TMediaDisk disk(kSize);
    disk.Put(0, noise);
    TFLVStreamAnalyser flv;
    TASFStreamAnalyser asf;
    TRMStreamAnalyser rm;
    TMXFStreamAnalyser mxf;
    TSWFStreamAnalyser swf;
    for (int64_t at = 0; at < static_cast<int64_t>(kSize); at += 512) {
        for (TStreamAnalyser* analyser : std::vector<TStreamAnalyser*>{&flv, &asf, &mxf}) {
            // The analysers are used again from block to block, so what one walk leaves behind in
            // them must not upset the next.
            const TAnalysed a = disk.Analyse(*analyser, at);
            if (a.found && !a.minimum) {
                EXPECT_GE(a.stop, at);
                EXPECT_LT(a.stop, static_cast<int64_t>(kSize));
            }
        }
        // Run for crashes and hangs only. These two may rightly report an end past the disk, since
        // they take declared sizes as they are.
        disk.Analyse(rm, at);
        disk.Analyse(swf, at);
    }
}

// The carving scan over every file of the folder, each on its own block:
// with the signature pre-selection on and off, every file is carved whole
// (the raw AAC stream, which has no file signature, by its frame sync).
TEST(AudioCarving, EveryFileOfTheFolder) {
    TTempDir dir;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"tone.mp3", "audio/mp3"},   {"tone22.mp3", "audio/mp3"},    {"tone.aac", "audio/aac"},
        {"clip.flv", "video/x-flv"}, {"clip.asf", "video/x-ms-asf"}, {"clip.rm", "audio/x-rm"},
        {"clip.mxf", "video/mxf"},   {"clip.swf", "video/x-swf"},
    };
    std::vector<std::pair<int64_t, TBytes>> placed;
    // The block number is kept with the bytes because the carved item is later looked up by it.
    int64_t block = 16;
    for (const auto& [name, mime] : files) {
        placed.emplace_back(block, Fixture(name, dir));
        ASSERT_FALSE(placed.back().second.empty());
        // Rounds the file up to whole blocks and leaves two more empty: 1000 bytes take 2 blocks,
        // so the next file begins 4 blocks on. The gap also takes the 10 bytes that clip.rm runs
        // over, so they do not reach into the next file.
        block += static_cast<int64_t>(placed.back().second.size() + 511) / 512 + 2;
    }
    TMemDisk disk(static_cast<uint64_t>(block + 16));
    std::fill(disk.data.begin(), disk.data.end(), 0x00);
    for (const auto& [at, bytes] : placed) {
        std::copy(bytes.begin(), bytes.end(), disk.data.begin() + at * 512);
    }
    for (const bool matcher : {true, false}) {
        SCOPED_TRACE(matcher ? "signature pre-selection" : "every analyser");
        // A new harness for each pass, so that items found with the pre-selection cannot answer
        // for the pass without it. The switch must be set before Scan().
        TCarvingHarness h(&disk);
        h.raw().UseSigMatcher = matcher;
        h.Scan();
        for (size_t i = 0; i < files.size(); ++i) {
            const auto& [name, mime] = files[i];
            SCOPED_TRACE(name);
            const int64_t at = placed[i].first;
            const std::string ext = h.raw().getMimeTypes().getExtension(mime);
            // Carved items are named by MIME type, first block and the type's extension, so
            // finding one proves both its type and its start; the size check below proves its end.
            TRawVolumeItem* item = h.Find(mime + "/" + std::to_string(at) + "." + ext);
            ASSERT_NE(item, nullptr);
            // ffmpeg's RealMedia file declares 10 bytes more than it holds.
            const auto size = static_cast<int64_t>(placed[i].second.size());
            EXPECT_EQ(item->getSize(), name == "clip.rm" ? size + 10 : size);
        }
    }
}

}  // namespace test_streamanalysers

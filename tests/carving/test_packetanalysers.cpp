// The Ogg page walk, the transport-stream sync walk and the MPEG program
// stream walk on hand-made streams, broken and hostile ones among them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "carving/analysers/m2tsstreamanalyser.h"
#include "carving/analysers/mpegstreamanalyser.h"
#include "carving/analysers/oggstreamanalyser.h"
#include "carving/sigmatcher.h"
#include "carving/support_media.h"
#include "engine/params.h"

using namespace kv;
using namespace kvtest;

namespace test_packetanalysers {

namespace {

constexpr int64_t kAt = 4096;
constexpr size_t kDisk = 262144;

// ---- Ogg

TBytes OggPage(uint8_t headerType, const std::vector<uint8_t>& lacing) {
    TBytes b;
    AppendText(b, "OggS");
    b.push_back(0);
    b.push_back(headerType);
    AppendFill(b, 20, 0x44);
    b.push_back(static_cast<uint8_t>(lacing.size()));
    size_t body = 0;
    for (const uint8_t l : lacing) {
        b.push_back(l);
        body += l;
    }
    AppendFill(b, body, 0x55);
    return b;
}

TBytes ThreePages(uint8_t lastType) {
    TBytes b = OggPage(0x02, {30});
    Append(b, OggPage(0x00, {255, 255, 10}));
    Append(b, OggPage(lastType, {100, 0}));
    return b;
}

// ---- Transport streams

// count packets of size bytes, the sync byte at syncOffset of each; payload
// bytes never 0x47.
TBytes Packets(int count, int size, int syncOffset) {
    TBytes b;
    for (int p = 0; p < count; ++p) {
        for (int i = 0; i < size; ++i) {
            b.push_back(i == syncOffset ? 0x47 : static_cast<uint8_t>(0x10 + (i % 0x30)));
        }
    }
    return b;
}

// ---- MPEG program streams

TBytes Pack1() {
    return {0x00, 0x00, 0x01, 0xBA, 0x21, 0x00, 0x01, 0x00, 0x01, 0x80, 0x1B, 0x91};
}
// MPEG-2 pack header with stuffing bytes (0xFF) counted in its last byte.
TBytes Pack2(uint8_t stuffing = 0) {
    TBytes b = {0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x89, 0xC3};
    b.push_back(static_cast<uint8_t>(0xF8 | stuffing));
    AppendFill(b, stuffing, 0xFF);
    return b;
}
TBytes Packet(uint8_t streamId, uint16_t length) {
    TBytes b = {0x00,
                0x00,
                0x01,
                streamId,
                static_cast<uint8_t>(length >> 8),
                static_cast<uint8_t>(length)};
    AppendFill(b, length, 0x66);
    return b;
}
TBytes EndCode() {
    return {0x00, 0x00, 0x01, 0xB9};
}
// Bytes that hold no zero byte, so no start code.
TBytes Garbage(size_t count) {
    TBytes b;
    uint32_t x = 12345;
    for (size_t i = 0; i < count; ++i) {
        x = x * 1103515245u + 12345u;
        b.push_back(static_cast<uint8_t>(0x80 + ((x >> 16) % 0x7F)));
    }
    return b;
}
TBytes Join(const std::vector<TBytes>& parts) {
    TBytes out;
    for (const TBytes& p : parts) {
        Append(out, p);
    }
    return out;
}

}  // namespace

TEST(OggAnalyser, PageWalks) {
    const TBytes eos = ThreePages(0x04);
    const auto last = static_cast<int64_t>(eos.size()) - 1;
    struct TCase {
        const char* name;
        TBytes bytes;
        int64_t stop;
        bool minimum;
        bool atDiskEnd;
    };
    TBytes thenOx = ThreePages(0x04);
    AppendText(thenOx, "Ox");
    // A fourth page whose body runs past the disk's end: not taken, and its
    // end-of-stream flag does not count.
    TBytes truncated = ThreePages(0x00);
    TBytes cutPage = OggPage(0x04, {255});
    cutPage.resize(cutPage.size() - 200);
    Append(truncated, cutPage);
    const std::vector<TCase> cases = {
        {"end of stream", eos, last, false, false},
        {"no end-of-stream flag", ThreePages(0x00), last, true, false},
        {"followed by O and x", thenOx, last, false, false},
        {"last page cut by the disk end", truncated, last, true, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TMediaDisk disk(8192);
        const int64_t at = c.atDiskEnd ? disk.size() - static_cast<int64_t>(c.bytes.size()) : 512;
        disk.Put(static_cast<size_t>(at), c.bytes);
        TOGGStreamAnalyser ogg;
        const TAnalysed r = disk.Analyse(ogg, at);
        ASSERT_TRUE(r.found);
        EXPECT_EQ(r.MimeType, "audio/ogg");
        EXPECT_EQ(r.start, at);
        EXPECT_EQ(r.stop, at + c.stop);
        EXPECT_EQ(r.minimum, c.minimum);
    }
    TMediaDisk disk(8192);
    TBytes version1 = OggPage(0x04, {10});
    version1[4] = 1;
    disk.Put(0, version1);
    TOGGStreamAnalyser ogg;
    EXPECT_FALSE(disk.Analyse(ogg, 0).found);
}

TEST(M2TSAnalyser, SyncWalks) {
    struct TCase {
        const char* name;
        TBytes bytes;
        bool found;
        int64_t start;  // relative to the candidate
        int64_t stop;   // relative; -1: no stop
    };
    TBytes bad = Packets(6, 188, 0);
    bad[3 * 188] = 0x00;
    bad[3 * 188 + 2] = 0x47;  // spacing 188, 188, 190
    TBytes stray = Packets(6, 192, 4);
    stray[1] = 0x47;
    const std::vector<TCase> cases = {
        // The file begins with the first packet's time stamp, 4 bytes in
        // front of its sync byte, and ends with the last packet's last byte.
        {"192-byte packets", Packets(20, 192, 4), true, 0, 20 * 192 - 1},
        {"192-byte packets, a packet in", Join({TBytes(8, 0x10), Packets(20, 192, 4)}), true, 8,
         8 + 20 * 192 - 1},
        {"188-byte packets", Packets(20, 188, 0), true, 0, 20 * 188 - 1},
        {"188-byte packets, sync at 4", Join({TBytes(4, 0x10), Packets(20, 188, 0)}), true, 4,
         4 + 20 * 188 - 1},
        {"spacing 188, 188, 190", bad, false, 0, 0},
        {"stray sync byte first", stray, false, 0, 0},
        {"too few sync bytes", Packets(3, 188, 0), false, 0, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TMediaDisk disk(kDisk);
        disk.Put(kAt, c.bytes);
        TM2TSStreamAnalyser ts;
        const TAnalysed r = disk.Analyse(ts, kAt);
        ASSERT_EQ(r.found, c.found);
        if (c.found) {
            EXPECT_EQ(r.MimeType, "video/m2ts");
            EXPECT_EQ(r.start, kAt + c.start);
            EXPECT_EQ(r.stop, c.stop < 0 ? 0 : kAt + c.stop);
            EXPECT_FALSE(r.minimum);
        }
    }
}

TEST(M2TSAnalyser, StreamsReachingTheDiskEnd) {
    // The last packet ends with the disk: the disk's last byte ends it.
    TM2TSStreamAnalyser ts;
    // Whole disk blocks of whole packets.
    for (const auto& [packet, count] : {std::pair{188, 128}, std::pair{192, 16}}) {
        SCOPED_TRACE(packet);
        TMediaDisk exact(static_cast<size_t>(packet * count));
        exact.Put(0, Packets(count, packet, packet - 188));
        const TAnalysed r = exact.Analyse(ts, 0);
        ASSERT_TRUE(r.found);
        EXPECT_EQ(r.start, 0);
        EXPECT_EQ(r.stop, exact.size() - 1);
    }
    // The disk ends inside the next packet's time stamp: the last whole
    // packet ends the stream.
    TMediaDisk stamp(1024);
    stamp.Put(0, Join({TBytes(62, 0x10), Packets(5, 192, 4), TBytes(2, 0x10)}));
    TAnalysed r = stamp.Analyse(ts, 0);
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.start, 62);
    EXPECT_EQ(r.stop, 62 + 5 * 192 - 1);
    // The disk ends inside a packet: the end stays open.
    TMediaDisk cut(4096);
    TBytes packets = Packets(30, 192, 4);
    packets.resize(4096);
    cut.Put(0, packets);
    r = cut.Analyse(ts, 0);
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.start, 0);
    EXPECT_EQ(r.stop, 0);
}

TEST(M2TSAnalyser, Signatures) {
    TM2TSStreamAnalyser ts;
    TSigMatcher matcher;
    ts.RegisterSignatures(matcher, 2);
    matcher.Build();
    struct TCase {
        int first;
        int packet;
        bool match;
    };
    for (const TCase c : {TCase{4, 188, true}, TCase{4, 192, true}, TCase{0, 188, true},
                          TCase{0, 192, false}, TCase{8, 188, false}}) {
        SCOPED_TRACE(std::to_string(c.first) + "/" + std::to_string(c.packet));
        std::vector<uint8_t> window(600, 0);
        for (int i = 0; i < 4; ++i) {
            window[static_cast<size_t>(c.first + i * c.packet)] = 0x47;
        }
        EXPECT_EQ(matcher.MatchSignatures(window.data()).test(2), c.match);
    }
}

TEST(MPEGAnalyser, PackWalks) {
    struct TCase {
        const char* name;
        TBytes bytes;
        bool join;
        bool found;
        int64_t stop;  // relative to the start
    };
    const TBytes head = Join({Pack1(), Packet(0xBB, 12), Packet(0xE0, 300), Packet(0xC0, 100)});
    const auto h = static_cast<int64_t>(head.size());
    const TBytes tail = Join({Pack1(), Packet(0xE0, 500), EndCode()});
    const auto t = static_cast<int64_t>(tail.size());
    TBytes badMarker = Join({head, Pack1()});
    badMarker[static_cast<size_t>(h) + 4] = 0x80;
    const TBytes gap10k = Join({head, Garbage(10240), tail});
    const TBytes gap20 = Join({head, Garbage(20), tail});
    const TBytes stuffed =
        Join({Pack2(3), Packet(0xE0, 200), Pack2(), Packet(0xE0, 40), EndCode()});
    const std::vector<TCase> cases = {
        {"MPEG-1 to the end code", Join({head, tail}), false, true, h + t - 1},
        {"MPEG-2 to the end code", Join({Pack2(), Packet(0xE0, 1000), Pack2(), EndCode()}), false,
         true, 14 + 1006 + 14 + 3},
        {"data breaks off after a packet", head, false, true, h - 1},
        {"pack header with a bad marker", badMarker, false, true, h + 3},
        {"10 KiB gap without joining", gap10k, false, true, h - 1},
        {"10 KiB gap joined", gap10k, true, true, h + 10240 + t - 1},
        {"20-byte gap", gap20, false, true, h + 20 + t - 1},
        {"20-byte gap joined", gap20, true, true, h + 20 + t - 1},
        // The stuffing bytes are read as the next code.
        {"stuffing without joining", stuffed, false, true, 14 - 1},
        {"stuffing joined", stuffed, true, true, static_cast<int64_t>(stuffed.size()) - 1},
        {"packets without a pack header", Join({Packet(0xE0, 100), tail}), false, false, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TMediaDisk disk(kDisk);
        disk.Put(kAt, c.bytes);
        TMPEGStreamAnalyser mpeg;
        EXPECT_FALSE(mpeg.ConcatBrokenStreams());
        mpeg.Options = c.join ? static_cast<int64_t>(ropt_AutoConcatBrokenVideoStreams) : 0;
        const TAnalysed r = disk.Analyse(mpeg, kAt);
        ASSERT_EQ(r.found, c.found);
        if (c.found) {
            EXPECT_EQ(r.MimeType, "video/mpeg");
            EXPECT_EQ(r.start, kAt);
            EXPECT_EQ(r.stop, kAt + c.stop);
            EXPECT_FALSE(r.minimum);
        }
    }
}

TEST(MPEGAnalyser, WalksEndingAtTheDiskEnd) {
    // The disk ends on a start code whose length cannot be read, or inside
    // a packet: the walk ends, it never steps back onto the same code.
    for (const uint8_t lastId : {0xC0, 0xBA, 0xE0}) {
        SCOPED_TRACE(static_cast<int>(lastId));
        TMediaDisk disk(8192);
        TBytes b = Join({Pack1(), Packet(0xE0, 8192 - 12 - 6 - 4)});
        Append(b, {0x00, 0x00, 0x01, lastId});
        ASSERT_EQ(b.size(), 8192u);
        disk.Put(0, b);
        TMPEGStreamAnalyser mpeg;
        mpeg.Options = static_cast<int64_t>(ropt_AutoConcatBrokenVideoStreams);
        const TAnalysed r = disk.Analyse(mpeg, 0);
        ASSERT_TRUE(r.found);
        EXPECT_GT(r.stop, 8000);
        EXPECT_LT(r.stop, 8192);
    }
    TMediaDisk disk(8192);
    // A packet length past the disk's end.
    disk.Put(4096, Join({Pack1(), {0x00, 0x00, 0x01, 0xE0, 0xFF, 0xFF}}));
    TMPEGStreamAnalyser mpeg;
    const TAnalysed r = disk.Analyse(mpeg, 4096);
    ASSERT_TRUE(r.found);
    EXPECT_LT(r.stop, 8192);
}

}  // namespace test_packetanalysers

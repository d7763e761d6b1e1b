// The pieces of the exFAT reader on hand-made bytes: boot-sector fields and
// the cluster-size rules, the entry checks of the directory parser, and the
// structure detectors and cluster-size estimate of the analyser.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>

#include "disks/imagedisk.h"
#include "engine/recovery.h"
#include "foundation/byteorder.h"
#include "fs/exfat/support_exfat.h"
#include "support/fixtures.h"
#include "support/logcapture.h"
#include "support/tempdir.h"

using namespace kv;
using namespace kvtest;

namespace {

// Checks exFAT parsing, validation and detection against byte arrays built in memory, plus one
// boot sector taken from a fixture image. Superblock tests start from a valid sector and overwrite
// single bytes, so they reload it after a change before asking for a verdict. For directories, a
// set description becomes 32-byte entries, a fixture runs the parser over them, and a visitor
// records what was reported. The analyser tests feed tables, overlapping scan blocks or run
// offsets straight to the detectors. Offsets written here must match the on-disk layout, or a test
// would reject its input for the wrong reason.
std::vector<uint8_t> BootSector() {
    std::vector<uint8_t> b(512, 0);
    std::memcpy(&b[3], "EXFAT   ", 8);
    b[105] = 1;
    b[108] = 9;
    b[109] = 6;
    b[110] = 1;
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

TEST(ExFATSuperBlock, ValidityAndReading) {
    TLogCapture capture;
    TExFATSuperBlock sb;
    std::vector<uint8_t> b = BootSector();
    // A huge partition offset keeps both halves; the shifts are not judged.
    PutLE64(&b[64], 0x123456789ULL);
    // Together with the sector shift of 9 this means a cluster of 2^39 bytes, far above exFAT's
    // limit of 2^25. It separates the two verdicts: isValid still accepts the sector while
    // isGeometrySound refuses it.
    b[109] = 30;
    sb.loadFromBuffer(b.data(), b.size());
    EXPECT_TRUE(sb.isValid());
    EXPECT_EQ(sb.blockstart, 0x123456789LL);
    EXPECT_FALSE(sb.isGeometrySound());
    // Shifts past 63 give 0 instead of undefined behaviour.
    EXPECT_EQ(ShiftLeft64(1, 64), 0);
    // 3 * 2^2 = 12, so ordinary shifts keep their usual result.
    EXPECT_EQ(ShiftLeft64(3, 2), 12);

    // Both ends of the accepted range are tried: one or two FATs pass, zero and three fail. The
    // oversized cluster shift is still in the buffer and has no influence on this verdict.
    for (auto [fats, valid] : {std::pair{0, false}, {1, true}, {2, true}, {3, false}}) {
        b[110] = static_cast<uint8_t>(fats);
        sb.loadFromBuffer(b.data(), b.size());
        EXPECT_EQ(sb.isValid(), valid) << fats << " FATs";
    }
    // Restoring a good FAT count leaves the minor version as the sole reason for the coming
    // rejection.
    b[110] = 1;
    b[104] = 1;
    sb.loadFromBuffer(b.data(), b.size());
    EXPECT_FALSE(sb.isValid());
    EXPECT_TRUE(capture.sink().Has(TLogLevel::DEBUG, "unsupported version minor 1"));

    // 511 bytes leave every field as it was.
    TExFATSuperBlock fresh;
    // The temporary vector lives until the call's full expression ends, so its pointer is valid
    // while the sector is being read.
    fresh.loadFromBuffer(BootSector().data(), 511);
    EXPECT_FALSE(fresh.isValid());
    EXPECT_EQ(fresh.rootdircluster, 4);
}

TEST(ExFATSuperBlock, SettersKeepBlockAndClusterSizeConsistent) {
    TExFATSuperBlock sb;
    // The defaults agree with one another: 512 << 6 is a cluster of 32768 bytes.
    EXPECT_EQ(sb.blocksizeLogical, 512u);
    EXPECT_EQ(sb.blocksperclusterbits, 6);
    // 65536 / 512 = 128 = 2^7, so the setter has to recompute the shift along with the size.
    sb.setClusterSize(65536);
    EXPECT_EQ(sb.blocksperclusterbits, 7);
    // 3000 is no power of two; the call is ignored and the earlier size stays.
    sb.setClusterSize(3000);
    EXPECT_EQ(sb.clustersize, 65536u);
    // A cluster cannot be smaller than a block. Growing the block from 512 to 4096 therefore lifts
    // the 2048-byte cluster to 4096, one block per cluster, which is shift 0.
    sb.setClusterSize(2048);
    sb.setBlockSizeLogical(4096);
    EXPECT_EQ(sb.clustersize, 4096u);
    EXPECT_EQ(sb.blocksperclusterbits, 0);
    // An unsupported block size leaves the previous one in place, just as a bad cluster size does.
    sb.setBlockSizeLogical(16384);
    EXPECT_EQ(sb.blocksizeLogical, 4096u);
}

TEST(ExFATClusterSizes, DefaultsAndCandidates) {
    // The pairs sit one byte either side of the steps at 256 MiB (2^28) and 32 GiB (2^35); a
    // volume exactly at a step already gets the larger cluster.
    EXPECT_EQ(DefaultExFATClusterSize(268435455), 4096);
    EXPECT_EQ(DefaultExFATClusterSize(268435456), 32768);
    EXPECT_EQ(DefaultExFATClusterSize(34359738367), 32768);
    EXPECT_EQ(DefaultExFATClusterSize(34359738368), 131072);
    std::vector<int32_t> list;
    AddExFATClusterSizeCandidates(&list, 1LL << 30);
    // The default for 1 GiB leads, then the other powers of two from 2^9 to 2^25 follow in
    // ascending order. 32768 is left out of its sorted place, so no size is tried twice.
    const std::vector<int32_t> expected = {32768,   512,     1024,    2048,     4096,    8192,
                                           16384,   65536,   131072,  262144,   524288,  1048576,
                                           2097152, 4194304, 8388608, 16777216, 33554432};
    EXPECT_EQ(list, expected);
    // A null list must be tolerated; the test passes this line by not crashing.
    AddExFATClusterSizeCandidates(nullptr, 1LL << 30);
    EXPECT_TRUE(IsValidExFATClusterSize(512));
    EXPECT_FALSE(IsValidExFATClusterSize(3000));
}

// ---- Directory parser over a buffer --------------------------------------------------

using TEntry = std::array<uint8_t, 32>;

// Describes a file's entry set, with defaults that the parser accepts. The secondary count is
// independent of the name so that tests can make them disagree; a consistent set needs one stream
// entry plus one name entry per 15 characters begun.
struct TSet {
    uint8_t secondaries = 2;
    uint8_t offsetByte = 0x80;
    // Packed DOS time: years since 1980, month, day, hour, minute, then seconds halved. 41 gives
    // 2021 and 29 gives 58 seconds.
    uint32_t modified = (41u << 25) | (6u << 21) | (15u << 16) | (23u << 11) | (59u << 5) | 29u;
    uint32_t cluster = 10;
    uint64_t length = 100;
    std::string name = "file.txt";
    bool deleted = false;

    std::vector<TEntry> entries() const {
        TEntry file{};
        // Bit 7 of the type byte marks an entry in use. Deletion clears it, turning 0x85 into
        // 0x05, and likewise 0xC0 into 0x40 and 0xC1 into 0x41 below.
        file[0] = deleted ? 0x05 : 0x85;
        file[1] = secondaries;
        file[4] = 0x20;
        PutLE32(&file[12], modified);
        file[23] = offsetByte;
        TEntry stream{};
        stream[0] = deleted ? 0x40 : 0xC0;
        // The length field is one byte wide, so sizes above 255 wrap: 285 is stored as 29.
        stream[3] = static_cast<uint8_t>(name.size());
        PutLE32(&stream[20], cluster);
        PutLE64(&stream[24], length);
        // The valid data length equals the full length, describing a file whose whole content has
        // been written.
        PutLE64(&stream[8], length);
        std::vector<TEntry> out = {file, stream};
        // A name of 45 characters gives parts 0, 1 and 2; part 3 would start at 45 and ends the
        // loop. An empty name yields no name entry.
        for (size_t part = 0; part * 15 < name.size(); ++part) {
            TEntry text{};
            text[0] = deleted ? 0x41 : 0xC1;
            for (size_t i = 0; i < 15 && part * 15 + i < name.size(); ++i) {
                // Characters are UTF-16LE starting at byte 2. The high byte stays zero, so names
                // given here must be ASCII.
                text[2 + 2 * i] = static_cast<uint8_t>(name[part * 15 + i]);
            }
            out.push_back(text);
        }
        return out;
    }
};

class TRecordingVisitor : public TExFATDirectoryVisitor {
public:
    using TExFATDirectoryVisitor::TExFATDirectoryVisitor;
    void visitVolumeLabel(const std::string&) override {}
    void visitBitmap() override {}
    void visitUpcaseTable() override {}
    // The parser exposes the current set through its own fields, so the values are copied during
    // the callback, before parsing moves on.
    void visitEntrySet() override {
        names.push_back(parser->name);
        deleted.push_back(parser->deleted);
        modified.push_back(parser->dateModified);
    }
    std::vector<std::string> names;
    std::vector<bool> deleted;
    std::vector<uint32_t> modified;
};

class ExFATParser : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string path = dir_.file("zeros.img");
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the disk opens it.
        std::ofstream(path, std::ios::binary).write(std::vector<char>(1 << 20).data(), 1 << 20);
        disk_ = std::make_unique<TImageDisk>(path);
        disk_->open(false);
        volume_ = std::make_unique<TExFATVolume>(disk_.get(), nullptr);
    }
    // Parses one set followed by the end of the directory.
    TRecordingVisitor parse(const TSet& set) {
        // The parser works on a raw pointer into this member, so the buffer has to outlive the
        // parse and must not grow once the parser exists.
        buffer_.clear();
        for (const TEntry& e : set.entries()) {
            buffer_.insert(buffer_.end(), e.begin(), e.end());
        }
        // A type byte of 0 marks the end of an exFAT directory, which one zeroed entry supplies.
        buffer_.resize(buffer_.size() + 32, 0);
        parser_ = TExFATDirectoryParser::CreateForBuffer(volume_.get(), 4096, buffer_.data(),
                                                         buffer_.size());
        TRecordingVisitor visitor(parser_.get());
        parser_->parse(&visitor, false);
        return visitor;
    }

    TTempDir dir_;
    // Declared before the volume, which holds a raw pointer to it: members are destroyed in
    // reverse order, so the volume goes first.
    std::unique_ptr<TDisk> disk_;
    std::unique_ptr<TExFATVolume> volume_;
    std::vector<uint8_t> buffer_;
    std::unique_ptr<TExFATDirectoryParser> parser_;
};

TEST_F(ExFATParser, EntryChecksFromTheFormatsLimits) {
    struct Case {
        const char* what;
        TSet set;
        bool reported;
    };
    TSet base;
    // Changes a copy of the base set, so a case differs from the accepted one just by what its
    // lambda sets.
    auto with = [&](auto change) {
        TSet s = base;
        change(s);
        return s;
    };
    // The bad dates still fit their bit fields (hour 24 in five bits, month 13 in four), so they
    // test the range checks without spilling into a neighbouring field.
    const std::vector<Case> cases = {
        {"plain", base, true},
        {"20 secondaries", with([](TSet& s) { s.secondaries = 20; }), true},
        {"21 secondaries", with([](TSet& s) { s.secondaries = 21; }), false},
        {"offset 0x7F", with([](TSet& s) { s.offsetByte = 0x7F; }), false},
        {"offset 0x00", with([](TSet& s) { s.offsetByte = 0x00; }), true},
        {"offset 0xFC", with([](TSet& s) { s.offsetByte = 0xFC; }), true},
        {"offset 0xFD", with([](TSet& s) { s.offsetByte = 0xFD; }), false},
        {"hour 24",
         with([](TSet& s) { s.modified = (41u << 25) | (6u << 21) | (15u << 16) | (24u << 11); }),
         false},
        {"month 13", with([](TSet& s) { s.modified = (41u << 25) | (13u << 21) | (15u << 16); }),
         false},
        {"day 0", with([](TSet& s) { s.modified = (41u << 25) | (6u << 21); }), false},
        {"no date", with([](TSet& s) { s.modified = 0; }), true},
        {"cluster 0, length 0 (empty file)", with([](TSet& s) {
             s.cluster = 0;
             // Both must be zero: with the base length of 100, cluster 0 is refused, as a later
             // row shows.
             s.length = 0;
         }),
         true},
        {"cluster 0 with a length", with([](TSet& s) { s.cluster = 0; }), false},
        {"cluster 1", with([](TSet& s) { s.cluster = 1; }), false},
        {"cluster 2", with([](TSet& s) { s.cluster = 2; }), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TSet set = c.set;
        // The secondary count of a set must match its entries to end it.
        if (set.secondaries != 2 && set.secondaries <= 20) {
            // 20 secondaries are one stream entry and 19 name entries, hence 19 * 15 = 285
            // characters.
            set.name = std::string(static_cast<size_t>(set.secondaries - 1) * 15, 'n');
        }
        EXPECT_EQ(parse(set).names.size(), c.reported ? 1u : 0u);
    }
}

TEST_F(ExFATParser, NamesOverSeveralEntriesDeletedSetsAndTimes) {
    TSet set;
    set.name = "a_name_of_exactly_forty_five_characters_1.txt";
    // One stream entry plus 45 / 15 = 3 name entries.
    set.secondaries = 4;
    TRecordingVisitor v = parse(set);
    ASSERT_EQ(v.names.size(), 1u);
    EXPECT_EQ(v.names[0], set.name);
    EXPECT_FALSE(v.deleted[0]);
    // 2021-06-15 23:59:58 stated as UTC.
    EXPECT_EQ(v.modified[0], 1623801598u);

    set.deleted = true;
    v = parse(set);
    ASSERT_EQ(v.names.size(), 1u);
    EXPECT_TRUE(v.deleted[0]);
    // A 15-character part without a 0 is taken whole.
    set = TSet();
    set.name = std::string(15, 'q');
    EXPECT_EQ(parse(set).names, std::vector<std::string>{set.name});
}

// ---- Analyser pieces ------------------------------------------------------------------

TEST(ExFATAnalyser, DetectorsOfFatBitmapAndUpcase) {
    TRecovery engine;
    TexFATAnalyser analyser(&engine);
    std::vector<uint8_t> fat(512, 0);
    PutLE32(&fat[0], 0xFFFFFFF8);
    for (int i = 1; i <= 4; ++i) {
        PutLE32(&fat[4 * i], 0xFFFFFFFF);
    }
    // About 85 % of the pairs free.
    for (int i = 5; i < 24; ++i) {
        // Links 5 to 6, 6 to 7 and so on up to 23 to 24, like a file stored in one piece; the
        // entries from 24 on stay free.
        PutLE32(&fat[4 * i], i + 1);
    }
    // A detected FAT is answered with the offset passed in, a refusal with -1.
    EXPECT_EQ(analyser.detectFat(fat.data(), fat.size(), 4096), 4096);
    // Entries 2 to 4 (bitmap, up-case table, root) end their chain or link
    // on: mkfs.exfat gives the up-case table two clusters.
    struct Row {
        int entry;
        uint32_t value;
        bool fat;
    };
    const Row rows[] = {
        {3, 4, true},            // mkfs.exfat: F8 FF FF FF 4 FF
        {2, 3, true},            // a bitmap of two clusters
        {4, 0xFFFFFFF8, true},   // another end-of-chain value
        {2, 0, false},           // free: no chain of the root directory's
        {3, 1, false},           // no cluster 1
        {4, 0xFFFFFFF7, false},  // bad
        {1, 4, false},           // entry 1 is always FFFFFFFF
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "entry " << r.entry << " = " << r.value);
        // Starts from the accepted table again, so one altered entry decides the outcome.
        std::vector<uint8_t> b(fat);
        PutLE32(&b[4 * r.entry], r.value);
        EXPECT_EQ(analyser.detectFat(b.data(), b.size(), 4096), r.fat ? 4096 : -1);
    }

    std::vector<uint8_t> ff(512, 0xFF);
    EXPECT_EQ(analyser.countLeadingFF(ff.data(), ff.size()), 512u);
    ff[100] = 0;
    // The count advances in whole 4-byte steps. Byte 100 begins a new step, so the 25 before it
    // count in full.
    EXPECT_EQ(analyser.countLeadingFF(ff.data(), ff.size()), 100u - 100 % 4);

    std::vector<uint8_t> upcase(512, 0);
    for (uint32_t c = 0; c < 256; ++c) {
        PutLE16(&upcase[2 * c], static_cast<uint16_t>(c >= 'a' && c <= 'z' ? c - 0x20 : c));
    }
    EXPECT_TRUE(analyser.isUpcaseTable(upcase.data(), upcase.size()));
    // A single letter mapped to itself is enough to refuse the table.
    PutLE16(&upcase[2 * 'q'], 'q');
    EXPECT_FALSE(analyser.isUpcaseTable(upcase.data(), upcase.size()));
    // Compressed, as Windows writes it: the first 0x61 characters map to
    // themselves, then "A".."Z".
    std::vector<uint8_t> compressed(512, 0);
    // In the compressed form 0xFFFF announces a run of unchanged characters and the next word
    // gives its length. The mapping for 'a' (0x61) therefore follows directly, at byte 4.
    PutLE16(&compressed[0], 0xFFFF);
    PutLE16(&compressed[2], 0x61);
    for (uint16_t c = 0; c < 26; ++c) {
        PutLE16(&compressed[4 + 2 * c], static_cast<uint16_t>('A' + c));
    }
    EXPECT_TRUE(analyser.isUpcaseTable(compressed.data(), compressed.size()));
    PutLE16(&compressed[4 + 2 * ('q' - 'a')], 'q');
    EXPECT_FALSE(analyser.isUpcaseTable(compressed.data(), compressed.size()));
}

// The blocks of a scan overlap when the analysers want more than a step (a
// cluster at every sector): a boot sector is noted once, in its two
// readings, however many blocks show it.
TEST(ExFATAnalyser, BootSectorSeenByOverlappingBlocksIsNotedOnce) {
    TTempDir dir;
    const std::string image = UnpackFixture(kExFATFixtures, "exfat.img", dir);
    ASSERT_FALSE(image.empty());
    std::vector<uint8_t> disk(16384, 0);
    std::ifstream(image, std::ios::binary).read(reinterpret_cast<char*>(&disk[8192]), 512);
    TRecovery engine;
    engine.FScanType = scanLostFiles;
    TexFATAnalyser analyser(&engine);
    analyser.ScanBegin();
    // Four blocks start at 6656, 7168, 7680 and 8192. At 4096 bytes each, they all contain the
    // sector at 8192, so noting it per block would give eight entries instead of two.
    for (int64_t ofs = 8192 - 3 * 512; ofs <= 8192; ofs += 512) {
        TDataBlock data;
        data.setPtr(&disk[static_cast<size_t>(ofs)], 1, 4096);
        analyser.AnalyseBlock(TScanBlock{ofs, ofs / 512, data});
    }
    ASSERT_EQ(analyser.bootSectors.size(), 2u);
    EXPECT_EQ(analyser.bootSectors[0].volumeOfs, 8192);
}

TEST(ExFATAnalyser, ClusterSizeFromTheDistancesOfRuns) {
    TRecovery engine;
    TexFATAnalyser analyser(&engine);
    TExFATVolume volume(nullptr, nullptr);
    // Neighbouring starts lie 32768 bytes apart, twice. That distance becomes the cluster size,
    // and minCount reports the two times it occurred.
    for (int64_t ofs : {1048576, 1081344, 1114112}) {
        auto s = std::make_unique<TDirEntriesSeq>();
        s->startOfs = ofs;
        volume.sequences.push_back(std::move(s));
    }
    EXPECT_EQ(analyser.CalcClusterSize(volume), 32768);
    EXPECT_EQ(analyser.minDiff, 32768u);
    EXPECT_EQ(analyser.minCount, 2u);
}

}  // namespace

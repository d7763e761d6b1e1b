// The lost-files scan on hand-made disks: a folder rebuilt from its record
// and first index block, record sizes the scan refuses, index blocks whose
// size, fixups or entry lengths lie, an index allocation whose runs loop and
// parent chains that loop. Everything bad is skipped with a log line; nothing
// crashes or hangs.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/recovery.h"
#include "engine/recoverymounter.h"
#include "fs/ntfs/ntfsanalyser.h"
#include "fs/ntfs/ntfsvolume.h"
#include "support/items.h"
#include "support_ntfs.h"

namespace {

using kvtest::FileNameValue;
using kvtest::IndexEntry;
using kvtest::IndexRootValue;
using kvtest::IndxBlock;
using kvtest::LastEntry;
using kvtest::Put16;
using kvtest::Put32;
using kvtest::TRecordBuilder;

constexpr uint32_t kDirFlag = 0x10000000;

// A disk of 2 MiB with structures written at chosen offsets, scanned for lost
// files by an engine with the NTFS reader only.
class TLostDisk {
public:
    TLostDisk() : disk(2 << 20) { kv::registerNTFSFileSystem(); }
    ~TLostDisk() { engine.setDisk(nullptr); }

    void put(size_t offset, const std::vector<uint8_t>& bytes) {
        std::copy(bytes.begin(), bytes.end(), disk.data.begin() + static_cast<long>(offset));
    }

    // A record with its own number in the header.
    static std::vector<uint8_t> record(TRecordBuilder& builder, uint32_t mft) {
        auto bytes = builder.build();
        Put32(bytes, 0x2C, mft);
        return bytes;
    }

    // A folder with a large index whose allocation has the run list given.
    static std::vector<uint8_t> folder(uint32_t mft, uint64_t parent, const std::string& name,
                                       const std::vector<uint8_t>& runs, int64_t highVcn = 0) {
        TRecordBuilder b;
        b.resident(0x30, FileNameValue(parent, name, 1, kDirFlag));
        b.resident(0x90, IndexRootValue({LastEntry(0)}, true), "$I30");
        b.nonResident(0xA0, runs, 0, highVcn, static_cast<uint64_t>(highVcn + 1) * 4096,
                      static_cast<uint64_t>(highVcn + 1) * 4096, "$I30");
        return record(b, mft);
    }

    static std::vector<uint8_t> file(uint32_t mft, uint64_t parent, const std::string& name,
                                     const std::string& content) {
        TRecordBuilder b;
        b.resident(0x30, FileNameValue(parent, name, 1, 0x20, content.size()));
        b.resident(0x80, std::vector<uint8_t>(content.begin(), content.end()));
        return record(b, mft);
    }

    void scan() {
        ASSERT_TRUE(engine.setDisk(&disk));
        engine.FScanType = kv::scanLostFiles;
        engine.FFileSystems = kv::fileSystemBit(kv::fsNTFS);
        engine.doScan();
    }

    std::map<std::string, kv::TVolume*> volumes() const {
        std::map<std::string, kv::TVolume*> out;
        for (size_t i = 0; i < engine.getVolumeCount(); ++i) {
            out[engine.getVolume(i)->getName()] = engine.getVolume(i);
        }
        return out;
    }

    kvtest::TVecDisk disk;
    kv::TFileSystemRegistrySnapshot registry;
    kv::TRecovery engine;
};

}  // namespace

// A folder record and its first index block rebuild the volume: the block's
// offset less the allocation's first LCN times the cluster size the index
// root gives. The folder's file is found in the pools and reads.
TEST(NtfsLostHandmade, FolderRecordAndIndexBlockRebuildAVolume) {
    TLostDisk d;
    const size_t volume = 256 * 1024;  // the volume's start on the disk
    d.put(volume + 64 * 1024, TLostDisk::folder(40, 5, "dir", {0x11, 0x01, 100, 0x00}));
    d.put(volume + 65 * 1024, TLostDisk::file(41, 40, "a.txt", "hello, lost world"));
    d.put(volume + 100 * 4096, IndxBlock(0, {IndexEntry(41, 40, "a.txt", 1), LastEntry()}));
    kvtest::TLogCapture log(kv::TLogLevel::DEBUG);
    d.scan();

    const auto volumes = d.volumes();
    ASSERT_EQ(volumes.size(), 1u);
    ASSERT_EQ(volumes.count("NTFS FS rebuilt at block 512"), 1u);
    kv::TVolume* v = volumes.begin()->second;
    EXPECT_EQ(v->getDiskOffset(), static_cast<int64_t>(volume));
    EXPECT_EQ(v->getAllocBlockSize(), 4096u);
    kv::TVolumeItem* a = kvtest::FindItem(v->getRootItem(), "dir/a.txt");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(kvtest::ItemMd5(*a),
              kvtest::Md5Hex(std::vector<uint8_t>({'h', 'e', 'l', 'l', 'o', ',', ' ', 'l', 'o', 's',
                                                   't', ' ', 'w', 'o', 'r', 'l', 'd'})));
    // The cluster size of the root was tried first and matched.
    EXPECT_TRUE(
        log.sink().HasAny("probing diskoffset=262144, idxBlk.Ofs=671744, lcn=100, "
                          "bytesPerClus=4096."));
}

// Structures that lie about themselves are skipped with a log line; the
// scan goes on and finds the good folder after them.
TEST(NtfsLostHandmade, HostileStructuresAreSkipped) {
    TLostDisk d;
    // A record whose allocated size is no multiple of 512.
    auto odd = TLostDisk::file(90, 5, "odd.txt", "x");
    Put32(odd, 0x1C, 1000);
    d.put(16 * 1024, odd);
    // An index block that claims 2 GiB.
    auto huge = IndxBlock(0, {IndexEntry(91, 60, "h.txt", 1), LastEntry()});
    Put32(huge, 0x20, 0x7FFFFFF0);
    d.put(24 * 1024, huge);
    // An index block whose update sequence array lies outside it.
    auto fixup = IndxBlock(0, {IndexEntry(92, 61, "f.txt", 1), LastEntry()});
    Put16(fixup, 4, 0xFFF0);
    Put16(fixup, 6, 9);
    d.put(32 * 1024, fixup);
    // Index entries whose lengths lie: 0, and past the block's end.
    auto zero = IndxBlock(0, {IndexEntry(93, 62, "z.txt", 1), LastEntry()});
    Put16(zero, 0x40 + 8, 0);
    d.put(40 * 1024, zero);
    auto longer = IndxBlock(0, {IndexEntry(94, 63, "l.txt", 1), IndexEntry(95, 63, "m.txt", 1)});
    Put16(longer, 0x40 + 8, 0xFFF8);
    d.put(48 * 1024, longer);
    // A folder whose allocation runs jump back and forth between two
    // clusters for 2^31 clusters, with its first index block.
    std::vector<uint8_t> loop;
    for (int i = 0; i < 40; ++i) {
        const std::vector<uint8_t> run =
            i % 2 == 0 ? std::vector<uint8_t>{0x14, 0, 0, 0, 0x40, 100}
                       : std::vector<uint8_t>{0x14, 0, 0, 0, 0x40, static_cast<uint8_t>(-100)};
        loop.insert(loop.end(), run.begin(), run.end());
    }
    loop.push_back(0);
    d.put(64 * 1024, TLostDisk::folder(70, 5, "loop", loop, 0x7FFFFFFF));
    d.put(65 * 1024, TLostDisk::file(71, 70, "in_loop.txt", "data"));
    d.put(100 * 4096, IndxBlock(0, {IndexEntry(71, 70, "in_loop.txt", 1), LastEntry()}));
    // Two folders that are each other's parent, and one that is its own.
    d.put(80 * 1024, TLostDisk::folder(80, 81, "ping", {0x11, 0x01, 120, 0x00}));
    d.put(81 * 1024, TLostDisk::folder(81, 80, "pong", {0x11, 0x01, 121, 0x00}));
    d.put(82 * 1024, TLostDisk::folder(82, 82, "self", {0x11, 0x01, 122, 0x00}));
    d.put(120 * 4096, IndxBlock(0, {IndexEntry(81, 80, "pong", 1), LastEntry()}));
    d.put(121 * 4096, IndxBlock(0, {IndexEntry(80, 81, "ping", 1), LastEntry()}));
    d.put(122 * 4096, IndxBlock(0, {IndexEntry(82, 82, "self", 1), LastEntry()}));
    // And the good folder.
    d.put(300 * 1024, TLostDisk::folder(40, 5, "dir", {0x21, 0x01, 200, 0x00, 0x00}));
    d.put(301 * 1024, TLostDisk::file(41, 40, "a.txt", "good"));
    d.put(200 * 4096, IndxBlock(0, {IndexEntry(41, 40, "a.txt", 1), LastEntry()}));
    kvtest::TLogCapture log(kv::TLogLevel::DEBUG);
    d.scan();

    EXPECT_TRUE(
        log.sink().HasAny("DetectAndSaveFileRecords: readRecordSize=1000 @16384 is "
                          "invalid. Skipping rec."));
    EXPECT_TRUE(
        log.sink().HasAny("DetectAndSaveIndexBlocks: idxblockSize=2147483632 is wrong, "
                          "currOfs=24576. Skipping index block."));
    EXPECT_TRUE(
        log.sink().HasAny("DetectAndSaveIndexBlocks: index block at currOfs=40960 is "
                          "invalid. Skipping."));
    EXPECT_TRUE(
        log.sink().HasAny("DetectAndSaveIndexBlocks: index block at currOfs=49152 is "
                          "invalid. Skipping."));
    bool good = false;
    for (const auto& [name, v] : d.volumes()) {
        std::map<std::string, kv::TVolumeItem*> items;
        kvtest::CollectTree(v->getRootItem(), "", items);
        good = good || items.count("dir/a.txt") != 0;
    }
    EXPECT_TRUE(good);
}

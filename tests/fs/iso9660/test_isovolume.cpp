// The ISO 9660 reader on images made by xorriso: names, labels, listings,
// content and dates, also on a device of 512-byte blocks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>

#include "engine/volumes.h"
#include "fs/iso9660/isoanalyser.h"
#include "fs/iso9660/isodates.h"
#include "fs/iso9660/isovolume.h"
#include "fs/iso9660/support_iso.h"
#include "support/items.h"
#include "support/logcapture.h"
#include "support/tempdir.h"

using namespace kv;
using namespace kvtest;

namespace {

// Bundles an in-memory disk with the volume on it. A constructor cannot return failure, so the
// outcome is left in mounted, which a test asserts before it touches root().
struct TMountedIso {
    TMountedIso(const std::string& fixture, uint32_t blockSize)
        : disk(IsoFixture(fixture), blockSize), volume(&disk, nullptr) {
        // The order matters: an empty fixture stops the chain before the disk is opened, and the
        // volume is mounted only on an open disk. Any step that fails leaves mounted false.
        mounted = !disk.data.empty() && disk.open(false) && volume.mount(true);
    }
    // The body of the destructor runs before the members are destroyed, so the disk is closed
    // while the volume object still exists.
    ~TMountedIso() { disk.close(); }
    TVolumeItem* root() const { return volume.getRootItem(); }

    // Must stay declared before volume: members are built in this order, so volume gets the
    // address of a finished disk, and destroyed in reverse, so the disk outlives it.
    TIsoBytesDisk disk;
    TISOVolume volume;
    bool mounted = false;
};

}  // namespace

TEST(IsoVolume, JolietImageShowsUnicodeNamesLabelContentAndDates) {
    TMountedIso iso("joliet.iso", 2048);
    ASSERT_TRUE(iso.mounted);
    EXPECT_TRUE(iso.volume.isJoliet());
    EXPECT_EQ(iso.volume.getName(), "KV Joliet Ünï");
    EXPECT_EQ(iso.root()->getName(), "KV Joliet Ünï");
    EXPECT_TRUE(iso.root()->hasStatus(IS_FS_ROOT));

    std::map<std::string, TVolumeItem*> tree;
    CollectTree(iso.root(), "", tree);
    const auto files = IsoFixtureFiles();
    // Fixes the number of expected files, since an empty or short list would let the loop below
    // pass while checking little or nothing.
    ASSERT_EQ(files.size(), 206u);
    for (const auto& [path, info] : files) {
        SCOPED_TRACE(path);
        // Checked before tree[path], because operator[] on a missing key would insert a null
        // pointer that the next lines dereference.
        ASSERT_EQ(tree.count(path), 1u);
        TVolumeItem* item = tree[path];
        EXPECT_EQ(item->getSize(), info.size);
        EXPECT_EQ(ItemMd5(*item), info.md5);
        EXPECT_EQ(item->getDateModified(), info.mtime);
    }
    // A directory of 200 entries spans several blocks, each padded at its end.
    TVolumeItem* many = FindItem(iso.root(), "many");
    ASSERT_NE(many, nullptr);
    EXPECT_EQ(many->getChildCount(true), 200u);
}

TEST(IsoVolume, PrimaryOnlyImageDropsVersionSuffixes) {
    TMountedIso iso("primary.iso", 2048);
    ASSERT_TRUE(iso.mounted);
    EXPECT_FALSE(iso.volume.isJoliet());
    EXPECT_EQ(iso.volume.getName(), "KVPRIMARY");
    std::map<std::string, TVolumeItem*> tree;
    CollectTree(iso.root(), "", tree);
    // In the primary tree a file identifier carries a version, as in HELLO.TXT;1. No path, folders
    // included, may still hold the semicolon.
    for (const auto& [path, item] : tree) {
        EXPECT_EQ(path.find(';'), std::string::npos) << path;
    }
    const auto files = IsoFixtureFiles();
    ASSERT_EQ(tree.count("HELLO.TXT"), 1u);
    // The tree is keyed by the upper-case primary names while the expected values are keyed by the
    // lower-case ones, so the two lookups spell the same file differently.
    EXPECT_EQ(ItemMd5(*tree["HELLO.TXT"]), files.at("hello.txt").md5);
    ASSERT_EQ(tree.count("DOCS/NUMBERS.TXT"), 1u);
    EXPECT_EQ(ItemMd5(*tree["DOCS/NUMBERS.TXT"]), files.at("docs/numbers.txt").md5);
    EXPECT_EQ(tree["DOCS/NUMBERS.TXT"]->getDateModified(), files.at("docs/numbers.txt").mtime);
    ASSERT_NE(FindItem(iso.root(), "MANY"), nullptr);
    EXPECT_EQ(FindItem(iso.root(), "MANY")->getChildCount(true), 200u);
}

TEST(IsoVolume, ImageOnADeviceOf512ByteBlocksMountsAndReads) {
    // One ISO block now covers four device blocks, so positions must be scaled: sector 16 begins
    // at device block 16 * 2048 / 512 = 64.
    TMountedIso iso("joliet.iso", 512);
    ASSERT_TRUE(iso.mounted);
    EXPECT_EQ(iso.volume.getName(), "KV Joliet Ünï");
    const auto files = IsoFixtureFiles();
    TVolumeItem* numbers = FindItem(iso.root(), "docs/numbers.txt");
    ASSERT_NE(numbers, nullptr);
    EXPECT_EQ(ItemMd5(*numbers), files.at("docs/numbers.txt").md5);
    EXPECT_EQ(FindItem(iso.root(), "many")->getChildCount(true), 200u);
}

// A directory block that cannot be read ends the folder's listing there;
// the folder names the block, so the save can name the folder.
TEST(IsoVolume, FolderWhoseBlockCannotBeReadNamesIt) {
    // Found on an undamaged mount first, because the failing disk below is told which block to
    // refuse by its number.
    int64_t manyBlock = 0;
    {
        const TMountedIso clean("joliet.iso", 2048);
        ASSERT_TRUE(clean.mounted);
        auto* many = dynamic_cast<TISOVolumeItem*>(FindItem(clean.root(), "many"));
        ASSERT_NE(many, nullptr);
        // The folder must be longer than one block, or manyBlock + 1 in the loop below would not
        // belong to it.
        ASSERT_GT(many->getFSSize(), int64_t{kIsoBlock});
        EXPECT_EQ(many->unreadEntriesReason(), "");
        manyBlock = many->getBlock();
    }
    // The first case fails at the start of the folder, the second after one block of entries has
    // been read.
    for (const int64_t failing : {manyBlock, manyBlock + 1}) {
        SCOPED_TRACE(failing);
        // Mounted afresh for each case, so neither the previous failing block nor children already
        // loaded carry over.
        TMountedIso iso("joliet.iso", 2048);
        ASSERT_TRUE(iso.mounted);
        // Added only after the mount, so that mounting succeeds and the failure is met when the
        // folder is listed. Device blocks are 2048 bytes here, so the ISO block number serves
        // unchanged.
        iso.disk.failing.insert(static_cast<uint64_t>(failing));
        TVolumeItem* many = FindItem(iso.root(), "many");
        ASSERT_NE(many, nullptr);
        many->addChildren(0, 0);
        EXPECT_LT(many->getChildCount(true), 200u);
        EXPECT_EQ(many->unreadEntriesReason(),
                  "its folder entries could not be read (block " + std::to_string(failing) + ")");
        // The reason belongs to the one folder: its sibling docs reports none.
        EXPECT_EQ(FindItem(iso.root(), "docs")->unreadEntriesReason(), "");
    }
}

TEST(IsoVolume, SavedFilesAreByteExactAndGetTheRecordDates) {
    TMountedIso iso("joliet.iso", 2048);
    ASSERT_TRUE(iso.mounted);
    TTempDir out;
    // params keeps working in this memory through a raw pointer, so the buffer has to live until
    // saveItems returns.
    std::vector<uint8_t> buffer(65536);
    TSaveParams params(buffer.data(), static_cast<int64_t>(buffer.size()), 0);
    params.DestinationFolder = out.path();
    params.reset();
    TVolumeItemList list;
    LoadChildren(iso.root());
    // Only the root's direct children go into the list. The check below covers nested paths too,
    // so saveItems has to descend into the folders itself.
    for (uint32_t i = 0; i < iso.root()->getChildCount(true); ++i) {
        list.Add(iso.root()->getChild(i, true));
    }
    list.saveItems(params);
    for (const auto& [path, info] : IsoFixtureFiles()) {
        SCOPED_TRACE(path);
        const std::string saved = out.file(path);
        ASSERT_TRUE(std::filesystem::exists(saved));
        EXPECT_EQ(Md5Hex(ReadWholeFile(saved)), info.md5);
        struct stat st {};
        ASSERT_EQ(::stat(saved.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, static_cast<time_t>(info.mtime));
    }
}

TEST(IsoVolume, DescriptorSearchEndsAtBlock99AndNeedsAPrimary) {
    struct Case {
        int primaryBlock;
        bool mounts;
    };
    for (const Case c : {Case{16, true}, Case{99, true}, Case{100, false}}) {
        SCOPED_TRACE(c.primaryBlock);
        // Leaves room for the primary, the terminator and the root block behind it. With the
        // primary at 100 the image has 104 blocks, so that mount fails because of the search limit
        // and not because the disk ends.
        std::vector<uint8_t> image(static_cast<size_t>(c.primaryBlock + 4) * kIsoBlock, 0);
        // Descriptors of a kind the reader passes over up to the primary.
        for (int block = 16; block < c.primaryBlock; ++block) {
            image[block * kIsoBlock] = 3;
            std::memcpy(&image[block * kIsoBlock + 1], "CD001", 5);
        }
        uint8_t* primary = &image[static_cast<size_t>(c.primaryBlock) * kIsoBlock];
        primary[0] = 1;
        std::memcpy(primary + 1, "CD001", 5);
        // The volume identifier starts at byte 40 and is padded with spaces; the name expected
        // below is LABEL, without them.
        std::memcpy(primary + 40, "LABEL   ", 8);
        // The root directory record sits at byte 156 of the primary. Flag 2 marks a directory, and
        // the single zero byte is the name a directory has for itself.
        PutBytes(image, static_cast<size_t>(c.primaryBlock) * kIsoBlock + 156,
                 IsoRecord(static_cast<uint32_t>(c.primaryBlock + 2), kIsoBlock, 2,
                           std::string(1, '\0')));
        uint8_t* terminator = primary + kIsoBlock;
        // Type 255 closes the descriptor set.
        terminator[0] = 255;
        std::memcpy(terminator + 1, "CD001", 5);
        TIsoBytesDisk disk(image, 2048);
        TISOVolume volume(&disk, nullptr);
        ASSERT_TRUE(disk.open(false));
        EXPECT_EQ(volume.mount(false), c.mounts);
        EXPECT_EQ(volume.hasFlags(flag_mountSuccess), c.mounts);
        if (c.mounts) {
            EXPECT_EQ(volume.getName(), "LABEL");
            // For the primary at 99 the root is block 101: the limit of the search applies to
            // descriptors, not to what they point at.
            EXPECT_EQ(volume.getRootBlock(), c.primaryBlock + 2);
        }
        disk.close();
    }
}

// A disk that keeps the last block asked of it.
class TIsoWatchedDisk : public TIsoBytesDisk {
public:
    using TIsoBytesDisk::TIsoBytesDisk;
    int64_t lastBlockRead = -1;

protected:
    bool readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) override {
        // Noted before the read is passed on, so a read that fails counts as well. Four blocks
        // from 64 give 64 + 4 - 1 = 67.
        lastBlockRead = std::max(lastBlockRead, static_cast<int64_t>(startBlock + count) - 1);
        return TIsoBytesDisk::readBlocksImpl(count, buffer, startBlock);
    }
};

// A descriptor signature in a small disk's last blocks: the search ends at
// the disk's end, reading nothing past it and telling it once, where each
// block up to 99 was tried and named before.
TEST(IsoVolume, DescriptorSearchStopsAtTheDisksEnd) {
    const struct {
        size_t bytes;
        uint32_t blockSize;
        bool mounts;
    } cases[] = {
        {17 * kIsoBlock, 2048, true},        // the primary is the last block
        {16 * kIsoBlock + 512, 512, false},  // its block is cut by the end
        {10 * kIsoBlock, 2048, false},       // the descriptors lie past the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::vector<uint8_t> image(c.bytes, 0);
        // Gives 16 * 2048 = 32768 in the first two cases. The 20480-byte disk is too short for
        // that, so the signature goes to 20480 - 512 = 19968, which is no descriptor's place.
        const size_t primary = std::min<size_t>(16 * kIsoBlock, c.bytes - 512);
        image[primary] = 1;
        std::memcpy(&image[primary + 1], "CD001", 5);
        TLogCapture log;
        TIsoWatchedDisk disk(image, c.blockSize);
        TISOVolume volume(&disk, nullptr);
        ASSERT_TRUE(disk.open(false));
        EXPECT_EQ(volume.mount(false), c.mounts);
        disk.close();
        // The 512-byte case has 65 device blocks, so 64 is the highest that may be asked for,
        // although sector 16 would need 64 to 67.
        EXPECT_LT(disk.lastBlockRead, static_cast<int64_t>(disk.getBlockCount()));
        EXPECT_LE(log.sink().CountStarting("WARNING") + log.sink().CountStarting("ERROR"), 1u);
        if (c.mounts) {
            // No terminator follows the primary, so the search goes on to sector 17, just past the
            // end. That costs one notice, not the mount.
            ASSERT_EQ(volume.notices().size(), 1u);
            EXPECT_EQ(volume.notices()[0].text,
                      "a volume descriptor (sector 17) could not be read; names are read from "
                      "the primary descriptor");
        }
    }
}

TEST(IsoDates, RecordAndVolumeDatesApplyTheirGMTOffset) {
    // Years count from 1900, so this is 2024-01-02 03:04:05; the last byte is the offset from GMT
    // in quarter hours.
    const uint8_t utc[7] = {124, 1, 2, 3, 4, 5, 0};
    const uint8_t east[7] = {124, 1, 2, 3, 4, 5, 4};  // one hour east of GMT
    EXPECT_EQ(ISORecordDateToUnix(utc), 1704164645u);
    // Local time east of GMT runs ahead, so its offset of 4 * 15 minutes is subtracted.
    EXPECT_EQ(ISORecordDateToUnix(east), 1704164645u - 3600u);
    // Month 13 and day 40 do not exist; such a date gives 0.
    const uint8_t bad[7] = {124, 13, 40, 3, 4, 5, 0};
    EXPECT_EQ(ISORecordDateToUnix(bad), 0u);

    uint8_t volumeDate[17];
    // Sixteen digits down to hundredths of a second, without the literal's closing zero. The 99
    // hundredths are dropped, not rounded up.
    std::memcpy(volumeDate, "2024010203040599", 16);
    // Stored as 248, so the reader must take the byte as signed: -8 * 15 minutes is -120, and 7200
    // seconds are added.
    volumeDate[16] = static_cast<uint8_t>(-8);  // two hours west
    EXPECT_EQ(ISOVolumeDateToUnix(volumeDate), 1704164645u + 7200u);
    std::memcpy(volumeDate, "0000000000000000", 16);
    volumeDate[16] = 0;
    EXPECT_EQ(ISOVolumeDateToUnix(volumeDate), 0u);
}

// A volume descriptor whose sector fails is passed over: the other one
// (the primary, or the Joliet one) leads to the files, and the volume tells
// which descriptor failed and which one the names come from.
TEST(IsoVolume, UnreadableDescriptorIsPassedOverForTheOther) {
    const struct {
        uint64_t block;
        bool joliet;
        std::string path;
        std::string notice;
    } cases[] = {
        {17, false, "DOCS/NUMBERS.TXT",
         "a volume descriptor (sector 17) could not be read; names are read from the primary "
         "descriptor"},
        {16, true, "docs/numbers.txt",
         "a volume descriptor (sector 16) could not be read; names are read from the Joliet "
         "descriptor"},
    };
    const auto files = IsoFixtureFiles();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block);
        TIsoBytesDisk disk(IsoFixture("joliet.iso"), 2048);
        // Set before the mount, unlike a failing folder block, because the descriptors are read
        // while mounting.
        disk.failing.insert(c.block);
        ASSERT_TRUE(disk.open(false));
        TISOVolume volume(&disk, nullptr);
        ASSERT_TRUE(volume.mount(true));
        EXPECT_EQ(volume.isJoliet(), c.joliet);
        ASSERT_EQ(volume.notices().size(), 1u);
        EXPECT_EQ(volume.notices()[0].text, c.notice);
        // Not flagged as an error, since the files can still be reached through the other
        // descriptor.
        EXPECT_FALSE(volume.notices()[0].error);
        TVolumeItem* numbers = FindItem(volume.getRootItem(), c.path);
        ASSERT_NE(numbers, nullptr);
        // Both name trees lead to the same content, so one checksum serves both cases.
        EXPECT_EQ(ItemMd5(*numbers), files.at("docs/numbers.txt").md5);
        disk.close();
    }
}

// The NTFS volume and its items on damaged or unusual media: copies of the
// tool-made volume with bytes changed in memory, and hand-made records for
// the cases no tool writes (bad clusters, record pools of a rebuilt volume,
// $MFT bitmaps that do not fit).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "foundation/hashtables64.h"
#include "foundation/ranges.h"
#include "fs/ntfs/ntfsvolume.h"
#include "support_ntfs.h"

namespace {

using kv::TFileRecord;
using kv::TNTFSVolume;
using kv::TNTFSVolumeItem;
using kv::TVolumeItem;
using kvtest::TRecordBuilder;
using kvtest::TVecDisk;

// A $BadClus record whose $Bad stream marks count clusters from first on:
// a hole up to them, a real run over them, a hole to the volume's end.
std::unique_ptr<TFileRecord> BadClusRecord(TNTFSVolume& volume, int64_t first, int64_t count) {
    // $Bad is addressed by position: the cluster at offset n of the stream stands for cluster n of
    // the volume. The three runs together must therefore be exactly total clusters long, or the
    // marks would slide to other clusters. Callers pass a first above zero and leave at least one
    // cluster behind the marked ones, so that no run has length zero.
    const int64_t total = volume.ntfsparams->CountOfClusters;
    std::vector<uint8_t> runs;
    // Writes a number as four bytes, lowest first, the order run lists use. The width is fixed, so
    // the header bytes below must announce fields of four bytes.
    auto put = [&](int64_t v) {
        for (int i = 0; i < 4; ++i) {
            runs.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    };
    // In a run header the low half gives the size of the length field and the high half the size
    // of the cluster field. 0x04 has no cluster field and so is a hole; 0x44 has both. For first =
    // 5 and count = 2 the list is a hole of 5, 2 clusters at 5, then a hole of total - 7.
    runs.push_back(0x04);
    put(first);
    runs.push_back(0x44);
    put(count);
    // A run's cluster number counts from the previous run that had one. The hole before it had
    // none, so the distance is from zero and equals first itself.
    put(first);
    runs.push_back(0x04);
    put(total - first - count);
    runs.push_back(0);
    // Tests here work with the tool-made volume's 4096-byte clusters. The last cluster number
    // total - 1 and this size describe the same extent and have to change together.
    const uint64_t size = static_cast<uint64_t>(total) * 4096;
    auto bytes = TRecordBuilder().nonResident(0x80, runs, 0, total - 1, size, size, "$Bad").build();
    return TFileRecord::CreateFromBuffer(bytes.data(), bytes.size(), &volume, -1, 0x13);
}

// The tool-made volume, loaded into memory so that tests can change it.
class NtfsDamage : public ::testing::Test {
protected:
    // Runs once for the whole suite, because making and reading the volume need not be repeated.
    // Later tests copy from image and must not write to it, or a change would leak into the tests
    // that follow.
    static void SetUpTestSuite() {
        fixture = new kvtest::TNtfsFixture();
        image = new std::vector<uint8_t>(kvtest::ReadWholeFile(fixture->image));
        // Where the records lie: $MFT is contiguous at its start.
        TNTFSVolume probe(fixture->disk.get(), nullptr);
        ASSERT_TRUE(probe.mount(false));
        // The cluster number becomes a byte offset in the image. This holds because the volume
        // starts at byte 0 of the image and has 4096-byte clusters.
        mftOffset = static_cast<size_t>(probe.ntfsparams->MetaMftStartLcn) * 4096;
    }
    static void TearDownTestSuite() {
        delete image;
        delete fixture;
    }

    // Each test gets its own copy of the bytes, so the damage done by one test is gone in the next
    // one.
    void SetUp() override {
        disk = std::make_unique<TVecDisk>(image->size());
        disk->data = *image;
    }

    // Offset in the image of the first attribute of that type in record n.
    size_t attributeOf(int64_t n, uint32_t type) const {
        // Records are 1024 bytes apart. The 16-bit value at 0x14 of a record is the offset of its
        // first attribute, so the walk starts there and not at a fixed place.
        const size_t record = mftOffset + static_cast<size_t>(n) * 1024;
        size_t at = record + kv::GetLE16(disk->data.data() + record + 0x14);
        // Attributes follow one another, each with its type at 0 and its full length at 4, until
        // the type 0xFFFFFFFF ends the list. The walk trusts these lengths, so a test that changes
        // a type must leave the length as it is.
        while (kv::GetLE32(disk->data.data() + at) != 0xFFFFFFFF) {
            if (kv::GetLE32(disk->data.data() + at) == type) {
                return at;
            }
            at += kv::GetLE32(disk->data.data() + at + 4);
        }
        // A missing attribute ends the test here. A made-up offset would let it change unrelated
        // bytes and still look as if the damage had been done.
        throw std::runtime_error("attribute not in record");
    }

    // The three statics are filled in SetUpTestSuite and shared; only disk belongs to the single
    // test.
    static kvtest::TNtfsFixture* fixture;
    static std::vector<uint8_t>* image;
    static size_t mftOffset;
    std::unique_ptr<TVecDisk> disk;
};

kvtest::TNtfsFixture* NtfsDamage::fixture = nullptr;
std::vector<uint8_t>* NtfsDamage::image = nullptr;
size_t NtfsDamage::mftOffset = 0;

// The boot sector and its backup in the disk's last sector both need a
// correction (with the backup intact the volume mounts through it).
TEST_F(NtfsDamage, BootSectorNeedingACorrectionIsNotMounted) {
    disk->data[0x0D] = 3;  // sectors per cluster
    // The last sector has to be spoiled in the same way, since it holds the backup. Three is
    // refused because it is not a power of two.
    disk->data[disk->data.size() - 512 + 0x0D] = 3;
    TNTFSVolume volume(disk.get(), nullptr);
    // The capture has to exist before mount, as the error line checked below is logged during that
    // call.
    kvtest::TLogCapture log(kv::TLogLevel::DEBUG);
    EXPECT_FALSE(volume.mount(true));
    EXPECT_FALSE(volume.hasFlags(kv::flag_mountSuccess));
    EXPECT_FALSE(volume.hasFlags(kv::flag_bsondisk));
    // A failed mount leaves neither a root item nor an $MFT record behind, so callers can test
    // these pointers for null.
    EXPECT_EQ(volume.getRootItem(), nullptr);
    EXPECT_EQ(volume.MFT, nullptr);
    EXPECT_TRUE(log.sink().Has(kv::TLogLevel::ERROR, "mountFS: bootsec is invalid"));
    // Nothing of the volume is taken as allocated or as metadata.
    EXPECT_FALSE(volume.isAllocationBlockUsed(0));
    kv::TRangeCollection ranges;
    volume.addMetadataRanges(ranges);
    EXPECT_EQ(ranges.count(), 0u);
}

// A mounted volume answers a further mount from its state. The counter of block reads and the
// missing log line both show that the $MFT was not loaded again.
TEST_F(NtfsDamage, SecondMountReadsNothing) {
    TNTFSVolume volume(disk.get(), nullptr);
    EXPECT_FALSE(volume.isAllocationBlockUsed(0));  // not mounted yet
    ASSERT_TRUE(volume.mount(false));
    // Mounting with false succeeds without a root item. The second call asks for one with true,
    // yet still must not read from the disk.
    EXPECT_EQ(volume.getRootItem(), nullptr);
    kvtest::TLogCapture log(kv::TLogLevel::DEBUG);
    // The count is taken after the first mount, so only reads of the second one would show up as a
    // difference.
    const int reads = disk->blockReads;
    EXPECT_TRUE(volume.mount(true));
    EXPECT_EQ(disk->blockReads, reads);
    EXPECT_FALSE(log.sink().Has(kv::TLogLevel::INFO, "CreateMFTandVolumeInfo - entered"));
    EXPECT_TRUE(volume.hasFlags(kv::flag_mountSuccess));
}

TEST_F(NtfsDamage, VolumeWithoutLabelAndDirtyFlagMounts) {
    const size_t label = attributeOf(3, 0x60);
    // Only the low two bytes of the type are changed, and the length behind them stays. That is
    // why attributeOf can still step over this attribute to reach 0x70 in the next statement.
    kv::PutLE16(disk->data.data() + label, 0x61);  // no longer a $VOLUME_NAME
    const size_t info = attributeOf(3, 0x70);
    // For an attribute held inside the record, the 16-bit field at 0x14 gives the offset of its
    // value from the attribute's start. The flags of the volume information lie at 0x0A of that
    // value.
    const size_t value = info + kv::GetLE16(disk->data.data() + info + 0x14);
    disk->data[value + 0x0A] |= 0x01;  // the dirty flag
    TNTFSVolume volume(disk.get(), nullptr);
    kvtest::TLogCapture log(kv::TLogLevel::DEBUG);
    ASSERT_TRUE(volume.mount(true));
    // A missing label is logged as an error but does not fail the mount; a fixed name takes its
    // place.
    EXPECT_EQ(volume.getName(), "Unknown");
    EXPECT_TRUE(log.sink().Has(kv::TLogLevel::ERROR, "attributeVolumeName is NIL!"));
    EXPECT_TRUE(log.sink().Has(kv::TLogLevel::INFO, "volume dirty flag is set"));
}

TEST_F(NtfsDamage, OversizedClusterBitmapIsNotRead) {
    // Record 6 is $Bitmap, and its data stream has a bit for each cluster. At 0x30 of an attribute
    // stored in clusters lies the real size, here set to one byte more than 256 MiB: 268435456 +
    // 1. Only the low half of the 64-bit field is written.
    const size_t data = attributeOf(6, 0x80);
    kvtest::Put32(disk->data, data + 0x30, 268435457);
    TNTFSVolume volume(disk.get(), nullptr);
    kvtest::TLogCapture log(kv::TLogLevel::DEBUG);
    // The volume still mounts: a bitmap that is refused costs the knowledge of used clusters, not
    // the volume.
    ASSERT_TRUE(volume.mount(false));
    EXPECT_TRUE(log.sink().Has(kv::TLogLevel::ERROR, "> 256MB => exiting"));
    EXPECT_EQ(volume.ntfsClusterBitmap(), nullptr);
    // Every cluster counts as free, so a scan that skips used ones reads all.
    EXPECT_FALSE(volume.isAllocationBlockUsed(volume.ntfsparams->MetaMftStartLcn));
}

// The geometry comes from memory here. The sector is copied and evaluated first and wiped from the
// disk afterwards; in the other order the copy would hold zeros.
TEST_F(NtfsDamage, RebuiltGeometryMountsWithoutBootSector) {
    TNTFSVolume volume(disk.get(), nullptr);
    volume.ntfsparams->BootSector = {};
    std::copy_n(disk->data.begin(), 512, volume.ntfsparams->BootSector.begin());
    ASSERT_TRUE(volume.ntfsparams->CalcParamsFromBootB());
    std::fill_n(disk->data.begin(), 512, 0);
    // Set before mount, so that the mount takes the prepared parameters as a rebuilt boot sector.
    // The flag for a boot sector found on disk must then stay off.
    volume.setFlags(kv::flag_bsrebuilt, true);
    ASSERT_TRUE(volume.mount(true));
    EXPECT_FALSE(volume.hasFlags(kv::flag_bsondisk));
    EXPECT_EQ(volume.getName(), fixture->manifest.label);
}

TEST_F(NtfsDamage, VolumeAtAnUnalignedOffsetOfALargeBlockDisk) {
    // 4 KiB blocks, the volume 512 bytes in: every read is a byte read.
    TVecDisk big(image->size() + 4096, 4096);
    // The image ends 3584 bytes before the end of the disk, because 4096 bytes were added and only
    // 512 of them lie in front of it.
    std::copy(image->begin(), image->end(), big.data.begin() + 512);
    TNTFSVolume volume(&big, nullptr);
    // The offset must be known before mount, which looks for the boot sector relative to it.
    volume.setDiskOffset(512);
    ASSERT_TRUE(volume.mount(true));
    int files = 0;
    for (const auto& e : fixture->manifest.entries) {
        if (e.deleted || e.directory) {
            continue;
        }
        auto item = TNTFSVolumeItem::CreateFromMFTNo(&volume, e.mft, kv::kModeItemRecord);
        std::vector<uint8_t> content(static_cast<size_t>(e.size));
        // The content is compared as well as the length, since a read shifted by a part of a block
        // would still return the right number of bytes.
        EXPECT_EQ(item->readFileAt(content.data(), e.size, 0), e.size) << e.path;
        EXPECT_EQ(kvtest::Md5Hex(content), e.md5) << e.path;
        ++files;
    }
    // Guards against a loop that skipped nearly everything and so would have checked nothing.
    EXPECT_GT(files, 60);
    // The boot sector's position counts from the start of the disk, not of the volume.
    EXPECT_EQ(volume.ntfsparams->BootSecOfs, 512);
}

TEST_F(NtfsDamage, ClusterReadsAreBoundedByTheVolume) {
    TNTFSVolume volume(disk.get(), nullptr);
    ASSERT_TRUE(volume.mount(false));
    // Valid cluster numbers run from 0 to count - 1. Two clusters from count - 2 end exactly at
    // the limit, while three would go one past it and are refused as a whole.
    const int64_t count = volume.ntfsparams->CountOfClusters;
    std::vector<uint8_t> buffer(3 * 4096);
    EXPECT_TRUE(volume.readClusters(2, buffer.data(), count - 2, buffer.size()));
    EXPECT_FALSE(volume.readClusters(3, buffer.data(), count - 2, buffer.size()));
    EXPECT_FALSE(volume.readClusters(1, buffer.data(), -1, buffer.size()));
    // The last argument is the buffer's size and is checked too: four clusters need 16384 bytes
    // and the buffer has 12288. Three clusters fill it exactly and are read.
    EXPECT_FALSE(volume.readClusters(4, buffer.data(), 0, buffer.size()));
    EXPECT_TRUE(volume.readClusters(3, buffer.data(), 0, buffer.size()));
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), disk->data.begin()));
}

TEST_F(NtfsDamage, ClustersMarkedBadAreZerosWhenAsked) {
    TNTFSVolume volume(disk.get(), nullptr);
    ASSERT_TRUE(volume.mount(false));
    ASSERT_NE(volume.FbadClusRecord, nullptr);  // the tool writes an all-sparse $Bad
    const int64_t bad = volume.ntfsparams->MetaMftStartLcn + 1;  // holds records: not zeros
    // Replaces the record the mount loaded, so the mount has to come first. The marked clusters
    // are bad and bad + 1.
    volume.FbadClusRecord = BadClusRecord(volume, bad, 2);

    const auto raw = [&](int64_t lcn) { return disk->data.begin() + lcn * 4096; };
    // The filler 0xEE differs from zero, so clusters set to zero can be told from clusters that
    // were not written.
    std::vector<uint8_t> buffer(4 * 4096, 0xEE);
    // Without the switch the marks are not looked at.
    EXPECT_TRUE(volume.readClusters(4, buffer.data(), bad - 1, buffer.size()));
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), raw(bad - 1)));

    // With the switch on, the same request covers a good cluster, the two marked ones and a good
    // one. The result is still true, because part of it could be read; the log and the zeros tell
    // of the gap.
    volume.NTFSSkipBadMarkedClus = true;
    kvtest::TLogCapture log(kv::TLogLevel::DEBUG);
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    EXPECT_TRUE(volume.readClusters(4, buffer.data(), bad - 1, buffer.size()));
    EXPECT_TRUE(log.sink().Has(kv::TLogLevel::ERROR, "ntfs bad cluster in block-request"));
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 4096, raw(bad - 1)));
    EXPECT_TRUE(std::all_of(buffer.begin() + 4096, buffer.begin() + 3 * 4096,
                            [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(buffer.begin() + 3 * 4096, buffer.end(), raw(bad + 2)));

    // Only marked clusters: nothing could be read.
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    // The return value is false, yet the buffer is zeroed, so a caller that ignores the result
    // does not get the old content.
    EXPECT_FALSE(volume.readClusters(2, buffer.data(), bad, buffer.size()));
    EXPECT_TRUE(
        std::all_of(buffer.begin(), buffer.begin() + 2 * 4096, [](uint8_t b) { return b == 0; }));

    // A request that only touches holes of $Bad is one plain read.
    log.sink().Clear();
    EXPECT_TRUE(volume.readClusters(2, buffer.data(), bad + 2, buffer.size()));
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 2 * 4096, raw(bad + 2)));
    EXPECT_FALSE(log.sink().Has(kv::TLogLevel::ERROR, "ntfs bad cluster"));
}

TEST_F(NtfsDamage, FileWithABadClusterKeepsItsGoodClusters) {
    const auto& e = fixture->manifest.byPath("/docs/sub/deep/deepfile.txt");
    const auto& runs = fixture->manifest.runs.at(e.path);
    ASSERT_EQ(runs.size(), 1u);
    // Three clusters in one run are needed so that the middle one can be marked and a good one is
    // left on each side. If the tool laid the file out differently, the test stops here.
    ASSERT_EQ(runs[0].length, 3);
    TNTFSVolume volume(disk.get(), nullptr);
    ASSERT_TRUE(volume.mount(false));
    volume.FbadClusRecord = BadClusRecord(volume, runs[0].lcn + 1, 1);
    volume.NTFSSkipBadMarkedClus = true;
    auto item = TNTFSVolumeItem::CreateFromMFTNo(&volume, e.mft, kv::kModeItemRecord);
    std::vector<uint8_t> content(static_cast<size_t>(e.size));
    // The read tells where the file stops being whole, and still places
    // every cluster that could be read.
    ASSERT_EQ(item->readFileAt(content.data(), e.size, 0), 4096);
    const auto source = disk->data.begin() + runs[0].lcn * 4096;
    EXPECT_TRUE(std::equal(content.begin(), content.begin() + 4096, source));
    EXPECT_TRUE(std::all_of(content.begin() + 4096, content.begin() + 8192,
                            [](uint8_t b) { return b == 0; }));
    // The third cluster is filled only in part, up to the file's size. It has to land at 8192, its
    // own place in the file, and not move up to 4096 behind the first good cluster.
    EXPECT_TRUE(std::equal(content.begin() + 8192, content.end(), source + 8192));
}

// The bitmap is $MFT's own, with a bit for each file record, and is not to be confused with the
// bitmap of clusters.
TEST_F(NtfsDamage, MFTBitmapMarksRecordsInUse) {
    TNTFSVolume volume(disk.get(), nullptr);
    EXPECT_FALSE(volume.LoadMFTBitmap());  // no $MFT yet
    ASSERT_TRUE(volume.mount(false));
    ASSERT_TRUE(volume.LoadMFTBitmap());
    EXPECT_GE(volume.MFTEntriesCount, 179);
    // Bits count from the lowest of each byte: record 42 is bit 2 of byte 5.
    const auto bit = [&](int64_t n) { return (volume.MFTBitmap[n / 8] >> (n % 8)) & 1; };
    for (const auto& e : fixture->manifest.entries) {
        EXPECT_EQ(bit(e.mft), e.deleted ? 0 : 1) << e.path;
    }
    EXPECT_TRUE(volume.LoadMFTBitmap());  // kept
}

// ---- The volume's own answers ---------------------------------------------------------

TEST(NtfsVolume, AllocationQueries) {
    // No file system lies on this disk. The bitmap and the mount flag are set by hand to reach the
    // answers without a mount.
    TVecDisk disk(1 << 20);
    TNTFSVolume volume(&disk, nullptr);
    // The second byte has only bit 1 set, which is cluster 8 + 1 = 9. Two bytes cover clusters 0
    // to 15, so 16 is outside and counts as free.
    volume.clusbitmap = {0x00, 0x02};
    volume.clusbitmapsize = 2;
    EXPECT_FALSE(volume.isAllocationBlockUsed(9));  // not mounted
    volume.setFlags(kv::flag_mountSuccess, true);
    EXPECT_TRUE(volume.isAllocationBlockUsed(9));
    EXPECT_FALSE(volume.isAllocationBlockUsed(8));
    EXPECT_FALSE(volume.isAllocationBlockUsed(16));  // past the bitmap

    EXPECT_EQ(volume.getAllocBlockCount(), (1 << 20) / 4096);
    // A cluster size of zero must give a count of zero rather than a division by zero.
    volume.ntfsparams->BytesPerClus = 0;
    EXPECT_EQ(volume.getAllocBlockCount(), 0);
}

// The start clusters serve as the witness: they survive when the size stays the same and are zero
// after a real change, because a cluster number counted in the old size points elsewhere in the
// new one.
TEST(NtfsVolume, AllocBlockSizeRecomputesTheGeometryOnlyWhenItChanges) {
    TVecDisk disk(1 << 20);
    TNTFSVolume volume(&disk, nullptr);
    volume.ntfsparams->MetaMftStartLcn = 4;
    volume.ntfsparams->MetaMftMirrorStartLcn = 100;
    volume.setAllocBlockSize(4096);
    EXPECT_EQ(volume.ntfsparams->MetaMftStartLcn, 4);
    volume.setAllocBlockSize(8192);
    EXPECT_EQ(volume.getAllocBlockSize(), 8192u);
    EXPECT_EQ(volume.ntfsparams->BytesPerClus, 8192u);
    EXPECT_EQ(volume.ntfsparams->CountOfClusters, (1 << 20) / 8192);
    EXPECT_EQ(volume.ntfsparams->MetaMftStartLcn, 0);
    EXPECT_EQ(volume.ntfsparams->MetaMftMirrorStartLcn, 0);
}

TEST(NtfsVolume, MFTBitmapMustCoverEveryEntry) {
    // 1000 entries of 1 KiB: a bitmap of 100 bytes (800 bits) is too short,
    // one of 125 bytes is just enough.
    const std::vector<uint8_t> runs{0x11, 0xFA, 0x10, 0x00};  // 250 clusters at 16
    struct TCase {
        size_t bitmapBytes;
        bool loads;
    };
    for (const TCase c : {TCase{100, false}, TCase{125, true}}) {
        TVecDisk disk(1 << 20);
        TNTFSVolume volume(&disk, nullptr);
        auto bytes = TRecordBuilder()
                         .nonResident(0x80, runs, 0, 249, 1024000, 1024000)
                         .resident(0xB0, std::vector<uint8_t>(c.bitmapBytes, 0xFF))
                         .build();
        // The record is put in place by hand instead of by a mount. The bitmap lies inside the
        // record, so loading it needs no clusters from the disk.
        volume.MFT = TFileRecord::CreateFromBuffer(bytes.data(), bytes.size(), &volume, -1, 0x13);
        kvtest::TLogCapture log(kv::TLogLevel::DEBUG);
        EXPECT_EQ(volume.LoadMFTBitmap(), c.loads) << c.bitmapBytes;
        EXPECT_EQ(volume.MFTBitmap.empty(), !c.loads);
        // The count comes from the data size, 1024000 / 1024, and is set even when the bitmap is
        // refused. The bitmap itself stays empty then, so it must be checked before use.
        EXPECT_EQ(volume.MFTEntriesCount, 1000);
        EXPECT_EQ(log.sink().Has(kv::TLogLevel::ERROR, "MFTEntriesCount=1000 > MFTBitmapSz*8"),
                  !c.loads);
    }
}

TEST(NtfsVolume, RecordsInsideTheVolumeAndEqualRecords) {
    TVecDisk disk(1 << 20);
    TNTFSVolume volume(&disk, nullptr);
    // The volume covers the bytes from 65536 up to, but not including, 196608.
    volume.setDiskOffset(65536);
    volume.ntfsparams->TotalBytes = 131072;
    auto make = [&](const std::string& name, uint64_t parent, int64_t offset) {
        auto bytes =
            TRecordBuilder().resident(0x30, kvtest::FileNameValue(parent, name, 1)).build();
        return TFileRecord::CreateFromBuffer(bytes.data(), bytes.size(), &volume, offset, 0x13);
    };
    auto unknown = make("a", 40, -1);
    auto start = make("a", 40, 65536);
    auto inside = make("a", 40, 65536 + 1024);
    auto last = make("a", 40, 65536 + 131072 - 1024);
    auto after = make("a", 40, 65536 + 131072);
    // An offset of -1 means the position is not known, and such a record is accepted. The volume's
    // first byte is not, and the last record that fits starts at 195584.
    EXPECT_TRUE(volume.isRecordInVolume(unknown.get()));
    EXPECT_FALSE(volume.isRecordInVolume(start.get()));
    EXPECT_TRUE(volume.isRecordInVolume(inside.get()));
    EXPECT_TRUE(volume.isRecordInVolume(last.get()));
    EXPECT_FALSE(volume.isRecordInVolume(after.get()));

    auto other = make("A", 40, -1);
    auto elsewhere = make("a", 41, -1);
    // The parent and the name decide, and the name with its case. The position on disk plays no
    // part: these two records have different offsets and are still the same.
    EXPECT_TRUE(TNTFSVolume::isSameFileRecord(unknown.get(), inside.get()));
    EXPECT_FALSE(TNTFSVolume::isSameFileRecord(unknown.get(), other.get()));
    EXPECT_FALSE(TNTFSVolume::isSameFileRecord(unknown.get(), elsewhere.get()));
    EXPECT_FALSE(TNTFSVolume::isSameFileRecord(unknown.get(), nullptr));
}

TEST(NtfsItems, AttributesText) {
    struct TCase {
        uint32_t flags;
        const char* text;
    };
    // The number is printed in decimal and in full, the names only for known bits. So 0x8 gives a
    // number without a name, and 0x21, which is 33, gives two names.
    for (const TCase c :
         {TCase{0, "(0) "}, TCase{0x21, "(33) Read only, Archive"},
          TCase{0x10000020, "(268435488) Archive, SubDir"},
          TCase{0x4806, "(18438) Hidden, System, Compressed, Encrypted"}, TCase{0x8, "(8) "}}) {
        EXPECT_EQ(TNTFSVolumeItem::AttributesText(c.flags), c.text);
    }
}

// ---- Items of a volume rebuilt from found records -----------------------------------------

class NtfsPools : public ::testing::Test {
protected:
    // Builds the state of a volume whose records were found by a scan, without any mount. Children
    // are then looked up in the two tables.
    void SetUp() override {
        volume.setFlags(kv::flag_recordPools, true);
        volume.ownsRecordPools = true;
        volume.recordPoolPMFTNo = std::make_unique<kv::THashTable64>(64);
        volume.recordPoolSMFTNo = std::make_unique<kv::THashTable64>(64);
    }

    // A found record, given to the pools.
    TFileRecord* pool(int64_t mft, int64_t parent, const std::string& name, bool folder,
                      const std::vector<uint8_t>& extra = {}, uint32_t extraType = 0x80) {
        // The file name value carries the parent and the folder flag 0x10000000, from which the
        // record is known as a folder.
        TRecordBuilder builder;
        builder.resident(0x30, kvtest::FileNameValue(static_cast<uint64_t>(parent), name, 1,
                                                     folder ? 0x10000000 : 0x20));
        // With the default type a data stream is added even if it is empty. A folder made this way
        // has no index, which forces the lookup through the pools.
        if (!extra.empty() || extraType == 0x80) {
            builder.resident(extraType, extra, extraType == 0x90 ? "$I30" : "");
        }
        auto bytes = builder.build();
        auto record = TFileRecord::CreateFromBuffer(bytes.data(), bytes.size(), &volume, -1, 0x13);
        // The number is not in the built bytes as these tests need it, so it is set on the object
        // before the record enters the tables.
        record->MFTNo = mft;
        record->state |= kv::rsPooled;
        // The tables store plain numbers and free nothing by themselves, so the record must
        // outlive this function. The same pointer goes into both: under its parent to find
        // children, under its own number to find the record.
        TFileRecord* raw = record.release();
        volume.recordPoolPMFTNo->Add(parent, reinterpret_cast<kv::THashValue>(raw));
        volume.recordPoolSMFTNo->Add(mft, reinterpret_cast<kv::THashValue>(raw));
        return raw;
    }

    static std::set<std::string> names(TVolumeItem& folder) {
        std::set<std::string> out;
        for (uint32_t i = 0; i < folder.getChildCount(true); ++i) {
            out.insert(folder.getChild(i, true)->getName());
        }
        return out;
    }

    // Returns null if no child has exactly this name.
    static TVolumeItem* child(TVolumeItem& folder, const std::string& name) {
        for (uint32_t i = 0; i < folder.getChildCount(true); ++i) {
            if (folder.getChild(i, true)->getName() == name) {
                return folder.getChild(i, true);
            }
        }
        return nullptr;
    }

    // The disk is declared before the volume, which keeps a pointer to it, and so is destroyed
    // after it.
    TVecDisk disk{1 << 20};
    TNTFSVolume volume{&disk, nullptr};
};

TEST_F(NtfsPools, FoldersWithoutIndexTakeTheirChildrenFromThePools) {
    pool(40, 5, "folder", true);
    pool(41, 40, "a:b", false, {'o', 'n', 'e'});
    pool(42, 40, "a_b", false, {'t', 'w', 'o'});
    pool(43, 40, "$MFT", false);  // a system name outside the root is a file
    pool(44, 5, "$MFT", false);
    pool(5, 40, "loop", true);   // names the root as its child: a cycle
    pool(40, 40, "self", true);  // names itself as its parent

    // A root without a record of its own: number 5, parent 5. Its LOST status must be set before
    // the children are added, since they take it over.
    auto root = TNTFSVolumeItem::CreateVirtual(&volume, 5, 5, true, "root");
    root->setStatus(kv::LOST, true);
    ASSERT_TRUE(root->addChildren(0, 1));
    // Record 44 is missing here because a system name directly under the root is not listed, while
    // record 43 with the same name shows up under the folder.
    EXPECT_EQ(names(*root), (std::set<std::string>{"folder"}));
    TVolumeItem* folder = child(*root, "folder");
    ASSERT_NE(folder, nullptr);
    EXPECT_TRUE(folder->isLost());
    // Listed one level down already; the names as they are on the volume,
    // but "a:b", which a save would write as "a_b" over the other file, takes
    // a number, and "a_b" keeps its own name.
    EXPECT_EQ(names(*folder), (std::set<std::string>{"a:b_0001", "a_b", "$MFT"}));
    // Reading both files shows that the renamed child and its neighbour lead to different records
    // and not twice to one.
    std::set<std::string> contents;
    for (const char* name : {"a:b_0001", "a_b"}) {
        TVolumeItem* file = child(*folder, name);
        ASSERT_NE(file, nullptr);
        EXPECT_TRUE(file->isLost());
        char text[4] = {};
        EXPECT_EQ(file->readFileAt(text, 3, 0), 3);
        contents.insert(text);
    }
    EXPECT_EQ(contents, (std::set<std::string>{"one", "two"}));
}

TEST_F(NtfsPools, IndexEntriesWithoutPooledRecordGiveNoChildDeletedRecordsComeBeside) {
    const auto index =
        kvtest::IndexRootValue({kvtest::IndexEntry(51, 50, "in.txt", 1),
                                kvtest::IndexEntry(52, 50, "missing.txt", 1), kvtest::LastEntry()},
                               false);
    pool(50, 5, "indexed", true, index, 0x90);
    pool(51, 50, "in.txt", false, {'h', 'i'});
    pool(53, 50, "bypool.txt", false);  // not in the index: the index wins
    // A deleted file's record: its entry left the index, it comes from the
    // pool beside what the index lists, and stays deleted.
    pool(54, 50, "gone.txt", false)->state |= kv::rsNotInUse;

    // The index names 51 and 52, but only 51 has a pooled record. Record 53 is in use and not
    // listed, so it is left out.
    auto folder = TNTFSVolumeItem::CreateVirtual(&volume, 50, 5, true, "indexed");
    ASSERT_TRUE(folder->addChildren(0, 0));
    EXPECT_EQ(names(*folder), (std::set<std::string>{"in.txt", "gone.txt"}));
    EXPECT_TRUE(child(*folder, "gone.txt")->isDeleted());
    EXPECT_FALSE(child(*folder, "in.txt")->isDeleted());
    char text[3] = {};
    EXPECT_EQ(child(*folder, "in.txt")->readFileAt(text, 2, 0), 2);
    EXPECT_STREQ(text, "hi");
}

TEST_F(NtfsPools, ItemOfAnotherVolumeKindGetsNoChildren) {
    // Without a volume there is nothing to look children up in, so addChildren reports failure.
    // The numbers given at creation are still answered.
    auto item = TNTFSVolumeItem::CreateVirtual(nullptr, 40, 5, true, "x");
    EXPECT_FALSE(item->addChildren(0, 0));
    EXPECT_EQ(item->getChildCount(true), 0u);
    EXPECT_EQ(item->getForksText(), "no ADS information");
    EXPECT_EQ(item->getAttributesText(), "");
    EXPECT_EQ(item->getID(), 40);
    EXPECT_EQ(item->getParentID(), 5);
}

}  // namespace

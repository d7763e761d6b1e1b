// The record layer on a volume written by the standard NTFS tools (see
// tests/fixtures/ntfs/make.sh): names, parents and contents of the records
// agree with the manifest the tools reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "fs/ntfs/ntfs_records.h"
#include "support_ntfs.h"

namespace {

using kv::TFileRecord;
using kvtest::Md5Hex;

constexpr uint32_t kItemMode = 0x0B;  // what a folder listing loads records with

class NtfsFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fixture = new kvtest::TNtfsFixture();
        ASSERT_TRUE(fixture->volume->mount());
    }
    static void TearDownTestSuite() {
        delete fixture;
        fixture = nullptr;
    }
    static kvtest::TTestVolume& volume() { return *fixture->volume; }
    static const kvtest::TManifest& manifest() { return fixture->manifest; }
    static std::unique_ptr<TFileRecord> load(int64_t mft, uint32_t mode = kItemMode) {
        return TFileRecord::CreateFromMFTNo(&volume(), mft, mode);
    }

    static kvtest::TNtfsFixture* fixture;
};

kvtest::TNtfsFixture* NtfsFixture::fixture = nullptr;

TEST_F(NtfsFixture, MountReadsGeometryAndMFT) {
    const kv::TNTFSParams& p = volume().params;
    EXPECT_TRUE(p.BootSecValid);
    EXPECT_EQ(p.BytesPerClus, 4096u);
    EXPECT_EQ(p.BytesPerFileRecord, 1024u);
    EXPECT_EQ(p.BytesPerIndexBlock, 4096u);
    EXPECT_EQ(volume().mft->getName(), "$MFT");
    EXPECT_TRUE(volume().mft->isValid());
    EXPECT_EQ(volume().mft->diskOffset, p.MetaMftStartLcn * 4096);
}

TEST_F(NtfsFixture, RecordsGiveManifestNamesParentsAndContents) {
    for (const auto& e : manifest().entries) {
        auto record = load(e.mft);
        ASSERT_TRUE(record->isValid()) << e.path;
        EXPECT_EQ(record->MFTNo, e.mft);
        if (e.mft == manifest().linksMft) {
            // Any of the hard links' names.
            EXPECT_TRUE(record->getName() == e.name() ||
                        record->getName().starts_with("hard_link_with_a_rather_long_name"))
                << record->getName();
        } else {
            EXPECT_EQ(record->getName(), e.name()) << e.path;
        }
        EXPECT_EQ(record->getParentMFTNo(), e.parent) << e.path;
        EXPECT_EQ(record->isDirectory(), e.directory) << e.path;
        if (e.directory) {
            EXPECT_NE(record->indexRoot, nullptr) << e.path;
            continue;
        }
        ASSERT_NE(record->mainData, nullptr) << e.path;
        EXPECT_EQ(record->mainData->getDataSize(), e.size) << e.path;
        // Deleted records keep their data until the clusters are reused;
        // nothing was written after the deletion.
        EXPECT_EQ(Md5Hex(kvtest::ReadAll(*record)), e.md5) << e.path;
    }
}

TEST_F(NtfsFixture, RecordFromDiskOffsetEqualsRecordFromMFT) {
    const auto& e = manifest().byPath("/docs/sub/deep/deepfile.txt");
    auto byNumber = load(e.mft);
    ASSERT_GE(byNumber->diskOffset, 0);
    auto byOffset = TFileRecord::CreateFromDiskOfs(&volume(), byNumber->diskOffset, kItemMode);
    ASSERT_TRUE(byOffset->isValid());
    EXPECT_EQ(byOffset->MFTNo, 0);  // for the caller to set
    EXPECT_EQ(byOffset->getName(), "deepfile.txt");
    EXPECT_EQ(byOffset->getParentMFTNo(), e.parent);
    EXPECT_EQ(Md5Hex(kvtest::ReadAll(*byOffset)), e.md5);

    // Not a record there: nothing is built.
    auto nothing = TFileRecord::CreateFromDiskOfs(&volume(), byNumber->diskOffset + 512, kItemMode);
    EXPECT_FALSE(nothing->isValid());
    EXPECT_TRUE(nothing->fAttributes.empty());
}

TEST_F(NtfsFixture, Win32NameWinsOverDosName) {
    // The file has a Win32 name and a DOS name (both orders: hand-made tests).
    const auto& e = manifest().byPath("/docs/Long Document Name.txt");
    auto record = load(e.mft);
    EXPECT_EQ(record->getName(), "Long Document Name.txt");
    EXPECT_EQ(record->mainName->nameSpace, kv::kNameSpaceWin32);

    // The folder's index keeps one entry for the file: the Win32 name.
    auto folder = load(manifest().byPath("/docs").mft);
    ASSERT_NE(folder->indexRoot, nullptr);
    ASSERT_TRUE(folder->indexRoot->entries);
    kv::TIdxDirEntry* entry = folder->indexRoot->entries->find(e.mft);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->name, "Long Document Name.txt");
    EXPECT_EQ(entry->nameSpace, kv::kNameSpaceWin32);
}

TEST_F(NtfsFixture, AttributeListResolvesNamesStreamsAndSplitData) {
    const auto& e = manifest().byPath("/links/target.txt");
    auto record = load(e.mft);
    ASSERT_TRUE(record->attrList);
    EXPECT_FALSE(record->attrList->entries.empty());
    EXPECT_EQ(record->getParentMFTNo(), e.parent);

    // Every hard link's name, most of them in extension records.
    std::set<std::string> names;
    std::set<int64_t> holders;
    for (int i = 0; i < 400; ++i) {
        kv::TAttribute* a = record->FindAttribute(kv::kAttrFileName, i, 0, "", false, 0);
        if (a == nullptr) {
            break;
        }
        names.insert(static_cast<kv::TAttributeFilename*>(a)->fileName);
        holders.insert(a->record->MFTNo);
        EXPECT_EQ(kv::MFTRefToNo(static_cast<kv::TAttributeFilename*>(a)->parentReference),
                  e.parent);
    }
    EXPECT_EQ(static_cast<int64_t>(names.size()), manifest().linkCount);
    EXPECT_GT(holders.size(), 1u);
    // Its folder lists it under each of them.
    EXPECT_EQ(static_cast<int64_t>(record->namesIn(e.parent).size()), manifest().linkCount);

    // The data's second piece lies in an extension record.
    EXPECT_EQ(kvtest::Md5Hex(kvtest::ReadAll(*record)), e.md5);
    const int64_t size = record->mainData->getDataSize();
    kv::TAttribute* tail = record->mainData->findPiece((size - 1) / 4096, false);
    ASSERT_NE(tail, nullptr);
    EXPECT_NE(tail->record->MFTNo, e.mft);

    // The stream added last lies in an extension record too.
    kv::TAttributeData* late = record->findStream("late");
    ASSERT_NE(late, nullptr);
    EXPECT_NE(late->record->MFTNo, e.mft);
    const auto& want = manifest().streams.at("/links/target.txt:late");
    auto body = kvtest::ReadBody(*late);
    EXPECT_EQ(static_cast<int64_t>(body.size()), want.first);
    EXPECT_EQ(Md5Hex(body), want.second);
}

TEST_F(NtfsFixture, NamedStream) {
    auto record = load(manifest().byPath("/docs/streams.txt").mft);
    kv::TAttributeData* alt = record->findStream("alt");
    ASSERT_NE(alt, nullptr);
    const auto& want = manifest().streams.at("/docs/streams.txt:alt");
    EXPECT_EQ(Md5Hex(kvtest::ReadBody(*alt)), want.second);
    EXPECT_EQ(record->findStream("missing"), nullptr);
}

TEST_F(NtfsFixture, ReadsAcrossRunBoundariesMatchTheSource) {
    const auto& e = manifest().byPath("/frag/fragmented.bin");
    auto record = load(e.mft);
    record->loadBodies();  // the run list, for counting the runs
    // Scattered runs, really.
    int runs = 0;
    int64_t lcn = 0;
    int64_t length = 0;
    uint32_t position = 0;
    for (bool more = record->mainData->getFirstRun(lcn, length, position); more;
         more = record->mainData->getNextRun(lcn, length, position)) {
        ++runs;
    }
    EXPECT_GT(runs, 10);

    const auto whole = kvtest::ReadAll(*record, 1 << 20);
    ASSERT_EQ(Md5Hex(whole), e.md5);
    // Pieces that start and end inside clusters and cross runs.
    for (size_t step : {511u, 4095u, 4097u, 5000u, 12289u}) {
        EXPECT_EQ(Md5Hex(kvtest::ReadAll(*record, step)), e.md5) << step;
    }
    // One byte in the middle of a cluster.
    for (int64_t at : {int64_t{2048}, int64_t{4096 * 7 + 1234}, e.size - 1}) {
        uint8_t byte = 0;
        int64_t position2 = at;
        int64_t got = 0;
        ASSERT_TRUE(record->readData(position2, 1, &byte, 1, got, true));
        EXPECT_EQ(got, 1);
        EXPECT_EQ(position2, at + 1);
        EXPECT_EQ(byte, whole[static_cast<size_t>(at)]) << at;
    }
    // At the end there is nothing more to read.
    int64_t end = e.size;
    int64_t got = 0;
    uint8_t byte = 0;
    EXPECT_FALSE(record->readData(end, 1, &byte, 1, got, true));
}

TEST_F(NtfsFixture, SparseRunsReadAsZeros) {
    const auto& e = manifest().byPath("/sparse.bin");
    auto record = load(e.mft);
    record->loadBodies();
    int64_t lcn = 0;
    int64_t remaining = 0;
    uint32_t next = 0;
    int64_t start = 0;
    ASSERT_TRUE(record->mainData->VcnToLcn(5, lcn, remaining, next, start));
    EXPECT_EQ(lcn, -1);
    const auto data = kvtest::ReadAll(*record, 300000);
    ASSERT_EQ(Md5Hex(data), e.md5);
    // The holes between and after the two data areas.
    EXPECT_TRUE(
        std::all_of(data.begin() + 4096, data.begin() + 1048576, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(
        std::all_of(data.begin() + 1048576 + 8192, data.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_FALSE(std::all_of(data.begin(), data.begin() + 4096, [](uint8_t b) { return b == 0; }));
}

TEST_F(NtfsFixture, CompressedFileDecompresses) {
    const auto& e = manifest().byPath("/comp/comp.bin");
    auto record = load(e.mft);
    ASSERT_TRUE(record->mainData->isCompressed());
    EXPECT_EQ(Md5Hex(kvtest::ReadAll(*record, 65536)), e.md5);
    EXPECT_EQ(Md5Hex(kvtest::ReadAll(*record, 7000)), e.md5);
    // Without decompression the stored clusters come back as they are.
    EXPECT_NE(Md5Hex(kvtest::ReadAll(*record, 65536, false)), e.md5);
}

TEST_F(NtfsFixture, EmptyFileReadsNothing) {
    auto record = load(manifest().byPath("/docs/empty.txt").mft, 0x13);
    ASSERT_NE(record->mainData, nullptr);
    EXPECT_TRUE(record->mainData->isValid());
    EXPECT_EQ(record->mainData->getDataSize(), 0);
    int64_t position = 0;
    int64_t got = 7;
    uint8_t byte = 0;
    EXPECT_TRUE(record->readData(position, 1, &byte, 1, got, true));
    EXPECT_EQ(got, 0);
}

TEST_F(NtfsFixture, IndexBlocksGiveTheFolderNames) {
    const auto& folder = manifest().byPath("/many");
    auto record = load(folder.mft);
    ASSERT_NE(record->indexRoot, nullptr);
    EXPECT_TRUE(record->indexRoot->isLargeIndex());
    EXPECT_TRUE(record->indexRoot->isComplete());
    EXPECT_TRUE(record->indexRoot->isUsable());
    std::map<int64_t, std::string> want;
    for (const auto& e : manifest().entries) {
        if (e.parent == folder.mft && !e.deleted) {
            want[e.mft] = e.name();
        }
    }
    ASSERT_EQ(want.size(), 60u);
    std::map<int64_t, std::string> got;
    for (kv::TIdxDirEntry* entry : record->indexRoot->entries->list()) {
        got[entry->MFTNo] = entry->name;
        EXPECT_EQ(entry->parentMFTNo, folder.mft);
        EXPECT_TRUE(entry->valid);
    }
    EXPECT_EQ(got, want);

    // The root folder: its children from the manifest, no system files.
    auto root = load(5);
    std::set<std::string> rootNames;
    for (kv::TIdxDirEntry* entry : root->indexRoot->entries->list()) {
        rootNames.insert(entry->name);
    }
    for (const auto& e : manifest().entries) {
        if (e.parent == 5 && !e.deleted) {
            EXPECT_EQ(rootNames.count(e.name()), 1u) << e.path;
        }
    }
    EXPECT_EQ(rootNames.count("$MFT"), 0u);
    EXPECT_EQ(rootNames.count("gone1.txt"), 0u);

    // All hard links name one record, in one folder: an entry for each
    // name, though they share the MFT number.
    auto links = load(manifest().byPath("/links").mft);
    std::set<std::string> linkNames;
    for (const kv::TIdxDirEntry* entry : links->indexRoot->entries->findAll(manifest().linksMft)) {
        linkNames.insert(entry->name);
    }
    EXPECT_EQ(links->indexRoot->entries->count(), manifest().linkCount);
    EXPECT_EQ(static_cast<int64_t>(linkNames.size()), manifest().linkCount);
    EXPECT_EQ(linkNames.count("target.txt"), 1u);
}

TEST_F(NtfsFixture, SamplingParseThenFullParse) {
    const auto& folder = manifest().byPath("/many");
    auto record = load(folder.mft, 0x08);  // attributes only, no index parse
    ASSERT_NE(record->indexRoot, nullptr);
    EXPECT_FALSE(record->indexRoot->entries);

    record->ReInitAllNonResidentAttr(false);
    const int64_t rootEntries = [&] {
        // What the root itself holds: entries of the index root value.
        auto plain = load(folder.mft, 0x08);
        plain->indexRoot->parseEntries(0x01);
        return plain->indexRoot->entries ? plain->indexRoot->entries->count() : 0;
    }();
    ASSERT_TRUE(record->indexRoot->entries);
    const int64_t sampled = record->indexRoot->entries->count();
    EXPECT_GT(sampled, rootEntries);
    EXPECT_LE(sampled, rootEntries + 4);
    EXPECT_FALSE(record->indexRoot->isComplete());

    record->ReInitAllNonResidentAttr(true);
    EXPECT_EQ(record->indexRoot->entries->count(), 60);
    EXPECT_TRUE(record->indexRoot->isComplete());
}

TEST_F(NtfsFixture, DataClustersOfDeletedAndLiveFiles) {
    auto bitmapRecord = load(6, 0x13);  // $Bitmap
    ASSERT_EQ(bitmapRecord->getName(), "$Bitmap");
    volume().bitmap = kvtest::ReadAll(*bitmapRecord);
    ASSERT_FALSE(volume().bitmap.empty());

    auto live = load(manifest().byPath("/frag/fragmented.bin").mft);
    live->checkDataClusters();
    EXPECT_TRUE(live->state & kv::rsDataInUse);

    auto gone = load(manifest().byPath("/trash/gone2.bin").mft);
    gone->checkDataClusters();
    EXPECT_TRUE(gone->state & kv::rsDataFree);
    EXPECT_FALSE(gone->state & kv::rsDataInUse);

    auto small = load(manifest().byPath("/trash/gone1.txt").mft);  // resident data
    small->checkDataClusters();
    EXPECT_TRUE(small->state & kv::rsDataFree);
    volume().bitmap.clear();
}

}  // namespace

// The deleted-files scan of a mounted NTFS volume, on an image made by
// ntfs-3g with files and a folder deleted after writing.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/recovery.h"
#include "engine/recoverymounter.h"
#include "engine/volumes.h"
#include "foundation/byteorder.h"
#include "fs/ntfs/ntfsanalyser.h"
#include "fs/ntfs/ntfsvolume.h"
#include "support/bytes.h"
#include "support/items.h"
#include "support/logcapture.h"
#include "support_ntfs.h"

namespace {

using kv::TVolumeItem;

std::vector<uint8_t> Content(TVolumeItem& item) {
    std::vector<uint8_t> out(static_cast<size_t>(item.getSize()));
    const int64_t got = item.readFileAt(out.data(), item.getSize(), 0);
    out.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
    return out;
}

// Every item below a folder by its path from there ("/docs/sub/x").
void Collect(TVolumeItem& folder, const std::string& path,
             std::map<std::string, TVolumeItem*>& out) {
    for (uint32_t i = 0; i < folder.getChildCount(true); ++i) {
        TVolumeItem* child = folder.getChild(i, true);
        const std::string p = path + "/" + child->getName();
        out[p] = child;
        Collect(*child, p, out);
    }
}

// Runs a deleted-files scan of the disk; the items below "NTFS deleted" by
// path, and that folder in root when asked.
std::map<std::string, TVolumeItem*> ScanDeleted(kv::TRecovery& engine, kv::TDisk& disk,
                                                TVolumeItem** root = nullptr,
                                                kv::TScanType type = kv::scanDeletedFiles) {
    std::map<std::string, TVolumeItem*> items;
    EXPECT_TRUE(engine.setDisk(&disk));
    if (type == kv::scanDeletedFiles) {
        engine.openDiskAsVolume(true);
    }
    engine.FScanType = type;
    engine.FFileSystems = kv::fileSystemBit(kv::fsNTFS);
    engine.getScanParams()->setScanRangePercent(*engine.getDisk(), 0, 100);
    engine.doScan();
    for (size_t v = 0; v < engine.getVolumeCount(); ++v) {
        kv::TVolume* volume = engine.getVolume(v);
        if (volume->getName().rfind("NTFS deleted volume of \"", 0) == 0) {
            Collect(*volume->getRootItem(), "", items);
            if (root != nullptr) {
                *root = volume->getRootItem();
            }
        }
    }
    return items;
}

class NtfsDeletedScan : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fixture = new kvtest::TNtfsFixture("deleted"); }
    static void TearDownTestSuite() {
        delete fixture;
        fixture = nullptr;
    }

    // Runs a deleted-files scan; the items under "NTFS deleted" by path.
    std::map<std::string, TVolumeItem*> scan(kv::TScanType type = kv::scanDeletedFiles) {
        kv::registerNTFSFileSystem();
        deletedRoot = nullptr;
        return ScanDeleted(engine, *fixture->disk, &deletedRoot, type);
    }
    void checkDeletedFiles(std::map<std::string, TVolumeItem*> items);
    void TearDown() override { engine.setDisk(nullptr); }

    static kvtest::TNtfsFixture* fixture;
    kv::TFileSystemRegistrySnapshot registry;
    kv::TRecovery engine;
    TVolumeItem* deletedRoot = nullptr;
};
kvtest::TNtfsFixture* NtfsDeletedScan::fixture = nullptr;

TEST_F(NtfsDeletedScan, DeletedFilesComeBackUnderTheirFoldersByteExact) {
    for (const kv::TScanType type : {kv::scanDeletedFiles, kv::scanLostFiles}) {
        SCOPED_TRACE(type);
        // A lost-files scan finds the volume and searches its deleted
        // records as the deleted-files scan does.
        checkDeletedFiles(scan(type));
        engine.setDisk(nullptr);
    }
}

void NtfsDeletedScan::checkDeletedFiles(std::map<std::string, TVolumeItem*> items) {
    ASSERT_NE(deletedRoot, nullptr);
    EXPECT_EQ(deletedRoot->getName(), "NTFS deleted");
    int deletedFiles = 0;
    for (const auto& e : fixture->manifest.entries) {
        if (!e.deleted) {
            // Live files are not listed as deleted.
            EXPECT_TRUE(items.count(e.path) == 0 || e.directory) << e.path;
            continue;
        }
        ASSERT_EQ(items.count(e.path), 1u) << e.path;
        TVolumeItem* item = items[e.path];
        EXPECT_TRUE(item->isDeleted()) << e.path;
        EXPECT_EQ(item->getID(), e.mft) << e.path;
        if (e.directory) {
            EXPECT_TRUE(item->isContainer()) << e.path;
            continue;
        }
        ++deletedFiles;
        EXPECT_FALSE(item->isContainer()) << e.path;
        EXPECT_EQ(kvtest::Md5Hex(Content(*item)), e.md5) << e.path;
        const auto time = fixture->manifest.times.find(e.path);
        ASSERT_NE(time, fixture->manifest.times.end()) << e.path;
        EXPECT_EQ(item->getDateModified(), static_cast<uint32_t>(time->second.first)) << e.path;
    }
    EXPECT_EQ(deletedFiles, 6);
    // The live folders on the way are shown as they are, not as deleted.
    ASSERT_EQ(items.count("/docs/sub"), 1u);
    EXPECT_FALSE(items["/docs/sub"]->isDeleted());
}

// Where a byte string occurs in a buffer, or -1. (memmem: the wipe tests look
// for many strings in whole images, which std::search takes minutes for in
// the unoptimised sanitizer build.)
int64_t Find(const std::vector<uint8_t>& in, const std::vector<uint8_t>& what) {
    const void* at = ::memmem(in.data(), in.size(), what.data(), what.size());
    return at == nullptr ? -1 : static_cast<const uint8_t*>(at) - in.data();
}

std::vector<uint8_t> Utf16(const std::string& text) {
    std::vector<uint8_t> out;
    for (char c : text) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

// The report of ntfsfix -n on an image, the image's name taken out; "" when
// the tool is not installed.
std::string NtfsfixReport(const std::vector<uint8_t>& image, kvtest::TTempDir& dir) {
    const std::string path = dir.file("check.img");
    const std::string out = dir.file("check.txt");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    const int rc = std::system(("ntfsfix -n '" + path + "' >'" + out + "' 2>&1").c_str());
    if (rc != 0 && WEXITSTATUS(rc) == 127) {
        return "";
    }
    const std::vector<uint8_t> bytes = kvtest::ReadWholeFile(out);
    std::string text(bytes.begin(), bytes.end());
    for (size_t at; (at = text.find(path)) != std::string::npos;) {
        text.replace(at, path.size(), "IMAGE");
    }
    return "rc=" + std::to_string(rc) + "\n" + text;
}

// The md5 of every live file, read through a fresh mount of the image.
std::map<std::string, std::string> LiveFiles(kv::TDisk& disk, const kvtest::TManifest& manifest) {
    std::map<std::string, std::string> sums;
    kv::TNTFSVolume volume(&disk, nullptr);
    if (!volume.mount(false)) {
        return sums;
    }
    for (const auto& e : manifest.entries) {
        if (e.deleted || e.directory) {
            continue;
        }
        auto item = kv::TNTFSVolumeItem::CreateFromMFTNo(&volume, e.mft, kv::kModeItemRecord);
        sums[e.path] = kvtest::Md5Hex(Content(*item));
    }
    return sums;
}

// The byte ranges of a file's allocated clusters, as the manifest lists them
// (4 KiB clusters; the volume starts the image).
std::vector<std::pair<int64_t, int64_t>> ClusterBytes(const kvtest::TManifest& manifest,
                                                      const std::string& path) {
    std::vector<std::pair<int64_t, int64_t>> out;
    const auto runs = manifest.runs.find(path);
    if (runs != manifest.runs.end()) {
        for (const kvtest::TManifestRun& run : runs->second) {
            out.emplace_back(run.lcn * 4096, run.length * 4096);
        }
    }
    return out;
}

// Deleted files, resident, in one run and sparse in two: their data clusters
// and records go, the live files and every other byte stay.
TEST(NtfsDeletedWipe, DataAndRecordsOfDeletedFilesAreOverwrittenAndNothingElse) {
    kvtest::TNtfsFixture fixture("deleted");
    kv::TFileSystemRegistrySnapshot registry;
    kv::registerNTFSFileSystem();
    const std::vector<uint8_t> original = kvtest::ReadWholeFile(fixture.image);
    kvtest::TVecDisk disk(original.size());
    disk.data = original;
    disk.writable = true;
    const std::string fsckBefore = NtfsfixReport(original, fixture.temp);
    std::vector<uint8_t> pattern(65536, 0xAA);
    kv::TWipeParams params(pattern.data(), static_cast<int64_t>(pattern.size()), 0);
    std::vector<std::pair<int64_t, int64_t>> wiped;  // disk offset, size
    std::vector<std::pair<int64_t, int64_t>> clusters;
    std::vector<std::vector<uint8_t>> contents;
    const char* const paths[] = {"/docs/gone_small.txt", "/docs/sub/gone_big.bin",
                                 "/gone_sparse.bin"};
    {
        kv::TRecovery engine;
        auto items = ScanDeleted(engine, disk);
        for (const char* path : paths) {
            SCOPED_TRACE(path);
            ASSERT_EQ(items.count(path), 1u);
            auto* item = dynamic_cast<kv::TNTFSVolumeItem*>(items[path]);
            ASSERT_NE(item, nullptr);
            ASSERT_NE(item->getFileRecord(), nullptr);
            contents.push_back(Content(*item));
            ASSERT_EQ(kvtest::Md5Hex(contents.back()), fixture.manifest.byPath(path).md5);
            wiped.emplace_back(item->getFileRecord()->diskOffset,
                               item->getFileRecord()->BytesAllocatedOnDisk());
            for (const auto& run : ClusterBytes(fixture.manifest, path)) {
                clusters.push_back(run);
            }
            params.startItemFigures();
            EXPECT_EQ(item->wipe(params), 0);
            EXPECT_TRUE(item->hasStatus(kv::WIPED));
        }
        EXPECT_EQ(params.ItemBytesOverwritten, 3 * 4096) << "the sparse file's two runs";
        // A live folder on the way has nothing deleted left below it, and
        // stays itself: nothing more is written.
        ASSERT_EQ(items.count("/docs"), 1u);
        EXPECT_EQ(items["/docs"]->wipe(params), 0);
        EXPECT_FALSE(items["/docs"]->hasStatus(kv::WIPED));
        engine.setDisk(nullptr);
    }
    EXPECT_EQ(params.ProcessedFiles, 3);
    EXPECT_EQ(params.ProcessedBytes, 333 + 46080 + 1048576);
    EXPECT_EQ(params.BytesOverwritten, (12 + 3) * 4096);
    EXPECT_EQ(params.BlocksKept, 0);

    // The records and data clusters hold the pattern; every other byte is
    // as it was.
    std::vector<uint8_t> expected = original;
    ASSERT_EQ(clusters.size(), 3u);
    for (const auto& [offset, size] : wiped) {
        ASSERT_EQ(size, 1024);
        std::fill(expected.begin() + offset, expected.begin() + offset + size, 0xAA);
    }
    for (const auto& [offset, size] : clusters) {
        std::fill(expected.begin() + offset, expected.begin() + offset + size, 0xAA);
    }
    EXPECT_TRUE(disk.data == expected);
    // No piece of the files' data is left.
    for (const std::vector<uint8_t>& content : contents) {
        for (size_t at = 0; at + 64 <= content.size(); at += 64) {
            const std::vector<uint8_t> piece(content.begin() + static_cast<long>(at),
                                             content.begin() + static_cast<long>(at) + 64);
            if (std::count(piece.begin(), piece.end(), piece[0]) == 64) {
                continue;  // a hole or a run of one byte
            }
            ASSERT_EQ(Find(disk.data, piece), -1) << "piece at " << at;
        }
    }
    // Neither name nor the resident file's text is left in the image.
    EXPECT_GE(Find(original, Utf16("gone_big.bin")), 0);
    const std::string text = "line of compressible text for the NTFS fixture, seed 41";
    EXPECT_GE(Find(original, std::vector<uint8_t>(text.begin(), text.end())), 0);
    EXPECT_EQ(Find(disk.data, std::vector<uint8_t>(text.begin(), text.end())), -1);
    for (const auto& [offset, size] : wiped) {
        const std::vector<uint8_t> record(disk.data.begin() + offset,
                                          disk.data.begin() + offset + size);
        EXPECT_EQ(Find(record, Utf16("gone_small.txt")), -1);
        EXPECT_EQ(Find(record, Utf16("gone_big.bin")), -1);
    }

    kvtest::TVecDisk before(original.size());
    before.data = original;
    EXPECT_EQ(LiveFiles(disk, fixture.manifest), LiveFiles(before, fixture.manifest));
    EXPECT_EQ(LiveFiles(disk, fixture.manifest).size(), 8u);
    EXPECT_EQ(NtfsfixReport(disk.data, fixture.temp), fsckBefore);
}

TEST(NtfsDeletedWipe, FolderGoesWithItsChildrenSystemAndLiveRecordsAreRefused) {
    kvtest::TNtfsFixture fixture("deleted");
    kv::TFileSystemRegistrySnapshot registry;
    kv::registerNTFSFileSystem();
    const std::vector<uint8_t> original = kvtest::ReadWholeFile(fixture.image);
    kvtest::TVecDisk disk(original.size());
    disk.data = original;
    disk.writable = true;
    std::vector<uint8_t> pattern(65536, 0xAA);
    kv::TWipeParams params(pattern.data(), static_cast<int64_t>(pattern.size()), 0);

    kv::TRecovery engine;
    auto items = ScanDeleted(engine, disk);
    auto* searched = dynamic_cast<kv::TNTFSVolume*>(engine.getAnalyseVolume());
    ASSERT_NE(searched, nullptr);

    // Entry 17 is the file system's; entry 64 (/docs) is in use. Both are
    // refused even when marked deleted, and nothing is written.
    for (int64_t mftNo : {int64_t{17}, fixture.manifest.byPath("/docs").mft}) {
        auto item = kv::TNTFSVolumeItem::CreateFromMFTNo(searched, mftNo, 8);
        item->setStatus(kv::DELETED, true);
        EXPECT_EQ(item->wipe(params), kv::TWipeParams::ItemNotWiped) << mftNo;
    }
    EXPECT_TRUE(disk.data == original);

    // The deleted folder: its two files first, then its own record.
    ASSERT_EQ(items.count("/olddir"), 1u);
    TVolumeItem* folder = items["/olddir"];
    const int64_t folderRecord =
        dynamic_cast<kv::TNTFSVolumeItem*>(folder)->getFileRecord()->diskOffset;
    EXPECT_EQ(folder->wipe(params), 0);
    EXPECT_EQ(folder->getChildCount(true), 0u);
    EXPECT_EQ(params.ProcessedFiles, 2);
    EXPECT_TRUE(std::all_of(disk.data.begin() + folderRecord,
                            disk.data.begin() + folderRecord + 1024,
                            [](uint8_t b) { return b == 0xAA; }));
    EXPECT_EQ(Find(disk.data, Utf16("inner2.bin")), -1);
    engine.setDisk(nullptr);
}

// The live folder /docs, chosen in the tree of deleted files, stands for the
// deleted files listed below it (also below its live sub-folder): they go,
// the folder, its sub-folder and their live files stay byte for byte.
TEST(NtfsDeletedWipe, ALiveFolderInTheDeletedTreeWipesOnlyTheDeletedItemsBelowIt) {
    kvtest::TNtfsFixture fixture("deleted");
    kv::TFileSystemRegistrySnapshot registry;
    kv::registerNTFSFileSystem();
    const std::vector<uint8_t> original = kvtest::ReadWholeFile(fixture.image);
    kvtest::TVecDisk disk(original.size());
    disk.data = original;
    disk.writable = true;
    const std::string fsckBefore = NtfsfixReport(original, fixture.temp);
    std::vector<uint8_t> pattern(65536, 0xAA);
    kv::TWipeParams params(pattern.data(), static_cast<int64_t>(pattern.size()), 0);

    kv::TRecovery engine;
    auto items = ScanDeleted(engine, disk);
    ASSERT_EQ(items.count("/docs"), 1u);
    ASSERT_EQ(items.count("/docs/sub/gone_big.bin"), 1u);
    TVolumeItem* docs = items["/docs"];
    ASSERT_FALSE(docs->hasStatus(kv::DELETED | kv::LOST));
    const int64_t docsRecord =
        dynamic_cast<kv::TNTFSVolumeItem*>(docs)->getFileRecord()->diskOffset;
    const std::vector<uint8_t> docsBefore(original.begin() + docsRecord,
                                          original.begin() + docsRecord + 1024);

    EXPECT_EQ(docs->wipe(params), 0);
    EXPECT_FALSE(docs->hasStatus(kv::WIPED));
    EXPECT_EQ(params.ProcessedFiles, 2);
    EXPECT_EQ(params.ProcessedBytes, 333 + 46080);
    EXPECT_EQ(Find(disk.data, Utf16("gone_small.txt")), -1);
    EXPECT_EQ(Find(disk.data, Utf16("gone_big.bin")), -1);
    // The other deleted files, outside the folder, stay.
    EXPECT_GE(Find(disk.data, Utf16("inner2.bin")), 0);
    EXPECT_GE(Find(disk.data, Utf16("gone_sparse.bin")), 0);
    // The folder's record keeps its name and flags; its index may lose the
    // deleted names only.
    const std::vector<uint8_t> docsAfter(disk.data.begin() + docsRecord,
                                         disk.data.begin() + docsRecord + 1024);
    EXPECT_GE(Find(docsAfter, Utf16("docs")), 0);
    EXPECT_EQ(docsAfter[0x16], docsBefore[0x16]);
    kvtest::TVecDisk before(original.size());
    before.data = original;
    EXPECT_EQ(LiveFiles(disk, fixture.manifest), LiveFiles(before, fixture.manifest));
    EXPECT_EQ(LiveFiles(disk, fixture.manifest).size(), 8u);
    EXPECT_EQ(NtfsfixReport(disk.data, fixture.temp), fsckBefore);
    engine.setDisk(nullptr);
}

// The folder /comp still holds the deleted file's entry in the free part of
// its index root: after the record, that copy of the name is overwritten as
// well, and the folder's record stays sound.
TEST(NtfsDeletedWipe, TheNameLeftInTheFoldersIndexGoesToo) {
    kvtest::TNtfsFixture fixture("deleted");
    kv::TFileSystemRegistrySnapshot registry;
    kv::registerNTFSFileSystem();
    const std::vector<uint8_t> original = kvtest::ReadWholeFile(fixture.image);
    kvtest::TVecDisk disk(original.size());
    disk.data = original;
    disk.writable = true;
    const std::string fsckBefore = NtfsfixReport(original, fixture.temp);
    std::vector<uint8_t> pattern(65536, 0xAA);
    kv::TWipeParams params(pattern.data(), static_cast<int64_t>(pattern.size()), 0);
    int64_t fileRecord = 0;
    int64_t folderRecord = 0;
    {
        kv::TRecovery engine;
        auto items = ScanDeleted(engine, disk);
        ASSERT_EQ(items.count("/comp/gone_comp.bin"), 1u);
        ASSERT_EQ(items.count("/comp"), 1u);
        auto* item = dynamic_cast<kv::TNTFSVolumeItem*>(items["/comp/gone_comp.bin"]);
        fileRecord = item->getFileRecord()->diskOffset;
        folderRecord =
            dynamic_cast<kv::TNTFSVolumeItem*>(items["/comp"])->getFileRecord()->diskOffset;
        kvtest::TLogCapture log(kv::TLogLevel::INFO);
        EXPECT_EQ(item->wipe(params), 0);
        EXPECT_TRUE(
            log.sink().HasAny("Wipe: 1 index entries naming MFTNo=" +
                              std::to_string(fixture.manifest.byPath("/comp/gone_comp.bin").mft)));
        engine.setDisk(nullptr);
    }
    // The name (after its length and namespace bytes, as a $FILE_NAME key
    // holds it) was in the folder's record before, and is nowhere now. The
    // folder also keeps the name of a removed "gone_comp.bin.tmp", which is
    // another file's.
    const std::vector<uint8_t> folderBefore(original.begin() + folderRecord,
                                            original.begin() + folderRecord + 1024);
    int keysBefore = 0;
    for (uint8_t nameSpace = 0; nameSpace < 4; ++nameSpace) {
        std::vector<uint8_t> key = {13, nameSpace};
        const std::vector<uint8_t> name = Utf16("gone_comp.bin");
        key.insert(key.end(), name.begin(), name.end());
        keysBefore += Find(folderBefore, key) >= 0 ? 1 : 0;
        EXPECT_EQ(Find(disk.data, key), -1) << int{nameSpace};
    }
    EXPECT_GE(keysBefore, 1);
    EXPECT_GE(Find(disk.data, Utf16("gone_comp.bin.tmp")), 0);
    // Only the two records and the file's clusters changed; the clusters
    // hold the pattern.
    const auto clusters = ClusterBytes(fixture.manifest, "/comp/gone_comp.bin");
    ASSERT_EQ(clusters.size(), 3u);
    for (const auto& [offset, size] : clusters) {
        EXPECT_TRUE(std::all_of(disk.data.begin() + offset, disk.data.begin() + offset + size,
                                [](uint8_t b) { return b == 0xAA; }));
    }
    // The byte loop names the first changed byte; it runs only where the
    // comparison a range at a time finds one.
    const bool clean = kvtest::OnlyRangesChanged(disk.data, original, clusters, 0xAA,
                                                 {{fileRecord, 1024}, {folderRecord, 1024}});
    for (size_t i = 0; !clean && i < original.size(); ++i) {
        const auto at = static_cast<int64_t>(i);
        const bool inRecords = (at >= fileRecord && at < fileRecord + 1024) ||
                               (at >= folderRecord && at < folderRecord + 1024);
        const bool inClusters = std::any_of(clusters.begin(), clusters.end(), [at](auto run) {
            return at >= run.first && at < run.first + run.second;
        });
        if (!inRecords && !inClusters && disk.data[i] != original[i]) {
            ADD_FAILURE() << "byte " << i << " changed";
            break;
        }
    }
    kvtest::TVecDisk before(original.size());
    before.data = original;
    EXPECT_EQ(LiveFiles(disk, fixture.manifest), LiveFiles(before, fixture.manifest));
    EXPECT_EQ(NtfsfixReport(disk.data, fixture.temp), fsckBefore);
}

// ---- Damaged records ----------------------------------------------------------------

// The fixture's image with records patched in place: records lie where the
// boot sector's $MFT cluster says, one after the other (the volume is new,
// so $MFT is in one piece).
class TPatchedImage {
public:
    explicit TPatchedImage(const std::vector<uint8_t>& image) : disk(image.size()) {
        disk.data = image;
        mftStart_ = static_cast<int64_t>(kv::GetLE64(disk.data.data() + 0x30)) * 4096;
    }
    int64_t record(int64_t mftNo) const { return mftStart_ + mftNo * 1024; }
    // The offset in the image of the first attribute of a type in a record.
    int64_t attribute(int64_t mftNo, uint32_t type) const {
        const int64_t at = record(mftNo);
        int64_t pos = at + kv::GetLE16(disk.data.data() + (at + 0x14));
        while (pos < at + 1024) {
            const uint32_t t = kv::GetLE32(disk.data.data() + (pos));
            if (t == type) {
                return pos;
            }
            if (t == 0xFFFFFFFF) {
                break;
            }
            pos += kv::GetLE32(disk.data.data() + (pos + 4));
        }
        return -1;
    }
    // Points the $FILE_NAME of a record at another parent.
    void setParent(int64_t mftNo, int64_t parent) {
        const int64_t name = attribute(mftNo, 0x30);
        const int64_t value = name + kv::GetLE16(disk.data.data() + (name + 0x14));
        kvtest::Put32(disk.data, static_cast<size_t>(value), static_cast<uint32_t>(parent));
    }
    kvtest::TVecDisk disk;

private:
    int64_t mftStart_ = 0;
};

TEST(NtfsDeletedDamage, DamagedRecordsAreSkippedLoopsEndRunsStayOnTheDisk) {
    kvtest::TNtfsFixture fixture("deleted");
    kv::TFileSystemRegistrySnapshot registry;
    kv::registerNTFSFileSystem();
    TPatchedImage image(kvtest::ReadWholeFile(fixture.image));
    const auto mft = [&](const char* path) { return fixture.manifest.byPath(path).mft; };

    // A record whose fixup failed: NTFS marks it "BAAD" in place of "FILE".
    const auto small = static_cast<size_t>(image.record(mft("/docs/gone_small.txt")));
    std::copy_n("BAAD", 4, image.disk.data.begin() + static_cast<ptrdiff_t>(small));
    // An attribute that runs past the record: the file name.
    const int64_t name = image.attribute(mft("/olddir/inner1.txt"), 0x30);
    ASSERT_GT(name, 0);
    kvtest::Put32(image.disk.data, static_cast<size_t>(name + 4), 0x10000);
    // Parents that lead round in a circle: the deleted folder /olddir under
    // the live /pics, and /pics under /olddir.
    image.setParent(mft("/olddir"), mft("/pics"));
    image.setParent(mft("/pics"), mft("/olddir"));
    // A run list that points far past the volume and the disk: the 45 KiB
    // file's one run (header 0x21 or 0x31: one length byte, then the LCN).
    const int64_t data = image.attribute(mft("/docs/sub/gone_big.bin"), 0x80);
    ASSERT_GT(data, 0);
    const int64_t runs = data + kv::GetLE16(image.disk.data.data() + data + 0x20);
    const uint8_t header = image.disk.data[static_cast<size_t>(runs)];
    ASSERT_EQ(header & 0x0F, 1);
    const int lcnBytes = header >> 4;
    for (int i = 0; i < lcnBytes; ++i) {
        image.disk.data[static_cast<size_t>(runs + 2 + i)] = i + 1 == lcnBytes ? 0x70 : 0xFF;
    }

    kv::TRecovery engine;
    auto items = ScanDeleted(engine, image.disk);
    EXPECT_EQ(items.count("/docs/gone_small.txt"), 0u);
    for (const auto& [path, item] : items) {
        EXPECT_NE(item->getName(), "inner1.txt") << path;
        EXPECT_NE(item->getName(), "gone_small.txt") << path;
    }
    // The other deleted files are still found.
    ASSERT_EQ(items.count("/comp/gone_comp.bin"), 1u);
    EXPECT_EQ(kvtest::Md5Hex(Content(*items["/comp/gone_comp.bin"])),
              fixture.manifest.byPath("/comp/gone_comp.bin").md5);
    // The file whose run leaves the disk holds nothing: the run is refused.
    ASSERT_EQ(items.count("/docs/sub/gone_big.bin"), 1u);
    EXPECT_EQ(items["/docs/sub/gone_big.bin"]->getSize(), 0);
    EXPECT_TRUE(items["/docs/sub/gone_big.bin"]->hasStatus(kv::SIZE_CUT));
    engine.setDisk(nullptr);
}

// The same damage on a disk whose boot sector and first 16 records are gone
// as well: the lost-files scan, which reads every record it finds and
// rebuilds the volume from them, skips the bad ones too, ends the circle of
// parents, and still brings the other files back.
TEST(NtfsDeletedDamage, TheLostFilesScanSkipsTheSameDamage) {
    kvtest::TNtfsFixture fixture("deleted");
    kv::TFileSystemRegistrySnapshot registry;
    kv::registerNTFSFileSystem();
    TPatchedImage image(kvtest::ReadWholeFile(fixture.image));
    const auto mft = [&](const char* path) { return fixture.manifest.byPath(path).mft; };
    const auto small = static_cast<size_t>(image.record(mft("/docs/gone_small.txt")));
    std::copy_n("BAAD", 4, image.disk.data.begin() + static_cast<ptrdiff_t>(small));
    const int64_t name = image.attribute(mft("/olddir/inner1.txt"), 0x30);
    ASSERT_GT(name, 0);
    kvtest::Put32(image.disk.data, static_cast<size_t>(name + 4), 0x10000);
    image.setParent(mft("/olddir"), mft("/pics"));
    image.setParent(mft("/pics"), mft("/olddir"));
    std::fill_n(image.disk.data.begin(), 512, 0);
    std::fill_n(image.disk.data.begin() + image.record(0), 16 * 1024, 0);

    kv::TRecovery engine;
    ASSERT_TRUE(engine.setDisk(&image.disk));
    engine.FScanType = kv::scanLostFiles;
    engine.FFileSystems = kv::fileSystemBit(kv::fsNTFS);
    engine.doScan();
    std::map<std::string, TVolumeItem*> items;
    for (size_t v = 0; v < engine.getVolumeCount(); ++v) {
        std::map<std::string, TVolumeItem*> tree;
        kvtest::CollectTree(engine.getVolume(v)->getRootItem(), "", tree);
        for (const auto& [path, item] : tree) {
            items["/" + path] = item;
        }
    }
    ASSERT_FALSE(items.empty());
    for (const auto& [path, item] : items) {
        EXPECT_NE(item->getName(), "inner1.txt") << path;
        EXPECT_NE(item->getName(), "gone_small.txt") << path;
    }
    ASSERT_EQ(items.count("/comp/gone_comp.bin"), 1u);
    EXPECT_EQ(kvtest::Md5Hex(Content(*items["/comp/gone_comp.bin"])),
              fixture.manifest.byPath("/comp/gone_comp.bin").md5);
    int live = 0;
    for (const auto& e : fixture.manifest.entries) {
        if (!e.deleted && !e.directory && items.count(e.path) != 0 &&
            kvtest::Md5Hex(Content(*items[e.path])) == e.md5) {
            ++live;
        }
    }
    // /pics lost its place in the circle of parents; the files elsewhere
    // come back byte-exact.
    EXPECT_GE(live, 6);
    engine.setDisk(nullptr);
}

}  // namespace

// The non-resident unnamed $DATA attribute of the record at offset in the
// image: the offset of its header, or -1.
int64_t DataAttribute(const std::vector<uint8_t>& image, int64_t record) {
    int64_t at = record + kv::GetLE16(image.data() + record + 0x14);
    while (at + 16 < record + 1024) {
        const uint32_t type = kv::GetLE32(image.data() + at);
        const uint32_t length = kv::GetLE32(image.data() + at + 4);
        if (type == 0xFFFFFFFF || length == 0) {
            break;
        }
        if (type == 0x80 && image[at + 8] == 1 && image[at + 9] == 0) {
            return at;
        }
        at += length;
    }
    return -1;
}

// A deleted record whose data size says 281 TB: the file is as long as its
// runs (12 clusters here), and marked; a run that leads past the volume's
// end is refused, and the file ends before it.
TEST(NtfsDeletedSizes, SizesBeyondTheRunsAreCutAndRunsPastTheVolumeRefused) {
    kvtest::TNtfsFixture fixture("deleted");
    kv::TFileSystemRegistrySnapshot registry;
    kv::registerNTFSFileSystem();
    const std::vector<uint8_t> original = kvtest::ReadWholeFile(fixture.image);
    const char* path = "/docs/sub/gone_big.bin";
    int64_t record = 0;
    {
        kvtest::TVecDisk disk(original.size());
        disk.data = original;
        kv::TRecovery engine;
        auto items = ScanDeleted(engine, disk);
        ASSERT_EQ(items.count(path), 1u);
        record = dynamic_cast<kv::TNTFSVolumeItem*>(items[path])->getFileRecord()->diskOffset;
        EXPECT_FALSE(items[path]->hasStatus(kv::SIZE_CUT));
        engine.setDisk(nullptr);
    }
    const int64_t data = DataAttribute(original, record);
    ASSERT_GT(data, 0);
    const int64_t huge = int64_t{281} << 40;

    // The size: 281 TB, its valid length too.
    kvtest::TVecDisk disk(original.size());
    disk.data = original;
    for (const int field : {0x30, 0x38}) {
        kvtest::Put64(disk.data, static_cast<size_t>(data + field), huge);
    }
    {
        kv::TRecovery engine;
        auto items = ScanDeleted(engine, disk);
        ASSERT_EQ(items.count(path), 1u);
        TVolumeItem* item = items[path];
        EXPECT_EQ(item->getSize(), 12 * 4096);
        EXPECT_TRUE(item->hasStatus(kv::SIZE_CUT));
        const std::vector<uint8_t> content = Content(*item);
        ASSERT_EQ(content.size(), 12u * 4096);
        EXPECT_EQ(kvtest::Md5Hex(std::vector<uint8_t>(content.begin(), content.begin() + 46080)),
                  fixture.manifest.byPath(path).md5);
        engine.setDisk(nullptr);
    }

    // The run (one run of 12 clusters at LCN 2577) moved far past the
    // volume's end: the file holds nothing that can be read.
    const int64_t runs = data + kv::GetLE16(original.data() + data + 0x20);
    ASSERT_EQ(original[runs], 0x21);  // one length byte, two LCN bytes
    disk.data[runs + 2] = 0xFF;
    disk.data[runs + 3] = 0x7F;
    {
        kv::TRecovery engine;
        kvtest::TLogCapture log(kv::TLogLevel::WARNING);
        auto items = ScanDeleted(engine, disk);
        ASSERT_EQ(items.count(path), 1u);
        EXPECT_EQ(items[path]->getSize(), 0);
        EXPECT_TRUE(log.sink().HasAny("lies past the volume's end"));
        engine.setDisk(nullptr);
    }
}

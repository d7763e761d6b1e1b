// The NTFS volume and its items on volumes written by the standard NTFS tools
// (see tests/fixtures/ntfs/make.sh): 4 KiB clusters with 1 KiB records, 64
// KiB clusters, 4 KiB records, and 2 MiB clusters. Each is mounted through the mounter,
// browsed from its root and read file by file, and compared with what the
// tools reported in its manifest.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "engine/params.h"
#include "engine/recoverymounter.h"
#include "foundation/ranges.h"
#include "foundation/unicodestream.h"
#include "fs/ntfs/ntfsvolume.h"
#include "support/postsave.h"
#include "support_ntfs.h"

namespace {

using kv::TNTFSVolume;
using kv::TNTFSVolumeItem;
using kv::TVolumeItem;

struct TGeometry {
    const char* name;
    uint32_t bytesPerClus;
    uint32_t bytesPerRecord;
};

// Reads an item's content through readFileAt in pieces of an odd size.
std::vector<uint8_t> ReadItem(TVolumeItem& item, int64_t step = 70001) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> buffer(static_cast<size_t>(step));
    const int64_t size = item.getSize();
    while (static_cast<int64_t>(out.size()) < size) {
        const int64_t got = item.readFileAt(buffer.data(), step, static_cast<int64_t>(out.size()));
        if (got <= 0) {
            break;
        }
        out.insert(out.end(), buffer.begin(), buffer.begin() + got);
    }
    return out;
}

class NtfsVolumeFixture : public ::testing::TestWithParam<TGeometry> {
protected:
    void SetUp() override {
        fixture = std::make_unique<kvtest::TNtfsFixture>(GetParam().name, true);
        kv::registerNTFSFileSystem();
        kv::TRecoveryMounter mounter(nullptr);
        kv::TFileSystemType type = kv::fsNone;
        std::unique_ptr<kv::TVolume> mounted;
        ASSERT_TRUE(mounter.automount(fixture->disk.get(), true, type, mounted));
        ASSERT_EQ(type, kv::fsNTFS);
        volume.reset(dynamic_cast<TNTFSVolume*>(mounted.release()));
        ASSERT_NE(volume, nullptr);
        root = dynamic_cast<TNTFSVolumeItem*>(volume->getRootItem());
        ASSERT_NE(root, nullptr);
        walk(root, "");
    }

    // Lists every folder, remembering each item by path and MFT number.
    void walk(TVolumeItem* folder, const std::string& path) {
        folder->addChildren(0, 0);
        for (uint32_t i = 0; i < folder->getChildCount(true); ++i) {
            TVolumeItem* child = folder->getChild(i, true);
            const std::string childPath = path + "/" + child->getName();
            byPath[childPath] = child;
            byNumber[child->getID()].push_back(child);
            if (child->isContainer()) {
                walk(child, childPath);
            }
        }
    }

    // The item at the entry's path (a file with hard links has one per
    // name), else the only item of its number.
    TVolumeItem* itemOf(const kvtest::TManifestEntry& e) {
        const auto at = byPath.find(e.path);
        if (at != byPath.end() && at->second->getID() == e.mft) {
            return at->second;
        }
        auto it = byNumber.find(e.mft);
        return it == byNumber.end() || it->second.size() != 1 ? nullptr : it->second.front();
    }

    const kvtest::TManifest& manifest() const { return fixture->manifest; }

    // Declared first so that the volume goes before the disk.
    std::unique_ptr<kvtest::TNtfsFixture> fixture;
    kv::TFileSystemRegistrySnapshot registry;
    std::unique_ptr<TNTFSVolume> volume;
    TNTFSVolumeItem* root = nullptr;
    std::map<std::string, TVolumeItem*> byPath;
    std::map<int64_t, std::vector<TVolumeItem*>> byNumber;
};

TEST_P(NtfsVolumeFixture, MountsWithLabelAndGeometry) {
    EXPECT_TRUE(volume->hasFlags(kv::flag_mountSuccess));
    EXPECT_TRUE(volume->hasFlags(kv::flag_bsondisk));
    EXPECT_EQ(volume->getName(), manifest().label);
    // The tree shows names as they are: a volume without a label has a root
    // without a name.
    EXPECT_EQ(root->getName(), manifest().label);
    EXPECT_TRUE(root->hasStatus(kv::IS_FS_ROOT));
    EXPECT_EQ(root->getID(), 5);

    const kv::TNTFSParams& p = *volume->ntfsparams;
    EXPECT_EQ(p.BytesPerClus, GetParam().bytesPerClus);
    EXPECT_EQ(p.BytesPerFileRecord, GetParam().bytesPerRecord);
    EXPECT_EQ(volume->getAllocBlockSize(), GetParam().bytesPerClus);
    EXPECT_EQ(volume->getAllocBlockCount(), p.TotalBytes / p.BytesPerClus);

    // The boot sector and its backup right after the volume's last sector.
    EXPECT_EQ(p.BootSecOfs, 0);
    std::array<uint8_t, 512> backup{};
    ASSERT_TRUE(fixture->disk->read(512, backup.data(), static_cast<uint64_t>(p.BackupBootSecOfs)));
    EXPECT_TRUE(kv::IsNTFSBootSector(backup.data()));
    EXPECT_EQ(0, std::memcmp(backup.data(), p.BootSector.data(), 512));
}

TEST_P(NtfsVolumeFixture, AllocationBitsAgreeWithTheFileRuns) {
    ASSERT_FALSE(manifest().runs.empty());
    int64_t checked = 0;
    for (const auto& [path, runs] : manifest().runs) {
        const auto& name = path;
        const bool deleted =
            std::any_of(manifest().entries.begin(), manifest().entries.end(),
                        [&](const auto& e) { return e.path == name && e.deleted; });
        for (const auto& run : runs) {
            for (int64_t c = run.lcn; c < run.lcn + run.length; ++c) {
                // Clusters of a deleted file are free again.
                EXPECT_EQ(volume->isAllocationBlockUsed(c), !deleted) << path << " cluster " << c;
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 0);
    EXPECT_TRUE(volume->isAllocationBlockUsed(volume->ntfsparams->MetaMftStartLcn));
    EXPECT_FALSE(volume->isAllocationBlockUsed(int64_t{volume->clusbitmapsize} * 8));
    EXPECT_FALSE(volume->isAllocationBlockUsed(-1));
}

TEST_P(NtfsVolumeFixture, TreeGivesNamesNumbersSizesAndTimes) {
    std::set<int64_t> live;
    for (const auto& e : manifest().entries) {
        if (e.deleted) {
            continue;
        }
        live.insert(e.mft);
        TVolumeItem* item = itemOf(e);
        ASSERT_NE(item, nullptr) << e.path;
        if (e.mft == manifest().linksMft) {
            // An item for each of the file's names, all in its folder.
            const std::string folder = e.path.substr(0, e.path.rfind('/'));
            const auto& links = byNumber[e.mft];
            EXPECT_EQ(links.size(), static_cast<size_t>(manifest().linkCount));
            std::set<std::string> names;
            for (const TVolumeItem* link : links) {
                EXPECT_EQ(byPath.count(folder + "/" + link->getName()), 1u) << link->getName();
                names.insert(link->getName());
            }
            EXPECT_EQ(names.size(), links.size());
        } else {
            // Names as they are on the volume, blanks and all.
            EXPECT_EQ(byPath[e.path], item) << e.path;
        }
        EXPECT_EQ(item->getParentID(), e.parent) << e.path;
        EXPECT_EQ(item->isContainer(), e.directory) << e.path;
        if (!e.directory) {
            EXPECT_EQ(item->getSize(), e.size) << e.path;
        }
        auto t = manifest().times.find(e.path);
        if (t != manifest().times.end()) {
            EXPECT_EQ(item->getDateModified(), t->second.first) << e.path;
            EXPECT_EQ(item->getDateLastAccess(), t->second.second) << e.path;
        }
    }
    std::set<int64_t> listed;
    for (const auto& [number, items] : byNumber) {
        listed.insert(number);
    }
    // Nothing besides the manifest's files: the system files stay hidden.
    EXPECT_EQ(listed, live);
}

TEST_P(NtfsVolumeFixture, EveryFileReadsBackWithItsDigest) {
    int files = 0;
    for (const auto& e : manifest().entries) {
        if (e.deleted || e.directory) {
            continue;
        }
        TVolumeItem* item = itemOf(e);
        ASSERT_NE(item, nullptr) << e.path;
        EXPECT_EQ(kvtest::Md5Hex(ReadItem(*item)), e.md5) << e.path;
        ++files;
    }
    EXPECT_GT(files, 60);
    // Past the end, and folders, give nothing.
    std::vector<uint8_t> buffer(16);
    const auto& first =
        *std::find_if(manifest().entries.begin(), manifest().entries.end(),
                      [](const auto& e) { return !e.deleted && !e.directory && e.size > 0; });
    EXPECT_EQ(itemOf(first)->readFileAt(buffer.data(), 16, first.size), 0);
    EXPECT_EQ(root->readFileAt(buffer.data(), 16, 0), 0);
}

// A file's record read for it is dropped once the file was counted or
// saved and read again from $MFT when the file is next read: numbers, sizes
// and contents stay as they were.
TEST_P(NtfsVolumeFixture, ReleasedRecordsAreReadAgainByteExact) {
    for (const auto& e : manifest().entries) {
        // An empty file has no data to read its record for.
        if (e.deleted || e.directory || e.size == 0) {
            continue;
        }
        auto* item = dynamic_cast<TNTFSVolumeItem*>(itemOf(e));
        ASSERT_NE(item, nullptr) << e.path;
        EXPECT_EQ(kvtest::Md5Hex(ReadItem(*item)), e.md5) << e.path;
        // Data in one stretch of clusters is read where the record read
        // for the size found it, without the record: it is read here.
        item->loadFileRecord();
        ASSERT_NE(item->getFileRecord(), nullptr) << e.path;
        const int64_t parent = item->getParentID();

        item->releaseLoadedData();
        EXPECT_EQ(item->getFileRecord(), nullptr) << e.path;
        EXPECT_EQ(item->getID(), e.mft) << e.path;
        EXPECT_EQ(item->getSize(), e.size) << e.path;
        EXPECT_EQ(kvtest::Md5Hex(ReadItem(*item, 4097)), e.md5) << e.path;
        item->loadFileRecord();
        EXPECT_NE(item->getFileRecord(), nullptr) << e.path;
        EXPECT_EQ(item->getParentID(), parent) << e.path;
    }
    // A folder's record goes too, its children stay; the root, whose record
    // no index entry names, keeps its record.
    TNTFSVolumeItem* folder = nullptr;
    for (const auto& [path, item] : byPath) {
        if (item->isContainer() && item->getChildCount(true) > 0) {
            folder = dynamic_cast<TNTFSVolumeItem*>(item);
            break;
        }
    }
    ASSERT_NE(folder, nullptr);
    const uint32_t children = folder->getChildCount(true);
    const int64_t number = folder->getID();
    // A query that needs the folder's record reads it again.
    EXPECT_GT(folder->getFSEntryOffset(), 0);
    ASSERT_NE(folder->getFileRecord(), nullptr);
    folder->releaseLoadedData();
    EXPECT_EQ(folder->getFileRecord(), nullptr);
    EXPECT_EQ(folder->getChildCount(true), children);
    EXPECT_EQ(folder->getID(), number);
    root->releaseLoadedData();
    EXPECT_NE(root->getFileRecord(), nullptr);
}

// A listing (every folder opened, every file's size asked, as kvrecover
// --list and the window do) keeps no parsed record: a folder keeps its
// children, a file its size, and both read their record again when their
// data is wanted. Only the root, which no index entry names, keeps its own.
TEST_P(NtfsVolumeFixture, ListingKeepsNoRecords) {
    for (const auto& e : manifest().entries) {
        if (e.deleted) {
            continue;
        }
        auto* item = dynamic_cast<TNTFSVolumeItem*>(itemOf(e));
        if (item == nullptr) {
            continue;  // a hard link's record is listed under each name
        }
        if (!e.directory) {
            EXPECT_EQ(item->getSize(), e.size) << e.path;
        }
        EXPECT_EQ(item->getFileRecord(), nullptr) << e.path;
        EXPECT_EQ(item->getID(), e.mft) << e.path;
        EXPECT_EQ(item->getParentID(), e.parent) << e.path;
        if (!e.directory) {
            EXPECT_EQ(kvtest::Md5Hex(ReadItem(*item)), e.md5) << e.path;
            EXPECT_EQ(item->getSize(), e.size) << e.path;
        }
    }
    EXPECT_NE(root->getFileRecord(), nullptr);
}

TEST_P(NtfsVolumeFixture, NamedStreamsAreTheForksText) {
    ASSERT_FALSE(manifest().streams.empty());
    std::map<std::string, std::vector<std::string>> expected;
    for (const auto& [key, value] : manifest().streams) {
        const size_t colon = key.rfind(':');
        expected[key.substr(0, colon)].push_back(key.substr(colon + 1));
    }
    for (const auto& e : manifest().entries) {
        if (e.deleted || e.directory) {
            continue;
        }
        auto it = expected.find(e.path);
        std::string want = "no ADS information";
        if (it != expected.end()) {
            want.clear();
            for (const auto& name : it->second) {
                want += (want.empty() ? "" : ", ") + name;
            }
        }
        EXPECT_EQ(itemOf(e)->getForksText(), want) << e.path;
    }
}

// By the saved file's path, and through the handle its data was written into
// (a save's way, which spares a walk of the path for each file).
TEST_P(NtfsVolumeFixture, SavedFilesGetTimesAndPermissions) {
    kvtest::TTempDir destination;
    int saved = 0;
    for (const auto& e : manifest().entries) {
        if (e.deleted || e.directory) {
            continue;
        }
        TVolumeItem* item = itemOf(e);
        ASSERT_NE(item, nullptr);
        const auto content = ReadItem(*item);
        for (const auto way : {kvtest::TPostSaveWay::path, kvtest::TPostSaveWay::handle}) {
            SCOPED_TRACE(e.path + " " + kvtest::PostSaveWayName(way));
            const std::string target =
                destination.file(std::to_string(saved) +
                                 (way == kvtest::TPostSaveWay::path ? "p" : "h") + item->getName());
            ASSERT_TRUE(item->PreSave(target));
            struct stat st {};
            ASSERT_TRUE(kvtest::WriteAndPostSave(*item, target, content, way, st));
            auto t = manifest().times.find(e.path);
            if (t != manifest().times.end()) {
                EXPECT_EQ(st.st_mtime, t->second.first);
                EXPECT_EQ(st.st_atime, t->second.second);
            }
            auto a = manifest().attributes.find(e.path);
            const bool readOnly = a != manifest().attributes.end() && (a->second & 0x01) != 0;
            // No owner or mode on the medium: the mode a new file gets.
            EXPECT_EQ(st.st_mode & 0777,
                      readOnly ? (kv::NewFileMode() & ~0222u) : kv::NewFileMode());
        }
        ++saved;
    }
    EXPECT_GT(saved, 60);
}

TEST_P(NtfsVolumeFixture, MetadataRangesHoldBootSectorsAndMFT) {
    kv::TRangeCollection ranges;
    EXPECT_FALSE(volume->addMetadataRanges(ranges));
    const kv::TNTFSParams& p = *volume->ntfsparams;
    int64_t distance = 0;
    EXPECT_GE(ranges.Find(0, distance), 0);
    EXPECT_GE(ranges.Find(p.BackupBootSecOfs / 512, distance), 0);
    const int64_t mftBlock = p.MetaMftStartLcn * p.BytesPerClus / 512;
    EXPECT_GE(ranges.Find(mftBlock, distance), 0);
    // The whole first run of $MFT: at least 16 records.
    EXPECT_GE(distance + 1, 16 * p.BytesPerFileRecord / 512);
    EXPECT_LT(ranges.Find(mftBlock - 1, distance), 0);
}

TEST_P(NtfsVolumeFixture, PositionsOnTheDisk) {
    const uint32_t clus = volume->ntfsparams->BytesPerClus;
    int resident = 0;
    for (const auto& e : manifest().entries) {
        if (e.deleted) {
            continue;
        }
        TVolumeItem* item = itemOf(e);
        ASSERT_NE(item, nullptr);
        // The record lies where the item says: "FILE" and its own number.
        const int64_t at = item->getFSEntryOffset();
        std::array<uint8_t, 0x30> header{};
        ASSERT_TRUE(fixture->disk->read(header.size(), header.data(), static_cast<uint64_t>(at)));
        EXPECT_EQ(0, std::memcmp(header.data(), "FILE", 4)) << e.path;
        EXPECT_EQ(kv::GetLE32(header.data() + 0x2C), static_cast<uint32_t>(e.mft)) << e.path;
        if (e.directory) {
            EXPECT_EQ(item->getFirstDataBlock(), 0) << e.path;
            continue;
        }
        auto runs = manifest().runs.find(e.path);
        if (runs != manifest().runs.end()) {
            EXPECT_EQ(item->getFirstDataBlock(), runs->second.front().lcn * clus / 512) << e.path;
            std::array<uint8_t, 1> runHeader{};
            ASSERT_TRUE(fixture->disk->read(1, runHeader.data(),
                                            static_cast<uint64_t>(item->getFSChainStart())));
            EXPECT_NE(runHeader[0], 0) << e.path;
        } else if (e.size > 0 && e.mft != manifest().linksMft) {
            // Data inside the record: its value starts with the content.
            EXPECT_EQ(item->getFirstDataBlock(), at / 512) << e.path;
            std::vector<uint8_t> value(std::min<int64_t>(e.size, 64));
            ASSERT_TRUE(fixture->disk->read(value.size(), value.data(),
                                            static_cast<uint64_t>(item->getFSChainStart())));
            std::vector<uint8_t> content(value.size());
            item->readFileAt(content.data(), static_cast<int64_t>(content.size()), 0);
            EXPECT_EQ(value, content) << e.path;
            ++resident;
        }
    }
    EXPECT_GT(resident, 0);
}

TEST_P(NtfsVolumeFixture, TwoThreadsReadTheSameVolume) {
    // The thumbnail reader and a save read items of one volume at once.
    std::vector<const kvtest::TManifestEntry*> files;
    for (const auto& e : manifest().entries) {
        if (!e.deleted && !e.directory) {
            files.push_back(&e);
        }
    }
    auto reader = [&](bool reverse, std::vector<std::string>& digests) {
        for (size_t i = 0; i < files.size(); ++i) {
            const auto* e = files[reverse ? files.size() - 1 - i : i];
            TVolumeItem* item = itemOf(*e);
            (void)item->getForksText();
            digests.push_back(kvtest::Md5Hex(ReadItem(*item, 4097)));
        }
    };
    std::vector<std::string> a, b;
    std::thread other(reader, true, std::ref(b));
    reader(false, a);
    other.join();
    ASSERT_EQ(a.size(), files.size());
    ASSERT_EQ(b.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(a[i], files[i]->md5) << files[i]->path;
        EXPECT_EQ(b[files.size() - 1 - i], files[i]->md5) << files[i]->path;
    }
}

// ---- Saving through the engine ------------------------------------------------------------

// The basic fixture mounted through the mounter, after an optional patch of
// its image.
class NtfsSave : public ::testing::Test {
protected:
    void mount() {
        fixture.disk = std::make_unique<kv::TImageDisk>(fixture.image);
        kv::registerNTFSFileSystem();
        kv::TRecoveryMounter mounter(nullptr);
        kv::TFileSystemType type = kv::fsNone;
        std::unique_ptr<kv::TVolume> mounted;
        ASSERT_TRUE(mounter.automount(fixture.disk.get(), true, type, mounted));
        volume.reset(dynamic_cast<TNTFSVolume*>(mounted.release()));
        ASSERT_NE(volume, nullptr);
    }
    // The item at a path of names as the tree shows them.
    TVolumeItem* find(const std::string& path) {
        TVolumeItem* item = volume->getRootItem();
        size_t from = 1;
        while (item != nullptr && from <= path.size()) {
            const size_t slash = std::min(path.find('/', from), path.size());
            const std::string name = path.substr(from, slash - from);
            item->addChildren(0, 0);
            TVolumeItem* next = nullptr;
            for (uint32_t i = 0; i < item->getChildCount(true); ++i) {
                if (item->getChild(i, true)->getName() == name) {
                    next = item->getChild(i, true);
                }
            }
            item = next;
            from = slash + 1;
        }
        return item;
    }
    // Saves the item with the engine's save into a fresh folder.
    std::string save(TVolumeItem* item) {
        std::vector<uint8_t> buffer(65536);
        kv::TSaveParams params(buffer.data(), static_cast<int64_t>(buffer.size()), 0);
        params.DestinationFolder = destination.path();
        kv::TVolumeItemList list;
        list.Add(item);
        list.saveItems(params);
        EXPECT_EQ(params.ErrorCount, 0);
        return destination.path() + "/";
    }

    kvtest::TNtfsFixture fixture{"basic"};
    kv::TFileSystemRegistrySnapshot registry;
    std::unique_ptr<TNTFSVolume> volume;
    kvtest::TTempDir destination;
};

TEST_F(NtfsSave, TreeShowsNamesAsTheyAreAndTheSaveMakesThemFileNames) {
    mount();
    const auto& e = fixture.manifest.byPath("/docs/Long Document Name.txt");
    TVolumeItem* file = find(e.path);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->getName(), "Long Document Name.txt");
    const std::string to = save(find("/docs"));
    EXPECT_EQ(kvtest::Md5Hex(kvtest::ReadWholeFile(to + "docs/Long_Document_Name.txt")), e.md5);
    const auto& deep = fixture.manifest.byPath("/docs/sub/deep/deepfile.txt");
    EXPECT_EQ(kvtest::Md5Hex(kvtest::ReadWholeFile(to + "docs/sub/deep/deepfile.txt")), deep.md5);
}

TEST_F(NtfsSave, SizeComesFromTheRecordNotAStaleIndexEntry) {
    // Windows does not always bring a folder's index entry up to date: the
    // entry for notes.txt (and the name in its own record) claim 1000 bytes.
    const auto& e = fixture.manifest.byPath("/docs/sub/notes.txt");
    ASSERT_GT(e.size, 1000);
    std::vector<uint8_t> image = kvtest::ReadWholeFile(fixture.image);
    const std::vector<uint8_t> name = kvtest::Utf16("notes.txt");
    int patched = 0;
    for (auto it = std::search(image.begin(), image.end(), name.begin(), name.end());
         it != image.end(); it = std::search(it + 1, image.end(), name.begin(), name.end())) {
        // A $FILE_NAME key: length byte two bytes before the name, the real
        // size 0x12 before it (kept clear of a sector's last word).
        const size_t at = static_cast<size_t>(it - image.begin());
        const size_t sizeAt = at - 0x12;
        if (at < 0x42 || image[at - 2] != name.size() / 2 ||
            kv::GetLE64(image.data() + sizeAt) != static_cast<uint64_t>(e.size) ||
            sizeAt % 512 > 502) {
            continue;
        }
        kv::PutLE64(image.data() + sizeAt, 1000);
        ++patched;
    }
    ASSERT_GE(patched, 1);
    kvtest::WriteFile(fixture.image, image);
    mount();
    TVolumeItem* file = find(e.path);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->getSize(), e.size);
    const std::string to = save(find("/docs/sub"));
    const auto saved = kvtest::ReadWholeFile(to + "sub/notes.txt");
    EXPECT_EQ(static_cast<int64_t>(saved.size()), e.size);
    EXPECT_EQ(kvtest::Md5Hex(saved), e.md5);
}

INSTANTIATE_TEST_SUITE_P(Geometries, NtfsVolumeFixture,
                         ::testing::Values(TGeometry{"basic", 4096, 1024},
                                           TGeometry{"c64k", 65536, 1024},
                                           TGeometry{"r4k", 4096, 4096},
                                           TGeometry{"c2m", 2097152, 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

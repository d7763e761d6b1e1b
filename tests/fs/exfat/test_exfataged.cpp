// exFAT volumes aged by use, made by the tools: files written in turns (their
// clusters follow the FAT) beside files the driver marked contiguous, and a
// deleted file whose clusters a later file took before it was deleted too.
// Scanned as they are, after a quick format (a new, empty FAT over the old
// folders) and with the FAT gone as well: each file whose bytes may not be
// its own is named with the reason, the others are read exact and unnamed.
#include <gtest/gtest.h>

#include <fstream>

#include "disks/imagedisk.h"
#include "engine/recovery.h"
#include "engine/recoverymounter.h"
#include "foundation/byteorder.h"
#include "fs/exfat/support_exfat.h"
#include "support/files.h"

using namespace kv;
using namespace kvtest;

namespace {

// The md5 of each file of aged.files for one cluster size, by its name.
std::map<std::string, std::string> AgedMd5s(int64_t clusterSize) {
    std::map<std::string, std::string> md5s;
    for (const auto& row : FixtureRows(kExFATFixtures, "aged.files", 5)) {
        if (std::stoll(row[0]) == clusterSize) {
            md5s[row[4].substr(row[4].rfind('/') + 1)] = row[3];
        }
    }
    return md5s;
}

// The reason each file's save gives and its bytes, by name; a name found in
// more than one volume (the mounted one and one rebuilt from its folders)
// must read the same in each.
struct TFound {
    std::string doubt;
    std::string md5;
};

std::map<std::string, TFound> ScanFiles(const std::string& image, TScanType type,
                                        const std::vector<std::string>& paths) {
    TFileSystemRegistrySnapshot registry;
    registerExFATFileSystem();
    TImageDisk disk(image);
    TRecovery engine;
    std::map<std::string, TFound> found;
    if (!engine.setDisk(&disk)) {
        return found;
    }
    if (type == scanDeletedFiles) {
        engine.openDiskAsVolume(true);
    }
    engine.FScanType = type;
    engine.FFileSystems = fileSystemBit(fsExFAT);
    engine.doScan();
    for (size_t i = 0; i < engine.getVolumeCount(); ++i) {
        TVolume* v = engine.getVolume(i);
        for (const std::string& path : paths) {
            // Looked up one at a time, so the other folders are not listed
            // in the tree when a file is asked for its doubt.
            TVolumeItem* item = v != nullptr && v->getRootItem() != nullptr
                                    ? FindItem(v->getRootItem(), path)
                                    : nullptr;
            if (item != nullptr) {
                const std::string name = path.substr(path.rfind('/') + 1);
                TFound f{item->savedDataDoubt(), ItemMd5(*item)};
                auto [at, added] = found.emplace(name, f);
                EXPECT_TRUE(added || (at->second.doubt == f.doubt && at->second.md5 == f.md5))
                    << path;
            }
        }
    }
    engine.setDisk(nullptr);
    return found;
}

const std::string kGuessed = "; the rest is guessed as contiguous";

std::string SharesWith(const std::string& path) {
    return "shares clusters with deleted " + path + ": one of them holds the other's bytes";
}

}  // namespace

// After a quick format the old folder's entry sets are found under
// "OrphanedFolders", in a volume whose FAT is the new one: the files whose
// clusters followed the old FAT read on as contiguous from their first
// cluster and are named so; the files the driver marked contiguous read
// exact and are not named. first.bin and second.bin, both deleted, lead to
// the same clusters (second.bin's bytes): each is named with the other; so
// is old.txt, deleted, whose cluster pieces_a.bin took.
// Found by the lost-files scan and, with the new volume mounted, by the
// deleted-files scan; with 4 KiB and 16 KiB clusters.
TEST(ExFATAged, QuickFormattedVolumeNamesGuessedChainsAndSharedClusters) {
    for (const int64_t kib : {4, 16}) {
        for (const TScanType type : {scanLostFiles, scanDeletedFiles}) {
            SCOPED_TRACE(std::to_string(kib) + " KiB clusters, " +
                         (type == scanLostFiles ? "lost files" : "deleted files"));
            TTempDir dir;
            const std::string image = UnpackFixture(
                kExFATFixtures, ("formatted" + std::to_string(kib) + "k.img").c_str(), dir);
            ASSERT_FALSE(image.empty());
            auto md5 = AgedMd5s(kib * 1024);
            const std::string o = "OrphanedFolders/";
            auto found =
                ScanFiles(image, type,
                          {o + "kept.txt", o + "whole.bin", o + "pieces_a.bin", o + "pieces_b.bin",
                           o + "first.bin", o + "second.bin", o + "old.txt"});
            ASSERT_EQ(found.size(), 7u);
            for (const char* exact : {"kept.txt", "whole.bin"}) {
                EXPECT_EQ(found[exact].doubt, "") << exact;
                EXPECT_EQ(found[exact].md5, md5[exact]) << exact;
            }
            for (const char* pieces : {"pieces_a.bin", "pieces_b.bin"}) {
                EXPECT_NE(found[pieces].md5, md5[pieces]) << pieces;
                EXPECT_NE(found[pieces].doubt.find(kGuessed), std::string::npos)
                    << pieces << ": " << found[pieces].doubt;
            }
            EXPECT_EQ(found["first.bin"].doubt, SharesWith("/OrphanedFolders/second.bin"));
            EXPECT_EQ(found["second.bin"].doubt, SharesWith("/OrphanedFolders/first.bin"));
            EXPECT_EQ(found["second.bin"].md5, md5["second.bin"]);
            // old.txt's one cluster is pieces_a.bin's first now; no bitmap
            // of the old volume says so, pieces_a.bin's chain does.
            const std::string& old = found["old.txt"].doubt;
            EXPECT_EQ(old.rfind("shares cluster ", 0), 0u) << old;
            EXPECT_NE(old.find(" with /OrphanedFolders/pieces_a.bin (its clusters are partly a "
                               "guess)"),
                      std::string::npos)
                << old;
            EXPECT_NE(found["old.txt"].md5, md5["old.txt"]);
        }
    }
}

// nested.img: a quick format over a volume whose folder "a" held the folder
// "b"; a's run of entries is found under "OrphanedFolders" and b's files
// are listed when b is opened, as lost as a's own. Judged by the new,
// empty bitmap as if they were the new volume's files, every one of them
// was named for clusters "marked free", and over.bin, whose clusters the
// new volume's new.bin took, read new.bin's bytes unnamed. Now exact.txt
// reads exact unnamed and over.bin is named for the clusters the new
// volume holds; new.bin, live, reads exact unnamed.
TEST(ExFATAged, FilesInLostFoldersAreJudgedByWhatTheNewVolumeHolds) {
    std::map<std::string, std::string> md5;
    for (const auto& row : FixtureRows(kExFATFixtures, "nested.img.files", 4)) {
        md5[row[3].substr(row[3].rfind('/') + 1)] = row[2];
    }
    for (const TScanType type : {scanLostFiles, scanDeletedFiles}) {
        SCOPED_TRACE(type == scanLostFiles ? "lost files" : "deleted files");
        TTempDir dir;
        const std::string image = UnpackFixture(kExFATFixtures, "nested.img", dir);
        ASSERT_FALSE(image.empty());
        const std::string o = "OrphanedFolders/";
        auto found =
            ScanFiles(image, type, {"new.bin", o + "top.txt", o + "b/exact.txt", o + "b/over.bin"});
        ASSERT_EQ(found.size(), 4u);
        for (const char* exact : {"new.bin", "top.txt", "exact.txt"}) {
            EXPECT_EQ(found[exact].doubt, "") << exact;
            EXPECT_EQ(found[exact].md5, md5[exact]) << exact;
        }
        EXPECT_NE(found["over.bin"].md5, md5["over.bin"]);
        EXPECT_EQ(found["over.bin"].doubt,
                  "3 of its 3 clusters are held by a live item now (the allocation bitmap marks "
                  "them)");
    }
}

// The same volumes before the format, scanned for deleted files with the
// volume mounted: the files written in turns read along the FAT, exact;
// the two deleted files are named with each other's path, though they lie in
// different folders.
TEST(ExFATAged, DeletedFilesSharingClustersNameEachOther) {
    for (const int64_t kib : {4, 16}) {
        SCOPED_TRACE(std::to_string(kib) + " KiB clusters");
        TTempDir dir;
        const std::string image =
            UnpackFixture(kExFATFixtures, ("aged" + std::to_string(kib) + "k.img").c_str(), dir);
        ASSERT_FALSE(image.empty());
        auto md5 = AgedMd5s(kib * 1024);
        auto found = ScanFiles(image, scanDeletedFiles,
                               {"dir/kept.txt", "dir/whole.bin", "dir/pieces_a.bin",
                                "dir/pieces_b.bin", "dir/first.bin", "dir2/second.bin"});
        ASSERT_EQ(found.size(), 6u);
        for (const char* exact : {"kept.txt", "whole.bin", "pieces_a.bin", "pieces_b.bin"}) {
            EXPECT_EQ(found[exact].doubt, "") << exact;
            EXPECT_EQ(found[exact].md5, md5[exact]) << exact;
        }
        EXPECT_EQ(found["first.bin"].doubt, SharesWith("/dir2/second.bin"));
        EXPECT_EQ(found["second.bin"].doubt, SharesWith("/dir/first.bin"));
        EXPECT_EQ(found["second.bin"].md5, md5["second.bin"]);
    }
}

// folders.img with its boot regions and its FAT zeroed: the volume rebuilt
// from its folders has no FAT, so the two files written in turns in "frag"
// are read as contiguous and named for it.
TEST(ExFATAged, VolumeWithoutFatNamesFilesWhoseClustersFollowedIt) {
    TTempDir dir;
    const std::string image = UnpackFixture(kExFATFixtures, "folders.img", dir);
    ASSERT_FALSE(image.empty());
    {
        std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
        std::vector<uint8_t> boot(512);
        f.read(reinterpret_cast<char*>(boot.data()), 512);
        const int64_t sector = int64_t{1} << boot[108];
        const std::vector<char> fat(static_cast<size_t>(GetLE32(&boot[84]) * sector), 0);
        f.seekp(GetLE32(&boot[80]) * sector);
        f.write(fat.data(), static_cast<std::streamsize>(fat.size()));
        const std::vector<char> bootRegions(24 * 512, 0);
        f.seekp(0);
        f.write(bootRegions.data(), static_cast<std::streamsize>(bootRegions.size()));
        ASSERT_TRUE(f.good());
    }
    auto found = ScanFiles(image, scanLostFiles, {"frag/a.bin", "frag/b.bin"});
    ASSERT_EQ(found.size(), 2u);
    for (const auto& [name, f] : found) {
        EXPECT_EQ(f.doubt, "its volume's FAT was not found; its clusters are guessed as contiguous")
            << name;
    }
}

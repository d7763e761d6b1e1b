// exFAT volumes quick-formatted over a folder of 90 files whose clusters lie
// apart, so that some entry sets begin at the end of one of the folder's
// clusters and end at the start of another (crossing512.img, crossing4k.img);
// and the same folder under a new boot sector of another cluster size
// (reclustered.img); and folders of files with random bytes around the
// folder's clusters (randomsetsN.img). Scanned for lost files: every file is
// found whole, and a file read from a place its volume's own entries do not
// confirm is named.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/recovery.h"
#include "engine/recoverymounter.h"
#include "fs/exfat/support_exfat.h"
#include "support/files.h"

using namespace kv;
using namespace kvtest;

namespace test_exfatcrossing {

namespace {

// The md5 of each old file of one image, by its name.
std::map<std::string, std::string> CrossingMd5s(const std::string& image,
                                                const std::string& list = "crossing.files") {
    std::map<std::string, std::string> md5s;
    for (const auto& row : FixtureRows(kExFATFixtures, list, 4)) {
        if (row[0] == image) {
            md5s[row[3].substr(row[3].rfind('/') + 1)] = row[2];
        }
    }
    return md5s;
}

struct TFound {
    std::string doubt;
    std::string md5;
};

// Every file of every volume the lost-files scan rebuilt, by name.
std::map<std::string, TFound> ScanLostFiles(const std::string& image,
                                            std::vector<std::string>* notices = nullptr) {
    TFileSystemRegistrySnapshot registry;
    registerExFATFileSystem();
    TImageDisk disk(image);
    TRecovery engine;
    std::map<std::string, TFound> found;
    if (!engine.setDisk(&disk)) {
        return found;
    }
    engine.FScanType = scanLostFiles;
    engine.FFileSystems = fileSystemBit(fsExFAT);
    engine.doScan();
    for (size_t i = 0; i < engine.getVolumeCount(); ++i) {
        TVolume* v = engine.getVolume(i);
        std::map<std::string, TVolumeItem*> items;
        if (v != nullptr && v->getRootItem() != nullptr) {
            CollectTree(v->getRootItem(), "", items);
        }
        for (const TVolumeNotice& n : v != nullptr ? v->notices() : std::vector<TVolumeNotice>{}) {
            if (notices != nullptr) {
                notices->push_back(n.text);
            }
        }
        for (const auto& [path, item] : items) {
            if (!item->isContainer()) {
                // Read first: the doubt of a save is asked after the read.
                const std::string md5 = ItemMd5(*item);
                found[path.substr(path.rfind('/') + 1)] = {item->savedDataDoubt(), md5};
            }
        }
    }
    engine.setDisk(nullptr);
    return found;
}

}  // namespace

// With 512-byte clusters every sixth set or so crosses into the folder's
// next cluster, with 4 KiB clusters the 43rd and the 86th: each is joined
// with its rest, wherever that lies, and its file read exact and unnamed.
TEST(ExFATCrossing, EntrySetsSplitBetweenClustersAreJoined) {
    for (const char* name : {"crossing512.img", "crossing4k.img"}) {
        SCOPED_TRACE(name);
        TTempDir dir;
        const std::string image = UnpackFixture(kExFATFixtures, name, dir);
        ASSERT_FALSE(image.empty());
        const auto md5 = CrossingMd5s(name);
        ASSERT_EQ(md5.size(), 90u);
        auto found = ScanLostFiles(image);
        for (const auto& [file, sum] : md5) {
            ASSERT_EQ(found.count(file), 1u) << file;
            EXPECT_EQ(found[file].md5, sum) << file;
            EXPECT_EQ(found[file].doubt, "") << file;
        }
    }
}

// Files of random bytes at their start and end (randomsetsN.img, one seed
// each): before some of the folder's clusters a file's last sector looks
// like entries, and the run the scan finds there reads on through the rest
// of a split set; after others the sector holds none, and the run found ends
// at the cluster's end with a set still open. Either way each split set is
// joined with its rest, its checksum the proof, and every file is found
// whole, whatever the bytes around the folder's clusters.
TEST(ExFATCrossing, SplitSetsAreJoinedWhateverTheDataAroundThem) {
    for (const char* name :
         {"randomsets6.img", "randomsets8.img", "randomsets10.img", "randomsets12.img"}) {
        SCOPED_TRACE(name);
        TTempDir dir;
        const std::string image = UnpackFixture(kExFATFixtures, name, dir);
        ASSERT_FALSE(image.empty());
        const auto md5 = CrossingMd5s(name, "randomsets.files");
        ASSERT_EQ(md5.size(), 90u);
        std::vector<std::string> notices;
        auto found = ScanLostFiles(image, &notices);
        EXPECT_TRUE(notices.empty()) << ::testing::PrintToString(notices);
        for (const auto& [file, sum] : md5) {
            if (found.count(file) != 1) {
                ADD_FAILURE() << file << " not found";
                continue;
            }
            EXPECT_EQ(found[file].md5, sum) << file;
            EXPECT_EQ(found[file].doubt, "") << file;
        }
    }
}

// f43.txt's set begins with its file and stream entries at the end of one of
// the folder's clusters; its name entry, the first entry of the folder's next
// cluster, is wiped: the set's rest is nowhere, and the file is told as not
// listed, by its file entry's place; the sets after it are read as before.
TEST(ExFATCrossing, SetWhoseRestIsGoneIsTold) {
    TTempDir dir;
    const std::string image = UnpackFixture(kExFATFixtures, "crossing4k.img", dir);
    ASSERT_FALSE(image.empty());
    std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), {});
    const std::string name{'\xC1', 0, 'f', 0, '4', 0, '3', 0, '.', 0, 't', 0, 'x', 0, 't', 0};
    const size_t at = std::string(bytes.begin(), bytes.end()).find(name);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(at % 4096, 0u);
    file.seekp(static_cast<std::streamoff>(at));
    file.write(std::string(32, '\0').data(), 32);
    file.close();
    std::vector<std::string> notices;
    auto found = ScanLostFiles(image, &notices);
    EXPECT_EQ(found.count("f43.txt"), 0u);
    EXPECT_EQ(found.count("f86.txt"), 1u);
    EXPECT_EQ(found.count("f44.txt"), 1u);
    // Told once, by the place of its file entry: the last but one of a
    // cluster.
    const std::string lead = "the entry set of a file at disk offset ";
    const std::string tail =
        " breaks off at the end of its folder's cluster and its rest was not found: the file is "
        "not listed";
    ASSERT_EQ(notices.size(), 1u) << ::testing::PrintToString(notices);
    const std::string& told = notices.front();
    ASSERT_EQ(told.rfind(lead, 0), 0u) << told;
    ASSERT_GT(told.size(), lead.size() + tail.size()) << told;
    EXPECT_EQ(told.substr(told.size() - tail.size()), tail) << told;
    const size_t entry = std::stoull(told.substr(lead.size()));
    ASSERT_LT(entry, bytes.size());
    EXPECT_EQ(static_cast<uint8_t>(bytes[entry]), 0x85);
    EXPECT_EQ((entry + 64) % 4096, 0u);
}
// The new boot sector's 4 KiB clusters are not those the old folder's files
// were written in, and the old root is gone: the runs of the old folder
// begin far into the new clusters, and their files are named as read from a
// guessed place; those that read as nothing but zeros are named for that
// too. The new volume's own files read exact and unnamed.
TEST(ExFATCrossing, FilesReadThroughAnUnconfirmedGeometryAreNamed) {
    TTempDir dir;
    const std::string image = UnpackFixture(kExFATFixtures, "reclustered.img", dir);
    ASSERT_FALSE(image.empty());
    const auto md5 = CrossingMd5s("reclustered.img");
    auto found = ScanLostFiles(image);
    int64_t zeros = 0;
    for (const auto& [file, sum] : md5) {
        if (found.count(file) == 0) {
            continue;
        }
        const std::string& doubt = found[file].doubt;
        EXPECT_NE(doubt.find("read from a guessed place"), std::string::npos) << file << doubt;
        if (doubt.find("nothing but zeros was read where its entries place its data") !=
            std::string::npos) {
            ++zeros;
        }
    }
    EXPECT_GT(zeros, 0);
    for (const char* fresh : {"new1.txt", "new2.txt"}) {
        ASSERT_EQ(found.count(fresh), 1u) << fresh;
        EXPECT_EQ(found[fresh].doubt, "") << fresh;
    }
}

}  // namespace test_exfatcrossing

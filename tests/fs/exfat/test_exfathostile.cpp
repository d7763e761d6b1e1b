// Damaged and hostile exFAT volumes built byte by byte: boot-sector fields
// that would overflow the geometry, a directory chain that loops, a folder
// that points back at its parent and a stream extension that claims more
// valid data than data. Each is refused or cut short, never followed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "disks/imagedisk.h"
#include "disks/support_disks.h"
#include "foundation/byteorder.h"
#include "fs/exfat/support_exfat.h"
#include "support/tempdir.h"

using namespace kv;
using namespace kvtest;

namespace {

using TEntry = std::array<uint8_t, 32>;

// 512-byte sectors and clusters; FAT at sector 24, heap at sector 32 with
// 200 clusters: bitmap in cluster 2, up-case table in 3, root in 4.
class TTinyExFAT {
public:
    static constexpr uint32_t kHeap = 32;
    static constexpr uint32_t kClusters = 200;

    TTinyExFAT() : image((kHeap + kClusters) * 512, 0) {
        uint8_t* b = image.data();
        b[0] = 0xEB;
        std::memcpy(b + 3, "EXFAT   ", 8);
        PutLE64(b + 72, kHeap + kClusters);
        PutLE32(b + 80, 24);
        PutLE32(b + 84, 8);
        PutLE32(b + 88, kHeap);
        PutLE32(b + 92, kClusters);
        PutLE32(b + 96, 4);
        b[104] = 0;
        b[105] = 1;
        b[108] = 9;
        b[109] = 0;
        b[110] = 1;
        b[510] = 0x55;
        b[511] = 0xAA;
        fat(0, 0xFFFFFFF8);
        fat(1, 0xFFFFFFFF);
        for (uint32_t c = 2; c <= 4; ++c) {
            fat(c, 0xFFFFFFFF);
        }
        TEntry label{};
        label[0] = 0x83;
        label[1] = 4;
        for (int i = 0; i < 4; ++i) {
            label[2 + 2 * i] = static_cast<uint8_t>("TINY"[i]);
        }
        TEntry bitmap{};
        bitmap[0] = 0x81;
        PutLE32(&bitmap[20], 2);
        PutLE64(&bitmap[24], (kClusters + 7) / 8);
        TEntry upcase{};
        upcase[0] = 0x82;
        PutLE32(&upcase[20], 3);
        PutLE64(&upcase[24], 256);
        put(4, 0, {label, bitmap, upcase});
        // Clusters 2 to 4 in use.
        image[offset(2)] = 0x07;
    }

    size_t offset(uint32_t cluster) const { return (kHeap + cluster - 2) * size_t{512}; }
    void fat(uint32_t cluster, uint32_t value) { PutLE32(&image[24 * 512 + 4 * cluster], value); }
    void put(uint32_t cluster, uint32_t slot, const std::vector<TEntry>& entries) {
        for (size_t i = 0; i < entries.size(); ++i) {
            std::memcpy(&image[offset(cluster) + (slot + i) * 32], entries[i].data(), 32);
        }
    }

    // A file's entry set (file, stream extension, one name entry).
    static std::vector<TEntry> Set(const std::string& name, uint32_t cluster, uint64_t size,
                                   bool folder = false, uint64_t valid = UINT64_MAX) {
        TEntry file{};
        file[0] = 0x85;
        file[1] = 2;
        file[4] = folder ? 0x10 : 0x20;
        PutLE32(&file[12], (41u << 25) | (6u << 21) | (15u << 16) | (10u << 11));
        TEntry stream{};
        stream[0] = 0xC0;
        stream[1] = 0x03;
        stream[3] = static_cast<uint8_t>(name.size());
        PutLE64(&stream[8], valid == UINT64_MAX ? size : valid);
        PutLE32(&stream[20], cluster);
        PutLE64(&stream[24], size);
        TEntry text{};
        text[0] = 0xC1;
        for (size_t i = 0; i < name.size() && i < 15; ++i) {
            text[2 + 2 * i] = static_cast<uint8_t>(name[i]);
        }
        std::vector<TEntry> set{file, stream, text};
        Seal(set);
        return set;
    }
    // Writes the set's checksum into its file entry (after a change to it).
    static void Seal(std::vector<TEntry>& set) {
        std::vector<uint8_t> bytes;
        for (const TEntry& e : set) {
            bytes.insert(bytes.end(), e.begin(), e.end());
        }
        PutLE16(&set[0][2], ExFATEntrySetChecksum(bytes.data(), bytes.size(), false));
    }

    std::vector<uint8_t> image;
};

TExFATMounted MountImage(const TTempDir& dir, const std::vector<uint8_t>& bytes) {
    const std::string path = dir.file("tiny.img");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return MountExFAT(std::make_unique<TImageDisk>(path));
}

std::vector<std::string> ChildNames(TVolumeItem* folder) {
    LoadChildren(folder);
    std::vector<std::string> names;
    for (uint32_t i = 0; i < folder->getChildCount(true); ++i) {
        names.push_back(folder->getChild(i, true)->getName());
    }
    return names;
}

TEST(ExFATHostile, BootSectorFieldsOutsideTheFormatAreRefusedAtMount) {
    struct Case {
        const char* what;
        std::function<void(uint8_t*)> patch;
        bool mounts;
    };
    const std::vector<Case> cases = {
        {"as built", [](uint8_t*) {}, true},
        {"shifts 9 + 25", [](uint8_t* b) { b[109] = 25; }, false},
        {"shifts 9 + 17", [](uint8_t* b) { b[109] = 17; }, false},
        {"sector shift 64", [](uint8_t* b) { b[108] = 64; }, false},
        {"sector shift 8", [](uint8_t* b) { b[108] = 8; }, false},
        {"no FAT", [](uint8_t* b) { b[110] = 0; }, false},
        {"three FATs", [](uint8_t* b) { b[110] = 3; }, false},
        {"FAT inside the boot region", [](uint8_t* b) { PutLE32(b + 80, 11); }, false},
        {"heap past the volume", [](uint8_t* b) { PutLE32(b + 92, 5000); }, false},
        {"root cluster 1", [](uint8_t* b) { PutLE32(b + 96, 1); }, false},
        {"root past the heap", [](uint8_t* b) { PutLE32(b + 96, 202); }, false},
        {"revision 1.01", [](uint8_t* b) { b[104] = 1; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TTinyExFAT t;
        c.patch(t.image.data());
        TTempDir dir;
        TExFATMounted m = MountImage(dir, t.image);
        EXPECT_EQ(m.ok, c.mounts);
        EXPECT_EQ(m.volume->hasFlags(flag_bsInvalid), !c.mounts);
        if (m.ok) {
            EXPECT_EQ(m.volume->getName(), "TINY");
            EXPECT_EQ(m.volume->getAllocBlockSize(), 512u);
        }
    }
}

TEST(ExFATHostile, DirectoryChainPatchedIntoACycleEnds) {
    TTinyExFAT t;
    // The root runs over clusters 4 and 5 and back to 4; every slot is in
    // use and sets cross both cluster ends, so nothing but the repeated
    // cluster ends the walk.
    t.fat(4, 5);
    t.fat(5, 4);
    int n = 0;
    for (uint32_t slot = 3; slot < 15; slot += 3) {
        t.put(4, slot, TTinyExFAT::Set("a" + std::to_string(n++), 10, 100));
    }
    const auto crossing = TTinyExFAT::Set("crossing", 10, 100);
    t.put(4, 15, {crossing[0]});
    t.put(5, 0, {crossing[1], crossing[2]});
    for (uint32_t slot = 2; slot < 14; slot += 3) {
        t.put(5, slot, TTinyExFAT::Set("b" + std::to_string(n++), 10, 100));
    }
    const auto back = TTinyExFAT::Set("back", 10, 100);
    t.put(5, 14, {back[0], back[1]});
    TTempDir dir;
    TExFATMounted m = MountImage(dir, t.image);
    ASSERT_TRUE(m.ok);
    // Each cluster is read once: 4 + 1 + 4 sets.
    EXPECT_EQ(ChildNames(m.root()).size(), 9u);
}

TEST(ExFATHostile, FolderPointingAtItsParentIsNotListedAgain) {
    TTinyExFAT t;
    t.put(4, 3, TTinyExFAT::Set("loop", 4, 512, true));
    TTempDir dir;
    TExFATMounted m = MountImage(dir, t.image);
    ASSERT_TRUE(m.ok);
    std::map<std::string, TVolumeItem*> items;
    CollectTree(m.root(), "", items);
    // "loop" is the root's own cluster: listed once, never opened.
    EXPECT_EQ(items.size(), 1u);
    ASSERT_EQ(items.count("loop"), 1u);
    EXPECT_EQ(items["loop"]->getChildCount(true), 0u);
}

TEST(ExFATHostile, ValidDataLengthBeyondDataLengthIsRefused) {
    TTinyExFAT t;
    t.put(4, 3, TTinyExFAT::Set("bad", 10, 100, false, 101));
    t.put(4, 6, TTinyExFAT::Set("good", 11, 100, false, 60));
    std::memset(&t.image[t.offset(11)], 'x', 512);
    TTempDir dir;
    TExFATMounted m = MountImage(dir, t.image);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(ChildNames(m.root()), std::vector<std::string>{"good"});
    // Bytes past the valid length were never written: they read as zeros.
    std::vector<uint8_t> content;
    ASSERT_TRUE(ReadAll(FindItem(m.root(), "good"), content));
    EXPECT_EQ(std::count(content.begin(), content.end(), 'x'), 60);
}

TEST(ExFATHostile, ChainLeavingTheHeapEndsTheRead) {
    TTinyExFAT t;
    auto set = TTinyExFAT::Set("chained", 10, 2048);
    set[1][1] = 0x01;  // follows the FAT
    t.put(4, 3, set);
    t.fat(10, 11);
    t.fat(11, 5000);
    std::memset(&t.image[t.offset(10)], 'a', 1024);
    TTempDir dir;
    TExFATMounted m = MountImage(dir, t.image);
    ASSERT_TRUE(m.ok);
    TVolumeItem* item = FindItem(m.root(), "chained");
    ASSERT_NE(item, nullptr);
    std::vector<uint8_t> content(2048, 0xEE);
    // The two clusters of the chain are read; the rest is missing.
    EXPECT_EQ(item->readFileAt(content.data(), 2048, 0), 1024);
    EXPECT_EQ(std::count(content.begin(), content.end(), 'a'), 1024);
}

// A chain patched into a loop under a damaged size: the walk stops after as
// many clusters as the heap holds instead of following the loop for the
// whole size (a terabyte here), and nothing is read past that.
TEST(ExFATHostile, LoopedChainEndsAfterTheClustersOfTheHeap) {
    TTinyExFAT t;
    auto looped = TTinyExFAT::Set("looped", 10, uint64_t{1} << 40);
    looped[1][1] = 0x01;  // follows the FAT
    auto small = TTinyExFAT::Set("small", 12, 1 << 20);
    small[1][1] = 0x01;
    t.put(4, 3, looped);
    t.put(4, 6, small);
    t.fat(10, 11);
    t.fat(11, 10);
    t.fat(12, 13);
    t.fat(13, 12);
    std::memset(&t.image[t.offset(10)], 'a', 2048);
    TTempDir dir;
    TExFATMounted m = MountImage(dir, t.image);
    ASSERT_TRUE(m.ok);
    for (const char* name : {"looped", "small"}) {
        TVolumeItem* item = FindItem(m.root(), name);
        ASSERT_NE(item, nullptr) << name;
        uint8_t byte = 0;
        EXPECT_EQ(item->readFileAt(&byte, 1, 0), 1) << name;
        EXPECT_EQ(item->readFileAt(&byte, 1, int64_t{TTinyExFAT::kClusters} * 512), 0) << name;
    }
}

// A data length beyond what the file's clusters hold (one changed byte in
// its stream entry) is cut to them: a contiguous file to the heap's end, a
// chained one to its chain; the cut marks the item. A length that fits
// stays.
TEST(ExFATHostile, SizesAreCutToWhatTheClustersHold) {
    TTinyExFAT t;  // clusters 2 .. 201 of 512 bytes
    auto chained = TTinyExFAT::Set("chained", 10, uint64_t{1} << 40, false, 100);
    chained[1][1] = 0x01;  // follows the FAT
    t.put(4, 3,
          TTinyExFAT::Set("contiguous", 190, uint64_t{4000} | (uint64_t{0xFF} << 48), false, 4000));
    t.put(4, 6, chained);
    t.put(4, 9, TTinyExFAT::Set("fits", 20, 1000));
    t.fat(10, 11);
    t.fat(11, 0xFFFFFFFF);
    TTempDir dir;
    TExFATMounted m = MountImage(dir, t.image);
    ASSERT_TRUE(m.ok);
    struct Row {
        const char* name;
        int64_t size;
        bool cut;
    };
    const Row rows[] = {
        {"contiguous", (201 - 190 + 1) * 512, true},
        {"chained", 2 * 512, true},
        {"fits", 1000, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TVolumeItem* item = FindItem(m.root(), r.name);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->getSize(), r.size);
        EXPECT_EQ(item->hasStatus(SIZE_CUT), r.cut);
        std::vector<uint8_t> content;
        EXPECT_TRUE(ReadAll(item, content)) << "every byte of the cut size reads";
    }
}

}  // namespace

// A folder whose directory cluster sits on a sector that fails to read is
// named by the save with the cluster, not saved as an empty folder.
TEST(ExFATHostile, UnreadableFolderIsNamedWithItsCluster) {
    TTempDir dir;
    const std::string path = UnpackFixture(kExFATFixtures, "folders.img", dir);
    ASSERT_FALSE(path.empty());
    const std::vector<uint8_t> bytes = ReadWholeFile(path);
    const auto memDisk = [&bytes] {
        // Made empty, then given the bytes: not filled with the double's
        // pattern first, only to be replaced.
        auto disk = std::make_unique<TMemDisk>(0, 512);
        disk->setCount(bytes.size() / 512);
        disk->data = bytes;
        return disk;
    };
    uint32_t cluster = 0;
    uint64_t sector = 0;
    {
        TExFATMounted clean = MountExFAT(memDisk());
        ASSERT_TRUE(clean.ok);
        auto* many = dynamic_cast<TExFATVolumeItem*>(FindItem(clean.root(), "many"));
        ASSERT_NE(many, nullptr);
        cluster = many->cluster;
        sector = static_cast<uint64_t>(clean.volume->clusterDiskOffset(cluster) / 512);
    }
    auto disk = memDisk();
    disk->failing.insert(sector);
    TExFATMounted m = MountExFAT(std::move(disk));
    ASSERT_TRUE(m.ok);
    TVolumeItem* many = FindItem(m.root(), "many");
    ASSERT_NE(many, nullptr);
    std::vector<uint8_t> buffer(65536);
    TSaveParams params(buffer.data(), static_cast<int64_t>(buffer.size()), 0);
    params.DestinationFolder = dir.file("out");
    params.CurrentFolder = params.DestinationFolder + "/";
    EXPECT_FALSE(many->saveItem(params));
    EXPECT_EQ(params.ErrorCount, 1);
    ASSERT_EQ(params.NotSavedFiles.size(), 1u);
    EXPECT_EQ(params.NotSavedFiles[0].Path, params.CurrentFolder + "many");
    EXPECT_EQ(params.NotSavedFiles[0].Reason,
              "its folder entries could not be read (cluster " + std::to_string(cluster) + ")");
}

// A data length near the top of 64 bits (as the fuzzer found one) is cut to
// what the volume's clusters hold before anything is computed from it, and
// the file is named as a size cut; reads stay within the cut size.
TEST(ExFATHostile, DataLengthNearTheTopOf64BitsIsCutToTheHeap) {
    TTinyExFAT t;
    constexpr uint64_t kHuge = 0x7FFFFFFFFFFFFFD4;
    auto chained = TTinyExFAT::Set("chained", 10, kHuge, false, 100);
    chained[1][1] = 0x01;  // follows the FAT
    TTinyExFAT::Seal(chained);
    t.put(4, 3, TTinyExFAT::Set("contiguous", 190, kHuge, false, 100));
    t.put(4, 6, chained);
    t.fat(10, 11);
    t.fat(11, 0xFFFFFFFF);
    TTempDir dir;
    TExFATMounted m = MountImage(dir, t.image);
    ASSERT_TRUE(m.ok);
    for (const auto& [name, size] :
         {std::pair<const char*, int64_t>{"contiguous", (201 - 190 + 1) * 512},
          std::pair<const char*, int64_t>{"chained", 2 * 512}}) {
        SCOPED_TRACE(name);
        TVolumeItem* item = FindItem(m.root(), name);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->getSize(), size);
        EXPECT_TRUE(item->hasStatus(SIZE_CUT));
        std::vector<uint8_t> content;
        EXPECT_TRUE(ReadAll(item, content));
        EXPECT_EQ(item->savedDataDoubt(),
                  "size cut: its data on the medium ends before its recorded size");
    }
}

namespace {

// Saves an item into a folder; the reason the save gives for it (empty for a
// clean save) and the bytes written.
struct TSavedItem {
    std::string reason;
    std::vector<uint8_t> bytes;
};

TSavedItem SaveAndTell(TVolumeItem* item, const TTempDir& dir) {
    std::vector<uint8_t> buffer(65536);
    TSaveParams params(buffer.data(), static_cast<int64_t>(buffer.size()), 0);
    params.DestinationFolder = dir.file("out");
    params.CurrentFolder = params.DestinationFolder + "/";
    std::filesystem::create_directories(params.DestinationFolder);
    item->saveItem(params);
    TSavedItem saved;
    for (const auto* list : {&params.IncompleteFiles, &params.NotSavedFiles}) {
        for (const TSaveFileNote& note : *list) {
            saved.reason += note.Reason;
        }
    }
    saved.bytes = ReadWholeFile(params.CurrentFolder + item->getName());
    return saved;
}

}  // namespace

// Live chains patched as the checkers' suite damages them: one that runs
// into another file's first cluster, one that loops, one that links out of
// the heap, two that merge (both named; where only one of them fits its size,
// the other), one that breaks at a free entry, and one whose
// clusters the allocation bitmap marks free. A chain is cut where it stops
// being the file's own and the file is named with the reason; a free entry
// is read on as a guess and named; a bitmap that disagrees is named, never
// a cut.
TEST(ExFATHostile, BrokenLiveChainsAreCutOrNamedWithTheirReason) {
    TTinyExFAT t;
    struct File {
        const char* name;
        std::vector<uint32_t> chain;  // the FAT's links, the last one as written
        uint32_t end;
        int64_t size;
    };
    const std::vector<File> files = {
        {"intoB", {10, 11}, 20, 3 * 512},  // runs into B's first cluster
        {"B", {20, 21}, 0xFFFFFFFF, 2 * 512},
        {"loop", {30, 31}, 30, 3 * 512},
        {"badnum", {40}, 0x00FFFFF0, 2 * 512},
        {"C", {50, 51, 52}, 0xFFFFFFFF, 3 * 512},
        {"D", {60}, 51, 3 * 512},  // merges into C's chain
        {"F", {55, 56, 57}, 0xFFFFFFFF, 3 * 512},
        {"E", {62}, 56, 4 * 512},  // merges into F's chain, which then ends too early for it
        {"guess", {80}, 0, 2 * 512},
        {"freebits", {70, 71}, 0xFFFFFFFF, 2 * 512},
    };
    // The root runs over clusters 4 to 6.
    t.fat(4, 5);
    t.fat(5, 6);
    t.fat(6, 0xFFFFFFFF);
    t.image[t.offset(2)] |= 0x18;
    uint32_t slot = 3;
    for (const File& f : files) {
        auto set = TTinyExFAT::Set(f.name, f.chain[0], static_cast<uint64_t>(f.size));
        set[1][1] = 0x01;  // follows the FAT
        TTinyExFAT::Seal(set);
        for (const TEntry& e : set) {
            t.put(4 + slot / 16, slot % 16, {e});
            ++slot;
        }
        for (size_t i = 0; i < f.chain.size(); ++i) {
            const uint32_t c = f.chain[i];
            t.fat(c, i + 1 < f.chain.size() ? f.chain[i + 1] : f.end);
            std::memset(&t.image[t.offset(c)], f.name[0], 512);
            if (std::string(f.name) != "freebits" || c == 70) {
                t.image[t.offset(2) + (c - 2) / 8] |= static_cast<uint8_t>(1u << ((c - 2) % 8));
            }
        }
    }
    std::memset(&t.image[t.offset(81)], 'g', 512);
    TTempDir dir;
    TExFATMounted m = MountImage(dir, t.image);
    ASSERT_TRUE(m.ok);
    struct Row {
        const char* name;
        int64_t bytes;  // written
        std::string reason;
    };
    const std::vector<Row> rows = {
        {"intoB", 1024, "only 1024 of 1536 bytes could be read: shares cluster 20 with /B"},
        {"B", 1024, ""},
        {"loop", 1024,
         "only 1024 of 1536 bytes could be read: its cluster chain loops at cluster 31"},
        {"badnum", 512, "only 512 of 1024 bytes could be read: its chain breaks at cluster 40"},
        {"C", 512, "only 512 of 1536 bytes could be read: shares cluster 51 with /D"},
        {"D", 512, "only 512 of 1536 bytes could be read: shares cluster 51 with /C"},
        {"F", 1536, ""},
        // Its size was cut to its chain at listing.
        {"E", 512, "only 512 of 1536 bytes could be read: shares cluster 56 with /F"},
        {"guess", 1024, "its chain breaks at cluster 80; the rest is guessed as contiguous"},
        {"freebits", 1024, "1 of its 2 clusters are marked free in the allocation bitmap"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TVolumeItem* item = FindItem(m.root(), r.name);
        ASSERT_NE(item, nullptr);
        const TSavedItem saved = SaveAndTell(item, dir);
        EXPECT_EQ(saved.reason, r.reason);
        ASSERT_EQ(static_cast<int64_t>(saved.bytes.size()), r.bytes);
        // What is written is the file's own, up to where its chain is cut
        // (the guess reads on into the next cluster).
        const int64_t own = std::string(r.name) == "guess" ? 512 : r.bytes;
        EXPECT_EQ(std::count(saved.bytes.begin(), saved.bytes.begin() + own, r.name[0]), own);
    }
}

// Deleted files that follow the FAT, whose links a driver that leaves the
// FAT as it was kept: a link from a free cluster is the file's own and leads
// to where its bytes were, also into a cluster a live file holds now (then
// read as that file's bytes, as TSK reads them, and named); never past it
// into a free cluster guessed, whose bytes were never the file's. A file
// whose first cluster a live file holds is named for it too.
TEST(ExFATHostile, DeletedChainIntoLiveClustersIsNamedWhicheverClusterItIs) {
    TTinyExFAT t;
    auto use = [&t](uint32_t c, char fill) {
        t.image[t.offset(2) + (c - 2) / 8] |= static_cast<uint8_t>(1u << ((c - 2) % 8));
        std::memset(&t.image[t.offset(c)], fill, 512);
    };
    auto deleted = [](const char* name, uint32_t cluster) {
        auto set = TTinyExFAT::Set(name, cluster, 2 * 512 + 16);
        set[1][1] = 0x01;  // follows the FAT
        TTinyExFAT::Seal(set);
        set[0][0] = 0x05;
        set[1][0] = 0x40;
        set[2][0] = 0x41;
        return set;
    };
    // "second": 80 -> 81 -> 83; 81 now starts the live file "new", 82 is
    // free (a guess past 81 would read it).
    t.put(4, 3, deleted("second", 80));
    t.fat(80, 81);
    t.fat(81, 83);
    t.fat(83, 0xFFFFFFFF);
    std::memset(&t.image[t.offset(80)], 's', 512);
    std::memset(&t.image[t.offset(83)], 's', 512);
    t.put(4, 6, TTinyExFAT::Set("new", 81, 512));
    use(81, 'N');
    // "first": its first cluster 90 is now the live file "over"'s.
    t.put(4, 9, deleted("first", 90));
    t.fat(90, 91);
    t.fat(91, 92);
    t.fat(92, 0xFFFFFFFF);
    t.put(4, 12, TTinyExFAT::Set("over", 90, 512));
    use(90, 'O');

    TTempDir dir;
    TExFATMounted m = MountImage(dir, t.image);
    ASSERT_TRUE(m.ok);
    const std::string held =
        "of its 3 clusters are held by a live item now (the allocation bitmap "
        "marks them)";
    struct Row {
        const char* name;
        std::string reason;
        std::string bytes;
    };
    const Row rows[] = {
        {"second", "1 " + held, std::string(512, 's') + std::string(512, 'N') + "ssssssssssssssss"},
        {"first",
         "1 " + held +
             "; its clusters after the first ones are a guess (its cluster chain is gone or "
             "leads into clusters in use)",
         std::string(512, 'O') + std::string(528, '\0')},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TVolumeItem* item = FindItem(m.root(), r.name);
        ASSERT_NE(item, nullptr);
        const TSavedItem saved = SaveAndTell(item, dir);
        EXPECT_EQ(saved.reason, r.reason);
        EXPECT_EQ(std::string(saved.bytes.begin(), saved.bytes.end()), r.bytes);
    }
}

// A deleted file whose second cluster a live file holds now, with the
// bitmap's sector failing: the live chains stand in for the bitmap, and the
// file is named as held by a live item, as with the bitmap read.
TEST(ExFATHostile, DeletedFileOverLiveClustersIsNamedWhenTheBitmapFails) {
    TTinyExFAT t;
    auto old = TTinyExFAT::Set("old", 90, 2 * 512);
    old[0][0] = 0x05;
    old[1][0] = 0x40;
    old[2][0] = 0x41;
    t.put(4, 3, old);
    auto fresh = TTinyExFAT::Set("new", 91, 2 * 512);
    fresh[1][1] = 0x01;  // follows the FAT
    TTinyExFAT::Seal(fresh);
    t.put(4, 6, fresh);
    t.fat(91, 92);
    t.fat(92, 0xFFFFFFFF);
    t.image[t.offset(2) + (91 - 2) / 8] |= static_cast<uint8_t>(1u << ((91 - 2) % 8));
    t.image[t.offset(2) + (92 - 2) / 8] |= static_cast<uint8_t>(1u << ((92 - 2) % 8));
    const std::string expected = "1 of its 2 clusters are held by a live item now ";
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "bitmap fails" : "bitmap reads");
        auto disk = std::make_unique<TMemDisk>(0, 512);
        disk->setCount(t.image.size() / 512);
        disk->data = t.image;
        if (fails) {
            disk->failing.insert(t.offset(2) / 512);
        }
        TExFATMounted m = MountExFAT(std::move(disk));
        ASSERT_TRUE(m.ok);
        TVolumeItem* item = FindItem(m.root(), "old");
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->savedDataDoubt(),
                  expected + (fails ? "(the live items' chains hold them: the allocation bitmap "
                                      "could not be read)"
                                    : "(the allocation bitmap marks them)"));
    }
}

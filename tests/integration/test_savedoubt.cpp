// Saving a file of each file system from a failing medium, through its real
// reader and the engine's cache: sectors of the file that cannot be read are
// zeros in the saved file and the save names it with their places; a volume
// image cut short inside a file keeps the part before the cut, named with
// its reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "carving/rawanalyser.h"
#include "disks/disks.h"
#include "disks/imagedisk.h"
#include "disks/support_disks.h"
#include "engine/recoverymounter.h"
#include "engine/volumes.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/ext2/ext2volume.h"
#include "fs/fat/fatvolume.h"
#include "fs/hfsplus/hfsvolume.h"
#include "fs/iso9660/isoanalyser.h"
#include "fs/ntfs/ntfsvolume.h"
#include "support/files.h"
#include "support/fixtures.h"
#include "support/items.h"
#include "support/tempdir.h"

using namespace kv;

namespace {

constexpr int64_t kSector = 512;

struct TCase {
    const char* name;
    const char* folder;
    const char* image;
    TFileSystemType type;
    std::function<void()> registerReader;
    const char* path;  // as the reader shows it
    int64_t from;      // file bytes that fail, on one run of the file
    int64_t length;
};

// What a mount of an image's bytes leaves, with the disks under it.
struct TMount {
    std::unique_ptr<kvtest::TMemDisk> raw;
    std::unique_ptr<TCachedDisk> cache;
    std::unique_ptr<TVolume> volume;
};

}  // namespace

class SaveDoubt : public ::testing::TestWithParam<TCase> {
protected:
    void SetUp() override {
        const TCase& c = GetParam();
        c.registerReader();
        // The NTFS fixtures' manifest lists their content, not their sizes.
        const std::string image = dir.file(c.image);
        ASSERT_TRUE(
            kvtest::UnpackXz(kvtest::FixturePath(c.folder, std::string(c.image) + ".xz"), image));
        bytes = kvtest::ReadWholeFile(image);
        ASSERT_EQ(bytes.size() % kSector, 0u);
        TMount healthy = mount({}, bytes.size() / kSector);
        ASSERT_NE(healthy.volume, nullptr);
        TVolumeItem* item = kvtest::FindItem(healthy.volume->getRootItem(), c.path);
        ASSERT_NE(item, nullptr);
        ASSERT_TRUE(kvtest::ReadAll(item, original));
        ASSERT_GE(static_cast<int64_t>(original.size()), c.from + c.length);
    }

    // The image's bytes with the failing sectors and as many sectors as
    // given, through the cache the engine reads with.
    TMount mount(const std::set<uint64_t>& failing, uint64_t sectors) {
        TMount m;
        // An empty disk given the image's bytes: a disk made with its sectors
        // first fills them with its pattern a byte at a time, seconds for
        // 64 MiB in the unoptimised sanitizer build.
        m.raw = std::make_unique<kvtest::TMemDisk>(0);
        m.raw->data.resize(static_cast<size_t>(sectors * kSector));
        std::memcpy(m.raw->data.data(), bytes.data(), m.raw->data.size());
        m.raw->setCount(sectors);
        m.raw->failing = failing;
        m.cache = std::make_unique<TCachedDisk>(m.raw.get(), 1 << 20, 65536);
        TRecoveryMounter mounter(nullptr);
        if (!mounter.mountAs(m.cache.get(), true, GetParam().type, m.volume)) {
            m.volume.reset();
        }
        return m;
    }

    // The first sector of the image that holds the file's bytes [offset,
    // offset + length), found by content: the only place the image holds
    // them (they lie in one allocation unit of the file).
    int64_t sectorOf(int64_t offset, int64_t length) {
        const uint8_t* wanted = original.data() + offset;
        int64_t found = -1;
        for (size_t at = 0; at + static_cast<size_t>(length) <= bytes.size(); at += kSector) {
            if (std::memcmp(bytes.data() + at, wanted, static_cast<size_t>(length)) == 0) {
                EXPECT_EQ(found, -1) << "the file's bytes at " << offset << " are not unique";
                found = static_cast<int64_t>(at) / kSector;
            }
        }
        return found;
    }

    // Saves the file from m; the save's lists and the bytes written.
    void save(TMount& m, TSaveParams& params, std::vector<uint8_t>& written) {
        TVolumeItem* item = kvtest::FindItem(m.volume->getRootItem(), GetParam().path);
        ASSERT_NE(item, nullptr);
        params.CurrentFolder = dir.path() + "/out/";
        params.DestinationFolder = params.CurrentFolder;
        std::filesystem::create_directories(params.CurrentFolder);
        item->saveItem(params);
        written = kvtest::ReadWholeFile(params.CurrentFolder + MakeValidFileName(item->getName()));
    }

    TFileSystemRegistrySnapshot registry;
    kvtest::TTempDir dir;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> original;
};

TEST_P(SaveDoubt, UnreadableSectorsAreNamedWhereTheyAreZeros) {
    const TCase& c = GetParam();
    const int64_t first = sectorOf(c.from, c.length);
    ASSERT_GE(first, 0);
    std::set<uint64_t> failing;
    for (int64_t s = 0; s < c.length / kSector; ++s) {
        failing.insert(static_cast<uint64_t>(first + s));
    }
    TMount m = mount(failing, bytes.size() / kSector);
    ASSERT_NE(m.volume, nullptr);
    std::vector<uint8_t> buffer(1 << 20);
    TSaveParams params(buffer.data(), static_cast<int64_t>(buffer.size()), 0);
    std::vector<uint8_t> written;
    save(m, params, written);
    ASSERT_EQ(params.IncompleteFiles.size(), 1u);
    EXPECT_EQ(params.IncompleteFiles[0].Reason,
              std::to_string(c.length / kSector) + " sectors could not be read: bytes " +
                  std::to_string(c.from) + "-" + std::to_string(c.from + c.length - 1) +
                  " are zeros");
    EXPECT_EQ(params.DoubtfulFiles, 1);
    EXPECT_EQ(params.ProcessedFiles, 0);
    EXPECT_EQ(params.ErrorCount, 0);
    std::vector<uint8_t> expected = original;
    std::fill(expected.begin() + c.from, expected.begin() + c.from + c.length, 0);
    EXPECT_EQ(written, expected);
}

// Not a byte of the file can be read: no file of zeros is left under its
// name; it is named as not saved, and the save counts an error.
TEST_P(SaveDoubt, AFileOfWhichNothingCouldBeReadIsNotSaved) {
    // Every sector that holds a piece of the file (a piece the file holds
    // twice fails at both places).
    std::unordered_multimap<std::string_view, uint64_t> sectors;
    for (size_t at = 0; at + kSector <= bytes.size(); at += kSector) {
        sectors.emplace(std::string_view(reinterpret_cast<const char*>(bytes.data() + at), kSector),
                        at / kSector);
    }
    std::set<uint64_t> failing;
    for (int64_t at = 0; at < static_cast<int64_t>(original.size()); at += kSector) {
        const auto length = static_cast<size_t>(std::min<int64_t>(kSector, original.size() - at));
        bool found = false;
        if (length == kSector) {
            const std::string_view piece(reinterpret_cast<const char*>(original.data() + at),
                                         length);
            const auto [from, to] = sectors.equal_range(piece);
            for (auto it = from; it != to; ++it) {
                failing.insert(it->second);
                found = true;
            }
        } else {
            for (size_t s = 0; s + length <= bytes.size(); s += kSector) {
                if (std::memcmp(bytes.data() + s, original.data() + at, length) == 0) {
                    failing.insert(s / kSector);
                    found = true;
                }
            }
        }
        ASSERT_TRUE(found) << "no sector holds the file's bytes at " << at;
    }
    TMount m = mount(failing, bytes.size() / kSector);
    ASSERT_NE(m.volume, nullptr);
    std::vector<uint8_t> buffer(1 << 20);
    TSaveParams params(buffer.data(), static_cast<int64_t>(buffer.size()), 0);
    std::vector<uint8_t> written;
    save(m, params, written);
    EXPECT_TRUE(params.IncompleteFiles.empty());
    ASSERT_EQ(params.NotSavedFiles.size(), 1u);
    EXPECT_EQ(params.NotSavedFiles[0].Reason, "nothing of it could be read from the source");
    EXPECT_EQ(params.ErrorCount, 1);
    EXPECT_EQ(params.ProcessedFiles, 0);
    EXPECT_EQ(params.ProcessedBytes, 0);
    EXPECT_TRUE(written.empty());
}

// The image ends inside the file: what lies before the cut is kept.
class SaveCutShort : public SaveDoubt {};

TEST_P(SaveCutShort, KeepsTheFilesBeginning) {
    const TCase& c = GetParam();
    const int64_t cut = sectorOf(c.from, c.length);
    ASSERT_GT(cut, 0);
    TMount m = mount({}, static_cast<uint64_t>(cut));
    ASSERT_NE(m.volume, nullptr);
    std::vector<uint8_t> buffer(1 << 20);
    TSaveParams params(buffer.data(), static_cast<int64_t>(buffer.size()), 0);
    std::vector<uint8_t> written;
    save(m, params, written);
    EXPECT_TRUE(params.NotSavedFiles.empty());
    ASSERT_EQ(params.IncompleteFiles.size(), 1u);
    EXPECT_EQ(params.IncompleteFiles[0].Reason,
              "only " + std::to_string(c.from) + " of " + std::to_string(original.size()) +
                  " bytes could be read: the rest of its data lies past the end of the medium");
    EXPECT_EQ(written, std::vector<uint8_t>(original.begin(), original.begin() + c.from));
}

// The cut is made 12,288 bytes into the file.
const TCase kHfsCase{"hfsplus", "hfsplus", "hfsx.img", fsHFS, registerHFSFileSystem,
                     "big.bin", 12288,     4096};

INSTANTIATE_TEST_SUITE_P(Hfs, SaveCutShort, ::testing::Values(kHfsCase),
                         [](const ::testing::TestParamInfo<TCase>& info) {
                             return std::string(info.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(
    Readers, SaveDoubt,
    ::testing::Values(TCase{"exfat", "exfat", "exfat.img", fsExFAT, registerExFATFileSystem,
                            "Docs/fragA.bin", 65536, 4096},
                      TCase{"ext2", "ext2", "ext2-4k.img", fsEXT2, registerEXT2FileSystem,
                            "docs/sub/deep/deep.bin", 8192, 4096},
                      kHfsCase,
                      TCase{"ntfs", "ntfs", "basic.img", fsNTFS, registerNTFSFileSystem,
                            "frag/fragmented.bin", 40960, 4096},
                      TCase{"iso9660", "iso9660", "primary.iso", fsISO, registerISOFileSystem,
                            "DOCS/NUMBERS.TXT", 16384, 2048},
                      TCase{"fat", "fat", "fat16.img", fsFAT, registerFATFileSystem,
                            "Fragmented_file.bin", 12288, 2048}),
    [](const ::testing::TestParamInfo<TCase>& info) { return std::string(info.param.name); });

namespace {

// The volume a scan puts its carved files on: the disk's bytes from 0.
class TCarvedVolume : public TVolume {
public:
    explicit TCarvedVolume(TDisk* disk) : TVolume("TCarvedVolume", disk, nullptr) {}
    bool isAllocationBlockUsed(int64_t) override { return false; }
};

}  // namespace

// A carved file, in one piece or in several, is read from the disk like the
// files of a volume: its unreadable sectors are named the same way.
TEST(SaveDoubtCarved, UnreadableSectorsOfACarvedFileAreNamed) {
    kvtest::TMemDisk disk(200);
    disk.failing = {50, 51, 120};
    TCarvedVolume volume(&disk);
    kvtest::TTempDir dir;
    std::vector<uint8_t> buffer(1 << 20);
    struct TCase {
        const char* name;
        std::vector<TDiskRun> runs;  // none: one run from sector 30
        const char* reason;
    };
    const TCase cases[] = {
        {"one run", {}, "2 sectors could not be read: bytes 10240-11263 are zeros"},
        {"two runs",
         {{30 * kSector, 24 * kSector}, {110 * kSector, 16 * kSector}},
         "3 sectors could not be read: bytes 10240-11263, 17408-17919 are zeros"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TRawVolumeItem item(std::string(c.name) + ".bin", &volume, 40 * kSector, 30 * kSector, 30);
        if (!c.runs.empty()) {
            item.setRuns(c.runs);
        }
        TSaveParams params(buffer.data(), static_cast<int64_t>(buffer.size()), 0);
        params.CurrentFolder = dir.path() + "/";
        params.DestinationFolder = params.CurrentFolder;
        item.saveItem(params);
        ASSERT_EQ(params.IncompleteFiles.size(), 1u);
        EXPECT_EQ(params.IncompleteFiles[0].Reason, c.reason);
        EXPECT_EQ(params.DoubtfulFiles, 1);
    }
}

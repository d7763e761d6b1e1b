// ZIP archives whose directory, found after their start, does not place
// their entries from that start: the scan read a deleted archive's last
// part with other bytes before it, or began at one of its members. Saved,
// they are named, and they count as found whole for no other file.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "carving/support_carving.h"
#include "carving/support_scandisks.h"

using namespace kvtest;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int64_t kKiB = 1024;
constexpr uint64_t kExtDisk = 4 * 1024 * kKiB;

const std::string kProse =
    "The quick brown fox jumps over the lazy dog. This is a plain text file with\n"
    "several lines of ordinary words, kept in a file of its own on the disk.\n";

Bytes Prose(size_t length) {
    std::string text;
    while (text.size() < length) {
        text += kProse;
    }
    text.resize(length);
    return {text.begin(), text.end()};
}

Bytes Head(const Bytes& bytes, int64_t count) {
    return {bytes.begin(), bytes.begin() + count};
}

Bytes Tail(const Bytes& bytes, int64_t from) {
    return {bytes.begin() + from, bytes.end()};
}

}  // namespace

// On an ext3 volume of 1 KiB blocks a deleted text's map leads from its
// 13th block to its last one, which lies among the bytes carved as one
// archive: a deleted archive's member headers (another file took its
// directory's blocks), that text block, then the last part of another
// archive with its directory, whose offsets put its base two blocks after
// where the first header lies. Carved from that first header through the
// directory, the archive is named; the text, whose map is right, is saved
// exact and unnamed (the archive's blocks do not count as found whole).
// An archive carved whole from its first entry stays unnamed.
TEST(ZipInPieces, AnArchiveHoldingBytesItsDirectoryDoesNotPlaceIsNamed) {
    constexpr uint32_t kText = 1100;  // the text's first block
    constexpr uint32_t kZip = 2000;   // where the carved archive starts
    constexpr uint32_t kWhole = 3000;
    const Bytes gone = StoredZip(8, 400, ".dat");
    const Bytes last = StoredZip(12, 600);
    const Bytes whole = StoredZip(6, 700);
    Bytes text = Prose(13 * kKiB + 300);
    const Bytes textEnd(text.end() - 300, text.end());
    TSparseDisk disk(kExtDisk);
    disk.Plant(kKiB, Ext3Superblock(kExtDisk));
    disk.Plant(int64_t{kText} * kKiB, Head(text, 12 * kKiB));
    disk.Plant(int64_t{kText + 12} * kKiB, Ext3BlockMap({kText + 13, kZip + 2}));
    disk.Plant(int64_t{kText + 13} * kKiB, Bytes(text.begin() + 12 * kKiB, text.end() - 300));
    disk.Plant(int64_t{kZip} * kKiB, Head(gone, 2 * kKiB));
    disk.Plant(int64_t{kZip + 2} * kKiB, textEnd);
    disk.Plant(int64_t{kZip + 3} * kKiB, Tail(last, kKiB));
    disk.Plant(int64_t{kWhole} * kKiB, whole);
    TCarvingHarness h(&disk, kv::builtinStreamAnalysers(), kv::ropt_TextAnalyser);
    h.Scan();
    kv::TRawVolumeItem* zip = h.FindAt(int64_t{kZip} * kKiB);
    ASSERT_NE(zip, nullptr);
    EXPECT_NE(zip->getBroken().find("its directory lies 2048 bytes further from its start than "
                                    "its end record says"),
              std::string::npos)
        << zip->getSize() << " bytes, named \"" << zip->getBroken() << "\"";
    kv::TRawVolumeItem* saved = h.FindAt(int64_t{kText} * kKiB);
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->getBroken(), "");
    EXPECT_TRUE(ItemBytes(*saved) == text) << saved->getSize() << " bytes";
    kv::TRawVolumeItem* kept = h.FindAt(int64_t{kWhole} * kKiB);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->getBroken(), "");
    EXPECT_TRUE(ItemBytes(*kept) == whole) << kept->getSize() << " bytes";
}

// An archive whose first sectors are gone, found at a member's header at a
// sector boundary: its entries lead to its directory, which places its
// first entry before that start. It is named; the archive right after it,
// found at its own first entry, is not.
TEST(ZipInPieces, AnArchiveFoundAtOneOfItsMembersIsNamed) {
    const Bytes zip = StoredZip(8, 500);
    // Its fourth entry's header begins a sector: the three before it are
    // gone (zeros).
    constexpr int64_t kEntry = 3 * (30 + 10 + 500);
    constexpr int64_t kAt = 64 * 512;
    const Bytes rest = Tail(zip, kEntry);
    const int64_t next = kAt + static_cast<int64_t>((rest.size() + 511) / 512 * 512);
    TSparseDisk disk(256 * 512);
    disk.Plant(kAt, rest);
    disk.Plant(next, zip);
    TCarvingHarness h(&disk);
    h.Scan();
    kv::TRawVolumeItem* tail = h.FindAt(kAt);
    ASSERT_NE(tail, nullptr);
    EXPECT_NE(tail->getBroken().find("its directory places its first entry 1620 bytes before "
                                     "its start"),
              std::string::npos)
        << tail->getSize() << " bytes, named \"" << tail->getBroken() << "\"";
    kv::TRawVolumeItem* whole = h.FindAt(next);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(whole->getBroken(), "");
    EXPECT_TRUE(ItemBytes(*whole) == zip);
}

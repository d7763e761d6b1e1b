// Damaged and hostile directory records, hand-made: every case ends the
// listing or the read cleanly (under the sanitizers), never loops.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fs/iso9660/isoanalyser.h"
#include "fs/iso9660/isovolume.h"
#include "fs/iso9660/support_iso.h"
#include "support/items.h"

using namespace kv;
using namespace kvtest;

namespace {

// Builds small ISO images in memory with malformed or misleading directory records and checks what
// the reader makes of them. HostileImage lays out the descriptors, the root directory and one
// block of file data. RootNames mounts such an image and returns the root's names for the tests
// that need only the listing; the others open the disk and then mount or parse it themselves. The
// disk has to be open before either step, and items are used only until it is closed.
constexpr uint32_t kRoot = 20;
constexpr uint32_t kSub = 21;
constexpr uint32_t kData = 22;
constexpr uint8_t kDir = 2;

// Built by count, since the literal "\0" alone would convert to an empty string and give an
// identifier length of 0 instead of 1.
const std::string kDot(1, '\0');
const std::string kDotDot(1, '\1');

// A primary descriptor at block 16 whose root directory (one block at
// kRoot) holds "." and ".." and then the given records; block kData holds
// "content".
std::vector<uint8_t> HostileImage(const std::vector<std::vector<uint8_t>>& records,
                                  uint32_t blocks = 24) {
    std::vector<uint8_t> image(static_cast<size_t>(blocks) * kIsoBlock, 0);
    uint8_t* primary = &image[16 * kIsoBlock];
    primary[0] = 1;
    std::memcpy(primary + 1, "CD001", 5);
    std::memcpy(primary + 40, "HOSTILE", 7);
    // The root's own record sits inside the descriptor at byte 156 and takes 34 bytes: 33 fixed
    // ones and the one-byte identifier.
    PutBytes(image, 16 * kIsoBlock + 156, IsoRecord(kRoot, kIsoBlock, kDir, kDot));
    // Type 255 ends the descriptor list right after the primary one, so no Joliet tree is offered.
    image[17 * kIsoBlock] = 255;
    std::memcpy(&image[17 * kIsoBlock + 1], "CD001", 5);
    size_t at = kRoot * kIsoBlock;
    // The root has no parent, so its ".." names the root itself.
    for (const auto& r :
         {IsoRecord(kRoot, kIsoBlock, kDir, kDot), IsoRecord(kRoot, kIsoBlock, kDir, kDotDot)}) {
        PutBytes(image, at, r);
        at += r.size();
    }
    // Records are packed without gaps and must fit in the root's one block; more than that would
    // spill into block kSub. The zeros left after the last one mark the end.
    for (const auto& r : records) {
        PutBytes(image, at, r);
        at += r.size();
    }
    std::memcpy(&image[kData * kIsoBlock], "content", 7);
    return image;
}

std::vector<std::string> RootNames(const std::vector<uint8_t>& image) {
    TIsoBytesDisk disk(image, 2048);
    TISOVolume volume(&disk, nullptr);
    std::vector<std::string> names;
    // A failed mount returns a marker name, so it can't pass for an empty directory.
    if (!disk.open(false) || !volume.mount(true)) {
        return {"<no mount>"};
    }
    LoadChildren(volume.getRootItem());
    for (uint32_t i = 0; i < volume.getRootItem()->getChildCount(true); ++i) {
        names.push_back(volume.getRootItem()->getChild(i, true)->getName());
    }
    disk.close();
    return names;
}

}  // namespace

TEST(IsoHostile, BadRecordsEndTheListingWithTheItemsBefore) {
    const auto good = IsoRecord(kData, 7, 0, "A.TXT;1");
    std::vector<uint8_t> shortRecord = IsoRecord(kData, 7, 0, "B.TXT;1");
    shortRecord[0] = 20;  // shorter than the fixed fields
    std::vector<uint8_t> orders = IsoRecord(kData, 7, 0, "C.TXT;1");
    // Byte 6 is the highest byte of the big-endian copy: it now says 16777238 while the
    // little-endian copy still says 22.
    orders[6] ^= 1;  // big-endian extent differs
    std::vector<uint8_t> longId = IsoRecord(kData, 7, 0, "D.TXT;1");
    // The record is 40 bytes long, but 33 + 200 would reach byte 233.
    longId[32] = 200;  // identifier longer than the record
    // Two of the bad records keep their true length of 40, so a parser that merely skipped them
    // would land exactly here and list Z.TXT. Its absence shows that the listing stops.
    const auto after = IsoRecord(kData, 7, 0, "Z.TXT;1");
    struct Case {
        const char* name;
        std::vector<uint8_t> bad;
    };
    for (const Case& c : {Case{"short record", shortRecord}, Case{"byte orders", orders},
                          Case{"identifier length", longId}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RootNames(HostileImage({good, c.bad, after})), std::vector<std::string>{"A.TXT"});
    }
}

TEST(IsoHostile, NamesFromTheMediumAreNoPathParts) {
    // Two real dots, unlike kDotDot's single byte 1, so this is an ordinary name that happens to
    // spell the parent directory.
    const auto dots = IsoRecord(kData, 7, 0, "..");
    const auto slash = IsoRecord(kData, 7, 0, "A/B\x01");
    // The slash and the control byte each become an underscore, and ".." gets one in front.
    EXPECT_EQ(RootNames(HostileImage({dots, slash})), (std::vector<std::string>{"_..", "A_B_"}));
}

TEST(IsoHostile, ExtentPastTheEndReadsNothing) {
    const auto far = IsoRecord(1000000, 4096, 0, "FAR.BIN;1");
    const auto tail = IsoRecord(23, 4096, 0, "TAIL.BIN;1");  // second block beyond the disk
    TIsoBytesDisk disk(HostileImage({far, tail}), 2048);
    TISOVolume volume(&disk, nullptr);
    ASSERT_TRUE(disk.open(false));
    ASSERT_TRUE(volume.mount(true));
    std::vector<uint8_t> buffer(4096, 0xEE);
    TVolumeItem* farItem = FindItem(volume.getRootItem(), "FAR.BIN");
    ASSERT_NE(farItem, nullptr);
    EXPECT_EQ(farItem->readFileAt(buffer.data(), 4096, 0), 0);
    TVolumeItem* tailItem = FindItem(volume.getRootItem(), "TAIL.BIN");
    ASSERT_NE(tailItem, nullptr);
    // The block on the disk reads; the one past its end is not the file's.
    EXPECT_EQ(tailItem->getSize(), 2048);
    EXPECT_TRUE(tailItem->hasStatus(SIZE_CUT));
    // The memory disk fills blocks past its bytes with zeros without failing, so a result of 4096
    // would mean zeros passed off as file data.
    EXPECT_EQ(tailItem->readFileAt(buffer.data(), 4096, 0), 2048);
    EXPECT_EQ(farItem->getSize(), 0);
    disk.close();
}

TEST(IsoHostile, DirectoryThatHoldsItselfOrAnAncestorEnds) {
    std::vector<uint8_t> image = HostileImage(
        {IsoRecord(kRoot, kIsoBlock, kDir, "SELF"), IsoRecord(kSub, kIsoBlock, kDir, "SUB")});
    // HostileImage leaves block kSub zeroed, so SUB's directory is written here, with BACK leading
    // up to the root again.
    size_t at = kSub * kIsoBlock;
    for (const auto& r :
         {IsoRecord(kSub, kIsoBlock, kDir, kDot), IsoRecord(kRoot, kIsoBlock, kDir, kDotDot),
          IsoRecord(kRoot, kIsoBlock, kDir, "BACK"), IsoRecord(kData, 7, 0, "F.TXT;1")}) {
        PutBytes(image, at, r);
        at += r.size();
    }
    TIsoBytesDisk disk(image, 2048);
    TISOVolume volume(&disk, nullptr);
    ASSERT_TRUE(disk.open(false));
    ASSERT_TRUE(volume.mount(true));
    std::map<std::string, TVolumeItem*> tree;
    CollectTree(volume.getRootItem(), "", tree);
    std::vector<std::string> paths;
    for (const auto& [path, item] : tree) {
        paths.push_back(path);
    }
    // SELF and SUB/BACK are left out altogether, not shown as empty folders. The map sorts by
    // path, which fixes the order compared here.
    EXPECT_EQ(paths, (std::vector<std::string>{"SUB", "SUB/F.TXT"}));
    EXPECT_EQ(ItemMd5(*tree["SUB/F.TXT"]), Md5Hex("content", 7));
    disk.close();
}

TEST(IsoHostile, ScanParseOfADirectoryWithAHugeLengthStaysBounded) {
    // 64 blocks leave 43 after the root's, room for a parser that trusts the length to run on.
    std::vector<uint8_t> image = HostileImage({IsoRecord(kData, 7, 0, "A.TXT;1")}, 64);
    // "." claims 4 GiB: the parser stops at the next directory start or the
    // disk's end.
    PutBytes(image, kRoot * kIsoBlock, IsoRecord(kRoot, 0xFFFFFFFFu, kDir, kDot));
    TIsoBytesDisk disk(image, 2048);
    ASSERT_TRUE(disk.open(false));
    TISOItemList list;
    // Parses straight from byte 40960 without a mount, so the length in "." counts here, not the
    // one in the descriptor.
    EXPECT_TRUE(TISOAnalyser::parseDir(&disk, list, 0, kRoot * kIsoBlock));
    // Neither "." nor ".." becomes an item, and the "content" bytes in block kData are not taken
    // for a record.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->getName(), "A.TXT");
    disk.close();
}

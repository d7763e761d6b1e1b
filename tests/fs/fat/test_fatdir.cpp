// The directory parser and its entry tests, on directories written byte by
// byte into a small FAT12 volume.
#include <gtest/gtest.h>

#include "foundation/datetimeext.h"
#include "fs/fat/support_fat.h"

using namespace kv;
using namespace kvtest;

namespace {

// Lays a name out as it stands on disk: the long-name parts first, the short entry they belong to
// last. The parts carry a checksum of the short name's bytes; with goodChecksum false it is one
// too high, so the parts no longer match the entry they precede.
std::vector<TEntry> withLong(const std::u16string& longName, const std::string& name11,
                             uint8_t attr, uint32_t cluster, uint32_t size,
                             bool goodChecksum = true) {
    TEntry shortEntry = ShortEntry(name11, attr, cluster, size);
    uint8_t sum = ShortNameChecksum(shortEntry.data());
    std::vector<TEntry> entries = LongEntries(longName, goodChecksum ? sum : uint8_t(sum + 1));
    entries.push_back(shortEntry);
    return entries;
}

// Works on its own copy and marks each entry of the run, long-name parts included. In a short
// entry the mark overwrites the first character, which is why SHORT.TXT is later looked up as
// _HORT.TXT.
std::vector<TEntry> deleted(std::vector<TEntry> entries) {
    for (TEntry& e : entries) {
        e[0] = 0xE5;
    }
    return entries;
}

// Loads the folder, then indexes its items by shown name. Two items with the same name would fall
// together in the map, so its size counts distinct names. The pointers are borrowed from the
// volume tree and must not be used once that tree is replaced.
std::map<std::string, TFATVolumeItem*> children(TVolumeItem* folder) {
    folder->addChildren(0, 0);
    std::map<std::string, TFATVolumeItem*> items;
    for (uint32_t i = 0; i < folder->getChildCount(true); ++i) {
        auto* item = dynamic_cast<TFATVolumeItem*>(folder->getChild(i, true));
        items[item->getName()] = item;
    }
    return items;
}

// Tests first add all their entries, then mount. The image is handed over only in listRoot, so an
// entry added afterwards shows up only after another mount.
class FATDirectory : public ::testing::Test {
protected:
    // Writes entries one after the other into the root.
    void add(const std::vector<TEntry>& entries) {
        tiny.putRoot(slot, entries);
        slot += static_cast<uint32_t>(entries.size());
    }
    // Mounts the image as it stands now and replaces the earlier mount in m, so a second call
    // leaves the items of the first one behind.
    std::map<std::string, TFATVolumeItem*> listRoot() {
        m = MountBytes(tiny.image);
        EXPECT_TRUE(m.ok);
        return children(m.root());
    }

    // 400 data clusters, numbered 2 to 401; the tests of cluster bounds count on this.
    TTinyFat tiny{400};
    // Next free root slot. It moves on by the number of entries written, so no gap arises that
    // would read as the end of the directory.
    uint32_t slot = 0;
    // Kept in the fixture so that the item pointers and the volume can still be examined after
    // listRoot returns.
    TMounted m;
};

// Windows NT and later, Linux and mtools keep a name such as "numbers.txt"
// in a short entry alone, marking the lower-case base (byte 12, bit 3) and
// extension (bit 4).
TEST_F(FATDirectory, ShortNamesHonourTheLowerCaseFlags) {
    // Cluster and size are 0, so only the name, the attribute and the flag byte can affect the
    // outcome.
    auto flagged = [](const std::string& name11, uint8_t flags, uint8_t attr = 0x20) {
        TEntry e = ShortEntry(name11, attr, 0, 0);
        e[12] = flags;
        return e;
    };
    add({flagged("NUMBERS TXT", 0x18)});
    add({flagged("README  TXT", 0x08)});
    add({flagged("MAKEFILEMK ", 0x10)});
    add({flagged("PLAIN   TXT", 0x00)});
    add({flagged("M\x81SIK   TXT", 0x18)});  // only A to Z change
    add({flagged("MYDIR      ", 0x08, 0x10)});
    // The flags still apply to a deleted entry: the mark replaces the G, and the rest is lowered
    // to give _one.bin.
    std::vector<TEntry> gone = deleted({flagged("GONE    BIN", 0x18)});
    add(gone);
    add({flagged("LABEL      ", 0x18, 0x08)});  // a label has no case flags
    auto items = listRoot();
    EXPECT_TRUE(items.count("numbers.txt"));
    EXPECT_TRUE(items.count("readme.TXT"));
    EXPECT_TRUE(items.count("MAKEFILE.mk"));
    EXPECT_TRUE(items.count("PLAIN.TXT"));
    EXPECT_TRUE(items.count("m\u00fcsik.txt"));
    // An assertion that stops the test, because operator[] on the next line would insert a null
    // pointer for a missing name and then dereference it.
    ASSERT_TRUE(items.count("mydir"));
    EXPECT_TRUE(items["mydir"]->isContainer());
    EXPECT_TRUE(items.count("_one.bin"));
    EXPECT_EQ(m.volume->getName(), "LABEL");
}

// Nine files go in and nine must come out, each under the name that wins: the long one if its
// checksum fits, else the short one. Blanks in a long name come out as underscores. One long-name
// entry holds 13 characters, so three hold 39 and a 40th forces a fourth.
TEST_F(FATDirectory, NamesFromShortAndLongEntries) {
    add({ShortEntry("README  TXT", 0x20, 2, 10)});
    add({ShortEntry("NOEXT", 0x20, 0, 0)});
    add(withLong(u"Long-name.text", "LONG-N~1TEX", 0x20, 0, 0));
    add(withLong(u"Wrong-checksum.txt", "WRONG-~1TXT", 0x20, 0, 0, false));
    add(withLong(u"Is unicode \u00e9\u4e2d.txt", "ISUNIC~1TXT", 0x20, 0, 0));
    add({ShortEntry("M\x81SIK   TXT", 0x20, 0, 0)});  // code page 850: u with umlaut
    add(withLong(u"a/b\\c", "AB~1", 0x20, 0, 0));
    // Only the first dot is replaced, which gives "_.".
    add(withLong(u"..", "DOTDOT", 0x20, 0, 0));
    // A name of 40 characters needs four long-name entries.
    add(withLong(u"A name that needs four long-name entries", "ANAMET~1", 0x20, 0, 0));
    auto items = listRoot();
    EXPECT_EQ(items.size(), 9u);
    EXPECT_TRUE(items.count("README.TXT"));
    EXPECT_TRUE(items.count("NOEXT")) << "no dot without an extension";
    EXPECT_TRUE(items.count("Long-name.text"));
    EXPECT_TRUE(items.count("WRONG-~1.TXT")) << "a long name of another entry is dropped";
    EXPECT_TRUE(items.count("Is_unicode_\u00e9\u4e2d.txt"));
    EXPECT_TRUE(items.count("M\u00fcSIK.TXT"));
    EXPECT_TRUE(items.count("a_b_c")) << "no name holds a path delimiter";
    EXPECT_TRUE(items.count("_.")) << "\"..\" is never a name";
    EXPECT_TRUE(items.count("A_name_that_needs_four_long-name_entries"));
}

// A long name ends at its first 0 character, also when the characters after
// it (in the same group, a later group or a later entry) are not 0; mtools
// and The Sleuth Kit show such a name the same way.
TEST_F(FATDirectory, LongNameEndsAtItsFirstNulCharacter) {
    using namespace std::string_literals;
    // The s suffix keeps the whole literal. Without it the string would be built from a pointer
    // and stop at the first 0, and the characters after it would never reach the image.
    add(withLong(u"nul\0ame.txt"s, "NULAME  TXT", 0x20, 0, 0));
    // 16 characters precede the 0, so it falls in the second long-name entry, as its fourth
    // character. The blank before it survives as the trailing underscore.
    add(withLong(u"second part has \0 in it.txt"s, "SECOND~1TXT", 0x20, 0, 0));
    add(withLong(u"\0nothing left"s, "NOTHIN~1TXT", 0x20, 0, 0));
    add(deleted(withLong(u"gone\0 and more"s, "GONEAN~1   ", 0x20, 3, 10)));
    auto items = listRoot();
    EXPECT_TRUE(items.count("nul"));
    EXPECT_TRUE(items.count("second_part_has_"));
    EXPECT_TRUE(items.count("NOTHIN~1.TXT")) << "an empty long name leaves the short one";
    EXPECT_TRUE(items.count("gone"));
    EXPECT_EQ(items.size(), 4u);
}

TEST_F(FATDirectory, DeletedEntries) {
    add(deleted(withLong(u"Gone file.txt", "GONEFI~1TXT", 0x20, 3, 100)));
    add(deleted({ShortEntry("SHORT   TXT", 0x20, 4, 100)}));
    // The literal is split because a hex escape takes every hex digit that follows: unsplit, the A
    // of ANJI would become part of the escape.
    TEntry kanji = ShortEntry(
        "\x05"
        "ANJI   TXT",
        0x20, 5, 100);
    add({kanji});
    auto items = listRoot();
    ASSERT_EQ(items.size(), 3u);
    // A deleted entry takes its long name whatever the checksum says (its
    // first byte changed the short name's checksum).
    ASSERT_TRUE(items.count("Gone_file.txt"));
    EXPECT_TRUE(items["Gone_file.txt"]->hasStatus(DELETED));
    ASSERT_TRUE(items.count("_HORT.TXT"));
    EXPECT_TRUE(items["_HORT.TXT"]->hasStatus(DELETED));
    // 0x05 stands for a live name beginning with the byte 0xE5.
    ASSERT_TRUE(items.count("_ANJI.TXT"));
    EXPECT_FALSE(items["_ANJI.TXT"]->hasStatus(DELETED));

    // A volume that does not list deleted entries.
    m = MountBytes(tiny.image);
    // Must be set between mounting and the first listing, since children() is what loads the
    // entries. Of the three entries only the live _ANJI.TXT is left.
    m.volume->parseDeleted = false;
    EXPECT_EQ(children(m.root()).size(), 1u);
}

TEST_F(FATDirectory, GatheringOfLongNames) {
    // Entries with reserved attribute bits between the parts are skipped
    // without breaking the name.
    std::vector<TEntry> kept = withLong(u"Kept long name here.txt", "KEPTLO~1TXT", 0x20, 0, 0);
    // Attribute 0xE0 sets the two top bits, which are reserved, along with the archive bit.
    TEntry reserved = ShortEntry("RESERVEDXXX", 0xE0, 0, 0);
    // The name has 23 characters and so two long-name parts; position 1 lies between them.
    kept.insert(kept.begin() + 1, reserved);
    add(kept);
    // An invalid short entry between them loses the long name.
    std::vector<TEntry> lost = withLong(u"Lost long name.txt", "LOSTLO~1TXT", 0x20, 0, 0);
    // The place before the last element is after the final long-name part and before its short
    // entry. The blank inside BAD NAME makes the inserted entry invalid, and LOSTLO~1.TXT is then
    // listed by its short name.
    lost.insert(lost.end() - 1, ShortEntry("BAD NAMETXT", 0x20, 0, 0));
    add(lost);
    auto items = listRoot();
    EXPECT_TRUE(items.count("Kept_long_name_here.txt"));
    EXPECT_TRUE(items.count("LOSTLO~1.TXT"));
    EXPECT_FALSE(items.count("RESERVEDXXX"));
    EXPECT_EQ(items.size(), 2u);
}

// Each bad entry has a single fault, and valid ones follow it, so the listing must step over a bad
// entry and not stop there. Only GOOD.TXT and LASTCL.TXT remain; the label goes to the volume and
// is not listed.
TEST_F(FATDirectory, InvalidEntriesAreSkipped) {
    add({ShortEntry("GOOD    TXT", 0x20, 2, 1)});
    add({ShortEntry("FOLDER", 0x10, 3, 512)});  // a folder with a size
    add({ShortEntry("BADDATE TXT", 0x20, 0, 0, DosDate(2021, 13, 1))});
    // 0xFFFF unpacks to 31 hours, 63 minutes and 62 seconds, all out of range.
    add({ShortEntry("BADTIME TXT", 0x20, 0, 0, DosDate(), 0xFFFF)});
    add({ShortEntry("FARAWAY TXT", 0x20, 403, 1)});  // past cluster 401
    add({ShortEntry("LASTCL  TXT", 0x20, 401, 1)});  // the last cluster
    add({ShortEntry("A*B     TXT", 0x20, 0, 0)});
    add({ShortEntry("LABEL      ", 0x08, 0, 0)});
    auto items = listRoot();
    EXPECT_EQ(items.size(), 2u);
    EXPECT_TRUE(items.count("GOOD.TXT"));
    EXPECT_TRUE(items.count("LASTCL.TXT"));
    EXPECT_EQ(m.volume->getName(), "LABEL") << "a label entry names the volume";
}

TEST_F(FATDirectory, FieldsAndPlacesOfEntries) {
    const uint16_t date = DosDate(2022, 3, 4);
    TEntry file = ShortEntry("FILE    BIN", 0x21, 7, 1234, date, DosTime(5, 6, 8));
    // Bytes 18 and 19 hold the last access date. It is one day after the modification date, so a
    // mix-up of the two fields would show.
    kv::PutLE16(&file[18], DosDate(2022, 3, 5));
    kv::PutLE16(&file[16], 0);  // no creation date
    add({file});
    // A folder at cluster 5 whose directory goes on in cluster 6.
    add({ShortEntry("SUB", 0x10, 5, 0)});
    tiny.setFat(5, 6);
    tiny.setFat(6, 0xFFF);
    tiny.putDir(5, 0, {ShortEntry(".", 0x10, 5, 0), ShortEntry("..", 0x10, 0, 0)});
    // Fills slots 2 to 15, the rest of the 16 in this cluster. A free slot would read as the end
    // of the directory, and cluster 6 would never be reached.
    for (uint32_t i = 2; i < 16; ++i) {
        tiny.putDir(5, i, {ShortEntry("F" + std::to_string(i), 0x20, 0, 0)});
    }
    tiny.putDir(6, 0, {ShortEntry("SECOND  TXT", 0x20, 0, 9)});

    auto items = listRoot();
    TFATVolumeItem* f = items.at("FILE.BIN");
    EXPECT_EQ(f->getDateModified(), DateTimePartsToUnix(4, 3, 2022, 5, 6, 8));
    // The entry stores a date without a time for the last access, and the item reports it as noon.
    EXPECT_EQ(f->getDateLastAccess(), DateTimePartsToUnix(5, 3, 2022, 12, 0, 0));
    EXPECT_EQ(f->getDateCreated(), 0u) << "no date stored, none shown";
    EXPECT_EQ(f->getSize(), 1234);
    EXPECT_EQ(f->getFirstDataCluster(), 7);
    EXPECT_EQ(f->getID(), 7);
    EXPECT_EQ(f->dirCluster, 0u) << "the root's start cluster";
    EXPECT_EQ(f->getAttributesText(), "(33) , Read only, Archive");
    EXPECT_EQ(f->getFSEntryOffset(), static_cast<int64_t>(tiny.rootOffset()));
    // A FAT12 entry takes one and a half bytes, and the FAT begins at byte 512. Entry 7 thus
    // starts at 512 + 7 + 3 = 522.
    EXPECT_EQ(f->getFSChainStart(), 512 + 7 + 7 / 2);
    // Data clusters are numbered from 2, so cluster 7 lies five clusters, here five sectors, into
    // the data area.
    EXPECT_EQ(f->getFirstDataBlock(), tiny.dataSector() + 5);

    TFATVolumeItem* sub = items.at("SUB");
    auto inSub = children(sub);
    // 14 files from cluster 5 and one from cluster 6; the entries "." and ".." are not listed.
    EXPECT_EQ(inSub.size(), 15u) << "both clusters of the directory";
    TFATVolumeItem* second = inSub.at("SECOND.TXT");
    // Stays the folder's start cluster, although the entry itself lies in cluster 6.
    EXPECT_EQ(second->dirCluster, 5u);
    EXPECT_EQ(second->getParentID(), 5);
    EXPECT_EQ(second->getAttributesText(), "(32) , Archive");
    // The entry offset points at the entry, in the directory's second cluster.
    const int64_t at = second->getFSEntryOffset();
    EXPECT_EQ(at, static_cast<int64_t>(tiny.clusterOffset(6)));
    EXPECT_EQ(std::memcmp(tiny.image.data() + at, "SECOND  TXT", 11), 0);
}

TEST(FATEntries, ShortNameTexts) {
    struct Row {
        const char* raw;
        bool withDot;
        const char* text;
    };
    // Without the dot, base and extension are joined directly, as a volume label needs, and inner
    // blanks vanish too: "MY DISK" gives MYDISK. A leading 0xE5 and control characters each become
    // an underscore.
    const Row rows[] = {
        {"FOO     BAR", true, "FOO.BAR"},    {"FOO     BAR", false, "FOOBAR"},
        {"FOO        ", true, "FOO"},        {"MY DISK    ", false, "MYDISK"},
        {"\xE5OO     TXT", true, "_OO.TXT"}, {"A\x01      TXT", true, "A_.TXT"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(ShortNameToText(reinterpret_cast<const uint8_t*>(r.raw), r.withDot), r.text)
            << r.raw;
    }
}

TEST(FATEntries, ShortNameValidity) {
    struct Row {
        const char* raw;
        bool valid;
    };
    // Blanks may only pad the end of the base or of the extension; a leading or inner one makes
    // the name invalid. A leading dot is allowed in the two folder entries "." and ".." alone.
    // Lower-case letters pass, as do 0xE5 and 0x05 as first byte.
    const Row rows[] = {
        {"README  TXT", true},
        {".          ", true},
        {"..         ", true},
        {".X         ", false},
        {" README TXT", false},
        {"READ ME TXT", false},
        {"README  T X", false},
        {"A?B     TXT", false},
        {"A|B     TXT", false},
        {"A\x1F"
         "B     TXT",
         false},
        {"\xE5"
         "EAD    TXT",
         true},
        {"\x05"
         "EAD    TXT",
         true},
        {"abc     txt", true},
    };
    for (const Row& r : rows) {
        TEntry e = ShortEntry(r.raw, 0x20, 0, 0);
        uint32_t blanks = 0;
        EXPECT_EQ(isValidShortName(e.data(), blanks), r.valid) << r.raw;
    }
    TEntry e = ShortEntry("AB      C  ", 0x20, 0, 0);
    uint32_t blanks = 0;
    EXPECT_TRUE(isValidShortName(e.data(), blanks));
    // Six blanks pad the base AB and two pad the extension C.
    EXPECT_EQ(blanks, 8u);
}

TEST(FATEntries, DateAndTimeFaultCodes) {
    struct Row {
        int offset;
        uint16_t value;
        uint32_t code;
    };
    // Times pack hours, minutes and half seconds into 5, 6 and 5 bits, so the value 30 means 60
    // seconds. Dates hold the month above a 5-bit day. The row with 15 << 5 has a bad month and
    // day 0 and yields the day's code 10, so the day is judged first. An all-zero time or creation
    // date is no fault.
    const Row rows[] = {
        {22, 30, 1}, {22, 60 << 5, 2}, {22, 24 << 11, 3}, {24, 1 << 5, 4},   {24, (13 << 5) | 1, 5},
        {24, 1, 5},  {14, 31, 7},      {14, 63 << 5, 8},  {14, 31 << 11, 9}, {16, 15 << 5, 10},
        {16, 1, 11}, {18, 2 << 5, 12}, {18, 3, 13},       {22, 0, 0},        {16, 0, 0},
    };
    for (const Row& r : rows) {
        // A fresh entry for each row, so that the patched field is its only fault.
        TEntry e = ShortEntry("X", 0x20, 0, 0);
        kv::PutLE16(&e[r.offset], r.value);
        EXPECT_EQ(checkEntryDateTime(e.data()), r.code) << r.offset << " " << r.value;
    }
}

TEST(FATEntries, LongNameEntryValidity) {
    auto entryOf = [](const std::u16string& text) { return LongEntries(text, 0).front(); };
    EXPECT_TRUE(isValidLFNEntry(entryOf(u"plain.txt").data()));
    EXPECT_FALSE(isValidLFNEntry(entryOf(u"what?.txt").data()));
    EXPECT_TRUE(isValidLFNEntry(entryOf(u"\U0001F600.txt").data())) << "a surrogate pair";
    EXPECT_FALSE(isValidLFNEntry(entryOf(u"a\xD800z.txt").data())) << "a lone high half";
    EXPECT_FALSE(isValidLFNEntry(entryOf(u"a\xDC00z.txt").data())) << "a lone low half";
    // A pair split between two parts of a name: the first part ends with
    // the high half, the next begins with the low half.
    std::u16string split = u"123456789012\U0001F600";
    std::vector<TEntry> parts = LongEntries(split, 0);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_TRUE(isValidLFNEntry(parts[0].data()));
    EXPECT_TRUE(isValidLFNEntry(parts[1].data()));
}

TEST(FATEntries, DirectoryTestCodes) {
    // The rest of the 512 bytes stays zero, so the slot after the last entry reads as the end of
    // the directory. At most 16 entries fit.
    auto buffer = [](const std::vector<TEntry>& entries) {
        std::vector<uint8_t> b(512, 0);
        for (size_t i = 0; i < entries.size(); ++i) {
            std::memcpy(b.data() + i * 32, entries[i].data(), 32);
        }
        return b;
    };
    const TEntry good = ShortEntry("GOOD    TXT", 0x20, 5, 1);
    // A long-name entry has 0 in the cluster field at byte 26; the 1 written there is its only
    // fault.
    TEntry lfnCluster = LongEntries(u"x", 0).front();
    kv::PutLE16(&lfnCluster[26], 1);
    struct Row {
        std::vector<TEntry> entries;
        uint32_t result;
    };
    // A result holds the fault code in its low byte and the slot of the faulty entry in the next
    // one: a bad long name in slot 2 gives 2 + 512 = 514. Code 7 means that no entry besides "."
    // and ".." was found.
    const Row rows[] = {
        {{good, good}, 0},
        {{}, 7},
        {{ShortEntry(".", 0x10, 5, 0), ShortEntry("..", 0x10, 0, 0)}, 7},
        {{ShortEntry(".", 0x10, 5, 0), ShortEntry("..", 0x10, 0, 0), good}, 0},
        {{good, lfnCluster}, 1 | (1 << 8)},
        {{good, good, LongEntries(u"a?", 0).front()}, 2 | (2 << 8)},
        {{good, ShortEntry("A B     TXT", 0x20, 0, 0)}, 3 | (1 << 8)},
        {{good, good, good, ShortEntry("X", 0x20, 0, 0, DosDate(2020, 0, 1))}, 4 | (3 << 8)},
        {{ShortEntry("FAR", 0x20, 1000, 0)}, 5},
        {{good, ShortEntry("RES", 0x60, 0, 0)}, 6 | (1 << 8)},
    };
    for (const Row& r : rows) {
        std::vector<uint8_t> b = buffer(r.entries);
        // The last argument bounds the cluster numbers: cluster 5 of the good entry passes, 1000
        // gives code 5.
        EXPECT_EQ(checkDirCluster(b.data(), 512, 100), r.result);
    }
}

}  // namespace

// The record layer on hand-made records in a small volume held in memory:
// the cases the standard tools never write (damaged and hostile structures,
// and layouts that need exact control). Every buffer the code reads is
// exactly sized, so the address sanitizer sees any read past a bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>

#include "fs/ntfs/ntfs_records.h"
#include "support_ntfs.h"

namespace test_ntfs_records_handmade {

namespace {

using kv::TFileRecord;
using kvtest::FileNameValue;
using kvtest::IndexEntry;
using kvtest::IndexRootValue;
using kvtest::IndxBlock;
using kvtest::LastEntry;
using kvtest::ListEntry;
using kvtest::Put16;
using kvtest::Put32;
using kvtest::Put64;
using kvtest::TRecordBuilder;
using Bytes = std::vector<uint8_t>;

// The volume holds 256 clusters of this size, numbers 0 to 255. Any run that reaches cluster 256
// or beyond therefore lies outside it.
constexpr uint32_t kClus = 4096;
// The $MFT takes clusters 200 to 215. Test data and index blocks must stay below 200, or they
// would overwrite records.
constexpr int64_t kMftLcn = 200;       // 16 clusters of $MFT: records 0..63
// Cluster 230 lies behind the $MFT's last cluster, 215, so a loose record never overwrites a
// numbered one.
constexpr size_t kLoose = 230 * 4096;  // where loose records are put

Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// A 1 MiB volume in memory with 4 KiB clusters; every byte of it holds a
// pattern until a test writes something there.
class MemVolume {
public:
    // The record size is set after PrepareParams so that the size the test asks for is the one
    // that stands. It must match the size given to TRecordBuilder: tests with 4096-byte records
    // pass 4096 to both.
    explicit MemVolume(uint32_t recordSize = 1024) : disk(1 << 20), vol(&disk) {
        vol.params.PrepareParams(4096, kClus, 1 << 20);
        vol.params.BytesPerFileRecord = recordSize;
        // A step of one cluster adds 31 to each byte, since 4096 * 7 is 0 modulo 256. As 31 is
        // odd, no two of the 256 clusters agree at any offset: cluster 10 starts with 55, cluster
        // 11 with 86. Data read from a wrong cluster therefore never compares equal.
        for (size_t i = 0; i < disk.data.size(); ++i) {
            disk.data[i] = static_cast<uint8_t>((i / kClus) * 31 + i * 7 + 1);
        }
    }

    // Nothing is checked here: at plus the number of bytes must stay within the 1 MiB of the disk.
    void put(size_t at, const Bytes& bytes) {
        std::copy(bytes.begin(), bytes.end(), disk.data.begin() + static_cast<ptrdiff_t>(at));
    }
    // Copies what the clusters hold at the time of the call, so bytes a test has put there before
    // show up in the result instead of the pattern.
    Bytes clusters(int64_t lcn, int64_t count) const {
        auto from = disk.data.begin() + lcn * kClus;
        return Bytes(from, from + count * kClus);
    }
    // Opens a record by its byte offset, so the volume needs no $MFT. Without a place of its own,
    // each call writes over the image of the call before; a test that opens several loose records
    // has to finish with one before it makes the next.
    std::unique_ptr<TFileRecord> loose(const Bytes& image, uint32_t mode = 0x0B,
                                       size_t at = kLoose) {
        put(at, image);
        return TFileRecord::CreateFromDiskOfs(&vol, static_cast<int64_t>(at), mode);
    }

    // A $MFT of 64 records at cluster kMftLcn, opened as the volume's $MFT.
    void makeMFT() {
        // The start cluster has to be set before record 0 is opened, because vol.mft does not
        // exist yet and cannot say where the record lies.
        vol.params.MetaMftStartLcn = kMftLcn;
        // The run header 0x21 announces one length byte and two offset bytes: 0x10 is 16 clusters,
        // 0x00C8 is cluster 200. The second offset byte is needed because offsets are signed and
        // 0xC8 alone would mean -56. 16 clusters of 4096 bytes give the size 65536.
        putRecord(0, TRecordBuilder()
                         .resident(0x30, FileNameValue(5, "$MFT", 3))
                         .nonResident(0x80, {0x21, 0x10, 0xC8, 0x00, 0x00}, 0, 15, 65536, 65536)
                         .build());
        vol.mft = TFileRecord::CreateFromMFTNo(&vol, 0, 0x13);
        // A failed ASSERT returns from makeMFT only, not from the test that called it.
        ASSERT_TRUE(vol.mft->isValid());
    }
    // Record n starts at 200 * 4096 + n * 1024, so record 40 is at byte 860160, the start of
    // cluster 210. The step of 1024 is fixed: use it only with the default record size and with
    // numbers 0 to 63.
    void putRecord(int64_t mftNo, const Bytes& image) {
        put(static_cast<size_t>(kMftLcn * kClus + mftNo * 1024), image);
    }

    // disk is declared before vol because vol is built with a pointer to it. Members are built in
    // this order and destroyed in reverse, so the disk outlives the volume.
    kvtest::TVecDisk disk;
    kvtest::TTestVolume vol;
};

Bytes ReadData(TFileRecord& record) {
    return kvtest::ReadAll(record);
}

// The whole unnamed data asked for in one read: the buffer as the read left
// it (filled with 0xEE before, so a byte it did not define shows) and the
// bytes it reports read before the first one it could not read.
struct TOneRead {
    Bytes data;
    // -1 is no possible count, so a read that never sets the value can be told from one that
    // reports 0 bytes.
    int64_t leading = -1;
    bool ok = false;
};
// Needs a record whose mainData is set. The size comes from boundedDataSize, so data that ends
// early because of its runs gives a shorter buffer, not a longer run of filler.
TOneRead ReadInOne(TFileRecord& record) {
    TOneRead r;
    const int64_t size = record.mainData->boundedDataSize();
    r.data.assign(static_cast<size_t>(size), 0xEE);
    int64_t position = 0;
    r.ok = record.readData(position, size, r.data.data(), r.data.size(), r.leading, true);
    return r;
}

// ---- Fixups ---------------------------------------------------------------------------

// A record whose $DATA value runs across the end of the first sector.
Bytes SpanningRecord(Bytes& value) {
    // In a 1024-byte record a value of 700 bytes starts at 324 at the latest and ends behind byte
    // 700, so it covers bytes 510 and 511 wherever it starts. Those two are the ones a fixup
    // replaces. The caller gets the expected bytes back through value.
    value.resize(700);
    for (size_t i = 0; i < value.size(); ++i) {
        value[i] = static_cast<uint8_t>(i * 13 + 5);
    }
    return TRecordBuilder().resident(0x30, FileNameValue(5, "f", 1)).resident(0x80, value).build();
}

// The value comes back whole only if the two bytes at 510 are restored from the update sequence
// array; on disk they hold the update sequence number.
TEST(NtfsRecordFixups, AppliedFromTheArray) {
    MemVolume m;
    Bytes value;
    auto record = m.loose(SpanningRecord(value), 0x13);
    ASSERT_TRUE(record->isValid());
    EXPECT_EQ(ReadData(*record), value);
}

// A 1024-byte record has two sectors, so three array entries count: the number itself and one word
// per sector. The record stays valid, and the word at 510 is replaced although it does not match
// the number.
TEST(NtfsRecordFixups, CountCutToSectorsAndSectorWordsReplacedUnchecked) {
    MemVolume m;
    Bytes value;
    Bytes image = SpanningRecord(value);
    Put16(image, 6, 10);  // more entries than sectors + 1
    image[510] = 0xAA;    // not the update sequence number
    image[511] = 0xAA;
    auto record = m.loose(image, 0x13);
    ASSERT_TRUE(record->isValid());
    EXPECT_EQ(ReadData(*record), value);
}

TEST(NtfsRecordFixups, ArrayOutsideTheRecordIsNotUsed) {
    MemVolume m;
    Bytes value;
    Bytes image = SpanningRecord(value);
    // 1020 + 3 * 2 is 1026, two bytes past the record. The array is then left alone as a whole,
    // but the record itself is still accepted.
    Put16(image, 4, 1020);  // 3 entries from 1020 on would end past 1024
    auto record = m.loose(image, 0x13);
    ASSERT_TRUE(record->isValid());
    const Bytes data = ReadData(*record);
    ASSERT_EQ(data.size(), value.size());
    // The sector's last word still holds the update sequence number.
    const size_t at = 510 - record->mainData->getValueOffset();
    // The update sequence number is 0x0042, stored low byte first. The pattern cannot produce 0x42
    // followed by 0x00, because neighbouring bytes of the value differ by 13.
    EXPECT_EQ(data[at], 0x42);
    EXPECT_EQ(data[at + 1], 0x00);
    EXPECT_NE(data, value);
}

// ---- Attribute walk ---------------------------------------------------------------------

TEST(NtfsRecordWalk, StopsAtEndMarkerBadTypeAndZeroLength) {
    MemVolume m;
    // The two stops test one thing each. This one has a sound length, so only its type can end the
    // walk; the other has the good type 0x80 but length 0, which would keep the walk at the same
    // place for ever.
    Bytes badType(24, 0);
    Put32(badType, 0, 0x200);
    Put32(badType, 4, 24);
    Bytes zeroLength(24, 0);
    Put32(zeroLength, 0, 0x80);
    for (const Bytes& stop : {badType, zeroLength}) {
        auto record = m.loose(TRecordBuilder()
                                  .resident(0x30, FileNameValue(5, "kept", 1))
                                  .raw(stop)
                                  .resident(0x80, Text("never read"))
                                  .build());
        // The stop does not spoil what came before it: one attribute was accepted, and that is
        // enough for a valid record.
        ASSERT_TRUE(record->isValid());
        EXPECT_EQ(record->getName(), "kept");
        EXPECT_EQ(record->mainData, nullptr);
        EXPECT_EQ(record->fAttributes.size(), 1u);
    }
}

// A record full up to an attribute header in its last bytes.
Bytes RecordEndingWith(const Bytes& lastHeader) {
    // The filler's value is sized so that the filler ends exactly where the last header begins.
    // With a 24-byte header fillTo is 1000; attributes start at 0x38, so the value gets 1000 - 56
    // - 24 = 920 bytes.
    TRecordBuilder b;
    const size_t fillTo = 1024 - lastHeader.size();
    b.resident(0x40, Bytes(fillTo - b.position() - 0x18, 0x11));
    // This helper returns a value, so it can use EXPECT but not ASSERT, which returns without one.
    EXPECT_EQ(b.position(), fillTo);
    b.raw(lastHeader);
    // The last header ends at byte 1024, which leaves no room for an end marker after it.
    return b.build(false);
}

TEST(NtfsRecordWalk, HeaderInTheLastBytesIsNotOverRead) {
    MemVolume m;
    // The stated length, 24, is just what is left of the record, so a check of the length alone
    // would accept this attribute. It has to be refused because a non-resident header is longer
    // than that. The 16-byte resident case works the same way.
    Bytes nonResident(24, 0);  // needs 0x40 bytes
    Put32(nonResident, 0, 0x80);
    Put32(nonResident, 4, 24);
    nonResident[8] = 1;
    Bytes resident(16, 0);  // needs 0x18 bytes
    Put32(resident, 0, 0x80);
    Put32(resident, 4, 16);
    for (const Bytes& last : {nonResident, resident}) {
        for (uint32_t mode : {0x0Bu, 0x13u}) {
            auto record = m.loose(RecordEndingWith(last), mode);
            ASSERT_TRUE(record->isValid());  // the filler is sound
            EXPECT_EQ(record->mainData, nullptr);
            // AttributeError keeps the type code of the attribute that was refused, so the caller
            // can tell a missing $DATA from a damaged one.
            EXPECT_EQ(record->AttributeError, 0x80u);
        }
    }
}

// The refused attribute is the only one in the record. That makes the record invalid, unlike a
// record in which a sound attribute stands beside the refused one.
TEST(NtfsRecordWalk, RecordWithoutValidAttributeIsInvalid) {
    MemVolume m;
    Bytes outside(24, 0);
    Put32(outside, 0, 0x80);
    Put32(outside, 4, 24);
    Put32(outside, 0x10, 100);   // value length
    Put16(outside, 0x14, 1000);  // value offset: past the record's end
    auto record = m.loose(TRecordBuilder().raw(outside).build());
    EXPECT_FALSE(record->isValid());
    EXPECT_EQ(record->AttributeError, 0x80u);
    EXPECT_TRUE(record->fAttributes.empty());
}

TEST(NtfsRecordWalk, ValueEndingAtTheRecordEnd) {
    MemVolume m;
    // The attribute starts at 56 and is 968 bytes long. With a value offset of 24 and a length of
    // 944 it ends at 56 + 24 + 944 = 1024, the last place allowed. One byte more gives 1025 and
    // must be refused, whichever mode the record is opened in.
    for (uint32_t extra : {0u, 1u}) {
        Bytes header(24, 0);
        Put32(header, 0, 0x80);
        Put32(header, 4, 1024 - 0x38);
        Put32(header, 0x10, 1024 - 0x38 - 0x18 + extra);
        Put16(header, 0x14, 0x18);
        Bytes image = TRecordBuilder().raw(header).raw(Bytes(1024 - 0x38 - 24, 0)).build(false);
        for (uint32_t mode : {0x08u, 0x10u}) {
            auto record = m.loose(image, mode);
            if (extra == 0) {
                ASSERT_NE(record->mainData, nullptr) << mode;
                EXPECT_EQ(record->mainData->getDataSize(), 1024 - 0x38 - 0x18);
            } else {
                EXPECT_EQ(record->mainData, nullptr) << mode;
                // The attribute was the only one, so dropping it leaves the record without any.
                EXPECT_FALSE(record->isValid());
            }
        }
    }
}

TEST(NtfsRecordWalk, RunListWithoutEndAtTheRecordEnd) {
    MemVolume m;
    // 452 sparse runs of one cluster fill the record to its last byte.
    Bytes runs;
    // Header 0x01 means one length byte and no offset bytes, which makes the run sparse. The sum
    // is exact: 56 bytes of record header, 64 of attribute header and 452 * 2 of runs make 1024.
    // The runs also match VCNs 0 to 451, so the missing end is the only thing wrong.
    for (int i = 0; i < 452; ++i) {
        runs.insert(runs.end(), {0x01, 0x01});
    }
    TRecordBuilder b;
    b.nonResident(0x80, runs, 0, 451, 452 * 4096, 452 * 4096);
    ASSERT_EQ(b.position(), 1024u);
    const Bytes image = b.build(false);
    // Copied, the list has no room for its end: the attribute is dropped.
    auto copied = m.loose(image, 0x10);
    EXPECT_EQ(copied->mainData, nullptr);
    EXPECT_EQ(copied->AttributeError, 0x80u);
    // Built without copies, the attribute fails when its body is copied later:
    // no run holds any of the data, so there is none.
    auto later = m.loose(image, 0x08);
    ASSERT_NE(later->mainData, nullptr);
    // After this mainData still points to the attribute, although its body could not be taken
    // over. Code that uses mainData after loadBodies has to ask isValid as well as test for null.
    later->loadBodies();
    EXPECT_FALSE(later->mainData->isValid());
    EXPECT_EQ(ReadData(*later), Bytes());
}

// ---- Values ------------------------------------------------------------------------------

TEST(NtfsAttributes, ShortFileNameValueIsValidButEmpty) {
    MemVolume m;
    // 40 bytes are fewer than the 66 that the fixed part of a file name value takes. The parent
    // reference and the modified time would lie within those 40 bytes, and 0x5A would make them
    // non-zero, so the zeros below show that nothing is taken from a short value.
    auto record = m.loose(TRecordBuilder().resident(0x30, Bytes(40, 0x5A)).build());
    ASSERT_NE(record->mainName, nullptr);
    EXPECT_TRUE(record->mainName->isValid());
    EXPECT_EQ(record->getName(), "");
    EXPECT_EQ(record->getModifiedTime(), 0u);
    EXPECT_EQ(record->mainName->parentReference, 0u);
}

TEST(NtfsAttributes, VolumeLabelUpTo1024Bytes) {
    // A label of 1024 bytes does not fit in a record of 1024, so this test needs the larger record
    // size.
    MemVolume m(4096);
    // 512 characters of two bytes each make exactly 1024 bytes, the longest label accepted.
    const Bytes label1024 = kvtest::Utf16(std::string(512, 'L'));
    auto ok = m.loose(TRecordBuilder(4096).resident(0x60, label1024).build());
    ASSERT_EQ(ok->fAttributes.size(), 1u);
    auto* name = dynamic_cast<kv::TAttributeVolumeName*>(ok->fAttributes[0].get());
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->volumeName, std::string(512, 'L'));

    // One byte over the limit drops the whole attribute; the label is not cut to fit.
    Bytes label1025 = label1024;
    label1025.push_back('x');
    auto bad = m.loose(TRecordBuilder(4096).resident(0x60, label1025).build());
    EXPECT_TRUE(bad->fAttributes.empty());
    EXPECT_EQ(bad->AttributeError, 0x60u);
}

TEST(NtfsAttributes, VolumeInformation) {
    MemVolume m;
    // The value ends right after the flags word, with no byte to spare: the version is in bytes 8
    // and 9 and the flags are in bytes 10 and 11.
    Bytes info(12, 0);
    info[8] = 3;
    info[9] = 1;
    Put16(info, 0x0A, 0x0001);
    auto record = m.loose(TRecordBuilder().resident(0x70, info).build());
    auto* vi = dynamic_cast<kv::TAttributeVOLUMEINFORMATION*>(record->fAttributes[0].get());
    ASSERT_NE(vi, nullptr);
    EXPECT_EQ(vi->majorVersion, 3);
    EXPECT_EQ(vi->minorVersion, 1);
    EXPECT_EQ(vi->volumeFlags, 1);
}

TEST(NtfsAttributes, MainNamePrefersWin32) {
    MemVolume m;
    struct Case {
        // Name spaces: 0 is POSIX, 1 is Win32, 2 is DOS, and 3 is one name that serves as both
        // Win32 and DOS.
        uint8_t firstSpace;
        const char* first;
        uint8_t secondSpace;
        const char* second;
        const char* want;
        // The names the folder lists the file under, the record's first.
        std::vector<std::string> listed;
    } cases[] = {{0, "posix", 1, "win32", "win32", {"win32", "posix"}},
                 {2, "DOS~1", 1, "win32", "win32", {"win32"}},
                 {2, "DOS~1", 3, "both", "both", {"both"}},
                 {1, "win32", 2, "DOS~1", "win32", {"win32"}},
                 {1, "first", 1, "second", "first", {"first", "second"}},
                 {0, "a.txt", 0, "b.txt", "a.txt", {"a.txt", "b.txt"}},
                 {0, "posix", 2, "DOS~1", "posix", {"posix", "DOS~1"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.second);
        auto record = m.loose(TRecordBuilder()
                                  .resident(0x30, FileNameValue(5, c.first, c.firstSpace))
                                  .resident(0x30, FileNameValue(5, c.second, c.secondSpace))
                                  .build());
        EXPECT_EQ(record->getName(), c.want);
        // A Win32 name takes the place of the DOS name it beats; a POSIX
        // name it beats is a hard link's and stays.
        const bool replaced = c.firstSpace == 2 && std::string(c.want) != c.first;
        EXPECT_EQ(record->fAttributes.size(), replaced ? 1u : 2u);
        std::vector<std::string> listed;
        for (const kv::TAttributeFilename* name : record->namesIn(5)) {
            listed.push_back(name->fileName);
        }
        EXPECT_EQ(listed, c.listed);
        const kv::TAttributeFilename* in = record->nameIn(5);
        ASSERT_NE(in, nullptr);
        EXPECT_EQ(in->fileName, c.want);
        // A folder that holds no name of the record gets null or an empty list. The main name is
        // not given as a substitute.
        EXPECT_EQ(record->nameIn(6), nullptr);
        EXPECT_TRUE(record->namesIn(6).empty());
    }
}

TEST(NtfsAttributes, HardLinkKeepsItsNameInEachFolder) {
    MemVolume m;
    // A POSIX link in folder 40, then the Win32 and DOS names in folder 41
    // (the DOS one first): the Win32 name is the record's, and the other
    // folder's name is kept for that folder.
    auto record = m.loose(TRecordBuilder()
                              .resident(0x30, FileNameValue(40, "link in forty", 0))
                              .resident(0x30, FileNameValue(41, "LONGNA~1.TXT", 2))
                              .resident(0x30, FileNameValue(41, "Long name.txt", 1))
                              .build());
    // The main name belongs to folder 41 although the first name read was for folder 40: a Win32
    // name is preferred whatever folder it is in.
    EXPECT_EQ(record->getName(), "Long name.txt");
    ASSERT_NE(record->nameIn(40), nullptr);
    EXPECT_EQ(record->nameIn(40)->fileName, "link in forty");
    ASSERT_NE(record->nameIn(41), nullptr);
    EXPECT_EQ(record->nameIn(41)->fileName, "Long name.txt");
    EXPECT_EQ(record->nameIn(5), nullptr);
}

TEST(NtfsAttributes, ParentNumbers) {
    MemVolume m;
    // A parent reference of 0 counts as the root folder, record 5.
    auto noParent = m.loose(TRecordBuilder().resident(0x30, FileNameValue(0, "x", 1)).build());
    EXPECT_EQ(noParent->getParentMFTNo(), 5);
    // A file reference has the record number in its low 48 bits and a sequence number in the high
    // 16. From 0x0003000000000123 the 3 must be cut off, which leaves 0x123.
    auto parent = m.loose(
        TRecordBuilder().resident(0x30, FileNameValue(0x0003000000000123ULL, "x", 1)).build());
    EXPECT_EQ(parent->getParentMFTNo(), 0x123);

    // This record has no name to take a parent from. By default the answer is 0; once it is marked
    // as a substitute it is placed under the root, 5. The root itself gets 0, or it would be its
    // own parent.
    TFileRecord substitute(&m.vol);
    EXPECT_EQ(substitute.getParentMFTNo(), 0);
    substitute.state |= kv::rsSubstitute;
    substitute.MFTNo = 77;
    EXPECT_EQ(substitute.getParentMFTNo(), 5);
    substitute.MFTNo = 5;
    EXPECT_EQ(substitute.getParentMFTNo(), 0);
}

// ---- Run lists ---------------------------------------------------------------------------

std::unique_ptr<TFileRecord> WithRuns(MemVolume& m, const Bytes& runs, int64_t clusters,
                                      uint16_t flags = 0, uint8_t unit = 0) {
    // The attribute claims VCNs 0 to clusters - 1 and sizes to match, whatever the runs add up to.
    // A test can so give a list that holds less than it promises. For compressed data flags is
    // 0x0001 and unit is the power of two of clusters in a unit: 4 gives 16.
    return m.loose(TRecordBuilder()
                       .resident(0x30, FileNameValue(5, "data", 1))
                       .nonResident(0x80, runs, 0, clusters - 1, clusters * kClus, clusters * kClus,
                                    "", flags, unit)
                       .build(),
                   0x13);
}

// lcn is -1 for a sparse run, which has a length but no place on the disk.
struct RunStep {
    int64_t lcn;
    int64_t length;
};

// position is handed from getFirstRun to each getNextRun and must not be changed in between. The
// walk stops at a run that is refused just as at the end of the list, so the result holds the
// usable runs in front of it.
std::vector<RunStep> Runs(kv::TAttribute& a) {
    std::vector<RunStep> out;
    int64_t lcn = 0;
    int64_t length = 0;
    uint32_t position = 0;
    for (bool more = a.getFirstRun(lcn, length, position); more;
         more = a.getNextRun(lcn, length, position)) {
        out.push_back({lcn, length});
    }
    return out;
}

TEST(NtfsRunLists, SparseRunBetweenDataRunsKeepsTheBase) {
    MemVolume m;
    // 2 clusters at 10, 3 sparse, 1 cluster at 10 + 5: the offset after the
    // sparse run counts from the run before it.
    auto record = WithRuns(m, {0x11, 0x02, 0x0A, 0x01, 0x03, 0x11, 0x01, 0x05, 0x00}, 6);
    const auto runs = Runs(*record->mainData);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].lcn, 10);
    EXPECT_EQ(runs[1].lcn, -1);
    EXPECT_EQ(runs[1].length, 3);
    EXPECT_EQ(runs[2].lcn, 15);

    int64_t lcn = 0;
    int64_t remaining = 0;
    uint32_t next = 0;
    int64_t start = 0;
    // VCN 3 is the second of the three sparse clusters, VCNs 2 to 4, so two clusters are left
    // counting itself. VCN 1 is the second cluster of the run at 10, hence LCN 11.
    ASSERT_TRUE(record->mainData->VcnToLcn(3, lcn, remaining, next, start));
    EXPECT_EQ(lcn, -1);
    EXPECT_EQ(remaining, 2);
    ASSERT_TRUE(record->mainData->VcnToLcn(1, lcn, remaining, next, start));
    EXPECT_EQ(lcn, 11);
    EXPECT_EQ(record->mainData->getFirstLcn(), 10);
    // The six clusters are VCNs 0 to 5, so 6 is the first one that no run maps.
    EXPECT_FALSE(record->mainData->VcnToLcn(6, lcn, remaining, next, start));

    const Bytes want = Join({m.clusters(10, 2), Bytes(3 * kClus, 0), m.clusters(15, 1)});
    EXPECT_EQ(ReadData(*record), want);
    // Reads of 1000 bytes do not line up with clusters or runs. The one from 8000 to 9000 starts
    // in the run at 10 and ends in the sparse one.
    EXPECT_EQ(kvtest::ReadAll(*record, 1000), want);
}

TEST(NtfsRunLists, ZeroOffsetFieldIsSparse) {
    MemVolume m;
    // Here an offset byte is present but holds 0, unlike a sparse run with no offset field at all.
    // It must not be read as one cluster at LCN 0, which would give the pattern instead of zeros.
    auto record = WithRuns(m, {0x11, 0x01, 0x00, 0x00}, 1);
    const auto runs = Runs(*record->mainData);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].lcn, -1);
    EXPECT_EQ(ReadData(*record), Bytes(kClus, 0));
}

TEST(NtfsRunLists, BadRunsAreRefused) {
    MemVolume m;
    struct Case {
        const char* what;
        Bytes runs;
        // In the first case the run at 5 is good, and the next offset, 0xF0, is -16, which leads
        // to cluster -11. The list ends there and the good run is kept.
        size_t goodRuns;
        // In the second case the first run decodes properly, so it counts as good, but its cluster
        // number is near 2^63 and far outside the volume. It gives no data. Adding the next offset
        // would overflow 64 bits, so that run is refused.
        size_t dataClusters;  // of the good runs, those inside the volume
    } cases[] = {
        {"offset before cluster 0", {0x11, 0x01, 0x05, 0x11, 0x01, 0xF0, 0x00}, 1, 1},
        {"offset past 64 bits",
         {0x81, 0x01, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x81,
          0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00},
         1,
         0},
        {"length field of 9 bytes", {0x19, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x00}, 0, 0},
        {"empty length field", {0x10, 0x05, 0x00}, 0, 0},
        {"length 0", {0x11, 0x00, 0x05, 0x00}, 0, 0},
        {"length beyond 63 bits", {0x18, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x00}, 0, 0},
    };
    // The cases with no good run fail on their first run: a length field of 9 bytes, one of 0
    // bytes, a length of 0, and the length 2^63, which is negative as a signed number.
    for (const Case& c : cases) {
        auto record = WithRuns(m, c.runs, 2);
        if (c.goodRuns == 0) {
            // Nothing of the list can be used: the attribute is dropped.
            EXPECT_EQ(record->mainData, nullptr) << c.what;
            EXPECT_EQ(record->AttributeError, 0x80u) << c.what;
            continue;
        }
        ASSERT_NE(record->mainData, nullptr) << c.what;
        EXPECT_EQ(Runs(*record->mainData).size(), c.goodRuns) << c.what;
        // The data ends with the runs that hold it; nothing is read outside
        // the volume.
        EXPECT_EQ(ReadData(*record).size(), c.dataClusters * kClus) << c.what;
        // The attribute claims two clusters, 8192 bytes, and fewer can be read. isDataSizeCut lets
        // a caller tell this from a file that is simply small.
        EXPECT_TRUE(record->mainData->isDataSizeCut()) << c.what;
    }
}

// A run past the volume's end is refused, and the data ends before it.
TEST(NtfsRunLists, RunsPastTheVolumeEndAreRefused) {
    MemVolume m;
    auto record = WithRuns(m, {0x21, 0x02, 0x00, 0x10, 0x00}, 2);  // 2 clusters at 4096
    EXPECT_EQ(ReadData(*record), Bytes());
    // The second offset counts from the first run: 10 + 4096 is cluster 4106, while the volume
    // ends with 255. The cluster in front of it is still read.
    auto inside = WithRuns(m, {0x11, 0x01, 0x0A, 0x21, 0x01, 0x00, 0x10, 0x00}, 2);
    EXPECT_EQ(ReadData(*inside), m.clusters(10, 1));
}

TEST(NtfsRunLists, DataPastTheInitializedSizeReadsAsZeros) {
    MemVolume m;
    // 3 clusters at 10 hold old bytes throughout; only the first 5000 bytes
    // of the 12000 were written.
    const int64_t real = 12000;
    // 5000 lies inside the second cluster, 904 bytes after its start. The change from stored bytes
    // to zeros thus falls in the middle of a cluster, not at a border.
    const int64_t initialized = 5000;
    auto record = m.loose(TRecordBuilder()
                              .resident(0x30, FileNameValue(5, "prealloc.db", 1))
                              .nonResident(0x80, {0x11, 0x03, 0x0A, 0x00}, 0, 2, 3 * kClus, real,
                                           "", 0, 0, initialized)
                              .build(),
                          0x13);
    ASSERT_NE(record->mainData, nullptr);
    // The expected data is the stored clusters cut to 12000 bytes, with zeros from 5000 on. The
    // pattern still on the disk there must not show.
    Bytes want = m.clusters(10, 3);
    want.resize(real);
    std::fill(want.begin() + initialized, want.end(), 0);
    EXPECT_EQ(ReadData(*record), want);
    EXPECT_EQ(kvtest::ReadAll(*record, 1000), want);
    // A read that starts past the initialized size.
    Bytes tail(100, 0xEE);
    EXPECT_EQ(
        record->mainData->ReadNonResidentBody(tail.data(), tail.size(), 9000, 100, false, true),
        100);
    EXPECT_EQ(tail, Bytes(100, 0));
    // The raw read up to the allocated size takes the clusters as stored.
    Bytes raw(3 * kClus);
    EXPECT_EQ(
        record->mainData->ReadNonResidentBody(raw.data(), raw.size(), 0, 3 * kClus, true, false),
        3 * kClus);
    EXPECT_EQ(raw, m.clusters(10, 3));
}

TEST(NtfsRunLists, ClusterCheckOfRunsBeyond63BitsOfClusters) {
    MemVolume m;
    // 32 bytes are 256 bits, one for each cluster of the volume, and all say free.
    m.vol.bitmap.assign(32, 0x00);
    // Three sparse runs of 2^62 clusters each: all free, and their sum does
    // not fit 63 bits.
    const Bytes huge = {0x08, 0, 0, 0, 0, 0, 0, 0, 0x40};
    auto sparse = WithRuns(m, Join({huge, huge, huge, {0x00}}), 2);
    ASSERT_NE(sparse->mainData, nullptr);
    // The check has to end with a verdict for lists whose lengths cannot be added up in a signed
    // 64-bit number: 3 * 2^62 is more than 2^63 - 1.
    sparse->checkDataClusters();
    EXPECT_TRUE(sparse->state & kv::rsDataFree);
    // A run of 2^62 clusters from cluster 1, then 2^62 more from cluster 2:
    // all past the bitmap, so used.
    auto used = WithRuns(m,
                         Join({{0x18, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x01},
                               {0x18, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x01},
                               {0x18, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x01},
                               {0x00}}),
                         2);
    ASSERT_NE(used->mainData, nullptr);
    // No bit of the bitmap is set, so rsDataInUse can come only from the clusters beyond its 256
    // bits.
    used->checkDataClusters();
    EXPECT_TRUE(used->state & kv::rsDataInUse);
}

// ---- Compressed data ------------------------------------------------------------------------

// An LZNT1 stream: one chunk of literals, then the end marker.
Bytes Compressed(const std::string& text) {
    Bytes data;
    // Each group of up to eight items has a flag byte in front, and 0x00 says that all of them are
    // literals. Nothing is made smaller; the stream is only in the right form.
    for (size_t i = 0; i < text.size(); i += 8) {
        data.push_back(0x00);
        for (size_t j = i; j < std::min(text.size(), i + 8); ++j) {
            data.push_back(static_cast<uint8_t>(text[j]));
        }
    }
    // The low 12 bits of the chunk header hold the size of the chunk, with its 2 header bytes,
    // minus 3. The 23 characters used below take 3 flag bytes, so data has 26 bytes and the value
    // is 25, 0x19. 0xB0 adds the compressed bit and the fixed signature 3. The text must be short
    // enough for the value to fit 12 bits.
    const size_t header = data.size() + 2 - 3;
    Bytes out = {static_cast<uint8_t>(header), static_cast<uint8_t>(0xB0 | (header >> 8))};
    out.insert(out.end(), data.begin(), data.end());
    out.insert(out.end(), {0x00, 0x00});
    return out;
}

TEST(NtfsCompressed, UnitWithSparseTailIsDecompressed) {
    MemVolume m;
    // Behind the stream the cluster still holds the pattern. The stream's end marker has to keep
    // these bytes out of the data, where the rest of the unit must be zeros.
    m.put(20 * kClus, Compressed("hello, compressed world"));
    // 10 clusters at 20, then 6 sparse: one compression unit of 16.
    auto record = WithRuns(m, {0x11, 0x0A, 0x14, 0x01, 0x06, 0x00}, 16, 0x0001, 4);
    ASSERT_TRUE(record->mainData->isCompressed());
    Bytes want = Text("hello, compressed world");
    want.resize(16 * kClus, 0);
    EXPECT_EQ(ReadData(*record), want);
    // A part from the middle of the unit.
    int64_t position = 7;
    int64_t got = 0;
    uint8_t part[10];
    ASSERT_TRUE(record->readData(position, 10, part, sizeof part, got, true));
    EXPECT_EQ(std::string(part, part + 10), "compressed");
}

TEST(NtfsCompressed, FullUnitIsStoredAsItIs) {
    MemVolume m;
    // 16 clusters at 40 fill the unit with no sparse tail. That marks a unit stored without
    // compression, so its bytes must not go through the decompressor.
    auto record = WithRuns(m, {0x11, 0x10, 0x28, 0x00}, 16, 0x0001, 4);
    EXPECT_EQ(ReadData(*record), m.clusters(40, 16));
}

// A unit that cannot be decompressed, or a unit size no NTFS writes, gives
// zeros, and the read says that none of it was read.
TEST(NtfsCompressed, ShortSparseStartReadsZerosAndIsNotRead) {
    MemVolume m;
    kvtest::TLogCapture log(kv::TLogLevel::DEBUG);
    // The unit starts with 3 sparse clusters, then has 13 at 60. In a compressed unit the stored
    // clusters come first and the sparse ones last, so no stream can start here.
    auto record = WithRuns(m, {0x01, 0x03, 0x11, 0x0D, 0x3C, 0x00}, 16, 0x0001, 4);
    const TOneRead r = ReadInOne(*record);
    EXPECT_EQ(r.data, Bytes(16 * kClus, 0));
    EXPECT_FALSE(r.ok);
    // 0 leading bytes and ok false together tell the caller that the zeros in the buffer are a
    // filling, not the file's content.
    EXPECT_EQ(r.leading, 0);
    EXPECT_TRUE(log.sink().Has(kv::TLogLevel::ERROR,
                               "Invalid LCN count value for sparse compression unit: 3"));
}

TEST(NtfsCompressed, OversizedCompressionUnitIsRefused) {
    MemVolume m;
    kvtest::TLogCapture log(kv::TLogLevel::DEBUG);
    // A unit of 2^31 clusters of 4096 bytes would be 8 TiB. The unit size has to be refused before
    // anything is sized by it, even though the data has only 2 clusters.
    auto record = WithRuns(m, {0x11, 0x02, 0x14, 0x00}, 2, 0x0001, 31);
    const TOneRead r = ReadInOne(*record);
    EXPECT_EQ(r.data, Bytes(2 * kClus, 0));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.leading, 0);
    EXPECT_TRUE(log.sink().Has(kv::TLogLevel::ERROR, "unsupported compression unit 31"));
}

// ---- Attribute lists -------------------------------------------------------------------------

Bytes StdInfo() {
    return Bytes(48, 0);
}

TEST(NtfsAttributeLists, NameAndDataFromAnExtensionRecord) {
    MemVolume m;
    // Records 40 and 41 are found by number through vol.mft, so it must be open before
    // CreateFromMFTNo is called for them.
    m.makeMFT();
    m.putRecord(40, TRecordBuilder()
                        .resident(0x10, StdInfo())
                        .resident(0x20, Join({ListEntry(0x10, 40), ListEntry(0x30, 41, 0, "", 0),
                                              ListEntry(0x80, 41, 0, "", 1)}))
                        .build());
    // The second argument of the builder names the base record. It must agree with the record
    // whose list points here.
    m.putRecord(41, TRecordBuilder(1024, 40)
                        .resident(0x30, FileNameValue(5, "viaList.txt", 1))
                        .resident(0x80, Text("contents found through the list"))
                        .build());
    auto record = TFileRecord::CreateFromMFTNo(&m.vol, 40, 0x0B);
    ASSERT_TRUE(record->isValid());
    ASSERT_TRUE(record->attrList);
    EXPECT_EQ(record->attrList->entries.size(), 2u);  // its own entry is skipped
    EXPECT_EQ(record->getName(), "viaList.txt");
    EXPECT_EQ(record->getParentMFTNo(), 5);
    EXPECT_EQ(ReadData(*record), Text("contents found through the list"));
    // The extension record knows its base without loading it again.
    ASSERT_NE(record->mainData, nullptr);
    // The base must be the very object the caller holds, not a second copy of record 40. Loading
    // it again would resolve its list again, which leads back to record 41.
    EXPECT_EQ(record->mainData->record->baseRecord->getRecord(), record.get());
}

TEST(NtfsAttributeLists, DataSplitOverExtensionRecords) {
    MemVolume m;
    m.makeMFT();
    m.putRecord(47, TRecordBuilder()
                        .resident(0x30, FileNameValue(5, "split.bin", 1))
                        .resident(0x20, Join({ListEntry(0x80, 48, 0), ListEntry(0x80, 49, 2)}))
                        .build());
    // The first piece, with VCN 0, carries the sizes for all four clusters; the piece in record 49
    // has 0 for both.
    m.putRecord(48, TRecordBuilder(1024, 47)
                        .nonResident(0x80, {0x11, 0x02, 0x0A, 0x00}, 0, 1, 4 * kClus, 4 * kClus)
                        .build());
    // Run offsets start afresh in each piece: 0x1E is cluster 30, not 30 counted on from the 10 of
    // the piece before.
    m.putRecord(
        49,
        TRecordBuilder(1024, 47).nonResident(0x80, {0x11, 0x02, 0x1E, 0x00}, 2, 3, 0, 0).build());
    auto record = TFileRecord::CreateFromMFTNo(&m.vol, 47, 0x0B);
    ASSERT_NE(record->mainData, nullptr);
    // mainData is the piece that starts at VCN 0, so it belongs to the extension record and not to
    // the record that was opened.
    EXPECT_EQ(record->mainData->record->MFTNo, 48);
    const Bytes want = Join({m.clusters(10, 2), m.clusters(30, 2)});
    EXPECT_EQ(ReadData(*record), want);
    EXPECT_EQ(kvtest::ReadAll(*record, 3000), want);  // parts that cross the pieces
}

// Pieces are read in VCN order, each once: a piece that starts inside what
// the pieces before it cover is left out, and a VCN no piece maps reads as
// zeros without losing the pieces after it; the read stops being whole there.
TEST(NtfsAttributeLists, OverlappingPieceLeftOutGapReadsZeros) {
    struct Case {
        const char* name;
        // With 1 the second piece starts at a VCN the first, 0 to 1, already covers. With 3 it
        // leaves VCN 2 without a cluster, and its own second cluster, VCN 4, is past the data size
        // of four clusters.
        int64_t secondLow;          // first VCN of the second piece (2 clusters at LCN 30)
        std::vector<int64_t> lcns;  // per VCN 0..3, -1 for zeros
    };
    // A piece left out at the end leaves the data to what the pieces before it
    // hold.
    for (const Case& c : {Case{"overlap", 1, {10, 11}}, Case{"gap", 3, {10, 11, -1, 30}}}) {
        const bool gap = std::find(c.lcns.begin(), c.lcns.end(), -1) != c.lcns.end();
        SCOPED_TRACE(c.name);
        MemVolume m;
        m.makeMFT();
        m.putRecord(
            47,
            TRecordBuilder()
                .resident(0x30, FileNameValue(5, "pieces.bin", 1))
                .resident(0x20, Join({ListEntry(0x80, 48, 0), ListEntry(0x80, 49, c.secondLow)}))
                .build());
        m.putRecord(48, TRecordBuilder(1024, 47)
                            .nonResident(0x80, {0x11, 0x02, 0x0A, 0x00}, 0, 1, 4 * kClus, 4 * kClus)
                            .build());
        m.putRecord(
            49, TRecordBuilder(1024, 47)
                    .nonResident(0x80, {0x11, 0x02, 0x1E, 0x00}, c.secondLow, c.secondLow + 1, 0, 0)
                    .build());
        auto record = TFileRecord::CreateFromMFTNo(&m.vol, 47, 0x0B);
        ASSERT_NE(record->mainData, nullptr);
        Bytes want;
        for (int64_t lcn : c.lcns) {
            const Bytes part = lcn < 0 ? Bytes(kClus, 0) : m.clusters(lcn, 1);
            want.insert(want.end(), part.begin(), part.end());
        }
        const TOneRead r = ReadInOne(*record);
        EXPECT_EQ(r.data, want);
        // Data shortened by a piece left out still reads as whole, since all of the shorter size
        // is there. A gap does not.
        EXPECT_EQ(r.ok, !gap);
        // For the gap, 8192 bytes are read before the first missing VCN. The cluster at LCN 30 is
        // in the buffer behind the zeros but does not count as leading. For the overlap the whole
        // data is 8192 bytes.
        EXPECT_EQ(r.leading, gap ? 2 * kClus : static_cast<int64_t>(want.size()));
    }
}

TEST(NtfsAttributeLists, PieceChosenByStartingVcn) {
    MemVolume m;
    m.makeMFT();
    m.putRecord(47, TRecordBuilder()
                        .resident(0x30, FileNameValue(5, "big.bin", 1))
                        .resident(0x20, Join({ListEntry(0x80, 48, 0), ListEntry(0x80, 49, 1000)}))
                        .build());
    // Header 0x02 gives a two-byte length and no offset: 0x03E8 is 1000 sparse clusters. That way
    // VCNs up to 1999 can be tested on a volume of 256 clusters.
    m.putRecord(48,
                TRecordBuilder(1024, 47)
                    .nonResident(0x80, {0x02, 0xE8, 0x03, 0x00}, 0, 999, 2000 * kClus, 2000 * kClus)
                    .build());
    m.putRecord(49, TRecordBuilder(1024, 47)
                        .nonResident(0x80, {0x02, 0xE8, 0x03, 0x00}, 1000, 1999, 0, 0)
                        .build());
    auto record = TFileRecord::CreateFromMFTNo(&m.vol, 47, 0x0B);
    // The third argument is the VCN wanted. 1500 lies in the piece that starts at 1000, 999 is the
    // last of the one before, and 2500 is past both, so no piece is returned for it.
    EXPECT_EQ(record->FindAttribute(0x80, 0, 1500, "", false, 0)->record->MFTNo, 49);
    EXPECT_EQ(record->FindAttribute(0x80, 0, 999, "", false, 0)->record->MFTNo, 48);
    EXPECT_EQ(record->FindAttribute(0x80, 0, 2500, "", false, 0), nullptr);
}

TEST(NtfsAttributeLists, OccurrenceCountsOwnAttributesFirst) {
    MemVolume m;
    m.makeMFT();
    m.putRecord(50, TRecordBuilder()
                        .resident(0x30, FileNameValue(5, "streams.txt", 1))
                        .resident(0x20, Join({ListEntry(0x80, 51, 0, "s1", 0),
                                              ListEntry(0x80, 51, 0, "s2", 1)}))
                        .resident(0x80, Text("main"))
                        .build());
    m.putRecord(51, TRecordBuilder(1024, 50)
                        .resident(0x80, Text("stream one"), "s1")
                        .resident(0x80, Text("stream two"), "s2")
                        .build());
    auto record = TFileRecord::CreateFromMFTNo(&m.vol, 50, 0x0B);
    // With true the empty name does not narrow the search, so named streams count too. Number 0 is
    // the record's own unnamed $DATA; the two reached through the list follow in list order as 1
    // and 2, and 3 finds nothing.
    EXPECT_EQ(record->FindAttribute(0x80, 0, 0, "", true, 0)->name, "");
    EXPECT_EQ(record->FindAttribute(0x80, 1, 0, "", true, 0)->name, "s1");
    EXPECT_EQ(record->FindAttribute(0x80, 2, 0, "", true, 0)->name, "s2");
    EXPECT_EQ(record->FindAttribute(0x80, 3, 0, "", true, 0), nullptr);
    ASSERT_NE(record->findStream("s2"), nullptr);
    EXPECT_EQ(kvtest::ReadBody(*record->findStream("s2")), Text("stream two"));
    EXPECT_EQ(ReadData(*record), Text("main"));
}

TEST(NtfsAttributeLists, EntriesNamingTheRecordItselfAreSkipped) {
    MemVolume m;
    m.makeMFT();
    m.putRecord(46, TRecordBuilder()
                        .resident(0x30, FileNameValue(5, "self.txt", 1))
                        .resident(0x20, Join({ListEntry(0x30, 46), ListEntry(0x80, 46)}))
                        .build());
    auto record = TFileRecord::CreateFromMFTNo(&m.vol, 46, 0x0B);
    ASSERT_TRUE(record->attrList);
    EXPECT_TRUE(record->attrList->entries.empty());
    EXPECT_EQ(record->getName(), "self.txt");
    // With no entry left to follow, the search ends with null and the read reports failure.
    EXPECT_EQ(record->FindAttribute(0x80, 0, 0, "", false, 0), nullptr);
    int64_t position = 0;
    int64_t got = 0;
    uint8_t byte = 0;
    EXPECT_FALSE(record->readData(position, 1, &byte, 1, got, true));
}

// A $MFT record that calls itself an extension of record 7 and maps only
// the first cluster of the $MFT: the rest is asked of record 7, which lies
// in the second cluster, so finding record 7 needs record 7. Such records
// cannot be read, and reading them ends.
TEST(NtfsAttributeLists, MftPieceAskedOfARecordItMapsIsNotLoadedEndlessly) {
    MemVolume m;
    // makeMFT cannot be used here, since record 0 itself is the odd one.
    m.vol.params.MetaMftStartLcn = kMftLcn;
    // The single run maps one cluster, which holds records 0 to 3, while the sizes claim all 16
    // clusters. Record 2 can therefore be reached directly, but records 6 and 7 are in the second
    // cluster.
    m.putRecord(0, TRecordBuilder(1024, 7)
                       .resident(0x30, FileNameValue(5, "$MFT", 3))
                       .nonResident(0x80, {0x21, 0x01, 0xC8, 0x00, 0x00}, 0, 0, 65536, 65536)
                       .build());
    m.putRecord(2, TRecordBuilder().resident(0x30, FileNameValue(5, "early", 1)).build());
    // Records 6 and 7 do lie on the disk at their proper places. If they cannot be opened, it is
    // because their place cannot be worked out, not because the bytes are missing.
    m.putRecord(6, TRecordBuilder().resident(0x30, FileNameValue(5, "late", 1)).build());
    m.putRecord(7, TRecordBuilder()
                       .resident(0x30, FileNameValue(5, "base", 1))
                       .resident(0x20, Join({ListEntry(0x80, 0, 0)}))
                       .build());
    m.vol.mft = TFileRecord::CreateFromMFTNo(&m.vol, 0, 0x13);
    ASSERT_TRUE(m.vol.mft->isValid());

    EXPECT_EQ(TFileRecord::CreateFromMFTNo(&m.vol, 2, 0x0B)->getName(), "early");
    for (const int64_t mftNo : {6, 7}) {
        auto record = TFileRecord::CreateFromMFTNo(&m.vol, mftNo, 0x0B);
        EXPECT_FALSE(record->isValid()) << mftNo;
        // -1 says that no place on the disk was found for the record.
        EXPECT_EQ(record->diskOffset, -1) << mftNo;
    }
}

TEST(NtfsAttributeLists, ListsThatNameEachOtherEnd) {
    MemVolume m;
    m.makeMFT();
    // Each claims its name and data lie in the other; neither holds them.
    m.putRecord(44, TRecordBuilder()
                        .resident(0x10, StdInfo())
                        .resident(0x20, Join({ListEntry(0x30, 45), ListEntry(0x80, 45)}))
                        .build());
    m.putRecord(45, TRecordBuilder()
                        .resident(0x10, StdInfo())
                        .resident(0x20, Join({ListEntry(0x30, 44), ListEntry(0x80, 44)}))
                        .build());
    // Both are opened so that the circle is entered from either side. Each record stays valid
    // through its own attributes; only what the lists promise is not found.
    for (int64_t n : {44, 45}) {
        auto record = TFileRecord::CreateFromMFTNo(&m.vol, n, 0x0B);
        ASSERT_TRUE(record->isValid());
        EXPECT_EQ(record->mainName, nullptr);
        EXPECT_EQ(record->FindAttribute(0x30, 0, 0, "", false, 0), nullptr);
        int64_t position = 0;
        int64_t got = 0;
        uint8_t byte = 0;
        EXPECT_FALSE(record->readData(position, 1, &byte, 1, got, true));
    }
}

TEST(NtfsAttributeLists, PooledRecordsThatNameEachOtherEnd) {
    // A volume rebuilt from found records: no $MFT, extension records come
    // from the pool keyed by their base's number.
    MemVolume m;
    const Bytes a = TRecordBuilder()
                        .resident(0x10, StdInfo())
                        .resident(0x20, Join({ListEntry(0x30, 45), ListEntry(0x80, 45)}))
                        .build();
    const Bytes b = TRecordBuilder()
                        .resident(0x10, StdInfo())
                        .resident(0x20, Join({ListEntry(0x30, 44), ListEntry(0x80, 44)}))
                        .build();
    auto recordA = TFileRecord::CreateFromBuffer(a.data(), a.size(), &m.vol, -1, 0x10);
    auto recordB = TFileRecord::CreateFromBuffer(b.data(), b.size(), &m.vol, -1, 0x10);
    // A record made from a buffer gets its number here, as nothing in this set-up gives it one.
    // Without it, the pool could not be asked for the record's extensions.
    recordA->MFTNo = 44;
    recordB->MFTNo = 45;
    m.vol.poolBase = std::make_unique<kv::THashTable64>(16);
    // The key is the number of the base, not of the stored record: record 44 is filed as an
    // extension of 45, and the other way round. The table takes bare pointers, so both records
    // must live as long as anything is looked up in it.
    m.vol.poolBase->Add(45, reinterpret_cast<kv::THashValue>(recordA.get()));
    m.vol.poolBase->Add(44, reinterpret_cast<kv::THashValue>(recordB.get()));
    EXPECT_EQ(recordA->FindAttribute(0x30, 0, 0, "", false, 0), nullptr);
    EXPECT_EQ(recordB->FindAttribute(0x80, 0, 0, "", false, 0), nullptr);
}

TEST(NtfsAttributeLists, PooledExtensionRecordIsFound) {
    MemVolume m;
    const Bytes base =
        TRecordBuilder()
            .resident(0x10, StdInfo())
            .resident(0x20, Join({ListEntry(0x30, 61), ListEntry(0x80, 61, 0, "", 1)}))
            .build();
    const Bytes extension = TRecordBuilder(1024, 60)
                                .resident(0x30, FileNameValue(5, "pooled.txt", 1))
                                .resident(0x80, Text("pooled data"))
                                .build();
    auto ext = TFileRecord::CreateFromBuffer(extension.data(), extension.size(), &m.vol, -1, 0x10);
    ext->MFTNo = 61;
    m.vol.poolBase = std::make_unique<kv::THashTable64>(16);
    m.vol.poolBase->Add(60, reinterpret_cast<kv::THashValue>(ext.get()));
    auto record = TFileRecord::CreateFromBuffer(base.data(), base.size(), &m.vol, -1, 0x10);
    EXPECT_EQ(record->mainName, nullptr);  // its number, the pool's key, is not known yet
    record->MFTNo = 60;
    // The number has to be set first, because it is the key for the pool. resolveAttributeList
    // then makes up for what could not be done when the record was created, and the name appears.
    record->resolveAttributeList();
    EXPECT_EQ(record->getName(), "pooled.txt");
    // The flag marks the extension as a record that belongs to the pool.
    EXPECT_TRUE(ext->state & kv::rsPooled);
    EXPECT_EQ(ReadData(*record), Text("pooled data"));
}

// ---- Indexes ---------------------------------------------------------------------------------

constexpr int64_t kFolder = 30;
// At most 127, because Folder writes it as a single signed offset byte. The 19 blocks of the
// longest test reach cluster 118, well below the $MFT.
constexpr int64_t kIndexLcn = 100;

// A folder record whose large index has the given root entries and blocks
// (written at kIndexLcn on).
std::unique_ptr<TFileRecord> Folder(MemVolume& m, const std::vector<Bytes>& rootEntries,
                                    const std::vector<Bytes>& blocks, bool large = true,
                                    uint32_t mode = 0x0B) {
    // Block i goes to cluster 100 + i, so its number in the allocation is i. The blocks must be on
    // the disk before the record is opened, since opening it already walks the index.
    for (size_t i = 0; i < blocks.size(); ++i) {
        m.put(static_cast<size_t>((kIndexLcn + static_cast<int64_t>(i)) * kClus), blocks[i]);
    }
    // At least one cluster, because a run of length 0 would be refused. The allocation exists for
    // a small index too, so a test can show that it is left alone.
    const auto n = static_cast<uint8_t>(std::max<size_t>(blocks.size(), 1));
    return m.loose(TRecordBuilder(4096)
                       .resident(0x30, FileNameValue(5, "folder", 1, 0x10000000))
                       .resident(0x90, IndexRootValue(rootEntries, large), "$I30")
                       .nonResident(0xA0, {0x11, n, static_cast<uint8_t>(kIndexLcn), 0x00}, 0,
                                    n - 1, n * kClus, n * kClus, "$I30")
                       .build(),
                   mode);
}

// Gives an empty set when there is no index root or it has no entries. A set hides duplicates;
// where they matter, the test has to check the count as well.
std::set<std::string> Names(TFileRecord& folder) {
    std::set<std::string> names;
    if (folder.indexRoot != nullptr && folder.indexRoot->entries) {
        for (kv::TIdxDirEntry* e : folder.indexRoot->entries->list()) {
            names.insert(e->name);
        }
    }
    return names;
}

TEST(NtfsIndex, SmallIndexKeepsAnEntryPerNameAndSkipsSystemFiles) {
    MemVolume m(4096);
    // A DOS name is one entry with its Win32 name, before or after it; hard
    // links (POSIX or Win32 names of one record) are an entry each; the same
    // entry met twice is one.
    auto folder = Folder(
        m,
        {IndexEntry(12, kFolder, "twelve", 1), IndexEntry(11, kFolder, "$Extend", 3),
         IndexEntry(kFolder, kFolder, ".", 3), IndexEntry(20, kFolder, "LONGFI~1.TXT", 2),
         IndexEntry(20, kFolder, "Long file.txt", 1), IndexEntry(21, kFolder, "Other file.txt", 1),
         IndexEntry(21, kFolder, "OTHERF~1.TXT", 2), IndexEntry(22, kFolder, "a.txt", 0),
         IndexEntry(22, kFolder, "b.txt", 0), IndexEntry(22, kFolder, "b.txt", 0),
         IndexEntry(23, kFolder, "first link.txt", 1), IndexEntry(23, kFolder, "FIRSTL~1.TXT", 2),
         IndexEntry(23, kFolder, "second link.txt", 1), IndexEntry(24, kFolder, "posix", 0),
         IndexEntry(24, kFolder, "POSIX~1", 2), IndexEntry(24, kFolder, "Win32", 1), LastEntry()},
        {IndxBlock(0, {LastEntry()})}, false);
    EXPECT_EQ(folder->MFTNo, kFolder);  // taken from the entries
    EXPECT_EQ(Names(*folder),
              (std::set<std::string>{"twelve", "Long file.txt", "Other file.txt", "a.txt", "b.txt",
                                     "first link.txt", "second link.txt", "posix", "Win32"}));
    // Of 16 named entries, seven go: $Extend, the folder's own ".", four DOS names and the second
    // "b.txt". Nine are left, and the count shows that none of them is kept twice.
    EXPECT_EQ(folder->indexRoot->entries->count(), 9);
    EXPECT_EQ(folder->indexRoot->entries->findAll(22).size(), 2u);
    EXPECT_TRUE(folder->indexRoot->isComplete());
    // Disk reads are noted in units of 512 bytes. Cluster 100 is unit 800, and the one block of
    // the allocation covers units 800 to 807.
    const uint64_t allocation = kIndexLcn * kClus / 512;
    EXPECT_TRUE(
        std::none_of(m.disk.readStarts.begin(), m.disk.readStarts.end(), [&](uint64_t block) {
            return block >= allocation && block < allocation + kClus / 512;
        }));  // the allocation was never read
}

TEST(NtfsIndex, BlocksAreWalked) {
    MemVolume m(4096);
    // The last argument of an entry is the VCN of the block below it. Block 0 hangs under "m", and
    // block 1 under the root's last entry, which has no name but can still lead to a block.
    auto folder = Folder(m, {IndexEntry(25, kFolder, "m", 1, 0, 0), LastEntry(1)},
                         {IndxBlock(0, {IndexEntry(20, kFolder, "a", 1),
                                        IndexEntry(21, kFolder, "b", 1), LastEntry()}),
                          IndxBlock(1, {IndexEntry(30 + 1, kFolder, "z", 1), LastEntry()})});
    EXPECT_EQ(Names(*folder), (std::set<std::string>{"a", "b", "m", "z"}));
    EXPECT_TRUE(folder->indexRoot->isComplete());
    EXPECT_TRUE(folder->indexRoot->isUsable());
    EXPECT_FALSE(folder->indexRoot->flags & kv::afIndexError);
}

TEST(NtfsIndex, SelfReferencingBlockEnds) {
    MemVolume m(4096);
    kvtest::TLogCapture log(kv::TLogLevel::DEBUG);
    // Block 0 names itself twice, under "b" and under its last entry. Each block is walked once,
    // so the names are kept and the walk ends; the repeat is logged at DEBUG level.
    auto folder = Folder(m, {LastEntry(0)},
                         {IndxBlock(0, {IndexEntry(20, kFolder, "a", 1),
                                        IndexEntry(21, kFolder, "b", 1, 0, 0), LastEntry(0)})});
    EXPECT_EQ(Names(*folder), (std::set<std::string>{"a", "b"}));
    EXPECT_TRUE(log.sink().Has(kv::TLogLevel::DEBUG, "IdxBlock for VCN 0 already walked"));
}

TEST(NtfsIndex, EntryLengthZeroEndsTheBlock) {
    MemVolume m(4096);
    Bytes broken = IndexEntry(22, kFolder, "broken", 1);
    // The word at offset 8 is the entry's length. With 0 there is no way to the next entry, so
    // "after" is lost too, while "a" in front stays.
    Put16(broken, 8, 0);
    auto folder = Folder(m, {LastEntry(0)},
                         {IndxBlock(0, {IndexEntry(20, kFolder, "a", 1), broken,
                                        IndexEntry(23, kFolder, "after", 1), LastEntry()})});
    EXPECT_EQ(Names(*folder), (std::set<std::string>{"a"}));
}

TEST(NtfsIndex, NestingDeeperThan16Ends) {
    MemVolume m(4096);
    kvtest::TLogCapture log(kv::TLogLevel::DEBUG);
    std::vector<Bytes> blocks;
    // The blocks form a chain in which each leads only to the next, so block k is at level k.
    // Levels 0 to 16 give 17 names; the step to level 17 is refused, which loses n17 and n18.
    for (int k = 0; k < 19; ++k) {
        blocks.push_back(IndxBlock(k, {IndexEntry(100 + k, kFolder, "n" + std::to_string(k), 1),
                                       k < 18 ? LastEntry(k + 1) : LastEntry()}));
    }
    auto folder = Folder(m, {LastEntry(0)}, blocks);
    EXPECT_TRUE(log.sink().Has(kv::TLogLevel::ERROR, "reclevel > MaxBTreeDepth (17>16)"));
    EXPECT_EQ(Names(*folder).size(), 17u);  // levels 0 to 16
}

TEST(NtfsIndex, BlockBeyondTheAllocationIsRefused) {
    MemVolume m(4096);
    kvtest::TLogCapture log(kv::TLogLevel::DEBUG);
    // The allocation has two blocks, 8192 bytes, and VCN 50 would start at 204800. Only the block
    // below is refused: the entry that points to it keeps its name.
    auto folder = Folder(m, {IndexEntry(20, kFolder, "root entry", 1, 0, 50), LastEntry()},
                         {IndxBlock(0, {LastEntry()}), IndxBlock(1, {LastEntry()})});
    EXPECT_TRUE(log.sink().Has(kv::TLogLevel::ERROR,
                               "IdxBlock for VCN 50 exceeds indexallocation body size 8192"));
    EXPECT_EQ(Names(*folder), (std::set<std::string>{"root entry"}));
    EXPECT_TRUE(folder->indexRoot->flags & kv::afIndexError);
}

TEST(NtfsIndex, AllocationVcnRangesThatCannotBeRightAreRefused) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    struct Case {
        const char* what;
        // In the first two cases high - low does not fit a signed 64-bit number, so the ends must
        // be checked before a count is made from them. The third has a plain count, 1 + 3 + 1 = 5,
        // and is refused because it starts below 0.
        int64_t low;
        int64_t high;
    } cases[] = {
        {"highest VCN at the 64-bit end", -1, kMax},
        {"lowest VCN at the 64-bit start", kMin, 0},
        {"lowest VCN below 0", -3, 1},
    };
    for (const Case& c : cases) {
        MemVolume m(4096);
        kvtest::TLogCapture log(kv::TLogLevel::DEBUG);
        // The block on the disk is sound, so "in a block" would turn up in the names if the
        // allocation were used after all.
        m.put(static_cast<size_t>(kIndexLcn * kClus),
              IndxBlock(0, {IndexEntry(21, kFolder, "in a block", 1), LastEntry()}));
        auto folder = m.loose(
            TRecordBuilder(4096)
                .resident(0x30, FileNameValue(5, "folder", 1, 0x10000000))
                .resident(0x90,
                          IndexRootValue(
                              {IndexEntry(20, kFolder, "root entry", 1, 0, 0), LastEntry()}, true),
                          "$I30")
                .nonResident(0xA0, {0x11, 0x01, static_cast<uint8_t>(kIndexLcn), 0x00}, c.low,
                             c.high, kClus, kClus, "$I30")
                .build(),
            0x0B);
        // The root's own entries stay; the blocks are not read.
        EXPECT_EQ(Names(*folder), (std::set<std::string>{"root entry"})) << c.what;
        EXPECT_TRUE(folder->indexRoot->flags & kv::afIndexError) << c.what;
        EXPECT_TRUE(log.sink().Has(kv::TLogLevel::ERROR, "indexallocation VCN range")) << c.what;
    }
}

TEST(NtfsIndex, BadSignatureAndEntryOfAnotherFolder) {
    MemVolume m(4096);
    kvtest::TLogCapture log(kv::TLogLevel::DEBUG);
    Bytes noSignature = IndxBlock(0, {IndexEntry(20, kFolder, "lost", 1), LastEntry()});
    noSignature[0] = 'X';
    auto bad = Folder(m, {IndexEntry(19, kFolder, "root", 1, 0, 0), LastEntry()}, {noSignature});
    EXPECT_EQ(Names(*bad), (std::set<std::string>{"root"}));
    // The error is noted under 0x90, the type of the index root, although the damage is in a block
    // of the allocation.
    EXPECT_EQ(bad->AttributeError, 0x90u);
    EXPECT_TRUE(bad->indexRoot->flags & kv::afIndexError);

    // This writes over both the record and block 0 of the folder before, so the checks on that one
    // come first.
    auto mixed = Folder(m, {LastEntry(0)},
                        {IndxBlock(0, {IndexEntry(20, kFolder, "a", 1), IndexEntry(21, 31, "b", 1),
                                       IndexEntry(22, kFolder, "c", 1), LastEntry()})});
    // An entry with another parent ends the block. "c" is lost although it belongs to this folder;
    // what was read before stays.
    EXPECT_EQ(Names(*mixed), (std::set<std::string>{"a"}));
    EXPECT_TRUE(log.sink().Has(kv::TLogLevel::ERROR,
                               "record MFTNo 30 does not match to dirEntry ParentMFTNo 31"));
}

TEST(NtfsIndex, TruncatedEntryKeyIsNotOverRead) {
    MemVolume m(4096);
    // An entry whose key would run past the block's end.
    Bytes block = IndxBlock(0, {});
    // The last 48 bytes of the block hold the start of the entry: its 16-byte header and 32 bytes
    // of the key, which needs at least 66. The header can be read, the key cannot.
    const size_t at = 4096 - 0x30;
    // The offset of the first entry is counted from 0x18, where the field itself lies, so 4048 is
    // stored as 4024.
    Put32(block, 0x18, static_cast<uint32_t>(at - 0x18));
    Bytes tail = IndexEntry(20, kFolder, "cut", 1);
    std::copy(tail.begin(), tail.begin() + 0x30, block.begin() + at);
    auto folder = Folder(m, {LastEntry(0)}, {block});
    EXPECT_TRUE(Names(*folder).empty());
}

// ---- Recovered index blocks ----------------------------------------------------------------

TEST(NtfsRecoveredBlock, FirstFourNamedEntries) {
    // Four entries are taken and then the search stops, so "five" is missing. The "." and the DOS
    // name do not use up a place, and ".profile" shows that only the name "." is skipped, not each
    // name that starts with a dot.
    const Bytes block = IndxBlock(
        7, {IndexEntry(20, kFolder, "one", 1), IndexEntry(21, kFolder, ".profile", 1),
            IndexEntry(22, kFolder, ".", 3), IndexEntry(23, kFolder, "LONGNA~1", 2),
            IndexEntry(23, kFolder, "Long name", 1), IndexEntry(20, kFolder, "one link", 0),
            IndexEntry(24, kFolder, "five", 1), LastEntry()});
    auto found = kv::TRcvdIndxBlk::CreateFromBlock(block.data(), 123456, block.size());
    EXPECT_TRUE(found->valid);
    // A block found on its own has no folder record beside it; the folder's number is taken from
    // the parent in its entries.
    EXPECT_EQ(found->parentMFTNo, kFolder);
    EXPECT_EQ(found->blockVCN, 7);
    EXPECT_EQ(found->diskOffset, 123456);
    std::set<std::string> names;
    for (kv::TIdxDirEntry* e : found->entries.list()) {
        names.insert(e->name);
    }
    // A hard link of "one" is an entry of its own; the DOS name is not.
    EXPECT_EQ(names, (std::set<std::string>{"one", ".profile", "Long name", "one link"}));
}

TEST(NtfsRecoveredBlock, TwoParentsMakeItInvalid) {
    const Bytes block = IndxBlock(
        0, {IndexEntry(20, kFolder, "a", 1), IndexEntry(21, kFolder + 1, "b", 1), LastEntry()});
    auto found = kv::TRcvdIndxBlk::CreateFromBlock(block.data(), 0, block.size());
    // With the parents 30 and 31 in one block there is no single folder to give it to.
    EXPECT_FALSE(found->valid);
}

TEST(NtfsRecoveredBlock, DamagedBlocksEndCleanly) {
    // Exactly sized copies, so a read past the end is seen.
    Bytes zeroLength = IndxBlock(0, {IndexEntry(20, kFolder, "a", 1), Bytes(0x60, 0)});
    auto a = kv::TRcvdIndxBlk::CreateFromBlock(zeroLength.data(), 0, zeroLength.size());
    EXPECT_TRUE(a->valid);
    EXPECT_EQ(a->entries.count(), 1);

    Bytes small = IndxBlock(0, {IndexEntry(20, kFolder, "a", 1)}, 4096);
    // The block says 4096 bytes, but 112 are left. After at least 40 bytes of headers an entry
    // with a one-letter name needs 84 more, so not even the first one is complete.
    small.resize(0x70);
    auto b = kv::TRcvdIndxBlk::CreateFromBlock(small.data(), 0, small.size());
    EXPECT_FALSE(b->valid);

    Bytes farOffset = IndxBlock(0, {});
    // Added to 0x18 in 32 bits, this offset would wrap round to 8 and seem to lie inside the
    // block. It has to be compared in a way that cannot overflow.
    Put32(farOffset, 0x18, 0xFFFFFFF0);
    auto c = kv::TRcvdIndxBlk::CreateFromBlock(farOffset.data(), 0, farOffset.size());
    EXPECT_FALSE(c->valid);

    // 16 bytes are less than the fixed header, so the size must be checked before any field is
    // read.
    Bytes tiny(0x10, 0);
    auto d = kv::TRcvdIndxBlk::CreateFromBlock(tiny.data(), 0, tiny.size());
    EXPECT_FALSE(d->valid);
}

}  // namespace

}  // namespace test_ntfs_records_handmade

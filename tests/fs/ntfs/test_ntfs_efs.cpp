// Encrypted files are saved in the raw backup layout instead of their
// content: a hand-made encrypted record on a disk in memory, exported through
// the item's pre-save step and compared byte by byte with the layout built
// here from its description.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/params.h"
#include "engine/support_closefail.h"
#include "engine/volumes.h"
#include "fs/ntfs/ntfsvolume.h"
#include "support/filesizelimit.h"
#include "support/savepieces.h"
#include "support_mount.h"
#include "support_ntfs.h"

namespace {

using kv::TFileRecord;
using kv::TNTFSVolume;
using kv::TNTFSVolumeItem;
using kvtest::Put16;
using kvtest::Put32;
using kvtest::TRecordBuilder;

constexpr int64_t kFirstLcn = 16;

void Append(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> LE32(uint32_t v) {
    std::vector<uint8_t> b(4);
    Put32(b, 0, v);
    return b;
}

// The export file as its layout describes it.
std::vector<uint8_t> ExpectedExport(const std::vector<uint8_t>& efsBody,
                                    const std::vector<uint8_t>& disk, int64_t allocated,
                                    int64_t real) {
    std::vector<uint8_t> f;
    Append(f, LE32(0x100));
    Append(f, kvtest::Utf16("ROBS"));
    Append(f, std::vector<uint8_t>(8, 0));
    Append(f, LE32(30));
    Append(f, kvtest::Utf16("NTFS"));
    Append(f, std::vector<uint8_t>(12, 0));
    Append(f, LE32(2));
    Append(f, {0x10, 0x19});
    Append(f, LE32(static_cast<uint32_t>(efsBody.size() + 16)));
    Append(f, kvtest::Utf16("GURE"));
    Append(f, LE32(0));
    Append(f, efsBody);
    Append(f, LE32(42));
    Append(f, kvtest::Utf16("NTFS"));
    Append(f, std::vector<uint8_t>(12, 0));
    Append(f, LE32(14));
    Append(f, kvtest::Utf16("::$DATA"));
    if (real <= 0 || allocated <= 0) {
        return f;
    }
    uint32_t block = 0;
    for (int64_t at = 0; at < allocated; at += 65536, ++block) {
        const int64_t n = std::min<int64_t>(65536, allocated - at);
        const int64_t inFile = std::max<int64_t>(0, std::min(n, real - at));
        std::vector<uint8_t> h(0x1D6, 0);
        Put32(h, 0, static_cast<uint32_t>(n + 0x1D6));
        const auto gure = kvtest::Utf16("GURE");
        std::copy(gure.begin(), gure.end(), h.begin() + 4);
        Put32(h, 0x12, block);
        Put32(h, 0x18, 0x1C6);
        Put32(h, 0x1C, static_cast<uint32_t>(inFile));
        Put32(h, 0x20, static_cast<uint32_t>(inFile));
        Put32(h, 0x24, 0x10100000);
        Put32(h, 0x28, 0x00010109);
        Put32(h, 0x2C, static_cast<uint32_t>(n));
        Append(f, h);
        const auto from = disk.begin() + kFirstLcn * 4096 + at;
        f.insert(f.end(), from, from + n);
    }
    return f;
}

// A $EFS body whose first word is its size (unless told otherwise).
std::vector<uint8_t> EfsBody(size_t size, bool validSize = true) {
    std::vector<uint8_t> body(size);
    for (size_t i = 0; i < size; ++i) {
        body[i] = static_cast<uint8_t>(0xA0 + i);
    }
    Put32(body, 0, static_cast<uint32_t>(validSize ? size : size + 1));
    return body;
}

class NtfsEfsExport : public ::testing::Test {
protected:
    void SetUp() override {
        for (size_t i = 0; i < disk.data.size(); ++i) {
            disk.data[i] = static_cast<uint8_t>(i * 7 + i / 4096);
        }
    }

    // An encrypted file whose data occupies allocated bytes from cluster 16 on.
    std::unique_ptr<TNTFSVolumeItem> encryptedItem(int64_t allocated, int64_t real,
                                                   const std::vector<uint8_t>& efs,
                                                   uint32_t nameFlags = 0x4020,
                                                   uint16_t dataFlags = 0x4000) {
        const int64_t clusters = allocated / 4096;
        std::vector<uint8_t> runs{0x00};
        if (clusters > 0) {
            runs = {0x11, static_cast<uint8_t>(clusters), static_cast<uint8_t>(kFirstLcn), 0x00};
        }
        TRecordBuilder builder(4096);
        builder.resident(0x30, kvtest::FileNameValue(5, "secret.doc", 1, nameFlags))
            .nonResident(0x80, runs, 0, std::max<int64_t>(clusters - 1, 0),
                         static_cast<uint64_t>(allocated), static_cast<uint64_t>(real), "",
                         dataFlags);
        if (!efs.empty()) {
            builder.resident(0x100, efs, "$EFS");
        }
        auto bytes = builder.build();
        volume.ntfsparams->BytesPerFileRecord = 4096;
        auto record = TFileRecord::CreateFromBuffer(bytes.data(), bytes.size(), &volume, -1, 0x13);
        record->MFTNo = 70;
        return TNTFSVolumeItem::CreateFromRecord(record.release(), &volume);
    }

    std::vector<uint8_t> exported() const { return kvtest::ReadWholeFile(target + ".$efs"); }

    kvtest::TVecDisk disk{1 << 20};
    TNTFSVolume volume{&disk, nullptr};
    kvtest::TTempDir folder;
    std::string target = folder.file("secret.doc");
};

TEST_F(NtfsEfsExport, RawLayoutForEachSizeAndTheMainFileIsNotWritten) {
    struct TCase {
        const char* what;
        int64_t allocated;
        int64_t real;
        size_t efsSize;
    };
    for (const TCase c : {
             TCase{"one block, part of it the file's", 4096, 1000, 120},
             TCase{"three blocks numbered 0 to 2", 2 * 65536 + 4096, 135000, 64},
             TCase{"an empty file: headers and metadata only", 0, 0, 40},
             TCase{"blocks wholly beyond the real size hold no file bytes", 3 * 65536, 1000, 48},
         }) {
        SCOPED_TRACE(c.what);
        const auto efs = EfsBody(c.efsSize);
        auto item = encryptedItem(c.allocated, c.real, efs);
        EXPECT_NE(item->getFileAttributes() & 0x4000, 0u);
        kvtest::TLogCapture log(kv::TLogLevel::DEBUG);
        EXPECT_FALSE(item->PreSave(target));
        EXPECT_EQ(exported(), ExpectedExport(efs, disk.data, c.allocated, c.real));
        EXPECT_FALSE(log.sink().Has(kv::TLogLevel::ERROR, "SaveEncryptedTo"));
        EXPECT_NE(::access(target.c_str(), F_OK), 0);  // the hook wrote no main file
        ::unlink((target + ".$efs").c_str());
    }
}

TEST_F(NtfsEfsExport, BodyWithAWrongFirstWordIsStillExported) {
    const auto efs = EfsBody(56, false);
    auto item = encryptedItem(4096, 4000, efs);
    kvtest::TLogCapture log(kv::TLogLevel::DEBUG);
    EXPECT_FALSE(item->PreSave(target));
    EXPECT_TRUE(
        log.sink().Has(kv::TLogLevel::ERROR,
                       "SaveEncryptedTo: FEK/body of AttributeLoggedUtilityStream not valid"));
    EXPECT_EQ(exported(), ExpectedExport(efs, disk.data, 4096, 4000));
}

// Without its $EFS stream no export is written. Data that is itself stored
// encrypted is then no file content: the save names the file as not saved.
// Data whose own attribute is not encrypted (only the name carries the flag)
// is the file's content and is saved as it is.
TEST_F(NtfsEfsExport, WithoutEfsStreamTheDataDecides) {
    for (const bool dataEncrypted : {true, false}) {
        SCOPED_TRACE(dataEncrypted ? "encrypted data" : "plain data");
        auto item = encryptedItem(4096, 1000, {}, 0x4020, dataEncrypted ? 0x4000 : 0);
        kvtest::TLogCapture log(kv::TLogLevel::DEBUG);
        kvtest::TTempDir destination;
        std::vector<uint8_t> buffer(65536);
        kv::TSaveParams params(buffer.data(), static_cast<int64_t>(buffer.size()), 0);
        params.DestinationFolder = destination.path();
        kv::TVolumeItemList list;
        list.Add(item.get());
        list.saveItems(params);
        EXPECT_TRUE(log.sink().Has(kv::TLogLevel::ERROR, "AttributeLoggedUtilityStream not found"));
        const std::string saved = destination.path() + "/secret.doc";
        EXPECT_NE(::access((saved + ".$efs").c_str(), F_OK), 0);
        if (dataEncrypted) {
            EXPECT_EQ(params.ProcessedFiles, 0);
            EXPECT_EQ(params.ErrorCount, 1);
            ASSERT_EQ(params.NotSavedFiles.size(), 1u);
            EXPECT_EQ(params.NotSavedFiles[0].Path, saved);
            // The export's own reason, not only that nothing could be read.
            EXPECT_NE(params.NotSavedFiles[0].Reason.find(
                          "file has encryption flag, but AttributeLoggedUtilityStream not found"),
                      std::string::npos)
                << params.NotSavedFiles[0].Reason;
            EXPECT_NE(::access(saved.c_str(), F_OK), 0);
        } else {
            EXPECT_EQ(params.ProcessedFiles, 1);
            EXPECT_EQ(params.ErrorCount, 0);
            const std::vector<uint8_t> want(disk.data.begin() + kFirstLcn * 4096,
                                            disk.data.begin() + kFirstLcn * 4096 + 1000);
            EXPECT_EQ(kvtest::ReadWholeFile(saved), want);
        }
    }
}

// A destination that takes every write and reports its error only when the
// export is closed, as network shares do: the export, which stands for the
// file, is not left to pass for a whole one; it is named as not saved with
// the system's reason and the file is not counted as saved.
TEST_F(NtfsEfsExport, ExportWhoseCloseFailsIsNamedAndNotLeft) {
    const kvtest::TCloseFailingFolder share(folder, ".$efs");
    if (!share.why.empty()) {
        GTEST_SKIP() << share.why;
    }
    auto item = encryptedItem(4096, 1000, EfsBody(40));
    kvtest::TLogCapture log(kv::TLogLevel::DEBUG);
    std::vector<uint8_t> buffer(65536);
    kv::TSaveParams params(buffer.data(), static_cast<int64_t>(buffer.size()), 0);
    const std::string destination = share.path() + "/dest";
    params.DestinationFolder = destination;
    kv::TVolumeItemList list;
    list.Add(item.get());
    list.saveItems(params);

    const std::string saved = destination + "/secret.doc";
    EXPECT_NE(::access((saved + ".$efs").c_str(), F_OK), 0);
    EXPECT_NE(::access(saved.c_str(), F_OK), 0);
    ASSERT_EQ(params.NotSavedFiles.size(), 1u);
    EXPECT_EQ(params.NotSavedFiles[0].Path, saved + ".$efs");
    EXPECT_EQ(params.NotSavedFiles[0].Reason,
              "the destination reported an error when it was closed: Input/output error");
    EXPECT_TRUE(params.IncompleteFiles.empty());
    EXPECT_EQ(params.ProcessedFiles, 0);
    EXPECT_EQ(params.ProcessedBytes, 0);
    EXPECT_EQ(params.ErrorCount, 1);
    EXPECT_EQ(params.WriteErrorCount, 1);
    EXPECT_TRUE(log.sink().Has(kv::TLogLevel::ERROR, "SaveEncryptedTo: closing"));
}

// An export that stops midway never stays cut under its name: neither one
// the destination refuses part of (a full volume: the file is named as not
// saved, and nothing of it is left), nor one killed while it is written (as
// the out-of-memory killer or a power cut ends a run: only a piece beside
// it).
TEST_F(NtfsEfsExport, ExportCutShortLeavesNothingUnderItsName) {
    auto item = encryptedItem(3 * 65536, 135000, EfsBody(64));
    {
        kvtest::TFileSizeLimit limit(4096);
        EXPECT_TRUE(item->PreSave(target));
    }
    EXPECT_FALSE(std::filesystem::exists(target + ".$efs"));
    EXPECT_TRUE(kvtest::SavePieces(folder.path()).empty());

    EXPECT_EXIT(
        {
            kvtest::TFileSizeLimit limit(4096, SIG_DFL);
            item->PreSave(target);
            std::_Exit(0);
        },
        testing::KilledBySignal(SIGXFSZ), "");
    EXPECT_FALSE(std::filesystem::exists(target + ".$efs"));
    // A destination that takes files unnamed keeps nothing of it; another
    // the piece, which the next save into the folder names.
    const std::vector<std::string> pieces = kvtest::SavePieces(folder.path());
    if (kvtest::SavesUnnamed(folder.path())) {
        EXPECT_TRUE(pieces.empty()) << pieces.front();
    } else {
        ASSERT_EQ(pieces.size(), 1u);
        EXPECT_EQ(pieces[0].rfind(".secret.doc.$efs.kvpart-", 0), 0u) << pieces[0];
    }
}

// Saved as root for a user, the export is that user's, as a saved file is;
// a file under its name (an export saved before, a file of the user) keeps
// it, and the export takes the numbered one.
TEST_F(NtfsEfsExport, ExportSavedForAUserIsTheUsers) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    const kvtest::TFreshProcessDeathTests freshProcess;
    EXPECT_EXIT(kvtest::SaveForNobodyAndExit(
                    [&] {
                        std::ofstream(target + ".$efs") << "an export saved before";
                        auto item = encryptedItem(4096, 1000, EfsBody(40));
                        item->PreSave(target);
                    },
                    [&] {
                        const std::string numbered = folder.file("secret.doc0.$efs");
                        return kvtest::OwnedByNobody(numbered) &&
                               kvtest::ReadWholeFile(numbered) ==
                                   ExpectedExport(EfsBody(40), disk.data, 4096, 1000) &&
                               kvtest::ReadWholeFile(target + ".$efs").size() == 22;
                    },
                    folder.path()),
                testing::ExitedWithCode(0), "");
}

// A link at the export's name is neither followed nor replaced: the export
// takes the numbered name beside it.
TEST_F(NtfsEfsExport, ExportNeverFollowsALinkAtItsName) {
    const std::string elsewhere = folder.file("elsewhere");
    std::ofstream(elsewhere) << "keep";
    ASSERT_EQ(::symlink(elsewhere.c_str(), (target + ".$efs").c_str()), 0);
    auto item = encryptedItem(4096, 1000, EfsBody(40));
    kvtest::TLogCapture log(kv::TLogLevel::DEBUG);
    EXPECT_FALSE(item->PreSave(target));
    EXPECT_TRUE(log.sink().Has(kv::TLogLevel::WARNING, "is in the way: the export is saved as"));
    EXPECT_EQ(kvtest::ReadWholeFile(elsewhere), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    EXPECT_TRUE(std::filesystem::is_symlink(target + ".$efs"));
    EXPECT_EQ(kvtest::ReadWholeFile(folder.file("secret.doc0.$efs")),
              ExpectedExport(EfsBody(40), disk.data, 4096, 1000));
}

TEST_F(NtfsEfsExport, EncryptedItemGetsNoTimesOrAttributesAfterASave) {
    auto item = encryptedItem(4096, 1000, EfsBody(40), 0x4021);
    std::ofstream(target) << "x";
    ASSERT_EQ(::chmod(target.c_str(), 0604), 0);
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    item->PostSave(target);
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 0777, 0604u);
    EXPECT_EQ(after.st_mtime, before.st_mtime);
}

TEST_F(NtfsEfsExport, PlainFileIsSavedAsItIs) {
    TRecordBuilder builder(4096);
    builder.resident(0x30, kvtest::FileNameValue(5, "plain.txt", 1, 0x20))
        .resident(0x80, {'a', 'b', 'c'});
    auto bytes = builder.build();
    volume.ntfsparams->BytesPerFileRecord = 4096;
    auto record = TFileRecord::CreateFromBuffer(bytes.data(), bytes.size(), &volume, -1, 0x13);
    auto item = TNTFSVolumeItem::CreateFromRecord(record.release(), &volume);
    EXPECT_TRUE(item->PreSave(target));
    EXPECT_NE(::access((target + ".$efs").c_str(), F_OK), 0);
}

}  // namespace

// An encrypted file's raw export is the program's own file: a plain file of
// the volume under the name it takes (make_efsname.sh: secret.doc.$efs,
// saved after secret.doc) keeps that name with its bytes, and the export
// takes the numbered one.
TEST(NtfsEfsName, TheUsersFileKeepsTheNameTheExportWouldTake) {
    kvtest::TNtfsFixture fixture("efsname");
    kv::TImageDisk disk(fixture.image);
    const kv::TFileSystemRegistrySnapshot registry;
    kv::registerNTFSFileSystem();
    std::unique_ptr<TNTFSVolume> volume = kvtest::MountNtfs(&disk);
    ASSERT_NE(volume, nullptr);
    kvtest::TTempDir out;
    std::vector<uint8_t> buffer(65536);
    kv::TSaveParams params(buffer.data(), static_cast<int64_t>(buffer.size()), 0);
    params.DestinationFolder = out.path();
    kv::TVolumeItem* docs = nullptr;
    volume->getRootItem()->addChildren(0, 0);
    for (uint32_t i = 0; i < volume->getRootItem()->getChildCount(true); ++i) {
        if (volume->getRootItem()->getChild(i, true)->getName() == "docs") {
            docs = volume->getRootItem()->getChild(i, true);
        }
    }
    ASSERT_NE(docs, nullptr);
    kv::TVolumeItemList list;
    list.Add(docs);
    list.saveItems(params);

    EXPECT_EQ(params.ErrorCount, 0);
    ASSERT_EQ(params.RenamedItems.size(), 1u);
    EXPECT_EQ(params.RenamedItems[0].SavedPath, out.file("docs/secret.doc0.$efs"));
    EXPECT_EQ(kvtest::ReadTextFile(out.file("docs/secret.doc.$efs")),
              "the user's own secret.doc.$efs\n");
    const std::vector<uint8_t> exported = kvtest::ReadWholeFile(out.file("docs/secret.doc0.$efs"));
    ASSERT_GT(exported.size(), 8u);
    EXPECT_EQ(std::vector<uint8_t>(exported.begin() + 4, exported.begin() + 12),
              kvtest::Utf16("ROBS"));
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(out.file("docs"))) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"notes.txt", "secret.doc.$efs", "secret.doc0.$efs"}));
}

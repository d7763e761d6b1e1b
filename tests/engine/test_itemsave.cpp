// Counting and saving items: the written tree and its contents, names that
// must stay inside the destination, name clashes, readers that write the data
// themselves or fail half-way, a destination that fills up, and the folder
// depth limit.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "engine/volumes.h"
#include "foundation/unicodestream.h"
#include "support/files.h"
#include "support/fixtures.h"
#include "support/logcapture.h"
#include "support_closefail.h"
#include "support_engine.h"
#include "support_fakes.h"
#include "support_save.h"

using namespace kv;
namespace fs = std::filesystem;

namespace {

// A file's finishing call (times, attributes) came once, for the file it
// was written into before it got its name: a piece beside its name
// (".<name>.kvpart-" and six letters), or a file made unnamed, reached
// through its handle's entry in /proc. It gets its name only afterwards, so
// no name shows a file not yet finished.
bool FinishedAsPieceOf(const std::vector<std::string>& postSaves, const std::string& path) {
    const fs::path wanted(path);
    if (postSaves.size() != 1) {
        return false;
    }
    const fs::path piece(postSaves.front());
    if (piece.parent_path() == "/proc/self/fd") {
        return !fs::exists(piece) || fs::read_symlink(piece) != wanted;
    }
    const std::string name = piece.filename().string();
    const std::string prefix = "." + wanted.filename().string() + ".kvpart-";
    return piece.parent_path() == wanted.parent_path() && name.size() == prefix.size() + 6 &&
           name.rfind(prefix, 0) == 0 && !fs::exists(piece);
}

using kvtest::Pattern;
using kvtest::RunOnLargeStack;
using kvtest::TFileSizeLimit;
using kvtest::Tree;
using kvtest::TSaveFake;
using kvtest::WriteText;

std::vector<std::string> Paths(const std::vector<TSaveFileNote>& notes) {
    std::vector<std::string> paths;
    for (const TSaveFileNote& note : notes) {
        EXPECT_FALSE(note.Reason.empty()) << note.Path;
        paths.push_back(note.Path);
    }
    return paths;
}

// The rest a stopped save noted, a folder not opened marked with "/*".
std::vector<std::string> NotTried(const TSaveParams& params) {
    std::vector<std::string> paths;
    for (const TSaveFileNote& note : params.NotTriedFiles) {
        paths.push_back(note.Path + (note.WholeFolder ? "/*" : ""));
    }
    return paths;
}

std::string FileText(const std::string& path) {
    const std::vector<uint8_t> bytes = kvtest::FileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

class ItemSave : public ::testing::Test {
protected:
    static constexpr int64_t BufferSize = 4096;

    ItemSave() {
        dest = tmp.file("dest");
        params.DestinationFolder = dest;
    }

    TSaveFake* addFile(TVolumeItem& parent, const std::string& name, int64_t size) {
        return parent.addNewChild(std::make_unique<TSaveFake>(name, &volume, false, size));
    }
    TSaveFake* addFolder(TVolumeItem& parent, const std::string& name) {
        return parent.addNewChild(std::make_unique<TSaveFake>(name, &volume, true));
    }
    TSaveFake* topFile(const std::string& name, int64_t size) {
        owned.push_back(std::make_unique<TSaveFake>(name, &volume, false, size));
        list.Add(owned.back().get());
        return owned.back().get();
    }
    TSaveFake* topFolder(const std::string& name) {
        owned.push_back(std::make_unique<TSaveFake>(name, &volume, true));
        list.Add(owned.back().get());
        return owned.back().get();
    }
    std::string at(const std::string& relative) const { return dest + "/" + relative; }

    kvtest::TLogCapture log;
    kvtest::TTempDir tmp;
    std::string dest;
    kvtest::TPatternDisk disk{16};
    TGeneralParams volumeParams{0};
    kvtest::TFakeVolume volume{&disk, &volumeParams};
    std::vector<uint8_t> buffer = std::vector<uint8_t>(BufferSize);
    TSaveParams params{buffer.data(), BufferSize, 0};
    std::vector<std::unique_ptr<TSaveFake>> owned;
    TVolumeItemList list;
};

}  // namespace

TEST_F(ItemSave, CountsAndSavesATreeWithItsContents) {
    TSaveFake* top = topFolder("top");
    TSaveFake* empty = addFile(*top, "empty.bin", 0);
    TSaveFake* one = addFile(*top, "one.bin", 1);
    TSaveFake* sub = addFolder(*top, "sub");
    TSaveFake* chunked = addFile(*sub, "chunked.bin", 3 * BufferSize + 17);
    addFolder(*sub, "emptyfolder");
    TSaveFake* loose = topFile("loose.txt", BufferSize);

    TCalcOverAllSizeParams calc(0);
    list.calcOverallSize(calc);
    EXPECT_EQ(calc.FileCount, 4);
    EXPECT_EQ(calc.FolderCount, 2);  // sub and emptyfolder; listed items are not counted
    EXPECT_EQ(calc.TotalBytes, 0 + 1 + 3 * BufferSize + 17 + BufferSize);
    // What a reader loaded to answer for an item goes once it is counted.
    for (const TSaveFake* item : {top, empty, one, sub, chunked, loose}) {
        EXPECT_EQ(item->releases, 1) << item->getName();
    }

    int progressCalls = 0;
    std::vector<std::string> started;
    params.OnProgress = [&](TBaseObject*, TGeneralParams*) { ++progressCalls; };
    params.OnItemStart = [&](TBaseObject*, TGeneralParams* p) {
        started.push_back(p->CurrentName);
    };
    list.saveItems(params);

    EXPECT_EQ(Tree(dest),
              (std::set<std::string>{"top", "top/empty.bin", "top/one.bin", "top/sub",
                                     "top/sub/chunked.bin", "top/sub/emptyfolder", "loose.txt"}));
    EXPECT_EQ(kvtest::FileBytes(at("top/sub/chunked.bin")), Pattern(3 * BufferSize + 17));
    EXPECT_EQ(kvtest::FileBytes(at("top/one.bin")), Pattern(1));
    EXPECT_EQ(fs::file_size(at("top/empty.bin")), 0u);
    EXPECT_EQ(kvtest::FileBytes(at("loose.txt")), Pattern(BufferSize));
    // Reads never ask for more than the buffer holds.
    for (const auto& request : chunked->requests) {
        EXPECT_LE(request.count, BufferSize);
    }
    // Every file got its finishing call with its target, the empty one too.
    EXPECT_TRUE(FinishedAsPieceOf(empty->postSaves, at("top/empty.bin")));
    EXPECT_TRUE(FinishedAsPieceOf(one->postSaves, at("top/one.bin")));
    EXPECT_TRUE(FinishedAsPieceOf(chunked->postSaves, at("top/sub/chunked.bin")));
    EXPECT_TRUE(FinishedAsPieceOf(loose->postSaves, at("loose.txt")));
    // And once it is saved.
    for (const TSaveFake* item : {top, empty, one, sub, chunked, loose}) {
        EXPECT_EQ(item->releases, 2) << item->getName();
    }
    EXPECT_EQ(params.ProcessedFiles, 4);
    EXPECT_EQ(params.ProcessedBytes, calc.TotalBytes);
    EXPECT_EQ(params.ErrorCount, 0);
    EXPECT_FALSE(params.Cancelled);
    EXPECT_EQ(params.CurrentFolder, dest + "/");
    EXPECT_GT(progressCalls, 4);
    EXPECT_EQ(started.front(), at("top/empty.bin"));
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "creating dir: " + at("top/sub")));
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "saveItem: " + at("top/sub/chunked.bin")));
}

TEST_F(ItemSave, NamesFromTheMediumStayInsideTheDestination) {
    // Folder "" holding folder "." holding files ".." and "a/b"; beside them
    // names with characters the sanitiser replaces, and one with a control
    // character and a way up.
    TSaveFake* blank = topFolder("");
    TSaveFake* dot = addFolder(*blank, ".");
    addFile(*dot, "..", 5);
    addFile(*dot, "a/b", 6);
    topFile("a:b?.txt", 7);
    topFile("../escape\n", 8);
    topFile(std::string(300, 'n') + ".txt", 9);

    list.saveItems(params);

    std::set<std::string> beside;
    for (const auto& entry : fs::directory_iterator(tmp.file(""))) {
        beside.insert(entry.path().filename().string());
    }
    EXPECT_EQ(beside, std::set<std::string>{"dest"});
    const std::string longName = MakeValidFileName(std::string(300, 'n') + ".txt");
    EXPECT_LE(longName.size(), 255u);
    EXPECT_EQ(Tree(dest), (std::set<std::string>{"_", "_/_", "_/_/_.", "_/_/a_b", "a_b_.txt",
                                                 ".._escape_", longName}));
    EXPECT_EQ(kvtest::FileBytes(at("_/_/_.")), Pattern(5));
    EXPECT_EQ(kvtest::FileBytes(at("a_b_.txt")), Pattern(7));
    EXPECT_EQ(params.ProcessedFiles, 5);
}

TEST_F(ItemSave, WithoutADestinationNothingIsWritten) {
    topFile("x", 1);
    params.DestinationFolder.clear();
    list.saveItems(params);
    EXPECT_EQ(params.ProcessedFiles, 0);
    EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR, "no destination folder"));
}

TEST_F(ItemSave, ExistingFilesFollowTheOverwriteAnswer) {
    struct Case {
        TOverwriteAnswer answer;
        bool overwritten;
        bool cancelled;
    };
    const Case cases[] = {{oaYes, true, false},
                          {oaNo, false, false},
                          {oaCancel, false, true},
                          {oaYesToAll, true, false},
                          {oaNoToAll, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        kvtest::TTempDir run;
        const std::string folder = run.file("");
        WriteText(run.file("photo.jpg"), "old");
        TSaveFake photo("photo.jpg", &volume, false, 10);
        TSaveFake next("next.txt", &volume, false, 3);
        TVolumeItemList items;
        items.Add(&photo);
        items.Add(&next);
        TSaveParams p(buffer.data(), BufferSize, 0);
        p.DestinationFolder = folder;
        std::vector<std::string> asked;
        p.OnConfirmOverwrite = [&](TBaseObject*, TGeneralParams* gp) {
            asked.push_back(gp->CurrentName);
            return c.answer;
        };

        items.saveItems(p);

        EXPECT_EQ(asked, std::vector<std::string>{run.file("photo.jpg")});
        const std::vector<uint8_t> old{'o', 'l', 'd'};
        EXPECT_EQ(kvtest::FileBytes(run.file("photo.jpg")), c.overwritten ? Pattern(10) : old);
        EXPECT_EQ(p.Cancelled, c.cancelled);
        // A cancel ends the whole list; a skip goes on with the next item.
        EXPECT_EQ(FileExistsUNC(run.file("next.txt")), !c.cancelled);
        EXPECT_EQ(photo.postSaves.size(), c.overwritten ? 1u : 0u);
        EXPECT_FALSE(FileExistsUNC(run.file("photo0.jpg")));
    }
}

TEST_F(ItemSave, AutoRenameWritesBesideTheExistingFile) {
    fs::create_directories(dest);
    WriteText(at("photo.jpg"), "old");
    params.Options = ropt_AutoRename;
    int asked = 0;
    params.OnConfirmOverwrite = [&](TBaseObject*, TGeneralParams*) {
        ++asked;
        return oaYes;
    };
    TSaveFake* first = topFile("photo.jpg", 10);
    topFile("photo.jpg", 11);

    list.saveItems(params);

    EXPECT_EQ(asked, 0);
    EXPECT_EQ(FileText(at("photo.jpg")), "old");
    EXPECT_EQ(kvtest::FileBytes(at("photo0.jpg")), Pattern(10));
    EXPECT_EQ(kvtest::FileBytes(at("photo1.jpg")), Pattern(11));
    EXPECT_TRUE(FinishedAsPieceOf(first->postSaves, at("photo.jpg")));
    EXPECT_TRUE(log.sink().Has(TLogLevel::DEBUG, "file auto-renamed to " + at("photo0.jpg")));
}

TEST_F(ItemSave, ReaderHooksAndShortReads) {
    // A reader that writes the data itself: no file from the save, the bytes
    // are counted and the finishing call still comes.
    TSaveFake* self = topFile("self.bin", 1000);
    self->preSaveAnswer = false;
    // A read that fails half-way: a shorter file, no finishing call, an error.
    TSaveFake* broken = topFile("broken.bin", 3 * BufferSize);
    broken->readLimit = BufferSize + 10;
    // A reader that claims more than it was asked for.
    TSaveFake* boastful = topFile("boastful.bin", 100);
    boastful->oversizedAnswer = true;
    // A file of which nothing can be read: no empty file under its name.
    TSaveFake* unread = topFile("unread.bin", 5000);
    unread->readLimit = 0;

    list.saveItems(params);

    EXPECT_FALSE(FileExistsUNC(at("self.bin")));
    EXPECT_EQ(self->preSaves, std::vector<std::string>{at("self.bin")});
    EXPECT_EQ(self->postSaves, std::vector<std::string>{at("self.bin")});
    EXPECT_EQ(kvtest::FileBytes(at("broken.bin")), Pattern(BufferSize + 10));
    EXPECT_TRUE(broken->postSaves.empty());
    // However the save of a file ended, what was loaded for it goes.
    for (const TSaveFake* file : {self, broken, boastful, unread}) {
        EXPECT_EQ(file->releases, 1) << file->getName();
    }
    EXPECT_TRUE(log.sink().Has(TLogLevel::WARNING, "broken.bin saved incomplete"));
    EXPECT_EQ(kvtest::FileBytes(at("boastful.bin")), Pattern(100));
    EXPECT_FALSE(FileExistsUNC(at("unread.bin")));
    EXPECT_TRUE(unread->postSaves.empty());
    EXPECT_EQ(params.ErrorCount, 2);
    EXPECT_EQ(params.ReadErrorCount, 2);
    EXPECT_EQ(params.WriteErrorCount, 0);
    // Both are told by name: the one kept in part and the one not kept.
    EXPECT_EQ(Paths(params.IncompleteFiles), std::vector<std::string>{at("broken.bin")});
    EXPECT_EQ(Paths(params.NotSavedFiles), std::vector<std::string>{at("unread.bin")});
    EXPECT_EQ(params.ProcessedFiles, 2);  // the incomplete file is not counted as saved
    EXPECT_EQ(params.ProcessedBytes, 1000 + BufferSize + 10 + 100);
}

TEST_F(ItemSave, CancelStopsInsideAFile) {
    TSaveFake* big = topFile("big.bin", 10 * BufferSize);
    topFile("after.bin", 1);
    int chunks = 0;
    params.OnCheckCancel = [&](TBaseObject*, TGeneralParams*) { return ++chunks == 3; };
    list.saveItems(params);
    EXPECT_TRUE(params.Cancelled);
    // The three chunks written are removed: a truncated file would look saved.
    EXPECT_FALSE(FileExistsUNC(at("big.bin")));
    EXPECT_TRUE(big->postSaves.empty());
    EXPECT_FALSE(FileExistsUNC(at("after.bin")));
    EXPECT_EQ(params.ProcessedFiles, 0);
    // Both are named, each as what it is: the one removed unfinished and the
    // one never tried.
    ASSERT_EQ(params.RemovedFiles.size(), 1u);
    EXPECT_EQ(params.RemovedFiles[0].Path, at("big.bin"));
    EXPECT_EQ(NotTried(params), (std::vector<std::string>{at("after.bin")}));
}

// A save stopped inside a folder names what it left there file by file and
// each folder it did not open as a whole, then the rest of the selection; a
// save that ran to its end names nothing.
TEST_F(ItemSave, AStoppedSaveNamesTheRestOfTheSelection) {
    TSaveFake* album = topFolder("album");
    addFile(*album, "first.jpg", 10);
    addFile(*album, "second.jpg", 10);
    TSaveFake* inner = addFolder(*album, "inner");
    addFile(*inner, "deep.jpg", 10);
    TSaveFake* photos = topFolder("photos");
    addFile(*photos, "a.jpg", 10);
    topFile("later.txt", 10);
    params.OnCheckCancel = [&](TBaseObject*, TGeneralParams*) { return true; };
    list.saveItems(params);
    EXPECT_TRUE(params.Cancelled);
    EXPECT_EQ(params.ProcessedFiles, 1);
    EXPECT_EQ(NotTried(params),
              (std::vector<std::string>{at("album/second.jpg"), at("album/inner/*"), at("photos/*"),
                                        at("later.txt")}));

    params.reset();
    params.OnCheckCancel = nullptr;
    params.DestinationFolder = dest + "-whole";
    list.saveItems(params);
    EXPECT_FALSE(params.Cancelled);
    EXPECT_TRUE(params.NotTriedFiles.empty());
}

TEST_F(ItemSave, WithoutRecursionChildFoldersAreNeitherSavedNorCounted) {
    TSaveFake* top = topFolder("top");
    addFile(*top, "f", 3);
    TSaveFake* sub = addFolder(*top, "sub");
    addFile(*sub, "g", 4);
    params.Recursive = false;
    list.saveItems(params);
    EXPECT_EQ(Tree(dest), (std::set<std::string>{"top", "top/f"}));

    TCalcOverAllSizeParams calc(0);
    calc.Recursive = false;
    list.calcOverallSize(calc);
    EXPECT_EQ(calc.FolderCount, 1);  // the listed folder itself, with its own size
    EXPECT_EQ(calc.FileCount, 0);
    TCalcOverAllSizeParams walk(0);
    walk.Recursive = false;
    top->calcOverallSize(walk);
    EXPECT_EQ(walk.FileCount, 1);
    EXPECT_EQ(walk.FolderCount, 0);
    EXPECT_EQ(walk.TotalBytes, 3);
}

TEST_F(ItemSave, CountingACancelledSelectionStops) {
    TSaveFake* top = topFolder("top");
    for (int i = 0; i < 10; ++i) {
        addFile(*top, "f" + std::to_string(i), 1);
    }
    topFile("later", 1);
    TCalcOverAllSizeParams calc(0);
    calc.OnCheckCancel = [&](TBaseObject*, TGeneralParams*) { return calc.FileCount == 4; };
    list.calcOverallSize(calc);
    EXPECT_TRUE(calc.Cancelled);
    EXPECT_EQ(calc.FileCount, 4);
}

TEST_F(ItemSave, DeepFoldersAreCountedToTheLimitThenTheWalkGoesOn) {
    TSaveFake* top = topFolder("top");
    TVolumeItem* level = top;
    for (int i = 0; i < 5000; ++i) {
        level = addFolder(*level, "d");
    }
    addFile(*level, "too deep", 1000);
    addFile(*top, "sibling", 7);

    TCalcOverAllSizeParams calc(0);
    RunOnLargeStack([&] { list.calcOverallSize(calc); });

    EXPECT_EQ(log.sink().Count(TLogLevel::ERROR, "Maximum recursion depth=4096 reached"), 1);
    EXPECT_EQ(calc.FileCount, 1);
    EXPECT_EQ(calc.TotalBytes, 7);
    EXPECT_EQ(calc.FolderCount, MaxSaveRecursionDepth - 1);
    EXPECT_FALSE(calc.Unwinding);
}

TEST_F(ItemSave, FreeSpaceOfAFolderNotMadeYetIsItsParents) {
    int64_t total = 0;
    int64_t free = 0;
    GetSaveFolderDiskSpace(tmp.file("not/made/yet/"), total, free);
    int64_t parentTotal = 0;
    int64_t parentFree = 0;
    GetDiskSpaceUNC(tmp.file(""), parentTotal, parentFree);
    EXPECT_GT(total, 0);
    EXPECT_EQ(total, parentTotal);
    EXPECT_GT(free, 0);
}

// A deleted or lost file, or one of a rebuilt volume, whose size says more
// than its volume holds is written only as far as the volume goes (the rest
// could only be zeros); a live file of a volume read as it is keeps its size.
TEST_F(ItemSave, DamagedSizesAreCutToWhatTheVolumeHolds) {
    const int64_t volumeBytes = disk.getSize();
    struct TCase {
        TVolumeItemStatus status;
        bool rebuilt;
        int64_t expected;
    } cases[] = {{DELETED, false, volumeBytes},
                 {LOST, false, volumeBytes},
                 {0, true, volumeBytes},
                 {0, false, 3 * volumeBytes}};
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(n);
        volume.setFlags(flag_fsreconstructed, c.rebuilt);
        TSaveFake* file = topFile("f" + std::to_string(n++), 3 * volumeBytes);
        file->setStatus(c.status, true);
        list.saveItems(params);
        EXPECT_EQ(fs::file_size(at(file->getName())), static_cast<uintmax_t>(c.expected));
        EXPECT_EQ(file->hasStatus(SIZE_CUT), c.expected < 3 * volumeBytes);
        // A file cut is told, never counted as a clean save.
        const std::vector<std::string> incomplete = Paths(params.IncompleteFiles);
        EXPECT_EQ(std::count(incomplete.begin(), incomplete.end(), at(file->getName())),
                  c.expected < 3 * volumeBytes ? 1 : 0);
        list.Clear();
    }
    EXPECT_EQ(params.ProcessedFiles, 1);
    EXPECT_EQ(params.ErrorCount, 0);
    EXPECT_TRUE(log.sink().Has(TLogLevel::WARNING, "is more than its volume holds"));
}

// A file whose reader cut its size to nothing (its first block or cluster
// lies past the volume) has not a byte to give: it is not kept as an empty
// file, it is named not saved and counted as an error. An empty file that
// was never cut is saved empty.
TEST_F(ItemSave, AFileCutToNothingIsNotSaved) {
    TSaveFake* cut = topFile("cut.bin", 0);
    cut->setStatus(SIZE_CUT, true);
    TSaveFake* empty = topFile("empty.bin", 0);
    list.saveItems(params);

    EXPECT_FALSE(fs::exists(at("cut.bin")));
    ASSERT_EQ(params.NotSavedFiles.size(), 1u);
    EXPECT_EQ(params.NotSavedFiles[0].Path, at("cut.bin"));
    EXPECT_EQ(params.NotSavedFiles[0].Reason,
              "size cut: its data on the medium ends before its recorded size");
    EXPECT_TRUE(params.IncompleteFiles.empty());
    EXPECT_EQ(params.ErrorCount, 1);
    EXPECT_TRUE(fs::exists(at(empty->getName())));
    EXPECT_EQ(fs::file_size(at(empty->getName())), 0u);
    EXPECT_EQ(params.ProcessedFiles, 1);
}

// A destination that takes every write and reports its error only when a
// file is closed, as network shares do: a file whose close fails is not
// saved, is named with the system's reason and leaves nothing under its
// name, and its bytes are not counted; the files around it are saved whole.
TEST_F(ItemSave, AFileWhoseCloseFailsIsNamedAndNotCounted) {
    const kvtest::TCloseFailingFolder share(tmp, "lost");
    if (!share.why.empty()) {
        GTEST_SKIP() << share.why;
    }
    dest = share.path() + "/dest";
    params.DestinationFolder = dest;
    TSaveFake* docs = topFolder("docs");
    addFile(*docs, "kept.bin", 3 * BufferSize + 7);
    TSaveFake* lost = addFile(*docs, "lost.bin", 3 * BufferSize + 7);
    TSaveFake* lostEmpty = topFile("lost-empty.txt", 0);
    topFile("after.txt", 5);

    list.saveItems(params);

    EXPECT_EQ(Tree(dest), (std::set<std::string>{"docs", "docs/kept.bin", "after.txt"}));
    EXPECT_EQ(kvtest::FileBytes(at("docs/kept.bin")), Pattern(3 * BufferSize + 7));
    EXPECT_EQ(kvtest::FileBytes(at("after.txt")), Pattern(5));
    ASSERT_EQ(Paths(params.NotSavedFiles),
              (std::vector<std::string>{at("docs/lost.bin"), at("lost-empty.txt")}));
    for (const TSaveFileNote& note : params.NotSavedFiles) {
        EXPECT_EQ(note.Reason,
                  "the destination reported an error when it was closed: Input/output error");
    }
    EXPECT_TRUE(lost->postSaves.empty());
    EXPECT_TRUE(lostEmpty->postSaves.empty());
    EXPECT_FALSE(params.Cancelled);
    EXPECT_EQ(params.ProcessedFiles, 2);
    EXPECT_EQ(params.ProcessedBytes, 3 * BufferSize + 7 + 5);
    EXPECT_EQ(params.ErrorCount, 2);
    EXPECT_EQ(params.WriteErrorCount, 2);
    EXPECT_EQ(params.FirstWriteErrorPath, at("docs/lost.bin"));
    EXPECT_TRUE(params.IncompleteFiles.empty());
}

// The destination "fills up": the process may not write files beyond 64 KiB,
// and the item claims a size no volume holds until the disk-space question
// has been answered.
// A name taken while the file was written (another program, another
// save) is never replaced: the file takes the next numbered name, told as
// a rename.
TEST_F(ItemSave, ANameTakenWhileTheFileIsWrittenIsKept) {
    fs::create_directories(dest);
    TSaveFake* photo = topFile("photo.jpg", 10);
    photo->onRead = [&] { WriteText(at("photo.jpg"), "theirs"); };

    list.saveItems(params);

    EXPECT_EQ(FileText(at("photo.jpg")), "theirs");
    EXPECT_EQ(kvtest::FileBytes(at("photo0.jpg")), Pattern(10));
    ASSERT_EQ(params.RenamedItems.size(), 1u);
    EXPECT_EQ(params.RenamedItems[0].SavedPath, at("photo0.jpg"));
    EXPECT_EQ(params.ProcessedFiles, 1);
    EXPECT_EQ(kvtest::Tree(dest), (std::set<std::string>{"photo.jpg", "photo0.jpg"}));
}

// Pieces that a killed save left are named once per folder written into;
// one another save is writing now (it holds its lock) is not, and none is
// touched.
TEST_F(ItemSave, PiecesAKilledSaveLeftAreNamed) {
    fs::create_directories(at("top"));
    WriteText(at(".old.bin.kvpart-Ab12Cd"), "cut");
    WriteText(at("top/.other.txt.kvpart-x9Y8z7"), "cut");
    WriteText(at("top/.busy.bin.kvpart-QQQQQQ"), "being written");
    WriteText(at("top/.not.a.piece.kvpart-1"), "no");
    const int busy = ::open(at("top/.busy.bin.kvpart-QQQQQQ").c_str(), O_RDONLY);
    ASSERT_GE(busy, 0);
    ASSERT_EQ(::flock(busy, LOCK_EX), 0);
    TSaveFake* top = topFolder("top");
    addFile(*top, "a.bin", 3);
    addFile(*top, "b.bin", 4);
    topFile("c.bin", 5);

    list.saveItems(params);
    ::close(busy);

    ASSERT_EQ(params.LeftoverFiles.size(), 2u);
    EXPECT_EQ(params.LeftoverFiles[0].Path, at(".old.bin.kvpart-Ab12Cd"));
    EXPECT_EQ(params.LeftoverFiles[0].Wanted, "old.bin");
    EXPECT_EQ(params.LeftoverFiles[1].Path, at("top/.other.txt.kvpart-x9Y8z7"));
    EXPECT_EQ(params.LeftoverFiles[1].Wanted, "other.txt");
    EXPECT_EQ(FileText(at(".old.bin.kvpart-Ab12Cd")), "cut");
    EXPECT_EQ(kvtest::FileBytes(at("top/b.bin")), Pattern(4));
}

// A piece whose name a kill or a power cut lost is told by what it holds:
// the bytes of the file saved again under its name, or a whole file by its
// save's record; only one neither shows whole is called cut. The record is
// told too.
TEST_F(ItemSave, PiecesAStoppedSaveLeftAreToldByWhatTheyHold) {
    const auto piece = [this](const std::string& name, const std::vector<uint8_t>& bytes) {
        std::ofstream(at(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    };
    fs::create_directories(dest);
    piece(".same.bin.kvpart-AAAAAA", Pattern(40));
    piece(".other.bin.kvpart-BBBBBB", Pattern(39));
    piece(".kept.bin.kvpart-CCCCCC", Pattern(7));
    piece(".short.bin.kvpart-DDDDDD", Pattern(7));
    // The last line, cut by the stop, says nothing.
    WriteText(at(".kestralvinox.kvrecord-Rr12Rr"),
              "7 .kept.bin.kvpart-CCCCCC\n9 .short.bin.kvpart-DDDDDD\n7 .other.bin.kvp");
    topFile("same.bin", 40);
    topFile("other.bin", 40);

    list.saveItems(params);

    using TKind = TSaveLeftover::TKind;
    std::map<std::string, TKind> kinds;
    for (const TSaveLeftover& left : params.LeftoverFiles) {
        kinds[fs::path(left.Path).filename().string()] = left.Kind;
    }
    EXPECT_EQ(kinds, (std::map<std::string, TKind>{
                         {".same.bin.kvpart-AAAAAA", TKind::sameAsSaved},
                         {".other.bin.kvpart-BBBBBB", TKind::cut},
                         {".kept.bin.kvpart-CCCCCC", TKind::wholeByRecord},
                         {".short.bin.kvpart-DDDDDD", TKind::cut},
                         {".kestralvinox.kvrecord-Rr12Rr", TKind::record},
                     }));
    // Told, never touched; and the save leaves no record of its own.
    EXPECT_EQ(kvtest::FileBytes(at(".kept.bin.kvpart-CCCCCC")), Pattern(7));
    EXPECT_EQ(Tree(dest),
              (std::set<std::string>{".same.bin.kvpart-AAAAAA", ".other.bin.kvpart-BBBBBB",
                                     ".kept.bin.kvpart-CCCCCC", ".short.bin.kvpart-DDDDDD",
                                     ".kestralvinox.kvrecord-Rr12Rr", "same.bin", "other.bin"}));
}

class ItemSaveDiskFull : public ItemSave {
protected:
    static constexpr int64_t BigSize = 200 * 1024;

    ItemSaveDiskFull() {
        TSaveFake* sub1 = topFolder("sub1");
        TSaveFake* sub2 = addFolder(*sub1, "sub2");
        big = addFile(*sub2, "big.bin", BigSize);
        big->hugeSize = true;
        addFile(*sub2, "after.txt", 5);
        topFile("next.txt", 6);
    }

    TFileSizeLimit limit{64 * 1024};
    TSaveFake* big = nullptr;
    int questions = 0;
};

TEST_F(ItemSaveDiskFull, ANewFolderOfAnotherLengthTakesTheSameSubPath) {
    const std::string newFolder = tmp.file("a-new-destination-folder");
    params.OnCheckDiskSpace = [&](TBaseObject*, TGeneralParams* p) {
        ++questions;
        // What the engine's handler does after the user chose another folder.
        static_cast<TSaveParams*>(p)->DestinationFolder = newFolder;
        big->hugeSize = false;
        limit.lift();
        return 0;
    };

    list.saveItems(params);

    EXPECT_EQ(questions, 1);
    EXPECT_EQ(kvtest::FileBytes(newFolder + "/sub1/sub2/big.bin"), Pattern(BigSize));
    EXPECT_TRUE(FinishedAsPieceOf(big->postSaves, newFolder + "/sub1/sub2/big.bin"));
    // The piece on the full volume is gone; what follows goes to the new folder.
    EXPECT_FALSE(FileExistsUNC(at("sub1/sub2/big.bin")));
    EXPECT_TRUE(FileExistsUNC(newFolder + "/sub1/sub2/after.txt"));
    EXPECT_TRUE(FileExistsUNC(newFolder + "/next.txt"));
    EXPECT_EQ(params.ErrorCount, 0);
    EXPECT_EQ(params.ProcessedFiles, 3);
    // Bytes written once to the full volume and removed count once.
    EXPECT_EQ(params.ProcessedBytes, BigSize + 5 + 6);
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "Not enough space: itemSize=4398046511104 MB"));
    EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR, "Write error occured saving file " +
                                                     at("sub1/sub2/big.bin") + ". Ofs=65536/"));
}

TEST_F(ItemSaveDiskFull, GoingOnWithTheSameFolderDoesNotLoop) {
    params.OnCheckDiskSpace = [&](TBaseObject*, TGeneralParams*) {
        ++questions;
        return questions < 5 ? 0 : 1;  // stop a loop, should there be one
    };

    list.saveItems(params);

    EXPECT_EQ(questions, 1);
    EXPECT_FALSE(params.Cancelled);
    EXPECT_TRUE(big->postSaves.empty());
    // The piece of big.bin that fitted is not left to pass for the file.
    EXPECT_EQ(Tree(dest),
              (std::set<std::string>{"sub1", "sub1/sub2", "sub1/sub2/after.txt", "next.txt"}));
    EXPECT_EQ(params.ErrorCount, 1);
    EXPECT_EQ(params.ProcessedFiles, 2);      // the partial file is not counted as saved
    EXPECT_EQ(params.ProcessedBytes, 5 + 6);  // nor are its bytes that were removed
    EXPECT_EQ(Paths(params.NotSavedFiles), std::vector<std::string>{at("sub1/sub2/big.bin")});
    EXPECT_TRUE(params.IncompleteFiles.empty());
}

TEST_F(ItemSaveDiskFull, StopEndsTheSave) {
    params.OnCheckDiskSpace = [&](TBaseObject*, TGeneralParams*) {
        ++questions;
        return 1;
    };
    list.saveItems(params);
    EXPECT_EQ(questions, 1);
    EXPECT_TRUE(params.Cancelled);
    EXPECT_FALSE(FileExistsUNC(at("sub1/sub2/big.bin")));
    EXPECT_FALSE(FileExistsUNC(at("sub1/sub2/after.txt")));
    EXPECT_FALSE(FileExistsUNC(at("next.txt")));
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "DoCheckDiskFull user result=cancel"));
    // The file that did not fit is not saved: the save ends with an error of
    // the destination, said with the system's words for it.
    EXPECT_EQ(params.ErrorCount, 1);
    EXPECT_EQ(params.WriteErrorCount, 1);
    EXPECT_EQ(params.ReadErrorCount, 0);
    EXPECT_EQ(params.FirstWriteErrorPath, at("sub1/sub2/big.bin"));
    EXPECT_FALSE(params.FirstWriteErrorText.empty());
    EXPECT_EQ(Paths(params.NotSavedFiles), std::vector<std::string>{at("sub1/sub2/big.bin")});
    // What the stop left is named: the rest of the folder it stopped in and
    // the rest of the selection.
    EXPECT_EQ(NotTried(params),
              (std::vector<std::string>{at("sub1/sub2/after.txt"), at("next.txt")}));
}

// An exFAT volume (a file system without holes) mounted read-write through
// a loop device and exfat-fuse, where this process may; unmounted at the end.
class TNoHolesMount {
public:
    explicit TNoHolesMount(const kvtest::TTempDir& dir) : point_(dir.file("mnt")) {
        const std::string image = kvtest::UnpackFixture("exfat", "folders.img", dir);
        fs::create_directory(point_);
        std::string device;
        if (::geteuid() != 0 || image.empty() ||
            kvtest::RunToolOutput("losetup", {"-f", "--show", image}, dir.file("losetup.out"),
                                  device) != 0) {
            return;
        }
        device_ = device.substr(0, device.find('\n'));
        mounted_ = kvtest::RunTool({"mount.exfat-fuse", device_, point_}, "/dev/null") == 0;
    }
    ~TNoHolesMount() {
        if (mounted_) {
            kvtest::RunTool({"umount", point_}, "/dev/null");
        }
        if (!device_.empty()) {
            kvtest::RunTool({"losetup", "-d", device_}, "/dev/null");
        }
    }
    TNoHolesMount(const TNoHolesMount&) = delete;
    TNoHolesMount& operator=(const TNoHolesMount&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& point() const { return point_; }

private:
    std::string point_;
    std::string device_;
    bool mounted_ = false;
};

// Whether a destination keeps holes is asked of its file system: the test
// folder's does (ext4, tmpfs and the like), also for a folder not made yet,
// and the probe leaves nothing behind; exFAT keeps none.
TEST(SaveHoles, TheProbeTellsAFileSystemThatKeepsHolesFromOneThatKeepsNone) {
    kvtest::TTempDir dir;
    EXPECT_TRUE(SaveFolderKeepsHoles(dir.file("not/made/yet")));
    EXPECT_TRUE(fs::is_empty(dir.path()));

    TNoHolesMount mount(dir);
    if (!mount.mounted()) {
        GTEST_SKIP() << "mounting an exFAT volume needs administrator rights and exfat-fuse";
    }
    const auto entries = [&] {
        return std::distance(fs::directory_iterator(mount.point()), fs::directory_iterator());
    };
    const auto before = entries();
    EXPECT_FALSE(SaveFolderKeepsHoles(mount.point() + "/dest"));
    EXPECT_EQ(entries(), before);
}

// What a save makes below its destination when the destination already
// holds things of the names it needs: links are never followed (a link in a
// folder's or a file's place is a clash, numbered), the user's files are not
// overwritten, and every item saved under another name than its own is told;
// names numbered or cut stay within a file name's length, and a clash drops
// nothing.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "engine/params.h"
#include "engine/scansaver.h"
#include "engine/volumes.h"
#include "foundation/unicodestream.h"
#include "support/logcapture.h"
#include "support/tempdir.h"
#include "support_engine.h"
#include "support_fakes.h"
#include "support_save.h"

using namespace kv;
namespace fs = std::filesystem;

namespace {

using kvtest::Pattern;
using kvtest::TSaveFake;
using kvtest::WriteText;

// "name on the medium -> saved path" for each rename the save noted.
std::set<std::string> Renames(const TSaveParams& params) {
    std::set<std::string> out;
    for (const TSaveRename& rename : params.RenamedItems) {
        out.insert(rename.SourceName + " -> " + rename.SavedPath);
    }
    return out;
}

// Every entry below the folder by its own path (links not resolved).
std::set<std::string> Listing(const std::string& folder) {
    std::set<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        out.insert(entry.path().lexically_relative(folder).string());
    }
    return out;
}

bool IsLink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

class SaveNames : public ::testing::Test {
protected:
    static constexpr int64_t BufferSize = 4096;

    SaveNames() {
        dest = tmp.file("dest");
        outside = tmp.file("outside");
        fs::create_directories(dest);
        fs::create_directories(outside);
        params.DestinationFolder = dest;
    }

    TSaveFake* addFile(TVolumeItem& parent, const std::string& name, int64_t size) {
        return parent.addNewChild(std::make_unique<TSaveFake>(name, &volume, false, size));
    }
    TSaveFake* addFolder(TVolumeItem& parent, const std::string& name) {
        return parent.addNewChild(std::make_unique<TSaveFake>(name, &volume, true));
    }
    TSaveFake* top(const std::string& name, bool folder, int64_t size = 0) {
        owned.push_back(std::make_unique<TSaveFake>(name, &volume, folder, size));
        list.Add(owned.back().get());
        return owned.back().get();
    }
    std::string at(const std::string& relative) const { return dest + "/" + relative; }

    kvtest::TLogCapture log;
    kvtest::TTempDir tmp;
    std::string dest;
    std::string outside;
    kvtest::TPatternDisk disk{16};
    TGeneralParams volumeParams{0};
    kvtest::TFakeVolume volume{&disk, &volumeParams};
    std::vector<uint8_t> buffer = std::vector<uint8_t>(BufferSize);
    TSaveParams params{buffer.data(), BufferSize, ropt_AutoRename};
    std::vector<std::unique_ptr<TSaveFake>> owned;
    TVolumeItemList list;
};

}  // namespace

// Links and files of the user where the save's folders and files must go:
// nothing is written through a link, nothing of the user's is changed, and
// every item lands, numbered, inside the destination.
TEST_F(SaveNames, LinksAndFilesInTheWayAreClashesNeverFollowed) {
    fs::create_directory_symlink(outside, at("docs"));         // a link where a folder goes
    WriteText(at("notes"), "user's file");                     // a file where a folder goes
    fs::create_symlink(outside + "/x.txt", at("report.txt"));  // a dangling link, a file's place
    fs::create_symlink(outside, at("photo.jpg"));              // a link to a folder, a file's place
    fs::create_directories(at("keep"));                        // a folder of an earlier save
    WriteText(at("keep/old.txt"), "old");

    TSaveFake* docs = top("docs", true);
    addFile(*docs, "a.txt", 10);
    TSaveFake* sub = addFolder(*docs, "sub");
    addFile(*sub, "b.txt", 11);
    TSaveFake* notes = top("notes", true);
    addFile(*notes, "n.txt", 12);
    top("report.txt", false, 13);
    top("photo.jpg", false, 14);
    TSaveFake* keep = top("keep", true);
    addFile(*keep, "old.txt", 15);
    addFile(*keep, "new.txt", 16);
    // Without the rename option the user is asked only about a plain file.
    params.Options = 0;
    std::vector<std::string> asked;
    params.OnConfirmOverwrite = [&](TBaseObject*, TGeneralParams* p) {
        asked.push_back(p->CurrentName);
        return oaNo;
    };

    list.saveItems(params);

    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(IsLink(at("docs")));
    EXPECT_TRUE(IsLink(at("report.txt")));
    EXPECT_TRUE(IsLink(at("photo.jpg")));
    EXPECT_EQ(kvtest::FileBytes(at("docs0/a.txt")), Pattern(10));
    EXPECT_EQ(kvtest::FileBytes(at("docs0/sub/b.txt")), Pattern(11));
    EXPECT_EQ(kvtest::FileBytes(at("notes")),
              (std::vector<uint8_t>{'u', 's', 'e', 'r', '\'', 's', ' ', 'f', 'i', 'l', 'e'}));
    EXPECT_EQ(kvtest::FileBytes(at("notes0/n.txt")), Pattern(12));
    EXPECT_EQ(kvtest::FileBytes(at("report0.txt")), Pattern(13));
    EXPECT_EQ(kvtest::FileBytes(at("photo0.jpg")), Pattern(14));
    EXPECT_EQ(kvtest::FileBytes(at("keep/old.txt")), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(kvtest::FileBytes(at("keep/new.txt")), Pattern(16));
    EXPECT_EQ(asked, std::vector<std::string>{at("keep/old.txt")});
    EXPECT_EQ(params.ProcessedFiles, 6);
    EXPECT_EQ(params.ErrorCount, 0);
    EXPECT_EQ(Renames(params),
              (std::set<std::string>{"docs -> " + at("docs0"), "notes -> " + at("notes0"),
                                     "report.txt -> " + at("report0.txt"),
                                     "photo.jpg -> " + at("photo0.jpg")}));
    EXPECT_EQ(params.NamesMadeValid, 0);
}

// The destination the user chose may itself be a link, or lie behind one:
// that is followed as given.
TEST_F(SaveNames, LinksInTheChosenDestinationAreFollowed) {
    fs::create_directory_symlink(outside, tmp.file("chosen"));
    params.DestinationFolder = tmp.file("chosen") + "/deeper";
    TSaveFake* folder = top("f", true);
    addFile(*folder, "a", 3);
    list.saveItems(params);
    EXPECT_EQ(kvtest::FileBytes(outside + "/deeper/f/a"), Pattern(3));
    EXPECT_TRUE(params.RenamedItems.empty());
}

// Carved files go into a folder per type: a link of that name in the
// destination is a clash too.
TEST_F(SaveNames, ACarvingSaveNeverFollowsALinkInItsTypeFolders) {
    fs::create_directory_symlink(outside, at("image"));
    params.DestinationFolder = dest + "/";
    std::vector<std::unique_ptr<TSaveFake>> files;
    {
        TScanSaver saver(params);
        for (int i = 0; i < 3; ++i) {
            files.push_back(
                std::make_unique<TSaveFake>("f" + std::to_string(i) + ".jpg", &volume, false, 100));
            saver.add(*files.back(), i == 1 ? "image/png/" : "image/jpeg/");
        }
        saver.finish(false);
    }
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(IsLink(at("image")));
    EXPECT_EQ(Listing(dest), (std::set<std::string>{"image", "image0", "image0/jpeg", "image0/png",
                                                    "image0/jpeg/f0.jpg", "image0/png/f1.jpg",
                                                    "image0/jpeg/f2.jpg"}));
    EXPECT_EQ(Renames(params), (std::set<std::string>{"image -> " + at("image0")}));
    EXPECT_EQ(params.ProcessedFiles, 3);
}

// Only the folder being saved is held open: a chain deeper than the
// handles a process may hold is saved whole.
TEST_F(SaveNames, AChainDeeperThanTheHandlesAllowedIsSaved) {
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = 64;
    TSaveFake* level = top("d", true);
    for (int i = 0; i < 300; ++i) {
        level = addFolder(*level, "d");
    }
    addFile(*level, "deep.bin", 5);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    list.saveItems(params);
    setrlimit(RLIMIT_NOFILE, &saved);
    std::string path = dest;
    for (int i = 0; i < 301; ++i) {
        path += "/d";
    }
    EXPECT_EQ(kvtest::FileBytes(path + "/deep.bin"), Pattern(5));
    EXPECT_EQ(params.ErrorCount, 0);
    EXPECT_EQ(params.ProcessedFiles, 1);
}

// Names changed only by the characters a file name may not hold are
// counted; numbered or cut names are renames, each told by the name on the
// medium (with its folders) and the path saved.
TEST_F(SaveNames, EveryChangedNameIsToldOrCounted) {
    WriteText(at("photo.jpg"), "user's");
    WriteText(at("c_d"), "user's");
    top("photo.jpg", false, 1);                     // the user's file is in the way
    top("a b (1).txt", false, 2);                   // characters replaced
    top(std::string(300, 'n') + ".txt", false, 3);  // cut
    top("c:d", false, 4);                           // replaced, and in the way
    // Names that clash once made valid, numbered by the listing.
    TSaveFake* dir = top("dir", true);
    addFile(*dir, "x y.txt", 5);
    addFile(*dir, "x_y.txt", 6);
    ASSERT_FALSE(dir->makeLoadedChildNamesUnique());

    list.saveItems(params);

    const std::string cut = MakeValidFileName(std::string(300, 'n') + ".txt");
    EXPECT_EQ(Renames(params),
              (std::set<std::string>{
                  "photo.jpg -> " + at("photo0.jpg"), std::string(300, 'n') + ".txt -> " + at(cut),
                  "c:d -> " + at("c_d0"), "dir/x y.txt -> " + at("dir/x_y_0001.txt")}));
    EXPECT_EQ(kvtest::FileBytes(at("photo.jpg")),
              (std::vector<uint8_t>{'u', 's', 'e', 'r', '\'', 's'}));
    EXPECT_EQ(kvtest::FileBytes(at("dir/x_y.txt")), Pattern(6));
    EXPECT_EQ(params.NamesMadeValid, 3);
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO,
                               "name made valid: a b (1).txt saved as " + at("a_b_[1].txt")));
    // The end names the one only made valid by both names; the others are
    // renames.
    std::set<std::string> madeValid;
    for (const TSaveRename& item : params.MadeValidItems) {
        madeValid.insert(item.SourceName + " -> " + item.SavedPath);
    }
    EXPECT_EQ(madeValid, (std::set<std::string>{"a b (1).txt -> " + at("a_b_[1].txt")}));
    EXPECT_EQ(params.ProcessedFiles, 6);
}

// Long names that are equal once cut keep their numbers within 255 bytes,
// whether the listing numbered them or the destination held the first; a
// file and a folder of one name both land, the folder with its files.
TEST_F(SaveNames, AClashDropsNothing) {
    const std::string longA = std::string(260, 'L') + "A.jpg";
    const std::string longB = std::string(260, 'L') + "B.jpg";
    TSaveFake* listed = top("listed", true);
    addFile(*listed, longA, 1);
    addFile(*listed, longB, 2);
    ASSERT_FALSE(listed->makeLoadedChildNamesUnique());
    top(longA, false, 3);
    top(longB, false, 4);
    // ".." made valid is "_." for a file and a folder alike.
    TSaveFake* pair = top("pair", true);
    addFile(*pair, "..", 5);
    TSaveFake* dots = addFolder(*pair, "..");
    addFile(*dots, "inside.txt", 6);
    TSaveFake* pair2 = top("pair2", true);
    TSaveFake* dots2 = addFolder(*pair2, "..");
    addFile(*dots2, "inside.txt", 7);
    addFile(*pair2, "..", 8);

    list.saveItems(params);

    EXPECT_EQ(params.ErrorCount, 0);
    EXPECT_EQ(params.ProcessedFiles, 8);
    std::set<std::vector<uint8_t>> contents;
    for (const auto& entry : fs::recursive_directory_iterator(dest)) {
        EXPECT_LE(entry.path().filename().string().size(), 255u) << entry.path();
        if (entry.is_regular_file()) {
            contents.insert(kvtest::FileBytes(entry.path().string()));
        }
    }
    EXPECT_EQ(contents.size(), 8u);
    EXPECT_EQ(kvtest::FileBytes(at("pair/_.")), Pattern(5));
    EXPECT_EQ(kvtest::FileBytes(at("pair/_0./inside.txt")), Pattern(6));
    EXPECT_EQ(kvtest::FileBytes(at("pair2/_./inside.txt")), Pattern(7));
    EXPECT_EQ(kvtest::FileBytes(at("pair2/_0.")), Pattern(8));
    // 2 cut, 2 cut and numbered, and the 4 of "..": no name for a file,
    // replaced whole, numbered or not.
    EXPECT_EQ(params.RenamedItems.size(), 8u);
}

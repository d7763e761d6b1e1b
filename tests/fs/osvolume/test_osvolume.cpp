// The OS volume on a temporary tree that a fake disk reports as its mount
// point: listing, reading, the wipe and its result codes, and the base item
// wipe that goes through it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "engine/recoverymounter.h"
#include "engine/volumes.h"
#include "foundation/encryptedinifile.h"
#include "fs/osvolume/osvolume.h"
#include "support/files.h"
#include "support/items.h"
#include "support/nameclash.h"
#include "support/tempdir.h"
#include "support/zerodisk.h"

using namespace kv;
using namespace kvtest;
namespace fs = std::filesystem;

namespace {

size_t OpenDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

std::vector<std::string> ChildNames(TVolumeItem* folder) {
    std::vector<std::string> names;
    for (uint32_t i = 0; i < folder->getChildCount(true); ++i) {
        names.push_back(folder->getChild(i, true)->getName());
    }
    return names;
}

// A tree below tmp/mnt, a folder outside it, and an OS volume over the tree.
class OSVolumeTest : public ::testing::Test {
protected:
    OSVolumeTest() {
        fs::create_directories(mnt + "/sub/deeper/deepest");
        fs::create_directories(outside);
        WriteTextFile(mnt + "/a.txt", "alpha");
        WriteTextFile(mnt + "/.hidden", "hidden");
        WriteTextFile(mnt + "/sub/b.txt", "beta");
        WriteTextFile(mnt + "/sub/deeper/c.txt", "gamma");
        WriteTextFile(mnt + "/sub/deeper/deepest/d.txt", "delta");
        WriteTextFile(outside + "/keep.txt", "keep me");
        fs::create_symlink(outside, mnt + "/outside_link");
        fs::create_symlink(mnt + "/a.txt", mnt + "/file_link");
        disk.setMountPoint(mnt);
    }

    TOSVolume& mount() {
        volume = std::make_unique<TOSVolume>(&disk, nullptr);
        EXPECT_TRUE(volume->mount(true));
        return *volume;
    }
    TVolumeItem* root() { return volume->getRootItem(); }

    TTempDir tmp;
    std::string mnt = tmp.file("mnt");
    std::string outside = tmp.file("outside");
    TZeroDisk disk{16};
    std::unique_ptr<TOSVolume> volume;
    std::vector<uint8_t> pattern = std::vector<uint8_t>(4096, 0xAA);
    TWipeParams params{pattern.data(), static_cast<int64_t>(pattern.size()), 0};
};

}  // namespace

TEST_F(OSVolumeTest, MountNamesTheVolumeAfterTheMountPointAndListsByDepth) {
    TOSVolume& vol = mount();
    EXPECT_EQ(vol.getName(), mnt);
    ASSERT_NE(root(), nullptr);
    EXPECT_FALSE(root()->hasStatus(IS_FS_ROOT));
    EXPECT_FALSE(vol.isAllocationBlockUsed(0));

    ASSERT_TRUE(root()->addChildren(0, 0));
    EXPECT_EQ(ChildNames(root()),
              (std::vector<std::string>{".hidden", "a.txt", "file_link", "outside_link", "sub"}));
    // A link is a leaf, whatever it points at.
    TVolumeItem* link = FindItem(root(), "outside_link");
    ASSERT_NE(link, nullptr);
    EXPECT_FALSE(link->isContainer());
    EXPECT_EQ(link->getChildCount(true), 0u);
    EXPECT_EQ(static_cast<TOSVolumeItem*>(link)->getOSPath(), mnt + "/outside_link");
    TVolumeItem* sub = root()->getChild(4, true);
    ASSERT_EQ(sub->getName(), "sub");
    EXPECT_TRUE(sub->isContainer());
    EXPECT_EQ(sub->getChildCount(true), 0u);  // one level only

    // (0, 2): three levels, the fourth not yet.
    mount();
    ASSERT_TRUE(root()->addChildren(0, 2));
    TVolumeItem* deepest = nullptr;
    for (TVolumeItem* s = root()->getChild(4, true); s != nullptr;) {
        ASSERT_EQ(s->getName(), "sub");
        ASSERT_EQ(ChildNames(s), (std::vector<std::string>{"b.txt", "deeper"}));
        TVolumeItem* deeper = s->getChild(1, true);
        ASSERT_EQ(ChildNames(deeper), (std::vector<std::string>{"c.txt", "deepest"}));
        deepest = deeper->getChild(1, true);
        break;
    }
    ASSERT_NE(deepest, nullptr);
    EXPECT_EQ(deepest->getChildCount(true), 0u);
    struct stat st {};
    ASSERT_EQ(::lstat((mnt + "/sub/b.txt").c_str(), &st), 0);
    EXPECT_EQ(FindItem(root(), "sub/b.txt")->getDateModified(), static_cast<uint32_t>(st.st_mtime));
}

TEST_F(OSVolumeTest, MountWithoutMountPointOrFolderFails) {
    TZeroDisk unmounted(16);
    TOSVolume none(&unmounted, nullptr);
    EXPECT_FALSE(none.mount(true));
    EXPECT_EQ(none.getRootItem(), nullptr);
    TZeroDisk onFile(16);
    onFile.setMountPoint(mnt + "/a.txt");
    TOSVolume file(&onFile, nullptr);
    EXPECT_FALSE(file.mount(true));
    EXPECT_NE(file.getRootItem(), nullptr);
}

TEST_F(OSVolumeTest, ReadingThousandsOfFilesKeepsDescriptorsFlat) {
    fs::create_directories(mnt + "/many");
    for (int i = 0; i < 2000; ++i) {
        WriteTextFile(mnt + "/many/" + std::to_string(i), "file " + std::to_string(i));
    }
    mount();
    TVolumeItem* many = FindItem(root(), "many");
    ASSERT_NE(many, nullptr);
    ASSERT_EQ(many->getChildCount(true), 2000u);
    const size_t before = OpenDescriptors();
    for (uint32_t i = 0; i < 2000; ++i) {
        TVolumeItem* item = many->getChild(i, true);
        std::vector<uint8_t> content;
        ASSERT_TRUE(ReadAll(item, content));
        ASSERT_EQ(std::string(content.begin(), content.end()), "file " + item->getName());
    }
    EXPECT_EQ(OpenDescriptors(), before);

    std::vector<uint8_t> buffer(64);
    EXPECT_EQ(FindItem(root(), "sub")->readFileAt(buffer.data(), 64, 0), 0);    // a folder
    EXPECT_EQ(FindItem(root(), "a.txt")->readFileAt(buffer.data(), 64, 2), 3);  // past the end
}

// Links are saved as links to the same target, not as files of their
// target text's length (nor of nothing); a link saved earlier in the
// destination is replaced on an overwrite, never written through.
TEST_F(OSVolumeTest, SavedLinksAreLinks) {
    mount();
    ASSERT_TRUE(root()->addChildren(0, 0));
    const std::string dest = tmp.file("dest");
    std::vector<uint8_t> buffer(4096);
    TSaveParams save(buffer.data(), static_cast<int64_t>(buffer.size()), 0);
    save.DestinationFolder = dest;
    save.OnConfirmOverwrite = [](TBaseObject*, TGeneralParams*) { return oaYes; };
    TVolumeItemList list;
    for (const char* name : {"a.txt", "file_link", "outside_link"}) {
        list.Add(FindItem(root(), name));
    }
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        list.saveItems(save);
        EXPECT_EQ(save.ErrorCount, 0);
        EXPECT_TRUE(fs::is_symlink(dest + "/file_link"));
        EXPECT_EQ(fs::read_symlink(dest + "/file_link"), mnt + "/a.txt");
        EXPECT_TRUE(fs::is_symlink(dest + "/outside_link"));
        EXPECT_EQ(fs::read_symlink(dest + "/outside_link"), outside);
        EXPECT_EQ(ReadTextFile(dest + "/a.txt"), "alpha");
    }
    // The second round replaced the links; what they point at is untouched.
    EXPECT_EQ(ReadTextFile(mnt + "/a.txt"), "alpha");
    EXPECT_EQ(ReadTextFile(outside + "/keep.txt"), "keep me");

    // A link whose target cannot be read is an error, not an empty file.
    TOSVolumeItem gone("no_such_link", mnt, volume.get(), false, 7);
    gone.setLink(true);
    TVolumeItemList one;
    one.Add(&gone);
    save.ErrorCount = 0;
    one.saveItems(save);
    EXPECT_EQ(save.ErrorCount, 1);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest + "/no_such_link")));
}

// Names that clash once made valid (a blank, a colon, a question mark, a
// parenthesis, letter case): the listing numbers them as every reader does,
// yet each item still reads and wipes its own file.
TEST_F(OSVolumeTest, FilesWhoseNamesClashOnceMadeValidAreSavedAndWipedAsThemselves) {
    const std::vector<std::string> top = {"a b.txt",  "a_b.txt",  "c:d",      "c_d",
                                          "p(1).txt", "p[1].txt", "Case.txt", "CASE.TXT"};
    const std::string names = tmp.file("names");
    fs::create_directories(names + "/sub");
    for (const std::string& name : top) {
        WriteTextFile(names + "/" + name, name + "\n");
    }
    for (const char* name : {"x?y", "x_y"}) {
        WriteTextFile(names + "/sub/" + name, std::string(name) + "\n");
    }
    disk.setMountPoint(names);
    mount();
    ASSERT_TRUE(root()->addChildren(0, 1));
    const std::string dest = tmp.file("dest");
    std::vector<uint8_t> buffer(4096);
    TSaveParams save(buffer.data(), static_cast<int64_t>(buffer.size()), 0);
    save.DestinationFolder = dest;
    TVolumeItemList list;
    for (uint32_t i = 0; i < root()->getChildCount(true); ++i) {
        list.Add(root()->getChild(i, true));
    }
    list.saveItems(save);
    EXPECT_EQ(save.ErrorCount, 0);
    ExpectClashesSaved(dest, top);
    ExpectClashesSaved(dest + "/sub", {"x?y", "x_y"});

    // The numbered item is the file with the blank: wiping it leaves the
    // file whose own name it took.
    TVolumeItem* numbered = FindItem(root(), "a b_0001.txt");
    ASSERT_NE(numbered, nullptr);
    EXPECT_EQ(numbered->wipe(params), oswWiped);
    EXPECT_FALSE(fs::exists(names + "/a b.txt"));
    EXPECT_EQ(ReadTextFile(names + "/a_b.txt"), "a_b.txt\n");
}

TEST_F(OSVolumeTest, FileWipeOverwritesThePresentSizeThenCutsRenamesAndRemoves) {
    mount();
    const std::string path = mnt + "/sub/b.txt";
    auto* item = static_cast<TOSVolumeItem*>(FindItem(root(), "sub/b.txt"));
    ASSERT_NE(item, nullptr);
    // The file grew after it was listed; a hard link keeps its blocks in view.
    WriteFile(path, std::vector<uint8_t>(10000, 0x11));
    const std::string witness = tmp.file("witness");
    ASSERT_EQ(::link(path.c_str(), witness.c_str()), 0);
    std::vector<uint8_t> seen;
    int progress = 0;
    params.OnProgress = [&](TBaseObject*, TGeneralParams*) {
        ++progress;
        seen = ReadWholeFile(witness);
    };
    int done = 0;
    params.OnItemDone = [&](TBaseObject* sender, TGeneralParams* p) {
        ++done;
        EXPECT_EQ(sender, item);
        EXPECT_EQ(p->CurrentItem, item);
    };

    EXPECT_EQ(item->wipe(params), oswWiped);
    EXPECT_EQ(params.ItemWiped, 0);
    EXPECT_TRUE(item->hasStatus(WIPED));
    EXPECT_EQ(progress, 3);  // 4096 + 4096 + 1808 bytes
    EXPECT_EQ(seen, std::vector<uint8_t>(10000, 0xAA));
    EXPECT_EQ(params.ProcessedBytes, 10000);
    EXPECT_EQ(params.ItemBytesOverwritten, 10000) << "the report's figure, once synced";
    EXPECT_EQ(params.ProcessedFiles, 1);
    EXPECT_EQ(params.CurrentName, path);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(fs::file_size(witness), 0u);  // cut before it went
    EXPECT_FALSE(fs::exists(path));
    // Nothing left under a random name either.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(mnt + "/sub")) {
        left.push_back(entry.path().filename());
    }
    EXPECT_EQ(left, std::vector<std::string>{"deeper"});
}

TEST_F(OSVolumeTest, ResultCodesOfTheWipe) {
    ASSERT_EQ(::mkfifo((mnt + "/sub/pipe").c_str(), 0600), 0);
    mount();
    int done = 0;
    params.OnItemDone = [&](TBaseObject*, TGeneralParams*) { ++done; };

    EXPECT_EQ(root()->wipe(params), oswRootItem);
    EXPECT_EQ(done, 1);
    EXPECT_TRUE(fs::exists(mnt + "/a.txt"));

    // A FIFO is no file to overwrite: it cannot be opened for the wipe, and
    // the folder that keeps it keeps its place.
    TVolumeItem* sub = FindItem(root(), "sub");
    EXPECT_EQ(sub->wipe(params), oswChildrenLeft);
    EXPECT_TRUE(fs::exists(mnt + "/sub/pipe"));
    EXPECT_FALSE(fs::exists(mnt + "/sub/b.txt"));
    EXPECT_FALSE(fs::exists(mnt + "/sub/deeper"));
    EXPECT_EQ(ChildNames(sub), std::vector<std::string>{"pipe"});
    EXPECT_EQ(static_cast<TOSVolumeItem*>(sub->getChild(0, true))->wipe(params), oswOpenFailed);

    params.Cancelled = true;
    done = 0;
    EXPECT_EQ(FindItem(root(), "a.txt")->wipe(params), oswCancelledBefore);
    EXPECT_EQ(params.ItemWiped, oswCancelledBefore);
    EXPECT_EQ(done, 1);
    EXPECT_TRUE(fs::exists(mnt + "/a.txt"));

    TWipeParams noPattern(nullptr, 0, 0);
    noPattern.OnItemDone = [&](TBaseObject*, TGeneralParams*) { ++done; };
    EXPECT_EQ(FindItem(root(), "a.txt")->wipe(noPattern), oswNotWiped);
    EXPECT_EQ(done, 1);  // no event without a pattern
}

TEST_F(OSVolumeTest, WipingALinkRemovesOnlyTheLink) {
    mount();
    EXPECT_EQ(FindItem(root(), "outside_link")->wipe(params), oswWiped);
    EXPECT_EQ(FindItem(root(), "file_link")->wipe(params), oswWiped);
    EXPECT_FALSE(fs::exists(fs::symlink_status(mnt + "/outside_link")));
    EXPECT_EQ(ReadTextFile(outside + "/keep.txt"), "keep me");
    EXPECT_EQ(ReadTextFile(mnt + "/a.txt"), "alpha");

    // An emptied folder goes with its content.
    EXPECT_EQ(FindItem(root(), "sub")->wipe(params), oswWiped);
    EXPECT_FALSE(fs::exists(mnt + "/sub"));
    EXPECT_EQ(ReadTextFile(outside + "/keep.txt"), "keep me");
}

TEST(OSWipeName, EightLettersAPointAndThree) {
    const std::regex form("[A-Z]{8}\\.[A-Z]{3}");
    EXPECT_TRUE(std::regex_match(RandomWipeName(), form));
    EXPECT_NE(RandomWipeName(), RandomWipeName());
}

// ---- The base item wipe ----------------------------------------------------------------

namespace {

class TPlainVolume : public TVolume {
public:
    explicit TPlainVolume(TDisk* disk) : TVolume("TPlainVolume", disk, nullptr) {}
    bool isAllocationBlockUsed(int64_t) override { return false; }
};

}  // namespace

TEST(BaseItemWipe, GoesThroughTheOSVolumeOnlyOnAMountedVolume) {
    TFileSystemRegistrySnapshot registry;
    registerOSFileSystem();
    TTempDir tmp;
    WriteTextFile(tmp.file("doc.txt"), "secret");
    std::vector<uint8_t> pattern(512, 0);
    TWipeParams params(pattern.data(), 512, 0);

    TZeroDisk disk(16);
    TPlainVolume volume(&disk);
    TDummyVolumeItem root("root", &volume, true);
    volume.setRootItem(&root);
    auto* doc = root.addNewChild(std::make_unique<TDummyVolumeItem>("doc.txt", &volume, false));

    // Not mounted here: refused, and a file of that name elsewhere (the
    // current folder) is not taken for it.
    const fs::path cwd = fs::current_path();
    fs::current_path(tmp.path());
    EXPECT_EQ(doc->wipe(params), TWipeParams::ItemNotWiped);
    fs::current_path(cwd);
    EXPECT_EQ(ReadTextFile(tmp.file("doc.txt")), "secret");
    EXPECT_FALSE(doc->hasStatus(WIPED));

    // Deleted items and reconstructed volumes are never wiped this way.
    disk.setMountPoint(tmp.path());
    doc->setStatus(DELETED, true);
    EXPECT_EQ(doc->wipe(params), TWipeParams::ItemNotWiped);
    doc->setStatus(DELETED, false);
    volume.setFlags(flag_fsreconstructed, true);
    EXPECT_EQ(doc->wipe(params), TWipeParams::ItemNotWiped);
    volume.setFlags(flag_fsreconstructed, false);
    EXPECT_EQ(root.wipe(params), TWipeParams::ItemNotWiped);
    EXPECT_EQ(ReadTextFile(tmp.file("doc.txt")), "secret");

    // Mounted: wiped through the OS, WIPED copied back, and the item the
    // report names is the item itself, not the wrapper that is gone.
    EXPECT_EQ(doc->wipe(params), 0);
    EXPECT_TRUE(doc->hasStatus(WIPED));
    EXPECT_EQ(params.CurrentItem, doc);
    EXPECT_FALSE(fs::exists(tmp.file("doc.txt")));
    root.clearChildren();
}

// An item numbered to keep saved names apart is wiped by the name it has on
// the medium. One whose name the reader made valid has no such name: its
// wipe finds nothing, and never the file whose name it took.
TEST(BaseItemWipe, NumberedItemsWipeTheirOwnFile) {
    TFileSystemRegistrySnapshot registry;
    registerOSFileSystem();
    TTempDir tmp;
    fs::create_directories(tmp.file("m n"));
    for (const char* name : {"a b.txt", "a_b.txt", "m n/in.txt", "q_r"}) {
        WriteTextFile(tmp.file(name), name);
    }
    std::vector<uint8_t> pattern(512, 0);
    TWipeParams params(pattern.data(), 512, 0);
    TZeroDisk disk(16);
    disk.setMountPoint(tmp.path());
    TPlainVolume volume(&disk);
    TDummyVolumeItem root("root", &volume, true);
    volume.setRootItem(&root);
    auto add = [&](TVolumeItem& folder, const char* name, bool isFolder) {
        return folder.addNewChild(std::make_unique<TDummyVolumeItem>(name, &volume, isFolder));
    };
    TVolumeItem* blank = add(root, "a b.txt", false);
    add(root, "a_b.txt", false);
    TVolumeItem* folder = add(root, "m n", true);
    add(root, "m_n", true);
    TVolumeItem* inFolder = add(*folder, "in.txt", false);
    add(root, "q_r", false);
    TVolumeItem* madeValid = add(root, "q_r", false);
    madeValid->setNameMadeValid(true);
    root.makeLoadedChildNamesUnique();
    ASSERT_EQ(blank->getName(), "a b_0001.txt");
    ASSERT_EQ(folder->getName(), "m n_0001");
    ASSERT_EQ(madeValid->getName(), "q_r_0001");

    EXPECT_EQ(blank->wipe(params), 0);
    EXPECT_FALSE(fs::exists(tmp.file("a b.txt")));
    EXPECT_EQ(ReadTextFile(tmp.file("a_b.txt")), "a_b.txt");
    EXPECT_EQ(inFolder->getFullPath(), tmp.file("m n/in.txt"));
    EXPECT_EQ(inFolder->wipe(params), 0);
    EXPECT_FALSE(fs::exists(tmp.file("m n/in.txt")));
    EXPECT_EQ(madeValid->wipe(params), TWipeParams::ItemNotWiped);
    EXPECT_EQ(ReadTextFile(tmp.file("q_r")), "q_r");
    root.clearChildren();
}

TEST(OSWipeReport, NoteOnWhatOverwritingCannotReachIsInTheEnglishTexts) {
    TMemIniFile english(ReadTextFile(std::string(KV_SOURCE_DIR) + "/resources/lang/en.lif"));
    const std::string note = english.ReadString("main", std::string("core_") + OSWipeLimitsKey, "");
    EXPECT_NE(note.find("copy-on-write"), std::string::npos) << note;
    EXPECT_NE(note.find("flash media"), std::string::npos) << note;
    EXPECT_NE(note.find("cannot be guaranteed"), std::string::npos) << note;
}

TEST_F(OSVolumeTest, WipeItemsWipesInListOrderAndStopsOnceCancelled) {
    mount();
    TVolumeItemList list;
    list.Add(FindItem(root(), "a.txt"));
    list.Add(FindItem(root(), ".hidden"));
    std::vector<std::string> done;
    params.OnItemDone = [&](TBaseObject*, TGeneralParams* p) {
        done.push_back(p->CurrentItem->getName());
        p->Cancelled = true;  // the user stops after the first item
    };
    list.wipeItems(params);
    EXPECT_EQ(done, std::vector<std::string>{"a.txt"});
    EXPECT_FALSE(fs::exists(mnt + "/a.txt"));
    EXPECT_EQ(ReadTextFile(mnt + "/.hidden"), "hidden");
}

// The disk tools run from the window's actions on image disks: an image of
// the FAT fixture disk, a restore and a copy onto zeroed images, and the
// refusals of an image stored on its own disk and of a copy onto the same
// medium. The file dialogs and the questions are answered in the user's
// place.
#include <QLabel>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/disktoolactions.h"
#include "app/itemwindow.h"
#include "engine/support_diskfile.h"
#include "foundation/generalutils.h"
#include "support/files.h"

namespace kv::test::test_disktools {
namespace {

namespace fs = std::filesystem;

void writeZeros(const std::string& path, int64_t size) {
    std::ofstream out(path, std::ios::binary);
    out << std::string(static_cast<size_t>(size), '\0');
}

std::string manifestMd5(const std::string& name) {
    std::istringstream lines(kvtest::FixtureText("app", "MANIFEST"));
    std::string file, md5;
    int64_t size = 0;
    while (lines >> file >> size >> md5) {
        if (file == name) {
            return md5;
        }
    }
    return "";
}

class DiskTools : public ItemWindowTest {
protected:
    // The window with its tools; the file dialogs answer chosenFile_ and
    // record what they were asked.
    TDiskToolActions& tools() {
        if (!window_) {
            window();
        }
        auto* found = w().findChild<TDiskToolActions*>("DiskToolActions");
        EXPECT_NE(found, nullptr);
        found->fileChooserHook = [this](bool save, const std::string& titleKey,
                                        const std::string& proposed) {
            dialogs_.push_back({save, titleKey, proposed});
            return chosenFile_;
        };
        return *found;
    }
    // The action as the toolbar and menus leave it for the chosen disks.
    void run(const char* name) {
        w().wizard().updateToolbar();
        action(name)->trigger();
    }
    // A disk on an image file, owned by the test; read only.
    TDisk* imageDisk(const std::string& path) {
        disks_.push_back(std::make_unique<TImageDisk>(path));
        return disks_.back().get();
    }
    // A disk that takes writes, as a device node would, over the file.
    TDisk* fileDisk(const std::string& name, const std::string& path) {
        disks_.push_back(kvtest::MakeFileDisk(io_, dir_, name, path));
        return disks_.back().get();
    }
    std::string fixture() {
        image_ = kvtest::UnpackFixture("app", "items.img", dir_);
        EXPECT_FALSE(image_.empty());
        return image_;
    }
    std::vector<std::string> errorTexts() const {
        std::vector<std::string> texts;
        for (const TQuestion& q : questions_) {
            if (q.type == TMsgDlgType::mtError) {
                texts.push_back(q.text);
            }
        }
        return texts;
    }
    size_t confirmations() const {
        size_t count = 0;
        for (const TQuestion& q : questions_) {
            count += q.type == TMsgDlgType::mtConfirmation ? 1 : 0;
        }
        return count;
    }

    struct TDialogCall {
        bool save;
        std::string titleKey;
        std::string proposed;
    };
    std::vector<TDialogCall> dialogs_;
    std::optional<std::string> chosenFile_;
    std::vector<std::unique_ptr<TDisk>> disks_;
    std::shared_ptr<kvtest::TFileBlockIO> io_ = std::make_shared<kvtest::TFileBlockIO>();
};

TEST_F(DiskTools, CreateImageWritesTheDiskByteForByteWithItsDigest) {
    TDisk* source = imageDisk(fixture());
    source->setName("Card: A/B");
    tools();
    w().selectedDisk = source;
    chosenFile_ = dir_.file("out/card.img");
    fs::create_directories(dir_.file("out"));
    // The page's header stays: an image has no found files to check.
    w().wizard().LabelWizardHeaderTitle()->setText("Disk header");
    run("ActionCreateImageFile");
    EXPECT_EQ(w().wizard().LabelWizardHeaderTitle()->text(), "Disk header");

    ASSERT_EQ(dialogs_.size(), 1u);
    EXPECT_TRUE(dialogs_[0].save);
    EXPECT_EQ(dialogs_[0].titleKey, "other_chooseimagefile");
    EXPECT_EQ(dialogs_[0].proposed, MakeValidFileName("Card: A/B") + ".img");
    EXPECT_EQ(dialogs_[0].proposed.find('/'), std::string::npos);
    // Reading asks nothing before the work.
    EXPECT_EQ(confirmations(), 0u);
    EXPECT_TRUE(logged("destination: " + *chosenFile_));

    ASSERT_TRUE(fs::exists(*chosenFile_));
    EXPECT_TRUE(kvtest::ReadTextFile(*chosenFile_) == kvtest::ReadTextFile(image_));
    const std::string info = kvtest::ReadTextFile(dir_.file("out/card_info.txt"));
    EXPECT_NE(info.find("Image md5 hash: " + manifestMd5("items.img")), std::string::npos) << info;
    // The end message shows where the image is and its digest, where the
    // user looks.
    bool shown = false;
    for (const TQuestion& q : questions_) {
        shown = shown || (q.text.find(kv::tr("other_CreateImageThread_finishedmsg_success")) == 0 &&
                          q.text.find(trFmt("other_CreateImageThread_where", *chosenFile_)) !=
                              std::string::npos &&
                          q.text.find(manifestMd5("items.img")) != std::string::npos);
    }
    EXPECT_TRUE(shown);
}

// Sectors that could not be read are zeros in the image: the end message
// says so with a warning, not as a plain success.
TEST_F(DiskTools, AnImageOfADiskWithUnreadableSectorsEndsWithAWarning) {
    TDisk* source = fileDisk("card", fixture());
    io_->node(image_).badReads = {{40 * 512, 43 * 512}};
    tools();
    w().selectedDisk = source;
    chosenFile_ = dir_.file("card.img");
    run("ActionCreateImageFile");

    ASSERT_EQ(questions_.size(), 1u);
    EXPECT_EQ(questions_[0].type, TMsgDlgType::mtWarning);
    const std::string& text = questions_[0].text;
    EXPECT_EQ(text.find(kv::tr("other_CreateImageThread_finishedmsg_success")), 0u) << text;
    EXPECT_NE(text.find(trFmt("other_CreateImageThread_unreadable", "3")), std::string::npos)
        << text;
    const std::string info = kvtest::ReadTextFile(dir_.file("card_info.txt"));
    EXPECT_NE(info.find("Unreadable sectors: 3 (written to the image as zeros; listed below)\n"
                        "Unreadable sectors 40..42"),
              std::string::npos)
        << info;
}

TEST_F(DiskTools, AnImageStoredOnTheDiskItselfIsRefusedWithAMessage) {
    TDisk* source = imageDisk(fixture());
    const std::string before = kvtest::ReadTextFile(image_);
    tools();
    w().selectedDisk = source;
    chosenFile_ = image_;
    run("ActionCreateImageFile");
    ASSERT_EQ(errorTexts().size(), 1u);
    EXPECT_EQ(errorTexts()[0], trFmt("other_imageFileOnDisk", image_, source->getName()));
    EXPECT_TRUE(kvtest::ReadTextFile(image_) == before);

    // Restoring an image onto the disk it is stored on (one that takes
    // writes) is refused the same way, before anything is written.
    questions_.clear();
    TDisk* device = fileDisk("items", image_);
    w().selectedDisk = device;
    run("ActionRestoreImageFile");
    ASSERT_EQ(errorTexts().size(), 1u);
    EXPECT_EQ(errorTexts()[0], trFmt("other_imageFileOnDisk", image_, device->getName()));
    EXPECT_TRUE(kvtest::ReadTextFile(image_) == before);
}

TEST_F(DiskTools, RestoreOntoAZeroedDiskOfTheSameSizeGivesEqualBytes) {
    const std::string source = fixture();
    const std::string target = dir_.file("target.img");
    writeZeros(target, static_cast<int64_t>(fs::file_size(source)));
    TDisk* disk = fileDisk("target", target);
    tools();
    w().selectedDisk = disk;
    chosenFile_ = source;
    run("ActionRestoreImageFile");

    // Restore confirmation, file dialog, apps-closed confirmation.
    ASSERT_EQ(dialogs_.size(), 1u);
    EXPECT_FALSE(dialogs_[0].save);
    EXPECT_EQ(dialogs_[0].titleKey, "other_chooseRestoreImagefile");
    ASSERT_GE(questions_.size(), 2u);
    EXPECT_EQ(questions_[0].text, trFmt("other_confirmRestoreImage", disk->getName(),
                                        FormatByteSize(static_cast<uint64_t>(disk->getSize()))));
    EXPECT_EQ(
        questions_[1].text.rfind(trFmt("other_closeAllApps", disk->getName(),
                                       FormatByteSize(static_cast<uint64_t>(disk->getSize())))),
        0u);
    EXPECT_TRUE(kvtest::ReadTextFile(target) == kvtest::ReadTextFile(source));
}

TEST_F(DiskTools, RestoreAnsweredNoOpensNoFileDialogAndCancelAsksNothingMore) {
    const std::string target = dir_.file("target.img");
    writeZeros(target, 1 << 20);
    tools();
    w().selectedDisk = fileDisk("target", target);
    answer_ = mrNo;
    run("ActionRestoreImageFile");
    EXPECT_TRUE(dialogs_.empty());
    EXPECT_EQ(questions_.size(), 1u);

    answer_ = mrYes;
    questions_.clear();
    chosenFile_.reset();
    run("ActionRestoreImageFile");
    EXPECT_EQ(dialogs_.size(), 1u);
    EXPECT_EQ(questions_.size(), 1u);
    EXPECT_TRUE(kvtest::ReadTextFile(target) == std::string(1 << 20, '\0'));
}

// An image larger than the disk: the user is told before anything is
// written how much of it fits, and at the end how much was written and that
// the rest did not fit, under a warning; the disk holds the beginning.
TEST_F(DiskTools, RestoreOfAnImageLargerThanTheDiskSaysWhatFitsBeforeAndAfter) {
    const std::string source = fixture();
    const int64_t imageBytes = static_cast<int64_t>(fs::file_size(source));
    const int64_t diskBytes = imageBytes / 2;
    const std::string target = dir_.file("small.img");
    writeZeros(target, diskBytes);
    TDisk* disk = fileDisk("small", target);
    tools();
    w().selectedDisk = disk;
    chosenFile_ = source;
    const auto bytes = [](int64_t n) { return FormatByteSize(static_cast<uint64_t>(n)); };

    // Yes to the restore, No to the size question: nothing more is asked,
    // nothing written.
    int asked = 0;
    setQuestionHandler([&](const TQuestion& q) {
        questions_.push_back(q);
        return ++asked == 2 ? mrNo : mrYes;
    });
    run("ActionRestoreImageFile");
    ASSERT_EQ(questions_.size(), 2u);
    EXPECT_EQ(questions_[1].type, TMsgDlgType::mtConfirmation);
    EXPECT_EQ(questions_[1].text,
              trFmt("other_confirmRestoreTooLarge", source, bytes(imageBytes), disk->getName(),
                    bytes(diskBytes), bytes(imageBytes - diskBytes)));
    EXPECT_TRUE(kvtest::ReadTextFile(target) == std::string(static_cast<size_t>(diskBytes), '\0'));

    questions_.clear();
    setQuestionHandler([&](const TQuestion& q) {
        questions_.push_back(q);
        return mrYes;
    });
    run("ActionRestoreImageFile");
    ASSERT_FALSE(questions_.empty());
    const TQuestion& end = questions_.back();
    EXPECT_EQ(end.type, TMsgDlgType::mtWarning);
    EXPECT_EQ(end.text,
              trFmt("other_RestoreImageThread_toolarge", source, bytes(imageBytes), disk->getName(),
                    bytes(diskBytes), bytes(diskBytes), bytes(imageBytes - diskBytes)));
    EXPECT_TRUE(kvtest::ReadTextFile(target) ==
                kvtest::ReadTextFile(source).substr(0, static_cast<size_t>(diskBytes)));
}

TEST_F(DiskTools, CopyOntoALargerDiskGivesItTheSourceBytesFirst) {
    const std::string a = fixture();
    const std::string b = dir_.file("b.img");
    const auto size = static_cast<int64_t>(fs::file_size(a));
    writeZeros(b, size + (1 << 20));
    tools();
    w().selectedDisk = imageDisk(a);
    w().destinationDisk = fileDisk("b", b);
    run("ActionCopyDisk");

    EXPECT_EQ(confirmations(), 2u);
    EXPECT_TRUE(errorTexts().empty());
    EXPECT_TRUE(logged("User has confirmed copydisk security question with \"Yes\"."));
    const std::string copied = kvtest::ReadTextFile(b);
    ASSERT_EQ(static_cast<int64_t>(copied.size()), size + (1 << 20));
    EXPECT_TRUE(copied.substr(0, static_cast<size_t>(size)) == kvtest::ReadTextFile(a));
    EXPECT_TRUE(copied.substr(static_cast<size_t>(size)) == std::string(1 << 20, '\0'));
}

TEST_F(DiskTools, CopyRefusesTheSameMediumASmallerDiskAndAMissingDisk) {
    const std::string a = fixture();
    const std::string before = kvtest::ReadTextFile(a);
    const std::string small = dir_.file("small.img");
    writeZeros(small, 1 << 20);
    tools();
    TDisk* source = fileDisk("a", a);
    w().selectedDisk = source;

    // The same file reached through a second disk object.
    w().destinationDisk = fileDisk("a2", a);
    run("ActionCopyDisk");
    ASSERT_EQ(errorTexts().size(), 1u);
    EXPECT_EQ(errorTexts()[0], trFmt("other_copyDiskSameMedium", "a", "a2"));
    EXPECT_EQ(confirmations(), 0u);

    questions_.clear();
    w().destinationDisk = fileDisk("small", small);
    run("ActionCopyDisk");
    ASSERT_EQ(errorTexts().size(), 1u);
    EXPECT_EQ(confirmations(), 0u);
    EXPECT_TRUE(kvtest::ReadTextFile(small) == std::string(1 << 20, '\0'));
    EXPECT_TRUE(kvtest::ReadTextFile(a) == before);

    questions_.clear();
    // The action is disabled without a destination; the handler itself
    // still refuses.
    w().destinationDisk = nullptr;
    w().actions().toolHandlers.at("ActionCopyDisk")();
    EXPECT_TRUE(questions_.empty());
    EXPECT_EQ(loggedCount(" -> 0"), 1);
    EXPECT_EQ(loggedCount("Disk or destdisk=nil: "), 1);
}

TEST_F(DiskTools, WipeAsksTwiceAndZeroesTheDisk) {
    const std::string target = dir_.file("wipe.img");
    {
        std::ofstream out(target, std::ios::binary);
        out << std::string(1 << 20, '\x5a');
    }
    tools();
    w().selectedDisk = fileDisk("wipe", target);
    answer_ = mrNo;
    run("ActionWipeDisk");
    EXPECT_EQ(questions_.size(), 1u);
    EXPECT_TRUE(kvtest::ReadTextFile(target) == std::string(1 << 20, '\x5a'));

    answer_ = mrYes;
    questions_.clear();
    // An earlier operation's count must not reach this one's message.
    w().recovery->ProcessedFiles = 13;
    run("ActionWipeDisk");
    EXPECT_EQ(confirmations(), 2u);
    EXPECT_TRUE(kvtest::ReadTextFile(target) == std::string(1 << 20, '\0'));
    EXPECT_TRUE(logged("wipe disk done"));
    const std::string finished =
        trFmt("other_wipediskThread_finishedmsg", FormatByteSize(uint64_t{1} << 20));
    EXPECT_EQ(std::count_if(questions_.begin(), questions_.end(),
                            [&](const TQuestion& q) { return q.text == finished; }),
              1)
        << finished;
    EXPECT_EQ(w().recovery->ProcessedFiles, 0);
}

// The wipe keeps its stop at the first write the disk refuses; the message
// tells how much of the disk still holds its data.
TEST_F(DiskTools, AWipeStoppedByAWriteErrorSaysHowManyBlocksWereNotWiped) {
    const std::string target = dir_.file("unwritable.img");
    writeZeros(target, 4 << 20);
    tools();
    w().selectedDisk = fileDisk("unwritable", target);
    // 40 sectors inside the second 1 MiB write.
    io_->node(target).badWrites = {{(1 << 20) + 4096, (1 << 20) + 4096 + 40 * 512}};
    answer_ = mrYes;
    run("ActionWipeDisk");
    EXPECT_EQ(confirmations(), 2u);
    // The failed write is a whole chunk (the options' size): from its first
    // block to the disk's end nothing was wiped.
    const int64_t failed = w().recovery->diskWipeFailedBlock();
    ASSERT_GE(failed, 0);
    EXPECT_LE(failed, 2048 + 8);
    const int64_t left = 8192 - failed;
    const std::string stopped =
        Format(kv::tr("other_wipediskThread_finishedmsg_error"), failed, left);
    EXPECT_NE(stopped.find(Format("%d blocks", left)), std::string::npos) << stopped;
    EXPECT_EQ(std::count_if(questions_.begin(), questions_.end(),
                            [&](const TQuestion& q) { return q.text == stopped; }),
              1)
        << stopped;
}

// An image file opened as a disk is only read: a tool that would write to
// it says so at once, before any question or file dialog, and leaves it as
// it was.
TEST_F(DiskTools, ToolsThatWriteRefuseAnImageFileBeforeAnyQuestion) {
    const std::string source = fixture();
    const std::string target = dir_.file("target.img");
    writeZeros(target, static_cast<int64_t>(fs::file_size(source)) + (1 << 20));
    tools();
    chosenFile_ = source;
    for (const char* name :
         {"ActionRestoreImageFile", "ActionWipeDisk", "ActionRefreshDisk", "ActionCopyDisk"}) {
        SCOPED_TRACE(name);
        questions_.clear();
        dialogs_.clear();
        TDisk* image = imageDisk(target);
        const bool copy = std::string_view(name) == "ActionCopyDisk";
        w().selectedDisk = copy ? fileDisk("source", source) : image;
        w().destinationDisk = copy ? image : nullptr;
        w().actions().toolHandlers.at(name)();
        EXPECT_EQ(errorTexts(),
                  std::vector<std::string>{trFmt("other_imageFileNotWritten", target)});
        EXPECT_EQ(confirmations(), 0u);
        EXPECT_TRUE(dialogs_.empty());
    }
    EXPECT_TRUE(kvtest::ReadTextFile(target) ==
                std::string(fs::file_size(source) + (1 << 20), '\0'));
}

TEST_F(DiskTools, CleanupRefusesAWholeDiskAndAVolumeWithoutMountPoint) {
    const std::string target = dir_.file("vol.img");
    writeZeros(target, 1 << 20);
    tools();
    TDisk* disk = imageDisk(target);
    w().selectedDisk = disk;
    run("ActionCleanupDisk");
    ASSERT_EQ(errorTexts().size(), 1u);
    EXPECT_EQ(errorTexts()[0], kv::tr("other_cleanupErrorDiskphys"));

    // A "mounted" volume whose folder takes no files.
    questions_.clear();
    disk->setWholePhysicalDisk(false);
    disk->setMountPoint(dir_.file("missing-folder"));
    run("ActionCleanupDisk");
    ASSERT_EQ(errorTexts().size(), 1u);
    EXPECT_EQ(errorTexts()[0], kv::tr("other_cleanupErrorNoTestFileCreation"));
    EXPECT_EQ(confirmations(), 0u);
}

}  // namespace
}  // namespace kv::test::test_disktools

namespace kv::test::test_disktools {
namespace {

TEST_F(DiskTools, ContinueOnTheCheckPageStartsTheChosenToolInTheWizardsOrder) {
    tools();
    const std::pair<int, const char*> cases[] = {
        {0, "TForm1.ActionCreateImageFileExecute"}, {1, "TForm1.ActionRestoreImageFileExecute"},
        {3, "TForm1.ActionCleanupDiskExecute"},     {4, "TForm1.ActionWipeDiskExecute"},
        {6, "TForm1.ActionRefreshDiskExecute"},
    };
    for (const auto& [tool, line] : cases) {
        LogCapture::instance().clear();
        TDiskToolActions::StartChosenTool(w(), tool);
        EXPECT_EQ(loggedCount(line), 1) << tool;
    }
    // A destination chosen for the copy wins over the later tools only.
    w().fCopyDiskSelected = true;
    for (const auto& [tool, line] : {std::pair<int, const char*>{0, "ActionCreateImageFile"},
                                     {3, "ActionCopyDisk"},
                                     {6, "ActionCopyDisk"}}) {
        LogCapture::instance().clear();
        TDiskToolActions::StartChosenTool(w(), tool);
        EXPECT_EQ(loggedCount(std::string("TForm1.") + line + "Execute"), 1) << tool;
    }
}

}  // namespace
}  // namespace kv::test::test_disktools

// Opening disk images picked in the file chooser, the About text, the help
// page handed to the desktop's opener, and the debug switch and crash.
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QComboBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStyleOptionViewItem>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include "app/imageactions.h"
#include "app/mainactions.h"
#include "app/screencheck.h"
#include "app/toolwindows.h"
#include "app/wizardtest.h"
#include "disks/diskmanager.h"
#include "disks/imagedisk.h"
#include "disks/raiddisk.h"
#include "disks/raidtypes.h"
#include "disks/vmdkdisk.h"
#include "foundation/environment.h"
#include "foundation/logstartup.h"

namespace kv::test::test_imageactions {
namespace {

namespace fs = std::filesystem;

// Drives the main window's volume page with disk images unpacked from fixtures and checks which
// disk is listed, focused and selected and what the user is asked or told. A typical test unpacks
// its images, opens the window, walks to the volume page, loads an image and compares the focused
// row, the disk list and the recorded questions. Settings have to be written before the window
// opens. The ImageActionTexts tests need no window: they call the text, crash and help functions
// directly. Several tests change process-wide state, namely PATH, raidProducts, globalConfig and
// globalLanguage, and set it back or clear it at their end.
class ImageActions : public WizardTest {
protected:
    // A committed fixture unpacked under another name, outside the test
    // folder the disk manager lists by itself.
    std::string fixtureAs(const std::string& folder, const std::string& name,
                          const std::string& as) {
        const std::string unpacked = kvtest::UnpackFixture(folder, name, files_);
        // An ASSERT needs a void function, so a failed unpacking is only recorded here; the rename
        // of an empty path then throws and ends the test.
        EXPECT_FALSE(unpacked.empty());
        const std::string target = files_.prefix() + as;
        // The rename lets one test use the same fixture several times under different names. The
        // target may name a subfolder, as "other/disk.img" does, but that folder must already
        // exist.
        fs::rename(unpacked, target);
        return target;
    }
    // The medium is the Tag of a choice: 0 is the hard disk, 2 the optical disk. A failed ASSERT
    // leaves only this helper, and the calling test goes on.
    void toVolumePage(int medium) {
        pressContinue();
        clickChoice(w().mediaSelection().mediaTypeChooser(), medium);
        pressContinue();
        ASSERT_EQ(page(), w().wizard().TabSheetWizardSelectVolume());
    }
    TDisk* focusedDisk() {
        const TTreeListItem* row = w().mediaSelection().selectVolumeTree()->Focused();
        // The row's Data is taken for a disk without a check at run time, so call this while a
        // disk's own row has the focus, as after an image was loaded. Without a focused row the
        // result is null.
        return row != nullptr ? static_cast<TDisk*>(row->Data) : nullptr;
    }
    // Images listed, counted apart from the machine's own disks, which a
    // refresh reads again and which other programs may attach meanwhile.
    int imageCount() {
        int images = 0;
        for (int d = 0; d < w().disks()->getDiskCount(); ++d) {
            images += dynamic_cast<TImageDisk*>(w().disks()->getDisk(d)) != nullptr ? 1 : 0;
        }
        return images;
    }
    // Keeps only the texts of error messages, in the order they were shown. The questions pile up
    // over a test, so clear questions_ first where one step's messages are to be compared exactly.
    std::vector<std::string> errorTexts() const {
        std::vector<std::string> texts;
        for (const TQuestion& q : questions_) {
            if (q.type == TMsgDlgType::mtError) {
                texts.push_back(q.text);
            }
        }
        return texts;
    }

    kvtest::TTempDir files_;
};

TEST_F(ImageActions, ChosenImagesAreAddedSelectedAndNotListedTwice) {
    useConfig("[main]\nenableVMDKsupport=true\n");
    const std::string img = fixtureAs("wizard", "disk.img", "x.img");
    const std::string vmdk = fixtureAs("vmdk", "sparse.vmdk", "x.VMDK");
    openWindow();
    toVolumePage(0);
    // The machine's own disks may be listed already, so later counts are taken relative to this
    // number.
    const int listed = w().disks()->getDiskCount();

    std::string chosen = img;
    // The chooser is passed in as a function that returns the picked path, which spares the test a
    // real dialog; an empty string stands for Cancel.
    ActionLoadImageFileExecute(w(), [&] { return chosen; });
    TDisk* disk = focusedDisk();
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(dynamic_cast<TImageDisk*>(disk)->fileName, img);
    EXPECT_EQ(w().selectedDisk, disk);
    EXPECT_EQ(disk->getSize(), kvtest::ManifestSize("wizard", "disk.img"));
    EXPECT_TRUE(logged("selected: " + img));

    // The same file again: the listed disk is chosen again, nothing added.
    chosen = vmdk;
    // Opening the second image takes the focus off the first one. Without this step the third call
    // could not show that choosing a listed file moves the focus back to it.
    ActionLoadImageFileExecute(w(), [&] { return chosen; });
    EXPECT_NE(focusedDisk(), disk);
    chosen = img;
    ActionLoadImageFileExecute(w(), [&] { return chosen; });
    EXPECT_EQ(focusedDisk(), disk);
    // Three openings of two different files: only two disks are added.
    EXPECT_EQ(w().disks()->getDiskCount(), listed + 2);

    // The upper-case extension still opens the VMDK reader.
    const auto* vmdkDisk = dynamic_cast<TVmdkDisk*>(w().disks()->getDisk(listed + 1));
    // New disks go to the end of the list: with `listed` disks before, x.img has the index listed
    // and x.VMDK has listed + 1.
    ASSERT_NE(vmdkDisk, nullptr);
    EXPECT_TRUE(logged("VMDK found, trying to open as VMWare image"));
    EXPECT_TRUE(errorTexts().empty());

    // Cancelled chooser: nothing happens.
    ActionLoadImageFileExecute(w(), [] { return std::string(); });
    EXPECT_EQ(w().disks()->getDiskCount(), listed + 2);
}

// An image opened when the list is full is scrolled to with its partitions,
// which are what a partitioned image is explored through.
TEST_F(ImageActions, AnOpenedImageIsShownWithItsPartitions) {
    openWindow();
    // The size is fixed so that what fits into the list does not depend on the window's default
    // size.
    w().resize(1024, 768);
    toVolumePage(0);
    TTreeListView* list = w().mediaSelection().selectVolumeTree();
    // Each round needs a path of its own, since a file that is already listed would only be chosen
    // again and the list would not grow.
    for (const char* name : {"a.img", "b.img", "c.img", "d.img", "e.img"}) {
        const std::string img = fixtureAs("wizard", "disk.img", name);
        ActionLoadImageFileExecute(w(), [&] { return img; });
        QCoreApplication::processEvents();
        const TTreeListItem* row = list->Focused();
        ASSERT_NE(row, nullptr);
        ASSERT_EQ(static_cast<const TDisk*>(row->Data), w().selectedDisk);
        ASSERT_EQ(row->SubItems().Count(), 1) << name;
        const QRect shown = list->viewport()->rect();
        const TTreeListItem* partition = row->SubItems()[0];
        for (const TTreeListItem* each : {row, partition}) {
            const QRect rect = list->visualRect(list->IndexOfItem(each));
            // Only the left corners are tested, so a row may be wider than the list but must be
            // visible in its full height. A null rectangle, which Qt gives for a row inside a
            // collapsed parent, has its bottom at -1 and fails too.
            EXPECT_TRUE(shown.contains(rect.topLeft()) && shown.contains(rect.bottomLeft()))
                << name << " " << each->Text().toStdString();
        }
    }
}

// A refresh reads the machine's disks again and drops what the user opened:
// it asks first, naming each image, and only a yes drops them.
TEST_F(ImageActions, RefreshAsksBeforeDroppingTheImagesTheUserOpened) {
    const std::string img = fixtureAs("wizard", "disk.img", "x.img");
    openWindow();
    toVolumePage(0);
    QAction* refresh = w().actions().action("ActionRefreshDiskTree");
    questions_.clear();
    refresh->trigger();
    EXPECT_TRUE(questions_.empty()) << "nothing the user added is listed";

    TDisk* disk = LoadImageFile(w(), img);
    ASSERT_NE(disk, nullptr);
    const int listed = imageCount();
    // This handler has to record the question itself besides answering it, because the checks
    // below read questions_.
    setQuestionHandler([this](const TQuestion& q) {
        questions_.push_back(q);
        return mrNo;
    });
    refresh->trigger();
    ASSERT_EQ(questions_.size(), 1u);
    EXPECT_EQ(questions_[0].type, TMsgDlgType::mtConfirmation);
    EXPECT_NE(questions_[0].text.find(img), std::string::npos) << questions_[0].text;
    EXPECT_EQ(imageCount(), listed);
    // An equal count could also come from an image dropped and opened anew; finding the same
    // object under its ID shows that it was left alone.
    EXPECT_EQ(w().disks()->findDiskByID(disk->getID()), disk);

    setQuestionHandler([this](const TQuestion& q) {
        questions_.push_back(q);
        return mrYes;
    });
    refresh->trigger();
    // The list was not cleared after the refused refresh, so this is the first question plus the
    // second one.
    EXPECT_EQ(questions_.size(), 2u);
    EXPECT_EQ(imageCount(), listed - 1);
    // Nothing the user added is listed now: no question.
    refresh->trigger();
    EXPECT_EQ(questions_.size(), 2u);
}

TEST_F(ImageActions, AnIsoImageIsListedAsAnOpticalDisk) {
    const std::string iso = fixtureAs("iso_small", "small.iso", "x.iso");
    openWindow();
    toVolumePage(2);
    TDisk* disk = LoadImageFile(w(), iso);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(focusedDisk(), disk);
    EXPECT_EQ(disk->getSize(), kvtest::ManifestSize("iso_small", "small.iso"));
}

TEST_F(ImageActions, AnIsoLoadedUnderTheHardDiskMediumIsShownAndSelected) {
    // The previously selected disk must not stay the pick: the user would
    // scan it believing it is the image just loaded.
    const std::string img = fixtureAs("wizard", "disk.img", "x.img");
    const std::string iso = fixtureAs("iso_small", "small.iso", "x.iso");
    openWindow();
    toVolumePage(0);
    TDisk* first = LoadImageFile(w(), img);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(focusedDisk(), first);

    TDisk* disk = LoadImageFile(w(), iso);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(focusedDisk(), disk);
    // The medium was set to 0 on the way to this page, so a 2 here comes from loading the image.
    ASSERT_NE(w().mediaSelection().mediaTypeChooser()->Selected, nullptr);
    EXPECT_EQ(w().mediaSelection().mediaTypeChooser()->Selected->Tag, 2);
}

TEST_F(ImageActions, VmdkSupportOffOpensTheFileAsARawImage) {
    const std::string vmdk = fixtureAs("vmdk", "sparse.vmdk", "x.VMDK");
    // No settings are written here, so the test also fixes that VMDK support is off unless it is
    // switched on. The image is loaded straight from the first page, without going to the volume
    // page.
    openWindow();
    TDisk* disk = LoadImageFile(w(), vmdk);
    ASSERT_NE(disk, nullptr);
    // The disk itself was found non-null above, so a null result of the cast can only mean that it
    // is of another class.
    EXPECT_EQ(dynamic_cast<TVmdkDisk*>(disk), nullptr);
    EXPECT_TRUE(logged("VMDK found, but VMWare support is disabled in cfg!"));
}

// A stream-optimised VMDK (compressed grains) is not read: the message names
// the kind and the conversion that makes a raw image of it, as kvrecover
// does, and nothing is listed.
TEST_F(ImageActions, AStreamOptimizedVmdkIsNamedWithItsConversion) {
    useConfig("[main]\nenableVMDKsupport=true\n");
    const std::string vmdk = fixtureAs("vmdk", "stream.vmdk", "stream.vmdk");
    openWindow();
    const int listed = w().disks()->getDiskCount();
    EXPECT_EQ(LoadImageFile(w(), vmdk), nullptr);
    // The message takes two values: the path of the file and the proposed name of the raw image,
    // which is the same path with .vmdk replaced by .img.
    EXPECT_EQ(errorTexts(), std::vector<std::string>{trFmt("loadimage_streamoptimized", vmdk,
                                                           files_.prefix() + "stream.img")});
    EXPECT_EQ(w().disks()->getDiskCount(), listed);
}

TEST_F(ImageActions, PathsThatHoldNoImageGiveAMessage) {
    fs::create_directory(files_.prefix() + "folder.img");
    std::ofstream(files_.prefix() + "empty.img").flush();
    // 511 bytes are one less than a sector of 512, the largest file that must still be refused as
    // too short.
    std::ofstream(files_.prefix() + "short.img") << std::string(511, 'x');
    const std::string fifo = files_.prefix() + "pipe.img";
    // A plain open of a pipe for reading blocks until somebody writes to it. Nobody writes here,
    // so a check that opened it that way would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string other = files_.prefix() + "other";
    fs::create_directory(other);
    // This copy has to be moved into its subfolder before the next line makes another disk.img; in
    // the other order the two would meet under one name.
    const std::string sameName = fixtureAs("wizard", "disk.img", "other/disk.img");
    const std::string first = fixtureAs("wizard", "disk.img", "disk.img");

    openWindow();
    const int listed = w().disks()->getDiskCount();
    ASSERT_NE(LoadImageFile(w(), first), nullptr);

    const struct {
        std::string path;
        TImageFileProblem problem;
        const char* key;
    } cases[] = {
        {files_.prefix() + "none.img", TImageFileProblem::missing, "loadimage_missing"},
        {files_.prefix() + "folder.img", TImageFileProblem::folder, "loadimage_folder"},
        {files_.prefix() + "empty.img", TImageFileProblem::empty, "loadimage_empty"},
        {files_.prefix() + "short.img", TImageFileProblem::shorterThanSector, "loadimage_short"},
        {fifo, TImageFileProblem::unreadable, "loadimage_unreadable"},
    };
    for (const auto& c : cases) {
        // Cleared in each round, so that the comparison below demands exactly one error, the one
        // for this path.
        questions_.clear();
        EXPECT_EQ(CheckImageFile(c.path), c.problem) << c.path;
        EXPECT_EQ(LoadImageFile(w(), c.path), nullptr) << c.path;
        EXPECT_EQ(errorTexts(), std::vector<std::string>{trFmt(c.key, c.path)}) << c.path;
    }

    // Another file of a listed image's name is refused, not shown as the
    // listed one.
    questions_.clear();
    EXPECT_EQ(LoadImageFile(w(), sameName), nullptr);
    EXPECT_EQ(errorTexts().size(), 1u);
    // The one added disk is `first`; none of the refused paths left an entry behind.
    EXPECT_EQ(w().disks()->getDiskCount(), listed + 1);

    // Without read permission (root reads every file).
    if (::geteuid() != 0) {
        ::chmod(sameName.c_str(), 0);
        EXPECT_EQ(CheckImageFile(sameName), TImageFileProblem::unreadable);
    }
}

// The RAID dialog answered as the user would: the md preset, three members
// in their order with their layout, then OK (or Cancel).
void describeRaid5(TRAIDForm& dialog, const std::vector<TDisk*>& members, bool ok) {
    // The action runs the dialog and returns only when it is closed, so the answers are queued
    // beforehand and run once the dialog's event loop starts. The members are copied because this
    // function has returned by then, while the dialog is held by reference and must outlive the
    // timer.
    QTimer::singleShot(0, &dialog, [&dialog, members, ok] {
        ASSERT_TRUE(dialog.isVisible());
        dialog.ComboBoxType->setCurrentIndex(raidProducts->indexOfID("mdraid5"));
        // The count is set to three before the loop below fills three disk boxes and three start
        // sectors.
        dialog.SpinEditComponentCount->setValue(3);
        dialog.EditStripeSize->setText("128");
        dialog.ComboBoxParity->setCurrentText("backwarddyn");
        for (int i = 0; i < 3; ++i) {
            QComboBox* combo = dialog.diskCombos[i];
            for (int entry = 0; entry < combo->count(); ++entry) {
                // Each entry carries the address of its disk as a number, so the member is found
                // by identity and not by its displayed name.
                if (reinterpret_cast<TDisk*>(combo->itemData(entry).value<quintptr>()) ==
                    members[static_cast<size_t>(i)]) {
                    combo->setCurrentIndex(entry);
                    // Qt sends activated only when the user picks an entry, not for
                    // setCurrentIndex, so the signal is sent by hand to let the dialog react as to
                    // a real choice.
                    Q_EMIT combo->activated(entry);
                }
            }
            dialog.startSectorEdits[i]->setText("2048");
        }
        QTest::mouseClick(ok ? dialog.ButtonOK : dialog.ButtonCancel, Qt::LeftButton);
    });
}

TEST_F(ImageActions, ReconstructRaidAddsTheSetAndSelectsIt) {
    TRAIDProductsFile presets(KV_SOURCE_DIR "/resources/raidproducts.ini");
    // The global points to an object local to this test, so it is set back to null at the end,
    // before that object goes away.
    raidProducts = &presets;
    std::vector<std::string> paths;
    for (const char* name : {"r5_0.img", "r5_1.img", "r5_2.img"}) {
        paths.push_back(fixtureAs("raid", name, name));
    }
    openWindow();
    toVolumePage(0);
    std::vector<TDisk*> members;
    for (const std::string& path : paths) {
        members.push_back(LoadImageFile(w(), path));
        ASSERT_NE(members.back(), nullptr);
    }
    // Taken after the three members were loaded, so that one more disk means the RAID set alone.
    const int listed = w().disks()->getDiskCount();
    TRAIDForm dialog;

    // Cancelled first and then accepted in the same dialog: a cancelled run must add no disk and
    // must not spoil the next one.
    describeRaid5(dialog, members, false);
    ActionReconstructRAIDExecute(w(), dialog);
    EXPECT_EQ(w().disks()->getDiskCount(), listed);

    describeRaid5(dialog, members, true);
    ActionReconstructRAIDExecute(w(), dialog);
    ASSERT_EQ(w().disks()->getDiskCount(), listed + 1);
    auto* raid = dynamic_cast<TRAIDDisk*>(w().disks()->getDisk(listed));
    ASSERT_NE(raid, nullptr);
    EXPECT_EQ(raid->getName().rfind("RAID", 0), 0u);
    // "RAID" has four characters, so exactly two more follow it in the name.
    EXPECT_EQ(raid->getName().size(), 6u);
    EXPECT_EQ(focusedDisk(), raid);
    EXPECT_EQ(w().selectedDisk, raid);
    // Once the set is in the disk list, the dialog must no longer hold it.
    EXPECT_EQ(dialog.raidDisk(), nullptr);
    // The volume page offers the set's details.
    auto* details = w().findChild<QPushButton*>("WizardSelectVolumeDetails");
    ASSERT_NE(details, nullptr);
    EXPECT_TRUE(!details->isHidden() && details->isEnabled());
    EXPECT_EQ(details->text().toStdString(), kv::tr("wiz_details"));
    // The button opens the set in the RAID window; its partitions are then
    // read again and the set stays chosen.
    const TForm1::TToolWindows before = w().toolWindows();
    TForm1::TToolWindows tools = before;
    tools.raid = &dialog;
    w().setToolWindows(tools);
    const int partitions = raid->getPartitionCount();
    // The state is noted while the dialog is open, because the click on the details button returns
    // only after OK has closed it and the dialog has let go of the set.
    bool shownWithTheSet = false;
    QTimer::singleShot(0, &dialog, [&] {
        shownWithTheSet = dialog.isVisible() && dialog.raidDisk() == raid;
        QTest::mouseClick(dialog.ButtonOK, Qt::LeftButton);
    });
    QTest::mouseClick(details, Qt::LeftButton);
    EXPECT_TRUE(shownWithTheSet);
    EXPECT_EQ(dialog.raidDisk(), nullptr);
    EXPECT_EQ(raid->getPartitionCount(), partitions);
    EXPECT_EQ(w().selectedDisk, raid);
    // The RAID dialog is local to this test, so the window gets its former tools back before the
    // dialog is destroyed.
    w().setToolWindows(before);

    // It reads what the md device held.
    const std::vector<uint8_t> expected =
        kvtest::ReadWholeFile(fixtureAs("raid", "source.img", "source.img"));
    // The size is compared first, since the read below fills a buffer sized by the source image
    // with that many 512-byte blocks, starting at block 0.
    ASSERT_EQ(raid->getBlockCount() * 512, expected.size());
    std::vector<uint8_t> read(expected.size());
    ASSERT_TRUE(raid->open(false));
    ASSERT_TRUE(raid->readBlocks(static_cast<uint32_t>(expected.size() / 512), read.data(), 0));
    // Compared inside EXPECT_TRUE, so that a difference does not print the contents of both
    // buffers.
    EXPECT_TRUE(read == expected);
    raidProducts = nullptr;
}

TEST_F(ImageActions, TheRaidWindowsHelpWorksBeforeTheRaidButtonWasUsed) {
    // The volume page's Details opens the RAID window without the RAID
    // button's handler; its Help must act all the same.
    const fs::path bin = fs::path(files_.path()) / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexit 0\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    // Copied into a string of its own, because the pointer from getenv may become invalid when
    // setenv changes the variable.
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);

    TRAIDForm dialog;
    window_ = std::make_unique<TForm1>();
    window_->setToolWindows({progress_.get(), nullptr, &dialog});
    window_->FormActivate(window_.get());
    // Cleared after the window was activated, so that the entry found below can only come from the
    // press on Help.
    LogCapture::instance().clear();
    QTest::mouseClick(dialog.ButtonHelp, Qt::LeftButton);
    EXPECT_TRUE(LogCapture::instance().contains("TForm1.ActionHelpExecute"));
    // The window holds the address of the local dialog and would outlive it as a member of the
    // fixture, so it is destroyed here first.
    window_.reset();
    setenv("PATH", oldPath.c_str(), 1);
}

TEST_F(ImageActions, HelpWithoutAProgramToShowItSaysSo) {
    // No opener on the search path: the press must not end in silence.
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The search path is the test's own folder alone, which holds no xdg-open yet.
    setenv("PATH", files_.path().c_str(), 1);
    window_ = std::make_unique<TForm1>();
    window_->setToolWindows({progress_.get()});
    window_->FormActivate(window_.get());
    questions_.clear();
    window_->actions().action("ActionHelp")->trigger();
    // Put back before the first ASSERT, which would leave the test at once and pass the reduced
    // path on to later tests.
    setenv("PATH", oldPath.c_str(), 1);
    ASSERT_EQ(questions_.size(), 1u);
    const std::string page = GetResourceFilePath("index", "html", "help");
    const std::string where = page.empty() ? HelpURL() : page;
    // Only the first ten characters of the translated sentence are compared, at position 0; the
    // reason and the page's place are looked for separately below.
    EXPECT_EQ(questions_[0].text.find(trFmt("other_helpnotopened", where, "").substr(0, 10)), 0u);
    EXPECT_NE(questions_[0].text.find("Cannot start \"xdg-open\""), std::string::npos)
        << questions_[0].text;
    EXPECT_NE(questions_[0].text.find(where), std::string::npos) << questions_[0].text;

    // An opener that finds no browser ends at once with status 3: said too,
    // once the opener has ended, with the page's place.
    {
        // The inner block closes the script before it is started: its text must be written out,
        // and Linux refuses to run a file that is still open for writing.
        std::ofstream script(files_.file("xdg-open"));
        script << "#!/bin/sh\nexit 3\n";
    }
    fs::permissions(files_.file("xdg-open"), fs::perms::owner_all);
    setenv("PATH", files_.path().c_str(), 1);
    questions_.clear();
    window_->actions().action("ActionHelp")->trigger();
    setenv("PATH", oldPath.c_str(), 1);
    EXPECT_TRUE(questions_.empty()) << "told before the opener ended";
    // Waiting runs the event loop, through which the end of the opener reaches the window; it
    // gives up after ten seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !questions_.empty(); }, 10000));
    EXPECT_EQ(questions_[0].text, trFmt("other_helpnotopened", where,
                                        "xdg-open found no program to open it (status 3)"));
    window_.reset();
}

TEST(ImageActionTexts, TheShippedDefaultsGiveTheAboutBoxAVersionAndAYear) {
    kvtest::TTempDir dir;
    kvtest::useTestConfig(dir.file("default.ini"),
                          kvtest::ReadTextFile(KV_SOURCE_DIR "/resources/kestralvinox.ini.in"),
                          dir.file("user.ini"));
    globalLanguage = std::make_unique<TLanguage>();
    globalLanguage->setLanguageFolder(KV_SOURCE_DIR "/resources", "lang");
    const std::string text = AboutText();
    EXPECT_EQ(text.find("(0.0.0.0)"), std::string::npos) << text;
    // Asks for four digits as the year and then a visible character, so a missing company after
    // the year fails as well.
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(Copyright \(c\) \d{4} \S)"))) << text;
    // Replaced by a fresh object and not by null, so code that translates later still finds a
    // language object.
    globalLanguage = std::make_unique<TLanguage>();
    globalConfig.reset();
}

TEST(ImageActionTexts, AboutShowsVersionNoticeAndBuildLine) {
    kvtest::TTempDir dir;
    kvtest::useTestConfig(dir.file("default.ini"),
                          "[appname]\nlong=KV Recovery\n[version]\nmajor=2\nminor=1\nbuild="
                          "7\nrevision=30\n[about]\nyear=2026\ncompany=KV\n",
                          dir.file("user.ini"));
    const std::string text = AboutText();
    // The version is put together as major, minor, build, revision: 2, 1, 7 and 30 give 2.1.7.30.
    // Searching backwards from position 0 tests only the start of the text.
    EXPECT_EQ(text.rfind("KV Recovery (2.1.7.30)\r\nData recovery for Linux users, ", 0), 0u)
        << text;
    EXPECT_NE(text.find(trFmt("about_copyright", std::string("2026 KV"))), std::string::npos);
    // The build date changes with each build, so only the first two digits of its year are
    // checked.
    EXPECT_NE(text.find(kv::tr("about_builddate") + " 20"), std::string::npos);
    EXPECT_NE(text.find("-Linux)\r\n\r\n" + kv::tr("about_law")), std::string::npos);
    globalConfig.reset();
}

TEST(ImageActionTexts, SimulatedCrashIsLoggedAndTheCallerGoesOn) {
    // What the application's handler writes for the raised error; the
    // caller goes on.
    LogCapture::instance().clear();
    try {
        ActionDebugSimCrashExecute();
        // Reached only if nothing was thrown. It records the failure without throwing, so the
        // handler below is then not entered.
        ADD_FAILURE() << "nothing raised";
    } catch (...) {
        // The current exception exists only while it is being handled, so it has to be fetched
        // inside this block.
        ApplicationExceptionHandler(std::current_exception());
    }
    const auto lines = LogCapture::instance().lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("EXCEPTION (app): Division by zero", 0) == 0;
    }));
}

TEST(ImageActionTexts, FileAddressesArePercentEncoded) {
    // The slashes stay, while a space becomes %20, # becomes %23 and % becomes %25. The ü is two
    // bytes in UTF-8, C3 and BC, and each is encoded by itself. An unencoded # would cut the path
    // short, as it starts a fragment.
    EXPECT_EQ(FileURL("/home/anna/my help#1/100% ü.html"),
              "file:///home/anna/my%20help%231/100%25%20%C3%BC.html");
}

// The help page goes to the desktop's opener as one argument: its address.
TEST(ImageActionTexts, HelpOpensTheIndexPage) {
    kvtest::TTempDir dir;
    const fs::path bin = fs::path(dir.path()) / "bin";
    fs::create_directories(bin);
    const fs::path args = fs::path(dir.path()) / "args";
    // The script ends each argument with a zero byte, so spaces cannot blur where one stops. It
    // writes to a .tmp file and renames it at the end, so the file awaited below appears only when
    // it is complete.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; "
                                       "done > \""
                                    << args.string() << ".tmp\"\n/bin/mv \"" << args.string()
                                    << ".tmp\" \"" << args.string() << "\"\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);

    // The page beside the program, as the installed resources place it.
    const fs::path page = fs::path(GetExecutionDir()) / "help" / "index.html";
    // Remembers whether the page is the test's own, because a page that was there before must not
    // be removed at the end.
    const bool madePage = !fs::exists(page);
    if (madePage) {
        fs::create_directories(page.parent_path());
        std::ofstream(page) << "<html></html>\n";
    }
    ActionHelpExecute();
    // Waits for the script's result for at most 1000 times 10 ms, ten seconds in all. If it never
    // comes, the list of arguments stays empty and the final comparison fails.
    for (int i = 0; i < 1000 && !fs::exists(args); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(args, std::ios::binary);
    std::vector<std::string> got;
    for (std::string arg; std::getline(in, arg, '\0');) {
        got.push_back(arg);
    }
    setenv("PATH", oldPath.c_str(), 1);
    if (madePage) {
        fs::remove_all(page.parent_path());
    }
    // Comparing with a list of one entry also fails if the address was split into several
    // arguments.
    EXPECT_EQ(got, std::vector<std::string>{FileURL(GetExecutionDir() + "help/index.html")});
}

}  // namespace
// The image chooser lies wholly on the screen over the main window, and its
// size, type and date columns are as wide as their texts.
TEST_F(ImageActions, TheImageChooserFitsTheScreenAndShowsItsColumnsWhole) {
    openWindow();
    {
        std::ofstream image(images() + "/a camera card of many photos.img", std::ios::binary);
        // The contents do not matter here; the 20000 bytes give the size column a text to show.
        image << std::string(20000, 'x');
    }
    const std::unique_ptr<QFileDialog> dialog = MakeImageFileDialog(w().frameGeometry().center());
    // Only Qt's own dialog is built of child widgets, and the search for the tree view below
    // depends on that.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setViewMode(QFileDialog::Detail);
    dialog->setDirectory(QString::fromStdString(images()));
    dialog->show();
    ExpectPlacedOnScreenOver(*dialog, w());
    auto* list = dialog->findChild<QTreeView*>();
    ASSERT_NE(list, nullptr);
    // Qt reads the folder in the background, so the rows come some time after the dialog is shown.
    // The folder holds a single image, hence one row.
    QTRY_COMPARE_WITH_TIMEOUT(list->model()->rowCount(list->rootIndex()), 1, 10000);
    // Gives the event loop a moment more after the row has arrived, so that the column widths are
    // measured once they have settled.
    QTest::qWait(50);
    // The delegate computes a cell's width from these options, so they carry the list's own font,
    // metrics and style.
    QStyleOptionViewItem option;
    option.font = list->font();
    option.fontMetrics = list->fontMetrics();
    option.widget = list;
    // Starts at 1, because column 0 holds the file name, which may be cut short.
    for (int column = 1; column < list->header()->count(); ++column) {
        const QModelIndex cell = list->model()->index(0, column, list->rootIndex());
        EXPECT_GE(list->columnWidth(column), list->itemDelegate()->sizeHint(option, cell).width())
            << cell.data().toString().toStdString();
    }
    dialog->hide();
}

}  // namespace kv::test::test_imageactions

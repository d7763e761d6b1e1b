// The main window's side of saving: the three tests of a destination, the
// destinations offered on the save-volume page, the proposed folder, the
// checks before it is made and applied, the destination dialogs (scripted
// through the window's dialog hook), the Save action on the FAT fixture and
// the refresh of the disk lists. Messages are answered and recorded through
// QuestionDlg's handler.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDialogButtonBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/folderdialog.h"
#include "app/main.h"
#include "app/mediasel.h"
#include "app/progressfrm.h"
#include "app/questiondlg.h"
#include "app/resulttree.h"
#include "app/resultviews.h"
#include "app/savedest.h"
#include "app/wizard.h"
#include "disks/diskmanager.h"
#include "disks/imagedisk.h"
#include "engine/params.h"
#include "engine/savepathmachine.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"
#include "foundation/config.h"
#include "foundation/encryptedinifile.h"
#include "foundation/environment.h"
#include "foundation/lang.h"
#include "foundation/logging.h"
#include "foundation/unicodestream.h"
#include "fs/fat/fat.h"
#include "support/config.h"
#include "support/files.h"
#include "support/fixtures.h"
#include "support/logcapture.h"
#include "support/tempdir.h"
#include "support/zerodisk.h"
#include "views/tablebrowser.h"
#include "views/treelistview.h"

namespace kv::test_savedest {
namespace {

namespace fs = std::filesystem;

// A disk of the disk manager's list, made by the test.
std::unique_ptr<TDisk> makeDisk(const std::string& name, const std::string& devicePath,
                                const std::string& mountPoint, bool whole,
                                TDiskType type = TDiskType::Removable) {
    auto disk = std::make_unique<kvtest::TZeroDisk>(2048);
    disk->setName(name);
    disk->setDevicePath(devicePath);
    disk->setMountPoint(mountPoint);
    disk->setWholePhysicalDisk(whole);
    disk->setDiskType(type);
    return disk;
}

class SaveDest : public ::testing::Test {
protected:
    void SetUp() override {
        useConfig("");
        progress_ = std::make_unique<TProgressForm>();
        window_ = std::make_unique<TForm1>();
        window_->setToolWindows({progress_.get()});
        window_->connectProgressForm();
        window_->saveDestination().savePathProbe = machine_.probe();
        window_->saveDestination().saveDialogHook =
            [this](const TSaveDestination::TSaveDialogRequest& request) {
                requests_.push_back(request);
                std::optional<std::string> answer;
                if (!answers_.empty()) {
                    answer = answers_.front();
                    answers_.pop_front();
                }
                return answer;
            };
        setQuestionHandler([this](const TQuestion& q) {
            questions_.push_back(q);
            return answer_;
        });
        // Only the disks a test lists.
        diskManager->clearDiskList();
    }
    void TearDown() override {
        setQuestionHandler(nullptr);
        if (window_->recovery) {
            window_->recovery->setDisk(nullptr);
        }
        window_.reset();
        progress_.reset();
        globalConfig.reset();
    }
    void useConfig(const std::string& defaults) {
        kvtest::useTestConfig(dir_.file("default.ini"), defaults);
    }
    // Lists the disk and gives back where it is.
    TDisk* list(std::unique_ptr<TDisk> disk) {
        TDisk* raw = disk.get();
        EXPECT_TRUE(diskManager->addDisk(disk));
        return raw;
    }
    TDisk* addPartition(TDisk* disk, std::unique_ptr<TDisk> partition) {
        TDisk* raw = partition.get();
        EXPECT_TRUE(disk->addPartition(partition));
        return raw;
    }
    // The stick mounted whole at media/u/CARD, recovered from.
    TDisk* recoverFromStick() {
        TDisk* stick =
            list(makeDisk("KV STICK (sdb)", "/dev/sdb", machine_.at("media/u/CARD"), false));
        EXPECT_TRUE(window_->recovery->setDisk(stick));
        return stick;
    }
    std::vector<std::string> messageTexts() const {
        std::vector<std::string> texts;
        for (const TQuestion& q : questions_) {
            texts.push_back(q.text);
        }
        return texts;
    }
    // A line that reads exactly so, or one that holds the text.
    bool logged(const std::string& line) const {
        const std::vector<std::string> texts = log_.sink().Texts();
        return std::find(texts.begin(), texts.end(), line) != texts.end();
    }
    bool loggedPart(const std::string& part) const { return log_.sink().HasAny(part); }
    std::string edit() const {
        return window_->saveDestination().EditSaveVolPath()->text().toStdString();
    }

    // Made before the window, whose log sink goes to the logger of the test.
    mutable kvtest::TLogCapture log_;
    kvtest::TSavePathMachine machine_;
    kvtest::TTempDir dir_;
    std::unique_ptr<TProgressForm> progress_;
    std::unique_ptr<TForm1> window_;
    std::deque<std::optional<std::string>> answers_;
    std::vector<TSaveDestination::TSaveDialogRequest> requests_;
    std::vector<TQuestion> questions_;
    TModalResult answer_ = mrOk;
};

TEST_F(SaveDest, SafetyTestFollowsTheMediumsDevicesAndLogsItsSteps) {
    EXPECT_TRUE(
        window_->saveDestination().isSavingPathSafe(machine_.at("media/u/CARD/out")));  // no medium
    EXPECT_FALSE(loggedPart("disk mountpoint:"));

    recoverFromStick();
    EXPECT_FALSE(window_->saveDestination().isSavingPathSafe(machine_.at("media/u/CARD/out")));
    EXPECT_TRUE(logged("isSavingPathSafe: " + machine_.at("media/u/CARD/out")));
    EXPECT_TRUE(logged("disk mountpoint: " + machine_.at("media/u/CARD")));
    EXPECT_TRUE(logged("destpath: " + machine_.at("media/u/CARD/out")));
    EXPECT_TRUE(logged("safe=0"));
    EXPECT_FALSE(window_->saveDestination().isSavingPathSafe(machine_.at("home/u/bound/out")));
    EXPECT_TRUE(window_->saveDestination().isSavingPathSafe(machine_.at("media/u/CARDS/out")));
    EXPECT_TRUE(window_->saveDestination().isSavingPathSafe(machine_.at("home/u/out")));
    EXPECT_TRUE(logged("safe=1"));
}

TEST_F(SaveDest, WithoutDevicesTheMountPointTextDecides) {
    // A medium of no device of this machine: only its mount point is known.
    TDisk* card = list(makeDisk("Card", "", "/Volumes/Card", false));
    ASSERT_TRUE(window_->recovery->setDisk(card));
    EXPECT_FALSE(window_->saveDestination().isSavingPathSafe("/volumes/card/x"));
    EXPECT_FALSE(window_->saveDestination().isSavingPathSafe("/Volumes/Cards/x"));
    EXPECT_TRUE(window_->saveDestination().isSavingPathSafe("/Users/me/out"));

    // A medium whose device sysfs does not know.
    TDisk* unknown = list(makeDisk("Other", "/dev/sdz", "/", false));
    ASSERT_TRUE(window_->recovery->setDisk(unknown));
    EXPECT_FALSE(window_->saveDestination().isSavingPathSafe("/media/u/USB/x"));
}

TEST_F(SaveDest, AnImageMediumRefusesOnlyItsOwnFile) {
    const std::string image = machine_.at("images/disk.img");
    kvtest::WriteFile(image, std::vector<uint8_t>(65536, 0));
    auto disk = std::make_unique<TImageDisk>(image);
    TDisk* listed = list(std::move(disk));
    ASSERT_TRUE(window_->recovery->setDisk(listed));
    EXPECT_FALSE(window_->saveDestination().isSavingPathSafe(image));
    EXPECT_TRUE(
        window_->saveDestination().isSavingPathSafe(machine_.at("images/recovered/disk.img")));
}

TEST_F(SaveDest, SystemVolumeAndDiskByDevice) {
    EXPECT_FALSE(
        window_->saveDestination().isSavingPathOnOSVol(machine_.at("out")));  // nothing flagged
    EXPECT_FALSE(window_->saveDestination().isSavingPathOnOSDisk(machine_.at("out")));
    EXPECT_TRUE(logged("isSavingPathOnOSVol: " + machine_.at("out") + " "));
    EXPECT_TRUE(logged("result=0"));

    TDisk* sda = list(makeDisk("KV Disk One (sda)", "/dev/sda", "", true, TDiskType::Fixed));
    sda->setSystemVolume(true);
    TDisk* root = addPartition(sda, makeDisk("rootfs (sda1)", "/dev/sda1", "/", false));
    root->setSystemVolume(true);
    addPartition(sda, makeDisk("PART01 (sda2)", "/dev/sda2", "", false));

    EXPECT_TRUE(window_->saveDestination().isSavingPathOnOSVol(machine_.at("out")));
    EXPECT_TRUE(logged("result=1"));
    EXPECT_TRUE(window_->saveDestination().isSavingPathOnOSDisk(machine_.at("out")));
    // btrfs on the other partition of the system disk.
    EXPECT_FALSE(window_->saveDestination().isSavingPathOnOSVol(machine_.at("srv/data/x")));
    EXPECT_TRUE(window_->saveDestination().isSavingPathOnOSDisk(machine_.at("srv/data/x")));
    // Another disk; its mount point begins with "/", which no longer matters.
    EXPECT_FALSE(window_->saveDestination().isSavingPathOnOSVol(machine_.at("home/u/x")));
    EXPECT_FALSE(window_->saveDestination().isSavingPathOnOSDisk(machine_.at("home/u/x")));
}

TEST_F(SaveDest, SystemVolumeWithoutDeviceComparesItsMountPoint) {
    TDisk* disk = list(makeDisk("System", "", "", true, TDiskType::Fixed));
    disk->setSystemVolume(true);
    TDisk* volume = addPartition(disk, makeDisk("Macintosh HD", "", "/Volumes/System", false));
    volume->setSystemVolume(true);
    EXPECT_TRUE(window_->saveDestination().isSavingPathOnOSVol("/volumes/system/x"));
    EXPECT_TRUE(window_->saveDestination().isSavingPathOnOSDisk("/Volumes/System/x"));
    EXPECT_FALSE(window_->saveDestination().isSavingPathOnOSVol("/Volumes/Other/x"));
    EXPECT_FALSE(window_->saveDestination().isSavingPathOnOSDisk("/Volumes/Other/x"));
}

TEST_F(SaveDest, DestinationDialogRetriesRefusedPlacesMakesANewFolderAndRenamesNothing) {
    useConfig("[main]\nallowOSVolumeSave=false\n");
    recoverFromStick();
    TDisk* sda = list(makeDisk("KV Disk One (sda)", "/dev/sda", "", true, TDiskType::Fixed));
    addPartition(sda, makeDisk("rootfs (sda1)", "/dev/sda1", "/", false))->setSystemVolume(true);
    TDummyVolumeItem item("My Photo.jpg", nullptr, false);
    window_->setCurrItem(&item);
    const std::string before = window_->recovery->FSaveFolder;

    // The third answer is a new folder typed into the chooser: it is made.
    answers_ = {machine_.at("media/u/CARD/DCIM/"),  // the medium
                machine_.at("elsewhere"),           // the system volume
                machine_.at("home/u/out/Holiday")};
    EXPECT_TRUE(window_->saveDestination().chooseSaveDestination());
    EXPECT_EQ(window_->recovery->FSaveFolder, machine_.at("home/u/out/Holiday"));
    EXPECT_TRUE(fs::is_directory(machine_.at("home/u/out/Holiday")));
    EXPECT_FALSE(fs::exists(machine_.at("elsewhere")));
    EXPECT_EQ(item.getName(), "My Photo.jpg");
    ASSERT_EQ(requests_.size(), 3u);
    EXPECT_EQ(requests_[0].title, tr("other_choosedestfolder"));
    EXPECT_EQ(requests_[0].folder, DirectoryExistsUNC(before) ? before : "");
    // Shown again where the user left it.
    EXPECT_EQ(requests_[1].folder, machine_.at("media/u/CARD/DCIM"));
    const std::vector<std::string> expected = {tr("other_cannotsavetovolume"),
                                               tr("other_savetoOSvol_notallowed")};
    EXPECT_EQ(messageTexts(), expected);
    for (const TQuestion& q : questions_) {
        EXPECT_EQ(q.caption, tr("gui_Information"));
        ASSERT_EQ(q.buttons.size(), 1u);
        EXPECT_EQ(q.buttons[0].caption, tr("gui_OK"));
    }

    // Cancel changes nothing.
    answers_ = {std::nullopt};
    EXPECT_FALSE(window_->saveDestination().chooseSaveDestination());
    EXPECT_EQ(window_->recovery->FSaveFolder, machine_.at("home/u/out/Holiday"));
    EXPECT_EQ(item.getName(), "My Photo.jpg");
    window_->setCurrItem(nullptr);
}

// A name that a link to nothing holds: no folder can be made there, and
// the save would go to a numbered name beside it. The dialog says so and
// comes back; the save page refuses such a folder before making anything.
TEST_F(SaveDest, ALinkToNothingIsRefusedAsTheDestination) {
    fs::create_directories(dir_.file("out"));
    fs::create_directory_symlink("nowhere/docs", dir_.file("out/docs"));
    const std::string refusal =
        trFmt("other_savedest_danglinglink", dir_.file("out/docs"), "nowhere/docs");
    TDummyVolumeItem item("docs", nullptr, true);
    window_->setCurrItem(&item);
    answers_ = {dir_.file("out/docs"), dir_.file("out/papers")};
    EXPECT_TRUE(window_->saveDestination().chooseSaveDestination());
    EXPECT_EQ(messageTexts(), std::vector<std::string>{refusal});
    ASSERT_EQ(requests_.size(), 2u);
    EXPECT_EQ(requests_[1].folder, dir_.file("out"));
    EXPECT_EQ(item.getName(), "docs");
    EXPECT_EQ(window_->recovery->FSaveFolder, dir_.file("out/papers"));
    window_->setCurrItem(nullptr);

    questions_.clear();
    const std::string before = window_->recovery->FSaveFolder;
    window_->saveDestination().EditSaveVolPath()->setText(
        QString::fromStdString(dir_.file("out/docs/recovered")));
    window_->saveDestination().ForcePathesAndApplyToEngine(true);
    EXPECT_EQ(messageTexts(), std::vector<std::string>{refusal});
    EXPECT_EQ(edit(), "");
    EXPECT_EQ(window_->recovery->FSaveFolder, before);
    EXPECT_FALSE(fs::exists(dir_.file("out/nowhere")));
}

TEST_F(SaveDest, SystemDiskRefusedWhenTheSettingSaysSo) {
    useConfig("[main]\nallowOSDiskSave=false\n");
    TDisk* sda = list(makeDisk("KV Disk One (sda)", "/dev/sda", "", true, TDiskType::Fixed));
    sda->setSystemVolume(true);
    answers_ = {machine_.at("srv/data/out"), machine_.at("home/u/out")};
    EXPECT_TRUE(window_->saveDestination().chooseSaveDestination());
    EXPECT_EQ(messageTexts(), std::vector<std::string>{tr("other_savetoOSdisk_notallowed")});
    EXPECT_EQ(window_->recovery->FSaveFolder, machine_.at("home/u/out"));
}

TEST_F(SaveDest, SavePageRefusesTheSystemVolumeWhenTheSettingSaysSo) {
    useConfig("[main]\nallowOSVolumeSave=false\n");
    TDisk* sda = list(makeDisk("KV Disk One (sda)", "/dev/sda", "", true, TDiskType::Fixed));
    TDisk* root = addPartition(sda, makeDisk("rootfs (sda1)", "/dev/sda1", "/", false));
    root->setSystemVolume(true);
    const std::string before = window_->recovery->FSaveFolder;

    const std::string onSystem = machine_.at("out/recovered");
    window_->saveDestination().EditSaveVolPath()->setText(QString::fromStdString(onSystem));
    window_->saveDestination().ForcePathesAndApplyToEngine(true);
    EXPECT_EQ(edit(), "");
    EXPECT_FALSE(fs::exists(onSystem));
    EXPECT_EQ(window_->recovery->FSaveFolder, before);
    EXPECT_EQ(messageTexts(), std::vector<std::string>{tr("other_savetoOSvol_notallowed")});

    const std::string elsewhere = machine_.at("home/u/recovered");
    window_->saveDestination().EditSaveVolPath()->setText(QString::fromStdString(elsewhere));
    window_->saveDestination().ForcePathesAndApplyToEngine(true);
    EXPECT_EQ(window_->recovery->FSaveFolder, elsewhere);
}

TEST_F(SaveDest, UserDefinedFolderIsCheckedAndPutIntoTheEditBox) {
    recoverFromStick();
    answers_ = {machine_.at("media/u/CARD"), machine_.at("home/u/recovered/")};
    window_->saveDestination().ButtonUserDefinedSavePathClick(nullptr);
    EXPECT_EQ(edit(), machine_.at("home/u/recovered"));
    ASSERT_EQ(requests_.size(), 2u);
    EXPECT_EQ(requests_[0].title, tr("other_choosedestfolder"));
    EXPECT_EQ(messageTexts(), std::vector<std::string>{tr("other_cannotsavetovolume")});

    // An existing folder in the box is where the dialog opens; Cancel keeps it.
    window_->saveDestination().EditSaveVolPath()->setText(
        QString::fromStdString(machine_.at("home/u")));
    answers_ = {std::nullopt};
    window_->saveDestination().ButtonUserDefinedSavePathClick(nullptr);
    EXPECT_EQ(requests_.back().folder, machine_.at("home/u"));
    EXPECT_EQ(edit(), machine_.at("home/u"));
}

TEST_F(SaveDest, TypedFolderIsCheckedMadeAndApplied) {
    recoverFromStick();
    const std::string before = window_->recovery->FSaveFolder;

    // On the medium: refused before anything is made there.
    window_->saveDestination().EditSaveVolPath()->setText(
        QString::fromStdString(machine_.at("media/u/CARD/saved")));
    window_->saveDestination().ForcePathesAndApplyToEngine(true);
    EXPECT_EQ(edit(), "");
    EXPECT_FALSE(fs::exists(machine_.at("media/u/CARD/saved")));
    EXPECT_EQ(window_->recovery->FSaveFolder, before);
    EXPECT_EQ(messageTexts(), std::vector<std::string>{tr("other_cannotsavetovolume")});

    // Elsewhere: made with its parents and given to the engine.
    const std::string target = machine_.at("home/u/new/deeper");
    window_->saveDestination().EditSaveVolPath()->setText(QString::fromStdString(target));
    window_->saveDestination().ForcePathesAndApplyToEngine(true);
    EXPECT_EQ(edit(), target);
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(window_->recovery->FSaveFolder, target);
    EXPECT_TRUE(logged("userSaveDir does not exist. Creating " + target));
    EXPECT_TRUE(logged("TForm1.ForcePathesAndApplyToEngine: -- done --"));

    // A folder that cannot be made (below a file) keeps the page.
    kvtest::WriteTextFile(machine_.at("home/u/file"), "x");
    window_->saveDestination().EditSaveVolPath()->setText(
        QString::fromStdString(machine_.at("home/u/file/sub")));
    window_->saveDestination().ForcePathesAndApplyToEngine(true);
    EXPECT_EQ(edit(), "");
    EXPECT_EQ(window_->recovery->FSaveFolder, target);
    EXPECT_TRUE(logged("userSaveDir could not be created."));

    // Without the save-volume page only the log lines.
    window_->saveDestination().EditSaveVolPath()->setText(
        QString::fromStdString(machine_.at("home/u/other")));
    window_->saveDestination().ForcePathesAndApplyToEngine(false);
    EXPECT_FALSE(fs::exists(machine_.at("home/u/other")));
    EXPECT_EQ(window_->recovery->FSaveFolder, target);
}

TEST_F(SaveDest, FreeSpaceOfAFolderNotMadeYetIsItsParents) {
    const std::string proposal = dir_.file("recovered");
    ASSERT_FALSE(fs::exists(proposal));
    useConfig("[save]\nminFreeSpaceInSavingPath=1\n");
    window_->saveDestination().EditSaveVolPath()->setText(QString::fromStdString(proposal));
    window_->saveDestination().CheckFreeSpaceForSavingPath();
    EXPECT_EQ(edit(), proposal);
    EXPECT_TRUE(questions_.empty());

    useConfig("[save]\nminFreeSpaceInSavingPath=0x7000000000000000\n");
    window_->saveDestination().CheckFreeSpaceForSavingPath();
    EXPECT_EQ(edit(), "");
    ASSERT_EQ(questions_.size(), 1u);
    EXPECT_EQ(questions_[0].caption, tr("gui_Error"));
    EXPECT_EQ(questions_[0].type, TMsgDlgType::mtError);
    EXPECT_TRUE(logged("TForm1.CheckFreeSpaceForSavingPath: " + proposal));
    EXPECT_TRUE(loggedPart("bytes free < cfg.minFreeSpaceInSavingPath=8070450532247928832"));
}

TEST_F(SaveDest, ProposedFolderWithAndWithoutDateTime) {
    EXPECT_EQ(window_->saveDestination().buildDefaultSavePath("/media/u/USB"),
              "/media/u/USB/recovered/");
    useConfig("[save]\ndefaultSavePath=my: files\n");
    EXPECT_EQ(window_->saveDestination().buildDefaultSavePath("/media/u/USB/"),
              "/media/u/USB/my__files/");
    useConfig("[save]\naddDateTimeToSavePath=true\n");
    const std::string withTime = window_->saveDestination().buildDefaultSavePath("/media/u/USB/");
    EXPECT_TRUE(std::regex_match(
        withTime, std::regex(R"(/media/u/USB/recovered/ \d\d-\d\d-\d{4}_\d\d-\d\d-\d\d/)")))
        << withTime;
    useConfig("[save]\naddDateTimeToSavePath=true\ndateTimeStringFormat=yyyy\"y\"mm hh:mm\n");
    EXPECT_TRUE(std::regex_match(window_->saveDestination().buildDefaultSavePath("/x"),
                                 std::regex(R"(/x/recovered/ \d{4}y\d\d_\d\d_\d\d/)")));
}

TEST_F(SaveDest, ClickingARowProposesAFolderOnIt) {
    TTreeListView tree;
    TDisk* whole = list(makeDisk("KV Disk One (sda)", "/dev/sda", "", true, TDiskType::Fixed));
    TDisk* root = addPartition(whole, makeDisk("rootfs (sda1)", "/dev/sda1", "/", false));
    TDisk* stick = list(makeDisk("KV STICK (sdb)", "/dev/sdb", machine_.at("media/u/CARD"), false));
    const auto click = [&](TDisk* disk) {
        TTreeListItem* row = tree.Items().Add(disk->getName());
        row->Data = disk;
        row->SetSelected(true);
        window_->saveDestination().EditSaveVolPath()->setText("previous");
        window_->saveDestination().SaveVolTreeListViewClick(&tree, row);
        return edit();
    };

    EXPECT_EQ(click(whole), "");
    EXPECT_EQ(window_->saveDisk, whole);  // set even when refused
    EXPECT_TRUE(logged("TForm1.SaveVolumeTreeListViewClick wrong disktype selected for saving."));
    EXPECT_TRUE(
        logged("TForm1.SaveVolumeTreeListViewClick selected: KV Disk One (sda), "
               "mountpoint=, devicePath=/dev/sda, whole=1"));

    // The home folder lies on the root volume (the fixture machine's "/").
    EXPECT_EQ(click(root), GetHomeDir() + "recovered");
    EXPECT_EQ(click(stick), machine_.at("media/u/CARD/recovered"));
    EXPECT_EQ(window_->saveDisk, stick);

    useConfig("[save]\npreferUserPathOnSaveVol=false\n");
    EXPECT_EQ(click(root), "/recovered");

    // A row that is not selected, or carries no disk, only empties the box.
    TTreeListItem* empty = tree.Items().Add("nothing");
    window_->saveDestination().EditSaveVolPath()->setText("previous");
    window_->saveDestination().SaveVolTreeListViewClick(&tree, empty);
    EXPECT_EQ(edit(), "");
}

TEST_F(SaveDest, SaveVolumeListOffersOnlyPlacesASaveMayGo) {
    useConfig("[media]\nshowFixed=false\n");
    window_->FormActivate(nullptr);
    ASSERT_NE(window_->saveDestination().saveVolumeTree(), nullptr);
    TTreeListView& tree = *window_->saveDestination().saveVolumeTree();

    TDisk* medium = recoverFromStick();
    (void)medium;
    // sda: a whole disk with a mounted partition and one not mounted.
    TDisk* sda = list(makeDisk("KV Disk One (sda)", "/dev/sda", "", true, TDiskType::Removable));
    addPartition(sda, makeDisk("rootfs (sda1)", "/dev/sda1", "/", false));
    addPartition(sda, makeDisk("PART01 (sda2)", "/dev/sda2", "", false));
    // nvme: a fixed disk, hidden by the setting.
    TDisk* nvme =
        list(makeDisk("KV NVMe Two (nvme0n1)", "/dev/nvme0n1", "", true, TDiskType::Fixed));
    addPartition(nvme, makeDisk("home (nvme0n1p2)", "/dev/nvme0n1p2", machine_.at("home"), false,
                                TDiskType::Fixed));
    // A card reader whose only volume is not mounted: dropped.
    TDisk* card = list(makeDisk("SD16G (mmcblk0)", "/dev/mmcblk0", "", true));
    addPartition(card, makeDisk("PART00 (mmcblk0p1)", "/dev/mmcblk0p1", "", false));
    // A lost disk, an image and a DVD volume listed on its own.
    list(makeDisk("Lost", "/dev/sdc", "", true))->setLost(true);
    const std::string image = machine_.at("images/disk.img");
    kvtest::WriteFile(image, std::vector<uint8_t>(65536, 0));
    list(std::make_unique<TImageDisk>(image));
    TDisk* dvd =
        list(makeDisk("DVD (sr0)", "/dev/sr0", machine_.at("net"), false, TDiskType::CD_DVD));
    (void)dvd;
    // A second disk whose partition lies on the stick's file system (a bind
    // mount shown as a volume of its own).
    TDisk* other = list(makeDisk("Other (sdd)", "/dev/sdd", "", true));
    addPartition(other, makeDisk("bound (sdd1)", "/dev/sdd1", machine_.at("home/u/bound"), false));

    window_->saveDestination().EditSaveVolPath()->setText("previous");
    window_->saveDestination().updateDiskTreeSaveVol();
    EXPECT_EQ(edit(), "");
    std::vector<std::string> rows;
    for (int i = 0; i < tree.Items().Count(); ++i) {
        TTreeListItem* row = tree.Items()[i];
        rows.push_back(row->Text().toStdString() + "|" + row->GetRecordItemText(1).toStdString() +
                       "|" + std::to_string(row->ImageIndex));
        for (int j = 0; j < row->SubItems().Count(); ++j) {
            TTreeListItem* child = row->SubItems()[j];
            rows.push_back("  " + child->Text().toStdString() + "|" +
                           child->GetRecordItemText(1).toStdString() + "|" +
                           std::to_string(child->ImageIndex));
            EXPECT_EQ(child->GetRecordItemText(2).toStdString(), "1.00M");
        }
    }
    const std::vector<std::string> expected = {
        "KV Disk One (sda)|" + tr("vol_disk") + "|4",
        "  rootfs (sda1)|" + tr("vol_volume") + "|0",
        "DVD (sr0)|" + tr("vol_volume") + "|3",
    };
    EXPECT_EQ(rows, expected);
}

TEST_F(SaveDest, DeleteTempPathOnlyWhenConfigured) {
    const std::string temp = dir_.file("kvtemp");
    fs::create_directories(temp + "/sub");
    kvtest::WriteTextFile(temp + "/sub/file", "x");
    window_->recovery->FTempFolder = temp;

    window_->saveDestination().DeleteTempPath();
    EXPECT_TRUE(fs::exists(temp));
    EXPECT_TRUE(logged("DeleteTempPath: " + temp + " ; active=0"));

    useConfig("[main]\ndeleteTempPath=true\n");
    window_->saveDestination().DeleteTempPath();
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_TRUE(logged("DeleteTempPath: " + temp + " ; active=1"));
}

TEST_F(SaveDest, ActionsExistAndTheToolButtonsRunThem) {
    EXPECT_EQ(window_->findChild<QAction*>("ActionSave"), window_->saveDestination().ActionSave());
    EXPECT_EQ(window_->findChild<QAction*>("ActionSaveOpenFP"),
              window_->saveDestination().ActionSaveOpenFP());
    EXPECT_EQ(window_->findChild<QAction*>("ActionRefreshDiskTree"),
              window_->saveDestination().ActionRefreshDiskTree());
    QCoreApplication::processEvents();
    EXPECT_EQ(window_->ToolButtonSave->defaultAction(), window_->saveDestination().ActionSave());
    EXPECT_EQ(window_->ToolButtonRefreshDiskList->defaultAction(),
              window_->saveDestination().ActionRefreshDiskTree());
}

TEST_F(SaveDest, RefreshAsksFirstWhenLostDisksAreListed) {
    TDisk* lost = list(makeDisk("Lost volume", "", "", false));
    lost->setLost(true);
    answer_ = mrNo;
    window_->saveDestination().ActionRefreshDiskTree()->trigger();
    ASSERT_EQ(questions_.size(), 1u);
    EXPECT_EQ(questions_[0].caption, tr("other_question"));
    EXPECT_EQ(questions_[0].text, tr("other_confirmrefreshdisklist"));
    EXPECT_EQ(questions_[0].type, TMsgDlgType::mtConfirmation);
    EXPECT_EQ(diskManager->getDisk(0), lost);  // kept
    EXPECT_TRUE(logged("TForm1.ActionRefreshDiskTree"));

    answer_ = mrYes;
    window_->saveDestination().ActionRefreshDiskTree()->trigger();
    EXPECT_EQ(questions_.size(), 2u);
    EXPECT_TRUE(logged("TForm1.refreshdiskTreeSelVol"));
    for (int i = 0; i < diskManager->getDiskCount(); ++i) {
        EXPECT_FALSE(diskManager->getDisk(i)->isLost());
    }
}

// The FAT fixture explored in the window with three of its files selected in
// the list, saved through the destination dialog.
class SaveFiles : public SaveDest {
protected:
    void SetUp() override {
        SaveDest::SetUp();
        globalLanguage = std::make_unique<TLanguage>();
        globalLanguage->setLanguageFolder(KV_SOURCE_DIR "/resources", "lang");
        registerFATFileSystem();
        window_->firstActivation = false;
        window_->resultViews().createResultViews();
        window_->wizard().PageControlWizardContent()->setCurrentWidget(
            window_->wizard().TabSheetWizardRecover());
        window_->resultViews().PageControlRecover()->setCurrentWidget(
            window_->resultViews().TabSheetTable());
        window_->wizard().PageControlWizardNavigation()->setCurrentWidget(
            window_->wizard().TabSheetWizardNavigation());

        const std::string path = kvtest::UnpackFixture("fat", "fat16.img", dir_);
        ASSERT_FALSE(path.empty());
        disk_ = std::make_unique<TImageDisk>(path);
        ASSERT_TRUE(window_->recovery->setDisk(disk_.get()));
        window_->recovery->openDiskAsVolume(true);
        TVolumeItem* root = window_->recovery->getRootItem();
        ASSERT_NE(root, nullptr);
        window_->setTableModel(
            std::make_unique<TVolumeTableModel>(window_->recovery.get(), root, nullptr));
    }
    void TearDown() override {
        SaveDest::TearDown();
        globalLanguage = std::make_unique<TLanguage>();
    }
    // Selects the rows of the named files (named as the fixture's list has
    // them; the reader shows them made valid as file names); the first
    // becomes the current item.
    void select(const std::vector<std::string>& names) {
        TTableModelInterface& model = *window_->tableModel;
        for (const std::string& name : names) {
            for (int row = 0; row < model.getRowCount(); ++row) {
                auto* item = dynamic_cast<TVolumeItem*>(model.getRowObject(row));
                if (item != nullptr && item->getName() == MakeValidFileName(name)) {
                    window_->resultViews().NewFileListGrid()->setSelected(row, true);
                    if (window_->currentItem == nullptr) {
                        window_->setCurrItem(item);
                    }
                }
            }
        }
        ASSERT_EQ(window_->resultViews().NewFileListGrid()->getSelectedCount(),
                  static_cast<int>(names.size()));
        // Selected rows of the list that has the focus enable Save.
        window_->show();
        window_->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
        window_->resultViews().NewFileListGrid()->setFocus();
        window_->UpdateActionStatus();
    }
    // The md5 the fixture's list gives for a file.
    static std::string expectedMd5(const std::string& name) {
        std::istringstream lines(kvtest::FixtureText("fat", "fat16.img.files"));
        std::string line;
        while (std::getline(lines, line)) {
            std::vector<std::string> fields;
            std::istringstream split(line);
            for (std::string field; std::getline(split, field, '\t');) {
                fields.push_back(field);
            }
            if (fields.size() == 7 && fields[0] == "F" && fields[6] == name) {
                return fields[5];
            }
        }
        return "";
    }
    static std::string md5Of(const std::string& file) {
        QFile in(QString::fromStdString(file));
        if (!in.open(QIODevice::ReadOnly)) {
            return "";
        }
        return QCryptographicHash::hash(in.readAll(), QCryptographicHash::Md5)
            .toHex()
            .toStdString();
    }

    std::unique_ptr<TImageDisk> disk_;
};

TEST_F(SaveFiles, SavedFilesMatchTheFixtureAndTheEndIsReported) {
    const std::vector<std::string> names = {"MIDDLE.BIN", "README.TXT",
                                            "Long file name with spaces.txt"};
    select(names);
    const std::string destination = dir_.file("saved");
    // Three items into a folder the chooser makes; the current item keeps
    // its name.
    answers_ = {destination};
    TVolumeItem* current = window_->currentItem;
    ASSERT_NE(current, nullptr);
    window_->saveDestination().ActionSave()->trigger();

    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(current->getName(), "MIDDLE.BIN");
    for (const std::string& name : names) {
        const std::string md5 = expectedMd5(name);
        ASSERT_FALSE(md5.empty()) << name;
        EXPECT_EQ(md5Of(destination + "/" + MakeValidFileName(name)), md5) << name;
    }
    EXPECT_EQ(window_->recovery->FSaveFolder, destination);
    // The name with blanks is saved with them replaced: told, as the log
    // lists it.
    EXPECT_EQ(messageTexts(),
              std::vector<std::string>{"3 files were saved. " +
                                       trFmt("other_savethread_where", destination) + "\n\n" +
                                       tr("other_savethread_namesmadevalid_one")});
    EXPECT_TRUE(loggedPart("name made valid: " + MakeValidFileName(names[2]) + " saved as " +
                           destination + "/" + MakeValidFileName(names[2])));
    EXPECT_TRUE(logged("TForm1.ActionSaveExecute"));
    EXPECT_EQ(window_->wizard().PageControlWizardNavigation()->currentWidget(),
              window_->wizard().TabSheetWizardNavigation());
    EXPECT_FALSE(progress_->isVisible());
}

// Follows the save's walk below the folder (each folder's children in order,
// a folder before what follows it) up to the first file, which it puts into
// the destination beforehand; that file and every item after it are left.
void walkAsTheSave(TVolumeItem& folder, const std::string& path,
                   std::vector<std::pair<std::string, bool>>& left) {
    if (folder.getChildCount(true) == 0) {
        folder.addChildren(0, 0);
    }
    for (uint32_t i = 0; i < folder.getChildCount(true); ++i) {
        TVolumeItem& item = *folder.getChild(i, true);
        const std::string target = path + "/" + MakeValidFileName(item.getName());
        if (!left.empty()) {
            left.emplace_back(target, item.isContainer());
        } else if (item.isContainer()) {
            walkAsTheSave(item, target, left);
        } else {
            fs::create_directories(path);
            kvtest::WriteTextFile(target, "already here");
            left.emplace_back(target, false);
        }
    }
}

// Cancel at a name clash stops the save of the volume chosen in the tree: the
// end message names the file it stopped at and each item after it, a folder
// not opened as a whole, and the log lists them all.
TEST_F(SaveFiles, AStoppedSaveNamesTheRestOfTheSelection) {
    TResultViews& views = window_->resultViews();
    window_->setTreeModel(std::make_unique<TVolumeTreeModel>(window_->recovery.get()));
    TResultTreeNode* top = views.resultTree()->model()->getFirstTopNode();
    ASSERT_NE(top, nullptr);
    views.resultTree()->selectNode(top);
    views.resultTreeChange(top);
    window_->show();
    window_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    views.resultTree()->setFocus();
    QCoreApplication::processEvents();
    window_->UpdateActionStatus();

    // The first file the save meets lies in the destination already: the
    // items before it are saved, it and everything after it are left.
    TVolumeItem& root = *window_->recovery->getRootItem();
    const std::string destination = dir_.file("saved");
    std::vector<std::pair<std::string, bool>> left;  // path, a folder
    walkAsTheSave(root, destination + "/" + MakeValidFileName(root.getName()), left);
    ASSERT_GT(std::count_if(left.begin(), left.end(), [](const auto& e) { return e.second; }), 0)
        << "no folder after the first file";
    answers_ = {destination};
    answer_ = mrCancel;
    window_->recovery->setOption(false, ropt_AutoRename);  // a clash asks
    window_->saveDestination().ActionSave()->trigger();

    ASSERT_EQ(questions_.size(), 2u);  // the name clash, the end
    EXPECT_EQ(questions_[0].text, trFmt("other_confirmoverwrite", left[0].first));
    const std::string& text = questions_[1].text;
    EXPECT_EQ(text.find("The save was cancelled."), 0u) << text;
    const size_t listed = std::min<size_t>(left.size(), 10);
    for (size_t i = 0; i < left.size(); ++i) {
        const auto& [path, isFolder] = left[i];
        const std::string entry = isFolder ? trFmt("other_savethread_wholefolder", path) : path;
        EXPECT_EQ(text.find("\n    " + entry + "\n") != std::string::npos ||
                      text.find("\n    " + entry) + 5 + entry.size() == text.size(),
                  i < listed)
            << entry << "\n"
            << text;
        EXPECT_TRUE(loggedPart("not tried, the save stopped: " + path)) << path;
    }
    EXPECT_FALSE(progress_->isVisible());
}

TEST_F(SaveFiles, SaveWithNothingSelectedDoesNothing) {
    const std::string destination = dir_.file("saved");
    answers_ = {destination};
    // Nothing selected leaves the action disabled; its handler alone.
    window_->saveDestination().ActionSaveExecute(nullptr);
    EXPECT_EQ(requests_.size(), 1u);
    EXPECT_TRUE(questions_.empty());
    EXPECT_TRUE(fs::is_empty(destination));
    EXPECT_EQ(window_->wizard().PageControlWizardNavigation()->currentWidget(),
              window_->wizard().TabSheetWizardNavigation());
    EXPECT_TRUE(logged("items selected: 0"));

    // The save-volume mode writes into the folder applied before, no dialog.
    useConfig("[save]\ndisableSaveDialog=true\n");
    select({"README.TXT"});
    window_->recovery->FSaveFolder = destination;
    window_->saveDestination().ActionSave()->trigger();
    EXPECT_EQ(requests_.size(), 1u);
    EXPECT_EQ(md5Of(destination + "/README.TXT"), expectedMd5("README.TXT"));
}

// Names taken in the destination (the user's file, a link) are saved
// under numbered names, which the end message tells with the log, also where
// the message is switched off.
TEST_F(SaveFiles, NamesTakenInTheDestinationAreNumberedAndTold) {
    useConfig("[main]\nshow_SaveThread_FinishedMsg=false\n");
    select({"README.TXT", "MIDDLE.BIN"});
    const std::string destination = dir_.file("saved");
    fs::create_directories(destination);
    kvtest::WriteTextFile(destination + "/README.TXT", "the user's own");
    fs::create_symlink(dir_.file("elsewhere"), destination + "/MIDDLE.BIN");
    answers_ = {destination};
    window_->saveDestination().ActionSave()->trigger();

    EXPECT_EQ(kvtest::ReadTextFile(destination + "/README.TXT"), "the user's own");
    EXPECT_FALSE(fs::exists(dir_.file("elsewhere")));
    EXPECT_EQ(md5Of(destination + "/README0.TXT"), expectedMd5("README.TXT"));
    EXPECT_EQ(md5Of(destination + "/MIDDLE0.BIN"), expectedMd5("MIDDLE.BIN"));
    EXPECT_EQ(messageTexts(),
              std::vector<std::string>{
                  "2 files were saved. " + trFmt("other_savethread_where", destination) + "\n\n" +
                  trFmt("other_savethread_renamed", "2") + "\n    " +
                  trFmt("other_savethread_renamedline", "MIDDLE.BIN", "MIDDLE0.BIN") + "\n    " +
                  trFmt("other_savethread_renamedline", "README.TXT", "README0.TXT")});
    EXPECT_TRUE(loggedPart("renamed: README.TXT saved as " + destination + "/README0.TXT"));
    EXPECT_TRUE(loggedPart("renamed: MIDDLE.BIN saved as " + destination + "/MIDDLE0.BIN"));
}

// The one folder saved keeps its name and the item in the tree too,
// whatever folder is chosen.
TEST_F(SaveFiles, OneSelectedItemKeepsItsNameInANewFolder) {
    select({"README.TXT"});
    TVolumeItem* item = window_->currentItem;
    ASSERT_NE(item, nullptr);
    const std::string destination = dir_.file("saved/notes");
    answers_ = {destination};
    window_->saveDestination().ActionSave()->trigger();
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(md5Of(destination + "/README.TXT"), expectedMd5("README.TXT"));
    EXPECT_EQ(item->getName(), "README.TXT");
    EXPECT_FALSE(fs::exists(dir_.file("saved/README.TXT")));
}

TEST_F(SaveFiles, WithCheckBoxesTheMarkedRowsAreSavedNotTheHighlightedOne) {
    useConfig("[main]\nuseCheckBoxes=true\n");
    window_->resultViews().initRecoverPage();
    ASSERT_TRUE(window_->resultViews().usesCheckBoxes());
    select({"MIDDLE.BIN"});
    TTableModelInterface& model = *window_->tableModel;
    const std::vector<std::string> marked = {"README.TXT", "Long file name with spaces.txt"};
    // The items, not the rows: the save gives the list a new model.
    std::vector<TVolumeItem*> markedItems;
    for (const std::string& name : marked) {
        for (int row = 0; row < model.getRowCount(); ++row) {
            auto* item = dynamic_cast<TVolumeItem*>(model.getRowObject(row));
            if (item != nullptr && item->getName() == MakeValidFileName(name)) {
                item->setChecked(true);
                markedItems.push_back(item);
            }
        }
    }
    ASSERT_EQ(markedItems.size(), 2u);
    const std::string destination = dir_.file("saved");
    answers_ = {destination};
    window_->saveDestination().ActionSave()->trigger();

    ASSERT_EQ(requests_.size(), 1u);
    for (const std::string& name : marked) {
        EXPECT_EQ(md5Of(destination + "/" + MakeValidFileName(name)), expectedMd5(name)) << name;
    }
    EXPECT_FALSE(fs::exists(destination + "/MIDDLE.BIN"));

    // One marked item: saved under its own name.
    markedItems[1]->setChecked(false);
    if (!window_->tableModel) {
        window_->setTableModel(std::make_unique<TVolumeTableModel>(
            window_->recovery.get(), window_->recovery->getRootItem(), nullptr));
    }
    window_->resultViews().NewFileListGrid()->setAllSelected(false, false);
    window_->setCurrItem(nullptr);
    select({"MIDDLE.BIN"});
    const std::string second = dir_.file("second");
    answers_ = {second};
    window_->saveDestination().ActionSave()->trigger();
    ASSERT_EQ(requests_.size(), 2u);
    EXPECT_EQ(md5Of(second + "/README.TXT"), expectedMd5("README.TXT"));
    EXPECT_FALSE(fs::exists(second + "/MIDDLE.BIN"));
}

TEST_F(SaveFiles, SaveAndOpenOpensTheFolderOfThisSaveOnly) {
    // An opener of our own in front of PATH: it adds the folder it was given
    // to a list.
    const std::string bin = dir_.file("bin");
    fs::create_directories(bin);
    const std::string opened = dir_.file("opened.txt");
    {
        std::ofstream script(bin + "/xdg-open");
        script << "#!/bin/sh\necho \"$1\" >> '" << opened << "'\n";
    }
    fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
    const std::string savedPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    setenv("PATH", (bin + ":" + savedPath).c_str(), 1);
    const auto openedText = [&] {
        std::ifstream in(opened);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };

    select({"README.TXT"});
    const std::string destination = dir_.file("saved");
    answers_ = {destination};
    window_->saveDestination().ActionSaveOpenFPExecute(nullptr);
    EXPECT_EQ(md5Of(destination + "/README.TXT"), expectedMd5("README.TXT"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return openedText() == destination + "/\n"; }, 5000));

    // Cancelled: nothing is opened, and the open-folder action still knows
    // the file saved before. The next save's folder is the next one opened.
    const auto reselect = [this] {
        // The end of a save lists the tree's folder again; this window has
        // none, so the root is listed as at the start.
        window_->setCurrItem(nullptr);
        window_->setTableModel(std::make_unique<TVolumeTableModel>(
            window_->recovery.get(), window_->recovery->getRootItem(), nullptr));
        select({"README.TXT"});
    };
    reselect();
    answers_ = {std::nullopt};
    window_->saveDestination().ActionSaveOpenFPExecute(nullptr);
    EXPECT_EQ(window_->recovery->getSaveParams()->CurrentName, destination + "/README.TXT");
    const std::string second = dir_.file("second");
    reselect();
    answers_ = {second};
    window_->saveDestination().ActionSaveOpenFPExecute(nullptr);
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return openedText().find(second) != std::string::npos; }, 5000));
    QTest::qWait(300);
    setenv("PATH", savedPath.c_str(), 1);
    EXPECT_EQ(openedText(), destination + "/\n" + second + "/\n");
}

TEST_F(SaveFiles, ADestinationThatCannotBeWrittenSaysWhy) {
    select({"README.TXT"});
    // A folder below a file can never be made.
    kvtest::WriteTextFile(dir_.file("file"), "x");
    const std::string destination = dir_.file("file/saved");
    answers_ = {destination};
    window_->saveDestination().ActionSave()->trigger();

    // Said, and the chooser comes back (cancelled here).
    EXPECT_EQ(requests_.size(), 2u);
    ASSERT_EQ(questions_.size(), 1u);
    EXPECT_EQ(questions_[0].type, TMsgDlgType::mtError);
    const std::string expected = trFmt("other_destnotwritable", destination, "Not a directory");
    EXPECT_EQ(questions_[0].text, expected);
    EXPECT_TRUE(loggedPart("cannot make the folder " + destination));
    EXPECT_FALSE(progress_->isVisible());
    EXPECT_EQ(window_->wizard().PageControlWizardNavigation()->currentWidget(),
              window_->wizard().TabSheetWizardNavigation());
}

// The folder chooser takes a folder typed into its name box whose missing
// levels the save makes (new1/new2, neither there yet): its Choose button
// stays usable and the dialog answers the path; a name below a file, which
// cannot be made, is refused as the toolkit refuses it.
TEST(FolderDialog, TakesATypedFolderOfSeveralMissingLevels) {
    char pattern[] = "/tmp/kvfolderdlgXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    { std::ofstream(dir / "file.txt") << "x"; }
    TFolderDialog dialog(nullptr, "Choose");
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setDirectory(QString::fromStdString(dir.string()));
    auto* name = dialog.findChild<QLineEdit*>("fileNameEdit");
    auto* buttons = dialog.findChild<QDialogButtonBox*>("buttonBox");
    ASSERT_NE(name, nullptr);
    ASSERT_NE(buttons, nullptr);
    QPushButton* choose = buttons->button(QDialogButtonBox::Open);
    ASSERT_NE(choose, nullptr);
    dialog.show();
    QTest::keyClicks(name, "file.txt/new");
    QCoreApplication::processEvents();
    EXPECT_FALSE(TFolderDialog::Makeable(QString::fromStdString((dir / "file.txt/new").string())));
    EXPECT_FALSE(choose->isEnabled());
    name->clear();
    QTest::keyClicks(name, "new1/new2");
    QCoreApplication::processEvents();
    EXPECT_TRUE(choose->isEnabled());
    choose->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.chosen(), (dir / "new1/new2").string());
    EXPECT_FALSE(fs::exists(dir / "new1")) << "the chooser makes nothing itself";
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kv::test_savedest

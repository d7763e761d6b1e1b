// The media and volume pages: the disks listed for each kind of medium, the
// pick of a disk and what a refresh forgets, the choice of a copy
// destination, and the navigation lock that device events put on the
// wizard.
#include <unistd.h>

#include <QAction>
#include <QLabel>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/wizardhelpers.h"
#include "app/wizardtest.h"
#include "dialogs/diskinfofrm.h"
#include "dialogs/smartfrm.h"
#include "disks/blockdevice.h"
#include "disks/diskmanager.h"
#include "disks/disks.h"
#include "foundation/environment.h"
#include "foundation/generalutils.h"
#include "foundation_gui/drawhelpers.h"
#include "platform/fake_platform.h"
#include "support/files.h"
#include "support/zerodisk.h"

namespace kv::test::test_mediasel {
namespace {

class MediaSelection : public WizardTest {
protected:
    // From the welcome page, or back on the media page, to the volume page
    // with the medium of the tag.
    void toVolumePage(int medium) {
        if (page() == w().wizard().TabSheetWizardWelcome()) {
            pressContinue();
        }
        ASSERT_EQ(page(), w().wizard().TabSheetWizardChooseMediaType());
        clickChoice(w().mediaSelection().mediaTypeChooser(), medium);
        pressContinue();
        ASSERT_EQ(page(), w().wizard().TabSheetWizardSelectVolume());
    }
    kvtest::TTempDir files_;
    int logCount(const std::string& line) {
        const auto lines = LogCapture::instance().lines();
        return static_cast<int>(std::count(lines.begin(), lines.end(), line));
    }
};

TEST_F(MediaSelection, EachMediumListsItsKindsOfDisks) {
    addDisk("disk.img");
    addDisk("cd.img");
    openWindow();

    // Hard disk: the partitioned image with its partition, not the CD.
    toVolumePage(0);
    TTreeListItem* disk = volumeRow("disk.img");
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->Parent(), nullptr);
    EXPECT_EQ(disk->GetRecordItemText(1).toStdString(), kv::tr("vol_disk"));
    EXPECT_EQ(disk->GetRecordItemText(2).toStdString(), FormatByteSize(4194304));
    EXPECT_EQ(disk->ImageIndex, 1);
    ASSERT_EQ(disk->SubItems().Count(), 1);
    TTreeListItem* partition = disk->SubItems()[0];
    EXPECT_EQ(partition->GetRecordItemText(1).toStdString(), kv::tr("vol_volume"));
    EXPECT_EQ(partition->GetRecordItemText(2).toStdString(), FormatByteSize(3 * 1024 * 1024));
    EXPECT_EQ(partition->ImageIndex, 0);
    EXPECT_EQ(static_cast<TDisk*>(partition->Data)->parentDisk(), disk->Data);
    EXPECT_EQ(volumeRow("cd.img"), nullptr);
    EXPECT_EQ(w().wizard().LabelWizardHeaderTitle()->text().toStdString(), kv::tr("wiz_volume"));

    // Optical: the CD, with the CD picture (images of unknown type show under
    // every medium).
    pressBack();
    toVolumePage(2);
    TTreeListItem* cd = volumeRow("cd.img");
    ASSERT_NE(cd, nullptr);
    EXPECT_EQ(static_cast<TDisk*>(cd->Data)->getDiskType(), TDiskType::CD_DVD);
    EXPECT_EQ(cd->ImageIndex, 3);
    EXPECT_NE(volumeRow("disk.img"), nullptr);

    // Memory card: removable and unknown disks, so not the CD.
    pressBack();
    toVolumePage(1);
    EXPECT_EQ(volumeRow("cd.img"), nullptr);
    EXPECT_NE(volumeRow("disk.img"), nullptr);
}

TEST_F(MediaSelection, FixedDisksCanBeLeftOut) {
    useConfig("[media]\nshowFixed=false\n");
    addDisk("disk.img");
    openWindow();
    toVolumePage(0);
    for (int i = 0; i < w().mediaSelection().selectVolumeTree()->Items().Count(); ++i) {
        const auto* disk =
            static_cast<TDisk*>(w().mediaSelection().selectVolumeTree()->Items()[i]->Data);
        EXPECT_NE(disk->getDiskType(), TDiskType::Fixed) << disk->getName();
    }
    EXPECT_NE(volumeRow("disk.img"), nullptr);
}

TEST_F(MediaSelection, PickingARowChoosesTheDiskAndARefreshForgetsIt) {
    useConfig("[appname]\nlong=KV Recovery\n");
    addDisk("disk.img");
    openWindow();
    toVolumePage(0);
    EXPECT_FALSE(w().wizard().BitBtnWizardContinue()->isEnabled());
    EXPECT_EQ(w().windowTitle(), "KV Recovery (0.0.0.0)");

    TTreeListItem* row = volumeRow("disk.img");
    ASSERT_NE(row, nullptr);
    TTreeListItem* partitionRow = row->SubItems()[0];
    auto* partition = static_cast<TDisk*>(partitionRow->Data);
    clickRow(partitionRow);
    EXPECT_EQ(w().selectedDisk, partition);
    ASSERT_NE(w().recovery->getDisk(), nullptr);
    EXPECT_EQ(w().windowTitle().toStdString(), "KV Recovery (0.0.0.0) - " + partition->getName());
    EXPECT_TRUE(w().wizard().BitBtnWizardContinue()->isEnabled());
    EXPECT_EQ(w().mediaSelection().LabelWizardSelectVolumeImportant()->text().toStdString(),
              kv::tr("wiz_volume_important"));
    EXPECT_TRUE(w().TimerVolumeHint->isActive());
    const std::string picked =
        "TForm1.SelectVolumeTreeListViewClick: selected disk: " + partition->getName();
    EXPECT_EQ(logCount(picked), 1);

    // The whole disk gets the note for whole disks, which names the volume
    // below it.
    clickRow(row);
    EXPECT_EQ(w().selectedDisk, row->Data);
    EXPECT_EQ(w().mediaSelection().LabelWizardSelectVolumeImportant()->text().toStdString(),
              trFmt("wiz_volume_hintdisk", partition->getName()));

    // Back and on again: the chosen disk's row is selected again and the
    // wizard can go on with it.
    clickRow(partitionRow);
    EXPECT_EQ(logCount(picked), 2);
    pressBack();
    pressContinue();
    ASSERT_EQ(page(), w().wizard().TabSheetWizardSelectVolume());
    ASSERT_NE(w().mediaSelection().selectVolumeTree()->Focused(), nullptr);
    EXPECT_EQ(w().mediaSelection().selectVolumeTree()->Focused()->Data, w().selectedDisk);
    EXPECT_EQ(w().selectedDisk, partition);
    EXPECT_TRUE(w().wizard().BitBtnWizardContinue()->isEnabled());
    // Re-selecting the chosen disk changed nothing.
    EXPECT_EQ(logCount(picked), 2);

    // The disk tools act on the chosen disk: enabled while there is one.
    const char* const diskTools[] = {"ActionViewDisk", "ActionWipeDisk", "ActionDiskInfo",
                                     "ActionRefreshDisk"};
    for (const char* name : diskTools) {
        EXPECT_TRUE(w().findChild<QAction*>(name)->isEnabled()) << name;
    }

    // A refresh forgets the disk: nothing selected, Continue disabled.
    w().mediaSelection().refreshdiskTreeSelVol();
    for (const char* name : diskTools) {
        EXPECT_FALSE(w().findChild<QAction*>(name)->isEnabled()) << name;
    }
    EXPECT_EQ(w().selectedDisk, nullptr);
    EXPECT_EQ(w().recovery->getDisk(), nullptr);
    EXPECT_FALSE(w().wizard().BitBtnWizardContinue()->isEnabled());
    EXPECT_EQ(w().windowTitle(), "KV Recovery (0.0.0.0)");
    EXPECT_EQ(w().mediaSelection().selectVolumeTree()->SelectedCount(), 0);
    ASSERT_NE(volumeRow("disk.img"), nullptr);
    // Continue without a disk goes nowhere.
    w().wizard().WizardContinue(nullptr);
    EXPECT_EQ(page(), w().wizard().TabSheetWizardSelectVolume());

    clickRow(volumeRow("disk.img"));
    EXPECT_TRUE(w().wizard().BitBtnWizardContinue()->isEnabled());
}

// A whole disk under which no volume is listed: the note says why (the
// reader's refusal, a kind not read, nothing found) and which scenario can
// help, never to choose a volume below it. A disk that is one volume as a
// whole (a card formatted without a partition table) gets the usual note,
// also when the page is shown again.
TEST_F(MediaSelection, TheNoteOnAWholeDiskWithoutVolumesSaysWhyAndWhatHelps) {
    // disk.img with its partition table zeroed: its FAT volume lies past
    // the first sector, where no reader looks for one.
    addDisk("disk.img", "zeroedtable.img");
    {
        std::fstream image(images() + "/zeroedtable.img",
                           std::ios::in | std::ios::out | std::ios::binary);
        image.seekp(446);
        const std::string zeros(64, '\0');
        image.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
        ASSERT_TRUE(image.good());
    }
    addDisk("blank.img");
    ASSERT_TRUE(kvtest::UnpackXz(kvtest::FixturePath("ext2", "rev0-ext2.img.xz"),
                                 images() + "/rev0-ext2.img"));
    ASSERT_TRUE(
        kvtest::UnpackXz(kvtest::FixturePath("foreign", "luks.img.xz"), images() + "/luks.img"));
    ASSERT_TRUE(
        kvtest::UnpackXz(kvtest::FixturePath("fat", "fat16.img.xz"), images() + "/fat16.img"));
    openWindow();
    toVolumePage(0);
    const auto note = [this] {
        return w().mediaSelection().LabelWizardSelectVolumeImportant()->text().toStdString();
    };
    const auto pick = [this](const std::string& image) -> std::string {
        TTreeListItem* row = volumeRow(image);
        if (row == nullptr) {
            return "";
        }
        clickRow(row);
        EXPECT_TRUE(w().selectedDisk->isWholePhysicalDisk()) << image;
        EXPECT_EQ(row->SubItems().Count(), 0) << image;
        return w().selectedDisk->getName();
    };
    for (const std::string image : {"zeroedtable.img", "blank.img"}) {
        const std::string name = pick(image);
        ASSERT_FALSE(name.empty()) << image;
        EXPECT_EQ(note(), trFmt("wiz_volume_hintdisk_novolume", name)) << image;
    }
    std::string name = pick("rev0-ext2.img");
    EXPECT_EQ(note(), wizard::labelText(
                          trFmt("other_nofilesystem_refused", name, "ext2 revision 0: not read"))
                          .toStdString());
    name = pick("luks.img");
    EXPECT_EQ(note(), trFmt("other_nofilesystem_decrypt", name, "a LUKS encrypted volume",
                            "cryptsetup open"));
    pick("fat16.img");
    EXPECT_EQ(note(), kv::tr("wiz_volume_important"));

    // Back and on again: the note is the chosen disk's.
    pick("blank.img");
    pressBack();
    pressContinue();
    ASSERT_EQ(page(), w().wizard().TabSheetWizardSelectVolume());
    EXPECT_EQ(note(), trFmt("wiz_volume_hintdisk_novolume", w().selectedDisk->getName()));

    // A volume found on it (by a scan for lost volumes) is named once it is
    // listed below the disk.
    std::unique_ptr<TDisk> found = std::make_unique<kvtest::TZeroDisk>(2048);
    found->setName("KVFOUND");
    found->setLost(true);
    ASSERT_TRUE(w().selectedDisk->addPartition(found));
    w().mediaSelection().updateDiskTreeSelVol();
    TTreeListItem* row = volumeRow("blank.img");
    ASSERT_NE(row, nullptr);
    ASSERT_EQ(row->SubItems().Count(), 1);
    EXPECT_EQ(note(), trFmt("wiz_volume_hintdisk", row->SubItems()[0]->Text().toStdString()));

    // The disks read again, none is chosen: the note speaks of none.
    pick("zeroedtable.img");
    w().mediaSelection().refreshdiskTreeSelVol();
    ASSERT_EQ(w().selectedDisk, nullptr);
    EXPECT_EQ(note(), kv::tr("wiz_volume_important"));
}

// On a screen of 1024 x 768 the window is 1024 x 768 fitted into the screen
// less 150 pixels each way: there the list, below the page's picture, shows
// a disk with several partitions (and the disk below them) without
// scrolling.
TEST_F(MediaSelection, TheListShowsSixRowsInTheWindowOfASmallScreen) {
    // The program's own picture, beside the test program where the window
    // looks for it; tests run in parallel processes, so it is moved into
    // place whole.
    const std::filesystem::path folder = std::filesystem::path(GetExecutionDir()) / "images";
    std::filesystem::create_directories(folder);
    if (!std::filesystem::exists(folder / "wiz_SelectVolume.png")) {
        const std::filesystem::path temporary =
            folder / ("wiz_SelectVolume_" + std::to_string(::getpid()) + ".png");
        std::filesystem::copy_file(
            std::filesystem::path(KV_SOURCE_DIR) / "resources/images/wiz_SelectVolume.png",
            temporary, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::rename(temporary, folder / "wiz_SelectVolume.png");
    }
    addDisk("disk.img");
    openWindow();
    int32_t width = 1024 - 150;
    int32_t height = 768 - 150;
    FitSizeToBox(1024, 768, width, height);
    w().resize(std::max(width, 800), std::max(height, 600));
    QCoreApplication::processEvents();
    toVolumePage(0);
    QCoreApplication::processEvents();
    ASSERT_FALSE(w().mediaSelection().ImageSelectVolume()->pixmap().isNull());
    EXPECT_GE(w().mediaSelection().selectVolumeTree()->VisibleRowCount(), 6);
}

TEST_F(MediaSelection, ALostVolumeRowTellsWhereItWasFound) {
    // Two lost copies of one card's volume carry the same name: the rows
    // tell them apart by their place on the disk.
    addDisk("disk.img");
    openWindow();
    toVolumePage(0);
    TTreeListItem* row = volumeRow("disk.img");
    ASSERT_NE(row, nullptr);
    auto* disk = static_cast<TDisk*>(row->Data);
    ASSERT_EQ(disk->getPartitionCount(), 1);
    TDisk* partition = disk->getPartition(0);
    const std::string plain = partition->getName();
    EXPECT_EQ(row->SubItems()[0]->Text().toStdString(), plain);

    partition->setLost(true);
    w().mediaSelection().updateDiskTreeSelVol();
    row = volumeRow("disk.img");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->SubItems()[0]->Text().toStdString(),
              trFmt("vol_lostvolume_at", plain, FormatByteSize(2048 * 512)));
}

// The disk information and SMART windows keep the disk they show; a refresh
// frees every listed disk, so they must let go of it first.
TEST_F(MediaSelection, ARefreshMakesTheDiskWindowsLetGoOfTheirDisk) {
    addDisk("disk.img");
    openWindow();
    toVolumePage(0);
    TTreeListItem* row = volumeRow("disk.img");
    ASSERT_NE(row, nullptr);
    clickRow(row);
    TDisk* listed = w().selectedDisk;
    ASSERT_NE(listed, nullptr);

    TFormDiskInfo info;
    TFormSMART smart;
    TForm1::TToolWindows tools = w().toolWindows();
    tools.diskInfo = &info;
    tools.smart = &smart;
    w().setToolWindows(tools);
    info.SetDisk(listed);
    info.show();
    smart.SetDisk(listed);
    ASSERT_EQ(info.disk(), listed);
    ASSERT_FALSE(info.GetDiskInfoText().empty());

    w().mediaSelection().refreshdiskTreeSelVol();
    EXPECT_EQ(info.disk(), nullptr);
    EXPECT_FALSE(info.isVisible());
    EXPECT_EQ(smart.disk(), nullptr);
    // Nothing that reads the window's disk may reach the freed one.
    info.ShowDiskInfo();
    EXPECT_TRUE(info.GetDiskInfoText().empty());
    w().setToolWindows({progress_.get()});
}

TEST_F(MediaSelection, AnOpenDiskInformationWindowFollowsThePickedRow) {
    addDisk("disk.img");
    addDisk("blank.img");
    openWindow();
    toVolumePage(0);
    TFormDiskInfo info;
    TForm1::TToolWindows tools = w().toolWindows();
    tools.diskInfo = &info;
    w().setToolWindows(tools);

    // Hidden, it is left alone.
    clickRow(volumeRow("disk.img"));
    EXPECT_EQ(info.disk(), nullptr);
    info.SetDisk(w().selectedDisk);
    info.show();
    clickRow(volumeRow("blank.img"));
    ASSERT_NE(w().selectedDisk, nullptr);
    EXPECT_EQ(info.disk(), w().selectedDisk);
    w().setToolWindows({progress_.get()});
}

TEST_F(MediaSelection, CopyDestinationMustBeAnotherDiskAtLeastAsLarge) {
    useConfig("[main]\nvisibleScanDiskTools=true\n");
    addDisk("disk.img");
    addDisk("blank.img");
    addDisk("small.img");
    openWindow();
    toVolumePage(0);
    TTreeListItem* source = volumeRow("disk.img");
    clickRow(source);
    auto* sourceDisk = static_cast<TDisk*>(source->Data);
    pressContinue();
    ASSERT_EQ(page(), w().wizard().TabSheetWizardScenario());
    clickChoice(w().scenarios().scenarioChooser(), scanDiskTools);
    pressContinue();
    ASSERT_EQ(page(), w().wizard().TabSheetWizardDiskTools());
    EXPECT_FALSE(w().wizard().BitBtnWizardContinue()->isEnabled());  // no tool picked yet
    clickChoice(w().scenarios().diskToolsChooser(), 2);
    EXPECT_TRUE(w().wizard().BitBtnWizardContinue()->isEnabled());
    pressContinue();

    // The volume page now chooses the destination. The source's row is
    // selected again, which makes it the destination: refused.
    ASSERT_EQ(page(), w().wizard().TabSheetWizardSelectVolume());
    EXPECT_TRUE(w().fCopyDiskSelected);
    EXPECT_EQ(w().wizard().LabelWizardHeaderTitle()->text().toStdString(),
              kv::tr("wiz_disktools_choosedestVol_title"));
    EXPECT_EQ(stepText(), "Step 5");
    const std::string sameDisk = kv::tr("wiz_destdisk_sameDiskError");
    EXPECT_EQ(w().destinationDisk, sourceDisk);
    EXPECT_EQ(w().mediaSelection().LabelWizardSelectVolumeImportant()->text().toStdString(),
              sameDisk);
    EXPECT_FALSE(w().wizard().BitBtnWizardContinue()->isEnabled());

    // A partition of the source is part of it.
    clickRow(volumeRow("disk.img")->SubItems()[0]);
    EXPECT_EQ(w().mediaSelection().LabelWizardSelectVolumeImportant()->text().toStdString(),
              sameDisk);
    EXPECT_FALSE(w().wizard().BitBtnWizardContinue()->isEnabled());

    clickRow(volumeRow("small.img"));
    EXPECT_EQ(w().mediaSelection().LabelWizardSelectVolumeImportant()->text().toStdString(),
              kv::tr("wiz_destdisk_tosmall"));
    EXPECT_FALSE(w().wizard().BitBtnWizardContinue()->isEnabled());

    // Exactly as large is large enough.
    TTreeListItem* blank = volumeRow("blank.img");
    clickRow(blank);
    EXPECT_EQ(w().mediaSelection().LabelWizardSelectVolumeImportant()->text().toStdString(),
              kv::tr("wiz_destdisk_suitable"));
    EXPECT_TRUE(w().wizard().BitBtnWizardContinue()->isEnabled());
    EXPECT_EQ(w().recovery->getDestDisk(), blank->Data);
    EXPECT_EQ(w().selectedDisk, sourceDisk);

    pressContinue();
    ASSERT_EQ(page(), w().wizard().TabSheetWizardCheck());
    EXPECT_EQ(stepText(), "Step 6");
    EXPECT_EQ(w().wizard().LabelWizardCheckVolume()->text().toStdString(),
              "   " + sourceDisk->getName() + "\n=> " + w().destinationDisk->getName());
    EXPECT_EQ(w().wizard().LabelWizardCheckScenario()->text().toStdString(),
              kv::tr("op_disktools") + ": \n" + kv::tr("op_diskTools_CopyDisk"));
    EXPECT_TRUE(w().wizard().LabelWizardCheckScenarioFileSystems()->isHidden());

    // Back goes to the destination's choice, and from there to the tools.
    pressBack();
    EXPECT_EQ(page(), w().wizard().TabSheetWizardSelectVolume());
    pressBack();
    EXPECT_EQ(page(), w().wizard().TabSheetWizardDiskTools());

    // Back on the page of the disk to read, that disk is chosen still, not
    // the destination clicked last.
    pressBack();
    pressBack();
    ASSERT_EQ(page(), w().wizard().TabSheetWizardSelectVolume());
    EXPECT_FALSE(w().fCopyDiskSelected);
    EXPECT_EQ(w().selectedDisk, sourceDisk);
    EXPECT_TRUE(volumeRow("disk.img")->Selected());
    EXPECT_FALSE(volumeRow("blank.img")->Selected());
}

TEST_F(MediaSelection, DeviceEventsHoldTheNavigationAndRestoreWhatStillHolds) {
    addDisk("disk.img");
    openWindow();
    toVolumePage(0);
    clickRow(volumeRow("disk.img"));
    ASSERT_TRUE(w().wizard().BitBtnWizardContinue()->isEnabled());
    ASSERT_TRUE(w().wizard().BitBtnWizardBack()->isEnabled());

    // Two events in quick succession: eleven ticks of lock. The test makes
    // the ticks itself.
    w().DevicePlugInOutEvent(nullptr);
    w().DevicePlugInOutEvent(nullptr);
    w().TimerUSBUpdate->setInterval(3600 * 1000);
    EXPECT_EQ(w().deviceRefreshCountdown, 10);
    EXPECT_FALSE(w().wizard().BitBtnWizardContinue()->isEnabled());
    EXPECT_FALSE(w().wizard().BitBtnWizardBack()->isEnabled());

    // The disk list is read again two seconds later, which forgets the disk.
    QTRY_VERIFY_WITH_TIMEOUT(w().selectedDisk == nullptr, 10000);
    ASSERT_NE(volumeRow("disk.img"), nullptr);
    // A row picked while the lock holds is taken, Continue stays locked.
    clickRow(volumeRow("disk.img"));
    EXPECT_NE(w().selectedDisk, nullptr);
    for (int tick = 1; tick <= 10; ++tick) {
        w().TimerUSBUpdateTimer();
        EXPECT_FALSE(w().wizard().BitBtnWizardContinue()->isEnabled()) << tick;
        EXPECT_FALSE(w().wizard().BitBtnWizardBack()->isEnabled()) << tick;
    }
    EXPECT_TRUE(w().TimerUSBUpdate->isActive());
    w().TimerUSBUpdateTimer();
    EXPECT_FALSE(w().TimerUSBUpdate->isActive());
    EXPECT_TRUE(w().wizard().BitBtnWizardBack()->isEnabled());
    EXPECT_TRUE(w().wizard().BitBtnWizardContinue()->isEnabled());

    // Without a disk chosen when the lock ends, Continue stays disabled.
    w().DevicePlugInOutEvent(nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(w().selectedDisk == nullptr, 10000);
    for (int tick = 1; tick <= 6; ++tick) {
        w().TimerUSBUpdateTimer();
    }
    EXPECT_FALSE(w().TimerUSBUpdate->isActive());
    EXPECT_EQ(w().deviceRefreshCountdown, 0);
    EXPECT_TRUE(w().wizard().BitBtnWizardBack()->isEnabled());
    EXPECT_FALSE(w().wizard().BitBtnWizardContinue()->isEnabled());
}

TEST_F(MediaSelection, DeviceEventOnTheMediaPageGivesTheButtonsBack) {
    openWindow();
    pressContinue();
    ASSERT_EQ(page(), w().wizard().TabSheetWizardChooseMediaType());
    w().TimerUSBUpdate->setInterval(3600 * 1000);
    w().DevicePlugInOutEvent(nullptr);
    EXPECT_FALSE(w().wizard().BitBtnWizardContinue()->isEnabled());
    for (int tick = 1; tick <= 6; ++tick) {
        w().TimerUSBUpdateTimer();
    }
    EXPECT_FALSE(w().TimerUSBUpdate->isActive());
    EXPECT_TRUE(w().wizard().BitBtnWizardContinue()->isEnabled());
    EXPECT_TRUE(w().wizard().BitBtnWizardBack()->isEnabled());
}

// A listed device that is gone by the time it is picked.
class TVanishedDisk : public kvtest::TZeroDisk {
public:
    TVanishedDisk() : kvtest::TZeroDisk(2048) {
        setName("KV Vanished (sdz)");
        setDevicePath("/dev/kv-test-vanished");
        setDiskType(TDiskType::Removable);
    }

protected:
    bool openImpl(bool) override { return false; }
};

TEST_F(MediaSelection, ADiskThatCannotBeOpenedSaysWhyAndStaysUnchosen) {
    openWindow();
    toVolumePage(0);
    std::unique_ptr<TDisk> vanished = std::make_unique<TVanishedDisk>();
    ASSERT_TRUE(diskManager->addDisk(vanished));
    w().mediaSelection().updateDiskTreeSelVol();
    clickRow(volumeRow("KV Vanished (sdz)"));

    ASSERT_EQ(questions_.size(), 1u);
    EXPECT_EQ(questions_[0].type, TMsgDlgType::mtError);
    EXPECT_EQ(questions_[0].text,
              trFmt("other_diskopen_missing", "KV Vanished (sdz)", "/dev/kv-test-vanished"));
    EXPECT_EQ(w().selectedDisk, nullptr);
    EXPECT_EQ(w().recovery->getDisk(), nullptr);
    EXPECT_FALSE(w().wizard().ActionContinue()->isEnabled());

    // Picked again after another disk: tried (and reported) again.
    addDisk("disk.img");
    w().mediaSelection().refreshdiskTreeSelVol();
    std::unique_ptr<TDisk> again = std::make_unique<TVanishedDisk>();
    ASSERT_TRUE(diskManager->addDisk(again));
    w().mediaSelection().updateDiskTreeSelVol();
    clickRow(volumeRow("disk.img"));
    EXPECT_NE(w().selectedDisk, nullptr);
    clickRow(volumeRow("KV Vanished (sdz)"));
    EXPECT_EQ(questions_.size(), 2u);
    EXPECT_EQ(w().selectedDisk, nullptr);
}

// A loop device attached without partition nodes: the system lists the disk
// alone. Picked, its partition table is read and its partitions are listed
// below it, so their volumes can be chosen (and their deleted files found
// and wiped) as an image's are.
TEST_F(MediaSelection, APickedDeviceWithoutPartitionNodesListsItsPartitions) {
    openWindow();
    toVolumePage(0);
    auto io = std::make_shared<kvtest::TFakeBlockIO>();
    auto platform = std::make_shared<TPlatform>();
    platform->io = io;
    const std::string image = kvtest::UnpackFixture("partitions", "mbr_basic.img", files_);
    ASSERT_FALSE(image.empty());
    io->nodes["/dev/kvloop0"].data = kvtest::ReadWholeFile(image);
    auto device = std::make_unique<TMacDisk>("kvloop0", platform);
    device->setName("kvloop0");
    device->setDiskType(TDiskType::Removable);
    TDisk* disk = device.get();
    std::unique_ptr<TDisk> listed = std::move(device);
    ASSERT_TRUE(diskManager->addDisk(listed));
    w().mediaSelection().updateDiskTreeSelVol();
    ASSERT_EQ(disk->getPartitionCount(), 0);

    clickRow(volumeRow("kvloop0"));
    QCoreApplication::processEvents();
    EXPECT_EQ(w().selectedDisk, disk);
    ASSERT_GT(disk->getPartitionCount(), 0);
    TTreeListItem* row = volumeRow("kvloop0");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->SubItems().Count(), disk->getPartitionCount());
    EXPECT_TRUE(row->Selected()) << "the picked disk stays chosen";
    // The first partition reads the device's bytes from its start on.
    TDisk* first = disk->getPartition(0);
    std::vector<uint8_t> sector(512);
    ASSERT_TRUE(first->open(false));
    ASSERT_TRUE(first->readBlocks(1, sector.data(), 0));
    first->close();
    const std::vector<uint8_t>& bytes = io->nodes["/dev/kvloop0"].data;
    EXPECT_TRUE(std::equal(sector.begin(), sector.end(), bytes.begin() + 2048 * 512));
}

}  // namespace
}  // namespace kv::test::test_mediasel

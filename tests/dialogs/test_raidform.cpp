// The RAID dialog over the members of a Linux md RAID 5 set (three members,
// left-symmetric, 64 KiB chunks, data from sector 2048): member rows and
// their enabling, the presets, refused values, the error for mixed block
// sizes, and the probe that runs beside the dialog and ranks the true layout
// first.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <QTreeWidget>
#include <QWheelEvent>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "dialogs/raidform.h"
#include "disks/diskmanager.h"
#include "disks/raiddisk.h"
#include "disks/raidmembers.h"
#include "foundation/config.h"
#include "foundation/lang.h"
#include "support/config.h"
#include "support/files.h"
#include "support/fixtures.h"
#include "support/logcapture.h"
#include "support/tempdir.h"

namespace kv::test_raidform {
namespace {

// Presets by index: 0 RAID5 that probes, 1 RAID0, 2 JBOD, 3 RAID5 that may
// not probe.
constexpr const char* kPresets =
    "[ids]\n0=t5\n1=t0\n2=tj\n3=t5np\n"
    "[t5]\ntype=RAID5\nname=test\nallowProbe=1\ndefaultFirstSector=0\ndefaultStripeSize=64\n"
    "defaultParityRotation=forward\nprobeFirstSectors=0 63 2048\nprobeStripeSizes=32 64 128 "
    "256\nprobeDiskOrder=1\nprobeParityRotations=forward backward forwarddyn backwarddyn\n"
    "[t0]\ntype=RAID0\nname=test\nallowProbe=1\ndefaultStripeSize=128\n"
    "probeParityRotations=none\n"
    "[tj]\ntype=JBOD\nname=test\nallowProbe=1\n"
    "[t5np]\ndefaults=t5\nallowProbe=0\n";

class TestDiskManager : public TDiskManager {
public:
    TestDiskManager() : TDiskManager("TTestDiskManager") {}
    void scanForPartitions() override {}
};

class RAIDFormTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string presets = dir_.file("raidproducts.ini");
        std::ofstream(presets) << kPresets;
        products_ = std::make_unique<TRAIDProductsFile>(presets);
        raidProducts = products_.get();
        for (const char* name : {"r5_0.img", "r5_1.img", "r5_2.img"}) {
            const std::string path = kvtest::UnpackFixture("raid", name, dir_);
            ASSERT_FALSE(path.empty());
            members_.push_back(manager_.addImageDisk(path, false, false));
        }
        form_ = std::make_unique<TRAIDForm>();
        form_->setDiskManager(&manager_);
        raid_ = std::make_unique<TRAIDDisk>("t5");
        raid_->setParameters(TRAIDParameters(TRAIDType::RAID5, 3, 0, 64, TParityRotation::forward));
        form_->SetRaidDisk(raid_.get(), true);
        form_->updateAvailableComponents();
        form_->SetRaidDisk(raid_.get(), false);
    }
    void TearDown() override {
        form_.reset();
        raidProducts = nullptr;
        globalConfig.reset();
    }

    // Chooses the disk (nullptr: "<missing>") for member row i as the user does.
    void choose(int i, TDisk* disk) {
        QComboBox* combo = form_->diskCombos[i];
        for (int entry = 0; entry < combo->count(); ++entry) {
            if (reinterpret_cast<TDisk*>(combo->itemData(entry).value<quintptr>()) == disk) {
                combo->setCurrentIndex(entry);
                Q_EMIT combo->activated(entry);
                return;
            }
        }
        FAIL() << "disk not listed";
    }
    void chooseAll() {
        for (int i = 0; i < 3; ++i) {
            choose(i, members_[static_cast<size_t>(i)]);
        }
    }
    void runProbe() {
        QSignalSpy finished(form_.get(), &TRAIDForm::probeFinished);
        QTest::mouseClick(form_->ButtonStartScan, Qt::LeftButton);
        ASSERT_TRUE(form_->probing());
        ASSERT_TRUE(finished.wait(120000));
        ASSERT_FALSE(form_->probing());
    }

    kvtest::TTempDir dir_;
    std::unique_ptr<TRAIDProductsFile> products_;
    TestDiskManager manager_;
    std::vector<TDisk*> members_;
    std::unique_ptr<TRAIDDisk> raid_;
    std::unique_ptr<TRAIDForm> form_;
};

TEST_F(RAIDFormTest, MemberRowsFollowTheCountAndOkNeedsAMember) {
    EXPECT_EQ(form_->SpinEditComponentCount->value(), 3);
    for (int i = 0; i < TRAIDForm::kMemberRows; ++i) {
        EXPECT_EQ(form_->diskCombos[i]->isEnabled(), i < 3) << i;
        EXPECT_EQ(form_->startSectorEdits[i]->isEnabled(), i < 3) << i;
    }
    // Entry 0 is "<missing>", then each disk with its size.
    EXPECT_EQ(form_->diskCombos[0]->itemText(0), "<missing>");
    EXPECT_EQ(form_->diskCombos[0]->count(), 4);
    EXPECT_FALSE(form_->ButtonOK->isEnabled());
    EXPECT_FALSE(form_->ButtonStartScan->isEnabled());

    form_->SpinEditComponentCount->setValue(5);
    EXPECT_TRUE(form_->diskCombos[4]->isEnabled());
    EXPECT_FALSE(form_->diskCombos[5]->isEnabled());
    EXPECT_EQ(form_->EditDiskOrder->text(), "1-2-3-4-5");

    // One member of five: the probe may look at it, but a set with four
    // members missing cannot be read, so OK stays disabled.
    choose(1, members_[1]);
    EXPECT_FALSE(form_->ButtonOK->isEnabled());
    EXPECT_TRUE(form_->ButtonStartScan->isEnabled());
    EXPECT_EQ(raid_->getMember(1, false), members_[1]);
    EXPECT_EQ(raid_->params().diskCount(), 5);

    // Two of three: RAID 5 rebuilds the missing member from parity, RAID 0
    // cannot; with the third chosen both can be read.
    form_->SpinEditComponentCount->setValue(3);
    choose(0, members_[0]);
    EXPECT_TRUE(form_->ButtonOK->isEnabled());
    form_->ComboBoxType->setCurrentIndex(1);
    EXPECT_FALSE(form_->ButtonOK->isEnabled());
    choose(2, members_[2]);
    EXPECT_TRUE(form_->ButtonOK->isEnabled());

    // A RAID5 preset that may not probe keeps Start scan disabled.
    form_->ComboBoxType->setCurrentIndex(3);
    EXPECT_TRUE(form_->ButtonOK->isEnabled());
    EXPECT_FALSE(form_->ButtonStartScan->isEnabled());
}

TEST_F(RAIDFormTest, EachProbeFieldStandsInABoxCaptionedWithWhatItHolds) {
    globalLanguage = std::make_unique<TLanguage>();
    globalLanguage->setLanguageFolder(KV_SOURCE_DIR "/resources", "lang");
    TRAIDForm form;
    const struct {
        const char* box;
        const char* key;
        QWidget* field;
    } cases[] = {
        {"GroupBoxProbeStartSectos", "raid_startsectors", form.EditProbeStartSectors},
        {"GroupBoxProbeStripeSizes", "raid_stripesizes", form.EditProbeStripeSizes},
        {"GroupBoxParityRotations", "raid_parityrotations", form.probeRotationBoxes[1]},
    };
    for (const auto& c : cases) {
        auto* box = form.findChild<QGroupBox*>(c.box);
        ASSERT_NE(box, nullptr) << c.box;
        EXPECT_EQ(box->title().toStdString(), kv::tr(c.key));
        EXPECT_NE(box->title().toStdString(), c.key);
        EXPECT_TRUE(box->isAncestorOf(c.field)) << c.box;
    }
    globalLanguage = std::make_unique<TLanguage>();
}

TEST_F(RAIDFormTest, PresetsSetDefaultsAndJbodHidesStripeAndParity) {
    form_->ComboBoxType->setCurrentIndex(1);
    EXPECT_EQ(form_->EditStripeSize->text(), "128");
    EXPECT_EQ(form_->ComboBoxParity->currentText(), "none");
    EXPECT_TRUE(form_->probeRotationBoxes[0]->isEnabled());
    EXPECT_FALSE(form_->probeRotationBoxes[4]->isEnabled());

    form_->ComboBoxType->setCurrentIndex(2);
    for (QWidget* w :
         std::initializer_list<QWidget*>{form_->LabelStripeSize, form_->EditStripeSize,
                                         form_->LabelParityRotation, form_->ComboBoxParity}) {
        EXPECT_TRUE(w->isHidden()) << w->objectName().toStdString();
    }
    choose(0, members_[0]);
    EXPECT_FALSE(form_->ButtonStartScan->isEnabled());
    EXPECT_FALSE(form_->EditProbeStripeSizes->isEnabled());

    form_->ComboBoxType->setCurrentIndex(0);
    EXPECT_FALSE(form_->EditStripeSize->isHidden());
    EXPECT_EQ(form_->EditProbeStartSectors->text(), "0 63 2048");
    EXPECT_TRUE(form_->probeRotationBoxes[4]->isChecked());
    EXPECT_FALSE(form_->probeRotationBoxes[5]->isChecked());
}

TEST_F(RAIDFormTest, TheChosenPresetStaysWithTheDiskWhenItIsOpenedAgain) {
    // A RAID 0 preset for a disk made as RAID 5: OK writes the preset into
    // the disk, so that the next showing selects it again and does not turn
    // the set back into the type it was made with.
    form_->ComboBoxType->setCurrentIndex(1);
    chooseAll();
    QTest::mouseClick(form_->ButtonOK, Qt::LeftButton);
    ASSERT_EQ(form_->result(), QDialog::Accepted);
    EXPECT_EQ(raid_->productID(), "t0");
    EXPECT_EQ(raid_->params().raidType(), TRAIDType::RAID0);

    TRAIDForm again;
    again.setDiskManager(&manager_);
    again.updateAvailableComponents();
    again.SetRaidDisk(raid_.get(), false);
    EXPECT_EQ(again.ComboBoxType->currentIndex(), 1);
    EXPECT_EQ(again.diskCombos[2]->currentIndex(), 3);
    EXPECT_TRUE(again.UpdateRAIDParams());
    EXPECT_EQ(raid_->params().raidType(), TRAIDType::RAID0);
}

TEST_F(RAIDFormTest, ANewDiskTakesThePresetTheTypeListShows) {
    // A disk made as RAID 0 (first sector 63, no rotation) under a product
    // no preset names, opened while the list shows the RAID 5 preset: the
    // controls and the disk hold that preset's values, not the made ones
    // under the preset's name.
    form_->ComboBoxType->setCurrentIndex(0);
    TRAIDDisk made("hwraid0");
    made.setParameters(TRAIDParameters(TRAIDType::RAID0, 2, 63, 128, TParityRotation::none));
    form_->SetRaidDisk(&made, true);
    form_->updateAvailableComponents();
    form_->SetRaidDisk(&made, false);
    EXPECT_EQ(form_->ComboBoxType->currentIndex(), 0);
    EXPECT_EQ(form_->ComboBoxParity->currentText(), "forward");
    EXPECT_EQ(form_->startSectorEdits[1]->text(), "0");
    EXPECT_EQ(form_->EditStripeSize->text(), "64");
    EXPECT_EQ(made.params().raidType(), TRAIDType::RAID5);
    EXPECT_EQ(made.params().parityRotation(), TParityRotation::forward);
    EXPECT_EQ(made.productID(), "t5");
    form_->SetRaidDisk(nullptr, false);
}

TEST_F(RAIDFormTest, HiddenFixedDisksAreNoMembersAndReopeningShowsThemMissing) {
    chooseAll();
    members_[0]->setDiskType(TDiskType::Fixed);
    kvtest::useTestConfig(dir_.file("kv.cfg"), "[media]\nshowFixed=false\n");
    form_->updateAvailableComponents();
    form_->SetRaidDisk(raid_.get(), false);
    EXPECT_EQ(form_->diskCombos[0]->count(), 3);
    // The member no longer listed shows as "<missing>"; the others come back.
    EXPECT_EQ(form_->diskCombos[0]->currentText(), "<missing>");
    EXPECT_EQ(form_->diskCombos[1]->currentIndex(), 1);
    EXPECT_EQ(form_->diskCombos[2]->currentIndex(), 2);
}

TEST_F(RAIDFormTest, RefusedValuesAndMixedBlockSizesShowTheError) {
    chooseAll();
    EXPECT_TRUE(form_->LabelError->isHidden());
    const struct {
        const char* stripe;
        const char* start;
    } refused[] = {{"0", "0"}, {"-8", "0"}, {"abc", "0"}, {"128", "-1"}, {"128", "3000000000"}};
    for (const auto& c : refused) {
        form_->EditStripeSize->setText(c.stripe);
        form_->startSectorEdits[1]->setText(c.start);
        EXPECT_FALSE(form_->UpdateRAIDParams()) << c.stripe << " " << c.start;
        QTest::mouseClick(form_->ButtonOK, Qt::LeftButton);
        EXPECT_EQ(form_->result(), QDialog::Rejected);
        EXPECT_FALSE(form_->LabelError->isHidden());
        EXPECT_FALSE(form_->LabelErrorText->text().isEmpty());
        EXPECT_GE(raid_->params().stripeSectors(), 1);
    }
    form_->EditStripeSize->setText("128");
    form_->startSectorEdits[1]->setText("2048");
    EXPECT_TRUE(form_->UpdateRAIDParams());
    form_->updateGUIControls();
    EXPECT_TRUE(form_->LabelError->isHidden());

    // A member of another block size.
    members_[2]->setBlockSize(4096);
    form_->ComboBoxDisk1Change();
    EXPECT_FALSE(form_->LabelError->isHidden());
    EXPECT_EQ(form_->LabelErrorText->text().toStdString(), kv::tr("raid_error_sameblocksize"));
}

TEST_F(RAIDFormTest, MembersGivenTwiceOrPastTheirEndAreNamedAndRefused) {
    chooseAll();
    form_->updateGUIControls();
    EXPECT_TRUE(form_->ButtonOK->isEnabled());
    const std::string name1 = members_[0]->getName();
    choose(2, members_[0]);
    EXPECT_FALSE(form_->LabelError->isHidden());
    EXPECT_EQ(form_->LabelErrorText->text().toStdString(),
              kv::trFmt("raid_error_samedisk", 3, name1, 1));
    EXPECT_FALSE(form_->ButtonOK->isEnabled());
    choose(2, members_[2]);
    EXPECT_TRUE(form_->LabelError->isHidden());

    form_->EditDiskOrder->setText("1-1-2");
    EXPECT_FALSE(form_->UpdateRAIDParams());
    form_->updateGUIControls();
    EXPECT_EQ(form_->LabelErrorText->text().toStdString(), kv::trFmt("raid_error_orderrepeat", 1));
    form_->EditDiskOrder->setText("1-2-3");

    // The members hold 6144 sectors each.
    form_->startSectorEdits[1]->setText("7000");
    EXPECT_FALSE(form_->UpdateRAIDParams());
    form_->updateGUIControls();
    EXPECT_EQ(form_->LabelErrorText->text().toStdString(),
              kv::trFmt("raid_error_firstsectorpastend", 7000, 2, members_[1]->getName(), 6144));
    EXPECT_FALSE(form_->ButtonOK->isEnabled());
    EXPECT_TRUE(form_->LabelWarningText->isHidden());
}

TEST_F(RAIDFormTest, ANearTieIsMarked) {
    // Members of zeros: every layout scores alike.
    std::vector<TDisk*> zeros;
    for (int i = 0; i < 3; ++i) {
        const std::string path = dir_.file("zero" + std::to_string(i) + ".img");
        kvtest::WriteFile(path, std::vector<uint8_t>(256 * 512, 0));
        zeros.push_back(manager_.addImageDisk(path, false, false));
    }
    form_->updateAvailableComponents();
    for (int i = 0; i < 3; ++i) {
        choose(i, zeros[static_cast<size_t>(i)]);
    }
    form_->EditProbeStartSectors->setText("0");
    form_->EditProbeStripeSizes->setText("16 32");
    runProbe();
    const auto& rows = form_->shownRows();
    ASSERT_GE(rows.size(), 3u);
    EXPECT_TRUE(rows[0].nearTie);
    EXPECT_TRUE(rows[1].nearTie);
    EXPECT_FALSE(rows[2].nearTie);
    EXPECT_FALSE(form_->LabelNearTie->isHidden());
    EXPECT_TRUE(form_->ListViewCombinations->topLevelItem(0)->font(0).bold());
    EXPECT_FALSE(form_->ListViewCombinations->topLevelItem(2)->font(0).bold());

    // A first sector past the members' end is named; with no other first
    // sector it is the error.
    form_->EditProbeStartSectors->setText("0 300");
    runProbe();
    EXPECT_TRUE(form_->LabelError->isHidden());
    EXPECT_NE(raid_->probeNotice().find("first sector 300 lies past the end of member 1"),
              std::string::npos);
    EXPECT_FALSE(form_->LabelWarningText->isHidden());
    EXPECT_EQ(form_->LabelWarningText->text().toStdString(),
              kv::trFmt("raid_notice_probe", raid_->probeNotice()));
    form_->EditProbeStartSectors->setText("300");
    runProbe();
    EXPECT_FALSE(form_->LabelError->isHidden());
    EXPECT_NE(raid_->probeError().find("first sector 300 cannot be probed"), std::string::npos);
    EXPECT_EQ(form_->LabelErrorText->text().toStdString(),
              kv::trFmt("raid_error_probe", raid_->probeError()));
}

// With the probe side shown and the English captions, the dialog can be
// given its design size and its minimum width, and the list shows all six
// columns there, in their order, each wide enough for its caption and its
// texts (also the number of the last combination a probing can make) and
// none scrolled out of sight. Made smaller still, no control is squeezed
// and the fourteen member rows scroll.
TEST_F(RAIDFormTest, TheProbeListShowsEveryColumnAtTheDesignSizeAndTheMinimumWidth) {
    struct TEnglish {
        TEnglish() {
            globalLanguage = std::make_unique<TLanguage>();
            globalLanguage->setLanguageFolder(KV_SOURCE_DIR "/resources", "lang");
        }
        ~TEnglish() { globalLanguage = std::make_unique<TLanguage>(); }
    } english;
    form_ = std::make_unique<TRAIDForm>();
    form_->setDiskManager(&manager_);
    std::vector<TDisk*> zeros;
    for (int i = 0; i < 3; ++i) {
        const std::string path = dir_.file("zero" + std::to_string(i) + ".img");
        kvtest::WriteFile(path, std::vector<uint8_t>(256 * 512, 0));
        zeros.push_back(manager_.addImageDisk(path, false, false));
    }
    form_->SetRaidDisk(raid_.get(), true);
    form_->updateAvailableComponents();
    form_->SetRaidDisk(raid_.get(), false);
    for (int i = 0; i < 3; ++i) {
        choose(i, zeros[static_cast<size_t>(i)]);
    }
    form_->EditProbeStartSectors->setText("0 10 63");
    form_->EditProbeStripeSizes->setText("16 32 64 128");
    form_->show();
    // Widened by its options button, as the user does; the fourteen member
    // rows are laid out beside the probe side.
    QTest::mouseClick(form_->ButtonProbeOptions, Qt::LeftButton);
    ASSERT_TRUE(form_->PanelProbe->isVisible());
    ASSERT_EQ(form_->width(), 983);
    runProbe();
    QTreeWidget& list = *form_->ListViewCombinations;
    // Enough rows for a vertical scroll bar, and near ties drawn in bold.
    ASSERT_GT(list.topLevelItemCount(), 20);
    const QStringList captions = {"#",
                                  QString::fromStdString(kv::tr("raid_order")),
                                  QString::fromStdString(kv::tr("raid_startsector")),
                                  QString::fromStdString(kv::tr("raid_stripesize2")),
                                  QString::fromStdString(kv::tr("raid_parityrotation2")),
                                  QString::fromStdString(kv::tr("raid_score"))};
    ASSERT_EQ(captions[5], "Score");
    ASSERT_EQ(list.columnCount(), 6);
    QFont boldFont = list.font();
    boldFont.setBold(true);
    const QFontMetrics bold(boldFont);
    for (const int width : {983, 800}) {
        SCOPED_TRACE(width);
        form_->resize(width, 605);
        QApplication::processEvents();
        ASSERT_EQ(form_->width(), width) << "minimum width " << form_->minimumWidth();
        EXPECT_EQ(form_->height(), 605) << "minimum height " << form_->minimumHeight();
        // What the dialog's controls need, not only what it allows.
        EXPECT_LE(form_->minimumSizeHint().width(), width);
        EXPECT_LE(form_->minimumSizeHint().height(), 605);
        // The list lies inside the dialog, not cut by its right edge.
        EXPECT_LE(list.mapTo(form_.get(), QPoint(list.width(), 0)).x(), form_->width());
        EXPECT_EQ(list.horizontalScrollBar()->maximum(), 0);
        int left = 0;
        for (int column = 0; column < 6; ++column) {
            SCOPED_TRACE(column);
            EXPECT_EQ(list.headerItem()->text(column), captions[column]);
            EXPECT_EQ(list.header()->visualIndex(column), column);
            const int x = list.header()->sectionViewportPosition(column);
            const int size = list.header()->sectionSize(column);
            EXPECT_EQ(x, left);
            EXPECT_LE(x + size, list.viewport()->width());
            left = x + size;
            EXPECT_LT(list.header()->fontMetrics().horizontalAdvance(captions[column]), size);
            if (column == 0) {
                EXPECT_LT(bold.horizontalAdvance(QString::number(TRAIDDisk::kMaxProbeCombinations)),
                          size);
            }
            for (int row = 0; row < list.topLevelItemCount(); ++row) {
                const QTreeWidgetItem& item = *list.topLevelItem(row);
                EXPECT_LT(QFontMetrics(item.font(column)).horizontalAdvance(item.text(column)),
                          size)
                    << item.text(column).toStdString();
            }
        }
    }
    auto* members = form_->findChild<QScrollArea*>("ScrollBoxMembers");
    ASSERT_NE(members, nullptr);
    // Made as small as it lets itself be, no control is squeezed below what
    // it needs (wrapped texts the lines they take in their width).
    for (const int width : {983, 800}) {
        SCOPED_TRACE(width);
        form_->resize(width, 1);
        QApplication::processEvents();
        ASSERT_EQ(form_->width(), width);
        for (QWidget* w : form_->findChildren<QWidget*>()) {
            if (!w->isVisible() || members->isAncestorOf(w) || !w->parentWidget() ||
                !w->parentWidget()->layout() || w->parentWidget()->layout()->indexOf(w) < 0) {
                continue;
            }
            const int needed = w->hasHeightForWidth() ? w->heightForWidth(w->width())
                                                      : w->minimumSizeHint().height();
            EXPECT_GE(w->height(), needed) << w->objectName().toStdString();
        }
    }
    // At that smallest height the member rows scroll: the first four show,
    // the last one can be brought into sight.
    members->verticalScrollBar()->setValue(0);
    EXPECT_FALSE(form_->startSectorEdits[3]->visibleRegion().isEmpty());
    members->ensureWidgetVisible(form_->startSectorEdits[13]);
    EXPECT_FALSE(form_->startSectorEdits[13]->visibleRegion().isEmpty());
}

TEST_F(RAIDFormTest, TheWheelOverTheMemberRowsScrollsThemAndLeavesTheMembers) {
    chooseAll();
    form_->resize(800, 605);
    form_->show();
    auto* members = form_->findChild<QScrollArea*>("ScrollBoxMembers");
    ASSERT_NE(members, nullptr);
    const QScrollBar& bar = *members->verticalScrollBar();
    ASSERT_GT(bar.maximum(), 0);
    QComboBox& combo = *form_->diskCombos[1];
    const QPointF at = QRectF(combo.rect()).center();
    QWheelEvent down(at, combo.mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                     Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&combo, &down);
    EXPECT_EQ(raid_->getMember(1, false), members_[1]);
    EXPECT_EQ(combo.currentIndex(), 2);
    EXPECT_GT(bar.value(), 0);
}

TEST_F(RAIDFormTest, TheProbeRanksTheTrueLayoutFirstAndOkKeepsIt) {
    chooseAll();
    runProbe();
    const auto& rows = form_->shownRows();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front().order, "1-2-3");
    EXPECT_EQ(rows.front().firstSector, 2048);
    EXPECT_EQ(rows.front().stripeSectors, 128);
    EXPECT_EQ(rows.front().rotation, TParityRotation::backwarddyn);
    for (const auto& row : rows) {
        EXPECT_GT(row.score, 0);
    }
    ASSERT_EQ(form_->ListViewCombinations->topLevelItemCount(), static_cast<int>(rows.size()));
    EXPECT_FALSE(form_->LabelChooseCombination->isHidden());
    EXPECT_TRUE(form_->ButtonStartScan->isEnabled());

    // Sorting: score highest first, again lowest first; order ascending.
    form_->ListViewCombinationsColumnClick(5);
    EXPECT_GE(form_->shownRows().front().score, form_->shownRows().back().score);
    form_->ListViewCombinationsColumnClick(5);
    EXPECT_LE(form_->shownRows().front().score, form_->shownRows().back().score);
    form_->ListViewCombinationsColumnClick(1);
    EXPECT_LE(form_->shownRows().front().order, form_->shownRows().back().order);
    form_->ListViewCombinationsColumnClick(5);
    EXPECT_EQ(form_->shownRows().front().stripeSectors, 128);

    // Choosing the best row copies it into the controls; OK writes them.
    form_->ListViewCombinations->setCurrentItem(form_->ListViewCombinations->topLevelItem(1));
    form_->ListViewCombinations->setCurrentItem(form_->ListViewCombinations->topLevelItem(0));
    EXPECT_EQ(form_->startSectorEdits[2]->text(), "2048");
    EXPECT_EQ(form_->EditStripeSize->text(), "128");
    EXPECT_EQ(form_->ComboBoxParity->currentText(), "backwarddyn");
    EXPECT_EQ(form_->EditDiskOrder->text(), "1-2-3");
    QTest::mouseClick(form_->ButtonOK, Qt::LeftButton);
    EXPECT_EQ(form_->result(), QDialog::Accepted);

    // The set reads back what the md device held.
    const std::string source = kvtest::UnpackFixture("raid", "source.img", dir_);
    const std::vector<uint8_t> expected = kvtest::ReadWholeFile(source);
    ASSERT_EQ(raid_->getBlockCount() * 512, expected.size());
    std::vector<uint8_t> read(expected.size());
    ASSERT_TRUE(raid_->open(false));
    ASSERT_TRUE(raid_->readBlocks(static_cast<uint32_t>(expected.size() / 512), read.data(), 0));
    raid_->close();
    EXPECT_TRUE(read == expected);
}

TEST_F(RAIDFormTest, CancelKeepsStartDisabledUntilTheProbeReturned) {
    chooseAll();
    QSignalSpy finished(form_.get(), &TRAIDForm::probeFinished);
    QTest::mouseClick(form_->ButtonStartScan, Qt::LeftButton);
    ASSERT_TRUE(form_->probing());
    EXPECT_FALSE(form_->ButtonOK->isEnabled());
    EXPECT_FALSE(form_->diskCombos[0]->isEnabled());
    EXPECT_TRUE(form_->ButtonCancelScan->isEnabled());

    QTest::mouseClick(form_->ButtonCancelScan, Qt::LeftButton);
    EXPECT_TRUE(form_->probing());
    EXPECT_FALSE(form_->ButtonStartScan->isEnabled());
    EXPECT_FALSE(form_->ButtonCancelScan->isEnabled());
    EXPECT_FALSE(form_->diskCombos[0]->isEnabled());
    // Start and closing do nothing meanwhile.
    form_->ButtonStartScanClick();
    form_->show();
    form_->reject();
    EXPECT_TRUE(form_->isVisible());

    ASSERT_TRUE(finished.wait(120000));
    EXPECT_EQ(finished.count(), 1);
    EXPECT_FALSE(form_->probing());
    EXPECT_TRUE(form_->ButtonStartScan->isEnabled());
    EXPECT_TRUE(form_->diskCombos[0]->isEnabled());
    form_->reject();
    EXPECT_FALSE(form_->isVisible());
}

TEST_F(RAIDFormTest, ClosingTheDialogDuringAProbeWaitsForIt) {
    chooseAll();
    QTest::mouseClick(form_->ButtonStartScan, Qt::LeftButton);
    ASSERT_TRUE(form_->probing());
    // The dialog waits for the probe and leaves no handler behind that
    // would reach the freed dialog.
    form_.reset();
    EXPECT_FALSE(raid_->OnProbeProgress);
}

TEST_F(RAIDFormTest, OkTellsMembersThatDoNotBelongAndReadsTheSetOnTheNextPress) {
    // A byte copy of member 1 chosen as member 2: the first OK shows the
    // warning in the notice line and keeps the dialog open; the next OK
    // reads the set as it is. The set as it was made is read at once.
    kvtest::TLogCapture log;
    const std::string copy = dir_.file("copy-of-r5_0.img");
    std::filesystem::copy_file(dir_.file("r5_0.img"), copy);
    TDisk* copied = manager_.addImageDisk(copy, false, false);
    form_->updateAvailableComponents();
    chooseAll();
    choose(1, copied);
    QTest::mouseClick(form_->ButtonOK, Qt::LeftButton);
    EXPECT_NE(form_->result(), QDialog::Accepted);
    const std::vector<TRAIDMemberIssue> issues = CheckRAIDMemberContents(*raid_);
    const std::vector<std::string> parity = CheckRAIDParity(*raid_).warnings();
    ASSERT_EQ(issues.size(), 1u);
    ASSERT_EQ(parity.size(), 1u);
    const std::vector<std::string> warnings{issues[0].describe(), parity[0]};
    EXPECT_NE(warnings[0].find("hold the same bytes on every row sampled"), std::string::npos)
        << warnings[0];
    EXPECT_EQ(warnings[1].rfind("parity does not hold on ", 0), 0u) << warnings[1];
    EXPECT_FALSE(form_->LabelWarningText->isHidden());
    EXPECT_EQ(form_->LabelWarningText->text().toStdString(),
              kv::trFmt("raid_warn_parity", warnings[0] + "; " + warnings[1]));
    EXPECT_TRUE(log.sink().Has(TLogLevel::WARNING,
                               "TRAIDForm.ButtonOKClick: " + warnings[0] + "; " + warnings[1]));
    QTest::mouseClick(form_->ButtonOK, Qt::LeftButton);
    EXPECT_EQ(form_->result(), QDialog::Accepted);
    // The set reads the data of the two members named in doubt.
    EXPECT_EQ(raid_->doubtedMembers(), (std::vector<int>{1, 2}));

    form_->setResult(QDialog::Rejected);
    choose(1, members_[1]);
    QTest::mouseClick(form_->ButtonOK, Qt::LeftButton);
    EXPECT_EQ(form_->result(), QDialog::Accepted);
    EXPECT_TRUE(form_->LabelWarningText->text().isEmpty());
    EXPECT_TRUE(raid_->doubtedMembers().empty());
}

}  // namespace
}  // namespace kv::test_raidform

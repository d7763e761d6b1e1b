// The wizard's pages and the way through them: the one-time set-up of every
// page's texts, pictures and run-time controls, the page graph that Continue
// and Back follow, the navigation controls per page, the work done on
// entering a page, the step number in the header, and the lock that device
// events put on the navigation.
#include <QAction>
#include <QApplication>
#include <QMenu>

#include "app/chooser.h"
#include "app/main.h"
#include "app/resulttree.h"
#include "app/wizardhelpers.h"
#include "disks/disks.h"
#include "engine/volumes.h"
#include "foundation/format.h"
#include "foundation/generalutils.h"
#include "foundation/lang.h"
#include "foundation/logging.h"
#include "foundation/unicodestream.h"
#include "foundation_gui/pictures.h"
#include "views/treelistview.h"

namespace kv {

using namespace wizard;

namespace {

QString qtr(const char* key) {
    return labelText(kv::tr(key));
}

void logInfo(const char* text) {
    globalLogger().Log(TLogLevel::INFO, text);
}

// A picture that cannot be read is logged; the page goes on without it.
void picture(QLabel* image, const char* name) {
    try {
        LoadPNG4(*image, name);
    } catch (const EInvalidGraphic& e) {
        globalLogger().LogFmt(TLogLevel::ERROR, "picture %s: %s", std::string(name), e.Message());
    }
}

void glyph(QPushButton* button, const char* name) {
    try {
        LoadPNG5(*button, name);
    } catch (const EInvalidGraphic& e) {
        globalLogger().LogFmt(TLogLevel::ERROR, "picture %s: %s", std::string(name), e.Message());
    }
}

}  // namespace

// ---- Set-up ------------------------------------------------------------------------

void TForm1::initWizardPageContents() {
    logInfo("TForm1.initWizardPageContents");
    updateCaption();

    PanelWizardHeader->hide();
    setWizardContentPage(TabSheetWizardWelcome);
    PageControlWizardNavigation->setCurrentWidget(TabSheetWizardNavigation);
    PageControlRecover->setCurrentWidget(TabSheetTable);

    // Header, navigation strip, legend and the search panel's pictures.
    picture(ImageWizardHeaderStep, "wiz_step");
    picture(ImageWizardHeaderPanel, "wiz_hdr");
    ActionGoBack->setText(qtr("wiz_goback"));
    glyph(BitBtnWizardBack, "btn_back");
    ActionContinue->setText(qtr("wiz_continue"));
    glyph(BitBtnWizardContinue, "btn_forward");
    LabelLostFolder->setText(qtr("wiz_legend_lost"));
    LabelNormalFolder->setText(qtr("wiz_legend_Normal"));
    picture(ImageLegendLost, "wiz_legend_lost");
    picture(ImageLegendNormal, "wiz_legend_normal");
    picture(ImageSearch, "search");
    picture(ImageSearchPopup, "details3");
    GroupBoxLegend->hide();

    // Welcome page.
    const std::string appName = cfgString("appname", "long", "");
    LabelWizardWelcome1->setText(labelText(trFmt("wiz_welcome_top1", appName)));
    LabelWizardWelcome2->setText(
        labelText(trFmt("wiz_welcome_top2", cfgString("about", "company", ""))));
    LabelWizardWelcome3->setText(labelText(trFmt("wiz_welcome_descr1", appName)));
    LabelWizardWelcome4->setText(qtr("wiz_welcome_bottom"));
    LabelWizardWelcome5->setText(qtr("wiz_welcome_clickcontinue"));
    LabelWizardWelcomeURL->setText(QString::fromStdString(cfgString("web", "producturl", "")));
    picture(ImageWizardWelcome, "wiz_logo_mac");
    if (cfgBool("main", "wiz_welcome_right_enabled", false)) {
        LabelWizardWelcome1->hide();
        LabelWizardWelcome2->hide();
        const bool autoSize = cfgBool("main", "wiz_welcome_right_autosize", false);
        ImageWizardWelcomeRight->setSizePolicy(
            autoSize ? QSizePolicy::Fixed : QSizePolicy::Preferred,
            autoSize ? QSizePolicy::Fixed : QSizePolicy::Preferred);
        ImageWizardWelcomeRight->setScaledContents(
            cfgBool("main", "wiz_welcome_right_stretch", false));
        picture(ImageWizardWelcomeRight, "wiz_welcome_right");
        if (autoSize) {
            ImageWizardWelcomeRight->adjustSize();
        }
    }

    // Media and volume pages.
    initMediaAndVolumePages();
    picture(ImageSelectVolume, "wiz_SelectVolume");
    picture(ImageSelectVolumeHint, "wiz_important");
    picture(ImageSelectVolumeHintBack, "wiz_hdr");
    LabelWizardSelectVolumeAvailableDisks->setText(qtr("wiz_volume_header"));
    LabelWizardSelectVolumeImportant->setText(qtr("wiz_volume_important"));

    // Save-volume page.
    LabelWizardSelectSaveVolAvailDisks->setText(qtr("wiz_savevol_availdisk"));
    LabelWizardSelectSaveVolPath->setText(qtr("wiz_savevol_path"));
    ButtonUserDefinedSavePath->setText(qtr("wiz_savevol_btnsavepath"));
    EditSaveVolPath->setText(QString::fromStdString(recovery ? recovery->FSaveFolder : ""));
    saveVolumeTree = createDiskList(PanelWizardSelectSaveVol, "saveVolumeTree");
    saveVolumeTree->OnSelect = [this](TTreeListView* sender, TTreeListItem* item) {
        SaveVolTreeListViewClick(sender, item);
    };
    saveVolumeTree->OnDblClick = [this](TTreeListView* sender) {
        SaveVolTreeListViewDblkClick(sender);
    };
    connect(ButtonUserDefinedSavePath, &QPushButton::clicked, this,
            [this] { ButtonUserDefinedSavePathClick(ButtonUserDefinedSavePath); });
    // Continue on the page follows the folder the user types.
    connect(EditSaveVolPath, &QLineEdit::textEdited, this, [this] {
        if (PageControlWizardContent->currentWidget() == TabSheetWizardSelectSaveVol) {
            updateWizardNavControls();
        }
    });
    picture(ImageSelectSaveVol, "wiz_SelectSaveVol");

    // Scenario and disk-tool pages.
    initScenarioAndToolPages();

    // Check page.
    LabelWizardCheckMediaTypeText->setText(qtr("wiz_check_mediatype"));
    LabelWizardCheckVolumeText->setText(qtr("wiz_check_volume"));
    LabelWizardCheckScenarioText->setText(qtr("wiz_check_scenario"));
    LabelWizardCheckScenarioFileSystems->setText(qtr("wiz_check_filesystems"));
    LabelWizardCheckScenarioSavePath->setText(qtr("wiz_check_savepath"));
    for (QLabel* check : {ImageWizardCheckMediaTypeCheck, ImageWizardCheckVolumeCheck,
                          ImageWizardCheckScenarioCheck}) {
        picture(check, "wiz_check");
    }
    for (QLabel* panel : {ImageWizardCheckMediaTypePanel, ImageWizardCheckVolumePanel,
                          ImageWizardCheckScenarioPanel}) {
        picture(panel, "wiz_checkpanel");
    }

    // Recover page: the views are made by their own module.
    useCheckBoxes = cfgBool("main", "useCheckBoxes", false);
    createResultViews();
    PageControlRecover->setTabText(PageControlRecover->indexOf(TabSheetThumbnails),
                                   qtr("other_thumbs"));
    PageControlRecover->setTabText(PageControlRecover->indexOf(TabSheetTable), qtr("other_table"));
    CheckBoxThumbnailsAutoEnlarge->setText(qtr("other_enableautoenlarge"));
    EditSearch->setText(qtr("other_searchkeyword"));
    EditSearch->setEnabled(true);

    // Diagnostics page.
    LabelDiskDiagsTop->setText(qtr("diskdiag_disksurface"));
    ButtonStartStopScan->setText(qtr("diskdiag_startscan"));
    ButtonPauseResumeScan->setText(qtr("diskdiag_pausescan"));
    ButtonSMART->setText(qtr("diskdiag_runsmart"));
    ButtonBadBlocksList->setText(qtr("diskdiag_badblocks"));
    LabelBurstSize->setText(qtr("diskdiag_scanburstsize"));

    pageContentsReady = true;
}

void TForm1::setWizardContentPage(QWidget* page) {
    globalLogger().LogFmt(TLogLevel::INFO, "TForm1.setWizardContentPage - activepage=%s",
                          page->objectName().toStdString());
    previousWizardPage = PageControlWizardContent->currentWidget();
    PageControlWizardContent->setCurrentWidget(page);
}

int TForm1::selectedScenario() const {
    return scenarioChooser != nullptr && scenarioChooser->Selected != nullptr
               ? scenarioChooser->Selected->Tag
               : -1;
}

int TForm1::selectedDiskTool() const {
    return diskToolsChooser != nullptr && diskToolsChooser->Selected != nullptr
               ? diskToolsChooser->Selected->Tag
               : -1;
}

// ---- Continue and Back -------------------------------------------------------------

void TForm1::ActionContinueExecute(QObject* sender) {
    WizardContinue(sender);
}

void TForm1::ActionGoBackExecute(QObject* sender) {
    WizardGoBack(sender);
}

void TForm1::WizardContinue(QObject* /*sender*/) {
    if (!BitBtnWizardContinue->isEnabled()) {
        return;
    }
    logInfo("TForm1.WizardContinue");
    if (PopupMenuDiskSel->isVisible()) {
        PopupMenuDiskSel->close();
    }
    QWidget* const page = PageControlWizardContent->currentWidget();
    const int scenario = selectedScenario();
    QWidget* next = nullptr;
    if (page == TabSheetWizardWelcome) {
        next = TabSheetWizardChooseMediaType;
    } else if (page == TabSheetWizardChooseMediaType) {
        next = TabSheetWizardSelectVolume;
        ActionContinue->setEnabled(false);
    } else if (page == TabSheetWizardSelectVolume) {
        if (fCopyDiskSelected) {
            next = TabSheetWizardCheck;
        } else if (selectedDisk == nullptr) {
            // Continue can only have been enabled by stale state: every
            // later page works on the chosen disk.
            logInfo("TForm1.WizardContinue: no disk selected");
        } else if (cfgBool("save", "disableSaveDialog", false)) {
            next = TabSheetWizardSelectSaveVol;
        } else {
            ForcePathesAndApplyToEngine(false);
            next = TabSheetWizardScenario;
        }
    } else if (page == TabSheetWizardSelectSaveVol) {
        if (!EditSaveVolPath->text().isEmpty()) {
            CheckFreeSpaceForSavingPath();
            if (!EditSaveVolPath->text().isEmpty()) {
                ForcePathesAndApplyToEngine(true);
            }
            if (!EditSaveVolPath->text().isEmpty()) {
                next = TabSheetWizardScenario;
            }
        }
    } else if (page == TabSheetWizardScenario) {
        if (scenario == scanBrowse || scenario == scanWipe) {
            next = TabSheetWizardRecover;
        } else if (scenario == scanDiskTools) {
            next = TabSheetWizardDiskTools;
        } else {
            next = TabSheetWizardCheck;
        }
    } else if (page == TabSheetWizardCheck) {
        if (scenario == scanDiskTools) {
            // The disk tools' operations are not part of the program yet.
            globalLogger().LogFmt(TLogLevel::INFO,
                                  "TForm1.WizardContinue: disk tool %d is not available",
                                  selectedDiskTool());
        } else if (scenario == scanLostVolumes) {
            next = TabSheetWizardSelectVolume;
        } else if (scenario == scanDiskDiags) {
            next = TabSheetWizardDiskDiags;
        } else {
            next = TabSheetWizardRecover;
        }
    } else if (page == TabSheetWizardDiskTools) {
        next =
            selectedDiskTool() == kToolCopyDisk ? TabSheetWizardSelectVolume : TabSheetWizardCheck;
    }
    // Staying on the page changes nothing (the recover and diagnostics pages
    // have no Continue).
    if (next == nullptr) {
        return;
    }
    setWizardContentPage(next);
    updateWizardNavControls();
    updateWizardPageContents();
    updateToolbar();
}

void TForm1::WizardGoBack(QObject* /*sender*/) {
    if (!BitBtnWizardBack->isEnabled()) {
        return;
    }
    logInfo("TForm1.WizardGoBack");
    if (PopupMenuDiskSel->isVisible()) {
        PopupMenuDiskSel->close();
    }
    QWidget* const page = PageControlWizardContent->currentWidget();
    const auto clearToolChoice = [this] {
        if (diskToolsChooser != nullptr) {
            diskToolsChooser->setSelected(nullptr);
        }
    };
    QWidget* next = nullptr;
    if (page == TabSheetWizardChooseMediaType) {
        next = TabSheetWizardWelcome;
        ActionContinue->setEnabled(true);
    } else if (page == TabSheetWizardSelectVolume) {
        next = fCopyDiskSelected ? TabSheetWizardDiskTools : TabSheetWizardChooseMediaType;
    } else if (page == TabSheetWizardSelectSaveVol) {
        clearToolChoice();
        next = TabSheetWizardSelectVolume;
    } else if (page == TabSheetWizardScenario) {
        if (cfgBool("save", "disableSaveDialog", false)) {
            next = TabSheetWizardSelectSaveVol;
        } else {
            clearToolChoice();
            next = TabSheetWizardSelectVolume;
        }
    } else if (page == TabSheetWizardCheck) {
        if (selectedScenario() == scanDiskTools) {
            next = fCopyDiskSelected ? TabSheetWizardSelectVolume : TabSheetWizardDiskTools;
        } else {
            next = TabSheetWizardScenario;
        }
    } else if (page == TabSheetWizardRecover) {
        next = TabSheetWizardCheck;
    } else if (page == TabSheetWizardDiskDiags) {
        // The diagnosis scan would be paused here; this program has no
        // diagnostics object yet.
        next = TabSheetWizardCheck;
    } else if (page == TabSheetWizardDiskTools) {
        next = TabSheetWizardScenario;
    }
    if (next == nullptr) {
        return;
    }
    setWizardContentPage(next);
    updateWizardNavControls();
    updateWizardPageContents();
    updateToolbar();
}

// ---- Navigation controls, page entry and step ------------------------------------------

void TForm1::updateWizardNavControls() {
    logInfo("TForm1.updateWizardNavControls");
    QWidget* const page = PageControlWizardContent->currentWidget();
    const bool welcome = page == TabSheetWizardWelcome;
    ActionGoBack->setVisible(!welcome);
    ActionGoBack->setEnabled(!welcome && deviceRefreshCountdown == 0);
    PanelWizardHeader->setVisible(!welcome);
    PanelWizardWelcome->setVisible(welcome);
    ActionContinue->setVisible(page != TabSheetWizardRecover && page != TabSheetWizardDiskDiags);
    if (page == TabSheetWizardSelectSaveVol) {
        ActionContinue->setEnabled(!EditSaveVolPath->text().isEmpty());
    }
    PageControlWizardNavigation->setCurrentWidget(
        page == TabSheetWizardRecover ? TabSheetWizardProgress : TabSheetWizardNavigation);
}

void TForm1::updateWizardPageContents() {
    logInfo("TForm1.updateWizardPageContents");
    QWidget* const page = PageControlWizardContent->currentWidget();
    PanelWizardWelcomeImagePanel->setVisible(page == TabSheetWizardWelcome);
    GroupBoxLegend->hide();
    const int scenario = selectedScenario();
    const int tool = selectedDiskTool();
    fCopyDiskSelected =
        scenario == scanDiskTools && tool == kToolCopyDisk && selectedDisk != nullptr;
    updateWizardStep();

    const auto header = [this](const std::string& title, const std::string& text) {
        LabelWizardHeaderTitle->setText(labelText(title));
        LabelWizardHeaderText->setText(labelText(text));
    };

    if (page == TabSheetWizardChooseMediaType) {
        header(kv::tr("wiz_media"), kv::tr("wiz_media_hint"));
    } else if (page == TabSheetWizardSelectVolume) {
        if (fCopyDiskSelected) {
            header(kv::tr("wiz_disktools_choosedestVol_title"),
                   kv::tr("wiz_disktools_choosedestVol_subtext"));
            picture(ImageSelectVolume, "wiz_destdisk");
            LabelWizardSelectVolumeImportant->setText(labelText(trFmt(
                "wiz_selDestDisk_Note", FormatByteSize(static_cast<uint64_t>(
                                            std::max<int64_t>(selectedDisk->getSize(), 0))))));
        } else {
            std::string text = kv::tr("wiz_volume_hint");
            if (mediaTypeChooser != nullptr && mediaTypeChooser->Selected != nullptr &&
                mediaTypeChooser->Selected->Tag == kRaidMedium) {
                text += " " + kv::tr("wiz_volume_raid_hint");
            }
            header(kv::tr("wiz_volume"), text);
            picture(ImageSelectVolume, "wiz_SelectVolume");
            LabelWizardSelectVolumeImportant->setText(qtr("wiz_volume_important"));
        }
        if (previousWizardPage == TabSheetWizardCheck && scenario == scanLostVolumes) {
            logInfo("TForm1.updateWizardPageContents volume scan");
            PageControlWizardNavigation->setCurrentWidget(TabSheetWizardBlank);
            header(kv::tr("wiz_scanning"), kv::tr("wiz_scanning_hint"));
            processScenario();
        } else {
            if (selectVolumeTree->Items().Count() == 0) {
                refreshdiskTreeSelVol();
            } else {
                updateDiskTreeSelVol();
            }
            // Back on the page with the chosen disk's row selected again:
            // that row's pick did nothing (it is the chosen disk), so the
            // choice still lets the wizard go on.
            const TTreeListItem* focused = selectVolumeTree->Focused();
            if (!fCopyDiskSelected && selectedDisk != nullptr && focused != nullptr &&
                focused->Selected() && focused->Data == selectedDisk &&
                deviceRefreshCountdown == 0) {
                ActionContinue->setEnabled(true);
            }
        }
    } else if (page == TabSheetWizardSelectSaveVol) {
        header(kv::tr("wiz_savevol"), kv::tr("wiz_savevol_hint"));
        updateDiskTreeSaveVol();
        // Filling the list empties the folder: Continue waits for one again.
        ActionContinue->setEnabled(!EditSaveVolPath->text().isEmpty());
    } else if (page == TabSheetWizardScenario) {
        updateScenarioChooserItem(this);
        header(kv::tr("wiz_scenario"), kv::tr("wiz_scenario_hint"));
    } else if (page == TabSheetWizardCheck) {
        ApplyScenarioOptionsToRecovery(this);
        header(kv::tr("wiz_check"),
               kv::tr(scenario == scanWipe ? "wiz_checkwipe_hint" : "wiz_check_hint"));

        // The file systems looked for, in the order of their types.
        std::string fileSystems;
        if (scenario >= scanBrowse && scenario <= scanLostVolumes && recovery) {
            for (int type = 0; type < FileSystemTypeCount; ++type) {
                if ((recovery->FFileSystems & fileSystemBit(static_cast<TFileSystemType>(type))) !=
                    0) {
                    if (!fileSystems.empty()) {
                        fileSystems += ", ";
                    }
                    fileSystems += FileSystemNames[type];
                }
            }
            if (CheckBoxScenarioQuickScan->isChecked()) {
                fileSystems += " (" + kv::tr("wiz_check_quickscan") + ")";
            }
        }
        LabelWizardCheckScenarioFileSystems->setVisible(!fileSystems.empty());
        LabelSearchedFileSystems->setText(labelText(fileSystems));

        // The save path, when the wizard chose it.
        const bool savePathShown = cfgBool("save", "disableSaveDialog", false);
        LabelWizardCheckScenarioSavePath->setVisible(savePathShown);
        LabelSavePath->setVisible(savePathShown);
        const int boxHeight = CheckScenarioBoxHeight + (savePathShown ? 40 : 0);
        Panel6->setFixedHeight(boxHeight);
        ImageWizardCheckScenarioPanel->setFixedHeight(boxHeight);
        if (savePathShown) {
            LabelSavePath->setText(QString::fromStdString(
                ShortenPathForDisplay(recovery ? recovery->FSaveFolder : "", 40)));
        }

        // Medium.
        if (mediaTypeChooser != nullptr && mediaTypeChooser->Selected != nullptr) {
            ImageWizardCheckMediaType->setPixmap(
                ImageListMediaTypes->picture(mediaTypeChooser->Selected->ImageIndex));
            LabelWizardCheckMediaType->setText(
                QString::fromStdString(mediaTypeChooser->Selected->Caption));
        }

        // Volume.
        ImageWizardCheckVolume->setPixmap(ImageListVolumeTypes->picture(0));
        if (selectedDisk != nullptr) {
            if (fCopyDiskSelected) {
                LabelWizardCheckVolume->setText(QString::fromStdString(
                    "   " + selectedDisk->getName() + "\n=> " +
                    (destinationDisk != nullptr ? destinationDisk->getName() : std::string())));
            } else {
                LabelWizardCheckVolume->setText(QString::fromStdString(selectedDisk->getName()));
            }
        }

        // Scenario, and for the disk tools the tool.
        if (scenarioChooser != nullptr && scenarioChooser->Selected != nullptr) {
            const TChooserItem* item = scenarioChooser->Selected;
            ImageWizardCheckScenario->setPixmap(ImageListScenarioTypes->picture(item->ImageIndex));
            std::string caption = item->Caption;
            if (scenario == scanDiskTools) {
                caption += ": \n";
                if (diskToolsChooser != nullptr && diskToolsChooser->Selected != nullptr) {
                    caption += diskToolsChooser->Selected->Caption;
                }
            }
            LabelWizardCheckScenario->setText(QString::fromStdString(caption));
        }
    } else if (page == TabSheetWizardRecover) {
        header(kv::tr("wiz_scanning"), kv::tr("wiz_scanning_hint"));
        GroupBoxLegend->setVisible(cfgBool("main", "wizardNavTabShowLegend", true));
        PageControlWizardNavigation->setCurrentWidget(TabSheetWizardBlank);
        processScenario();
    } else if (page == TabSheetWizardDiskDiags) {
        PageControlWizardNavigation->setCurrentWidget(TabSheetWizardBlank);
        processScenario();
    } else if (page == TabSheetWizardDiskTools) {
        header(kv::tr("wiz_disktools_title"), kv::tr("wiz_disktools_subtext"));
        ChooserDiskToolsChange(this);
    }
}

void TForm1::updateWizardStep() {
    const int s = cfgBool("save", "disableSaveDialog", false) ? 1 : 0;
    const int scenario = selectedScenario();
    QWidget* const page = PageControlWizardContent->currentWidget();
    if (page == TabSheetWizardChooseMediaType) {
        wizardStep = 1;
    } else if (page == TabSheetWizardSelectVolume) {
        wizardStep = fCopyDiskSelected ? s + 5 : 2;
    } else if (page == TabSheetWizardSelectSaveVol) {
        wizardStep = 3;
    } else if (page == TabSheetWizardScenario) {
        wizardStep = s + 3;
    } else if (page == TabSheetWizardCheck) {
        wizardStep = fCopyDiskSelected ? s + 6 : (scenario == scanDiskTools ? s + 5 : s + 4);
    } else if (page == TabSheetWizardRecover) {
        wizardStep = scenario == scanBrowse || scenario == scanWipe ? s + 4 : s + 5;
    } else if (page == TabSheetWizardDiskDiags) {
        wizardStep = s + 5;
    } else if (page == TabSheetWizardDiskTools) {
        wizardStep = s + 4;
    }
    LabelWizardHeaderStep->setText(QString::fromStdString(Format(kv::tr("wiz_stepx"), wizardStep)));
}

void TForm1::updateToolbar() {
    if (!pageContentsReady) {
        return;
    }
    logInfo("TForm1.updateToolbar");
    QWidget* const page = PageControlWizardContent->currentWidget();
    const bool volumePage = page == TabSheetWizardSelectVolume;
    const bool recoverPage = page == TabSheetWizardRecover;
    // The actions are looked up by name: the rules apply to those the window
    // has.
    const auto enable = [this](const char* name, bool on) {
        if (auto* action = findChild<QAction*>(name)) {
            action->setEnabled(on);
        }
    };
    const auto show = [this](const char* name, bool on) {
        if (auto* action = findChild<QAction*>(name)) {
            action->setVisible(on);
        }
    };
    enable("ActionRefreshDiskTree", volumePage || page == TabSheetWizardSelectSaveVol);
    const bool raidMedium = mediaTypeChooser != nullptr && mediaTypeChooser->Selected != nullptr &&
                            mediaTypeChooser->Selected->Tag == kRaidMedium;
    show("ActionReconstructRAID",
         volumePage && raidMedium && cfgBool("main", "ActionReconstructRAIDVisible", true));
    const bool saveVisible =
        recoverPage && selectedScenario() != scanWipe && cfgBool("main", "ActionSaveVisible", true);
    show("ActionSave", saveVisible);
    show("ActionOpenSavePath", saveVisible && cfgBool("save", "disableSaveDialog", false) &&
                                   cfgBool("main", "actionOpenSavePath", true));
    show("ActionWipeItem", recoverPage && cfgBool("main", "actionWipeItemVisible", true));
    if (auto* action = findChild<QAction*>("ActionLoadImageFile")) {
        setToolButtonVisible(ToolButtonLoadImageFile, volumePage && action->isVisible());
    }
    if (auto* action = findChild<QAction*>("ActionCreateImageFile")) {
        setToolButtonVisible(ToolButtonCreateImageFile, volumePage && action->isVisible());
    }
    enable("ActionLoadImageFile", volumePage);
    for (const char* name : {"ActionCreateImageFile", "ActionRestoreImageFile", "ActionWipeDisk",
                             "ActionViewDisk", "ActionDiskInfo", "ActionRefreshDisk"}) {
        enable(name, selectedDisk != nullptr);
    }
    enable("ActionCopyDisk", selectedDisk != nullptr && destinationDisk != nullptr);
    enable("ActionSelectAll", recoverPage);
    setToolButtonVisible(PanelSearch, recoverPage);
}

// ---- Small handlers ----------------------------------------------------------------------

void TForm1::BitBtnWizardProgressCancelClick(QObject* /*sender*/) {
    logInfo("TForm1.BitBtnWizardProgressCancelClick");
    BitBtnWizardProgressCancel->setEnabled(false);
    updateWizardNavControls();
}

void TForm1::CheckBoxThumbnailsAutoEnlargeChange(QObject* /*sender*/) {
    // Nothing to switch while the program has no thumbnail browser.
}

void TForm1::FolderDblClick(TVolumeItem* item) {
    logInfo("TForm1.FolderDblClick");
    if (item == nullptr || item->getName().empty() || !item->isContainer() || !tableModel ||
        !treeModel || resultTree == nullptr) {
        return;
    }
    TResultTreeNode* selected = resultTree->getFirstSelected();
    if (selected == nullptr) {
        return;
    }
    TResultTreeNode* node = findChildNodeByIndex(selected, item->getIndexInParent());
    if (node == nullptr) {
        return;
    }
    expandNodeLevels(node, 1);
    resultTree->scrollIntoView(node);
    resultTree->selectNode(node);
    resultTreeChange(node);
}

void TForm1::OnOptionsChanged(QObject* /*sender*/) {
    logInfo("TForm1.OnOptionsChanged");
    loadViewOptionsFromConfig();
}

// ---- Device-change navigation lock -------------------------------------------------------

void TForm1::TimerUSBUpdateStartTimer(QObject* /*sender*/) {
    continueEnabledBeforeLock = ActionContinue->isEnabled();
    goBackEnabledBeforeLock = ActionGoBack->isEnabled();
    ActionContinue->setEnabled(false);
    ActionGoBack->setEnabled(false);
}

void TForm1::TimerUSBUpdateStopTimer(QObject* /*sender*/) {
    // The disk list may have been read again meanwhile, which forgets the
    // chosen disk, and a row may have been picked while the lock held: on the
    // volume page Continue follows the choice as it is now.
    bool continueEnabled = continueEnabledBeforeLock;
    if (PageControlWizardContent->currentWidget() == TabSheetWizardSelectVolume) {
        continueEnabled = volumeChoiceComplete();
    }
    ActionContinue->setEnabled(continueEnabled);
    ActionGoBack->setEnabled(goBackEnabledBeforeLock);
    deviceRefreshCountdown = 0;
}

}  // namespace kv

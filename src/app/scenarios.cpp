// The scenario and disk-tool pages: which scenarios are offered and enabled
// for the chosen disk, their descriptions, the file systems to look for and
// the quick scan (with their defaults from the configuration and from a
// trial mount of the disk), the choice of a disk tool, and the start of the
// chosen scenario in the engine.
#include <QAction>
#include <QApplication>
#include <algorithm>
#include <cctype>

#include "app/chooser.h"
#include "app/main.h"
#include "app/progressfrm.h"
#include "app/questiondlg.h"
#include "app/resulttree.h"
#include "app/wizardhelpers.h"
#include "disks/disks.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"
#include "foundation/lang.h"
#include "foundation/logging.h"

namespace kv {

using namespace wizard;

namespace {

void logInfo(const char* text) {
    globalLogger().Log(TLogLevel::INFO, text);
}

std::string upperCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::string trimmed(const std::string& text) {
    const auto blank = [](unsigned char c) { return c == ' ' || c == '\t'; };
    size_t first = 0;
    size_t last = text.size();
    while (first < last && blank(text[first])) {
        ++first;
    }
    while (last > first && blank(text[last - 1])) {
        --last;
    }
    return text.substr(first, last - first);
}

// The scanners' picture in the progress window, by scenario.
const char* scanPicture(int scenario) {
    switch (scenario) {
        case scanDeletedFiles:
            return "op_deletedscan";
        case scanLostFiles:
            return "op_formattedscan";
        default:
            return "op_lostvolumescan";
    }
}

}  // namespace

// The check boxes of the file systems and the kinds they stand for.
struct TFileSystemBox {
    QCheckBox* TForm1::*box;
    TFileSystemType type;
};
static constexpr TFileSystemBox kFileSystemBoxes[] = {
    {&TForm1::CheckBoxScenarioFAT, fsFAT},   {&TForm1::CheckBoxScenarioEXFAT, fsExFAT},
    {&TForm1::CheckBoxScenarioNTFS, fsNTFS}, {&TForm1::CheckBoxScenarioHFS, fsHFS},
    {&TForm1::CheckBoxScenarioISO, fsISO},   {&TForm1::CheckBoxScenarioUDF, fsUDF},
    {&TForm1::CheckBoxScenarioEXT2, fsEXT2}, {&TForm1::CheckBoxScenarioRAW, fsRaw},
};

// ---- Set-up ------------------------------------------------------------------------

void TForm1::initScenarioAndToolPages() {
    for (const TScenarioChoice& scenario : kScenarios) {
        appendPicture(*ImageListScenarioTypes, scenario.picture);
    }
    LabelWizardScenarioDetails->setText(labelText(kv::tr("wiz_details")));
    LabelWizardScenarioDetailsText->setText(labelText(kv::tr("wiz_scenario_details")));
    CheckBoxScenarioRAW->setText(labelText(kv::tr("wiz_scenario_enableraw")));
    CheckBoxScenarioQuickScan->setText(labelText(kv::tr("wiz_scenario_enablequickscan")));
    CheckBoxScenarioQuickScan->setChecked(cfgBool("quickscan", "default", false));
    for (const TDiskToolChoice& tool : kDiskTools) {
        appendPicture(*ImageListDiskTools, tool.picture);
    }

    scenarioChooser = createChooser(PanelWizardScenario, ImageListScenarioTypes, "scenarioChooser");
    scenarioChooser->OnHotChange = [this](TChooser& sender) { ChooserScenarioChange(&sender); };
    scenarioChooser->OnChange = [this](TChooser& sender) { ChooserScenarioSelChange(&sender); };
    scenarioChooser->OnItemDblClick = [this](TChooser& sender) { WizardContinue(&sender); };

    diskToolsChooser = createChooser(PanelWizardDiskTools, ImageListDiskTools, "diskToolsChooser");
    diskToolsChooser->OnChange = [this](TChooser& sender) { ChooserDiskToolsChange(&sender); };
    diskToolsChooser->OnHotChange = [this](TChooser& sender) { ChooserDiskToolsChange(&sender); };
    diskToolsChooser->OnItemDblClick = [this](TChooser& sender) { WizardContinue(&sender); };
    for (int tool = 0; tool < static_cast<int>(std::size(kDiskTools)); ++tool) {
        const TDiskToolChoice& choice = kDiskTools[tool];
        if (choice.offeredSwitch != nullptr && !cfgBool("main", choice.offeredSwitch, true)) {
            continue;
        }
        TChooserItem* item = diskToolsChooser->addItem();
        item->Caption = kv::tr(choice.captionKey);
        item->ImageIndex = tool;
        item->Tag = tool;
    }

    // The picture that shows and hides the details tells which it does next.
    try {
        LoadPNG4(*ImageScenarioDetails, PanelScenarioDetails->isHidden() ? "details1" : "details2");
    } catch (const EInvalidGraphic& e) {
        globalLogger().LogFmt(TLogLevel::ERROR, "picture details: %s", e.Message());
    }
}

// ---- Scenario choices ----------------------------------------------------------------

void TForm1::updateScenarioChooserItem(QObject* /*sender*/) {
    logInfo("TForm1.updateScenarioChooserItem");
    scenarioChooser->clearItems();
    const TScanTypeSet allowed = recovery ? recovery->AllowedScanTypes : 0;
    const auto isAllowed = [allowed](int tag) {
        return tag >= 0 && tag < ScanTypeCount &&
               (allowed & scanTypeBit(static_cast<TScanType>(tag))) != 0;
    };
    // The earlier choice is kept when it still applies.
    int remembered = scanDeletedFiles;
    if (scenarioChooser->Selected != nullptr) {
        remembered = scenarioChooser->Selected->Tag;
    }
    if (!isAllowed(remembered)) {
        remembered = scanDeletedFiles;
    }
    for (int tag = 0; tag < static_cast<int>(std::size(kScenarios)); ++tag) {
        const TScenarioChoice& choice = kScenarios[tag];
        if (!cfgBool("main", choice.visibleSwitch, choice.visibleDefault) || !isAllowed(tag)) {
            continue;
        }
        TChooserItem* item = scenarioChooser->addItem();
        item->Caption = kv::tr(choice.captionKey);
        item->Enabled = cfgBool("main", choice.enableSwitch, true);
        item->ImageIndex = tag;
        item->Tag = tag;
        if (tag == remembered) {
            scenarioChooser->setSelected(item);
        }
    }
    scenarioChooser->update();
    ChooserScenarioChange(scenarioChooser);
}

void TForm1::ChooserScenarioChange(QObject* /*sender*/) {
    const TChooserItem* shown =
        scenarioChooser->HotItem != nullptr ? scenarioChooser->HotItem : scenarioChooser->Selected;
    if (shown == nullptr) {
        return;
    }
    globalLogger().LogFmt(TLogLevel::INFO, "TForm1.ChooserScenarioChange tag=%d", shown->Tag);
    const TScenarioChoice* choice = choiceAt(kScenarios, shown->Tag);
    if (choice == nullptr) {
        return;
    }
    std::string text = kv::tr(choice->descriptionKey);
    if (!shown->Enabled) {
        text += "\n" + kv::tr("op_not_avail_hint");
    }
    LabelWizardScenarioInfo->setText(labelText(text));
}

void TForm1::ChooserScenarioSelChange(QObject* /*sender*/) {
    const TChooserItem* item = scenarioChooser->Selected;
    if (item == nullptr) {
        return;
    }
    ActionContinue->setEnabled(item->Enabled && deviceRefreshCountdown == 0);
    globalLogger().LogFmt(TLogLevel::INFO, "TForm1.ChooserScenarioSelChange tag=%d", item->Tag);
    const int medium = mediaTypeChooser != nullptr ? mediaTypeChooser->getSelectedIndex() : -1;
    if (medium >= 0) {
        bool quick = false;
        const TFileSystemSet set = getScenarioFileSystems(medium, item->Tag, quick);
        if (recovery) {
            recovery->setOption(quick, ropt_QuickScan);
        }
        // An empty set leaves the boxes as the user left them.
        if (set != 0) {
            SetCheckBoxesToFSSet(set, quick);
        }
    }
}

TFileSystemSet TForm1::getScenarioFileSystems(int medium, int scenario, bool& quick) {
    TFileSystemSet set = 0;
    quick = false;
    const TMediaChoice* mediumChoice = choiceAt(kMedia, medium);
    const std::string section =
        std::string("scenario_") + ScanTypeName(static_cast<TScanType>(scenario));
    const std::string key = std::string("mac_") + (mediumChoice ? mediumChoice->name : "");

    try {
        std::string list = cfgString(section, key, "");
        if (list.empty()) {
            list = cfgString("scenario_default", key, "");
        }
        size_t start = 0;
        while (!list.empty() && start <= list.size()) {
            const size_t comma = std::min(list.find(',', start), list.size());
            const std::string token = upperCase(trimmed(list.substr(start, comma - start)));
            if (token == "QUICKSCAN") {
                quick = true;
            }
            for (int type = 0; type < FileSystemTypeCount; ++type) {
                if (upperCase(FileSystemNames[type]) == token) {
                    set |= fileSystemBit(static_cast<TFileSystemType>(type));
                    break;
                }
            }
            start = comma + 1;
        }
    } catch (const std::exception& e) {
        // The set keeps what was read until then.
        globalLogger().LogFmt(TLogLevel::DEBUG, "getScenarioFileSystems: %s",
                              std::string(e.what()));
    }

    if (selectedDisk != nullptr && selectedDisk->isWholePhysicalDisk() &&
        cfgBool(section, "mac_add_raw_on_whole_disk", false)) {
        set |= fileSystemBit(fsRaw);
    }

    // What a trial mount of the disk finds is looked for too.
    TFileSystemType kind = fsNone;
    if (selectedDisk != nullptr) {
        try {
            TRecoveryMounter mounter(nullptr);
            std::unique_ptr<TVolume> volume;
            mounter.automount(selectedDisk, false, kind, volume);
        } catch (const std::exception& e) {
            kind = fsNone;
            globalLogger().LogFmt(TLogLevel::DEBUG, "getScenarioFileSystems: %s",
                                  std::string(e.what()));
        }
    }
    if (kind != fsNone) {
        set |= fileSystemBit(kind);
        if (cfgBool(section, "mac_no_other_fs_on_mount_success", false)) {
            set = fileSystemBit(kind);
        } else if (cfgBool(section, "mac_no_raw_on_mount_success", false)) {
            set &= ~fileSystemBit(fsRaw);
        }
    }
    return set;
}

void TForm1::SetCheckBoxesToFSSet(TFileSystemSet set, bool quick) {
    logInfo("SetCheckBoxesToFSSet");
    for (const TFileSystemBox& entry : kFileSystemBoxes) {
        (this->*entry.box)->setChecked((set & fileSystemBit(entry.type)) != 0);
    }
    CheckBoxScenarioQuickScan->setChecked(quick);
}

void TForm1::ApplyScenarioOptionsToRecovery(QObject* /*sender*/) {
    logInfo("TForm1.ApplyScenarioOptionsToRecovery");
    TFileSystemSet set = 0;
    // A hidden box counts when it is ticked.
    for (const TFileSystemBox& entry : kFileSystemBoxes) {
        if ((this->*entry.box)->isChecked()) {
            set |= fileSystemBit(entry.type);
        }
    }
    if (recovery) {
        recovery->setOption(CheckBoxScenarioQuickScan->isChecked(), ropt_QuickScan);
        recovery->FFileSystems = set;
    }
}

// ---- Disk tools --------------------------------------------------------------------------

void TForm1::ChooserDiskToolsChange(QObject* /*sender*/) {
    ActionContinue->setEnabled(false);
    const TChooserItem* shown = diskToolsChooser->HotItem != nullptr ? diskToolsChooser->HotItem
                                                                     : diskToolsChooser->Selected;
    if (shown == nullptr) {
        return;
    }
    if (const TChooserItem* selected = diskToolsChooser->Selected) {
        ActionContinue->setEnabled(selected->Enabled && deviceRefreshCountdown == 0);
    }
    if (const TDiskToolChoice* tool = choiceAt(kDiskTools, shown->Tag)) {
        std::string text = kv::tr(tool->descriptionKey);
        if (!shown->Enabled) {
            text += "\n" + kv::tr("op_not_avail_hint");
        }
        LabelWizardDiskTools->setText(labelText(text));
    }
    QCoreApplication::processEvents();
}

// ---- Starting the scenario ---------------------------------------------------------------

void TForm1::clearResults() {
    const TWaitCursor hourglass;
    setTreeModel(nullptr);
    setTableModel(nullptr);
    if (recovery) {
        recovery->deleteRootItem();
    }
}

void TForm1::processScenario() {
    logInfo("TForm1.processScenario");
    const int scenario = selectedScenario();
    const auto header = [this](const char* title, const char* text) {
        LabelWizardHeaderTitle->setText(labelText(kv::tr(title)));
        LabelWizardHeaderText->setText(labelText(kv::tr(text)));
    };
    const auto showNavigation = [this] {
        PageControlWizardNavigation->setCurrentWidget(TabSheetWizardNavigation);
    };

    // A repeated scan asks first; declining keeps the results shown.
    if (scanCompleted) {
        if (scenario == scanDeletedFiles || scenario == scanLostFiles) {
            const TModalResult answer = QuestionDlg(
                kv::tr("gui_confirmation"), kv::tr("wiz_rescan"), TMsgDlgType::mtConfirmation,
                {{mrYes, kv::tr("gui_Yes")}, {mrNo, kv::tr("gui_No")}});
            if (answer != mrYes) {
                showNavigation();
                if (resultTree != nullptr) {
                    resultTree->viewport()->update();
                }
                enableControls(true);
                return;
            }
        } else {
            scanCompleted = false;
        }
    }

    // Every scenario but the disk tools works on the engine's disk, which
    // the volume page chose.
    if (scenario != scanDiskTools && scenario != scanDiskDiags &&
        (!recovery || recovery->getDisk() == nullptr)) {
        globalLogger().Log(TLogLevel::ERROR, "TForm1.processScenario: no disk selected");
        showNavigation();
        return;
    }

    clearResults();

    switch (scenario) {
        case scanBrowse: {
            {
                const TWaitCursor hourglass;
                recovery->openDiskAsVolume(true);
            }
            header("wiz_save", "wiz_save_hint");
            showNavigation();
            explainEmptyResult();
            break;
        }
        case scanDeletedFiles:
        case scanLostFiles:
        case scanLostVolumes: {
            if (progressForm() == nullptr) {
                globalLogger().Log(TLogLevel::ERROR, "TForm1.processScenario: no progress window");
                showNavigation();
                return;
            }
            const std::string name = ScanTypeName(static_cast<TScanType>(scenario));
            progressForm()->setWindowTitle(labelText(kv::tr("gui_progress")));
            progressForm()->setTitle(kv::tr("core_scantype_" + name));
            progressForm()->setDescription(kv::tr("wiz_scanning_hint"));
            recovery->FScanType = static_cast<TScanType>(scenario);
            recovery->startScan();
            progressForm()->operationImage = scanPicture(scenario);
            progressForm()->ShowModal();
            break;
        }
        case scanWipe: {
            {
                const TWaitCursor hourglass;
                recovery->openDiskAsOSVolume(true);
            }
            header("wiz_wipe", "wiz_wipe_hint");
            showNavigation();
            break;
        }
        case scanDiskDiags:
            // The page is shown directly; the diagnosis set-up needs the
            // diagnostics object and its block map, which this program does
            // not have yet, so the page only shows its header.
            PageControlWizardContent->setCurrentWidget(TabSheetWizardDiskDiags);
            header("wiz_diskdiags", "wiz_diskdiags_hint");
            showNavigation();
            break;
        default:
            // The disk tools start from Continue on the check page.
            break;
    }

    if (scenario == scanBrowse || scenario == scanDeletedFiles || scenario == scanLostFiles ||
        scenario == scanWipe) {
        setTableModel(nullptr);
        setTreeModel(std::make_unique<TVolumeTreeModel>(recovery.get()));
        if (resultTree != nullptr) {
            resultTree->viewport()->update();
            if (TResultTreeNode* node = resultTree->model()->getFirstTopNode()) {
                resultTree->selectNode(node);
                expandNodeLevels(node, 1);
            }
        }
    }
}

}  // namespace kv

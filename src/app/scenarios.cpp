// The scenario and disk-tool pages: which scenarios are offered and enabled
// for the chosen disk, their descriptions, the file systems to look for and
// the quick scan (with their defaults from the configuration and from a
// trial mount of the disk), the choice of a disk tool, and the start of the
// chosen scenario in the engine.
#include "app/scenarios.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <algorithm>
#include <cctype>

#include "app/chooser.h"
#include "app/diagspage.h"
#include "app/layouthelpers.h"
#include "app/main.h"
#include "app/mediasel.h"
#include "app/progressfrm.h"
#include "app/questiondlg.h"
#include "app/resulttree.h"
#include "app/resultviews.h"
#include "app/wizard.h"
#include "app/wizardhelpers.h"
#include "disks/disks.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"
#include "foundation/lang.h"
#include "foundation/logging.h"

namespace kv {

using namespace layout;
using namespace wizard;

namespace {

void logScenarioInfo(const char* text) {
    globalLogger().Log(TLogLevel::INFO, text);
}

// std::toupper is undefined for negative values, so each character goes in as unsigned char. A
// plain char above 127 could otherwise arrive negative.
std::string upperCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Strips spaces and tabs only; line ends stay. For a text of two blanks both positions end at 2,
// and substr(2, 0) gives an empty string.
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
    // The lost-volume picture also serves as the default, so a scenario added to the scans without
    // a case here shows that one.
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

// ---- Layout ------------------------------------------------------------------------

TScenarioPages::TScenarioPages(TForm1& form) : form_(form) {}

// Creates the controls and places them. Most translated texts, the pictures and the choosers come
// in initScenarioAndToolPages, which uses these pointers without checking them, so this has to run
// first.
void TScenarioPages::buildLayout(QWidget* scenarioPage, QWidget* toolsPage) {
    // Scenario: the choice of the scenario, its description, and the details
    // (file systems to look for, quick scan) that the picture above them
    // shows and hides.
    Panel4_ = panelOn(scenarioPage, "Panel4");
    {
        auto* column = new QVBoxLayout(Panel4_);
        column->setContentsMargins(20, 20, 20, 10);
        PanelWizardScenario_ = named<QFrame>("PanelWizardScenario", Panel4_);
        PanelWizardScenario_->setFixedHeight(layout::kChooserHeight);
        columnOf(PanelWizardScenario_);
        LabelWizardScenarioInfo_ = wrappingLabel("LabelWizardScenarioInfo", Panel4_);
        auto* detailsRow = new QHBoxLayout;
        ImageScenarioDetails_ = named<QLabel>("ImageScenarioDetails", Panel4_);
        ImageScenarioDetails_->setCursor(Qt::PointingHandCursor);
        LabelWizardScenarioDetails_ = named<QLabel>("LabelWizardScenarioDetails", Panel4_);
        setBold(LabelWizardScenarioDetails_, 12);
        detailsRow->addWidget(ImageScenarioDetails_);
        detailsRow->addWidget(LabelWizardScenarioDetails_, 1);
        PanelScenarioDetails_ = named<QFrame>("PanelScenarioDetails", Panel4_);
        auto* details = new QVBoxLayout(PanelScenarioDetails_);
        LabelWizardScenarioDetailsText_ =
            wrappingLabel("LabelWizardScenarioDetailsText", PanelScenarioDetails_);
        auto* boxes = new QGridLayout;
        // Each box lies in PanelScenarioDetails_, so showing, hiding or enabling that one panel
        // takes the whole group along. The caption may be empty here when initScenarioAndToolPages
        // sets a translated one.
        const auto box = [this](const char* name, const char* caption) {
            QCheckBox* check = named<QCheckBox>(name, PanelScenarioDetails_);
            check->setText(QString::fromUtf8(caption));
            return check;
        };
        // The file systems' own names stand as the captions.
        CheckBoxScenarioFAT_ = box("CheckBoxScenarioFAT", "FAT");
        CheckBoxScenarioEXFAT_ = box("CheckBoxScenarioEXFAT", "exFAT");
        CheckBoxScenarioNTFS_ = box("CheckBoxScenarioNTFS", "NTFS");
        CheckBoxScenarioHFS_ = box("CheckBoxScenarioHFS", "HFS+");
        CheckBoxScenarioISO_ = box("CheckBoxScenarioISO", "ISO 9660");
        CheckBoxScenarioUDF_ = box("CheckBoxScenarioUDF", "UDF");
        CheckBoxScenarioEXT2_ = box("CheckBoxScenarioEXT2", "EXT2/3");
        CheckBoxScenarioRAW_ = box("CheckBoxScenarioRAW", "");
        CheckBoxScenarioQuickScan_ = box("CheckBoxScenarioQuickScan", "");
        // UDF's box, which the window hides, comes last: the column it keeps
        // lies past the others, not as a gap between two of them.
        QCheckBox* const ordered[] = {CheckBoxScenarioFAT_,  CheckBoxScenarioEXFAT_,
                                      CheckBoxScenarioNTFS_, CheckBoxScenarioHFS_,
                                      CheckBoxScenarioISO_,  CheckBoxScenarioEXT2_,
                                      CheckBoxScenarioUDF_};
        // The seven boxes fill columns 0 to 6 of the first row. The second row divides the same
        // seven columns: raw takes 0 to 2, the quick scan 3 to 6. One more box above needs wider
        // spans below.
        int position = 0;
        for (QCheckBox* check : ordered) {
            boxes->addWidget(check, 0, position++);
        }
        boxes->addWidget(CheckBoxScenarioRAW_, 1, 0, 1, 3);
        boxes->addWidget(CheckBoxScenarioQuickScan_, 1, 3, 1, 4);
        details->addWidget(LabelWizardScenarioDetailsText_);
        details->addLayout(boxes);
        column->addWidget(PanelWizardScenario_);
        column->addWidget(LabelWizardScenarioInfo_);
        // The stretch takes up the spare height, so the details stay at the bottom of the page and
        // the chooser at the top does not move when they open or close.
        column->addStretch(1);
        column->addLayout(detailsRow);
        column->addWidget(PanelScenarioDetails_);
    }

    // Disk tools: the choice of the tool and its description.
    Panel7_ = panelOn(toolsPage, "Panel7");
    {
        auto* column = new QVBoxLayout(Panel7_);
        column->setContentsMargins(20, 20, 20, 20);
        PanelWizardDiskTools_ = named<QFrame>("PanelWizardDiskTools", Panel7_);
        PanelWizardDiskTools_->setFixedHeight(layout::kChooserHeight);
        columnOf(PanelWizardDiskTools_);
        LabelWizardDiskTools_ = wrappingLabel("LabelWizardDiskTools", Panel7_);
        column->addWidget(PanelWizardDiskTools_);
        column->addWidget(LabelWizardDiskTools_);
        column->addStretch(1);
    }
}

// The one table that ties boxes to file system kinds; SetCheckBoxesToFSSet reads it one way and
// ApplyScenarioOptionsToRecovery the other, so both stay in step. Quick scan is left out because
// it is an option, not a file system. The array's size is fixed in the header: if it is larger
// than this list, the rest are entries with a null box, which both callers would dereference.
std::array<TScenarioPages::TFileSystemBox, 8> TScenarioPages::fileSystemBoxes() const {
    return {{{CheckBoxScenarioFAT_, fsFAT},
             {CheckBoxScenarioEXFAT_, fsExFAT},
             {CheckBoxScenarioNTFS_, fsNTFS},
             {CheckBoxScenarioHFS_, fsHFS},
             {CheckBoxScenarioISO_, fsISO},
             {CheckBoxScenarioUDF_, fsUDF},
             {CheckBoxScenarioEXT2_, fsEXT2},
             {CheckBoxScenarioRAW_, fsRaw}}};
}

// ---- Set-up ------------------------------------------------------------------------

void TScenarioPages::initScenarioAndToolPages() {
    // Pictures go in by table order, because updateScenarioChooserItem later uses a scenario's
    // table position as its ImageIndex. Skipping an entry here would shift the pictures of all
    // that follow.
    for (const TScenarioChoice& scenario : kScenarios) {
        appendPicture(*form_.ImageListScenarioTypes, scenario.picture);
    }
    LabelWizardScenarioDetails_->setText(labelText(kv::tr("wiz_details")));
    LabelWizardScenarioDetailsText_->setText(labelText(kv::tr("wiz_scenario_details")));
    CheckBoxScenarioRAW_->setText(labelText(kv::tr("wiz_scenario_enableraw")));
    CheckBoxScenarioQuickScan_->setText(labelText(kv::tr("wiz_scenario_enablequickscan")));
    // This is only the starting state. ChooserScenarioSelChange sets the box again when the chosen
    // scenario and medium give a set of file systems that is not empty.
    CheckBoxScenarioQuickScan_->setChecked(cfgBool("quickscan", "default", false));
    for (const TDiskToolChoice& tool : kDiskTools) {
        appendPicture(*form_.ImageListDiskTools, tool.picture);
    }

    scenarioChooser_ =
        createChooser(PanelWizardScenario_, form_.ImageListScenarioTypes, "scenarioChooser");
    // Pointing at a tile only changes the description; Continue, the boxes and the engine's
    // options wait for a real choice.
    scenarioChooser_->OnHotChange = [this](TChooser& sender) { ChooserScenarioChange(&sender); };
    // A choice made with the keyboard changes no hot tile: the description
    // follows the choice as well.
    scenarioChooser_->OnChange = [this](TChooser& sender) {
        ChooserScenarioSelChange(&sender);
        ChooserScenarioChange(&sender);
    };
    // A double click on a tile takes the same way as Continue.
    scenarioChooser_->OnItemDblClick = [this](TChooser& sender) {
        form_.wizard().WizardContinue(&sender);
    };

    diskToolsChooser_ =
        createChooser(PanelWizardDiskTools_, form_.ImageListDiskTools, "diskToolsChooser");
    // Choice and hot tile share one handler, which works out for itself which tile to describe and
    // which one decides about Continue.
    diskToolsChooser_->OnChange = [this](TChooser& sender) { ChooserDiskToolsChange(&sender); };
    diskToolsChooser_->OnHotChange = [this](TChooser& sender) { ChooserDiskToolsChange(&sender); };
    diskToolsChooser_->OnItemDblClick = [this](TChooser& sender) {
        form_.wizard().WizardContinue(&sender);
    };
    for (int tool = 0; tool < static_cast<int>(std::size(kDiskTools)); ++tool) {
        const TDiskToolChoice& choice = kDiskTools[tool];
        // A tool without a switch is always offered. One with a switch is offered unless the
        // configuration turns it off.
        if (choice.offeredSwitch != nullptr && !cfgBool("main", choice.offeredSwitch, true)) {
            continue;
        }
        TChooserItem* item = diskToolsChooser_->addItem();
        item->Caption = kv::tr(choice.captionKey);
        // Picture and tag are the position in kDiskTools, not in the chooser. With tool 1 switched
        // off, the chooser's second item still carries 2, so its picture and description remain
        // its own.
        item->ImageIndex = tool;
        item->Tag = tool;
    }

    // The picture that shows and hides the details tells which it does next.
    try {
        // isHidden tells whether the panel itself was hidden. isVisible would also be false while
        // the wizard shows another page, and the wrong picture would be loaded.
        LoadPNG4(*ImageScenarioDetails_,
                 PanelScenarioDetails_->isHidden() ? "details1" : "details2");
    } catch (const EInvalidGraphic& e) {
        // A picture that can't be loaded is logged and the set-up goes on, since the details work
        // without it.
        globalLogger().LogFmt(TLogLevel::ERROR, "picture details: %s", e.Message());
    }
}

// ---- Scenario choices ----------------------------------------------------------------

void TScenarioPages::updateScenarioChooserItem(QObject* /*sender*/) {
    logScenarioInfo("TForm1.updateScenarioChooserItem");
    scenarioChooser_->clearItems();
    // Without an engine the set is empty, and the chooser is left with no scenario at all.
    const TScanTypeSet allowed = form_.recovery ? form_.recovery->AllowedScanTypes : 0;
    const auto isAllowed = [allowed](int tag) {
        // The range is checked before the bit is formed, so a tag that is no scan type, such as
        // -1, is refused instead of being turned into a bit.
        return tag >= 0 && tag < ScanTypeCount &&
               (allowed & scanTypeBit(static_cast<TScanType>(tag))) != 0;
    };
    // The earlier choice is kept when it still applies.
    int remembered = scanDeletedFiles;
    if (scenarioChooser_->Selected != nullptr) {
        remembered = scenarioChooser_->Selected->Tag;
    }
    if (!isAllowed(remembered)) {
        remembered = scanDeletedFiles;
    }
    // The tag is the position in kScenarios and at the same time the scan type, so that table has
    // to keep the order of TScanType.
    for (int tag = 0; tag < static_cast<int>(std::size(kScenarios)); ++tag) {
        const TScenarioChoice& choice = kScenarios[tag];
        // Two tests decide whether a scenario appears: the configuration must show it and the
        // engine must allow it for the disk. Either one alone leaves it out.
        if (!cfgBool("main", choice.visibleSwitch, choice.visibleDefault) || !isAllowed(tag)) {
            continue;
        }
        TChooserItem* item = scenarioChooser_->addItem();
        item->Caption = kv::tr(choice.captionKey);
        // A scenario switched off here is still listed, unlike a hidden one. Its description then
        // gains the hint that it is not available, and ChooserScenarioSelChange keeps Continue off
        // for it.
        item->Enabled = cfgBool("main", choice.enableSwitch, true);
        item->ImageIndex = tag;
        item->Tag = tag;
        if (tag == remembered) {
            scenarioChooser_->setSelected(item);
        }
    }
    scenarioChooser_->update();
    // The description is brought up to date by hand, since the items it was taken from have just
    // been replaced.
    ChooserScenarioChange(scenarioChooser_);
}

void TScenarioPages::ChooserScenarioChange(QObject* /*sender*/) {
    // The hot tile goes before the selected one, so the text follows the pointer and returns to
    // the choice when no tile is hot. With neither, the old text stays.
    const TChooserItem* shown = scenarioChooser_->HotItem != nullptr ? scenarioChooser_->HotItem
                                                                     : scenarioChooser_->Selected;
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
    LabelWizardScenarioInfo_->setText(labelText(text));
}

namespace {

// Whether the scenario scans the medium for what the file system boxes
// choose.
bool scenarioScans(int scenario) {
    return scenario == scanDeletedFiles || scenario == scanLostFiles || scenario == scanLostVolumes;
}

}  // namespace

// Follows a real choice: sets Continue, greys or frees the details, then fills the boxes from the
// configuration and a trial mount. It goes by Selected alone, so a tile merely pointed at changes
// none of this.
void TScenarioPages::ChooserScenarioSelChange(QObject* /*sender*/) {
    const TChooserItem* item = scenarioChooser_->Selected;
    if (item == nullptr) {
        return;
    }
    // Continue needs both an available scenario and a countdown at zero. While
    // deviceRefreshCountdown is running, even an available scenario leaves it off.
    form_.wizard().ActionContinue()->setEnabled(item->Enabled && form_.deviceRefreshCountdown == 0);
    globalLogger().LogFmt(TLogLevel::INFO, "TForm1.ChooserScenarioSelChange tag=%d", item->Tag);
    // The boxes choose what a scan looks for; exploring, the disk tools and
    // the diagnostics scan nothing, so there they are greyed.
    PanelScenarioDetails_->setEnabled(scenarioScans(item->Tag));
    const int medium = form_.mediaSelection().mediaTypeChooser() != nullptr
                           ? form_.mediaSelection().mediaTypeChooser()->getSelectedIndex()
                           : -1;
    // The configured list is kept per medium, so with no medium chosen there is nothing to look
    // up, and boxes and option stay as they are.
    if (medium >= 0) {
        bool quick = false;
        const TFileSystemSet set = getScenarioFileSystems(medium, item->Tag, quick);
        if (form_.recovery) {
            // The engine gets the quick-scan option at once, even when the set is empty;
            // ApplyScenarioOptionsToRecovery later writes it again from the box.
            form_.recovery->setOption(quick, ropt_QuickScan);
        }
        // An empty set leaves the boxes as the user left them.
        if (set != 0) {
            SetCheckBoxesToFSSet(set, quick);
        }
    }
}

// Builds the set in three steps: the configured list, then raw for a whole disk, then what a trial
// mount finds. The order matters, because the mount step may take away what the first two put in.
// Whatever quick held before is overwritten.
TFileSystemSet TScenarioPages::getScenarioFileSystems(int medium, int scenario, bool& quick) {
    TFileSystemSet set = 0;
    quick = false;
    const TMediaChoice* mediumChoice = choiceAt(kMedia, medium);
    const std::string section =
        std::string("scenario_") + ScanTypeName(static_cast<TScanType>(scenario));
    // The key is made from the medium's name, not its number. A medium outside the table gives the
    // bare key "mac_".
    const std::string key = std::string("mac_") + (mediumChoice ? mediumChoice->name : "");

    try {
        std::string list = cfgString(section, key, "");
        if (list.empty()) {
            // The default section stands in only when the scenario's own list is empty; the two
            // are never merged. The switches read further down come from the scenario's section
            // alone.
            list = cfgString("scenario_default", key, "");
        }
        size_t start = 0;
        while (!list.empty() && start <= list.size()) {
            // The last name has no comma after it, so find returns npos and min turns that into
            // the list's length. For "FAT, quickscan", 14 characters long, the commas are 3 and
            // 14: the first round takes "FAT", the second " quickscan" without its blank, and
            // start becomes 15, which ends the loop.
            const size_t comma = std::min(list.find(',', start), list.size());
            const std::string token = upperCase(trimmed(list.substr(start, comma - start)));
            if (token == "QUICKSCAN") {
                quick = true;
            }
            for (int type = 0; type < FileSystemTypeCount; ++type) {
                // Both sides are in upper case, so the configuration may write "ntfs" or "NTFS". A
                // name that matches nothing is passed over without a message.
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

    if (form_.selectedDisk != nullptr && form_.selectedDisk->isWholePhysicalDisk() &&
        cfgBool(section, "mac_add_raw_on_whole_disk", false)) {
        // Raw is added even if the list was empty, so a whole disk can give a set that is not
        // empty on this switch alone.
        set |= fileSystemBit(fsRaw);
    }

    // What a trial mount of the disk finds is looked for too.
    TFileSystemType kind = fsNone;
    if (form_.selectedDisk != nullptr) {
        try {
            // Only the kind is wanted, and the volume is dropped at the end of the block. It is
            // declared after the mounter so that it is destroyed before it; keep that order.
            TRecoveryMounter mounter(nullptr);
            std::unique_ptr<TVolume> volume;
            mounter.automount(form_.selectedDisk, false, kind, volume);
        } catch (const std::exception& e) {
            // The mount may have written a kind before it failed, so it is reset and a failed
            // mount adds nothing.
            kind = fsNone;
            globalLogger().LogFmt(TLogLevel::DEBUG, "getScenarioFileSystems: %s",
                                  std::string(e.what()));
        }
    }
    if (kind != fsNone) {
        set |= fileSystemBit(kind);
        // The stronger switch is tested first, as it makes the other needless. With FAT, NTFS and
        // raw in the set and NTFS mounted, it leaves NTFS alone; the second switch would leave FAT
        // and NTFS.
        if (cfgBool(section, "mac_no_other_fs_on_mount_success", false)) {
            set = fileSystemBit(kind);
        } else if (cfgBool(section, "mac_no_raw_on_mount_success", false)) {
            set &= ~fileSystemBit(fsRaw);
        }
    }
    return set;
}

void TScenarioPages::SetCheckBoxesToFSSet(TFileSystemSet set, bool quick) {
    logScenarioInfo("SetCheckBoxesToFSSet");
    for (const TFileSystemBox& entry : fileSystemBoxes()) {
        // Boxes outside the set are unticked as well, so the ticks made by hand before are
        // replaced, not added to.
        entry.box->setChecked((set & fileSystemBit(entry.type)) != 0);
    }
    CheckBoxScenarioQuickScan_->setChecked(quick);
}

// Goes the other way from SetCheckBoxesToFSSet: the boxes as they stand now become the engine's
// options. processScenario does not call it, so the options have to be handed over before a scan
// is started there.
void TScenarioPages::ApplyScenarioOptionsToRecovery(QObject* /*sender*/) {
    logScenarioInfo("TForm1.ApplyScenarioOptionsToRecovery");
    TFileSystemSet set = 0;
    // A hidden box counts when it is ticked.
    for (const TFileSystemBox& entry : fileSystemBoxes()) {
        // Only the tick is asked for, so a box greyed with its panel counts too.
        if (entry.box->isChecked()) {
            set |= fileSystemBit(entry.type);
        }
    }
    if (form_.recovery) {
        form_.recovery->setOption(CheckBoxScenarioQuickScan_->isChecked(), ropt_QuickScan);
        form_.recovery->FFileSystems = set;
    }
}

void TScenarioPages::ImageScenarioDetailsClick() {
    globalLogger().Log(TLogLevel::INFO, "TForm1.ImageScenarioDetailsClick");
    // The panel's present state gives the next one: hidden now means show. It is read before
    // setVisible changes it, and the picture below is chosen from the same value.
    const bool show = PanelScenarioDetails_->isHidden();
    PanelScenarioDetails_->setVisible(show);
    // The same pairing as in initScenarioAndToolPages: "details2" goes with the open panel,
    // "details1" with the closed one. Change both places together.
    LoadPNG4(*ImageScenarioDetails_, show ? "details2" : "details1");
}

// ---- Disk tools --------------------------------------------------------------------------

void TScenarioPages::ChooserDiskToolsChange(QObject* /*sender*/) {
    // Continue is off until a selected tool turns it on again below, so it also stays off when the
    // handler leaves early.
    form_.wizard().ActionContinue()->setEnabled(false);
    const TChooserItem* shown = diskToolsChooser_->HotItem != nullptr ? diskToolsChooser_->HotItem
                                                                      : diskToolsChooser_->Selected;
    if (shown == nullptr) {
        return;
    }
    // The description follows the hot tile, but Continue follows the selection. Pointing at an
    // unavailable tool while an available one is selected shows the hint and leaves Continue on.
    if (const TChooserItem* selected = diskToolsChooser_->Selected) {
        form_.wizard().ActionContinue()->setEnabled(selected->Enabled &&
                                                    form_.deviceRefreshCountdown == 0);
    }
    if (const TDiskToolChoice* tool = choiceAt(kDiskTools, shown->Tag)) {
        std::string text = kv::tr(tool->descriptionKey);
        if (!shown->Enabled) {
            text += "\n" + kv::tr("op_not_avail_hint");
        }
        LabelWizardDiskTools_->setText(labelText(text));
    }
    // Handling waiting events here can run other handlers, this one included, and may change the
    // choosers. It has to stay last, as shown and the selected item may no longer hold afterwards.
    QCoreApplication::processEvents();
}

// ---- Starting the scenario ---------------------------------------------------------------

void TScenarioPages::clearResults() {
    const TWaitCursor hourglass;
    // The models go first, because the tree's model is built on the engine and must not be left
    // showing items that deleteRootItem removes.
    form_.setTreeModel(nullptr);
    form_.setTableModel(nullptr);
    if (form_.recovery) {
        form_.recovery->deleteRootItem();
    }
}

// Runs in a fixed order: ask about a repeated scan, check for a disk, drop the old results, start
// the scenario, and at the end give the tree a new model where there are results to show.
void TScenarioPages::processScenario() {
    logScenarioInfo("TForm1.processScenario");
    const int scenario = selectedScenario();
    const auto header = [this](const char* title, const char* text) {
        form_.wizard().LabelWizardHeaderTitle()->setText(labelText(kv::tr(title)));
        form_.wizard().LabelWizardHeaderText()->setText(labelText(kv::tr(text)));
    };
    const auto showNavigation = [this] {
        form_.wizard().PageControlWizardNavigation()->setCurrentWidget(
            form_.wizard().TabSheetWizardNavigation());
    };

    // A repeated scan asks first; declining keeps the results shown.
    if (form_.scanCompleted) {
        // Only these two scans ask. Any other scenario clears the flag and goes on without a
        // question.
        if (scenario == scanDeletedFiles || scenario == scanLostFiles) {
            const TModalResult answer = QuestionDlg(
                kv::tr("gui_confirmation"), kv::tr("wiz_rescan"), TMsgDlgType::mtConfirmation,
                {{mrYes, kv::tr("gui_Yes")}, {mrNo, kv::tr("gui_No")}});
            if (answer != mrYes) {
                // The page shows the results of the scan before, not a scan.
                header("wiz_save", "wiz_save_hint");
                showNavigation();
                if (form_.resultViews().resultTree() != nullptr) {
                    form_.resultViews().resultTree()->viewport()->update();
                }
                focusResults();
                // Declining leaves before clearResults, so tree, table and engine items are still
                // those of the last scan and only header, page and controls need setting.
                form_.enableControls(true);
                return;
            }
        } else {
            form_.scanCompleted = false;
        }
    }

    // Every scenario but the disk tools works on the engine's disk, which
    // the volume page chose.
    if (scenario != scanDiskTools && scenario != scanDiskDiags &&
        (!form_.recovery || form_.recovery->getDisk() == nullptr)) {
        globalLogger().Log(TLogLevel::ERROR, "TForm1.processScenario: no disk selected");
        showNavigation();
        return;
    }

    // Cleared only after the question and the disk check, so that neither way out above loses the
    // results on show.
    clearResults();

    switch (scenario) {
        case scanBrowse: {
            {
                // The inner block ends the wait cursor as soon as the disk is open, before the
                // page changes and explainEmptyResult runs.
                const TWaitCursor hourglass;
                form_.recovery->openDiskAsVolume(true);
            }
            header("wiz_save", "wiz_save_hint");
            showNavigation();
            form_.explainEmptyResult();
            break;
        }
        case scanDeletedFiles:
        case scanLostFiles:
        case scanLostVolumes: {
            // Tested before the engine is touched, so no scan runs without a window to show it.
            if (form_.progressForm() == nullptr) {
                globalLogger().Log(TLogLevel::ERROR, "TForm1.processScenario: no progress window");
                showNavigation();
                return;
            }
            const std::string name = ScanTypeName(static_cast<TScanType>(scenario));
            form_.progressForm()->setWindowTitle(labelText(kv::tr("gui_progress")));
            // The scan type's name is part of the text's key, so each scan type started here needs
            // its own "core_scantype_" text.
            form_.progressForm()->setTitle(kv::tr("core_scantype_" + name));
            form_.progressForm()->setDescription(kv::tr("wiz_scanning_hint"));
            // The type is set before startScan, which is not given it as an argument.
            form_.recovery->FScanType = static_cast<TScanType>(scenario);
            form_.recovery->startScan();
            // The picture is set before the window opens. The code after the switch, which builds
            // the tree, runs only once ShowModal has returned.
            form_.progressForm()->operationImage = scanPicture(scenario);
            form_.progressForm()->ShowModal();
            break;
        }
        case scanWipe: {
            {
                const TWaitCursor hourglass;
                form_.recovery->openDiskAsOSVolume(true);
            }
            header("wiz_wipe", "wiz_wipe_hint");
            showNavigation();
            break;
        }
        case scanDiskDiags:
            // The page is shown directly; the scan starts from its button.
            form_.wizard().PageControlWizardContent()->setCurrentWidget(
                form_.wizard().TabSheetWizardDiskDiags());
            header("wiz_diskdiags", "wiz_diskdiags_hint");
            // This takes the disk selected in the window, not the engine's, which is why the
            // diagnostics are let past the disk check above.
            form_.diagnostics().setUpForDisk(form_.selectedDisk);
            showNavigation();
            break;
        default:
            // The disk tools start from Continue on the check page.
            break;
    }

    // The lost-volume scan is not among these, so after it both views keep the empty models set by
    // clearResults.
    if (scenario == scanBrowse || scenario == scanDeletedFiles || scenario == scanLostFiles ||
        scenario == scanWipe) {
        form_.setTableModel(nullptr);
        // The model gets a bare pointer to the engine, so it must be dropped before the engine is;
        // clearResults sets it to null for each new start.
        form_.setTreeModel(std::make_unique<TVolumeTreeModel>(form_.recovery.get()));
        if (form_.resultViews().resultTree() != nullptr) {
            form_.resultViews().resultTree()->viewport()->update();
            if (TResultTreeNode* node =
                    form_.resultViews().resultTree()->model()->getFirstTopNode()) {
                // The first top node is selected and one level opened. focusResults below depends
                // on this, as it leaves the focus alone when nothing is selected.
                form_.resultViews().resultTree()->selectNode(node);
                form_.resultViews().expandNodeLevels(node, 1);
            }
        }
        focusResults();
    }
}

void TScenarioPages::focusResults() {
    // The item actions act on the view that has the focus: the tree with
    // its folder selected takes it, so Save, as the header says, saves that
    // folder without a click into the tree first.
    if (form_.resultViews().resultTree() != nullptr &&
        form_.resultViews().resultTree()->getFirstSelected() != nullptr) {
        form_.resultViews().resultTree()->setFocus(Qt::OtherFocusReason);
    }
}

}  // namespace kv

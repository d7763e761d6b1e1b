#include "app/itemactions.h"

#include <QAction>
#include <QCoreApplication>
#include <QDateTime>
#include <QFileDialog>
#include <QLineEdit>
#include <QLocale>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/appconfig.h"
#include "app/main.h"
#include "app/mainactions.h"
#include "app/mediasel.h"
#include "app/progressfrm.h"
#include "app/questiondlg.h"
#include "app/resulttree.h"
#include "app/resultviews.h"
#include "app/toolwindows.h"
#include "app/wizard.h"
#include "disks/disks.h"
#include "disks/imagedisk.h"
#include "disks/vmdkdisk.h"
#include "engine/params.h"
#include "engine/volumeitemstream.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"
#include "foundation/format.h"
#include "foundation/generalutils.h"
#include "foundation/lang.h"
#include "foundation/logging.h"
#include "foundation/stream.h"
#include "foundation/textreader.h"
#include "foundation/unicodestream.h"
#include "foundation_gui/launchers.h"
#include "foundation_gui/screenfit.h"
#include "views/datetext.h"
#include "views/sysimagelists.h"
#include "views/tablebrowser.h"
#include "views/thumbbrowser.h"

namespace kv {

namespace {

void logItemInfo(std::string_view text) {
    globalLogger().Log(TLogLevel::INFO, text);
}

std::string withDelimiter(std::string folder) {
    if (folder.empty() || folder.back() != '/') {
        folder += '/';
    }
    return folder;
}

// True when the path lies inside the folder (both made canonical, so ".."
// and links cannot lead out of it).
bool liesInside(const std::string& path, const std::string& folder) {
    std::error_code error;
    const std::filesystem::path file = std::filesystem::weakly_canonical(path, error);
    if (error) {
        return false;
    }
    const std::filesystem::path base = std::filesystem::weakly_canonical(folder, error);
    if (error) {
        return false;
    }
    const std::string baseText = withDelimiter(base.string());
    return file.string().compare(0, baseText.size(), baseText) == 0;
}

// The engine writes a folder report on a worker thread of this kind; the
// thread keeps its own copy of the list and the caller keeps the writer
// until the thread has finished.
class TCreateFolderReportRecoveryThread : public TRecoveryThread {
public:
    struct TReport {
        TVolumeItemList items{16};
        TTextReaderWriter* writer = nullptr;
        std::string title;
        std::string footer;
        bool html = false;
    };
    static std::unique_ptr<TRecoveryThread> create(TRecovery* recovery,
                                                   std::unique_ptr<TReport> report) {
        auto thread = std::unique_ptr<TCreateFolderReportRecoveryThread>(
            new TCreateFolderReportRecoveryThread(recovery, std::move(report)));
        thread->Start();
        return thread;
    }

protected:
    void Execute() override {
        runOperation(
            [this] {
                recovery_->doCreateFolderReport(report_->items, *report_->writer, report_->title,
                                                report_->footer, report_->html);
            },
            "TCreateFolderReportRecoveryThread exception: %s");
    }

private:
    TCreateFolderReportRecoveryThread(TRecovery* recovery, std::unique_ptr<TReport> report)
        : TRecoveryThread("TCreateFolderReportRecoveryThread", recovery),
          report_(std::move(report)) {}

    std::unique_ptr<TReport> report_;
};

}  // namespace

TItemActions::TItemActions(TForm1& form) : form_(form) {}

// ---- Engine operations ------------------------------------------------------------------

void TItemActions::prepareProgress(const char* picture, const char* titleKey) {
    // The operation walks the result tree: no count may walk it meanwhile.
    form_.resultViews().stopItemWalks();
    if (TProgressForm* progress = form_.progressForm()) {
        progress->setWindowTitle(QString::fromStdString(kv::tr("gui_progress")));
        progress->operationImage = picture;
        progress->setTitle(kv::tr(titleKey));
        progress->setDescription(kv::tr("gui_pleasewait"));
    }
}

// ---- Open and view ------------------------------------------------------------------------

void TItemActions::ActionOpenItemExecute() {
    logItemInfo("TForm1.ActionOpenItemExecute");
    TVolumeItem* item = form_.currentItem;
    if (!form_.treeModel || !form_.tableModel || item == nullptr || !form_.recovery) {
        return;
    }
    TResultViews& views = form_.resultViews();
    if (item->isContainer()) {
        if (views.resultTree() != nullptr && views.resultTree()->hasFocus()) {
            views.expandNodeLevels(views.resultTree()->getFirstSelected(), 1);
        } else {
            views.FolderDblClick(item);
        }
        return;
    }
    TRecovery& engine = *form_.recovery;
    const std::string tempFolder = withDelimiter(engine.FTempFolder);
    globalLogger().LogFmt(TLogLevel::INFO, "TForm1.ActionOpenItemExecute: tempFile=%s",
                          tempFolder + item->getName());
    if (!form_.openFileInTempNoQuestion) {
        QCoreApplication::processEvents();
        const TModalResult answer =
            QuestionDlg(kv::tr("other_question"), trFmt("other_confirmopenfile", tempFolder),
                        TMsgDlgType::mtConfirmation,
                        {{mrYes, kv::tr("gui_Yes")},
                         {mrNo, kv::tr("gui_No")},
                         {mrYesToAll, kv::tr("gui_YesToAll")}});
        if (answer != mrYes && answer != mrYesToAll) {
            return;
        }
        if (answer == mrYesToAll) {
            form_.openFileInTempNoQuestion = true;
        }
    }

    prepareProgress("tb_save", "other_savingfiles");
    TVolumeItemList items(16);
    items.Add(item);
    engine.setOption(cfgBool("save", "useOverallSize", true), ropt_UseOverallSize);
    // The save into the temporary folder moves no page and tells nothing;
    // the engine's save folder and overwrite option are the user's again
    // afterwards, whatever happens.
    struct TRestore {
        TForm1& form;
        std::string savePath;
        ~TRestore() {
            form.recovery->FSaveFolder = savePath;
            form.recovery->setOption(false, ropt_AutoOverwrite);
            form.silentSave = false;
        }
    } restore{form_, engine.FSaveFolder};
    form_.silentSave = true;
    engine.setOption(true, ropt_AutoOverwrite);
    engine.FSaveFolder = tempFolder;
    engine.getSaveParams()->CurrentName.clear();
    engine.startSave(items);
    form_.waitForOperation();

    // The file as the save wrote it: the saved name is the item's made safe
    // for the file system, which may differ from the item's name.
    const std::string written = engine.getSaveParams()->CurrentName;
    if (written.empty() || !FileExistsUNC(written) || !liesInside(written, tempFolder)) {
        return;
    }
    const std::string path = std::filesystem::absolute(written).lexically_normal().string();
    const QString type = QString::fromStdString(item->getMimeType()).toUpper();
    try {
        if (type.contains(QLatin1String("AUDIO")) || type.contains(QLatin1String("VIDEO"))) {
            PlayMedia(path, true);
        } else if (type.contains(QLatin1String("IMAGE"))) {
            OpenImage(path, true);
        } else {
            OpenDocument(path, true);
        }
    } catch (const EProcessError& e) {
        globalLogger().LogFmt(TLogLevel::ERROR, "TForm1.ActionOpenItemExecute: %s", e.Message());
    }
}

void TItemActions::ActionViewExecute() {
    logItemInfo("TForm1.ActionViewExecute");
    TViewerForm* viewer = form_.toolWindows().viewer;
    if (form_.currentItem == nullptr || viewer == nullptr) {
        return;
    }
    viewer->setStream(new TVolumeItemStream(form_.currentItem));
    viewer->ownsStream = true;
    if (!viewer->isVisible()) {
        // A newly shown viewer stands centred on the main window, wholly on
        // its screen.
        PlaceOnScreen(*viewer, form_.frameGeometry().center());
    }
    viewer->show();
}

// ---- Rename, resize, skip, parent, properties ----------------------------------------------

void TItemActions::editGridCell(int column, const std::string& text) {
    TRecoveryDrawGrid* grid = form_.resultViews().NewFileListGrid();
    grid->setEditingEnabled(true);
    grid->setRowSelect(false);
    // The editor opens in the cursor's row: the selected one (row 0 is the
    // header).
    if (grid->Row() < 1 && grid->getFirstSelected() >= 0) {
        grid->setRow(grid->getFirstSelected() + 1);
    }
    grid->setCol(column);
    grid->setEditorMode(true);
    grid->setEditorText(QString::fromStdString(text));
}

void TItemActions::ActionRenameItemExecute() {
    logItemInfo("TForm1.ActionRenameItemExecute");
    if (!form_.treeModel || !form_.tableModel) {
        return;
    }
    TResultViews& views = form_.resultViews();
    TRecoveryDrawGrid* grid = views.NewFileListGrid();
    if (views.PageControlRecover()->currentWidget() == views.TabSheetTable() && grid != nullptr &&
        grid->hasFocus() && form_.currentItem != nullptr) {
        editGridCell(1, form_.currentItem->getName());
        return;
    }
    TResultTreeView* tree = views.resultTree();
    if (tree != nullptr && tree->hasFocus() && tree->getFirstSelected() != nullptr) {
        tree->edit(tree->model()->indexOf(tree->getFirstSelected()));
    }
}

void TItemActions::ActionResizeItemExecute() {
    logItemInfo("TForm1.ActionResizeItemExecute");
    if (!form_.treeModel || !form_.tableModel) {
        return;
    }
    TResultViews& views = form_.resultViews();
    TRecoveryDrawGrid* grid = views.NewFileListGrid();
    if (views.PageControlRecover()->currentWidget() == views.TabSheetTable() && grid != nullptr &&
        grid->hasFocus() && form_.currentItem != nullptr) {
        editGridCell(3, std::to_string(form_.currentItem->getSize()));
    }
}

void TItemActions::ActionSkipItemExecute() {
    logItemInfo("TForm1.ActionSkipItemExecute");
    TVolumeItemList items(16);
    form_.mediaSelection().GetSelectionItemList(items);
    for (uint32_t i = 0; i < items.count(); ++i) {
        TVolumeItem* item = items.get(i);
        item->setStatus(SKIPFOREACH, !item->hasStatus(SKIPFOREACH));
    }
    if (TResultTreeView* tree = form_.resultViews().resultTree()) {
        tree->viewport()->update();
    }
    if (TRecoveryDrawGrid* grid = form_.resultViews().NewFileListGrid()) {
        grid->invalidateGrid();
    }
}

void TItemActions::ActionParentFolderExecute() {
    logItemInfo("TForm1.ActionParentFolderExecute");
    TResultTreeView* tree = form_.resultViews().resultTree();
    TResultTreeNode* node = tree != nullptr ? tree->getFirstSelected() : nullptr;
    if (node == nullptr || node->getParent() == nullptr) {
        return;
    }
    TResultTreeNode* parent = node->getParent();
    tree->scrollIntoView(parent);
    tree->selectNode(parent);
    form_.resultViews().resultTreeChange(parent);
}

void TItemActions::ActionPropertiesExecute() {
    logItemInfo("TForm1.ActionPropertiesExecute");
    if (TFormProperties* properties = form_.toolWindows().properties) {
        properties->setRecovery(form_.recovery.get());
        properties->SetItem(form_.currentItem);
    }
}

// ---- Wipe ---------------------------------------------------------------------------------

std::string imageFileBehind(TDisk* disk) {
    for (int step = 0; disk != nullptr && step < 16; ++step) {
        if (const auto* image = dynamic_cast<const TImageDisk*>(disk)) {
            return image->fileName;
        }
        if (const auto* vmdk = dynamic_cast<const TVmdkDisk*>(disk)) {
            return vmdk->fileName;
        }
        TDisk* inner = disk->getInnermostDisk();
        if (inner != nullptr && inner != disk) {
            disk = inner;
        } else if (disk->parentDisk() != nullptr && disk->parentDisk() != disk) {
            disk = disk->parentDisk();
        } else {
            break;
        }
    }
    return "";
}

namespace {

// The image file the items are read from; "" when they lie on a device.
// Images are opened read-only, so nothing found on one can be wiped.
std::string imageFileOf(const TVolumeItemList& items) {
    for (uint32_t i = 0; i < items.count(); ++i) {
        TVolume* volume = items.get(i) != nullptr ? items.get(i)->getVolume() : nullptr;
        if (std::string image = imageFileBehind(volume != nullptr ? volume->getDisk() : nullptr);
            !image.empty()) {
            return image;
        }
    }
    return "";
}

// Why an item cannot be wiped where it lies: kRebuilt for any item of a
// volume that a scan rebuilt (where its items lie is the scan's guess), the
// file system's name for a found item (a deleted or lost entry, or any item
// of a scan's tree) of a reader that cannot overwrite it one by one, and ""
// for an item that can be wiped. Only the FAT and NTFS readers and carved
// files overwrite a found item where it lies.
const std::string kRebuilt = "rebuilt";

std::string unwipeableReason(const TVolumeItem& item) {
    static const std::map<std::string, std::string> kReaders = {
        {"TExFATVolumeItem", "exFAT"},
        {"TEXT2VolumeItem", "ext2/ext3"},
        {"THFSVolumeItem", "HFS+"},
        {"TISOVolumeItem", "ISO 9660"},
    };
    const TVolume* volume = item.getVolume();
    const bool rebuilt = volume != nullptr && volume->hasFlags(flag_fsreconstructed);
    const auto reader = kReaders.find(item.ClassName());
    if (reader == kReaders.end()) {
        return rebuilt ? kRebuilt : "";
    }
    // These readers never overwrite a found item: their reason comes first
    // (a scan of theirs may mark the volume it lists as rebuilt).
    bool found = rebuilt;
    for (const TVolumeItem* up = &item; up != nullptr && !found; up = up->getParent()) {
        found = up->hasStatus(DELETED | LOST);
        if (up->hasStatus(IS_FS_ROOT)) {
            break;
        }
    }
    return found ? reader->second : "";
}

// Why some of the chosen items cannot be wiped, "" when all can; counts how
// many items that is.
std::string unwipeableText(const TVolumeItemList& items, uint32_t& count) {
    std::vector<std::string> names;
    bool rebuilt = false;
    count = 0;
    for (uint32_t i = 0; i < items.count(); ++i) {
        const std::string reason = items.get(i) != nullptr ? unwipeableReason(*items.get(i)) : "";
        if (reason.empty()) {
            continue;
        }
        ++count;
        if (reason == kRebuilt) {
            rebuilt = true;
        } else if (std::find(names.begin(), names.end(), reason) == names.end()) {
            names.push_back(reason);
        }
    }
    std::string joined;
    for (const std::string& name : names) {
        joined += (joined.empty() ? "" : ", ") + name;
    }
    std::string text = rebuilt ? kv::tr("other_wipenotrebuilt") : "";
    if (!joined.empty()) {
        text += (text.empty() ? "" : " ") + trFmt("other_wipenotonebyone", joined);
    }
    return text;
}

// What the user can do instead to make such files unrecoverable, naming only
// the tools the current settings let them reach and the way there; empty
// when none is.
std::string wipeAdvice(const TForm1& form) {
    const TScanTypeSet allowed = form.recovery ? form.recovery->AllowedScanTypes : 0;
    const bool diskTools = cfgBool("main", "visibleScanDiskTools", false) &&
                           cfgBool("main", "enableScanDiskTools", true) &&
                           (allowed & scanTypeBit(scanDiskTools)) != 0;
    const bool wipeDisk = cfgBool("main", "actionWipeDiskVisible", true);
    const bool cleanUp = cfgBool("main", "actionCleanUpDiskVisible", true);
    if (diskTools && (wipeDisk || cleanUp)) {
        return kv::tr(wipeDisk && cleanUp ? "other_wipeadvice_disktools"
                      : cleanUp           ? "other_wipeadvice_disktools_cleanup"
                                          : "other_wipeadvice_disktools_wipe");
    }
    if (!wipeDisk) {
        return "";
    }
    if (form.expertMode) {
        return kv::tr("other_wipeadvice_expert");
    }
    // Expert mode is switched on in the options window's View page.
    if (cfgBool("main", "actionOptionsVisible", true) &&
        cfgBool("optionsform", "TabSheetViewOptVisible", true)) {
        return kv::tr("other_wipeadvice_enableexpert");
    }
    return "";
}

}  // namespace

void TItemActions::ActionWipeItemExecute() {
    logItemInfo("TForm1.ActionWipeItemExecute");
    if (!form_.recovery) {
        return;
    }
    TRecovery& engine = *form_.recovery;
    if (engine.getAnalyseVolume() == nullptr) {
        globalLogger().LogFmt(
            TLogLevel::ERROR,
            "TForm1.ActionItemWipeExecute: Volume \"%s\" is not a TVolume. Exiting wipe.", "");
        return;
    }
    TVolumeItemList items(16);
    form_.mediaSelection().GetSelectionItemList(items);
    if (items.count() == 0) {
        return;
    }
    // Said before the question: after a yes the wipe could only fail.
    if (const std::string image = imageFileOf(items); !image.empty()) {
        globalLogger().LogFmt(TLogLevel::INFO, "wipe refused: the items lie on the image file %s",
                              image);
        QuestionDlg(kv::tr("gui_Warning"), trFmt("other_wipeimage", image), TMsgDlgType::mtWarning,
                    {{mrOk, kv::tr("gui_OK")}});
        return;
    }
    // Found items of readers that cannot overwrite them one by one: said
    // before the question when nothing else is chosen, and in the end
    // message otherwise.
    uint32_t unwipeable = 0;
    std::string note = unwipeableText(items, unwipeable);
    if (unwipeable > 0) {
        if (const std::string advice = wipeAdvice(form_); !advice.empty()) {
            note += " " + advice;
        }
    }
    if (unwipeable > 0 && unwipeable == items.count()) {
        globalLogger().LogFmt(TLogLevel::INFO,
                              "wipe refused: %d chosen items cannot be wiped one by one",
                              static_cast<int64_t>(unwipeable));
        QuestionDlg(kv::tr("gui_Information"), note, TMsgDlgType::mtInformation,
                    {{mrOk, kv::tr("gui_OK")}});
        return;
    }
    if (QuestionDlg(kv::tr("gui_Warning"), kv::tr("other_wipeconfirmation"), TMsgDlgType::mtWarning,
                    {{mrYes, kv::tr("gui_Yes")}, {mrNo, kv::tr("gui_No")}}) != mrYes) {
        return;
    }
    form_.wizard().PageControlWizardNavigation()->setCurrentWidget(
        form_.wizard().TabSheetWizardBlank());
    prepareProgress("tb_wipe", "other_wipingfiles");
    form_.enableControls(false);

    TWipeParams& params = *engine.getWipeParams();
    const std::string company = cfgString("about", "company", "");
    params.ReportHeader = company + ", " + kv::tr("wipe_reportheader");
    params.ReportFooter = trFmt("about_copyright", cfgString("about", "year", "") + " " + company);
    auto report = std::make_unique<TMemoryStream>();
    params.ReportStream = report.get();
    // The report stream lives for this wipe only.
    struct TForget {
        TWipeParams& params;
        ~TForget() { params.ReportStream = nullptr; }
    } forget{params};

    // The wipe frees what it wiped (a folder's children at once, the listed
    // items afterwards): no window may still read one.
    form_.resultViews().itemsGoing(items);
    form_.setWipeNote(note);
    engine.startWipe(items);
    form_.waitForOperation();
    globalLogger().LogFmt(TLogLevel::INFO,
                          "TForm1.ActionWipeItemExecute: finished. CreateReport=%d",
                          params.CreateReport ? 1 : 0);
    ReInitAndUpdateSelectedItems();
    if (params.CreateReport) {
        if (TFormWipeReport* window = form_.toolWindows().wipeReport) {
            window->ShowModalReport(*report, params.ReportDate);
        }
    }
}

void TItemActions::ReInitAndUpdateSelectedItems() {
    logItemInfo("TForm1.ReInitAndUpdateSelectedItems");
    TResultViews& views = form_.resultViews();
    TResultTreeView* tree = views.resultTree();
    TResultTreeNode* node = tree != nullptr ? tree->getFirstSelected() : nullptr;
    TVolumeItem* folder = views.getNodeItem(node);
    TVolumeItemList items(16);
    form_.mediaSelection().GetSelectionItemList(items);
    // The list and the current item let go of what is about to be freed.
    form_.setTableModel(nullptr);
    for (uint32_t i = 0; i < items.count(); ++i) {
        TVolumeItem* item = items.get(i);
        if (!item->hasStatus(WIPED) || item->getParent() == nullptr) {
            continue;
        }
        if (item == folder && node != nullptr) {
            node = node->getParent();
            folder = views.getNodeItem(node);
        }
        item->getParent()->removeChild(item);
    }
    if (folder != nullptr) {
        form_.setTableModel(std::make_unique<TVolumeTableModel>(form_.recovery.get(), folder,
                                                                views.ImageListRecoveryItem()));
        form_.setCurrItem(folder);
    }
    if (node != nullptr && tree != nullptr) {
        tree->model()->resetNode(node);
        tree->model()->initializeNode(node);
    }
}

// ---- Selection and search -------------------------------------------------------------------

void TItemActions::ActionSelectAllExecute() {
    logItemInfo("TForm1.ActionSelectAllExecute");
    TResultViews& views = form_.resultViews();
    const QWidget* tab = views.PageControlRecover()->currentWidget();
    if (tab == views.TabSheetThumbnails() && views.thumbBrowser() != nullptr) {
        views.thumbBrowser()->setAllSelected(true);
    } else if (tab == views.TabSheetTable() && views.NewFileListGrid() != nullptr) {
        views.NewFileListGrid()->setAllSelected(true, true);
    }
    form_.UpdateActionStatus();
}

void TItemActions::ActionSearchExecute() {
    const std::string text = form_.EditSearch->text().toStdString();
    globalLogger().LogFmt(TLogLevel::INFO, "TForm1.ActionSearchExecute (%s)", text);
    form_.TimerSearchKeyword->stop();
    if (text.size() <= 2) {
        globalLogger().Log(TLogLevel::WARNING, "keyword too short");
        return;
    }
    if (!form_.recovery || form_.recovery->getRootItem() == nullptr) {
        return;
    }
    prepareProgress("tb_search", "other_searchingitems");
    form_.enableControls(false);
    form_.recovery->setOption(form_.actions().action("ActionFuzzySearch")->isChecked(),
                              ropt_FuzzySearch);
    // The search empties the results folder and moves the hits into it:
    // the list must not be reading that folder meanwhile.
    form_.setTableModel(nullptr);
    form_.recovery->startSearchItems(text);
    form_.waitForOperation();
}

void TItemActions::searchFinished() {
    TResultViews& views = form_.resultViews();
    TResultTreeView* tree = views.resultTree();
    TResultTreeNode* top = tree != nullptr ? tree->model()->getFirstTopNode() : nullptr;
    if (top == nullptr || !form_.recovery) {
        return;
    }
    for (int i = 0; i < top->getChildCount(); ++i) {
        tree->collapse(tree->model()->indexOf(top->getChild(i)));
    }
    QCoreApplication::processEvents();
    TResultTreeNode* results = views.findChildNodeOfItem(top, form_.recovery->SearchResultsFolder);
    if (results == nullptr) {
        globalLogger().Log(TLogLevel::ERROR,
                           "TForm1.RecoveryThreadFinished error retrieving search node");
        return;
    }
    // The search emptied and refilled the folder while the tree showed what
    // it had read before: its text (with the count) and children are read
    // again, so the count matches the rows listed.
    tree->model()->resetNode(results);
    tree->scrollIntoView(results);
    tree->selectNode(results);
    views.resultTreeChange(results);
}

void TItemActions::ActionFuzzySearchExecute() {
    // The action is checkable: triggering it has turned the option over.
    globalLogger().LogFmt(TLogLevel::INFO, "TForm1.ActionFuzzySearchExecute: %d",
                          form_.actions().action("ActionFuzzySearch")->isChecked() ? 1 : 0);
}

// ---- Reports ------------------------------------------------------------------------------

std::string TItemActions::reportTitle(bool html) const {
    const std::string date = LocaleDateTimeText(QDateTime::currentDateTime());
    const std::string caption = form_.windowTitle().toStdString();
    if (html) {
        return EscapeHtml(trFmt("report_on_date", date)) + "<br>" + EscapeHtml(caption);
    }
    return trFmt("report_on_date", date) + "\r\n" + caption;
}

void TItemActions::CreateFolderReport(TTextReaderWriter& writer, bool html) {
    form_.wizard().PageControlWizardNavigation()->setCurrentWidget(
        form_.wizard().TabSheetWizardBlank());
    globalLogger().LogFmt(TLogLevel::INFO, "TForm1.CreateFolderReport: htmlOrText=%d",
                          html ? 1 : 0);
    auto report = std::make_unique<TCreateFolderReportRecoveryThread::TReport>();
    form_.mediaSelection().GetSelectionItemList(report->items);
    if (report->items.count() == 0 || !form_.recovery) {
        form_.wizard().PageControlWizardNavigation()->setCurrentWidget(
            form_.wizard().TabSheetWizardNavigation());
        return;
    }
    prepareProgress("tb_save", "other_addingtoreport");
    form_.enableControls(false);
    form_.recovery->setOption(cfgBool("save", "useOverallSize", true), ropt_UseOverallSize);
    report->writer = &writer;
    report->title = reportTitle(html);
    report->footer = trFmt("about_copyright", cfgString("about", "year", "") + " " +
                                                  cfgString("about", "company", ""));
    report->html = html;
    TRecovery* engine = form_.recovery.get();
    engine->startRecoveryThread([engine, &report] {
        return TCreateFolderReportRecoveryThread::create(engine, std::move(report));
    });
    form_.waitForOperation();
}

void TItemActions::ActionSaveFolderReportExecute() {
    logItemInfo("TForm1.ActionSaveFolderReportExecute");
    std::optional<std::string> chosen;
    if (reportFileHook) {
        chosen = reportFileHook("report.html");
    } else {
        QFileDialog dialog(&form_, QString::fromStdString(kv::tr("report_choosename")));
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setDefaultSuffix(QStringLiteral("html"));
        dialog.selectFile(QStringLiteral("report.html"));
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
            chosen = dialog.selectedFiles().front().toStdString();
        }
    }
    if (!chosen || chosen->empty()) {
        return;
    }
    TTextReaderWriter writer(*chosen, fmCreate);
    if (writer.OpenFailed()) {
        globalLogger().LogFmt(TLogLevel::ERROR, "TTextReaderWriter.CreationError, filename=%s",
                              *chosen);
        return;
    }
    CreateFolderReport(writer, true);
}

void TItemActions::ActionAddToScanReportExecute() {
    logItemInfo("TForm1.ActionAddToScanReportExecute");
    try {
        if (globalLogger().FindSinkByClassName("TTextFileLogSink") == nullptr) {
            return;
        }
        // The report is written into memory on the worker thread and goes
        // to the log as one message: the log file's writer is the logger's
        // alone.
        TMemoryStream memory;
        {
            TTextReaderWriter writer(memory);
            if (writer.OpenFailed()) {
                globalLogger().Log(TLogLevel::ERROR, "logger.TextReaderWriter.CreationError!");
                return;
            }
            CreateFolderReport(writer, false);
        }
        std::string text(reinterpret_cast<const char*>(memory.Memory()),
                         static_cast<size_t>(memory.Size()));
        QString lines = QString::fromStdString(text);
        lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        if (!lines.trimmed().isEmpty()) {
            globalLogger().Log(TLogLevel::REPORT, lines.toStdString());
        }
    } catch (...) {
        // The scan report is an extra: nothing of it may disturb the window.
    }
}

void TItemActions::ActionViewScanReportExecute() {
    logItemInfo("TForm1.ActionViewScanReportExecute");
    TFormReport* window = form_.toolWindows().report;
    if (window == nullptr) {
        return;
    }
    globalLogger().FlushFileSinks();
    const auto* sink = dynamic_cast<const TTextFileLogSink*>(
        globalLogger().FindSinkByClassName("TTextFileLogSink"));
    if (sink != nullptr) {
        window->ShowReport(sink->fileName());
    }
}

}  // namespace kv

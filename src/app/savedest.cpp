// The main window's side of saving: the tests of a destination path, the
// temporary folder at shut-down, the disks and volumes offered as a
// destination, the proposed folder, its checks and creation, the destination
// dialog and the Save actions.
#include "app/savedest.h"

#include <unistd.h>

#include <QAction>
#include <QFrame>
#include <QIcon>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/appconfig.h"
#include "app/folderdialog.h"
#include "app/layouthelpers.h"
#include "app/main.h"
#include "app/mediasel.h"
#include "app/progressfrm.h"
#include "app/questiondlg.h"
#include "app/resultviews.h"
#include "app/scenarios.h"
#include "app/wizard.h"
#include "app/wizardhelpers.h"
#include "disks/diskmanager.h"
#include "disks/disks.h"
#include "disks/imagedisk.h"
#include "engine/params.h"
#include "engine/savefolders.h"
#include "engine/savepath.h"
#include "engine/volumes.h"
#include "foundation/config.h"
#include "foundation/environment.h"
#include "foundation/format.h"
#include "foundation/generalutils.h"
#include "foundation/lang.h"
#include "foundation/logging.h"
#include "foundation/unicodestream.h"
#include "foundation_gui/launchers.h"
#include "foundation_gui/pictures.h"
#include "views/treelistview.h"

namespace kv {

using namespace layout;
using wizard::picture;
using wizard::qtr;

namespace {

// Pictures of ImageListVolumeTypes.
constexpr int kImageVolume = 0;
// updateDiskTreeSaveVol stores these numbers in a row's ImageIndex, so they have to follow the
// order of the pictures in the list.
constexpr int kImageHardDisk = 1;
constexpr int kImageVolumeLost = 2;
constexpr int kImageCD = 3;
constexpr int kImageRemovable = 4;

// Fixes the level at INFO for the progress lines here. Arguments may be std::string as they stand:
// callers hand whole strings to %s and turn a bool into 1 or 0 for %d.
template <typename... A>
void logSaveDestInfo(const char* format, const A&... args) {
    globalLogger().LogFmt(TLogLevel::INFO, format, args...);
}

// Whether files can be written into the folder, which is made when missing;
// the system's reason when not (a read-only volume, no permission).
bool folderWritable(const std::string& folder, std::string& reason) {
    // Made as a save makes its destination: run as root on a user's behalf,
    // the folders made are that user's.
    if (!OpenSaveDestination(folder, true)) {
        // errno is read straight after the failing call, since a later call, even a log line, may
        // overwrite it.
        reason = std::strerror(errno);
        return false;
    }
    // Being able to open a folder does not mean files can be made in it, hence this second test:
    // W_OK to add entries, X_OK to reach them by name. On a read-only volume access fails for root
    // too, so the user gets the reason here and not in the middle of a save.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    return true;
}

// Takes a text that is already translated, while the caption is a translation key. OK is the
// single button, so the dialog's answer is not looked at.
void showText(const std::string& text, TMsgDlgType type, const char* captionKey) {
    QuestionDlg(kv::tr(captionKey), text, type, {{mrOk, kv::tr("gui_OK")}});
}

// For fixed messages known by their key; texts with names filled in go to showText directly.
void showMessage(const char* key, TMsgDlgType type, const char* captionKey) {
    showText(kv::tr(key), type, captionKey);
}

// Adds the slash when the path lacks one: "/media/x" becomes "/media/x/", and "/media/x/" stays.
// An empty path becomes "/", the root, so a caller with a path that may be empty has to test that
// first.
std::string withTrailingDelimiter(std::string path) {
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    return path;
}

// Strips repeated slashes as well, "/media/x//" giving "/media/x". The size test keeps "/" whole,
// as an empty path would no longer mean the root.
std::string withoutTrailingDelimiter(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// The chosen folder when it exists, else the nearest folder above it that
// does: where the dialog opens again after a refusal.
std::string nearestFolder(std::string path) {
    // Cuts one name off the end per pass. With just "/mnt" present, "/mnt/a/b" goes to "/mnt/a"
    // and then "/mnt". The tests for an empty path and for "/" guarantee an end even if no folder
    // is found to exist.
    while (!path.empty() && path != "/" && !DirectoryExistsUNC(path)) {
        const size_t slash = path.rfind('/');
        // A slash at position 0 is kept, so "/new" leads to "/" and not to an empty path. A
        // relative name without a slash leads to the empty path, which callers take as no starting
        // folder.
        path = slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
    }
    return path;
}

// The disks a save never goes to: images and RAID sets (read from files or
// other disks) and the simulated disks of the test mode.
bool isExcludedDiskClass(const TDisk* disk) {
    // The cast also catches classes derived from TImageDisk, which the comparison by exact name
    // below would miss.
    if (dynamic_cast<const TImageDisk*>(disk) != nullptr) {
        return true;
    }
    // These strings must equal what getDiskClassName returns, letter for letter: a disk class
    // renamed without a change here would show up as a destination.
    const std::string kind = getDiskClassName(disk);
    return kind == "TImageDisk" || kind == "TRAIDDisk" || kind == "TFileSystemSimDisk" ||
           kind == "TRAIDSimulatorDisk";
}

// Pads to two places, 7 giving "07" and 12 giving "12"; a larger number is not cut.
std::string twoDigits(int value) {
    return (value < 10 ? "0" : "") + std::to_string(value);
}

// The local time written with a date-time format of the settings:
// d dd ddd dddd (day, names), m mm mmm mmmm (month, names; minutes right
// after an hour), yy yyyy, h hh, n nn, s ss, z zzz, and quoted texts; other
// characters as they are. Letters count without regard to case.
std::string formatDateTime(const std::string& format, const std::tm& t) {
    // The order of the four tables is that of std::tm, where tm_wday 0 is Sunday and tm_mon 0 is
    // January. The names stay English whatever language the program shows.
    static const char* const shortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const longDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                           "Thursday", "Friday", "Saturday"};
    static const char* const shortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    static const char* const longMonths[] = {"January",   "February", "March",    "April",
                                             "May",       "June",     "July",     "August",
                                             "September", "October",  "November", "December"};
    std::string out;
    // Lets "m" mean minutes after an hour. An "h" run sets it, separators and quoted texts leave
    // it alone, and the next run of another letter clears it.
    bool afterHour = false;
    size_t i = 0;
    // Each pass takes one quoted text or one run of the same letter. With "MM-DD-YYYY hh-nn-ss", 5
    // March 2024 at 14:07:09 becomes "03-05-2024 14-07-09".
    while (i < format.size()) {
        const char c = format[i];
        if (c == '"' || c == '\'') {
            // The text ends at the next quote of the same kind, so an apostrophe may stand inside
            // double quotes. Without a closing quote the rest of the format is taken as text; a
            // quote in the last position adds nothing.
            const size_t end = format.find(c, i + 1);
            const size_t stop = end == std::string::npos ? format.size() : end;
            out += format.substr(i + 1, stop - i - 1);
            i = stop == format.size() ? stop : stop + 1;
            continue;
        }
        // The cast to unsigned char is required: std::tolower is undefined for the negative values
        // a char may have in non-ASCII text.
        const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t run = 1;
        // Upper and lower case count together, so "Mmmm" is one run of four. The length of the run
        // picks the form written below.
        while (i + run < format.size() &&
               std::tolower(static_cast<unsigned char>(format[i + run])) == lower) {
            ++run;
        }
        switch (lower) {
            case 'y':
                // tm_year counts from 1900: for 2024 it is 124, and 124 % 100 gives "24" for one
                // or two letters, while 124 + 1900 gives "2024" for three or more.
                out += run <= 2 ? twoDigits(t.tm_year % 100) : std::to_string(t.tm_year + 1900);
                break;
            case 'm':
                // "hh:mm" gives minutes, but "mm" at the start of a format gives the month. Three
                // or more letters mean the month's name even after an hour.
                if (afterHour && run <= 2) {
                    out += run == 1 ? std::to_string(t.tm_min) : twoDigits(t.tm_min);
                } else if (run == 1) {
                    // tm_mon runs from 0 to 11, so one is added for the number, while the name
                    // tables below take it as it is.
                    out += std::to_string(t.tm_mon + 1);
                } else if (run == 2) {
                    out += twoDigits(t.tm_mon + 1);
                } else {
                    out += run == 3 ? shortMonths[t.tm_mon] : longMonths[t.tm_mon];
                }
                break;
            case 'd':
                if (run <= 2) {
                    // One or two letters give the day of the month, 5 or 05; three give the short
                    // weekday and four or more the long one.
                    out += run == 1 ? std::to_string(t.tm_mday) : twoDigits(t.tm_mday);
                } else {
                    out += run == 3 ? shortDays[t.tm_wday] : longDays[t.tm_wday];
                }
                break;
            case 'h':
                out += run == 1 ? std::to_string(t.tm_hour) : twoDigits(t.tm_hour);
                break;
            case 'n':
                out += run == 1 ? std::to_string(t.tm_min) : twoDigits(t.tm_min);
                break;
            case 's':
                out += run == 1 ? std::to_string(t.tm_sec) : twoDigits(t.tm_sec);
                break;
            case 'z':
                out += run < 3 ? "0" : "000";  // the clock is read in whole seconds
                break;
            default:
                out.append(run, c);
                break;
        }
        if (lower == 'h') {
            // In "hh:mm:mm" the colon is no letter and keeps the flag, the first "mm" is written
            // as minutes and then clears it, and the second "mm" is the month.
            afterHour = true;
        } else if (std::isalpha(static_cast<unsigned char>(lower))) {
            afterHour = false;
        }
        i += run;
    }
    return out;
}

// The real folder dialog: shown until it is accepted or cancelled.
std::optional<std::string> runFolderDialog(QWidget* parent,
                                           const TSaveDestination::TSaveDialogRequest& r) {
    // An empty starting folder is not passed on, which leaves the choice of the first folder to
    // the dialog. A cancelled dialog gives nullopt, which the callers' loops take as the sign to
    // stop.
    TFolderDialog dialog(parent, QString::fromStdString(r.title));
    if (!r.folder.empty()) {
        dialog.setDirectory(QString::fromStdString(r.folder));
    }
    if (dialog.exec() != QDialog::Accepted) {
        return std::nullopt;
    }
    return dialog.chosen();
}

}  // namespace

// ---- Save-path safety --------------------------------------------------------------

// ---- Layout ------------------------------------------------------------------------

TSaveDestination::TSaveDestination(TForm1& form) : form_(form) {
    // The first call queues bindSaveActions, which uses the three actions together. It runs from
    // the event loop, after this constructor has set the other two members; called directly it
    // would find them unset.
    ActionSave_ = makeSaveAction("ActionSave", &TSaveDestination::ActionSaveExecute);
    ActionSaveOpenFP_ =
        makeSaveAction("ActionSaveOpenFP", &TSaveDestination::ActionSaveOpenFPExecute);
    ActionRefreshDiskTree_ =
        makeSaveAction("ActionRefreshDiskTree", &TSaveDestination::ActionrefreshdiskTreeExecute);
}

void TSaveDestination::buildLayout(QWidget* saveVolumePage) {
    // Save volume: the list of destinations and the folder chosen on it.
    Panel5_ = panelOn(saveVolumePage, "Panel5");
    {
        auto* column = new QVBoxLayout(Panel5_);
        column->setContentsMargins(10, 10, 10, 10);
        // This layout and the path layout further down start without a parent. column->addLayout
        // takes them over, and column itself belongs to Panel5_, so none of them is deleted by
        // hand.
        auto* top = new QHBoxLayout;
        ImageSelectSaveVol_ = named<QLabel>("ImageSelectSaveVol", Panel5_);
        LabelWizardSelectSaveVolAvailDisks_ =
            named<QLabel>("LabelWizardSelectSaveVolAvailDisks", Panel5_);
        setBold(LabelWizardSelectSaveVolAvailDisks_, 12);
        top->addWidget(ImageSelectSaveVol_);
        top->addWidget(LabelWizardSelectSaveVolAvailDisks_, 1);
        PanelWizardSelectSaveVol_ = named<QFrame>("PanelWizardSelectSaveVol", Panel5_);
        columnOf(PanelWizardSelectSaveVol_);
        auto* path = new QHBoxLayout;
        LabelWizardSelectSaveVolPath_ = named<QLabel>("LabelWizardSelectSaveVolPath", Panel5_);
        EditSaveVolPath_ = named<QLineEdit>("EditSaveVolPath", Panel5_);
        ButtonUserDefinedSavePath_ = named<QPushButton>("ButtonUserDefinedSavePath", Panel5_);
        path->addWidget(LabelWizardSelectSaveVolPath_);
        path->addWidget(EditSaveVolPath_, 1);
        path->addWidget(ButtonUserDefinedSavePath_);
        column->addLayout(top);
        // The stretch of 1 gives the spare height to the list of destinations; the heading and the
        // path line keep their own height.
        column->addWidget(PanelWizardSelectSaveVol_, 1);
        column->addLayout(path);
    }
}

void TSaveDestination::initSaveVolumePage() {
    // Needs the controls buildLayout has made. The texts, the tree and the handlers are added here
    // because they depend on the translations, the engine and the media selection.
    LabelWizardSelectSaveVolAvailDisks_->setText(qtr("wiz_savevol_availdisk"));
    LabelWizardSelectSaveVolPath_->setText(qtr("wiz_savevol_path"));
    ButtonUserDefinedSavePath_->setText(qtr("wiz_savevol_btnsavepath"));
    // Starts with the folder the engine holds, or empty while there is no engine.
    EditSaveVolPath_->setText(
        QString::fromStdString(form_.recovery ? form_.recovery->FSaveFolder : ""));
    saveVolumeTree_ =
        form_.mediaSelection().createDiskList(PanelWizardSelectSaveVol_, "saveVolumeTree");
    // A selection fills in the proposed folder and a double click also moves the wizard on, so the
    // two are handled apart.
    saveVolumeTree_->OnSelect = [this](TTreeListView* sender, TTreeListItem* item) {
        SaveVolTreeListViewClick(sender, item);
    };
    saveVolumeTree_->OnDblClick = [this](TTreeListView* sender) {
        SaveVolTreeListViewDblkClick(sender);
    };
    connect(ButtonUserDefinedSavePath_, &QPushButton::clicked, this,
            [this] { ButtonUserDefinedSavePathClick(ButtonUserDefinedSavePath_); });
    // Continue on the page follows the folder the user types.
    connect(EditSaveVolPath_, &QLineEdit::textEdited, this, [this] {
        // Qt raises textEdited for typing but not for setText. Code that sets the field, such as
        // SaveVolTreeListViewClick, therefore calls updateWizardNavControls itself. The page test
        // keeps an edit from changing the navigation while another page shows.
        if (form_.wizard().PageControlWizardContent()->currentWidget() ==
            form_.wizard().TabSheetWizardSelectSaveVol()) {
            form_.wizard().updateWizardNavControls();
        }
    });
    picture(ImageSelectSaveVol_, "wiz_SelectSaveVol");
}

// Tells whether a save to the path stays clear of the medium being recovered from. Without an
// engine or a chosen medium there is nothing to protect and the answer is true. The page's list,
// the folder button and destinationRefusal rely on this one test, so a change here reaches them
// all.
bool TSaveDestination::isSavingPathSafe(const std::string& path) {
    logSaveDestInfo("isSavingPathSafe: %s", path);
    bool result = true;
    TDisk* disk = form_.recovery ? form_.recovery->getDisk() : nullptr;
    if (disk == nullptr) {
        return result;
    }
    // The mount point is read for the log; the verdict comes from IsSavePathSafe, which gets the
    // disk itself.
    const std::string mountPoint = disk->getMountPoint();
    logSaveDestInfo("disk mountpoint: %s", mountPoint);
    logSaveDestInfo("destpath: %s", path);
    result = IsSavePathSafe(path, disk, savePathProbe);
    logSaveDestInfo("safe=%d", result ? 1 : 0);
    return result;
}

// Finds the volume the system runs from, then asks whether the path lies on it. The device decides
// where it can be told, and the mount point's text where it cannot. Without a disk list or a
// system volume the answer is false.
bool TSaveDestination::isSavingPathOnOSVol(const std::string& path) {
    logSaveDestInfo("isSavingPathOnOSVol: %s ", path);
    bool result = false;
    TDisk* systemVolume = nullptr;
    if (form_.disks()) {
        systemVolume = form_.disks()->forEachDisk(
            [](TDisk* disk, void*) {
                // Returning false ends the walk, and forEachDisk hands back the disk it ended on.
                // Whole disks are passed over here, as isSavingPathOnOSDisk deals with them.
                return !(disk->isSystemVolume() && !disk->isWholePhysicalDisk());
            },
            nullptr);
    }
    if (systemVolume != nullptr) {
        TSavePathChecker checker(savePathProbe);
        const std::string device = KernelNameOfDevicePath(systemVolume->getDevicePath());
        // Three outcomes: on the device, not on it, or unknown. An empty device name counts as
        // unknown, so it leads to the comparison by mount point and is not taken as a no.
        const std::optional<bool> onVolume =
            device.empty() ? std::nullopt : checker.liesOnDevice(path, device);
        if (onVolume.has_value()) {
            result = *onVolume;
        } else if (!systemVolume->getMountPoint().empty()) {
            // Comparing text is the weaker test: with the system volume at "/" any absolute path
            // begins with its mount point, even one on another mounted volume. It is therefore
            // kept for the unknown case.
            result = PathBeginsWithMountPoint(path, systemVolume->getMountPoint());
        }
    }
    logSaveDestInfo("result=%d", result ? 1 : 0);
    return result;
}

// Wider than isSavingPathOnOSVol: a path on any partition of the system's physical disk counts,
// not just one on the system volume itself.
bool TSaveDestination::isSavingPathOnOSDisk(const std::string& path) {
    logSaveDestInfo("isSavingPathOnOSDisk: %s ", path);
    bool result = false;
    TSavePathChecker checker(savePathProbe);
    // A volume of the disk holds the path: by device, or, where the device
    // cannot be told, by the volume's mount point.
    const auto holds = [&](TDisk* volume) {
        // A definite no from the device test is returned as it is; the mount point is asked only
        // when there is no answer, for the same reason as in isSavingPathOnOSVol.
        const std::string device = KernelNameOfDevicePath(volume->getDevicePath());
        const std::optional<bool> onDevice =
            device.empty() ? std::nullopt : checker.liesOnDevice(path, device);
        if (onDevice.has_value()) {
            return *onDevice;
        }
        return !volume->getMountPoint().empty() &&
               PathBeginsWithMountPoint(path, volume->getMountPoint());
    };
    // Without a disk list the count is 0, the loop does not run and the answer is false.
    const int count = form_.disks() ? form_.disks()->getDiskCount() : 0;
    for (int i = 0; i < count && !result; ++i) {
        TDisk* disk = form_.disks()->getDisk(i);
        if (disk == nullptr || !disk->isWholePhysicalDisk() || !disk->isSystemVolume()) {
            continue;
        }
        // The disk itself comes first, for a file system that lies straight on it without a
        // partition table; its partitions follow.
        if (holds(disk)) {
            result = true;
            break;
        }
        for (int p = 0; p < disk->getPartitionCount(); ++p) {
            if (holds(disk->getPartition(p))) {
                result = true;
                // Leaves the partition loop only; the loop over the disks ends through its own
                // !result condition.
                break;
            }
        }
    }
    logSaveDestInfo("result=%d", result ? 1 : 0);
    return result;
}

// Removes the engine's temporary folder if that is switched on. It reads the folder's name from
// the engine, so it has to run while form_.recovery still exists.
void TSaveDestination::DeleteTempPath() {
    if (!form_.recovery) {
        return;
    }
    // A value set on the window wins over the configuration, in both directions: an explicit false
    // keeps the folder even when the setting asks for deletion. With neither given, the folder
    // stays.
    const bool active =
        form_.deleteTempPathOnExit().value_or(cfgBool("main", "deleteTempPath", false));
    const std::string folder = form_.recovery->FTempFolder;
    logSaveDestInfo("DeleteTempPath: %s ; active=%d", folder, active ? 1 : 0);
    // The deletion takes a whole folder, so an empty name must not get through to it.
    if (active && !folder.empty() && DirectoryExistsUNC(folder)) {
        DeleteDirectoryUNC(folder);
    }
}

// ---- Actions -----------------------------------------------------------------------

QAction* TSaveDestination::makeSaveAction(const char* name,
                                          void (TSaveDestination::*handler)(QObject*)) {
    // The window is the action's parent and deletes it; the members of this class merely point to
    // it.
    auto* action = new QAction(&form_);
    action->setObjectName(name);
    // With this as the context object, Qt drops the connection when the object goes, so the
    // handler is not called on a dead one. The action is passed on as the sender.
    connect(action, &QAction::triggered, this,
            [this, handler, action] { (this->*handler)(action); });
    // string_view makes this a comparison of characters; == on two char pointers would compare
    // addresses. Testing for one name queues the binding once, though three actions are made.
    if (std::string_view(name) == "ActionSave") {
        // The tool buttons are made after the actions: bound once the event
        // loop runs, before the user can press them.
        QMetaObject::invokeMethod(
            this, [this] { bindSaveActions(); }, Qt::QueuedConnection);
    }
    return action;
}

void TSaveDestination::bindSaveActions() {
    // Captions, hints, shortcuts and pictures, as every place that shows the
    // action shows them.
    struct TActionLook {
        QAction* action;
        const char* caption;
        const char* hint;
        QKeySequence shortcut;
        const char* picture;
    };
    // A null caption or picture means that the action gets none. The hint has no such test and
    // must be given for each row.
    const TActionLook looks[] = {
        {ActionSave_, "action_save", "hint_save", QKeySequence(Qt::CTRL | Qt::Key_S), "tb_save"},
        {ActionSaveOpenFP_, nullptr, "hint_saveopen", QKeySequence(Qt::CTRL | Qt::Key_O), nullptr},
        {ActionRefreshDiskTree_, "action_refreshdiskTree", "hint_refreshdiskTree", QKeySequence(),
         "tb_refresh"},
    };
    for (const TActionLook& look : looks) {
        if (look.caption != nullptr) {
            look.action->setText(QString::fromStdString(kv::tr(look.caption)));
        }
        look.action->setToolTip(QString::fromStdString(kv::tr(look.hint)));
        look.action->setShortcut(look.shortcut);
        if (look.picture != nullptr) {
            // If the picture cannot be loaded the action keeps its text and works without an icon.
            if (std::optional<QPixmap> picture = LoadPNG1(look.picture)) {
                look.action->setIcon(QIcon(*picture));
            }
        }
    }
    // A button that already has a default action keeps it, so running this again does not replace
    // a binding made elsewhere. Buttons that were not made are skipped.
    const auto bind = [](QToolButton* button, QAction* action) {
        if (button != nullptr && action != nullptr && button->defaultAction() == nullptr) {
            button->setDefaultAction(action);
        }
    };
    bind(form_.ToolButtonSave, ActionSave_);
    bind(form_.ToolButtonRefreshDiskList, ActionRefreshDiskTree_);
}

// form_.saveDisk is a bare pointer that may outlast its disk. The walk compares addresses and does
// not read through the pointer, and it gives the disk back only if the list still holds it, else
// nil. Use this before calling a method on the remembered disk.
TDisk* TSaveDestination::liveSaveDisk() const {
    if (form_.saveDisk == nullptr || !form_.disks()) {
        return nullptr;
    }
    TDisk* const wanted = form_.saveDisk;
    return form_.disks()->forEachDisk([wanted](TDisk* disk, void*) { return disk != wanted; },
                                      nullptr);
}

// ---- The save-volume page ----------------------------------------------------------

void TSaveDestination::updateDiskTreeSaveVol() {
    // Rebuilds the offered destinations: a row for each disk or separate volume, with the usable
    // partitions below. The folder in the field belonged to a row of the old list, so it is
    // cleared even when there is no tree yet.
    EditSaveVolPath_->clear();
    if (saveVolumeTree_ == nullptr) {
        return;
    }
    // Pairs with EndUpdate at the end. The loops between skip entries with continue; a return
    // added there would leave the tree in its updating state.
    saveVolumeTree_->BeginUpdate();
    saveVolumeTree_->Items().Clear();
    // The medium is recognised by its name below, and by isSavingPathSafe where a mount point is
    // known. With no medium chosen those tests are left out.
    TDisk* const medium = form_.recovery ? form_.recovery->getDisk() : nullptr;
    const std::string mediumName = medium ? medium->getName() : std::string();
    const bool showFixed = cfgBool("media", "showFixed", true);
    const int count = form_.disks() ? form_.disks()->getDiskCount() : 0;
    for (int i = 0; i < count; ++i) {
        TDisk* disk = form_.disks()->getDisk(i);
        if (disk == nullptr || (medium != nullptr && disk->getName() == mediumName) ||
            isExcludedDiskClass(disk) || disk->isLost() ||
            (disk->getDiskType() == TDiskType::Fixed && !showFixed)) {
            // Skipping a disk here also skips its partitions, so a medium that is a whole disk
            // takes its partitions off the list. If the medium is one partition, its disk stays
            // and the inner loop sorts out the partitions.
            continue;
        }
        const bool whole = disk->isWholePhysicalDisk();
        // A volume listed on its own is a destination like a partition: the
        // medium's own volume is not offered.
        if (!whole && medium != nullptr && !disk->getMountPoint().empty() &&
            !isSavingPathSafe(disk->getMountPoint())) {
            continue;
        }
        TTreeListItem* row = saveVolumeTree_->Items().Add(disk->getName());
        // The row points to the disk without owning it. SaveVolTreeListViewClick casts it back to
        // TDisk, so nothing else may be stored here, and the rows must be rebuilt once the disks
        // are freed.
        row->Data = disk;
        row->SetRecordItemText(1, kv::tr(whole ? "vol_disk" : "vol_volume"));
        row->SetRecordItemText(2, FormatByteSize(static_cast<uint64_t>(disk->getSize())));
        switch (disk->getDiskType()) {
            case TDiskType::Removable:
                row->ImageIndex = kImageRemovable;
                break;
            case TDiskType::CD_DVD:
                row->ImageIndex = kImageCD;
                break;
            default:
                row->ImageIndex = kImageHardDisk;
                break;
        }
        for (int p = 0; p < disk->getPartitionCount(); ++p) {
            TDisk* partition = disk->getPartition(p);
            // A partition needs both a mount point, where the folder is made, and a device path.
            // SaveVolTreeListViewClick asks for the same two, so a change to one test belongs in
            // the other as well.
            if (partition == nullptr ||
                (medium != nullptr && !isSavingPathSafe(partition->getMountPoint())) ||
                (medium != nullptr && partition->getName() == mediumName) ||
                isExcludedDiskClass(partition) || partition->getMountPoint().empty() ||
                partition->getDevicePath().empty()) {
                continue;
            }
            TTreeListItem* child = row->SubItems().Add(partition->getName());
            child->Data = partition;
            child->SetRecordItemText(1, kv::tr("vol_volume"));
            child->SetRecordItemText(2,
                                     FormatByteSize(static_cast<uint64_t>(partition->getSize())));
            child->ImageIndex = partition->isLost() ? kImageVolumeLost : kImageVolume;
        }
        // A whole disk cannot be chosen itself and serves as the parent of its volumes; with none
        // left below it, the row goes. A volume listed on its own has no children either and
        // stays, because whole is false.
        if (whole && row->SubItems().Count() == 0) {
            saveVolumeTree_->Items().Delete(saveVolumeTree_->Items().IndexOf(row));
        }
    }
    saveVolumeTree_->EndUpdate();
}

void TSaveDestination::SaveVolTreeListViewClick(QObject* /*sender*/, TTreeListItem* item) {
    // Cleared before any test, so that after each early return below no folder of the row chosen
    // before is left in the field.
    EditSaveVolPath_->clear();
    if (item == nullptr || !item->Selected() || item->Data == nullptr) {
        return;
    }
    TDisk* disk = static_cast<TDisk*>(item->Data);
    // Remembered for later use by liveSaveDisk, which checks that the disk is still listed; the
    // folder dialogs then open at its mount point.
    form_.saveDisk = disk;
    const std::string mountPoint = disk->getMountPoint();
    const std::string devicePath = disk->getDevicePath();
    logSaveDestInfo(
        "TForm1.SaveVolumeTreeListViewClick selected: %s, mountpoint=%s, devicePath=%s, whole=%d",
        disk->getName(), mountPoint, devicePath, disk->isWholePhysicalDisk() ? 1 : 0);
    // Selecting a whole disk's row ends here: it groups its volumes and has no folder of its own
    // to propose, so the field stays empty.
    if (isExcludedDiskClass(disk) || disk->isLost() || disk->isWholePhysicalDisk() ||
        mountPoint.empty() || devicePath.empty()) {
        globalLogger().Log(
            TLogLevel::ERROR,
            "TForm1.SaveVolumeTreeListViewClick wrong disktype selected for saving.");
        return;
    }
    // The proposal starts from the volume's mount point and moves to the home folder if that lies
    // on the volume. With the default name, a volume at "/mnt/data" gives "/mnt/data/recovered",
    // and the volume holding "/home/u" gives "/home/u/recovered".
    std::string base = withTrailingDelimiter(mountPoint);
    if (cfgBool("save", "preferUserPathOnSaveVol", true)) {
        // The home folder lies on the volume when its file system is the
        // volume's (every path begins with "/", the mount point of the
        // system volume); by text only where the devices cannot be told.
        const std::string home = GetHomeDir();
        const std::string device = KernelNameOfDevicePath(devicePath);
        TSavePathChecker checker(savePathProbe);
        const std::optional<bool> onVolume =
            device.empty() ? std::nullopt : checker.liesOnDevice(home, device);
        // The parentheses of meaning matter: a known answer is used even if it is false, so a home
        // folder on a separate volume is not proposed for the system volume just because its path
        // begins with "/".
        if (onVolume.has_value() ? *onVolume : PathBeginsWithMountPoint(home, mountPoint)) {
            base = withTrailingDelimiter(home);
        }
    }
    // buildDefaultSavePath ends its result with a slash, which is taken off for display. The
    // folder is not made here; that waits for ForcePathesAndApplyToEngine.
    EditSaveVolPath_->setText(
        QString::fromStdString(withoutTrailingDelimiter(buildDefaultSavePath(base))));
    form_.wizard().updateWizardNavControls();
}

void TSaveDestination::SaveVolTreeListViewDblkClick(QObject* sender) {
    // A double click on empty space, or after the list was refreshed, may find no live disk; the
    // wizard then stays on the page.
    if (liveSaveDisk() != nullptr) {
        form_.wizard().WizardContinue(sender);
    }
}

// Puts the configured folder name below the base, and on request a level named after the time
// below that. The result ends with a slash. It is only a text: nothing is looked up or made on
// disk.
std::string TSaveDestination::buildDefaultSavePath(const std::string& base) {
    std::string result = withTrailingDelimiter(base) +
                         MakeValidFileName(cfgString("save", "defaultSavePath", "recovered"));
    if (cfgBool("save", "addDateTimeToSavePath", false)) {
        // The time is that of the proposal, not of the save, so selecting a row again later gives
        // another name. localtime_r fills the caller's own struct and not the buffer that
        // localtime shares.
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        const std::string format = cfgString("save", "dateTimeStringFormat", "MM-DD-YYYY hh-nn-ss");
        result =
            withTrailingDelimiter(result) + " " + MakeValidFileName(formatDateTime(format, local));
    }
    return withTrailingDelimiter(result);
}

void TSaveDestination::ButtonUserDefinedSavePathClick(QObject* /*sender*/) {
    // The dialog opens at the folder in the field if it exists, else at the mount point of the
    // remembered disk, else wherever the dialog itself starts.
    TSaveDialogRequest request;
    request.title = kv::tr("other_choosedestfolder");
    const std::string typed = EditSaveVolPath_->text().toStdString();
    if (!typed.empty() && DirectoryExistsUNC(typed)) {
        request.folder = typed;
    } else if (TDisk* disk = liveSaveDisk()) {
        request.folder = disk->getMountPoint();
    }
    // Runs until the user picks a folder clear of the medium or cancels. Cancelling leaves the
    // field as it was.
    for (;;) {
        const std::optional<std::string> chosen = askFolder(request);
        if (!chosen) {
            return;
        }
        // A folder not made yet is made on Continue.
        if (isSavingPathSafe(*chosen)) {
            // Just the test against the medium is made at this point. The settings on the system's
            // volume and disk are applied when ForcePathesAndApplyToEngine calls
            // destinationRefusal.
            EditSaveVolPath_->setText(QString::fromStdString(*chosen));
            form_.wizard().updateWizardNavControls();
            return;
        }
        showMessage("other_cannotsavetovolume", TMsgDlgType::mtInformation, "gui_Information");
        // The dialog comes back where the user left it.
        request.folder = nearestFolder(*chosen);
    }
}

// Reports a refusal by emptying the field, as it returns nothing: a caller sees from the empty
// text that the folder was not accepted. An empty field has nothing to measure and is left alone.
void TSaveDestination::CheckFreeSpaceForSavingPath() {
    const std::string path = withoutTrailingDelimiter(EditSaveVolPath_->text().toStdString());
    logSaveDestInfo("TForm1.CheckFreeSpaceForSavingPath: %s", path);
    if (path.empty()) {
        return;
    }
    // The proposed folder is made only on Continue: until then the room is
    // that of the file system that will hold it.
    int64_t total = 0;
    int64_t free = 0;
    GetSaveFolderDiskSpace(path, total, free);
    // The default of 0 switches the limit off, since free space is not below 0. The setting is in
    // bytes: with 1000000 set, 999999 free bytes are refused and exactly 1000000 are accepted.
    const int64_t minimum = cfgInt64("save", "minFreeSpaceInSavingPath", 0);
    if (free < minimum) {
        logSaveDestInfo(
            "TForm1.CheckFreeSpaceForSavingPath: %d bytes free < cfg.minFreeSpaceInSavingPath=%d",
            free, minimum);
        QuestionDlg(
            kv::tr("gui_Error"),
            trFmt("other_needminimumspace", FormatByteSize(static_cast<uint64_t>(minimum)),
                  ShortenPathForDisplay(path, 20), FormatByteSize(static_cast<uint64_t>(free))),
            TMsgDlgType::mtError, {{mrOk, kv::tr("gui_OK")}});
        EditSaveVolPath_->clear();
    }
}

// Turns the folder in the field into the engine's save folder: tests it, makes it if missing,
// writes the outcome back and hands it over. When the save page was not used it does no more than
// log, and the engine keeps its folder.
void TSaveDestination::ForcePathesAndApplyToEngine(bool saveVolPageUsed) {
    std::string folder = EditSaveVolPath_->text().toStdString();
    logSaveDestInfo(
        "TForm1.ForcePathesAndApplyToEngine: SaveVolWizardPageIsUsed=%d, userSaveDir=%s, "
        "rec.SavePath=%s",
        saveVolPageUsed ? 1 : 0, folder,
        form_.recovery ? form_.recovery->FSaveFolder : std::string());
    if (saveVolPageUsed) {
        // A typed or picked folder gets the tests the destination dialog
        // makes, before anything is made there: the save page is the only
        // place the settings on the system's volume and disk can apply.
        if (const std::string refusal = folder.empty() ? "" : destinationRefusal(folder, folder);
            !refusal.empty()) {
            // An emptied folder makes the steps below skip both the creation and the hand-over, so
            // one refusal here is enough to stop the rest.
            showText(refusal, TMsgDlgType::mtInformation, "gui_Information");
            folder.clear();
        }
        // Creation may fail by return value or by exception. Both ways end with an empty folder,
        // so the wizard sees one kind of failure.
        try {
            if (!folder.empty() && !DirectoryExistsUNC(folder)) {
                logSaveDestInfo("userSaveDir does not exist. Creating %s", folder);
                if (!OpenSaveDestination(folder, true)) {
                    globalLogger().Log(TLogLevel::ERROR, "userSaveDir could not be created.");
                    folder.clear();
                }
            }
        } catch (const std::exception& e) {
            globalLogger().LogFmt(TLogLevel::ERROR, "userSaveDir could not be created: %s",
                                  e.what());
            folder.clear();
        }
        // After a refusal or failure this empties the field, while the engine's FSaveFolder below
        // keeps its earlier value and is not overwritten with an empty one.
        EditSaveVolPath_->setText(QString::fromStdString(folder));
        if (!folder.empty() && form_.recovery) {
            form_.recovery->FSaveFolder = folder;
        }
    }
    logSaveDestInfo("TForm1.ForcePathesAndApplyToEngine: -- done --");
}

// ---- The destination dialog and the Save actions -----------------------------------

std::string TSaveDestination::destinationRefusal(const std::string& path,
                                                 const std::string& written) {
    // Returns the translated reason for a refusal, or an empty text when the place is accepted.
    // The medium comes first because no setting can allow it; the next two rules apply only where
    // their setting is switched off, so by default the system's volume and disk are allowed.
    if (!isSavingPathSafe(path)) {
        return kv::tr("other_cannotsavetovolume");
    }
    if (!cfgBool("main", "allowOSVolumeSave", true) && isSavingPathOnOSVol(path)) {
        return kv::tr("other_savetoOSvol_notallowed");
    }
    if (!cfgBool("main", "allowOSDiskSave", true) && isSavingPathOnOSDisk(path)) {
        return kv::tr("other_savetoOSdisk_notallowed");
    }
    // No folder can be made where such a link stands: the save would go to
    // a numbered name beside it, which the user did not choose.
    if (const std::optional<TDanglingLink> link = DanglingLinkOnPath(written)) {
        globalLogger().LogFmt(TLogLevel::INFO, "destination refused: %s is a link to %s",
                              link->link, link->target);
        return trFmt("other_savedest_danglinglink", link->link, link->target);
    }
    return "";
}

std::optional<std::string> TSaveDestination::askFolder(const TSaveDialogRequest& request) {
    // Both sources of a folder, the hook and the real dialog, pass through the same trimming of
    // trailing slashes, so callers compare and store one form of a path.
    std::optional<std::string> chosen =
        saveDialogHook ? saveDialogHook(request) : runFolderDialog(&form_, request);
    if (chosen) {
        *chosen = withoutTrailingDelimiter(*chosen);
    }
    return chosen;
}

// Asks until a folder is accepted and stored in the engine, which gives true, or until the user
// cancels, which gives false and leaves the engine's folder unchanged. A hook, when set, replaces
// the whole exchange.
bool TSaveDestination::chooseSaveDestination() {
    if (chooseSaveDestinationHook) {
        return chooseSaveDestinationHook();
    }
    TSaveDialogRequest request;
    request.title = kv::tr("other_choosedestfolder");
    if (form_.recovery && DirectoryExistsUNC(form_.recovery->FSaveFolder)) {
        request.folder = form_.recovery->FSaveFolder;
    }
    // Set after the engine's last folder and therefore wins over it: a destination disk that is
    // still listed decides where the dialog opens.
    if (TDisk* disk = liveSaveDisk()) {
        request.folder = disk->getMountPoint();
    }
    for (;;) {
        const std::optional<std::string> chosen = askFolder(request);
        if (!chosen) {
            return false;
        }
        // The items keep their names: only the folder they go into is chosen.
        std::string refusal = destinationRefusal(*chosen, *chosen);
        TMsgDlgType type = TMsgDlgType::mtInformation;
        const char* caption = "gui_Information";
        std::string reason;
        if (refusal.empty() && !DirectoryExistsUNC(*chosen)) {
            // A new folder typed into the chooser is made now, once the place
            // passed the tests above.
            logSaveDestInfo("destination folder does not exist. Creating %s", *chosen);
            // folderWritable makes the folder in order to test it, so it must not run before the
            // refusals above have passed; otherwise a refused place would be left with a new
            // folder. An existing folder is tested for writing later, in ActionSaveExecute.
            if (!folderWritable(*chosen, reason)) {
                globalLogger().LogFmt(TLogLevel::ERROR, "cannot make the folder %s: %s", *chosen,
                                      reason);
                refusal = trFmt("other_destnotwritable", *chosen, reason);
                type = TMsgDlgType::mtError;
                caption = "gui_Error";
            }
        }
        if (refusal.empty()) {
            if (form_.recovery) {
                form_.recovery->FSaveFolder = *chosen;
            }
            return true;
        }
        showText(refusal, type, caption);
        // If the chosen folder could not be made, the dialog reopens at the nearest one above it
        // that exists.
        request.folder = nearestFolder(*chosen);
    }
}

// Settles the destination, then the items, then whether the folder can be written, and only then
// changes the window and starts the engine. Each return before the navigation goes blank leaves
// the controls usable; a new check belongs ahead of that point.
void TSaveDestination::ActionSaveExecute(QObject* /*sender*/) {
    globalLogger().Log(TLogLevel::INFO, "TForm1.ActionSaveExecute");
    if (!form_.recovery) {
        return;
    }
    // With the dialog disabled the second half is not evaluated, and the save goes to the folder
    // the engine already holds.
    if (!cfgBool("save", "disableSaveDialog", false) && !chooseSaveDestination()) {
        return;
    }
    // Possible when no dialog was shown and no folder was ever set.
    if (form_.recovery->FSaveFolder.empty()) {
        return;
    }
    // The selection is taken before the navigation strip goes blank: a Save
    // with nothing selected leaves the window as it was.
    TVolumeItemList items(16);
    form_.mediaSelection().GetSelectionItemList(items);
    if (items.count() == 0) {
        return;
    }
    std::string reason;
    // Makes the folder again if it has gone since it was chosen, and is the first writing test for
    // a folder that already existed.
    if (!folderWritable(form_.recovery->FSaveFolder, reason)) {
        globalLogger().LogFmt(TLogLevel::ERROR,
                              "TForm1.ActionSaveExecute: cannot write into %s: %s",
                              form_.recovery->FSaveFolder, reason);
        QuestionDlg(kv::tr("gui_Error"),
                    trFmt("other_destnotwritable", form_.recovery->FSaveFolder, reason),
                    TMsgDlgType::mtError, {{mrOk, kv::tr("gui_OK")}});
        return;
    }
    form_.wizard().PageControlWizardNavigation()->setCurrentWidget(
        form_.wizard().TabSheetWizardBlank());
    if (form_.progressForm() != nullptr) {
        form_.progressForm()->setWindowTitle(QString::fromStdString(kv::tr("gui_progress")));
        form_.progressForm()->operationImage = "tb_save";
        form_.progressForm()->setTitle(kv::tr("other_savingfiles"));
        form_.progressForm()->setDescription(kv::tr("gui_pleasewait"));
    }
    form_.enableControls(false);
    // The engine's options are set before startSave, so that the save begins with them in place.
    form_.recovery->setOption(cfgBool("save", "checkDiskFullOnSave", false),
                              ropt_CheckDiskFullOnSave);
    form_.recovery->setOption(false, ropt_AutoOverwrite);
    form_.recovery->setOption(cfgBool("save", "useOverallSize", true), ropt_UseOverallSize);
    // A running size count reads the result tree the save is about to work on, so it is stopped
    // before startSave and not after.
    form_.resultViews().stopItemWalks();
    form_.recovery->startSave(items);
    if (form_.progressForm() != nullptr) {
        // Returns when the save thread has finished (the listener closes it).
        form_.progressForm()->ShowModal();
    }
}

void TSaveDestination::ActionSaveOpenFPExecute(QObject* sender) {
    // Needs a current item and the engine; params below comes from the engine.
    if (form_.currentItem == nullptr || !form_.recovery) {
        return;
    }
    // Only the folder of a file this save wrote is opened: a save that was
    // cancelled, or found nothing to write, would otherwise open the folder
    // of an earlier save. Its target stays the last one for the open-folder
    // action.
    TSaveParams* params = form_.recovery->getSaveParams();
    const std::string lastTarget = params->CurrentName;
    // The emptied name serves as the signal: if it is filled again after the call, this save wrote
    // a file.
    params->CurrentName.clear();
    form_.silentSave = true;
    // The next lines depend on this call returning after the save has ended, which the modal
    // progress window provides. silentSave covers just this one call.
    ActionSaveExecute(sender);
    form_.silentSave = false;
    if (params->CurrentName.empty()) {
        // Nothing was written, so the earlier target is put back and no folder opens.
        params->CurrentName = lastTarget;
        return;
    }
    OpenFolderTelling(FolderOfPath(params->CurrentName));
}

void TSaveDestination::ActionrefreshdiskTreeExecute(QObject* /*sender*/) {
    globalLogger().Log(TLogLevel::INFO, "TForm1.ActionRefreshDiskTree");
    bool lostListed = false;
    if (form_.disks()) {
        form_.disks()->forEachDisk(
            [&lostListed](TDisk* disk, void*) {
                // The walk ends at the first lost disk, so the last value assigned is the answer:
                // true if one was met, false if the walk went through them all.
                lostListed = disk->isLost();
                return !lostListed;
            },
            nullptr);
    }
    // Lost disks and volumes come from a scan, images and RAID sets from the
    // user; a fresh list drops them all.
    const std::vector<std::string> added = form_.mediaSelection().addedDisksListed();
    // A list without lost or added disks can be read anew without loss, so no question is asked.
    if (lostListed || !added.empty()) {
        std::string text = kv::tr("other_confirmrefreshdisklist");
        if (!added.empty()) {
            std::string names;
            for (const std::string& name : added) {
                names += "\n    " + name;
            }
            // The names come as indented lines, one for each added disk. The second text is empty
            // unless lost disks would go as well.
            text = trFmt("other_confirmrefreshdisklist_added", names,
                         lostListed ? kv::tr("other_refreshdropslost") : std::string());
        }
        const TModalResult answer =
            QuestionDlg(kv::tr("other_question"), text, TMsgDlgType::mtConfirmation,
                        {{mrYes, kv::tr("gui_Yes")}, {mrNo, kv::tr("gui_No")}});
        // Closing the dialog without an answer counts as No, and the list stays as it is.
        if (answer != mrYes) {
            return;
        }
    }
    // The refresh frees every listed disk.
    form_.saveDisk = nullptr;
    // The order matters: the remembered disk is forgotten first, then the disks are replaced, and
    // then the save page's rows are rebuilt, because their Data still points to the freed disks
    // until that is done.
    form_.mediaSelection().refreshdiskTreeSelVol();
    updateDiskTreeSaveVol();
}

}  // namespace kv

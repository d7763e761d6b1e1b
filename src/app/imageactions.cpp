#include "app/imageactions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFileDialog>
#include <QHeaderView>
#include <QTreeView>
#include <QUrl>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "app/appconfig.h"
#include "app/main.h"
#include "app/mediasel.h"
#include "app/questiondlg.h"
#include "app/toolwindows.h"
#include "disks/diskmanager.h"
#include "disks/imagedisk.h"
#include "disks/raiddisk.h"
#include "disks/vmdkdisk.h"
#include "engine/foreignkinds.h"
#include "engine/recoverymounter.h"
#include "foundation/environment.h"
#include "foundation/format.h"
#include "foundation/generalutils.h"
#include "foundation/lang.h"
#include "foundation/logging.h"
#include "foundation_gui/launchers.h"
#include "foundation_gui/openwatch.h"
#include "foundation_gui/screenfit.h"
#include "views/treelistview.h"

namespace kv {

namespace {

// The notice of the About box; 29 characters, followed by ", ".
constexpr const char* kAboutNotice = "Data recovery for Linux users";
constexpr const char* kAboutPlatformName = "Linux";

std::string imageLowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

void showError(const std::string& text) {
    QuestionDlg(kv::tr("gui_Error"), text, TMsgDlgType::mtError, {{mrOk, kv::tr("gui_OK")}});
}

const char* problemKey(TImageFileProblem problem) {
    switch (problem) {
        case TImageFileProblem::missing:
            return "loadimage_missing";
        case TImageFileProblem::folder:
            return "loadimage_folder";
        case TImageFileProblem::empty:
            return "loadimage_empty";
        case TImageFileProblem::shorterThanSector:
            return "loadimage_short";
        case TImageFileProblem::unreadable:
        case TImageFileProblem::none:
            break;
    }
    return "loadimage_unreadable";
}

// Whether the VMDK file is stream-optimised: its compressed grains are not
// read, and listing it would only give an empty disk.
bool isStreamOptimized(const std::string& path) {
    try {
        const TVmdkDisk probe(path);
        return IsStreamOptimizedVmdk(probe);
    } catch (const std::exception&) {
        return false;  // the disk list reports such a file as unreadable
    }
}

// The image file a listed disk reads; "" for other disks.
std::string listedImageFile(const TDisk* disk) {
    if (const auto* image = dynamic_cast<const TImageDisk*>(disk)) {
        return image->fileName;
    }
    if (const auto* vmdk = dynamic_cast<const TVmdkDisk*>(disk)) {
        return vmdk->fileName;
    }
    return "";
}

bool sameFile(const std::string& a, const std::string& b) {
    std::error_code error;
    return std::filesystem::equivalent(a, b, error);
}

// Refills the volume list and picks the disk's row as a click would.
void selectDiskRow(TForm1& form, TDisk* disk) {
    // A disk the chosen medium does not list (an ISO image while the medium
    // is a hard disk) would be added out of sight while the previous disk
    // stays selected: the medium that lists it is chosen instead.
    form.mediaSelection().showMediumOfDisk(disk);
    form.mediaSelection().updateDiskTreeSelVol();
    TTreeListView* tree = form.mediaSelection().selectVolumeTree();
    if (tree == nullptr) {
        return;
    }
    for (int i = 0; i < tree->Items().Count(); ++i) {
        TTreeListItem* row = tree->Items()[i];
        if (row->Data == disk) {
            tree->SetSelected(row);
            // The disk's partitions are shown with it where they fit: they
            // are what a partitioned image is explored through.
            if (row->SubItems().Count() > 0) {
                tree->EnsureVisible(row->SubItems()[row->SubItems().Count() - 1]);
            }
            tree->EnsureVisible(row);
            tree->DoSelect(row);
            return;
        }
    }
}

// The compiler's date ("Dec 13 2026") as "2026/12/13".
std::string buildDate() {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::string date = __DATE__;
    int month = 0;
    for (int i = 0; i < 12; ++i) {
        if (date.compare(0, 3, kMonths[i]) == 0) {
            month = i + 1;
        }
    }
    const int day = std::stoi(date.substr(4, 2));
    return Format("%s/%.2d/%.2d", date.substr(7, 4), month, day);
}

}  // namespace

TImageFileProblem CheckImageFile(const std::string& path) {
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0) {
        return TImageFileProblem::missing;
    }
    if (S_ISDIR(info.st_mode)) {
        return TImageFileProblem::folder;
    }
    // Devices are listed by the platform; pipes and sockets would block or
    // hold no image.
    if (!S_ISREG(info.st_mode)) {
        return TImageFileProblem::unreadable;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return TImageFileProblem::unreadable;
    }
    ::close(fd);
    if (info.st_size == 0) {
        return TImageFileProblem::empty;
    }
    // A disk image holds whole sectors, of 512 bytes at the least.
    return info.st_size < 512 ? TImageFileProblem::shorterThanSector : TImageFileProblem::none;
}

TDisk* LoadImageFile(TForm1& form, const std::string& path) {
    globalLogger().Log(TLogLevel::INFO, "selected: " + path);
    TDiskManager* manager = form.disks();
    if (manager == nullptr) {
        return nullptr;
    }
    const TImageFileProblem problem = CheckImageFile(path);
    if (problem != TImageFileProblem::none) {
        globalLogger().LogFmt(TLogLevel::ERROR, "cannot open image file %s", path);
        showError(trFmt(problemKey(problem), path));
        return nullptr;
    }
    const bool vmdkSupport = cfgBool("main", "enableVMDKsupport", false);
    if (imageLowerCase(std::filesystem::path(path).extension().string()) == ".vmdk") {
        if (vmdkSupport) {
            globalLogger().Log(TLogLevel::INFO, "VMDK found, trying to open as VMWare image");
            if (isStreamOptimized(path)) {
                globalLogger().LogFmt(TLogLevel::ERROR, "stream-optimised VMDK not read: %s", path);
                showError(trFmt("loadimage_streamoptimized", path, RawImageNameFor(path)));
                return nullptr;
            }
        } else {
            globalLogger().Log(TLogLevel::ERROR,
                               "VMDK found, but VMWare support is disabled in cfg!");
        }
    }
    const int before = manager->getDiskCount();
    TDisk* disk = manager->addImageDisk(path, true, vmdkSupport);
    if (disk == nullptr) {
        showError(trFmt("loadimage_unreadable", path));
        return nullptr;
    }
    if (manager->getDiskCount() == before) {
        // The disk list knows images by their file name: another file of the
        // same name is refused rather than shown as the listed one.
        if (!sameFile(listedImageFile(disk), path)) {
            globalLogger().LogFmt(TLogLevel::ERROR, "an image named like %s is listed already",
                                  path);
            showError(trFmt("loadimage_samename", path, listedImageFile(disk)));
            return nullptr;
        }
        globalLogger().Log(TLogLevel::INFO, "image listed already: " + disk->getName());
    } else {
        form.mediaSelection().noteAddedDisk(disk);
        checkImageDiskForVolume(disk);
    }
    selectDiskRow(form, disk);
    return disk;
}

std::unique_ptr<QFileDialog> MakeImageFileDialog(QPoint centre) {
    auto dialog = std::make_unique<QFileDialog>(nullptr, QStringLiteral("Choose image file"));
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
    // The list's size, type and date columns as wide as their texts, the name
    // taking the rest, in a dialog as wide as the screen allows: at Qt's own
    // size they show "20....KiB".
    if (auto* list = dialog->findChild<QTreeView*>()) {
        QHeaderView* header = list->header();
        header->setStretchLastSection(false);
        header->setSectionResizeMode(QHeaderView::ResizeToContents);
        header->setSectionResizeMode(0, QHeaderView::Stretch);
    }
    dialog->resize(900, 560);
    PlaceOnScreen(*dialog, centre);
    return dialog;
}

std::string ChooseImageFileDialog(QPoint centre) {
    const std::unique_ptr<QFileDialog> dialog = MakeImageFileDialog(centre);
    if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty()) {
        return "";
    }
    return dialog->selectedFiles().front().toStdString();
}

void ActionLoadImageFileExecute(TForm1& form, const TImageFileChooser& chooser) {
    globalLogger().Log(TLogLevel::INFO, "TForm1.ActionLoadImageFileExecute");
    const std::string path =
        chooser ? chooser() : ChooseImageFileDialog(form.frameGeometry().center());
    if (path.empty()) {
        return;
    }
    LoadImageFile(form, path);
}

void ActionReconstructRAIDExecute(TForm1& form, TRAIDForm& dialog) {
    globalLogger().Log(TLogLevel::INFO, "TForm1.ActionReconstructRAIDExecute");
    TDiskManager* manager = form.disks();
    if (manager == nullptr) {
        return;
    }
    auto raid = std::make_unique<TRAIDDisk>("hwraid0");
    raid->setParameters(TRAIDParameters(TRAIDType::RAID0, 2, 63, 128, TParityRotation::none));
    for (int i = 0; i < 2; ++i) {
        if (TDisk* member = manager->findDiskByID(Format("RAIDSIM%.2d_%.2d", 0, i))) {
            raid->setMember(i, member);
        }
    }
    dialog.setDiskManager(manager);
    if (!dialog.OnHelp) {
        dialog.OnHelp = ActionHelpExecute;
    }
    dialog.SetRaidDisk(raid.get(), true);
    const bool accepted = dialog.execute(true);
    // The dialog must not keep a disk that is freed or handed on now.
    dialog.SetRaidDisk(nullptr, false);
    if (!accepted) {
        return;
    }
    globalLogger().LogFmt(
        TLogLevel::INFO, "adding raiddisk \"%s\" (%d partitions, rotationCount=%d) to treeListView",
        raid->getName(), raid->getPartitionCount(),
        static_cast<int>(raid->params().parityRotation()));
    TDisk* added = raid.get();
    const int before = manager->getDiskCount();
    manager->addRAIDDisk(std::move(raid), true);
    if (manager->getDiskCount() > before) {
        form.mediaSelection().noteAddedDisk(added);
        selectDiskRow(form, added);
    }
}

std::string AboutText() {
    const std::string version =
        Format("%d.%d.%d.%d", cfgInt64("version", "major", 0), cfgInt64("version", "minor", 0),
               cfgInt64("version", "build", 0), cfgInt64("version", "revision", 0));
    std::string text = Format("%s (%s)", cfgString("appname", "long", ""), version);
    text += "\r\n";
    text += std::string(kAboutNotice) + ", ";
    text += trFmt("about_copyright",
                  cfgString("about", "year", "") + " " + cfgString("about", "company", ""));
    text += "\r\n\r\n";
    text += kv::tr("about_builddate") + " " + buildDate();
    text += Format(" (r%s-%s)", KV_SOURCE_REVISION, kAboutPlatformName);
    text += "\r\n\r\n";
    text += kv::tr("about_law");
    return text;
}

void ActionAboutExecute() {
    globalLogger().Log(TLogLevel::INFO, "TForm1.ActionAboutExecute");
    // Information, with the program's icon in place of the generic one.
    QuestionDlg(kv::tr("action_about"), AboutText(), TMsgDlgType::mtCustom,
                {{mrOk, kv::tr("gui_OK")}});
}

std::string FileURL(const std::string& path) {
    return QUrl::fromLocalFile(QString::fromStdString(path)).toEncoded().toStdString();
}

std::string HelpURL() {
    const std::string page = GetResourceFilePath("index", "html", "help");
    return page.empty() ? std::string("file://") : FileURL(page);
}

void ActionHelpExecute() {
    globalLogger().Log(TLogLevel::INFO, "TForm1.ActionHelpExecute");
    const std::string url = HelpURL();
    globalLogger().Log(TLogLevel::INFO, "help url=" + url);
    const std::string page = GetResourceFilePath("index", "html", "help");
    // Without a program to show it the press would otherwise do nothing: the
    // user is told why, and where the page is.
    OpenWithDesktop(url, [url, page](const std::string& reason) {
        QuestionDlg(kv::tr("gui_Information"),
                    trFmt("other_helpnotopened", page.empty() ? url : page, reason),
                    TMsgDlgType::mtInformation, {{mrOk, kv::tr("gui_OK")}});
    });
}

void ActionDebugSimCrashExecute() {
    globalLogger().Log(TLogLevel::INFO, "TForm1.ActionDebugSimCrashExecute");
    // A real integer division by zero would end the process with a signal
    // before any handler runs; the error is raised as an exception instead.
    throw std::domain_error("Division by zero");
}

}  // namespace kv

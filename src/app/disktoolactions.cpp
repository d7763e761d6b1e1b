/*
 * Takes a disk tool from an action or the wizard to one running engine operation. install puts the
 * handlers into the window's map by action name, and StartChosenTool finds them there by the same
 * names. Each handler takes its disks from the form and leaves at the first failed check,
 * cancelled dialog or No, so nothing starts before its whole chain has passed. The chains share
 * the helpers for dialogs and refusals and end in runOperation, which starts the engine and waits
 * for it. A raw write test, where a tool has one, comes after the last question.
 */
#include "app/disktoolactions.h"

#include <QAction>
#include <QCoreApplication>
#include <QFileDialog>
#include <algorithm>
#include <cstdint>

#include "app/endadvice.h"
#include "app/main.h"
#include "app/mainactions.h"
#include "app/progressfrm.h"
#include "app/questiondlg.h"
#include "disks/disks.h"
#include "disks/imagedisk.h"
#include "engine/disktools.h"
#include "engine/params.h"
#include "engine/recovery.h"
#include "engine/savepath.h"
#include "foundation/generalutils.h"
#include "foundation/lang.h"
#include "foundation/logging.h"
#include "foundation/unicodestream.h"

namespace kv {

namespace {

void logDiskToolInfo(std::string_view text) {
    globalLogger().Log(TLogLevel::INFO, text);
}

// A negative size counts as 0. Cast to unsigned as it is, even -1 would be shown as an enormous
// disk.
std::string sizeText(TDisk* disk) {
    return FormatByteSize(static_cast<uint64_t>(std::max<int64_t>(disk->getSize(), 0)));
}

// A disk reference as the log shows it: 0 for none.
int64_t referenceNumber(const TDisk* disk) {
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(disk));
}

// True when the image file lies on the disk (or is the disk's own device
// or image file): reading or writing the disk would then run into the
// image itself.
bool imageOnDisk(const std::string& path, TDisk* disk) {
    // Compared by the innermost disk's device path, so that a partition is matched through the
    // disk or image file that holds it. The save-path test is asked only when this finds no match.
    return SameFileOrDevice(path, disk->getInnermostDisk()->getDevicePath()) ||
           !IsSavePathSafe(path, disk);
}

}  // namespace

TDiskToolActions::TDiskToolActions(TForm1& form) : QObject(&form), form_(form) {
    setObjectName("DiskToolActions");
}

TDiskToolActions* TDiskToolActions::install(TForm1& form) {
    auto* tools = new TDiskToolActions(form);
    // The handlers keep a bare pointer to the tools. The window is their QObject parent and
    // deletes them with itself, so a handler must not be called once the window is gone.
    auto& handlers = form.actions().toolHandlers;
    handlers["ActionCreateImageFile"] = [tools] { tools->ActionCreateImageFileExecute(); };
    handlers["ActionRestoreImageFile"] = [tools] { tools->ActionRestoreImageFileExecute(); };
    handlers["ActionCopyDisk"] = [tools] { tools->ActionCopyDiskExecute(); };
    handlers["ActionCleanupDisk"] = [tools] { tools->ActionCleanupDiskExecute(); };
    handlers["ActionWipeDisk"] = [tools] { tools->ActionWipeDiskExecute(); };
    handlers["ActionRefreshDisk"] = [tools] { tools->ActionRefreshDiskExecute(); };
    return tools;
}

void TDiskToolActions::StartChosenTool(TForm1& form, int tool) {
    // The viewer is the window's own action; the others are the tools here.
    const char* name = nullptr;
    // The order of the tests decides: tools 0, 1 and 4 win over a chosen copy destination, but the
    // copy wins over 3, 5 and 6. Tool 3 with fCopyDiskSelected set therefore starts the copy, not
    // the cleanup. Without that flag, a number not listed here, such as 2, leaves the name null
    // and nothing happens.
    if (tool == 0) {
        name = "ActionCreateImageFile";
    } else if (tool == 1) {
        name = "ActionRestoreImageFile";
    } else if (tool == 4) {
        name = "ActionWipeDisk";
    } else if (form.fCopyDiskSelected) {
        name = "ActionCopyDisk";
    } else if (tool == 3) {
        name = "ActionCleanupDisk";
    } else if (tool == 5) {
        name = "ActionViewDisk";
    } else if (tool == 6) {
        name = "ActionRefreshDisk";
    }
    if (name == nullptr) {
        return;
    }
    // The handler is called directly where the map has a usable one. An empty entry counts as
    // none, because calling an empty std::function throws, and the window's action of that name is
    // triggered instead.
    const auto found = form.actions().toolHandlers.find(name);
    if (found != form.actions().toolHandlers.end() && found->second) {
        found->second();
    } else if (QAction* action = form.actions().action(name)) {
        action->trigger();
    }
}

// ---- Shared steps -------------------------------------------------------------------

std::optional<std::string> TDiskToolActions::chooseFile(bool save, const char* titleKey,
                                                        const std::string& proposedName) {
    // A set hook answers in place of the dialog and its answer goes back unchanged. It may be an
    // empty string, which is why the callers test for that as well as for no value.
    if (fileChooserHook) {
        return fileChooserHook(save, titleKey, proposedName);
    }
    QFileDialog dialog(&form_, QString::fromStdString(kv::tr(titleKey)));
    dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // Saving accepts a name that does not exist yet, while opening insists on an existing file.
    dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    dialog.selectFile(QString::fromStdString(proposedName));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    return dialog.selectedFiles().front().toStdString();
}

// Only mrYes counts as consent. Whatever else the dialog returns is taken as No, so the callers
// stop.
bool TDiskToolActions::confirm(const std::string& text) {
    return QuestionDlg(kv::tr("other_question"), text, TMsgDlgType::mtConfirmation,
                       {{mrYes, kv::tr("gui_Yes")}, {mrNo, kv::tr("gui_No")}}) == mrYes;
}

void TDiskToolActions::showError(const std::string& text) {
    QuestionDlg(kv::tr("gui_Error"), text, TMsgDlgType::mtError, {{mrOk, kv::tr("gui_OK")}});
}

bool TDiskToolActions::writable(TDisk* disk, const char* failLine) {
    // On this system a mounted disk, or one holding the running system, takes
    // raw writes; the file systems on it would be destroyed under the kernel.
    const std::string refusal = DiskWriteRefusal(disk);
    // The exact reason for a refusal goes to the log only. The user sees the same general message
    // for a refusal and for a failed test write.
    if (!refusal.empty()) {
        globalLogger().Log(TLogLevel::ERROR, refusal);
    }
    // The short circuit matters: a refused disk never gets the test write, which would itself be a
    // raw write to a disk that may be mounted.
    if (!refusal.empty() || !disk->PerformTestWrite()) {
        globalLogger().Log(TLogLevel::INFO, failLine);
        showError(kv::tr("other_writingOnOsDrvNotPossible"));
        return false;
    }
    return true;
}

bool TDiskToolActions::refusedAsImageFile(TDisk* disk) {
    // Said before any question: the write test after them could only fail,
    // with reasons (mounted, in use, rights) that are not this one.
    const auto* image = dynamic_cast<const TImageDisk*>(disk->getInnermostDisk());
    if (image == nullptr) {
        return false;
    }
    globalLogger().LogFmt(TLogLevel::ERROR, "Cannot write to %s: the image file %s is only read",
                          disk->getName(), image->fileName);
    showError(trFmt("other_imageFileNotWritten", image->fileName));
    return true;
}

// Start is called before this method returns, so the callers' lambdas can capture their locals by
// reference. The progress window is filled in and the controls are disabled first, so that the
// operation begins with the right title showing and the window's controls already off. A missing
// progress window only skips the titles; the operation still runs.
void TDiskToolActions::runOperation(const char* picture, const char* titleKey,
                                    const std::function<void()>& start) {
    TProgressForm* progress = form_.progressForm();
    if (progress != nullptr) {
        progress->setWindowTitle(QString::fromStdString(kv::tr("gui_progress")));
        progress->operationImage = picture;
        progress->setTitle(kv::tr(titleKey));
        progress->setDescription(kv::tr("gui_pleasewait"));
    }
    form_.enableControls(false);
    start();
    form_.waitForOperation();
}

// ---- The tools ----------------------------------------------------------------------

void TDiskToolActions::ActionCreateImageFileExecute() {
    logDiskToolInfo("TForm1.ActionCreateImageFileExecute");
    TDisk* disk = form_.selectedDisk;
    if (disk == nullptr || !form_.recovery) {
        return;
    }
    // The proposed name is built from the disk's name, which can hold characters a file name must
    // not have, hence the conversion. No question and no write test follow, as this tool writes to
    // the chosen file and not to the disk.
    const std::optional<std::string> chosen =
        chooseFile(true, "other_chooseimagefile", MakeValidFileName(disk->getName()) + ".img");
    if (!chosen || chosen->empty()) {
        return;
    }
    // The disk is only read, but an image stored on it would overwrite what
    // it is meant to keep.
    if (imageOnDisk(*chosen, disk)) {
        globalLogger().LogFmt(TLogLevel::ERROR, "Image file %s lies on the disk %s being imaged",
                              *chosen, disk->getName());
        showError(trFmt("other_imageFileOnDisk", *chosen, disk->getName()));
        return;
    }
    globalLogger().Log(TLogLevel::INFO, "destination: " + *chosen);
    const std::string fileName = *chosen;
    form_.setImageFileName(fileName);
    runOperation("tb_createimage", "other_creatingimagefile",
                 [&] { form_.recovery->startCreateImageFile(disk, fileName); });
}

void TDiskToolActions::ActionRestoreImageFileExecute() {
    logDiskToolInfo("TForm1.ActionRestoreImageFileExecute");
    TDisk* disk = form_.selectedDisk;
    if (disk == nullptr || !form_.recovery) {
        return;
    }
    // Name and size are read once, so both confirmations and the log speak of the disk in the same
    // words.
    const std::string name = disk->getName();
    const std::string size = sizeText(disk);
    globalLogger().LogFmt(TLogLevel::INFO, "Restore to selectedDisk=%s (%s)", name, size);
    if (refusedAsImageFile(disk)) {
        return;
    }
    if (!confirm(trFmt("other_confirmRestoreImage", name, size))) {
        return;
    }
    const std::optional<std::string> chosen =
        chooseFile(false, "other_chooseRestoreImagefile", MakeValidFileName(name + ".img"));
    if (!chosen || chosen->empty()) {
        return;
    }
    globalLogger().Log(TLogLevel::INFO, "source: " + *chosen);
    if (imageOnDisk(*chosen, disk)) {
        globalLogger().LogFmt(TLogLevel::ERROR, "Image file %s lies on the disk %s to restore to",
                              *chosen, name);
        showError(trFmt("other_imageFileOnDisk", *chosen, name));
        return;
    }
    // This may ask a question of its own: a restore of an oversized image can take three
    // confirmations, this one standing between the two fixed ones.
    if (!imageFits(*chosen, disk)) {
        return;
    }
    if (!confirm(trFmt("other_closeAllApps", name, size))) {
        return;
    }
    logDiskToolInfo(
        "User has confirmed that all apps accessing the selected disk are closed with \"Yes\".");
    // Tested only after the user has said that other programs are closed, since a program still
    // using the disk could make the test fail.
    if (!writable(disk, "Restore disk image - performTestWrite failed")) {
        return;
    }
    const std::string fileName = *chosen;
    // The end message tells how much of it the disk took.
    form_.setImageFileName(fileName);
    runOperation("tb_restoreimage", "other_restoreimagefile",
                 [&] { form_.recovery->startRestoreImageFile(disk, fileName); });
}

bool TDiskToolActions::imageFits(const std::string& image, TDisk* disk) {
    // The image counts in whole blocks of the target disk, with the rest cut off: 1,000,300 bytes
    // at 512 bytes a block are 1953 blocks, or 999,936 bytes. A file size reported as negative
    // counts as 0 and so passes as fitting.
    const int64_t imageBytes = RestoredImageBytes(image, *disk);
    const int64_t diskBytes = std::max<int64_t>(disk->getSize(), 0);
    if (imageBytes <= diskBytes) {
        return true;
    }
    const auto bytes = [](int64_t count) { return FormatByteSize(static_cast<uint64_t>(count)); };
    globalLogger().LogFmt(TLogLevel::WARNING,
                          "Restore: the image %s (%d bytes) is larger than disk %s (%d bytes)",
                          image, imageBytes, disk->getName(), diskBytes);
    // With the option set, an oversized image is refused outright. Without it the user decides,
    // and the last figure in the question is the excess: a 10 GB image for an 8 GB disk gives 2
    // GB.
    if (form_.recovery->hasOption(ropt_CheckDiskFreeImageRestore)) {
        showError(trFmt("other_restoreImageTooLarge", image, bytes(imageBytes), disk->getName(),
                        bytes(diskBytes)));
        return false;
    }
    // Writing it destroys what the disk holds and leaves only the image's
    // beginning on it: said before, with how much of it fits.
    return confirm(trFmt("other_confirmRestoreTooLarge", image, bytes(imageBytes), disk->getName(),
                         bytes(diskBytes), bytes(imageBytes - diskBytes)));
}

void TDiskToolActions::ActionCopyDiskExecute() {
    logDiskToolInfo("TForm1.ActionCopyDiskExecute");
    try {
        TDisk* source = form_.selectedDisk;
        TDisk* destination = form_.destinationDisk;
        // Both disks are needed, and the log tells which one is absent: a null reference is
        // written as 0.
        if (source == nullptr || destination == nullptr || !form_.recovery) {
            globalLogger().LogFmt(TLogLevel::ERROR, "Disk or destdisk=nil: %d -> %d",
                                  referenceNumber(source), referenceNumber(destination));
            return;
        }
        const std::string sourceName = source->getName();
        const std::string destName = destination->getName();
        globalLogger().LogFmt(TLogLevel::INFO, "CopyDisk: %s -> %s", sourceName, destName);
        // The action can be reached with any two disks: a copy onto the
        // source itself, onto a partition of it, or onto a smaller disk
        // would destroy data or be cut short.
        if (DisksShareMedium(source, destination)) {
            globalLogger().Log(TLogLevel::ERROR, "Copy disk - destination shares the source");
            showError(trFmt("other_copyDiskSameMedium", sourceName, destName));
            return;
        }
        if (refusedAsImageFile(destination)) {
            return;
        }
        // Equal sizes pass; a destination even one byte smaller is refused. This comes before the
        // questions, so the user is not asked to approve a copy that cannot be complete.
        if (destination->getSize() < source->getSize()) {
            globalLogger().Log(TLogLevel::ERROR, "Copy disk - destination smaller than source");
            showError(trFmt("other_copyDiskTooSmall", sourceName, destName, sizeText(destination)));
            return;
        }
        if (!confirm(trFmt("other_copydiskwarning", sourceName, destName, sizeText(source)))) {
            return;
        }
        // The first question gives the size of the source, this one the name and size of the
        // destination, which is the disk about to be overwritten.
        if (!confirm(trFmt("other_closeAllApps", destName, sizeText(destination)))) {
            return;
        }
        logDiskToolInfo(
            "User has confirmed that all apps accessing the selected dest. disk are closed with "
            "\"Yes\".");
        if (!writable(destination, "Copy disk - performTestWrite failed")) {
            return;
        }
        logDiskToolInfo("User has confirmed copydisk security question with \"Yes\".");
        runOperation("op_diskcopy", "other_copyingdisk",
                     [&] { form_.recovery->startCopyDisk(source, destination); });
    } catch (const std::exception&) {
        // Nothing of the copy is left to undo.
    }
}

void TDiskToolActions::ActionCleanupDiskExecute() {
    logDiskToolInfo("TForm1.ActionCleanupDiskExecute");
    TDisk* disk = form_.selectedDisk;
    if (disk == nullptr || !form_.recovery) {
        return;
    }
    const std::string name = disk->getName();
    globalLogger().LogFmt(TLogLevel::INFO, "CleanupDisk: %s", name);
    const std::string mountPoint = disk->getMountPoint();
    // Cleanup works through a mounted file system, so it needs a mount point and not a whole
    // physical disk. For the same reason writable() is not used here: it refuses mounted disks.
    // Leaving on an empty mount point also protects the back() call below, which is undefined on
    // an empty string.
    if (disk->isWholePhysicalDisk() || mountPoint.empty()) {
        showError(kv::tr("other_cleanupErrorDiskphys"));
        return;
    }
    // A slash is added only where the mount point lacks one: "/mnt/data" gives
    // "/mnt/data/cleanuptest.bin" and "/" gives "/cleanuptest.bin".
    const std::string testFile =
        mountPoint + (mountPoint.back() == '/' ? "" : "/") + "cleanuptest.bin";
    globalLogger().LogFmt(TLogLevel::INFO, "Testfile: %s", testFile);
    const THandle handle = FileCreateExclusiveUNC(testFile);
    bool passed = handle != kInvalidHandle;
    if (passed) {
        // The handle is closed before the file is deleted. Success is judged by the file being
        // gone, not by what the delete returns, so the volume has to allow both creating and
        // removing files.
        FileCloseUNC(handle);
        DeleteFileUNC(testFile);
        passed = !FileExistsUNC(testFile);
    }
    if (!passed) {
        globalLogger().Log(TLogLevel::ERROR, "Testfile creation/deletion eror. Exiting cleanup.");
        showError(kv::tr("other_cleanupErrorNoTestFileCreation"));
        return;
    }
    if (!confirm(trFmt("other_cleanupdiskwarning", name, sizeText(disk)))) {
        return;
    }
    logDiskToolInfo("User has confirmed CleanupDisk security question with \"Yes\".");
    runOperation("op_diskcleanup", "other_cleaningdisk",
                 [&] { form_.recovery->startCleanupDisk(disk); });
}

void TDiskToolActions::ActionWipeDiskExecute() {
    logDiskToolInfo("TForm1.ActionWipeDiskExecute");
    TDisk* disk = form_.selectedDisk;
    if (disk == nullptr || !form_.recovery) {
        return;
    }
    const std::string name = disk->getName();
    const std::string size = sizeText(disk);
    globalLogger().LogFmt(TLogLevel::INFO, "Wipe selectedDisk=%s (%s)", name, size);
    if (refusedAsImageFile(disk)) {
        return;
    }
    if (!confirm(trFmt("other_wipediskwarning", name, size))) {
        return;
    }
    logDiskToolInfo("User has confirmed wipe security question with \"Yes\".");
    if (!confirm(trFmt("other_closeAllApps", name, size))) {
        return;
    }
    logDiskToolInfo("User has confirmed that all apps accessing the disk are closed with \"Yes\".");
    // The steps of writable() are done here separately, because the system volume test is added
    // and the log line names both results. A refused disk skips the test write and is logged with
    // testWriteResult=0.
    const bool refused = !DiskWriteRefusal(disk).empty();
    const bool testWrite = !refused && disk->PerformTestWrite();
    // A system volume is turned away even when it took the test write; the log then reads
    // testWriteResult=1, containsOS=1.
    if (!testWrite || disk->isSystemVolume()) {
        globalLogger().LogFmt(
            TLogLevel::INFO,
            "Wipe disk - not possible or allowed: testWriteResult=%d, containsOS=%d",
            testWrite ? 1 : 0, disk->isSystemVolume() ? 1 : 0);
        showError(kv::tr("other_writingOnOsDrvNotPossible"));
        return;
    }
    runOperation("tb_wipe", "other_wipingdisk", [&] { form_.recovery->startWipeDisk(disk); });
    logDiskToolInfo("wipe disk done");
}

void TDiskToolActions::ActionRefreshDiskExecute() {
    logDiskToolInfo("TForm1.ActionRefreshDiskExecute");
    TDisk* disk = form_.selectedDisk;
    if (disk == nullptr || !form_.recovery) {
        return;
    }
    const std::string name = disk->getName();
    const std::string size = sizeText(disk);
    globalLogger().LogFmt(TLogLevel::INFO, "Refresh selectedDisk=%s (%s)", name, size);
    if (refusedAsImageFile(disk)) {
        return;
    }
    // The only question of this tool: a refresh writes back what it has read, so there is no
    // warning about losing the contents.
    if (!confirm(trFmt("other_closeAllApps", name, size))) {
        return;
    }
    logDiskToolInfo(
        "User has confirmed that all apps accessing the selected disk are closed with \"Yes\".");
    if (!writable(disk, "Refresh disk - performTestWrite failed")) {
        return;
    }
    runOperation("tb_diskRefresh", "other_refreshingdisk",
                 [&] { form_.recovery->startRefreshDisk(disk); });
    // Reached when the wait in runOperation ends; it does not tell whether the refresh succeeded.
    logDiskToolInfo("Refresh disk done");
}

}  // namespace kv

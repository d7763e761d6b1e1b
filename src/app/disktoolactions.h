// The disk tools of the main window: create an image file of a disk, restore
// an image onto a disk, copy a disk onto another, clean up the free space of
// a mounted volume, wipe a whole disk and refresh (read and rewrite) a disk.
// Each handler checks its inputs, asks its questions in a fixed order, proves
// write access where it writes, prepares the progress window and starts one
// engine operation; the listener handles the end of the operation.
#pragma once

#include <QObject>
#include <functional>
#include <optional>
#include <string>

namespace kv {

class TDisk;
class TForm1;

class TDiskToolActions : public QObject {
public:
    // Made as a child of the window, named "DiskToolActions".
    explicit TDiskToolActions(TForm1& form);

    // Makes the tools for the window and sets them as the handlers of their
    // actions. Once, after the actions exist.
    static TDiskToolActions* install(TForm1& form);

    // Continue on the check page of the disk-tools scenario: the chosen
    // tool's action, tested in the wizard's order (copy disk when a
    // destination was chosen for it). Does nothing for a tool without one.
    static void StartChosenTool(TForm1& form, int tool);

    void ActionCreateImageFileExecute();
    void ActionRestoreImageFileExecute();
    void ActionCopyDiskExecute();
    void ActionCleanupDiskExecute();
    void ActionWipeDiskExecute();
    void ActionRefreshDiskExecute();

    // Stands in for the file dialogs (tests): gets whether a file is to be
    // saved, the dialog's title key and the proposed file name; answers the
    // chosen path or nothing for Cancel.
    using TFileChooser = std::function<std::optional<std::string>(
        bool save, const std::string& titleKey, const std::string& proposedName)>;
    TFileChooser fileChooserHook;

private:
    TForm1& form_;

    std::optional<std::string> chooseFile(bool save, const char* titleKey,
                                          const std::string& proposedName);
    // Yes/No question; true on Yes.
    bool confirm(const std::string& text);
    void showError(const std::string& text);
    // The write test and the refusals of disks that must not be written
    // (system, mounted); logs failLine and shows the error on failure.
    bool writable(TDisk* disk, const char* failLine);
    // An image file opened as a disk is only read: true when the disk is
    // one (or a part of one), after the user was told so.
    bool refusedAsImageFile(TDisk* disk);
    // Whether the image may be restored onto the disk: true when it fits;
    // else the user is told it is larger (and how much of it would be
    // written) and answers, or the restore is refused when the option to
    // check the size is set.
    bool imageFits(const std::string& image, TDisk* disk);
    // Progress window, disabled controls, the operation, the modal wait.
    void runOperation(const char* picture, const char* titleKey,
                      const std::function<void()>& start);
};

}  // namespace kv

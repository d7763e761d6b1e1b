// The main window's actions that bring a medium into the disk list or tell
// about the program: a disk image the user picks in a file chooser, a RAID
// set assembled in the RAID dialog, the About box, the help pages, and the
// actions of the Debug menu. Each handler takes the window it works on, so
// the window's action list only forwards to it. Main thread only.
#pragma once

#include <QPoint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QFileDialog;

namespace kv {

class TDisk;
class TForm1;
class TRAIDForm;

// What keeps a path the chooser returned from being opened as an image.
enum class TImageFileProblem { none, missing, folder, empty, shorterThanSector, unreadable };
TImageFileProblem CheckImageFile(const std::string& path);

// Adds the image at path to the disk list (a ".vmdk" file of any letter case
// as a VMDK image when "main"/"enableVMDKsupport" is on), lets the mounter
// look at it, refills the volume list and selects the image's row. An image
// listed already is not added again: its row is selected. A path that
// cannot be an image gives the user a message and answers nullptr.
TDisk* LoadImageFile(TForm1& form, const std::string& path);

// Asks for a file to open; "" when the user cancelled.
using TImageFileChooser = std::function<std::string()>;
// The file chooser titled "Choose image file", without filter or folder,
// centred on the point and wholly on its screen, its columns wide enough for
// their texts.
std::unique_ptr<QFileDialog> MakeImageFileDialog(QPoint centre);
std::string ChooseImageFileDialog(QPoint centre);

void ActionLoadImageFileExecute(TForm1& form, const TImageFileChooser& chooser);
// Makes a RAID set with the "hwraid0" defaults, lets the user describe it in
// the dialog and, on OK, adds it to the disk list and selects its row.
void ActionReconstructRAIDExecute(TForm1& form, TRAIDForm& dialog);

// The text of the About box: name and version, notice, build line, legal text.
std::string AboutText();
void ActionAboutExecute();

// The "file://" address of a local path, percent-encoded (blanks, "#", "%"
// and non-ASCII letters), so the opener takes it as one whole address.
std::string FileURL(const std::string& path);
// The help index page's address; "file://" alone when the page is missing.
std::string HelpURL();
void ActionHelpExecute();

// Raises a division-by-zero error for the application's exception handler
// to log; the program goes on.
void ActionDebugSimCrashExecute();

}  // namespace kv

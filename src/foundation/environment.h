// Where things are: the process-wide facts about the machine and the program
// (home, desktop and temporary folders, the program's own folders and names,
// the time of the start, the application identifier, the locale), the
// expansion of path macros ("%homedir%" and friends) in configured paths and
// command lines, the data folders the program writes to, and the lookup of
// resource files.
//
// Layout on this platform: the program's resource folders ("images", "lang",
// "sounds", "help", "tools", "smart", ...) lie beside the executable (the
// build tree copies them there), or, for an installed program at
// <prefix>/bin/kestralvinox, in <prefix>/share/kestralvinox/.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/cmdline.h"

namespace kv {

// The program's identifier, as a bundle identifier would be on other systems;
// it names the program's data folders.
inline constexpr const char* kApplicationID = "kestralvinox";

// The values behind the path macros. All without a trailing delimiter, empty
// until InitGlobalOSVars has run.
struct TGlobalOSVars {
    std::string appID;               // %appid%
    std::string dateStr;             // %date%
    std::string timeStr;             // %time%
    std::string dateTimeStr;         // %datetime%
    std::string userTempDir;         // %usertempdir%
    std::string globalTempDir;       // %globalTempDir%
    std::string userAppConfigDir;    // %userAppConfigDir%
    std::string globalAppConfigDir;  // %globalAppConfigDir%
    std::string binaryName;          // %binaryname%
    std::string binaryNameOnly;      // %binarynameonly%
    std::string binaryPath;          // %binarypath%
    std::string homeDir;             // %homedir%
    std::string desktopDir;          // %desktopdir%
    std::string exeDir;              // %executiondir%, %exedir%
    std::string exeVol;              // %executionvol%, %exevol%
    std::string windir;              // only logged; always empty here
    std::string systemroot;          // only logged; always empty here
    std::string appPath;             // %appPath%
    std::string locale;              // %locale%, %langcodeISO639%
};

// Read access to the values; written only by InitGlobalOSVars.
const TGlobalOSVars& GlobalOSVars();

// Computes the values in six guarded steps; with log true, failures are
// logged at ERROR and the results at INFO, otherwise nothing is logged.
//
// The user temporary folder is private to this run: a folder made with
// mkdtemp (mode 0700) inside the first of "TEMP", "TMP", "TMPDIR" that is set,
// else "/tmp", and removed when the process ends. A shared, guessable folder
// there would let another local user plant links where recovered files are
// written.
void InitGlobalOSVars(bool log);
// Empties the values and removes the private temporary folder (tests).
void ResetGlobalOSVars();

// The text with its macros expanded; backslashes become "/" first. Macros are
// case-sensitive; unknown ones stay as they are.
std::string ReplaceCmdLineVariablesUTF8(std::string_view text);

// The kinds of data the program writes, each with its own folder.
enum class TDataWritePathType : int {
    dwptUserConfig = 0,
    dwptLogging = 1,
    dwptSessionData = 2,
    dwptSave = 3,
    dwptDatabase = 4,
    dwptTempData = 5,
};
inline constexpr int kDataWritePathTypeCount = 6;

// "dwptUserConfig" ... "dwptTempData".
const char* DataWritePathTypeName(TDataWritePathType kind);
// The configuration key (section "main") of a kind's folder on this platform
// ("dwptLogging_Linux") and of its Windows twin ("dwptLogging_Win").
std::string DataWritePathKey(TDataWritePathType kind);
std::string DataWritePathWinKey(TDataWritePathType kind);

// A kind's folder template: the one this platform expands, and the Windows
// twin that the configuration reads and keeps but nothing here expands.
struct TDataWritePathTemplate {
    std::string native;
    std::string windows;
};
// The process-wide table of templates; starts with the defaults and is
// overwritten by the configuration when it is created.
std::array<TDataWritePathTemplate, kDataWritePathTypeCount>& DataWritePathTemplates();
// The default template of a kind on this platform.
const char* DefaultDataWritePathTemplate(TDataWritePathType kind);
void ResetDataWritePathTemplates();

// The folder for the kind, with a trailing "/". A missing folder is created
// with its missing parents, each new one readable by the user alone (0700);
// a folder that cannot be created still gives its path.
std::string GetAllowedDataWritePath(TDataWritePathType kind);

// The full path of the resource "name.extension" (just the name for an empty
// extension) in the resource folder: beside the executable first, then in the
// installed share folder; empty, with one ERROR line naming both places, when
// it is in neither.
std::string GetResourceFilePath(std::string_view name, std::string_view extension,
                                std::string_view folder);

// The identifier; the executable's name without extension if there is none.
std::string getAppID();
// The user's home folder, with a trailing "/": "HOME", or the account's home
// from the password database when "HOME" is not set.
std::string GetHomeDir();
// The folder of the executable, with a trailing "/" (where the resources are
// looked for first).
std::string GetExecutionDir();
// The program's installation folder (the executable's folder's parent), with
// no trailing delimiter.
std::string GetBundleDir();
// The installed resource folder: the installation folder's
// "share/kestralvinox", with no trailing delimiter.
std::string GetBundleResourcesDir();
// The running executable's full path, from the kernel (/proc/self/exe), so a
// program started through PATH still finds itself; argument 0 only when the
// kernel cannot say.
std::string GetExecutablePath();
// The execution folder without a trailing delimiter.
std::string GetApplicationFolder();
// GetHomeDir() + "Desktop".
std::string GetDesktopDir();

// With "/" every "\" becomes "/"; with "\" every "/" becomes "\"; any other
// delimiter leaves the text as it is.
std::string SetPathDelimiters(std::string_view text, char delimiter);

// The translator's current locale code; the translation module installs it.
// Without one the locale value stays as it is.
using TLocaleSource = std::function<std::string()>;
void SetLocaleSource(TLocaleSource source);

}  // namespace kv

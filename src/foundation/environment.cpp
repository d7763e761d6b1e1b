/*
 * Gathers facts about the running process (application ID, executable, home, temporary and
 * configuration folders, start time, locale) and builds file paths from them. InitGlobalOSVars
 * writes them into one static record, ReplaceCmdLineVariablesUTF8 puts them in place of macros in
 * a text, and GetAllowedDataWritePath expands a per-kind template that way and creates the folder.
 * GetAllowedDataWritePath and GetResourceFilePath run the initialisation themselves while the
 * record's exeDir is empty. The temporary folder and the locale callback have a mutex each but the
 * record has none, so InitGlobalOSVars and ResetGlobalOSVars must not run while another thread
 * reads it.
 */
#include "foundation/environment.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <vector>

#include "foundation/exceptions.h"
#include "foundation/format.h"
#include "foundation/logging.h"
#include "foundation/unicodestream.h"

namespace kv {

namespace {

// The record is filled in place, so a reference handed out by GlobalOSVars stays valid and shows
// later initialisations and resets.
TGlobalOSVars& vars() {
    static TGlobalOSVars v;
    return v;
}

// Strips slashes and backslashes but keeps the last remaining character, so "/tmp//" gives "/tmp"
// while "/" stays "/" and an empty text stays empty.
std::string withoutTrailingDelimiters(std::string s) {
    while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) {
        s.pop_back();
    }
    return s;
}

// An empty text becomes "/", and a trailing backslash does not count as a delimiter here.
std::string withTrailingDelimiter(std::string s) {
    if (s.empty() || s.back() != '/') {
        s += '/';
    }
    return s;
}

// An unset variable and one set to an empty text both give an empty string, so callers need a
// single empty() test.
std::string getEnv(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// The file name part of a path, and the same without its extension.
std::string fileNameOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Cuts at the last dot only: "app.tar.gz" gives "app.tar". A name whose only dot comes first, such
// as ".profile", has no extension and is kept whole.
std::string withoutExtension(const std::string& name) {
    const auto dot = name.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// "/usr/bin/app" gives "/usr/bin" and "/app" gives "/", because cutting at position 0 would lose
// the root. A name without a slash gives an empty text.
std::string folderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return {};
    }
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Resolves "." and ".." in the text, as a bundle path would be resolved;
// symbolic links are left alone.
std::string resolved(const std::string& path) {
    return withoutTrailingDelimiters(std::filesystem::path(path).lexically_normal().string());
}

// The search goes on behind the inserted value, so a value that contains the macro itself cannot
// cause an endless loop. An empty search text would match at every position, hence the early
// return.
void replaceAll(std::string& text, std::string_view what, std::string_view by) {
    if (what.empty()) {
        return;
    }
    size_t pos = 0;
    while ((pos = text.find(what, pos)) != std::string::npos) {
        text.replace(pos, what.size(), by);
        pos += by.size();
    }
}

// The folder that holds this run's temporary data. Made once per run (and
// again only if the temporary root changes); removed when the process ends,
// by the process that made it only, so a forked child leaves it alone.
class TPrivateTempDir {
public:
    ~TPrivateTempDir() { Remove(); }

    // Returns the folder of an earlier call while the root is the same and the folder still
    // exists; the name plays no part in that test. Otherwise the old folder is removed and a new
    // one made. An empty result means that creation failed, and then no path is remembered for
    // removal.
    std::string Get(const std::string& root, const std::string& name) {
        std::lock_guard lock(lock_);
        if (!path_.empty() && root_ == root && DirectoryExistsUNC(path_)) {
            return path_;
        }
        removeLocked();
        // A root of "/" is left out of the pattern so that the path starts with one slash, not
        // two.
        std::string pattern = (root == "/" ? std::string() : root) + "/" + name + "-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        // mkdtemp overwrites the six X characters in place and needs a writable, zero-terminated
        // buffer. It creates the folder with mode 0700, in one step with choosing the unused name.
        buffer.push_back('\0');
        if (::mkdtemp(buffer.data()) == nullptr) {
            return {};
        }
        path_ = buffer.data();
        root_ = root;
        // Remembered for removeLocked: after a fork the child holds the same path but has another
        // process ID.
        owner_ = ::getpid();
        return path_;
    }

    void Remove() {
        std::lock_guard lock(lock_);
        removeLocked();
    }

private:
    // The caller must hold lock_. A process that is not the owner only forgets the path. The error
    // code overload keeps a failed removal from throwing, which matters because the destructor
    // comes through here.
    void removeLocked() {
        if (!path_.empty() && owner_ == ::getpid()) {
            std::error_code ec;
            std::filesystem::remove_all(path_, ec);  // never follows a link
        }
        path_.clear();
        root_.clear();
    }

    std::mutex lock_;
    std::string path_;
    std::string root_;
    pid_t owner_ = 0;
};

TPrivateTempDir& privateTempDir() {
    static TPrivateTempDir dir;
    return dir;
}

std::mutex localeLock;
TLocaleSource& localeSource() {
    static TLocaleSource source;
    return source;
}

// Configuration under the XDG configuration folder, logs in the state
// folder, session data and databases in the data folder.
const char* const kDefaultTemplates[kDataWritePathTypeCount] = {
    "%userAppConfigDir%/", "%homedir%/.local/state/%appid%/",    "%homedir%/.local/share/%appid%/",
    "%homedir%/",          "%homedir%/.local/share/%appid%/db/", "%usertempdir%/%appid%/",
};

// Gives a fresh table with the built-in native templates, used for the first filling and for each
// reset.
std::array<TDataWritePathTemplate, kDataWritePathTypeCount> defaultTemplates() {
    std::array<TDataWritePathTemplate, kDataWritePathTypeCount> t;
    for (int i = 0; i < kDataWritePathTypeCount; ++i) {
        t[i].native = kDefaultTemplates[i];
    }
    return t;
}

// Creates the folder and its missing parents; each folder that did not exist
// before is made readable by the user alone.
bool createPrivateFolder(const std::string& folder) {
    // The missing folders are noted before anything is created, since afterwards new and old ones
    // look alike. For "/home/u/.local/share/app" with only "/home/u" present, the list holds the
    // app, share and .local folders. The walk stops at the first path that exists or fails with
    // anything but ENOENT.
    std::vector<std::string> missing;
    std::string f = withoutTrailingDelimiters(folder);
    struct stat st {};
    while (!f.empty() && f != "/" && ::lstat(f.c_str(), &st) != 0 && errno == ENOENT) {
        missing.push_back(f);
        const std::string parent = folderOf(f);
        if (parent == f) {
            break;
        }
        f = parent;
    }
    const bool ok = ForceDirectoriesUNC(folder);
    for (const auto& m : missing) {
        // lstat does not follow a symbolic link, so a link at this path fails the directory test
        // and its target keeps its mode. The owner test leaves out folders that belong to another
        // user. This also runs after a partial failure, for the parents that were made.
        if (::lstat(m.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
            ::chmod(m.c_str(), 0700);
        }
    }
    return ok;
}

// The format must take a string and then a pointer, in this order: the exception's text and its
// address.
void logException(bool log, std::string_view format, const std::exception& e) {
    if (log) {
        globalLogger().LogFmt(TLogLevel::ERROR, format, e.what(), static_cast<const void*>(&e));
    }
}

}  // namespace

const TGlobalOSVars& GlobalOSVars() {
    return vars();
}

std::string getAppID() {
    // Fallback: the executable's name without extension.
    std::string id = withoutExtension(fileNameOf(GetExecutablePath()));
    try {
        // The identifier the program carries, as a bundle carries its own.
        const std::string own = kApplicationID;
        // An empty identifier or one longer than 512 bytes is ignored, and the executable's name
        // stays in use.
        if (!own.empty() && own.size() <= 512) {
            id = own;
        }
    } catch (const std::exception&) {
    }
    return id;
}

std::string GetExecutablePath() {
    std::error_code ec;
    // The kernel's link names the running binary even when it was started through PATH or a
    // symbolic link. Argument 0 is only the fallback for when the link cannot be read, and a
    // relative one is resolved against the current folder.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && !exe.empty()) {
        return exe.string();
    }
    std::string arg0 = ParamStr(0);
    if (!arg0.empty() && arg0.front() != '/') {
        const auto abs = std::filesystem::absolute(arg0, ec);
        if (!ec) {
            arg0 = abs.lexically_normal().string();
        }
    }
    return arg0;
}

std::string GetHomeDir() {
    std::string home = getEnv("HOME");
    if (home.empty()) {
        // No "HOME" (a service, a stripped environment): the account's home.
        std::vector<char> buffer(16384);
        struct passwd pw {};
        struct passwd* found = nullptr;
        // getpwuid_r also returns 0 when the account has no entry, so the found pointer is tested
        // too. The entry's strings lie in the buffer, so the path is copied before the buffer goes
        // away.
        if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found &&
            found->pw_dir) {
            home = found->pw_dir;
        }
    }
    return withTrailingDelimiter(home);
}

std::string GetExecutionDir() {
    return withTrailingDelimiter(folderOf(GetExecutablePath()));
}

// The parent of the execution folder: "/opt/app/bin/" plus ".." gives "/opt/app".
std::string GetBundleDir() {
    return resolved(GetExecutionDir() + "..");
}

// With the binary in "/usr/bin" and the ID "app" this gives "/usr/share/app".
std::string GetBundleResourcesDir() {
    return resolved(GetExecutionDir() + "../share/" + getAppID());
}

std::string GetApplicationFolder() {
    return withoutTrailingDelimiters(GetExecutionDir());
}

std::string GetDesktopDir() {
    return GetHomeDir() + "Desktop";
}

// Turns the other kind of slash into the given one; a delimiter that is neither slash nor
// backslash leaves the text unchanged.
std::string SetPathDelimiters(std::string_view text, char delimiter) {
    std::string s(text);
    if (delimiter == '/') {
        for (char& c : s) {
            if (c == '\\') {
                c = '/';
            }
        }
    } else if (delimiter == '\\') {
        for (char& c : s) {
            if (c == '/') {
                c = '\\';
            }
        }
    }
    return s;
}

// Only stores the callback. The locale in the record changes when InitGlobalOSVars next runs.
void SetLocaleSource(TLocaleSource source) {
    std::lock_guard lock(localeLock);
    localeSource() = std::move(source);
}

// Each group of values has its own try block, so a failure in one leaves the later groups to be
// filled. The application ID comes first because the temporary folder's name is built from it. It
// may be called again: the private folder is then reused if its root is unchanged.
void InitGlobalOSVars(bool log) {
    TGlobalOSVars& v = vars();

    try {
        v.appID = getAppID();
    } catch (const std::exception& e) {
        logException(log, "InitGlobalOSVars: getAppID - EXCEPTION occured %s at address: %p", e);
    }

    try {
        // Cleared first, so that a failed conversion leaves empty texts and not the time of an
        // earlier call.
        v.dateStr.clear();
        v.timeStr.clear();
        v.dateTimeStr.clear();
        const std::time_t now = std::time(nullptr);
        std::tm t{};
        if (::localtime_r(&now, &t) == nullptr) {
            throw EConvertError("local time not available");
        }
        // The short date (day-month-two-digit year) and the long time format.
        const std::string date = Format("%d-%d-%.2d", t.tm_mday, t.tm_mon + 1, t.tm_year % 100);
        const std::string time = Format("%.2d:%.2d:%.2d", t.tm_hour, t.tm_min, t.tm_sec);
        // For 5 March 2024, 09:07:03, tm_year is 124 and 124 % 100 is 24, so the date is "5-3-24"
        // and the time "09:07:03". They go through MakeValidFileName because the macros may put
        // them into file names.
        v.dateStr = MakeValidFileName(date);
        v.timeStr = MakeValidFileName(time);
        v.dateTimeStr = MakeValidFileName(date + " " + time);
    } catch (const std::exception& e) {
        logException(
            log, "InitGlobalOSVars: convert time strings - EXCEPTION occured %s at address: %p", e);
    }

    try {
        std::string root;
        // The first variable with a non-empty value wins, so TEMP goes before TMP and TMPDIR.
        for (const char* name : {"TEMP", "TMP", "TMPDIR"}) {
            root = getEnv(name);
            if (!root.empty()) {
                break;
            }
        }
        if (root.empty()) {
            root = "/tmp";
        }
        root = withoutTrailingDelimiters(root);
        const std::string appName = withoutExtension(fileNameOf(GetExecutablePath()));
        const std::string privateDir =
            privateTempDir().Get(root, v.appID.empty() ? appName : v.appID);
        if (privateDir.empty() && log) {
            globalLogger().LogFmt(TLogLevel::ERROR,
                                  "InitGlobalOSVars: cannot create a private folder in %s", root);
        }
        // Without a private folder the shared root itself is used. It is never recorded in
        // TPrivateTempDir, so neither a reset nor the process end deletes it.
        v.userTempDir = privateDir.empty() ? root : privateDir;
        v.globalTempDir = v.userTempDir;
        const std::string xdgConfig = withoutTrailingDelimiters(getEnv("XDG_CONFIG_HOME"));
        // GetHomeDir ends with a slash, so ".config" is appended directly; XDG_CONFIG_HOME has
        // lost its own, and the next line adds one.
        const std::string configRoot = xdgConfig.empty() ? GetHomeDir() + ".config" : xdgConfig;
        v.userAppConfigDir = withoutTrailingDelimiters(configRoot + "/" + appName);
        v.globalAppConfigDir = withoutTrailingDelimiters("/etc/" + appName);
    } catch (const std::exception& e) {
        logException(log, "InitGlobalOSVars: getTempDir - EXCEPTION occured %s at address: %p", e);
    }

    try {
        const std::string exe = GetExecutablePath();
        v.binaryName = fileNameOf(exe);
        v.binaryNameOnly = withoutExtension(v.binaryName);
        v.binaryPath = folderOf(exe);
    } catch (const std::exception& e) {
        logException(log, "InitGlobalOSVars: ExtractFileName - EXCEPTION occured %s at address: %p",
                     e);
    }

    try {
        v.homeDir = withoutTrailingDelimiters(GetHomeDir());
        v.desktopDir = withoutTrailingDelimiters(GetDesktopDir());
        v.exeDir = withoutTrailingDelimiters(GetExecutionDir());
        // The volume: the execution folder up to its third "/"; without one
        // the earlier value stays.
        size_t slashes = 0;
        for (size_t i = 0; i < v.exeDir.size(); ++i) {
            // The counter goes up only on a slash. In "/opt/app/bin" the third one is at index 8,
            // so exeVol becomes "/opt/app"; "/usr/bin" has just two.
            if (v.exeDir[i] == '/' && ++slashes == 3) {
                v.exeVol = v.exeDir.substr(0, i);
                break;
            }
        }
        v.windir.clear();
        v.systemroot.clear();
        v.appPath = GetApplicationFolder();
        TLocaleSource source;
        {
            // The callback is copied under the lock but called after its release. Held during the
            // call, the non-recursive mutex would deadlock if the callback used SetLocaleSource.
            std::lock_guard lock(localeLock);
            source = localeSource();
        }
        if (source) {
            v.locale = source();
        }
        if (log) {
            TLogger& l = globalLogger();
            l.LogFmt(TLogLevel::INFO,
                     "InitGlobalOSVars: appID=%s, dateStr=%s, timeStr=%s, dateTimeStr=%s", v.appID,
                     v.dateStr, v.timeStr, v.dateTimeStr);
            l.LogFmt(TLogLevel::INFO, "userTempDir=%s, globalTempDir=%s", v.userTempDir,
                     v.globalTempDir);
            l.LogFmt(TLogLevel::INFO, "binaryName=%s, binaryNameOnly=%s, binaryPath=%s",
                     v.binaryName, v.binaryNameOnly, v.binaryPath);
            l.LogFmt(TLogLevel::INFO, "homeDir=%s, desktopDir=%s", v.homeDir, v.desktopDir);
            l.LogFmt(TLogLevel::INFO, "exeDir=%s, exeVol=%s", v.exeDir, v.exeVol);
            l.LogFmt(TLogLevel::INFO, "windir=%s, systemroot=%s", v.windir, v.systemroot);
            l.LogFmt(TLogLevel::INFO, "userAppConfigDir=%s, globalAppConfigDir=%s",
                     v.userAppConfigDir, v.globalAppConfigDir);
            l.LogFmt(TLogLevel::INFO, "appPath=%s", v.appPath);
            l.LogFmt(TLogLevel::INFO, "locale=%s", v.locale);
        }
    } catch (const std::exception& e) {
        logException(log,
                     "InitGlobalOSVars: folder detection - EXCEPTION occured %s at address: %p", e);
    }
}

// Emptying exeDir is also what makes the next GetAllowedDataWritePath or GetResourceFilePath
// initialise again. The private temporary folder is deleted with its content, so paths into it
// must no longer be in use.
void ResetGlobalOSVars() {
    vars() = TGlobalOSVars{};
    privateTempDir().Remove();
}

// Backslashes in the text become slashes before the macros are replaced. Macro names are matched
// with exact case, unknown ones stay in the text, and a macro whose value is empty simply
// vanishes. After an exception the text is returned as far as it was expanded.
std::string ReplaceCmdLineVariablesUTF8(std::string_view text) {
    std::string result;
    if (text.empty()) {
        return result;
    }
    try {
        result = SetPathDelimiters(text, '/');
        const TGlobalOSVars& v = vars();
        // The order matters: a value holding a later macro is expanded by
        // that later step, and "%date%" must go before "%datetime%" is seen.
        const std::pair<std::string_view, const std::string*> macros[] = {
            {"%executionvol%", &v.exeVol},
            {"%executiondir%", &v.exeDir},
            {"%exevol%", &v.exeVol},
            {"%exedir%", &v.exeDir},
            {"%homedir%", &v.homeDir},
            {"%desktopdir%", &v.desktopDir},
            {"%usertempdir%", &v.userTempDir},
            {"%globalTempDir%", &v.globalTempDir},
            {"%date%", &v.dateStr},
            {"%time%", &v.timeStr},
            {"%datetime%", &v.dateTimeStr},
            {"%binaryname%", &v.binaryName},
            {"%binarynameonly%", &v.binaryNameOnly},
            {"%binarypath%", &v.binaryPath},
            {"%appid%", &v.appID},
            {"%userAppConfigDir%", &v.userAppConfigDir},
            {"%globalAppConfigDir%", &v.globalAppConfigDir},
            {"%appPath%", &v.appPath},
            {"%locale%", &v.locale},
            {"%langcodeISO639%", &v.locale},
        };
        // One pass per macro, in table order: "%homedir%/%appid%/" becomes "/home/u/%appid%/" and,
        // several steps later, "/home/u/app/".
        for (const auto& [macro, value] : macros) {
            replaceAll(result, macro, *value);
        }
    } catch (const std::exception& e) {
        globalLogger().LogFmt(TLogLevel::ERROR,
                              "ReplaceCmdLineVariablesUTF8: EXCEPTION occured %s at address: %p",
                              e.what(), static_cast<const void*>(&e));
    }
    return result;
}

// The names stand in the order of the enum values, as do the entries of kDefaultTemplates; a new
// kind needs its place in both. A value out of range gives an empty text.
const char* DataWritePathTypeName(TDataWritePathType kind) {
    static const char* const names[kDataWritePathTypeCount] = {"dwptUserConfig",  "dwptLogging",
                                                               "dwptSessionData", "dwptSave",
                                                               "dwptDatabase",    "dwptTempData"};
    const int i = static_cast<int>(kind);
    return i >= 0 && i < kDataWritePathTypeCount ? names[i] : "";
}

// For the logging kind this gives "dwptLogging_Linux".
std::string DataWritePathKey(TDataWritePathType kind) {
    return std::string(DataWritePathTypeName(kind)) + "_Linux";
}

std::string DataWritePathWinKey(TDataWritePathType kind) {
    return std::string(DataWritePathTypeName(kind)) + "_Win";
}

// Gives the live table, filled with the defaults on first use. Callers may change entries, and
// GetAllowedDataWritePath reads them anew at each call.
std::array<TDataWritePathTemplate, kDataWritePathTypeCount>& DataWritePathTemplates() {
    static std::array<TDataWritePathTemplate, kDataWritePathTypeCount> table = defaultTemplates();
    return table;
}

const char* DefaultDataWritePathTemplate(TDataWritePathType kind) {
    const int i = static_cast<int>(kind);
    return i >= 0 && i < kDataWritePathTypeCount ? kDefaultTemplates[i] : "";
}

// Assigns into the existing table, so references obtained earlier stay valid and see the defaults.
void ResetDataWritePathTemplates() {
    DataWritePathTemplates() = defaultTemplates();
}

// With home "/home/u" and ID "app", the database template "%homedir%/.local/share/%appid%/db/"
// gives "/home/u/.local/share/app/db/". The path is returned even when the folder could not be
// created; that is only logged.
std::string GetAllowedDataWritePath(TDataWritePathType kind) {
    std::string result;
    try {
        if (vars().exeDir.empty()) {
            InitGlobalOSVars(false);
        }
        const int i = static_cast<int>(kind);
        if (i < 0 || i >= kDataWritePathTypeCount) {
            // Caught at the end of this function: the caller gets an empty text and the log an
            // ERROR line.
            throw EBadIndex(Format("data path type %d", i));
        }
        result = ReplaceCmdLineVariablesUTF8(DataWritePathTemplates()[i].native);
        result = withTrailingDelimiter(result);
        globalLogger().LogFmt(TLogLevel::INFO, "GetAllowedDataWritePath: forType=%s, result=%s",
                              DataWritePathTypeName(kind), result);
        if (!DirectoryExistsUNC(result)) {
            const bool created = createPrivateFolder(result);
            globalLogger().LogFmt(TLogLevel::INFO,
                                  "GetAllowedDataWritePath: dir created. Result=%d",
                                  created ? 1 : 0);
        }
    } catch (const std::exception& e) {
        globalLogger().LogFmt(TLogLevel::ERROR,
                              "GetAllowedDataWritePath: result=%s, EXCEPTION: %s at address: %p",
                              result, e.what(), static_cast<const void*>(&e));
    }
    return result;
}

// The extension is given without its dot. With exeDir "/opt/app/bin", name "de", extension "txt"
// and folder "lang", "/opt/app/bin/lang/de.txt" is tried first, then "lang/de.txt" below the
// bundle's resource folder. When neither exists the result is empty.
std::string GetResourceFilePath(std::string_view name, std::string_view extension,
                                std::string_view folder) {
    if (vars().exeDir.empty()) {
        InitGlobalOSVars(false);
    }
    std::string file(name);
    if (!extension.empty()) {
        file += ".";
        file += extension;
    }
    // An empty part is skipped without adding a slash, so an empty folder argument puts the file
    // directly into the base folder.
    const auto join = [](std::string a, std::string_view b) {
        if (b.empty()) {
            return a;
        }
        if (!a.empty() && a.back() != '/') {
            a += '/';
        }
        a += b;
        return a;
    };
    const std::string beside = join(join(vars().exeDir, folder), file);
    if (FileExistsUNC(beside)) {
        return beside;
    }
    const std::string installed = join(join(GetBundleResourcesDir(), folder), file);
    if (FileExistsUNC(installed)) {
        return installed;
    }
    globalLogger().LogFmt(TLogLevel::ERROR, "Cannot find resource (%s, %s, %s) at: %s", name,
                          extension, folder, beside + " or: " + installed + " ");
    return {};
}

}  // namespace kv

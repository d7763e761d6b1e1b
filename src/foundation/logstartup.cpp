/*
 * Starts the program's log and turns crashes into log entries. The start-up builds the global
 * logger and its sinks from the command line, then installs the terminate and signal handlers,
 * writes the system facts and last sets the flag that sends the application's exceptions to the
 * logger. Uncaught C++ exceptions and fatal signals take separate paths that meet in one atomic
 * flag, so that one failure yields one report, written under an alarm and flushed before the
 * process dies. The log file name is shared state under its own mutex, apart from the logger.
 */
#include "foundation/logstartup.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/cmdline.h"
#include "foundation/datetimeext.h"
#include "foundation/environment.h"
#include "foundation/exceptions.h"
#include "foundation/format.h"
#include "foundation/generalutils.h"
#include "foundation/speedometer.h"
#include "foundation/unicodestream.h"

namespace kv {

namespace {

std::mutex logFileNameLock;
// Hands out a reference to the shared string, so a caller must hold logFileNameLock for as long as
// it uses the result. The string is built on first use, which makes it usable whatever the order
// of static initialisation.
std::string& logFileName() {
    static std::string name;
    return name;
}

// The application object's flag: true once its exceptions go to the logger.
std::atomic<bool> applicationRoutesExceptions{false};

// Set by whichever handler reports first, so that the abort that follows an
// uncaught exception, or a crash inside a report, is not reported again.
std::atomic<bool> reportingFatalError{false};

// Seconds a fatal report may take. The report runs in a state where the
// logger's own locks may be held by the crashed code; if it hangs, the alarm
// ends the process.
constexpr unsigned kFatalReportSeconds = 10;

// Changes the letters A to Z only, whatever the locale. Bytes of multi-byte UTF-8 characters lie
// outside that range, so a file name with accented letters comes through intact.
std::string asciiLower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

// Pads to at least eight hexadecimal digits: id 4660 gives "00001234".
std::string threadIdText(long id) {
    return Format("%.8x", static_cast<uint32_t>(id));
}

// The build facts: what the build system provides, "unknown" otherwise.
#ifdef KV_BUILD_USER
constexpr const char* kBuildUser = KV_BUILD_USER;
#else
constexpr const char* kBuildUser = "unknown";
#endif
#ifdef KV_SOURCE_REVISION
constexpr const char* kSourceRevision = KV_SOURCE_REVISION;
#else
constexpr const char* kSourceRevision = "unknown";
#endif

#if defined(__x86_64__)
// Chosen from the compiler's target macros, so it names the processor the program was built for:
// an i386 build on a 64-bit machine still reports "i386".
constexpr const char* kTargetCPU = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kTargetCPU = "aarch64";
#elif defined(__i386__)
constexpr const char* kTargetCPU = "i386";
#elif defined(__arm__)
constexpr const char* kTargetCPU = "arm";
#elif defined(__riscv)
constexpr const char* kTargetCPU = "riscv64";
#else
constexpr const char* kTargetCPU = "unknown";
#endif

// __DATE__ ("Sep 19 2013") as "2013/09/19".
std::string buildDate() {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::string d = __DATE__;
    int month = 0;
    for (int i = 0; i < 12; ++i) {
        if (d.compare(0, 3, months[i]) == 0) {
            month = i + 1;
        }
    }
    // The day is always two characters wide, with a blank in front of a single digit ("Sep  9
    // 2013"). atoi skips that blank, and the fixed offsets 4 and 7 hold for every date.
    const int day = std::atoi(d.substr(4, 2).c_str());
    const int year = std::atoi(d.substr(7).c_str());
    return Format("%.4d/%.2d/%.2d", year, month, day);
}

// "MM/DD/YYYY hh:nn:ss".
std::string formatDateTime(const std::tm& t) {
    // tm_mon counts from 0 and tm_year from 1900, so the values 8 and 113 come out as 09 and 2013.
    return Format("%.2d/%.2d/%.4d %.2d:%.2d:%.2d", t.tm_mon + 1, t.tm_mday, t.tm_year + 1900,
                  t.tm_hour, t.tm_min, t.tm_sec);
}

std::string utcTimeText() {
    // A date-time counts days since 1899-12-30; 25569 of them lie before 1970.
    const double dt = NowAsDateTime();
    // The half millisecond keeps a value that rounding left just below a whole second from being
    // floored to the second before. For example, 25569.5 gives 0.5 * 86400 = 43200 seconds, which
    // is 12:00:00 on 01/01/1970.
    const auto seconds = static_cast<std::time_t>(std::floor((dt - 25569.0) * 86400.0 + 0.0005));
    std::tm t{};
    if (::gmtime_r(&seconds, &t) == nullptr) {
        return "error";
    }
    return formatDateTime(t);
}

std::string localTimeText() {
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    if (::localtime_r(&now, &t) == nullptr) {
        return "error";
    }
    return formatDateTime(t);
}

// __cxa_demangle allocates its result with malloc, hence std::free as the deleter. A name that is
// not a mangled C++ name, such as a C function's, gives a nonzero status and is returned as it
// came.
std::string demangled(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> text(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && text ? std::string(text.get()) : std::string(name);
}

// ---- Fatal signals -------------------------------------------------------------

const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGABRT};

const char* signalName(int sig) {
    switch (sig) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "signal";
    }
}

// The first three signals carry the faulting address in si_addr; SIGABRT has none, so its text
// leaves it out. Without info the address is shown as null.
std::string describeSignal(int sig, const siginfo_t* info) {
    switch (sig) {
        case SIGSEGV:
            return Format("Access violation at address %p (%s)", info ? info->si_addr : nullptr,
                          signalName(sig));
        case SIGBUS:
            return Format("Bus error at address %p (%s)", info ? info->si_addr : nullptr,
                          signalName(sig));
        case SIGFPE:
            return Format("Arithmetic error at address %p (%s)", info ? info->si_addr : nullptr,
                          signalName(sig));
        case SIGABRT:
            return Format("Aborted (%s)", signalName(sig));
        default:
            return "Unknown";
    }
}

// Ends the process the way the signal would have without our handler.
[[noreturn]] void reraise(int sig) {
    ::signal(sig, SIG_DFL);
    // The signal is blocked while its own handler runs, so raise would only leave it pending. It
    // must be unblocked after the default action is restored, and then raise ends the process.
    // Should raise return all the same, the exit code follows the shell's convention: 128 + 11 =
    // 139 for SIGSEGV.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}

void fatalSignalHandler(int sig, siginfo_t* info, void* /*context*/) {
    if (!reportingFatalError.exchange(true)) {
        ::alarm(kFatalReportSeconds);
        // Nothing may be thrown out of a signal handler. A failed report is dropped so that
        // control still reaches reraise.
        try {
            globalLogger().LogFmt(TLogLevel::ERROR, "EXCEPTION (global): %s",
                                  describeSignal(sig, info));
            // Leave out this handler's own frame.
            LogStackTrace(1);
            // The process ends without running destructors, so lines still buffered in a file sink
            // would be lost here.
            globalLogger().FlushFileSinks();
        } catch (...) {
        }
    }
    reraise(sig);
}

// An alternate stack for the main thread, so that a stack overflow can still
// be reported.
alignas(16) char alternateStack[256 * 1024];

void installSignalHandlers() {
    stack_t current{};
    // Only a thread that has no alternate stack gets ours; one set up earlier, for instance by a
    // sanitizer, stays in use. The setting belongs to the calling thread alone, so this has to run
    // on the main thread.
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
        stack_t ss{};
        ss.ss_sp = alternateStack;
        ss.ss_size = sizeof(alternateStack);
        ss.ss_flags = 0;
        ::sigaltstack(&ss, nullptr);
    }
    struct sigaction action {};
    action.sa_sigaction = fatalSignalHandler;
    // SA_SIGINFO selects the three-argument handler and supplies the fault address. SA_ONSTACK
    // moves the handler to the alternate stack where the thread has one. SA_RESETHAND restores the
    // default action on entry, so the same signal raised again does not re-enter the handler.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int sig : kFatalSignals) {
        ::sigaction(sig, &action, nullptr);
    }
}

// A terminate handler must not return, so this ends in abort whether or not the report worked. The
// SIGABRT it raises reaches fatalSignalHandler, which finds the flag set and goes straight to
// reraise.
[[noreturn]] void terminateHandler() {
    if (!reportingFatalError.exchange(true)) {
        ::alarm(kFatalReportSeconds);
        try {
            // The pointer is null when std::terminate was called with no exception in flight, as
            // when a joinable std::thread is destroyed. The report then reads "Unknown".
            GlobalExceptionHandler(std::current_exception());
            globalLogger().FlushFileSinks();
        } catch (...) {
        }
    }
    std::abort();
}

}  // namespace

std::string LogFileName() {
    // The copy is made under the lock, so the caller's string is unaffected by a later InitLogger
    // or FinalizeLoggingModule.
    std::lock_guard lock(logFileNameLock);
    return logFileName();
}

void AddTextFileSink(const std::string& fileName, bool append, bool constantFlush) {
    try {
        // Create a missing log file for the user alone before the sink opens
        // it; an existing file keeps its mode.
        const int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // A negative descriptor is no reason to stop: O_EXCL also gives one for a file that exists
        // already, which is the normal case when appending. The descriptor is closed at once
        // because the sink opens the file by name.
        if (fd >= 0) {
            ::close(fd);
        }
        globalLogger().AddSink(
            std::make_unique<TTextFileLogSink>(TLogLevel::DEBUG, fileName, append, constantFlush));
    } catch (...) {
    }
}

// Reads the command line twice. The first pass settles the file name and the sinks before the
// logger is rebuilt; the second collects the arguments for the log and applies "-log", which needs
// the new logger to exist.
void InitLogger(bool append) {
    std::string name = GetAllowedDataWritePath(TDataWritePathType::dwptLogging);
    // The empty test has to come first, since back() is undefined on an empty string.
    if (name.empty() || name.back() != '/') {
        name += '/';
    }
    std::string exeName =
        asciiLower(std::filesystem::path(GetExecutablePath()).filename().string());
    // The name is in lower case by now, so ".EXE" is found too. The match need not be at the end:
    // "Tool.exe.bak" becomes "tool.bak", and the log file "tool.bak_log.txt".
    const auto exe = exeName.find(".exe");
    if (exe != std::string::npos) {
        exeName.erase(exe, 4);
    }
    name += exeName + "_log.txt";

    const std::vector<std::string> params = Params();
    bool console = false;
    bool noLogFile = false;
    bool constantFlush = false;
    for (size_t i = 0; i < params.size(); ++i) {
        const std::string& p = params[i];
        if (p == "-logfile") {
            // A trailing "-logfile" without a value keeps the default name. If the option is given
            // more than once, the last value wins.
            if (i + 1 < params.size()) {
                name = params[i + 1];
            }
        } else if (p == "-console") {
            console = true;
        } else if (p == "-nologfile") {
            noLogFile = true;
        } else if (p == "-constantflush") {
            constantFlush = true;
        }
    }
    {
        // The name is stored even under "-nologfile", so LogFileName can return a name although no
        // file sink was added. The inner block releases the lock before any work on the logger.
        std::lock_guard lock(logFileNameLock);
        logFileName() = name;
    }

    ResetGlobalLogger();
    // Taken only after the reset, because the reset frees the logger that an earlier reference
    // would point to.
    TLogger& logger = globalLogger();
    if (console) {
        logger.AddSink(std::make_unique<TConsoleLogSink>(TLogLevel::DEBUG, true));
    }
    if (!noLogFile) {
        AddTextFileSink(name, append, constantFlush);
    }
    // Must come before the scan below, so that a level given with "-log" replaces this default.
    logger.SetLogLevel(TLogLevel::INFO);

    std::string argText;
    for (size_t i = 0; i < params.size(); ++i) {
        argText += params[i] + " ";
        if (params[i] == "-log" && i + 1 < params.size()) {
            const std::string wanted = asciiLower(params[i + 1]);
            // The index found is cast to the level, so LogLevelNames must list its seven names in
            // the order of TLogLevel. An unknown name leaves the level as it was; with several
            // valid "-log" options the last one counts.
            for (int level = 0; level < 7; ++level) {
                if (wanted == asciiLower(LogLevelNames[level])) {
                    logger.SetLogLevel(static_cast<TLogLevel>(level));
                    break;
                }
            }
        }
    }
    logger.Log(TLogLevel::INFO, "-----------------------logger started--------------------------");
    logger.LogFmt(TLogLevel::INFO, "args: %s", argText);
}

// Reads up to three numbers separated by dots and stops at the first other character.
// "6.1.0-18-amd64" yields 6, 1 and 0 and stops at the dash; "5.15-generic" yields two numbers and
// becomes "5.15.0". With fewer than two, as in "6" or an empty text, the result is "error".
std::string OSVersionFromRelease(std::string_view release) {
    int numbers[3] = {0, 0, 0};
    size_t pos = 0;
    int count = 0;
    while (count < 3) {
        const size_t start = pos;
        long value = 0;
        while (pos < release.size() && release[pos] >= '0' && release[pos] <= '9' &&
               pos - start < 9) {
            value = value * 10 + (release[pos] - '0');
            ++pos;
        }
        // No digit was read here, so the text ended or a dot was followed by something else. The
        // number is not counted: "6.x" stops with a count of 1.
        if (pos == start) {
            break;
        }
        numbers[count++] = static_cast<int>(value);
        if (pos < release.size() && release[pos] == '.') {
            ++pos;
        } else {
            break;
        }
    }
    if (count < 2) {
        return "error";
    }
    return Format("%d.%d.%d", numbers[0], numbers[1], numbers[2]);
}

std::string GetOSVersionString() {
    struct utsname name {};
    if (::uname(&name) != 0) {
        return "error";
    }
    return OSVersionFromRelease(name.release);
}

void LogSystemInfo() {
    TLogger& l = globalLogger();
    l.Log(TLogLevel::REPORT, "-----------------------Compiler info--------------------------");
    l.LogFmt(TLogLevel::REPORT, "This program was compiled at %s on %s by %s", __TIME__,
             buildDate(), kBuildUser);
    l.LogFmt(TLogLevel::REPORT, "Compiler version  : %s", __VERSION__);
    l.LogFmt(TLogLevel::REPORT, "Target OS         : %s", "Linux");
    l.LogFmt(TLogLevel::REPORT, "Target CPU        : %s", kTargetCPU);
    l.LogFmt(TLogLevel::REPORT, "SVN revision      : %s", kSourceRevision);
    l.Log(TLogLevel::REPORT, "-----------------------OS runtime info------------------------");
    l.LogFmt(TLogLevel::REPORT, "Executable        : %s", GetExecutablePath());
    l.LogFmt(TLogLevel::REPORT, "Executable dir    : %s", GetExecutionDir());
    // With an error code current_path does not throw, for instance when the working directory has
    // been deleted; the line then shows an empty path.
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    l.LogFmt(TLogLevel::REPORT, "Current dir       : %s", cwd);
    l.LogFmt(TLogLevel::REPORT, "OS version        : %s", GetOSVersionString());
    l.LogFmt(TLogLevel::REPORT, "Local time        : %s", localTimeText());
    l.LogFmt(TLogLevel::REPORT, "UTC time          : %s", utcTimeText());

    int64_t totalPhysical = 0, freePhysical = 0, totalSwap = 0, freeSwap = 0;
    GetMemoryStatus(totalPhysical, freePhysical, totalSwap, freeSwap);
    l.LogFmt(TLogLevel::REPORT, "Free physical mem : %s",
             FormatProgressText(freePhysical, totalPhysical));
    l.LogFmt(TLogLevel::REPORT, "Free swap mem     : %s", FormatProgressText(freeSwap, totalSwap));
    l.Log(TLogLevel::REPORT, "Free disk space:");
    for (const std::string& volume : GetMountedVolumePaths()) {
        // Declared inside the loop so that figures from one volume cannot carry over to the next.
        int64_t total = 0, free = 0;
        GetDiskSpaceUNC(volume, total, free);
        l.LogFmt(TLogLevel::REPORT, "Vol %-7s: %s", volume, FormatProgressText(free, total));
    }
    l.LogFmt(TLogLevel::INFO, "ThreadID          : %s", threadIdText(::gettid()));
    // On Linux the main thread's id is the process id.
    l.LogFmt(TLogLevel::INFO, "MainThreadID      : %s", threadIdText(::getpid()));
    l.LogFmt(TLogLevel::INFO, "ProcessID         : %d", static_cast<int64_t>(::getpid()));
    l.Log(TLogLevel::REPORT, "--------------------------------------------------------------");
    l.Log(TLogLevel::INFO, "Logfile encoding: UTF8");
    // The non-ASCII characters are written as byte escapes, so the logged bytes do not depend on
    // the encoding in which this source is saved or compiled.
    const std::string testText =
        "TestString GERMAN: \"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\" JAPANESE: "
        "\"\xE3\x83\x98\xE3\x83\xAB\xE3\x83\x97\xE3\x81\xAE\xE8\xB5\xB7\xE5\x8B\x95\"";
    l.Log(TLogLevel::INFO,
          "UTF8: (load with UTF8 encoding for correct representation): " + testText);
    // The system's code page is UTF-8 here, so the text goes out unchanged.
    l.Log(TLogLevel::INFO,
          "ANSI/SYS: (load with ANSI encoding and proper region setting for correct "
          "representation): " +
              testText);
}

std::string DescribeException(std::exception_ptr exception) {
    // std::rethrow_exception must not be given a null pointer, so this case is answered before the
    // try block.
    if (!exception) {
        return "Unknown";
    }
    try {
        // An exception_ptr cannot be inspected directly; throwing it again lets the catch clauses
        // sort it by type. Something like "throw 5" lands in the second clause and ends as
        // "Unknown".
        std::rethrow_exception(exception);
    } catch (const std::exception& e) {
        return Format("%s (%s)", std::string_view(e.what()), ExceptionClassName(e));
    } catch (...) {
    }
    return "Unknown";
}

void GlobalExceptionHandler(std::exception_ptr exception) {
    globalLogger().LogFmt(TLogLevel::ERROR, "EXCEPTION (global): %s", DescribeException(exception));
    // Leave out this handler's frame; what follows leads to the throw.
    LogStackTrace(1);
}

void InstallGlobalExceptionHandler() {
    // Load the unwinder now: its first use allocates, which a crash handler
    // should not have to do.
    void* frames[4];
    ::backtrace(frames, 4);
    // Both handlers write through the global logger, so InitLogger should have run before they are
    // installed.
    std::set_terminate(terminateHandler);
    installSignalHandlers();
}

void ApplicationExceptionHandler(std::exception_ptr exception) {
    globalLogger().LogFmt(TLogLevel::ERROR, "EXCEPTION (app): %s", DescribeException(exception));
    LogStackTrace(1);
}

void installExceptionHandler(TLogger& logger) {
    // The first call logs the routing and sets the flag; later calls return without a second log
    // line until ResetApplicationExceptionHandler clears it.
    if (applicationRoutesExceptions.load()) {
        return;
    }
    logger.Log(TLogLevel::INFO,
               "TLogger.installExceptionHandler (exceptions not catched are routed to logger now)");
    applicationRoutesExceptions = true;
}

bool ApplicationShowsExceptionDialogs() {
    return !applicationRoutesExceptions.load();
}

void ResetApplicationExceptionHandler() {
    applicationRoutesExceptions = false;
}

std::string FormatStackFrame(const void* address) {
    std::string text = "  $" + Format("%p", address);
    Dl_info info{};
    // dladdr succeeds for any address inside a loaded module, even when no symbol matches it, so
    // the name needs its own test. Without a name the line holds the address alone.
    if (::dladdr(address, &info) != 0 && info.dli_sname != nullptr) {
        text += "  ";
        text += demangled(info.dli_sname);
    }
    return text;
}

void LogStackTrace(int skipFrames) {
    constexpr int kMaxFrames = 64;
    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    // Start at the caller's frame, found by its return address: a sanitizer
    // may add frames of its own in front of this function's.
    const void* caller = __builtin_return_address(0);
    // Used when the return address is not among the frames: index 0 is then taken to be this
    // function and is left out.
    int first = 1;
    for (int i = 0; i < count; ++i) {
        if (frames[i] == caller) {
            first = i;
            break;
        }
    }
    // A negative skip counts as 0. If the caller is at index 1 and skipFrames is 1, the listing
    // starts at index 2, the caller's own caller. A skip past the last frame leaves just the
    // heading. Of a stack deeper than 64 frames, the outermost ones are missing.
    first += std::max(0, skipFrames);
    TLogger& l = globalLogger();
    l.Log(TLogLevel::INFO, "  Stack trace:");
    for (int i = first; i < count; ++i) {
        l.Log(TLogLevel::INFO, FormatStackFrame(frames[i]));
    }
}

// The order matters: the logger has to exist before anything reports to it, and the crash handlers
// are in place before the system facts are gathered, so a crash during that step is logged as
// well.
void InitLoggingModule() {
    InitLogger(false);
    InstallGlobalExceptionHandler();
    LogSystemInfo();
    installExceptionHandler(globalLogger());
}

// The flag set by installExceptionHandler is left alone, so a later InitLoggingModule does not log
// the routing line again.
void FinalizeLoggingModule() {
    ResetGlobalLogger();
    std::lock_guard lock(logFileNameLock);
    logFileName().clear();
}

}  // namespace kv

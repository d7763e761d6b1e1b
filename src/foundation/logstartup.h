// The logger's start-up and the reports of exceptions that nothing else
// catches. The start-up builds the global logger from the command line alone
// ("-logfile", "-nologfile", "-console", "-constantflush", "-log"), writes the
// first lines and a block of build and system facts, and routes uncaught C++
// exceptions and fatal signals into the log with a stack trace.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "foundation/logging.h"

namespace kv {

// The log file name chosen by InitLogger; empty before it and after the
// shut-down.
std::string LogFileName();

// Builds the global logger from the command line. Without "-logfile" the file
// is "<logging folder>/<executable name in lower case, first ".exe" removed>
// _log.txt". The default level of the logger and its sinks is INFO.
void InitLogger(bool append);

// Adds a text-file sink at DEBUG to the global logger. A new log file is made
// readable by the user alone (0600): it lists every recovered name. Any
// failure leaves the logger without that sink.
void AddTextFileSink(const std::string& fileName, bool append, bool constantFlush);

// The block of build and system facts (REPORT lines for the scan report, a
// few INFO lines).
void LogSystemInfo();

// The kernel's version as "major.minor.patch", or "error".
std::string GetOSVersionString();
// The same from a kernel release text such as "6.1.0-18-amd64".
std::string OSVersionFromRelease(std::string_view release);

// The description of an exception for the reports: "message (class name)",
// or "Unknown" for anything that is not an exception.
std::string DescribeException(std::exception_ptr exception);

// Logs an exception that no code caught ("EXCEPTION (global): ...") and the
// stack trace; the caller then ends the process.
void GlobalExceptionHandler(std::exception_ptr exception);

// Installs the process-wide handlers: std::terminate (uncaught exceptions) and
// SIGSEGV, SIGBUS, SIGFPE and SIGABRT (on an alternate stack). Each logs the
// exception and a stack trace, best effort, and lets the process end as it
// would have without them.
void InstallGlobalExceptionHandler();

// Exceptions that escape an event handler of the user interface: the
// application's event dispatch catches them and hands them here; they are
// logged ("EXCEPTION (app): ...") and the program goes on.
void ApplicationExceptionHandler(std::exception_ptr exception);
// Routes the application's exceptions to the logger instead of a message box;
// logs that it did so, once.
void installExceptionHandler(TLogger& logger);
// False once installExceptionHandler has run: the application then shows no
// message box for an exception and calls ApplicationExceptionHandler.
bool ApplicationShowsExceptionDialogs();

// Logs "  Stack trace:" and one line per frame of the calling thread's stack,
// innermost first, leaving out the given number of innermost frames besides
// its own.
void LogStackTrace(int skipFrames = 0);
// One frame: "  $" and the address in hexadecimal, then two blanks and the
// function name when it is known.
std::string FormatStackFrame(const void* address);

// The logging module's start-up: InitLogger(false), the global exception
// handler, the facts block and the application's exception routing.
void InitLoggingModule();
// Frees the logger (closing the log file) and forgets the file name. The
// process-wide handlers stay.
void FinalizeLoggingModule();

// Forgets that the application's handler was installed (tests).
void ResetApplicationExceptionHandler();

}  // namespace kv

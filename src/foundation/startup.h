// The program's start-up and shut-down, in an explicit order: main calls
// startup() first of all and shutdown() last, so no module depends on the
// order in which static objects happen to be built.
#pragma once

namespace kv {

// Stores the command line, starts the logging module (logger, exception
// reports, the facts block), masks the floating-point exceptions and raises
// the limit of open descriptors (RaiseOpenFileLimit).
void startup(int argc, const char* const* argv);
// Stops the logging module: the logger and its log file are closed.
void shutdown();

}  // namespace kv

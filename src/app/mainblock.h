// The program's main block: prepares the global services in a fixed order,
// creates every window, settles the language, shows the main window, runs the
// application loop and frees what it created. Each phase writes a log line;
// the log file is the only record of a start that went wrong.
#pragma once

#include <functional>

namespace kv {

class TForm1;
class TLanguageForm;

// Points where a test drives the program as a user would. Each runs on the
// main thread from the event loop.
struct TMainBlockHooks {
    // Once the language window is open (modal).
    std::function<void(TLanguageForm&)> languageWindowOpen;
    // Once the application loop runs with the main window shown.
    std::function<void(TForm1&)> mainWindowShown;
};

// The readers of the file systems and the carving analyser made known to the
// engine, and the desktop services of power management and sound.
void RegisterServices();

// Runs the program after kv::startup; the result is the application loop's.
// argc must stay valid until the call returns (the application keeps it).
int RunMainBlock(int& argc, char** argv, const TMainBlockHooks& hooks = {});

}  // namespace kv

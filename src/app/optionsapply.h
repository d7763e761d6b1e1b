// The options window as the main window uses it: loading the configured
// options into the engine at start-up, and showing the window to the user.
#pragma once

#include <functional>

class QObject;
class QWidget;

namespace kv {

class TOptionsForm;
class TRecovery;

// The start-up sequence: the window gets the engine, loads the options from
// the configuration and applies them, so that the configured values reach
// the engine before any scan.
void LoadAndApplyOptions(TOptionsForm& form, TRecovery* engine);

// The user's sequence: the window gets the engine and, when the engine has a
// carving analyser, its file-type registry, the help and options-changed
// handlers and, when given, the page to open on; then it is shown modally.
void ShowOptionsWindow(TOptionsForm& form, TRecovery* engine, std::function<void(QObject*)> onHelp,
                       std::function<void(QObject*)> onOptionsChanged,
                       QWidget* startPage = nullptr);

}  // namespace kv

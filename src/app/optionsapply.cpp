/*
 * Gives the options window its engine, then either loads and applies the stored options in that
 * order, or installs the handlers and blocks in a modal loop.
 */
#include "app/optionsapply.h"

#include <utility>

#include "carving/rawanalyser.h"
#include "dialogs/optionsform.h"
#include "engine/recovery.h"

namespace kv {

void LoadAndApplyOptions(TOptionsForm& form, TRecovery* engine) {
    form.setRecovery(engine);
    form.LoadOptionsFromConfig();
    form.ApplyOptionsToEngine();
}

void ShowOptionsWindow(TOptionsForm& form, TRecovery* engine, std::function<void(QObject*)> onHelp,
                       std::function<void(QObject*)> onOptionsChanged, QWidget* startPage) {
    form.setRecovery(engine);
    if (engine != nullptr) {
        // A null analyser and one of another class both fail the cast, and the form's registry
        // setting is then left untouched.
        if (auto* raw = dynamic_cast<TRawAnalyser*>(engine->getRawAnalyser())) {
            form.setMimeTypes(&raw->getMimeTypes());
        }
    }
    form.OnHelp = std::move(onHelp);
    form.OnOptionsChanged = std::move(onOptionsChanged);
    if (startPage != nullptr) {
        form.StartPage = startPage;
    }
    form.exec();
}

}  // namespace kv

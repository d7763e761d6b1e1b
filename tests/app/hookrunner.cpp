// The program with test hooks, for the start-up tests: it runs the real main
// block and, from the event loop, closes the main window once it is shown
// and answers the language window.
//
//   KV_TESTHOOK_LANGUAGE=<code>  picks that language in the window before OK
//                                (without it, OK keeps the current language)
//   KV_TESTHOOK_THROW=1          an event handler raises an exception before
//                                the main window is closed
// Every message the window shows is logged ("test hook: message: <text>")
// and answered with its first button; once the main window is shown, its
// title, its languages and its Continue button's caption are logged.
#include <QAbstractButton>
#include <QGuiApplication>
#include <QString>
#include <QTimer>
#include <cstdlib>
#include <string>

#include "app/main.h"
#include "app/mainblock.h"
#include "app/questiondlg.h"
#include "foundation/exceptions.h"
#include "foundation/lang.h"
#include "foundation/logging.h"
#include "foundation/startup.h"
#include "foundation_gui/langfrm.h"

int main(int argc, char** argv) {
    kv::startup(argc, argv);
    kv::setQuestionHandler([](const kv::TQuestion& question) {
        kv::globalLogger().Log(kv::TLogLevel::INFO, "test hook: message: " + question.text);
        return question.buttons.empty() ? kv::mrOk : question.buttons.front().result;
    });
    kv::TMainBlockHooks hooks;
    hooks.languageWindowOpen = [](kv::TLanguageForm& form) {
        kv::globalLogger().Log(kv::TLogLevel::INFO, "test hook: language window open");
        if (const char* code = std::getenv("KV_TESTHOOK_LANGUAGE")) {
            const int index = form.ComboBox1->findText(
                QString::fromStdString(kv::TLanguage::getLanguageName(code)));
            form.ComboBox1->setCurrentIndex(index);
        }
        form.Button1->click();
    };
    hooks.mainWindowShown = [](kv::TForm1& window) {
        std::string languages;
        for (const std::string& code : kv::globalLanguage->availableLocales()) {
            languages += (languages.empty() ? "" : ",") + code;
        }
        const auto* next = window.findChild<QAbstractButton*>("BitBtnWizardContinue");
        kv::globalLogger().Log(
            kv::TLogLevel::INFO,
            "test hook: title: " + window.windowTitle().toStdString() + " | " +
                QGuiApplication::applicationDisplayName().toStdString() +
                "; languages: " + languages + "; continue: " +
                (next ? QString(next->text()).remove(QLatin1Char('&')).toStdString() : "(none)"));
        if (std::getenv("KV_TESTHOOK_THROW") != nullptr) {
            QTimer::singleShot(0, &window,
                               [] { throw kv::EInvalidOperation("test hook exception"); });
        }
        QTimer::singleShot(0, &window, [&window] {
            kv::globalLogger().Log(kv::TLogLevel::INFO, "test hook: closing the main window");
            window.close();
        });
    };
    const int result = kv::RunMainBlock(argc, argv, hooks);
    kv::shutdown();
    return result;
}

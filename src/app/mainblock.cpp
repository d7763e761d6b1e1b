#include "app/mainblock.h"

#include <QBuffer>
#include <QEventLoop>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QPixmap>
#include <QTimer>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/application.h"
#include "app/builtinresources.h"
#include "app/main.h"
#include "app/progressfrm.h"
#include "app/toolwindows.h"
#include "disks/disks.h"
#include "disks/raidtypes.h"
#include "engine/dbsession.h"
#include "foundation/cmdline.h"
#include "foundation/config.h"
#include "foundation/environment.h"
#include "foundation/lang.h"
#include "foundation/logging.h"
#include "foundation/logstartup.h"
#include "foundation/unicodestream.h"
#include "foundation_gui/langfrm.h"
#include "foundation_gui/pictures.h"
#include "foundation_gui/splashfrm.h"
#include "platform/desktopservices.h"
#include "readers/registerall.h"

namespace kv {

namespace {

void logInfo(std::string_view text) {
    globalLogger().Log(TLogLevel::INFO, text);
}

std::string cfgText(std::string_view section, std::string_view key, const std::string& value) {
    return globalConfig->getValue(section, key, value).asString();
}

// The windows the application owns, in the order of their creation. Each
// has its global variable, cleared when the window goes; the program's own
// code reaches the tool windows through the main window.
class TWindowList {
public:
    template <typename W, typename... Args>
    W* create(W*& variable, Args&&... args) {
        auto window = std::make_unique<W>(std::forward<Args>(args)...);
        variable = window.get();
        W** slot = &variable;
        windows_.push_back({std::move(window), [slot] { *slot = nullptr; }});
        return variable;
    }
    // The last created goes first, so the main window goes last.
    void destroyAll() {
        while (!windows_.empty()) {
            Entry entry = std::move(windows_.back());
            windows_.pop_back();
            entry.window.reset();
            entry.forget();
        }
    }
    ~TWindowList() { destroyAll(); }

private:
    struct Entry {
        std::unique_ptr<QWidget> window;
        std::function<void()> forget;
    };
    std::vector<Entry> windows_;
};

// The application icon from "images/mainicon.ico"; a missing file keeps the
// default icon, a broken one is logged.
void setApplicationIcon(TApplication& app) {
    const std::string mainIconPath = GetResourceFilePath("mainicon", "ico", "images");
    if (mainIconPath.empty() || !FileExistsUNC(mainIconPath)) {
        return;
    }
    globalLogger().LogFmt(TLogLevel::INFO, "Setting mainicon.ico from %s", mainIconPath);
    try {
        TFileStreamUNC iconStream(mainIconPath, fmOpenRead | fmShareDenyWrite);
        const int64_t size = iconStream.Size();
        QByteArray data(static_cast<qsizetype>(std::max<int64_t>(size, 0)), '\0');
        if (iconStream.Read(data.data(), size) != size) {
            throw EReadError("Could not read " + mainIconPath);
        }
        // Every size the file holds, so that each place draws a sharp one.
        QBuffer buffer(&data);
        QImageReader reader(&buffer, "ICO");
        QIcon icon;
        for (int i = 0; i < std::max(reader.imageCount(), 1); ++i) {
            if (i > 0 && !reader.jumpToImage(i)) {
                break;
            }
            const QImage frame = reader.read();
            if (!frame.isNull()) {
                icon.addPixmap(QPixmap::fromImage(frame));
            }
        }
        if (icon.isNull()) {
            throw EInvalidGraphic("Could not load the icon " + mainIconPath);
        }
        app.setWindowIcon(icon);
    } catch (...) {
        globalLogger().LogFmt(TLogLevel::ERROR, "Exception %s occured",
                              DescribeException(std::current_exception()));
    }
    logInfo("icon setting done");
}

}  // namespace

void RegisterServices() {
    RegisterAllReaders();
    registerDesktopServices();
}

int RunMainBlock(int& argc, char** argv, const TMainBlockHooks& hooks) {
    // What the modules' start-up does before the main block: the disk
    // simulations read the stored command line, the readers register, the
    // application object and the splash window exist.
    InitDiskSimulationFlags();
    RegisterServices();
    TApplication app(argc, argv);
    auto splash = std::make_unique<TSplashForm>();
    TWindowList windows;

    InitGlobalOSVars(true);
    InstallBuiltInResources();
    InitConfig();
    // The RAID presets of the RAID window and its probing.
    auto raidPresets = std::make_unique<TRAIDProductsFile>();
    raidProducts = raidPresets.get();
    globalLanguage->setliffoldername("lang");

    // Product texts; each keeps its text when no layer has the key.
    globalProductNameShort = cfgText("appname", "short", globalProductNameShort);
    globalProductNameLong = cfgText("appname", "long", globalProductNameLong);
    globalCompanyName = cfgText("about", "company", globalCompanyName);
    globalProductURL = cfgText("web", "producturl", globalProductURL);
    globalSupportMail = cfgText("web", "support", globalSupportMail);

    QGuiApplication::setApplicationDisplayName(
        QString::fromStdString(cfgText("appname", "title", globalProductNameShort)));
    setApplicationIcon(app);
    // The desktop matches the windows to the menu entry (and its icon).
    QGuiApplication::setDesktopFileName(QStringLiteral("kestralvinox"));

    // Splash window.
    if (globalConfig->getValue("splashform", "enable", false).asBool()) {
        const std::string splashPictureName = cfgText("splashform", "pngimage", "splashscreen");
        globalLogger().LogFmt(TLogLevel::DEBUG, "application: loading splashform png-image %s",
                              splashPictureName);
        LoadPNG4(*splash->image(), splashPictureName);
        const int64_t showTime = globalConfig->getInt64("splashform", "showTimeSeconds", 3);
        splash->showTime = static_cast<int32_t>(
            std::clamp<int64_t>(showTime, 0, std::numeric_limits<int32_t>::max()));
        globalLogger().LogFmt(TLogLevel::DEBUG, "application: showing splashform for %d seconds",
                              splash->showTime);
        splash->showSplash();
    }

    // The main window first: it becomes the application's main form.
    logInfo("Creating language form");
    logInfo("Creating main, language form");
    windows.create(Form1);
    windows.create(LanguageForm);

    // What the user must know before using the window: told on standard
    // error and in the log, and shown in the window once it is up.
    std::vector<std::string> notices;
    const auto tell = [&notices](std::string text) {
        globalLogger().Log(TLogLevel::WARNING, text);
        std::fprintf(stderr, "%s\n", text.c_str());
        notices.push_back(std::move(text));
    };
    if (std::string missing = MissingResourcesNotice(); !missing.empty()) {
        tell(std::move(missing));
    }

    // The user interface's language: fixed by "-lang", chosen by the user, or
    // the one stored.
    if (!globalLanguage->localeFixed()) {
        const std::string storedLocale = cfgText("lang", "locale", "");
        const std::vector<std::string>& locales = globalLanguage->availableLocales();
        if (!ParamExists("-chooselang") && storedLocale.empty() && locales.size() == 1) {
            // Nothing to choose from: the one language is taken and kept.
            globalLogger().LogFmt(TLogLevel::INFO, "Setting locale to the only language: %s",
                                  locales.front());
            globalLanguage->setLocale(locales.front());
            globalConfig->setValue("lang", "locale", globalLanguage->locale());
        } else if (ParamExists("-chooselang") || storedLocale.empty()) {
            logInfo("Setting locale by user selection...");
            if (hooks.languageWindowOpen && !app.Terminated()) {
                QTimer::singleShot(0, LanguageForm,
                                   [&hooks] { hooks.languageWindowOpen(*LanguageForm); });
            }
            ShowModal(*LanguageForm);
            globalLogger().LogFmt(TLogLevel::INFO, "user selected/writing to cfg: %s",
                                  globalLanguage->locale());
            globalConfig->setValue("lang", "locale", globalLanguage->locale());
        } else {
            globalLogger().LogFmt(TLogLevel::INFO, "Setting locale by cfg value: %s", storedLocale);
            globalLanguage->setLocale(storedLocale);
        }
    } else if (globalLanguage->locale() != globalLanguage->requestedLocale()) {
        // "-lang" named a language whose file is not installed: said, not
        // left to be guessed.
        std::string installed;
        for (const std::string& code : globalLanguage->availableLocales()) {
            installed += (installed.empty() ? "" : ", ") + code;
        }
        tell(trFmt("lang_notinstalled", globalLanguage->requestedLocale(), installed,
                   TLanguage::getLanguageName(globalLanguage->locale())));
    }

    globalDBSession = std::make_unique<TDBSession>();
    logInfo("Creating forms");
    TForm1::TToolWindows tools;
    tools.progress = windows.create(ProgressForm);
    tools.raid = windows.create(RAIDForm);
    tools.options = windows.create(OptionsForm);
    tools.remoteRec = windows.create(remoteRecFrm);
    tools.viewer = windows.create(ViewerForm);
    tools.search = windows.create(FormSearch);
    tools.offsets = windows.create(FormOfs);
    // The sector viewer drives its search and offset list windows.
    tools.diskViewer = windows.create(FormDiskViewer, FormSearch, FormOfs);
    tools.wipeReport = windows.create(FormWipeReport);
    tools.diskInfo = windows.create(FormDiskInfo);
    tools.properties = windows.create(FormProperties);
    tools.report = windows.create(FormReport);
    tools.smart = windows.create(FormSMART);
    tools.badBlocks = windows.create(BadBlksFrm);
    Form1->setToolWindows(tools);
    Form1->setStartupNotices(std::move(notices));

    logInfo("InitGlobalOSVars");
    InitGlobalOSVars(true);

    // The splash's timer wakes the loop every 100 ms; it hides the
    // splash when its time is up.
    logInfo("waiting for splash timeout");
    while (splash->isVisible() && !splash->done) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }

    logInfo("showing main");
    Form1->show();
    Form1->FormActivate(&app);
    QCoreApplication::processEvents();
    Form1->raise();
    Form1->activateWindow();
    QCoreApplication::processEvents();
    // A program ended before its loop (a failed configuration check) shows
    // no window for a hook to act on; the shut-down's own event handling
    // must not run one.
    if (hooks.mainWindowShown && !app.Terminated()) {
        QTimer::singleShot(0, Form1, [&hooks] { hooks.mainWindowShown(*Form1); });
    }
    int result = 0;
    if (!app.Terminated()) {
        result = TApplication::exec();
    }

    // Shut-down.
    logInfo("Exiting...");
    globalDBSession.reset();
    raidProducts = nullptr;
    raidPresets.reset();
    FreeConfig();
    logInfo("---------------------application closed-------------------");

    // The windows go after that line, the main window last; the logger after
    // the windows.
    windows.destroyAll();
    splash.reset();
    return result;
}

}  // namespace kv

/*
 * Gives the configuration and the language object the default texts built into the program as Qt
 * resources, and reports which files on disk were not found, as a list or as one translated
 * message.
 */
#include "app/builtinresources.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include "foundation/config.h"
#include "foundation/environment.h"
#include "foundation/lang.h"

namespace kv {

namespace {

std::string builtInText(const char* name) {
    QFile file(QStringLiteral(":/builtin/") + QString::fromLatin1(name));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QByteArray bytes = file.readAll();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

}  // namespace

void InstallBuiltInResources() {
    SetBuiltInDefaultConfig(builtInText("kestralvinox.ini"));
    // The English text needs the language object to exist: called before that, this skips it and
    // only the configuration default is set.
    if (globalLanguage) {
        globalLanguage->setBuiltInEnglish(builtInText("en.lif"));
    }
}

std::vector<std::string> MissingResources() {
    std::vector<std::string> missing;
    if (globalConfig && globalConfig->usesBuiltInDefaults()) {
        missing.push_back(GlobalOSVars().binaryNameOnly + ".ini");
    }
    if (globalLanguage && globalLanguage->usesBuiltInEnglish()) {
        missing.emplace_back("lang/en.lif");
    }
    // One icon is looked up for the whole folder; other absent images go unreported.
    if (GetResourceFilePath("mainicon", "ico", "images").empty()) {
        missing.emplace_back("images/");
    }
    return missing;
}

std::string MissingResourcesNotice() {
    const std::vector<std::string> missing = MissingResources();
    if (missing.empty()) {
        return {};
    }
    std::string names;
    for (const std::string& name : missing) {
        // The comma goes before each name but the first: "lang/en.lif, images/".
        names += (names.empty() ? "" : ", ") + name;
    }
    return trFmt("res_notfound", names, GlobalOSVars().exeDir, GetBundleResourcesDir());
}

}  // namespace kv

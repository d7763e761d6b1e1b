/*
 * Chooses the language of the user interface, loads its text file and turns section and key into
 * display text. Setting the folder loads English first and keeps it as the fallback, then lists
 * the installed languages, picks one from the system's preferences or the command line, and loads
 * that as the current file. A lookup tries the current file, then the fallback, then returns the
 * key itself; the formatting variant fills arguments into the result. The built-in English must be
 * handed over before the folder is set, because that is when the fallback is loaded. The free
 * lookup functions work on one global object that is released at shut-down, after which they
 * return bare keys.
 */
#include "foundation/lang.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>

#include "foundation/cmdline.h"
#include "foundation/environment.h"
#include "foundation/exceptions.h"
#include "foundation/generalutils.h"
#include "foundation/logging.h"
#include "foundation/stream.h"
#include "foundation/unicodestream.h"

namespace kv {

// translate puts these values in place of the matching %global...% placeholders. Until they are
// assigned, each holds its own variable name, so an unset one is visible in the text.
std::string globalProductNameShort = "globalProductNameShort";
std::string globalProductNameLong = "globalProductNameLong";
std::string globalCompanyName = "globalCompanyName";
std::string globalProductURL = "globalProductURL";
std::string globalSupportMail = "globalSupportMail";

std::unique_ptr<TLanguage> globalLanguage = std::make_unique<TLanguage>();

namespace {

// Module start-up and shut-down: progress texts of the general utilities are
// translated through tr while this module is part of the program.
struct LanguageModuleLifetime {
    LanguageModuleLifetime() {
        SetTranslateHook(&tr);
        SetLocaleSource([] { return globalLanguage ? globalLanguage->locale() : std::string(); });
    }
    // The hooks go first, so that the general utilities and the locale source no longer reach the
    // language object when it is released.
    ~LanguageModuleLifetime() {
        SetTranslateHook(nullptr);
        SetLocaleSource(nullptr);
        globalLanguage.reset();
        globalProductNameShort.clear();
        globalProductNameLong.clear();
        globalCompanyName.clear();
        globalProductURL.clear();
        globalSupportMail.clear();
    }
};
// Must stay below globalLanguage and the global strings: objects of one source file are destroyed
// in reverse order, and the destructor above still uses them.
const LanguageModuleLifetime languageModuleLifetime;

template <typename... A>
void logLangLine(TLogLevel level, std::string_view format, const A&... args) {
    globalLogger().LogFmt(level, format, args...);
}

// An empty path becomes "/", the root, not the current folder.
std::string langWithTrailingDelimiter(std::string path) {
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    return path;
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again and the loop ends. An empty search text would match at each position without
// end, hence the early return.
void langReplaceAll(std::string& text, std::string_view what, std::string_view with) {
    if (what.empty()) {
        return;
    }
    size_t pos = 0;
    while ((pos = text.find(what, pos)) != std::string::npos) {
        text.replace(pos, what.size(), with);
        pos += with.size();
    }
}

// Touches only A to Z, so the result does not depend on the C locale and the bytes of UTF-8
// characters stay intact.
std::string langLowerAscii(std::string_view text) {
    std::string s(text);
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

struct LanguageName {
    const char* code;
    const char* name;
};
// Codes must be in lower case, because getLanguageName lowers its argument before comparing. They
// are the codes of the language files, so Czech is "cz" and Hebrew "iw".
constexpr LanguageName kLanguageNames[] = {
    {"ar", "Arabic"},
    {"de", "German"},
    {"el", "Greek"},
    {"en", "English"},
    {"es", "Spanish"},
    {"fr", "French"},
    {"it", "Italian"},
    {"iw", "Hebrew"},
    {"ja", "Japanese"},
    {"ko", "Korean"},
    {"nl", "Dutch"},
    {"pt", "Portuguese"},
    {"ru", "Russian"},
    {"tr", "Turkish"},
    {"zh_cn", "Chinese (China)"},
    {"zh_tw", "Chinese (Taiwan)"},
    {"cz", "Czech"},
    {"da", "Danish"},
    {"fi", "Finnish"},
    {"hu", "Hungarian"},
    {"no", "Norwegian"},
    {"pl", "Polish"},
    {"sv", "Swedish"},
};

// The language file codes differ from the system's for a few languages.
std::string toFileCode(const std::string& code) {
    // Only bare language codes are mapped. "cs_cz" comes back unchanged, and getPreferredLocale
    // reaches "cz" through its second candidate, "cs".
    if (code == "cs") {
        return "cz";
    }
    if (code == "he") {
        return "iw";
    }
    if (code == "nb" || code == "nn") {
        return "no";
    }
    return code;
}

// The user's language preferences as the C library's message catalogues see
// them: the colon-separated LANGUAGE list first, then LC_ALL, LC_MESSAGES and
// LANG. Each becomes a lower-case "ll_cc" without codeset or modifier.
std::vector<std::string> systemLanguagePreferences() {
    std::vector<std::string> raw;
    if (const char* list = std::getenv("LANGUAGE")) {
        // Works on a copy because SplitString consumes its argument. Empty items between colons
        // are dropped further down.
        std::string s(list);
        while (!s.empty()) {
            raw.push_back(SplitString(s, ':'));
        }
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* v = std::getenv(name)) {
            raw.emplace_back(v);
        }
    }
    std::vector<std::string> result;
    for (const std::string& entry : raw) {
        // "de_DE.UTF-8" becomes "de_de", and "C.UTF-8" becomes "c", which the test below drops
        // because it names no language.
        std::string s = langLowerAscii(entry.substr(0, entry.find_first_of(".@")));
        std::replace(s.begin(), s.end(), '-', '_');
        if (!s.empty() && s != "c" && s != "posix") {
            result.push_back(s);
        }
    }
    return result;
}

// The marker "{index}" starting at text[pos]: the index, and the length of the
// marker. Only the plain decimal form counts ("{01}" is no marker).
std::optional<std::pair<size_t, size_t>> markerAt(std::string_view text, size_t pos) {
    // The caller must pass a position inside the text. For "{12}" at position 0, end stops at 3,
    // which gives two digits, index 12 and length 4.
    if (text[pos] != '{') {
        return std::nullopt;
    }
    size_t end = pos + 1;
    // Takes at most nine digits, so the index cannot overflow; a tenth digit stands where the
    // closing brace is required and makes the text no marker.
    while (end < text.size() && end - pos <= 9 && text[end] >= '0' && text[end] <= '9') {
        ++end;
    }
    const size_t digits = end - pos - 1;
    if (digits == 0 || end >= text.size() || text[end] != '}' ||
        (digits > 1 && text[pos + 1] == '0')) {
        return std::nullopt;
    }
    size_t index = 0;
    for (size_t i = pos + 1; i < end; ++i) {
        index = index * 10 + static_cast<size_t>(text[i] - '0');
    }
    return std::make_pair(index, end - pos + 1);
}

// The text an argument puts into its markers; none for the kinds that have no
// agreed form (64-bit numbers, pointers).
std::optional<std::string> argumentText(const FmtArg& arg) {
    switch (arg.kind()) {
        case FmtArg::Kind::Signed:
            if (arg.is32Bit()) {
                return std::to_string(arg.asSigned());
            }
            return std::nullopt;
        case FmtArg::Kind::Unsigned:
            if (arg.is32Bit()) {
                return std::to_string(arg.asUnsigned());
            }
            return std::nullopt;
        case FmtArg::Kind::Float:
            // Two decimals whatever the value: 2.5 becomes "2.50".
            return Format("%.2f", arg.asFloat());
        case FmtArg::Kind::Text:
            return std::string(arg.asText());
        case FmtArg::Kind::Pointer:
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

TLanguage::TLanguage() = default;

TLanguage::~TLanguage() = default;

void TLanguage::setliffoldername(const std::string& folderName) {
    // The folder that holds the language folder, wherever the resource lookup
    // found English.
    const std::string enPath = GetResourceFilePath("en", "lif", folderName);
    if (enPath.empty()) {
        // Not installed here: the folder beside the program, not one found
        // from wherever it was started.
        setLanguageFolder(GetExecutionDir(), folderName);
        return;
    }
    // With English found as "/opt/app/lang/en.lif", this is "/opt/app/lang/", and one level up
    // gives the base folder "/opt/app/". The ".." is resolved in the text of the path, without
    // following symbolic links.
    const std::string enFolder = enPath.substr(0, enPath.rfind('/') + 1);
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::absolute(enFolder + "../", ec);
    setLanguageFolder(base.lexically_normal().string(), folderName);
}

void TLanguage::setLanguageFolder(const std::string& baseFolder, const std::string& folderName) {
    // Without this, a failed load of English below would turn the previously current language into
    // the fallback.
    currentFile_.reset();
    languageFolder_ = folderName;
    baseFolder_ = langWithTrailingDelimiter(baseFolder);

    logLangLine(TLogLevel::INFO, "TLanguage.setliffoldername: default lang init with locale \"%s\"",
                "en");
    setLocale("en");
    // Leaves no current file. If the preferred language then fails to load, translate works from
    // the fallback alone and the locale still reads "en".
    fallbackFile_ = std::move(currentFile_);

    availableLocales_ = locateLanguageFileLocales(baseFolder_ + folderName);
    // Built-in English has no file for the folder search to find. If it were not added, a user
    // preferring English and then German would get German as soon as only that file is installed.
    if (usesBuiltInEnglish_ && std::find(availableLocales_.begin(), availableLocales_.end(),
                                         "en") == availableLocales_.end()) {
        availableLocales_.push_back("en");
        std::sort(availableLocales_.begin(), availableLocales_.end());
    }
    std::string preferred = getPreferredLocale(availableLocales_);

    const std::vector<std::string> params = Params();
    // A final "-lang" without a value is ignored, and of several the last one wins. The code is
    // not checked against the available list; if its file is missing, setLocale fails and English
    // stays in force.
    for (size_t i = 0; i + 1 < params.size(); ++i) {
        if (params[i] == "-lang") {
            preferred = params[i + 1];
            requestedLocale_ = preferred;
            localeFixed_ = true;
        }
    }
    logLangLine(TLogLevel::INFO, "TLanguage.setliffoldername: trying lang init with new locale: %s",
                preferred);
    setLocale(preferred);
}

void TLanguage::setBuiltInEnglish(std::string text) {
    builtInEnglish_ = std::move(text);
}

// Returns false and keeps the current file and locale when the file is missing or unreadable,
// though fileName_ already names the path that was tried. Exceptions end here too, so callers need
// only look at the result.
bool TLanguage::setLocale(const std::string& code) {
    try {
        fileName_ = langWithTrailingDelimiter(baseFolder_) + languageFolder_ + "/" + code + ".lif";
        if (!FileExistsUNC(fileName_)) {
            logLangLine(TLogLevel::ERROR, "TLanguage.setLocale: %s not found. Locale=%s", fileName_,
                        locale_);
            // Reached only when no English file exists, so an installed file takes precedence over
            // the built-in text.
            if (code == "en" && !builtInEnglish_.empty()) {
                logLangLine(TLogLevel::INFO, "TLanguage.setLocale: using the built-in English");
                locale_ = code;
                currentFile_ = std::make_unique<TMemIniFile>(builtInEnglish_);
                usesBuiltInEnglish_ = true;
                return true;
            }
            return false;
        }
        logLangLine(TLogLevel::INFO, "TLanguage.setLocale: locale file found: %s", code);
        logLangLine(TLogLevel::INFO, "TLanguage.setLocale: filename=%s", fileName_);
        TMemoryStream content;
        // A byte-order mark left in place would become part of the first line and spoil whatever
        // entry or section stands there.
        if (!LoadFileSkippingBOM(fileName_, content)) {
            // An unreadable file (locked by a writer, no permission) must not
            // leave an empty language that shows bare keys: what was in force
            // stays, English at start-up.
            logLangLine(TLogLevel::ERROR, "TLanguage.setLocale: %s could not be read. Locale=%s",
                        fileName_, locale_);
            return false;
        }
        locale_ = code;
        currentFile_ = std::make_unique<TMemIniFile>(std::string_view(
            reinterpret_cast<const char*>(content.Memory()), static_cast<size_t>(content.Size())));
        logLangLine(TLogLevel::INFO, "TLanguage.setLocale: success");
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string TLanguage::translate(std::string_view section, std::string_view key) const {
    // Without any file (before the set-up) the key is the text. A current
    // language that could not be loaded leaves English in force.
    if (!currentFile_ && !fallbackFile_) {
        return std::string(key);
    }
    std::string text;
    if (currentFile_) {
        text = currentFile_->ReadString(section, key, "");
    }
    // An entry that is present but empty counts as untranslated and falls through to English, and
    // below that to the key. A translation therefore cannot blank out a text on purpose.
    if (text.empty() && fallbackFile_) {
        text = fallbackFile_->ReadString(section, key, "");
    }
    if (text.empty()) {
        logLangLine(TLogLevel::WARNING, "translate: not defined section=%s, key=%s", section, key);
        text = std::string(key);
    }
    // The files write a line break as a backslash followed by n. This runs before the global names
    // are filled in, so a backslash in one of those names is not touched.
    langReplaceAll(text, "\\n", "\r\n");
    // One search spares most texts the five passes below. The placeholders are matched in lower
    // case only.
    if (text.find("%global") != std::string::npos) {
        langReplaceAll(text, "%globalproductnameshort%", globalProductNameShort);
        langReplaceAll(text, "%globalproductnamelong%", globalProductNameLong);
        langReplaceAll(text, "%globalcompanyname%", globalCompanyName);
        langReplaceAll(text, "%globalproducturl%", globalProductURL);
        langReplaceAll(text, "%globalsupportmail%", globalSupportMail);
    }
    return text;
}

// Tries numbered markers first and falls back to printf-style formatting only if none was used.
// Markers let a translation change the word order: "{1} of {0}" with 3 and 10 gives "10 of 3".
std::string TLanguage::translateFmtV(std::string_view section, std::string_view key,
                                     std::span<const FmtArg> args) const {
    const std::string text = translate(section, key);
    std::string result;
    bool markerFound = false;
    std::set<size_t> warned;
    for (size_t pos = 0; pos < text.size();) {
        const auto marker = markerAt(text, pos);
        // An index without an argument is not a marker and is copied as ordinary text. Inserted
        // values go straight to the result, so braces inside an argument are not read as markers.
        if (marker && marker->first < args.size()) {
            markerFound = true;
            const std::optional<std::string> value = argumentText(args[marker->first]);
            if (value) {
                result += *value;
            } else {
                // Warns once per index and call, even if the marker occurs several times. The
                // marker itself stays visible in the result.
                if (warned.insert(marker->first).second) {
                    logLangLine(TLogLevel::WARNING,
                                "unknown argument type in translation string: %s", key);
                }
                result.append(text, pos, marker->second);
            }
            pos += marker->second;
            continue;
        }
        result += text[pos++];
    }
    // Once a marker was recognised, percent specifiers are left as they stand; a text cannot mix
    // both styles.
    if (markerFound) {
        return result;
    }
    // A translation whose specifiers do not suit the arguments must not break the caller, so
    // failures are logged and the unformatted text is returned.
    try {
        return FormatV(text, args);
    } catch (const EConvertError&) {
        logLangLine(TLogLevel::WARNING, "Badly formatted translation string -- \"%s\"!", key);
    } catch (const Exception& e) {
        logLangLine(TLogLevel::WARNING, "Unhandled %s exception while translating -- \"%s\"!",
                    e.ClassName(), e.Message());
    } catch (const std::exception& e) {
        logLangLine(TLogLevel::WARNING, "Unhandled %s exception while translating -- \"%s\"!",
                    ExceptionClassName(e), e.what());
    }
    return text;
}

std::vector<std::string> TLanguage::locateLanguageFileLocales(const std::string& folder) const {
    std::vector<std::string> codes;
    TSearchRecUNC rec;
    if (FindFirstUNC(langWithTrailingDelimiter(folder) + "*.lif", faAnyFile, rec) == 0) {
        do {
            if (rec.Name != "." && rec.Name != "..") {
                // Cuts the four characters of ".lif", so "pt.lif" yields "pt". The case of the
                // file name is kept.
                std::string code = rec.Name.substr(0, rec.Name.size() - 4);
                logLangLine(TLogLevel::INFO, "TLanguage.locateLanguageFileLocales: found:%s", code);
                codes.push_back(std::move(code));
            }
        } while (FindNextUNC(rec) == 0);
    }
    FindCloseUNC(rec);
    return codes;
}

std::string TLanguage::getPreferredLocale(const std::vector<std::string>& codes) const {
    for (size_t i = 0; i < codes.size(); ++i) {
        logLangLine(TLogLevel::INFO, "TLanguage.getPreferredLocale: getPref - list[%d]=%s",
                    static_cast<int32_t>(i), codes[i]);
    }
    // Holds even when "en" is not among the codes, so the result is never empty.
    std::string result = "en";
    bool found = false;
    for (const std::string& pref : systemLanguagePreferences()) {
        const std::string language = pref.substr(0, pref.find('_'));
        // The full code is tried before the bare language: "pt_br" looks for "pt_br" and then
        // "pt". Both are tried before the next preference, so a near match for the first choice
        // beats an exact match for the second. Preferences are in lower case and the comparison is
        // exact, so a file must be named in lower case to be chosen here.
        for (const std::string& candidate : {toFileCode(pref), toFileCode(language)}) {
            if (std::find(codes.begin(), codes.end(), candidate) != codes.end()) {
                result = candidate;
                found = true;
                break;
            }
        }
        if (found) {
            break;
        }
    }
    logLangLine(TLogLevel::INFO, "TLanguage.getPreferredLocale: result=%s", result);
    return result;
}

std::string TLanguage::getLanguageName(std::string_view code) {
    const std::string lower = langLowerAscii(code);
    for (const LanguageName& entry : kLanguageNames) {
        if (lower == entry.code) {
            return entry.name;
        }
    }
    // An unknown code comes back as given, with its original case.
    return std::string(code);
}

// ---- The lookup functions ---------------------------------------------------

std::string trSection(std::string_view section, std::string_view key) {
    // The object is gone once shut-down has released it; late callers then get the key.
    return globalLanguage ? globalLanguage->translate(section, key) : std::string(key);
}

std::string trSectionFmtV(std::string_view section, std::string_view key,
                          std::span<const FmtArg> args) {
    return globalLanguage ? globalLanguage->translateFmtV(section, key, args) : std::string(key);
}

// Its signature is that of the translate hook, which is how the general utilities reach the "main"
// section.
std::string tr(std::string_view key) {
    return trSection("main", key);
}

}  // namespace kv

// Translation: every user-visible text is looked up by (section, key) in a
// language file, "<code>.lif" in the resource folder "lang" (INI form, UTF-8,
// with or without a byte-order mark). English is always loaded as the fallback
// for keys the chosen language lacks. Texts may hold "\n" (a line break),
// "%global...%" placeholders for the product texts, and argument markers
// "{0}", "{1}", ... or standard format directives for the Fmt lookups.
//
// All code uses the four functions tr, trFmt, trSection and trSectionFmt; they
// work before the language files are set up (and without a translator), giving
// back the key.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/encryptedinifile.h"
#include "foundation/format.h"

namespace kv {

// The product texts that replace the placeholders "%globalproductnameshort%",
// "%globalproductnamelong%", "%globalcompanyname%", "%globalproducturl%" and
// "%globalsupportmail%". The start-up sets them from the configuration right
// after the language folder; they are written on the main thread only then.
extern std::string globalProductNameShort;
extern std::string globalProductNameLong;
extern std::string globalCompanyName;
extern std::string globalProductURL;
extern std::string globalSupportMail;

class TLanguage {
public:
    TLanguage();
    ~TLanguage();
    TLanguage(const TLanguage&) = delete;
    TLanguage& operator=(const TLanguage&) = delete;

    // Finds the language folder through the resource of "en.lif" in it, loads
    // English as the fallback, lists the available languages and loads the
    // preferred one: the system's choice, or the code after "-lang" on the
    // command line (which also fixes the locale).
    void setliffoldername(const std::string& folderName);
    // The same with the folder that holds the language folder given, for a
    // caller that knows where the language files are.
    void setLanguageFolder(const std::string& baseFolder, const std::string& folderName);
    // Loads "<code>.lif" as the current language. On failure (no such file,
    // unreadable) logs and keeps the current language; the answer is false.
    // Codes name files exactly: "zh_cn" and "zh_CN" are different files.
    // English without its file is the built-in English, where there is one.
    bool setLocale(const std::string& code);
    // The English texts the program carries within itself: English, and the
    // fallback, when "en.lif" is not found. Set before the language folder.
    void setBuiltInEnglish(std::string text);
    // English came from the built-in texts: the language files were not found.
    bool usesBuiltInEnglish() const { return usesBuiltInEnglish_; }

    // The text of (section, key): from the current language, else from
    // English, else the key itself (with a WARNING); "\n" made CR LF and the
    // product placeholders filled.
    std::string translate(std::string_view section, std::string_view key) const;
    // translate, then the arguments: into the markers "{i}" when the text
    // has any (in one pass: an argument's own text is never searched for
    // markers), else by the standard format directives.
    std::string translateFmtV(std::string_view section, std::string_view key,
                              std::span<const FmtArg> args) const;
    template <typename... A>
    std::string translateFmt(std::string_view section, std::string_view key,
                             const A&... args) const {
        const std::array<FmtArg, sizeof...(A)> list{FmtArg(args)...};
        return translateFmtV(section, key, std::span<const FmtArg>(list.data(), list.size()));
    }

    // The codes of the "*.lif" files in the folder, sorted by name.
    std::vector<std::string> locateLanguageFileLocales(const std::string& folder) const;
    // The code among the given ones that the user's language settings prefer
    // (LANGUAGE, then LC_ALL, LC_MESSAGES and LANG); "en" when none fits.
    std::string getPreferredLocale(const std::vector<std::string>& codes) const;
    // The English name of a code ("de" gives "German"); an unknown code comes
    // back unchanged.
    static std::string getLanguageName(std::string_view code);

    const std::string& fileName() const { return fileName_; }
    const std::string& baseFolder() const { return baseFolder_; }
    const std::string& languageFolder() const { return languageFolder_; }
    const std::string& locale() const { return locale_; }
    const std::vector<std::string>& availableLocales() const { return availableLocales_; }
    bool localeFixed() const { return localeFixed_; }
    // The code "-lang" asked for ("" without it), whether or not its file
    // was there to load.
    const std::string& requestedLocale() const { return requestedLocale_; }

private:
    std::string fileName_;
    std::string baseFolder_;
    std::string languageFolder_;
    std::unique_ptr<TMemIniFile> currentFile_;
    std::unique_ptr<TMemIniFile> fallbackFile_;
    std::string locale_;
    std::vector<std::string> availableLocales_;
    bool localeFixed_ = false;
    std::string requestedLocale_;
    std::string builtInEnglish_;
    bool usesBuiltInEnglish_ = false;
};

// The program's translator: exists (without files) from the start of the
// program to its end.
extern std::unique_ptr<TLanguage> globalLanguage;

std::string trSection(std::string_view section, std::string_view key);
std::string trSectionFmtV(std::string_view section, std::string_view key,
                          std::span<const FmtArg> args);
// Section "main".
std::string tr(std::string_view key);

template <typename... A>
std::string trSectionFmt(std::string_view section, std::string_view key, const A&... args) {
    const std::array<FmtArg, sizeof...(A)> list{FmtArg(args)...};
    return trSectionFmtV(section, key, std::span<const FmtArg>(list.data(), list.size()));
}
template <typename... A>
std::string trFmt(std::string_view key, const A&... args) {
    return trSectionFmt("main", key, args...);
}

}  // namespace kv

// The language files: English (the fallback) and a chosen language, loaded as
// the program loads them, then every text they hold looked up plain and with
// arguments (markers "{0}" and format directives both come from the file).
// The input is "en.lif", then optionally "--kvfile de.lif".
#include <filesystem>
#include <string>

#include "foundation/encryptedinifile.h"
#include "foundation/lang.h"
#include "support/fuzzenv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kvfuzz::InitFuzzProcess();
    kvfuzz::ClearScratchFolder();
    const std::string folder = kvfuzz::ScratchFolder() + "/lang";
    std::filesystem::create_directories(folder);
    std::string allText;
    bool other = false;
    for (const auto& [name, content] : kvfuzz::SplitFiles(data, size, "en.lif")) {
        if (name != "en.lif" && name != "de.lif") {
            continue;
        }
        other = other || name == "de.lif";
        kvfuzz::WriteScratchFile("lang/" + name, reinterpret_cast<const uint8_t*>(content.data()),
                                 content.size());
        allText.append(content).append("\n");
    }
    kv::TLanguage language;
    language.setLanguageFolder(kvfuzz::ScratchFolder(), "lang");
    if (other) {
        language.setLocale("de");
    }
    const kv::TMemIniFile names(allText);
    for (const std::string& section : names.ReadSections()) {
        for (const std::string& key : names.ReadSection(section)) {
            kvfuzz::Keep(language.translate(section, key).size());
            kvfuzz::Keep(language.translateFmt(section, key, 42, std::string("name"), 1.5).size());
            kvfuzz::Keep(language.translateFmt(section, key).size());
        }
    }
    return 0;
}

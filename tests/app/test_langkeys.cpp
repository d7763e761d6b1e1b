// Every translation key the sources ask for has an English text: a missing
// key shows the user the raw key ("wipe_volume") instead of a sentence.
//
// The sources are read as text and the key arguments of the lookup calls are
// collected: the window's tr/trFmt/qtr/trSection, both arms of a "? :" given
// to a lookup, and the literals of "...Keys[]" tables. The engine's lookups
// (translate, reportText) reach the language files through the main window
// with the prefix "core_". Keys assembled at run time from a literal prefix
// are left out: the scan cannot know their endings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/volumes.h"
#include "foundation/lang.h"

namespace kv::test_langkeys {
namespace {

namespace fs = std::filesystem;

struct TKeyUse {
    std::string section;
    std::string key;
};

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The libraries whose lookups go through the engine's translate.
bool isEngineSide(const fs::path& relative) {
    const std::string top = relative.begin()->string();
    return top != "app" && top != "dialogs" && top != "views" && top != "foundation" &&
           top != "foundation_gui";
}

// Keys used in one source text, each with the place it was found. The
// patterns run only over the lines (or the tables) that hold their call's
// name: searching whole files costs a minute under the sanitizers.
void collectKeys(const std::string& text, bool engineSide, const std::string& where,
                 std::map<std::string, std::vector<std::string>>& found) {
    static const std::regex windowCall(R"re(\b(?:tr|trFmt|qtr)\(\s*"([^"]+)")re");
    static const std::regex sectionCall(R"re(\btrSection(?:Fmt)?\(\s*"([^"]+)"\s*,\s*"([^"]+)")re");
    static const std::regex engineCall(R"re(\b(?:translate|reportText)\(\s*"([^"]+)")re");
    static const std::regex choice(
        R"re(\b(tr|qtr|translate)\(\s*[^()"?;]*\?\s*"([^"]+)"\s*:\s*"([^"]+)"\s*\))re");
    static const std::regex keyTable(R"re(^\w*Keys\s*\[\s*\d*\s*\]\s*=\s*\{([^}]*)\})re");
    static const std::regex literal(R"re("([^"]+)")re");
    // The file-system column names an item by its class through "class_".
    static const std::regex itemClass(R"re(VolumeItem\(\s*"(T\w+VolumeItem)")re");

    int line = 0;
    const auto add = [&](const std::string& key, bool viaEngine) {
        if (key.empty() || key.back() == '_') {
            return;
        }
        const std::string full = viaEngine ? "core_" + key : key;
        found[full].push_back(where + ":" + std::to_string(line));
    };
    const auto each = [](const std::string& part, const std::regex& pattern, auto&& action) {
        for (auto it = std::sregex_iterator(part.begin(), part.end(), pattern);
             it != std::sregex_iterator(); ++it) {
            action(*it);
        }
    };

    std::istringstream lines(text);
    size_t lineStart = 0;
    for (std::string current; std::getline(lines, current); lineStart += current.size() + 1) {
        ++line;
        // Each pattern runs only on a line that holds its call's name (a
        // plain "tr" is in every "return" and "string").
        if (current.find("tr(") != std::string::npos ||
            current.find("trFmt(") != std::string::npos) {
            each(current, windowCall, [&](const std::smatch& m) { add(m.str(1), false); });
        }
        if (current.find("trSection") != std::string::npos) {
            each(current, sectionCall, [&](const std::smatch& m) {
                if (m.str(1) == "main") {
                    add(m.str(2), false);
                }
            });
        }
        if (current.find('?') != std::string::npos) {
            each(current, choice, [&](const std::smatch& m) {
                if (m.str(1) == "translate" && !engineSide) {
                    return;
                }
                const bool viaEngine = m.str(1) == "translate";
                add(m.str(2), viaEngine);
                add(m.str(3), viaEngine);
            });
        }
        if (engineSide && (current.find("translate(") != std::string::npos ||
                           current.find("reportText(") != std::string::npos)) {
            each(current, engineCall, [&](const std::smatch& m) { add(m.str(1), true); });
        }
        if (current.find("VolumeItem(") != std::string::npos) {
            each(current, itemClass,
                 [&](const std::smatch& m) { add("class_" + m.str(1), false); });
        }
        // A table of keys may run over several lines: it is read from the
        // name to its closing brace.
        for (size_t at = current.find("Keys"); at != std::string::npos;
             at = current.find("Keys", at + 1)) {
            size_t nameStart = at;
            while (nameStart > 0 &&
                   (std::isalnum(static_cast<unsigned char>(current[nameStart - 1])) ||
                    current[nameStart - 1] == '_')) {
                --nameStart;
            }
            const size_t close = text.find('}', lineStart + at);
            if (close == std::string::npos) {
                break;
            }
            const std::string table =
                text.substr(lineStart + nameStart, close + 1 - lineStart - nameStart);
            std::smatch m;
            if (std::regex_search(table, m, keyTable)) {
                const std::string body = m.str(1);
                // Only a plain list of keys: a table of pairs names other things.
                if (body.find('{') != std::string::npos) {
                    continue;
                }
                each(body, literal, [&](const std::smatch& key) { add(key.str(1), engineSide); });
            }
        }
    }
}

std::map<std::string, std::vector<std::string>> keysUsedBySources() {
    const fs::path root = fs::path(KV_SOURCE_DIR) / "src";
    std::map<std::string, std::vector<std::string>> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const fs::path& path = entry.path();
        if (!entry.is_regular_file() || (path.extension() != ".cpp" && path.extension() != ".h")) {
            continue;
        }
        const fs::path relative = fs::relative(path, root);
        // The translator itself names keys only in its explanations.
        if (relative.parent_path() == "foundation" && relative.stem() == "lang") {
            continue;
        }
        collectKeys(readText(path), isEngineSide(relative), relative.string(), found);
    }
    return found;
}

TEST(LanguageKeys, EveryKeyTheSourcesUseHasAnEnglishText) {
    TLanguage english;
    english.setLanguageFolder(KV_SOURCE_DIR "/resources", "lang");
    ASSERT_TRUE(english.setLocale("en"));

    const auto used = keysUsedBySources();
    // The scan itself must see the lookups: a window key, an engine key
    // and a table key it is known to find.
    ASSERT_EQ(used.count("gui_OK"), 1u);
    ASSERT_EQ(used.count("core_wipe_volume"), 1u);
    ASSERT_EQ(used.count("core_wipe_methodtogglebits"), 1u);
    ASSERT_EQ(used.count("class_TFATVolumeItem"), 1u);

    // The volume states are shown by their names' texts.
    auto withStates = used;
    for (const char* name : VolumeFlagNames) {
        withStates[name].push_back("engine/volumes.cpp");
    }

    std::ostringstream missing;
    for (const auto& [key, places] : withStates) {
        if (english.translate("main", key) == key) {
            missing << key << " (" << places.front() << ")\n";
        }
    }
    EXPECT_EQ(missing.str(), "") << "keys without an English text";
}

TEST(LanguageKeys, ScanFindsEachFormOfLookup) {
    std::map<std::string, std::vector<std::string>> found;
    collectKeys(R"(tr("a_one"); trFmt("a_two", 3); qtr("a_three");
                   trSection("main", "a_four"); trSection("other", "b_skip");
                   tr(ok ? "a_five" : "a_six"); tr("core_scantype_" + name);
                   const char* const ModeKeys[] = {"a_seven", "a_eight"};
                   : TVolumeItem("TXyzVolumeItem", name, volume, false))",
                false, "window.cpp", found);
    std::set<std::string> window;
    for (const auto& entry : found) {
        window.insert(entry.first);
    }
    EXPECT_EQ(window,
              (std::set<std::string>{"a_one", "a_two", "a_three", "a_four", "a_five", "a_six",
                                     "a_seven", "a_eight", "class_TXyzVolumeItem"}));

    found.clear();
    collectKeys(R"(translate("x_one"); reportText("x_two", 5);
                   translate(done ? "x_three" : "x_four"); tr("gui_OK");)",
                true, "engine.cpp", found);
    std::set<std::string> engine;
    for (const auto& entry : found) {
        engine.insert(entry.first);
    }
    EXPECT_EQ(engine, (std::set<std::string>{"core_x_one", "core_x_two", "core_x_three",
                                             "core_x_four", "gui_OK"}));
}

}  // namespace
}  // namespace kv::test_langkeys

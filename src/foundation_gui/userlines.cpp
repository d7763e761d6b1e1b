#include "foundation_gui/userlines.h"

#include <cctype>
#include <string_view>

namespace kv {

namespace {

// Length of an internal class name at the start ("T" or "E" and a capital,
// then letters, digits and "_"); 0 when the text does not start with one.
size_t classNameLength(std::string_view text) {
    if (text.size() < 2 || (text[0] != 'T' && text[0] != 'E') ||
        std::isupper(static_cast<unsigned char>(text[1])) == 0) {
        return 0;
    }
    size_t i = 1;
    while (i < text.size() &&
           (std::isalnum(static_cast<unsigned char>(text[i])) != 0 || text[i] == '_')) {
        ++i;
    }
    return i;
}

}  // namespace

std::optional<std::string> LineForUser(const std::string& text) {
    std::string_view rest = text;
    // "TPartition > TDisk.close ...": the prefixes that say who logs.
    for (size_t name = classNameLength(rest); name > 0 && rest.substr(name).starts_with(" > ");
         name = classNameLength(rest)) {
        rest.remove_prefix(name + 3);
    }
    // "TDisk.close", "TFormSMART.SetDisk:": a step of the program.
    if (const size_t name = classNameLength(rest);
        name > 0 && rest.size() > name && rest[name] == '.' && name + 1 < rest.size() &&
        std::isalpha(static_cast<unsigned char>(rest[name + 1])) != 0) {
        return std::nullopt;
    }
    return std::string(rest);
}

}  // namespace kv

/*
 * Parses attribute records from text and keeps one loaded list for lookups by number. A line is
 * trimmed, cut into fields outside quotes, and each field is stored under its key; unknown keys
 * and unreadable values are passed over, so a damaged field costs that field and not the record.
 * Loading builds a separate list first and swaps it in at the end. Lookups return pointers into
 * the shared list, so they must not be kept across a reload or a clear.
 */
#include "disks/smartdb.h"

#include <cctype>
#include <charconv>
#include <limits>

#include "foundation/config.h"
#include "foundation/environment.h"
#include "foundation/logging.h"
#include "foundation/textreader.h"
#include "foundation/unicodestream.h"

namespace kv {

namespace {

// The cast matters where char is signed: bytes of UTF-8 text above 127 would be negative there and
// be trimmed as blanks. Control characters such as a carriage return do count as blank.
bool isBlank(char c) {
    return static_cast<unsigned char>(c) <= ' ';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && isBlank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// The fields of a record line: split at ";" outside single and double quotes.
std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    char quote = 0;
    size_t start = 0;
    // The loop runs one step past the end with a made-up ";", so the last field is stored without
    // a separator after it. "v: 5; n: 'A;B'" gives "v: 5" and " n: 'A;B'".
    for (size_t i = 0; i <= line.size(); ++i) {
        const char c = i < line.size() ? line[i] : ';';
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            }
            // A quote still open at the end of the line falls through here, so the unfinished
            // field is kept and not lost.
            if (i < line.size()) {
                continue;
            }
        } else if (c == '\'' || c == '"') {
            quote = c;
            continue;
        }
        if (c == ';' || i == line.size()) {
            fields.push_back(line.substr(start, i - start));
            start = i + 1;
        }
    }
    return fields;
}

// The whole text must be one number in range: "5x", an empty text or an overflowing number returns
// false and leaves value as it was.
bool parseDecimal(std::string_view text, int32_t& value) {
    // from_chars takes a minus sign but no plus sign, so the plus is removed beforehand.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    int32_t parsed = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return false;
    }
    value = parsed;
    return true;
}

void takeField(std::string_view field, TSmartAttr& attr) {
    // The first colon separates key and value, so further colons inside a description stay in the
    // value.
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos) {
        return;
    }
    std::string_view key = trim(field.substr(0, colon));
    std::string_view value = trim(field.substr(colon + 1));
    if (key.empty() || value.empty()) {
        return;
    }
    // A whole record may stand in parentheses.
    if (key.front() == '(') {
        key = trim(key.substr(1));
    }
    // This comes before the quotes are removed, because the closing parenthesis of a record stands
    // outside them: "'Count')" becomes "'Count'" and then "Count". A parenthesis inside the quotes
    // is not the last character and stays.
    if (value.back() == ')') {
        value = trim(value.substr(0, value.size() - 1));
    }
    const size_t firstQuote = value.find('\'');
    // Searching from the end keeps apostrophes within the text. Double quotes protect a ";" when
    // splitting but are not removed here.
    const size_t lastQuote = value.rfind('\'');
    if (firstQuote != std::string_view::npos && lastQuote != firstQuote) {
        value = value.substr(firstQuote + 1, lastQuote - firstQuote - 1);
    }
    std::string lowerKey(key);
    for (char& c : lowerKey) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (lowerKey == "fi") {
        parseDecimal(value, attr.fi);
    } else if (lowerKey == "v") {
        parseDecimal(value, attr.v);
    } else if (lowerKey == "n") {
        attr.n = std::string(value);
    } else if (lowerKey == "d") {
        attr.d = std::string(value);
    } else if (lowerKey == "b" && !value.empty()) {
        switch (std::tolower(static_cast<unsigned char>(value.front()))) {
            case 'h':
                attr.b = 1;
                break;
            case 'l':
                attr.b = 2;
                break;
            case 'n':
                attr.b = 0;
                break;
            default:
                break;
        }
    }
}

// The list is created on first use, so it is ready whenever another function asks for it.
std::vector<TSmartAttr>& database() {
    static std::vector<TSmartAttr> records;
    return records;
}

}  // namespace

// Fields the line does not name keep what attr held before, and a key given twice takes the later
// value. Callers therefore pass a fresh record for every line.
bool ParseSmartAttrLine(std::string_view line, TSmartAttr& attr) {
    line = trim(line);
    if (line.empty() || line.front() == ';') {
        return false;
    }
    for (std::string_view field : splitFields(line)) {
        takeField(field, attr);
    }
    return true;
}

std::vector<TSmartAttr> ParseSmartAttrText(std::string_view text) {
    std::vector<TSmartAttr> records;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        // Without a further line break end is npos, and substr then takes all the remaining text
        // as the last line.
        const std::string_view line = text.substr(0, end);
        TSmartAttr attr;
        if (ParseSmartAttrLine(line, attr)) {
            records.push_back(std::move(attr));
        }
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return records;
}

std::string SmartAttrsFileName() {
    std::string configured;
    if (globalConfig) {
        configured = globalConfig->getValue("smart", "dbfile", "").asString();
    }
    if (!configured.empty()) {
        return ReplaceCmdLineVariablesUTF8(configured);
    }
    return GetResourceFilePath("smart", "db", "smart");
}

void ReadsmartAttrsListFromFile() {
    ReadsmartAttrsListFromFile(SmartAttrsFileName());
}

void ReadsmartAttrsListFromFile(const std::string& fileName) {
    TLogger& logger = globalLogger();
    // Returning here leaves the loaded list untouched, unlike a failure during reading.
    if (fileName.empty() || !FileExistsUNC(fileName)) {
        logger.LogFmt(TLogLevel::ERROR, "ReadsmartAttrsListFromFile: file %s not found", fileName);
        return;
    }
    std::vector<TSmartAttr> records;
    try {
        TTextReaderWriter reader(fileName, fmOpenRead | fmShareDenyWrite);
        if (reader.OpenFailed()) {
            throw std::runtime_error("open failed");
        }
        std::string line;
        while (!reader.Eof()) {
            reader.ReadLine(line);
            TSmartAttr attr;
            if (ParseSmartAttrLine(line, attr)) {
                records.push_back(std::move(attr));
            }
        }
    } catch (const std::exception&) {
        logger.LogFmt(TLogLevel::ERROR, "ReadsmartAttrsListFromFile: error reading file %s",
                      fileName);
        // Records read before the error are dropped, so a partly read file never becomes the
        // database.
        records.clear();
    }
    database() = std::move(records);
}

void ClearSmartAttrsList() {
    database().clear();
}

size_t SmartAttrsCount() {
    return database().size();
}

const TSmartAttr* findSmartAttr(int32_t number) {
    const std::vector<TSmartAttr>& records = database();
    for (const TSmartAttr& attr : records) {
        if (attr.v == number) {
            return &attr;
        }
    }
    // A caller that needs an exact match must compare v with number, since the fallback record
    // carries a different number.
    return records.empty() ? nullptr : &records.front();
}

}  // namespace kv

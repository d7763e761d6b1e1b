/*
 * Parses INI text into sections of entries and comments, serves reads and writes on them in
 * memory, and saves them to a file that is either scrambled or plain. Text enters through SetText,
 * and GetLines rebuilds it in one normal form, which is both what UpdateFile saves and what the
 * checksum is computed over. Changes stay in memory until UpdateFile is called. The form and key
 * chosen at construction serve loading and saving alike. An empty fileName_ marks an object
 * without a usable file, for which UpdateFile does nothing.
 */
#include "foundation/encryptedinifile.h"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "foundation/encryptedfilestream.h"
#include "foundation/logging.h"
#include "foundation/unicodestream.h"

namespace kv {

namespace {

// Constants of the content checksum. They are part of the default
// configuration file's format: the sealing tool under tools/ uses this code,
// so a change here needs no other edit, but it invalidates every sealed file
// that was made before. The checksum guards against casual edits only.
constexpr uint32_t kLineHashByteFactor = 0x0100'0193u;
constexpr uint32_t kLineHashAccuFactor = 0x0000'0025u;
constexpr int32_t kChecksumFactor = 7919;  // times a 16-bit sum stays below 2^31
constexpr int32_t kChecksumModulus = 999983;

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\0';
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

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool isControl(char c) {
    // Where char is signed, the bytes of UTF-8 letters are negative and would pass for control
    // characters without this cast.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7F;
}

// One line (without its line end) against the rules of FirstNonIniLine;
// inSection tells whether a section header came before, and is updated.
bool isIniLine(std::string_view line, bool& inSection) {
    // Tested before trimming, because trim would remove a NUL, vertical tab or form feed at either
    // end and so hide it.
    if (std::any_of(line.begin(), line.end(), isControl)) {
        return false;
    }
    line = trim(line);
    if (line.empty() || line.front() == ';') {
        return true;
    }
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
        inSection = true;
        return true;
    }
    const size_t eq = line.find('=');
    return inSection && eq != std::string_view::npos && !trim(line.substr(0, eq)).empty();
}

std::string readAll(TFileStreamUNC& stream) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const int64_t got = stream.Read(buffer, sizeof buffer);
        // A partial read does not end the loop; only a result of 0 or less does.
        if (got <= 0) {
            return text;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
}

}  // namespace

// Lines count from 1, and 0 means that every line passed, which holds for an empty text too.
// "[A]", "x=1", "foo" gives 3, and "x=1" ahead of any header gives 1. The section state is carried
// from line to line.
size_t FirstNonIniLine(std::string_view text) {
    bool inSection = false;
    size_t number = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        ++number;
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        if (!isIniLine(text.substr(pos, end - pos), inSection)) {
            return number;
        }
        pos = end;
        if (pos < text.size()) {
            // A CR LF pair is one line end, a lone CR or LF is one as well. Counting the pair
            // twice would make the reported line number wrong.
            pos += text.compare(pos, 2, "\r\n") == 0 ? 2 : 1;
        }
    }
    return 0;
}

// Only the letters A to Z are folded, whatever the locale; bytes beyond ASCII must match exactly.
bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<char>(y - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

// Accepts blanks around the number and one sign before it. On false, value is left untouched, so a
// caller may keep its default there. The prefix "0x" is not known here; ReadInt64 turns it into
// "$" first.
bool TryStrToInt64(std::string_view text, int64_t& value) {
    text = trim(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return false;
    }
    uint64_t magnitude = 0;
    if (text.front() == '$') {
        // Hexadecimal covers the whole 64-bit pattern: "$FFFFFFFFFFFFFFFF" is -1.
        text.remove_prefix(1);
        // Sixteen digits fill 64 bits; one more would shift the first out unnoticed. Leading zeros
        // count as digits.
        if (text.empty() || text.size() > 16) {
            return false;
        }
        for (char c : text) {
            const int d = hexDigit(c);
            if (d < 0) {
                return false;
            }
            magnitude = magnitude << 4 | static_cast<uint64_t>(d);
        }
        value = static_cast<int64_t>(negative ? 0 - magnitude : magnitude);
        return true;
    }
    // The negative range reaches one further than the positive: 9223372036854775808 is allowed
    // only after a minus sign.
    const uint64_t limit =
        negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        const auto d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so magnitude never passes the limit. For a positive number at
        // 922337203685477580, a next digit 7 gives exactly that bound and is taken, while 8 gives
        // a bound of 922337203685477579 and is refused.
        if (magnitude > (limit - d) / 10) {
            return false;
        }
        magnitude = magnitude * 10 + d;
    }
    value = static_cast<int64_t>(negative ? 0 - magnitude : magnitude);
    return true;
}

// ---- TMemIniFile ------------------------------------------------------------

TMemIniFile::TMemIniFile(std::string_view text) {
    SetText(text);
}

void TMemIniFile::Clear() {
    sections_.clear();
}

// Replaces the whole content in one pass and skips what it cannot use without reporting it.
// current points into sections_, so it is set anew after each section is added.
void TMemIniFile::SetText(std::string_view text) {
    sections_.clear();
    Section* current = nullptr;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = trim(text.substr(pos, end - pos));
        pos = end;
        if (pos < text.size()) {
            pos += text.compare(pos, 2, "\r\n") == 0 ? 2 : 1;
        }
        if (line.empty()) {
            continue;
        }
        if (line.front() == ';') {
            // Comments ahead of the first header need a place to be kept for saving. They go into
            // a headerless section, which name searches pass over.
            if (!current) {
                sections_.push_back(Section{"", true, {}});
                current = &sections_.back();
            }
            current->lines.push_back(Line{true, std::string(line), ""});
            continue;
        }
        if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
            const std::string_view name = trim(line.substr(1, line.size() - 2));
            // A header that repeats a name, in any case, continues the section that is already
            // there. "[A] x=1 [B] y=2 [a] z=3" gives A with x and z, then B with y, and is saved
            // in that order.
            current = findSection(name);
            if (!current) {
                sections_.push_back(Section{std::string(name), false, {}});
                current = &sections_.back();
            }
            continue;
        }
        const size_t eq = line.find('=');
        // Entries before the first header and lines without "=" are dropped, so they are missing
        // from the next save.
        if (!current || current->headerless || eq == std::string_view::npos) {
            continue;
        }
        const std::string_view key = trim(line.substr(0, eq));
        if (key.empty()) {
            continue;
        }
        // The first "=" separates, so "a=b=c" has the key "a" and the value "b=c". A repeated key
        // is stored again, but lookups stop at its first entry.
        current->lines.push_back(
            Line{false, std::string(key), std::string(trim(line.substr(eq + 1)))});
    }
}

// Gives the normal form: one empty line between sections, no blanks around "=" in parsed entries,
// comments where they stood within their section. Empty lines of the text read are not kept, so
// they affect neither a saved file nor the checksum.
std::vector<std::string> TMemIniFile::GetLines() const {
    std::vector<std::string> lines;
    for (size_t i = 0; i < sections_.size(); ++i) {
        const Section& s = sections_[i];
        if (i > 0) {
            lines.emplace_back();
        }
        if (!s.headerless) {
            lines.push_back("[" + s.name + "]");
        }
        for (const Line& l : s.lines) {
            lines.push_back(l.comment ? l.key : l.key + "=" + l.value);
        }
    }
    return lines;
}

const TMemIniFile::Section* TMemIniFile::findSection(std::string_view name) const {
    for (const Section& s : sections_) {
        if (!s.headerless && SameText(s.name, name)) {
            return &s;
        }
    }
    return nullptr;
}

TMemIniFile::Section* TMemIniFile::findSection(std::string_view name) {
    // Casting const away is allowed because this overload runs on an object that is not const.
    return const_cast<Section*>(std::as_const(*this).findSection(name));
}

const TMemIniFile::Line* TMemIniFile::findEntry(const Section& section, std::string_view key) {
    for (const Line& l : section.lines) {
        if (!l.comment && SameText(l.key, key)) {
            return &l;
        }
    }
    return nullptr;
}

std::string TMemIniFile::ReadString(std::string_view section, std::string_view key,
                                    std::string_view defaultValue) const {
    const Section* s = findSection(section);
    const Line* l = s ? findEntry(*s, key) : nullptr;
    // An entry that is present but empty returns the empty text, not the default.
    return std::string(l ? std::string_view(l->value) : defaultValue);
}

void TMemIniFile::WriteString(std::string_view section, std::string_view key,
                              std::string_view value) {
    Section* s = findSection(section);
    if (!s) {
        sections_.push_back(Section{std::string(section), false, {}});
        s = &sections_.back();
    }
    // The first matching entry is changed in place, which keeps its position and the spelling of
    // its key; a new key goes to the end of its section.
    if (Line* l = const_cast<Line*>(findEntry(*s, key))) {
        l->value = std::string(value);
    } else {
        s->lines.push_back(Line{false, std::string(key), std::string(value)});
    }
}

int32_t TMemIniFile::ReadInteger(std::string_view section, std::string_view key,
                                 int32_t defaultValue) const {
    int64_t v = 0;
    // A missing entry reads as "", which is no number, so it takes the same way to the default as
    // bad text or a value beyond 32 bits. "$FFFFFFFF" is 4294967295 and gives the default, not -1.
    if (!TryStrToInt64(ReadString(section, key, ""), v) ||
        v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
        return defaultValue;
    }
    return static_cast<int32_t>(v);
}

void TMemIniFile::WriteInteger(std::string_view section, std::string_view key, int32_t value) {
    WriteString(section, key, std::to_string(value));
}

bool TMemIniFile::ReadBool(std::string_view section, std::string_view key,
                           bool defaultValue) const {
    // Any number except 0 is true. A word such as "true" is no number and gives the default.
    return ReadInteger(section, key, defaultValue ? 1 : 0) != 0;
}

void TMemIniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
    WriteString(section, key, value ? "1" : "0");
}

bool TMemIniFile::SectionExists(std::string_view section) const {
    return findSection(section) != nullptr;
}

bool TMemIniFile::ValueExists(std::string_view section, std::string_view key) const {
    const Section* s = findSection(section);
    return s && findEntry(*s, key);
}

std::vector<std::string> TMemIniFile::ReadSections() const {
    std::vector<std::string> names;
    for (const Section& s : sections_) {
        if (!s.headerless) {
            names.push_back(s.name);
        }
    }
    return names;
}

std::vector<std::string> TMemIniFile::ReadSection(std::string_view section) const {
    std::vector<std::string> keys;
    if (const Section* s = findSection(section)) {
        for (const Line& l : s->lines) {
            if (!l.comment) {
                keys.push_back(l.key);
            }
        }
    }
    return keys;
}

void TMemIniFile::EraseSection(std::string_view section) {
    std::erase_if(sections_,
                  [&](const Section& s) { return !s.headerless && SameText(s.name, section); });
}

void TMemIniFile::DeleteKey(std::string_view section, std::string_view key) {
    if (Section* s = findSection(section)) {
        auto it = std::find_if(s->lines.begin(), s->lines.end(),
                               [&](const Line& l) { return !l.comment && SameText(l.key, key); });
        if (it != s->lines.end()) {
            s->lines.erase(it);
        }
    }
}

// ---- TEncryptedIniFile ------------------------------------------------------

TEncryptedIniFile::TEncryptedIniFile(std::string fileName, uint16_t mode, uint8_t key,
                                     bool encrypted)
    : fileName_(std::move(fileName)), encrypted_(encrypted), key_(key), mode_(mode) {
    // OpenStream works from the fields set in the initializer list, and returns nil for an empty
    // name or a file that cannot be opened. Clearing the name then keeps a later UpdateFile from
    // writing over a file whose content was never loaded.
    try {
        std::unique_ptr<TFileStreamUNC> stream = OpenStream();
        if (!stream) {
            fileName_.clear();
            return;
        }
        SetText(readAll(*stream));
    } catch (const std::exception&) {
        // An unreadable file gives an empty object that never writes.
        Clear();
        fileName_.clear();
    }
}

std::unique_ptr<TEncryptedIniFile> TEncryptedIniFile::CreateInMemory() {
    // The empty name makes the constructor stop before reading, and UpdateFile return at once.
    return std::make_unique<TEncryptedIniFile>("", fmOpenReadWrite, 0, true);
}

// Takes text that was already read and unscrambled, and opens no file. CreateEitherForm uses it so
// that the file is read only once.
TEncryptedIniFile::TEncryptedIniFile(std::string fileName, uint16_t mode, uint8_t key,
                                     bool encrypted, std::string_view text)
    : fileName_(std::move(fileName)), encrypted_(encrypted), key_(key), mode_(mode) {
    SetText(text);
}

std::unique_ptr<TEncryptedIniFile> TEncryptedIniFile::CreateEitherForm(const std::string& fileName,
                                                                       uint16_t mode, uint8_t key,
                                                                       std::string& problem) {
    problem.clear();
    std::string text;
    try {
        // Reads the raw bytes through the plain stream, so both forms can be tried on the same
        // text in memory.
        TFileStreamUNC stream(fileName, mode);
        text = readAll(stream);
    } catch (const std::exception& e) {
        problem = std::string("it cannot be read: ") + e.what();
        return std::unique_ptr<TEncryptedIniFile>(new TEncryptedIniFile("", mode, key, true, ""));
    }
    // The program's own form first: plain text read through the scrambling
    // has no line breaks and is no INI text, so the order rarely matters.
    std::string unscrambled = text;
    // Key 0 stands for the built-in key, as in openStreamAs. The two places must agree, or a file
    // saved by one could not be read by the other.
    UnscrambleBytes(reinterpret_cast<uint8_t*>(unscrambled.data()), unscrambled.size(),
                    key == 0 ? kCryptedStreamBuiltInKey : key);
    // An empty file passes this test, so it counts as scrambled and is saved that way.
    if (FirstNonIniLine(unscrambled) == 0) {
        return std::unique_ptr<TEncryptedIniFile>(
            new TEncryptedIniFile(fileName, mode, key, true, unscrambled));
    }
    // Text editors may start a file with a UTF-8 byte-order mark.
    std::string_view plain = text;
    // With the mark left in place, a "[section]" on the first line would not start with "[" and
    // the file would be refused. The mark is not written back on saving.
    if (plain.starts_with("\xEF\xBB\xBF")) {
        plain.remove_prefix(3);
    }
    const size_t badLine = FirstNonIniLine(plain);
    if (badLine == 0) {
        return std::unique_ptr<TEncryptedIniFile>(
            new TEncryptedIniFile(fileName, mode, key, false, plain));
    }
    problem = "it is neither in the scrambled form nor INI text: line " + std::to_string(badLine) +
              " is not a [section], a key=value entry inside a section or a ; comment";
    // The object gets no file name, so later settings live in memory only and the file that was
    // not understood is left as it is.
    return std::unique_ptr<TEncryptedIniFile>(new TEncryptedIniFile("", mode, key, true, ""));
}

std::unique_ptr<TFileStreamUNC> TEncryptedIniFile::openStreamAs(const std::string& fileName,
                                                                uint16_t mode) const {
    if (fileName.empty()) {
        return nullptr;
    }
    // Turns a failure to open into nil, so callers test the pointer and need not catch anything
    // for it.
    try {
        if (encrypted_) {
            return key_ == 0 ? std::make_unique<TCryptedFileStream>(fileName, mode)
                             : std::make_unique<TCryptedFileStream>(fileName, mode, key_);
        }
        return std::make_unique<TFileStreamUNC>(fileName, mode);
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::unique_ptr<TFileStreamUNC> TEncryptedIniFile::OpenStream() const {
    return openStreamAs(fileName_, mode_);
}

void TEncryptedIniFile::UpdateFile() {
    if (readOnly_ || fileName_.empty()) {
        return;
    }
    TMemIniFile::UpdateFile();
    // From here on OpenStream opens the existing file instead of creating it again.
    if (mode_ == fmCreate) {
        mode_ = fmOpenReadWrite;
    }
    // The backing file is replaced, never rewritten in place: the text goes to
    // a temporary file that is synced and then renamed over the old one.
    const std::string tempName = fileName_ + ".tmp";
    bool saved = false;
    try {
        std::string text;
        for (const std::string& line : GetLines()) {
            text += line;
            text += '\n';
        }
        // Uses the same form and key as the file itself, since the temporary file takes its place.
        std::unique_ptr<TFileStreamUNC> stream = openStreamAs(tempName, fmCreate);
        if (stream) {
            stream->WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
            // The data must be on disk before the rename; otherwise a crash could leave the
            // settings name pointing at a file whose content never arrived.
            saved = stream->TruncateAtPosition() && ::fsync(stream->Handle()) == 0;
            // Closes the file before it is renamed; the rename runs only if every step so far
            // succeeded.
            stream.reset();
            saved = saved && RenameFileUNC(tempName, fileName_);
        }
    } catch (const std::exception&) {
        saved = false;
    }
    // A failed save is logged, not raised. The previous file is still in place, and the new values
    // remain in memory.
    if (!saved) {
        DeleteFileUNC(tempName);
        globalLogger().LogFmt(TLogLevel::ERROR, "cannot save settings file %s", fileName_);
    }
}

// Multiplying the running value at each byte makes the order of bytes count, and overflow wraps
// modulo 2^32. In the low 16 bits, which are all that ContentSum uses, "ab" gives 44069 and "ba"
// 58577.
uint32_t ContentLineHash(std::string_view text) {
    uint32_t accu = 0;
    for (char c : text) {
        accu = static_cast<uint32_t>(static_cast<uint8_t>(c)) * kLineHashByteFactor +
               accu * kLineHashAccuFactor;
    }
    return accu;
}

int64_t TEncryptedIniFile::ReadInt64(std::string_view section, std::string_view key,
                                     int64_t defaultValue) const {
    std::string text = ReadString(section, key, "");
    // "0x1F" becomes "$1F" and reads as 31. The prefix is recognised only at the very start, so
    // "-0x1F" gives the default.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.replace(0, 2, "$");
    }
    int64_t value = 0;
    return TryStrToInt64(text, value) ? value : defaultValue;
}

void TEncryptedIniFile::WriteInt64(std::string_view section, std::string_view key, int64_t value) {
    WriteString(section, key, std::to_string(value));
}

uint16_t TEncryptedIniFile::ContentSum() const {
    uint16_t sum = 0;
    for (const std::string& line : GetLines()) {
        // Each line is hashed with a fixed CR LF, so the line ends used in the file do not matter.
        // The sum wraps modulo 65536.
        sum = static_cast<uint16_t>(sum + ContentLineHash(line + "\r\n"));
    }
    return sum;
}

int32_t TEncryptedIniFile::ContentChecksum(uint16_t& sum) const {
    sum = ContentSum();
    // The result lies between 0 and 999982. A sum of 200 gives 1583800, and the remainder is
    // 583817. The caller also receives the plain sum through the parameter.
    return static_cast<int32_t>(sum) * kChecksumFactor % kChecksumModulus;
}

}  // namespace kv

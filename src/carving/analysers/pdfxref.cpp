#include "carving/analysers/pdfxref.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <set>
#include <string_view>
#include <vector>

#include "carving/streamanalyser.h"

namespace kv {

// Apart from the folder's other sources, with which a unity build compiles
// this one.
namespace pdfxref {

namespace {

constexpr std::string_view kDoubt =
    "its cross-reference does not match its objects: it is likely in pieces";
constexpr std::string_view kNoStartxref =
    "no startxref lies before its end: where it ends cannot be told";
// Where the last "startxref" is looked for: the file's last bytes.
constexpr int64_t kTail = 1024;
// Sections followed back through /Prev; more are not checked.
constexpr int32_t kMostSections = 64;
// The bytes of a table read at once, and of a stream's data; the entries
// past them are not checked.
constexpr int64_t kMostTableBytes = int64_t{8} << 20;
constexpr int64_t kMostStreamBytes = int64_t{16} << 20;
// The object header read at an offset the cross-reference gives.
constexpr int64_t kObjectHead = 40;
// A stream section's dictionary lies within its first bytes.
constexpr int64_t kStreamHead = 4096;

std::string readAt(TFileBytes& bytes, int64_t offset, int64_t count) {
    count = std::min(count, bytes.size() - offset);
    std::string text(static_cast<size_t>(std::max<int64_t>(count, 0)), '\0');
    if (offset < 0 || count <= 0 || !bytes.read(offset, text.data(), count)) {
        return {};
    }
    return text;
}

bool isBlank(char c) {
    return c == '\0' || std::isspace(static_cast<unsigned char>(c)) != 0;
}

size_t skipBlanks(std::string_view text, size_t at) {
    while (at < text.size() && isBlank(text[at])) {
        ++at;
    }
    return at;
}

// The number at text[at...] (at most 15 digits), at moved past it; -1 when
// none is there.
int64_t numberAt(std::string_view text, size_t& at) {
    const size_t begin = at;
    int64_t value = 0;
    while (at < text.size() && at - begin < 15 && text[at] >= '0' && text[at] <= '9') {
        value = value * 10 + (text[at] - '0');
        ++at;
    }
    return at > begin ? value : -1;
}

// "N G obj" at text[at...]; N and G are set; at moved past it.
bool objectHeaderAt(std::string_view text, size_t& at, int64_t& number, int64_t& generation) {
    at = skipBlanks(text, at);
    number = numberAt(text, at);
    const size_t gap = at;
    at = skipBlanks(text, at);
    generation = number >= 0 && at > gap ? numberAt(text, at) : -1;
    const size_t keyword = skipBlanks(text, at);
    if (generation < 0 || keyword == at || text.substr(keyword, 3) != "obj") {
        return false;
    }
    at = keyword + 3;
    return true;
}

// The value of a key of a dictionary's text: the number after it; -1 when
// the key is missing or not followed by a number, kPdfReference when it is a
// reference to another object ("12 0 R").
int64_t dictNumber(std::string_view dict, std::string_view key) {
    for (size_t at = dict.find(key); at != std::string_view::npos; at = dict.find(key, at + 1)) {
        size_t value = at + key.size();
        if (value < dict.size() && std::isalnum(static_cast<unsigned char>(dict[value])) != 0) {
            continue;  // a longer name
        }
        value = skipBlanks(dict, value);
        const int64_t number = numberAt(dict, value);
        size_t after = skipBlanks(dict, value);
        if (number >= 0 && after > value && numberAt(dict, after) >= 0) {
            after = skipBlanks(dict, after);
            if (after < dict.size() && dict[after] == 'R') {
                return kPdfReference;
            }
        }
        return number;
    }
    return -1;
}

// The numbers of the array after a key; empty when there is none.
std::vector<int64_t> dictArray(std::string_view dict, std::string_view key) {
    std::vector<int64_t> numbers;
    const size_t at = dict.find(key);
    if (at == std::string_view::npos) {
        return numbers;
    }
    size_t i = skipBlanks(dict, at + key.size());
    if (i >= dict.size() || dict[i] != '[') {
        return numbers;
    }
    for (i = skipBlanks(dict, i + 1); i < dict.size() && dict[i] != ']'; i = skipBlanks(dict, i)) {
        const int64_t n = numberAt(dict, i);
        if (n < 0) {
            return {};
        }
        numbers.push_back(n);
    }
    return numbers;
}

// Checks the places a file's cross-reference gives, section by section.
class TCrossReference {
public:
    explicit TCrossReference(TFileBytes& bytes) : bytes_(bytes) {}

    // False when a section cannot be read or an object is not where it is
    // placed.
    bool holds(int64_t first) {
        std::vector<int64_t> todo = {first};
        while (!todo.empty()) {
            const int64_t at = todo.back();
            todo.pop_back();
            if (seen_.size() >= kMostSections || !seen_.insert(at).second) {
                continue;
            }
            const std::string head = readAt(bytes_, at, kObjectHead);
            const size_t begin = skipBlanks(head, 0);
            const bool ok = head.substr(begin, 4) == "xref"
                                ? table(at + static_cast<int64_t>(begin))
                                : stream(at);
            if (!ok) {
                return false;
            }
            for (const int64_t previous : previous_) {
                todo.push_back(previous);
            }
            previous_.clear();
        }
        return true;
    }

private:
    // Whether object number of generation lies at offset.
    bool objectAt(int64_t offset, int64_t number, int64_t generation) {
        const std::string head = readAt(bytes_, offset, kObjectHead);
        size_t at = 0;
        int64_t n = 0;
        int64_t g = 0;
        return objectHeaderAt(head, at, n, g) && n == number && g == generation;
    }

    void notePrevious(std::string_view dict) {
        for (const std::string_view key : {"/Prev", "/XRefStm"}) {
            const int64_t previous = dictNumber(dict, key);
            if (previous >= 0) {
                previous_.push_back(previous);
            }
        }
    }

    // A table: "xref", then subsections of a first number and a count
    // followed by that many entries "offset generation n|f", then "trailer"
    // and its dictionary.
    bool table(int64_t offset) {
        const std::string text = readAt(bytes_, offset, kMostTableBytes);
        size_t at = 4;
        while (true) {
            at = skipBlanks(text, at);
            if (at >= text.size()) {
                return true;  // the rest is past what is read: not checked
            }
            if (std::string_view(text).substr(at, 7) == "trailer") {
                const size_t end = text.find("startxref", at);
                notePrevious(std::string_view(text).substr(at, end - at));
                return true;
            }
            const int64_t first = numberAt(text, at);
            at = skipBlanks(text, at);
            const int64_t count = numberAt(text, at);
            if (first < 0 || count < 0) {
                return false;
            }
            for (int64_t i = 0; i < count; ++i) {
                at = skipBlanks(text, at);
                const int64_t place = numberAt(text, at);
                at = skipBlanks(text, at);
                const int64_t generation = numberAt(text, at);
                at = skipBlanks(text, at);
                if (at >= text.size()) {
                    return true;
                }
                const char kind = text[at++];
                if (place < 0 || generation < 0 || (kind != 'n' && kind != 'f')) {
                    return false;
                }
                if (kind == 'n' && place > 0 && !objectAt(place, first + i, generation)) {
                    return false;
                }
            }
        }
    }

    // A cross-reference stream: an object whose dictionary has /W (the
    // widths of the three fields of an entry), perhaps /Index (first
    // numbers and counts), and whose data is deflated, perhaps with PNG
    // predictors by rows.
    bool stream(int64_t offset) {
        const std::string head = readAt(bytes_, offset, kStreamHead);
        size_t at = 0;
        int64_t number = 0;
        int64_t generation = 0;
        if (!objectHeaderAt(head, at, number, generation)) {
            return false;
        }
        at = skipBlanks(head, at);
        const size_t dictEnd = dictionaryEnd(head, at);
        if (dictEnd == std::string::npos) {
            return true;  // a dictionary longer than read: not checked
        }
        const std::string_view dict = std::string_view(head).substr(at, dictEnd - at);
        notePrevious(dict);
        size_t data = skipBlanks(head, dictEnd);
        if (std::string_view(head).substr(data, 6) != "stream") {
            return false;
        }
        data += 6;
        data += head.compare(data, 2, "\r\n") == 0 ? 2 : 1;
        const std::vector<int64_t> widths = dictArray(dict, "/W");
        const int64_t length = dictNumber(dict, "/Length");
        const bool deflated = dict.find("/FlateDecode") != std::string_view::npos;
        const bool filtered = dict.find("/Filter") != std::string_view::npos;
        if (widths.size() != 3 || length <= 0 || (filtered && !deflated) ||
            length > kMostStreamBytes) {
            return true;  // not read here: its entries are not checked
        }
        std::vector<uint8_t> raw(static_cast<size_t>(length));
        if (!bytes_.read(offset + static_cast<int64_t>(data), raw.data(), length)) {
            return false;
        }
        std::vector<uint8_t> rows;
        if (deflated ? !inflateAll(raw, rows) : (rows = raw, false)) {
            return false;
        }
        return entries(dict, widths, rows);
    }

    // One past the ">>" that closes the dictionary at text[at...]; npos
    // when it is not closed within text.
    static size_t dictionaryEnd(std::string_view text, size_t at) {
        int32_t depth = 0;
        for (size_t i = at; i + 1 < text.size(); ++i) {
            if (text[i] == '<' && text[i + 1] == '<') {
                ++depth;
                ++i;
            } else if (text[i] == '>' && text[i + 1] == '>') {
                ++i;
                if (--depth == 0) {
                    return i + 1;
                }
            }
        }
        return std::string_view::npos;
    }

    static bool inflateAll(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
        z_stream z{};
        if (inflateInit(&z) != Z_OK) {
            return false;
        }
        z.next_in = const_cast<Bytef*>(in.data());
        z.avail_in = static_cast<uInt>(in.size());
        std::array<uint8_t, 65536> chunk{};
        int rc = Z_OK;
        while (rc == Z_OK && out.size() < static_cast<size_t>(kMostStreamBytes)) {
            z.next_out = chunk.data();
            z.avail_out = static_cast<uInt>(chunk.size());
            rc = inflate(&z, Z_NO_FLUSH);
            out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - z.avail_out));
        }
        inflateEnd(&z);
        return rc == Z_STREAM_END;
    }

    // Undoes the PNG predictors of rows of columns bytes, each after a
    // byte that names its filter; false for a filter there is none of.
    static bool unpredict(std::vector<uint8_t>& data, size_t columns) {
        std::vector<uint8_t> out;
        std::vector<uint8_t> above(columns, 0);
        for (size_t row = 0; row + columns + 1 <= data.size(); row += columns + 1) {
            const uint8_t filter = data[row];
            const uint8_t* in = data.data() + row + 1;
            std::vector<uint8_t> line(columns);
            for (size_t i = 0; i < columns; ++i) {
                const int left = i > 0 ? line[i - 1] : 0;
                const int up = above[i];
                const int corner = i > 0 ? above[i - 1] : 0;
                int predicted = 0;
                switch (filter) {
                    case 0:
                        break;
                    case 1:
                        predicted = left;
                        break;
                    case 2:
                        predicted = up;
                        break;
                    case 3:
                        predicted = (left + up) / 2;
                        break;
                    case 4: {
                        const int p = left + up - corner;
                        const int pa = std::abs(p - left);
                        const int pb = std::abs(p - up);
                        const int pc = std::abs(p - corner);
                        predicted = pa <= pb && pa <= pc ? left : (pb <= pc ? up : corner);
                        break;
                    }
                    default:
                        return false;
                }
                line[i] = static_cast<uint8_t>(in[i] + predicted);
            }
            out.insert(out.end(), line.begin(), line.end());
            above = std::move(line);
        }
        data = std::move(out);
        return true;
    }

    bool entries(std::string_view dict, const std::vector<int64_t>& widths,
                 std::vector<uint8_t>& rows) {
        const int64_t width = widths[0] + widths[1] + widths[2];
        if (width <= 0 || widths[0] > 8 || widths[1] > 8 || widths[2] > 8) {
            return true;
        }
        const int64_t predictor = dictNumber(dict, "/Predictor");
        if (predictor >= 10 && !unpredict(rows, static_cast<size_t>(width))) {
            return false;
        }
        std::vector<int64_t> index = dictArray(dict, "/Index");
        if (index.empty()) {
            index = {0, std::max<int64_t>(dictNumber(dict, "/Size"), 0)};
        }
        size_t at = 0;
        const auto field = [&](int64_t bytes, int64_t absent) {
            if (bytes == 0) {
                return absent;
            }
            int64_t value = 0;
            for (int64_t i = 0; i < bytes; ++i) {
                value = value << 8 | rows[at++];
            }
            return value;
        };
        for (size_t s = 0; s + 1 < index.size(); s += 2) {
            for (int64_t i = 0; i < index[s + 1]; ++i) {
                if (at + static_cast<size_t>(width) > rows.size()) {
                    return true;
                }
                const int64_t type = field(widths[0], 1);
                const int64_t place = field(widths[1], 0);
                const int64_t generation = field(widths[2], 0);
                if (type == 1 && place > 0 && !objectAt(place, index[s] + i, generation)) {
                    return false;
                }
            }
        }
        return true;
    }

    TFileBytes& bytes_;
    std::set<int64_t> seen_;
    std::vector<int64_t> previous_;
};

std::string crossReferenceDoubt(TFileBytes& bytes) {
    const int64_t from = std::max<int64_t>(0, bytes.size() - kTail);
    const std::string tail = readAt(bytes, from, bytes.size() - from);
    const size_t keyword = tail.rfind("startxref");
    if (keyword == std::string::npos) {
        // Nothing proves that it ends here: it may have been cut at a
        // "%%EOF" line of its data.
        return std::string(kNoStartxref);
    }
    size_t at = skipBlanks(tail, keyword + 9);
    const int64_t first = numberAt(tail, at);
    if (first < 0 || first >= bytes.size()) {
        return std::string(kDoubt);
    }
    TCrossReference crossReference(bytes);
    return crossReference.holds(first) ? std::string() : std::string(kDoubt);
}

}  // namespace

}  // namespace pdfxref

std::string pdfCrossReferenceDoubt(TFileBytes& bytes) {
    return pdfxref::crossReferenceDoubt(bytes);
}

int64_t pdfDictionaryNumber(std::string_view dict, std::string_view key) {
    return pdfxref::dictNumber(dict, key);
}

}  // namespace kv

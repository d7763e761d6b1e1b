#include "carving/analysers/documentend.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "carving/datastream.h"

namespace kv {

namespace {

// The bytes read after a PDF's "%%EOF" to see whether an update follows.
constexpr int32_t kPdfLookAhead = 32;
// The part of an XML file in which its root element must begin.
constexpr int32_t kXmlProlog = 4096;
// The longest root element name looked for.
constexpr size_t kXmlNameLength = 256;

// Where the pattern first lies wholly in [from, offset), or -1.
int64_t findBefore(TComfortDataStream& stream, std::string_view pattern, int64_t from,
                   int64_t offset) {
    if (offset <= from || stream.Seek(from, TSeekOrigin::soBeginning) < 0) {
        return -1;
    }
    return stream.findBytes(pattern, offset - from) ? stream.Position() : -1;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Skips the blanks and line ends at text[at...]; the new place.
size_t skipBlanks(std::string_view text, size_t at) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])) != 0) {
        ++at;
    }
    return at;
}

// Skips a run of digits at text[at...]; the new place, or npos when there is
// none.
size_t skipDigits(std::string_view text, size_t at) {
    const size_t begin = at;
    while (at < text.size() && isDigit(text[at])) {
        ++at;
    }
    return at > begin ? at : std::string_view::npos;
}

// An incremental update begins with its objects ("12 0 obj") or its
// cross-reference table ("xref").
bool startsPdfUpdate(std::string_view text) {
    size_t at = skipBlanks(text, 0);
    if (text.substr(at, 4) == "xref") {
        return true;
    }
    at = skipDigits(text, at);
    if (at == std::string_view::npos || at >= text.size() || text[at] != ' ') {
        return false;
    }
    at = skipDigits(text, at + 1);
    return at != std::string_view::npos && text.substr(at, 4) == " obj";
}

// One past the line end ("\n", "\r\n" or "\r") at offset, or offset when
// none is there.
int64_t pastLineEnd(TComfortDataStream& stream, int64_t offset) {
    char bytes[2] = {};
    if (stream.Seek(offset, TSeekOrigin::soBeginning) < 0) {
        return offset;
    }
    const int32_t count = std::max(stream.Read(2, bytes), 0);
    if (count >= 1 && bytes[0] == '\n') {
        return offset + 1;
    }
    if (count >= 1 && bytes[0] == '\r') {
        return offset + (count == 2 && bytes[1] == '\n' ? 2 : 1);
    }
    return offset;
}

int64_t pdfEnd(TComfortDataStream& stream, int64_t start, int64_t limit) {
    static constexpr std::string_view kEnd = "%%EOF";
    int64_t from = start;
    while (true) {
        const int64_t mark = findBefore(stream, kEnd, from, start + limit);
        if (mark < 0) {
            return kDocumentEndNotFound;
        }
        from = mark + static_cast<int64_t>(kEnd.size());
        std::string after(kPdfLookAhead, '\0');
        stream.Seek(from, TSeekOrigin::soBeginning);
        after.resize(static_cast<size_t>(std::max(stream.Read(kPdfLookAhead, after.data()), 0)));
        if (!startsPdfUpdate(after)) {
            return pastLineEnd(stream, from);
        }
    }
}

int64_t htmlEnd(TComfortDataStream& stream, int64_t start, int64_t limit) {
    static constexpr int64_t kMarkSize = 7;
    const int64_t lower = findBefore(stream, "</html>", start, start + limit);
    // The upper-case mark counts only before the lower-case one, so its
    // search reads no further.
    const int64_t upper =
        findBefore(stream, "</HTML>", start, lower >= 0 ? lower + kMarkSize : start + limit);
    const int64_t mark = upper >= 0 ? upper : lower;
    return mark >= 0 ? pastLineEnd(stream, mark + kMarkSize) : kDocumentEndNotFound;
}

// Skips what may come before an XML file's root element; the place of the
// root's "<", or npos when the prolog cannot be read.
size_t xmlRootAt(std::string_view text) {
    size_t at = 0;
    while (true) {
        at = skipBlanks(text, at);
        if (at >= text.size() || text[at] != '<') {
            return std::string_view::npos;
        }
        const std::string_view rest = text.substr(at);
        std::string_view close;
        if (rest.starts_with("<?")) {
            close = "?>";
        } else if (rest.starts_with("<!--")) {
            close = "-->";
        } else if (rest.starts_with("<!")) {
            // A document type, perhaps with an internal subset in brackets.
            const size_t subset = rest.find('[');
            const size_t from = subset < rest.find('>') ? rest.find(']', subset) : 0;
            const size_t end =
                from == std::string_view::npos ? std::string_view::npos : rest.find('>', from);
            if (end == std::string_view::npos) {
                return std::string_view::npos;
            }
            at += end + 1;
            continue;
        } else {
            return at;
        }
        const size_t end = rest.find(close);
        if (end == std::string_view::npos) {
            return std::string_view::npos;
        }
        at += end + close.size();
    }
}

int64_t xmlEnd(TComfortDataStream& stream, int64_t start, int64_t limit) {
    if (stream.Seek(start, TSeekOrigin::soBeginning) < 0) {
        return kDocumentEndUnknown;
    }
    std::string prolog(kXmlProlog, '\0');
    prolog.resize(static_cast<size_t>(std::max(stream.Read(kXmlProlog, prolog.data()), 0)));
    const size_t root = xmlRootAt(prolog);
    if (root == std::string_view::npos) {
        return kDocumentEndUnknown;
    }
    size_t end = root + 1;
    while (end < prolog.size() && end - root <= kXmlNameLength &&
           std::isspace(static_cast<unsigned char>(prolog[end])) == 0 && prolog[end] != '>' &&
           prolog[end] != '/') {
        ++end;
    }
    const std::string name = prolog.substr(root + 1, end - root - 1);
    if (name.empty() || end - root > kXmlNameLength || end >= prolog.size()) {
        return kDocumentEndUnknown;
    }
    // An empty root element ("<root/>") is the whole document.
    if (prolog[end] == '/') {
        const size_t close = prolog.find('>', end);
        return close == std::string::npos || close >= static_cast<size_t>(limit)
                   ? kDocumentEndNotFound
                   : pastLineEnd(stream, start + static_cast<int64_t>(close) + 1);
    }
    const std::string mark = "</" + name + ">";
    const int64_t at = findBefore(stream, mark, start + static_cast<int64_t>(end), start + limit);
    return at >= 0 ? pastLineEnd(stream, at + static_cast<int64_t>(mark.size()))
                   : kDocumentEndNotFound;
}

}  // namespace

TDocumentKind documentKindOf(std::string_view mimeType) {
    if (mimeType == "document/pdf") {
        return TDocumentKind::PDF;
    }
    if (mimeType == "document/html" || mimeType == "text/html") {
        return TDocumentKind::HTML;
    }
    if (mimeType == "document/xml") {
        return TDocumentKind::XML;
    }
    return TDocumentKind::None;
}

int64_t documentEnd(TComfortDataStream& stream, TDocumentKind kind, int64_t start, int64_t limit) {
    switch (kind) {
        case TDocumentKind::PDF:
            return pdfEnd(stream, start, limit);
        case TDocumentKind::HTML:
            return htmlEnd(stream, start, limit);
        case TDocumentKind::XML:
            return xmlEnd(stream, start, limit);
        case TDocumentKind::None:
            break;
    }
    return kDocumentEndUnknown;
}

}  // namespace kv

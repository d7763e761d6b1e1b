#include "carving/analysers/documentend.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "carving/analysers/documentblocks.h"
#include "carving/analysers/documentbytes.h"
#include "carving/analysers/pdfstreams.h"
#include "carving/datastream.h"

namespace kv {

namespace {

// The bytes read after a PDF's "%%EOF" to see whether an update follows.
constexpr int32_t kPdfLookAhead = 32;
// The part of an XML file in which its root element must begin.
constexpr int32_t kXmlProlog = 4096;
// The longest root element name looked for.
constexpr size_t kXmlNameLength = 256;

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

// One past the line end that ends the line at offset when only blanks and
// tabs come before it (an editor's trailing spaces after an end tag are the
// file's); offset when other bytes, or no line end, follow.
int64_t pastLineTail(TComfortDataStream& stream, int64_t offset) {
    static constexpr int32_t kLook = 64;
    const std::string ahead = readAt(stream, offset, kLook);
    size_t at = 0;
    while (at < ahead.size() && (ahead[at] == ' ' || ahead[at] == '\t')) {
        ++at;
    }
    if (at == 0 || at == ahead.size() || (ahead[at] != '\n' && ahead[at] != '\r')) {
        return pastLineEnd(stream, offset);
    }
    return pastLineEnd(stream, offset + static_cast<int64_t>(at));
}

// Whether the bytes are text up to their end, or up to zeros that run to
// their end.
bool textToSectorEnd(std::string_view bytes) {
    const size_t zeros = bytes.find('\0');
    if (zeros != std::string_view::npos &&
        bytes.find_first_not_of('\0', zeros) != std::string_view::npos) {
        return false;
    }
    return std::all_of(
        bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(zeros, bytes.size())),
        [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte >= 0x20 ? byte != 0x7F : c == '\n' || c == '\r' || c == '\t' || c == '\f';
        });
}

// Past the blank lines that follow offset (the end of a page's last line):
// an editor's or generator's trailing empty lines are the file's. Blanks and
// tabs on them are taken only where zeros, or the end of the sector, follow;
// lines of text after them are another file's or old data.
int64_t pastBlankLines(TComfortDataStream& stream, int64_t offset) {
    const int64_t inSector = stream.diskPlace(offset) % kDocumentBlockSize;
    if (inSector == 0 || stream.Seek(offset, TSeekOrigin::soBeginning) < 0) {
        return offset;
    }
    char bytes[kDocumentBlockSize] = {};
    const int32_t count =
        std::max(stream.Read(static_cast<int32_t>(kDocumentBlockSize - inSector), bytes), 0);
    // Line ends may fill the sector; blanks are taken only before zeros.
    int32_t lineEnds = 0;
    while (lineEnds < count && (bytes[lineEnds] == '\n' || bytes[lineEnds] == '\r')) {
        ++lineEnds;
    }
    int32_t blank = lineEnds;
    while (blank < count && (bytes[blank] == '\n' || bytes[blank] == '\r' || bytes[blank] == ' ' ||
                             bytes[blank] == '\t')) {
        ++blank;
    }
    if (blank < count && bytes[blank] == 0) {
        return offset + blank;
    }
    // Text after the empty lines (another file laid right after the page)
    // begins on a line of its own: they end the page. Other bytes there are
    // no sign of where it ends.
    return lineEnds == count || bytes[lineEnds] == 0 ||
                   textToSectorEnd(std::string_view(bytes, static_cast<size_t>(count))
                                       .substr(static_cast<size_t>(lineEnds)))
               ? offset + lineEnds
               : offset;
}

// The bytes read from where "startxref" may begin to the "%%EOF" after it.
constexpr int32_t kStartxrefBack = 48;
// A cross-reference stream's dictionary lies within its first bytes.
constexpr int32_t kCrossReferenceHead = 1024;
// A linearized file's first object lies in its first bytes.
constexpr int32_t kLinearizedHead = 1024;
// How many bytes of blanks, NUL bytes and comment lines may lie between a
// "%%EOF" line and an update that continues the file.
constexpr int64_t kPdfLookPast = 65536;

// The number written at text[at...] (at most 15 digits); -1 when none is.
int64_t digitsAt(std::string_view text, size_t at) {
    const size_t stop = skipDigits(text, at);
    if (stop == std::string_view::npos || stop - at > 15) {
        return -1;
    }
    int64_t value = 0;
    for (; at < stop; ++at) {
        value = value * 10 + (text[at] - '0');
    }
    return value;
}

// Whether a cross-reference begins at offset (past blanks): a table
// ("xref") or a cross-reference stream (an object of /Type /XRef).
bool crossReferenceAt(TComfortDataStream& stream, int64_t offset) {
    const std::string head = readAt(stream, offset, kCrossReferenceHead);
    if (head.compare(skipBlanks(head, 0), 4, "xref") == 0) {
        return startsPdfUpdate(head);
    }
    return startsPdfUpdate(head) &&
           std::string_view(head).substr(0, head.find("stream")).find("/XRef") != std::string::npos;
}

// Where the cross-reference lies that the "startxref" right before the
// "%%EOF" at mark points at, inside the file; -1 when there is none.
int64_t startxrefTarget(TComfortDataStream& stream, int64_t start, int64_t mark) {
    const int64_t from = std::max(start, mark - kStartxrefBack);
    const std::string before = readAt(stream, from, static_cast<int32_t>(mark - from));
    // Its own "startxref", right before the mark: the number and blanks
    // between them.
    const size_t keyword = before.rfind("startxref");
    const size_t number = keyword == std::string::npos ? 0 : skipBlanks(before, keyword + 9);
    const int64_t offset = keyword == std::string::npos ? -1 : digitsAt(before, number);
    if (offset < 0 || offset >= mark - start ||
        skipBlanks(before, skipDigits(before, number)) != before.size()) {
        return -1;
    }
    return crossReferenceAt(stream, start + offset) ? start + offset : -1;
}

// A linearized file states its length (/L in the dictionary that is its
// first object): one past its end when the bytes there end a "%%EOF" line
// (perhaps with a stray byte after it) before bound; -1 otherwise.
int64_t linearizedEnd(TComfortDataStream& stream, int64_t start, int64_t bound) {
    const std::string head = readAt(stream, start, kLinearizedHead);
    const size_t key = head.find("/Linearized");
    const size_t object = head.find(" obj");
    if (key == std::string::npos || object == std::string::npos || object > key ||
        head.find("obj", object + 4) < key) {
        return -1;
    }
    const size_t close = head.find(">>", key);
    size_t at = key;
    int64_t length = -1;
    while (close != std::string::npos && (at = head.find("/L", at + 1)) < close) {
        const char next = at + 2 < head.size() ? head[at + 2] : '\0';
        if (next == ' ' || next == '\r' || next == '\n' || isDigit(next)) {
            length = digitsAt(head, skipBlanks(head, at + 2));
            break;
        }
    }
    static constexpr int64_t kTail = 9;  // "%%EOF", a line end and a stray byte
    if (length <= static_cast<int64_t>(close) || length > bound - start) {
        return -1;
    }
    const std::string tail = readAt(stream, start + length - kTail, static_cast<int32_t>(kTail));
    return tail.find("%%EOF") != std::string::npos ? start + length : -1;
}

// Where the blanks, NUL bytes and comment lines from offset end (a "%%EOF"
// or "%PDF-" line is no comment here): the offset of the first other byte;
// kNothingAfter when only those fill the look-past or the disk ends;
// kUndecided when bound comes first.
constexpr int64_t kNothingAfter = -1;
constexpr int64_t kUndecided = -2;

int64_t pastFiller(TComfortDataStream& stream, int64_t offset, int64_t bound) {
    static constexpr int32_t kStep = 4096;
    bool comment = false;
    int64_t at = offset;
    while (at < offset + kPdfLookPast) {
        if (at >= stream.Size()) {
            return kNothingAfter;
        }
        const auto want = static_cast<int32_t>(std::min<int64_t>(kStep, bound - at));
        if (want <= 0) {
            return kUndecided;
        }
        const std::string bytes = readAt(stream, at, want);
        size_t i = 0;
        for (; i < bytes.size(); ++i) {
            const char c = bytes[i];
            if (comment) {
                comment = c != '\r' && c != '\n';
            } else if (c == '%') {
                const std::string_view rest = std::string_view(bytes).substr(i);
                if (rest.size() < 5 && bytes.size() == static_cast<size_t>(kStep)) {
                    break;  // cut by the chunk's end: read again with the next
                }
                if (rest.starts_with("%%EOF") || rest.starts_with("%PDF-")) {
                    return at + static_cast<int64_t>(i);
                }
                comment = true;
            } else if (c != '\0' && std::isspace(static_cast<unsigned char>(c)) == 0) {
                return at + static_cast<int64_t>(i);
            }
        }
        if (bytes.size() < static_cast<size_t>(want)) {
            return kNothingAfter;  // the disk's end
        }
        at += static_cast<int64_t>(i);
    }
    return kNothingAfter;
}

constexpr std::string_view kPdfEnd = "%%EOF";
// How far past a "%%EOF" line an update that begins with binary bytes is
// looked for: the next "%%EOF" must lie within.
constexpr int64_t kBinaryUpdateLook = int64_t{64} << 20;

// The next "%%EOF" from from that may end the file: one whose "startxref"
// points at a cross-reference (proven is then set), or one that no stream
// holds; -1 when none lies before bound, or when a stream that holds one
// does not end before it.
int64_t nextPdfEnd(TComfortDataStream& stream, TPdfStreamWalk& streams, int64_t start, int64_t from,
                   int64_t bound, bool& proven) {
    while (true) {
        const int64_t mark = findBefore(stream, kPdfEnd, from, bound);
        if (mark < 0) {
            return -1;
        }
        proven = startxrefTarget(stream, start, mark) >= 0;
        const int64_t streamEnd = proven ? mark : streams.endOfStreamHolding(mark);
        if (streamEnd == mark || streamEnd == TPdfStreamWalk::NoStreamEnd) {
            return streamEnd;
        }
        from = streamEnd;
    }
}

// Whether the bytes at next, the first after the "%%EOF" line that ends at
// lastEnd, begin an update though they are no object header or table: an
// update may begin with binary bytes (an object or cross-reference
// stream's). They do when the update's own "%%EOF" follows with a
// "startxref" that points at a cross-reference past that line. Another
// PDF's start is no update.
bool binaryUpdateFollows(TComfortDataStream& stream, int64_t start, int64_t lastEnd, int64_t next,
                         int64_t bound) {
    if (readAt(stream, next, 5) == "%PDF-") {
        return false;
    }
    const int64_t lookBound = std::min(bound, next + kBinaryUpdateLook);
    TPdfStreamWalk streams(stream, next, lookBound);
    bool proven = false;
    const int64_t mark = nextPdfEnd(stream, streams, start, next, lookBound, proven);
    return proven && startxrefTarget(stream, start, mark) >= lastEnd;
}

// Whether bytes at next, after the "%%EOF" line that ends at lastEnd, may
// be an update appended to the file: a writer appends it right after that
// line. Bytes that begin at a block's start after blanks or zeros are the
// next file's as a rule (a file begins at a sector); looking for an
// update's own end there would search on through the files after it.
bool mayBeAppended(TComfortDataStream& stream, int64_t lastEnd, int64_t next) {
    return next == lastEnd || stream.diskPlace(next) % kDocumentBlockSize != 0;
}

// A PDF ends after its last "%%EOF" line whose "startxref" points at a
// cross-reference inside it; a "%%EOF" line inside a stream's data is the
// data's. After each "%%EOF" line the file goes on when an update follows
// past blanks, NUL bytes and comments: a linearized file's first-page
// section ends with "startxref 0" and its other objects come after it, an
// incremental update after the file it updates.
int64_t pdfEnd(TComfortDataStream& stream, int64_t start, int64_t limit) {
    const int64_t bound = start + limit;
    int64_t lastEnd = linearizedEnd(stream, start, bound);
    int64_t validEnd = lastEnd;
    int64_t from = start;
    TPdfStreamWalk streams(stream, start, bound);
    while (true) {
        if (lastEnd >= 0) {
            const int64_t next = pastFiller(stream, lastEnd, bound);
            if (next == kUndecided && validEnd < 0) {
                return kDocumentEndNotFound;
            }
            if (next < 0 || (!startsPdfUpdate(readAt(stream, next, kPdfLookAhead)) &&
                             !(mayBeAppended(stream, lastEnd, next) &&
                               binaryUpdateFollows(stream, start, lastEnd, next, bound)))) {
                break;
            }
            from = next;
            streams.skipTo(next);
        }
        bool proven = false;
        const int64_t mark = nextPdfEnd(stream, streams, start, from, bound, proven);
        if (mark < 0) {
            // An update that does not end within the bytes searched, or a
            // stream that does not.
            return kDocumentEndNotFound;
        }
        lastEnd = pastLineEnd(stream, mark + static_cast<int64_t>(kPdfEnd.size()));
        if (proven) {
            validEnd = lastEnd;
        }
    }
    return validEnd >= 0 ? validEnd : lastEnd;
}

// Where the end tag whose "</html" lies at mark closes: one past its ">",
// which may follow blanks and line ends (DocBook's pages end "</HTML\n>");
// kNoEndTag when other bytes follow the name (a longer name), kTagCut when
// only blanks lie between it and bound.
constexpr int64_t kNoEndTag = -1;
constexpr int64_t kTagCut = -2;

int64_t htmlEndTagClose(TComfortDataStream& stream, int64_t mark, int64_t bound) {
    static constexpr int64_t kNameEnd = 6;  // "</html"
    static constexpr int64_t kLook = 64;
    const int64_t from = mark + kNameEnd;
    const int64_t want = std::min(kLook, bound - from);
    const std::string after = readAt(stream, from, static_cast<int32_t>(want));
    const size_t close = skipBlanks(after, 0);
    if (close < after.size()) {
        return after[close] == '>' ? from + static_cast<int64_t>(close) + 1 : kNoEndTag;
    }
    return want < kLook ? kTagCut : kNoEndTag;
}

int64_t htmlEnd(TComfortDataStream& stream, int64_t start, int64_t limit) {
    const int64_t bound = start + limit;
    // The first mark in either case, in one pass over the bytes: the end of
    // a page whose own mark is missing may lie some hundred MiB on, and a
    // second pass would read them again.
    for (int64_t from = start;;) {
        const int64_t mark = findEitherBefore(stream, "</html", "</HTML", from, bound);
        if (mark < 0) {
            return kDocumentEndNotFound;
        }
        const int64_t close = htmlEndTagClose(stream, mark, bound);
        if (close == kTagCut) {
            return kDocumentEndNotFound;
        }
        if (close > 0) {
            return pastBlankLines(stream, pastLineTail(stream, close));
        }
        from = mark + 1;
    }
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

// Whether the byte after an element's name ends the name.
bool endsName(char c) {
    return c == '>' || c == '/' || std::isspace(static_cast<unsigned char>(c)) != 0;
}

// The element that opens at open ("<name"), read to its tag's end before
// bound: whether it has content (it is no empty element, "<name/>"); -1
// when its tag does not end before bound.
int xmlElementHasContent(TComfortDataStream& stream, int64_t open, int64_t bound) {
    const int64_t close = findBefore(stream, ">", open, bound);
    if (close < 0) {
        return -1;
    }
    return readAt(stream, close - 1, 1) == "/" ? 0 : 1;
}

// One past the end tag that closes the element whose name ends at from:
// elements of the same name inside it (a flat OpenDocument file's embedded
// document, an SVG inside an SVG) are counted, so that their end tags do
// not end it. -1 when it does not end before bound.
int64_t xmlElementEnd(TComfortDataStream& stream, const std::string& name, int64_t from,
                      int64_t bound) {
    const std::string open = "<" + name;
    const std::string close = "</" + name + ">";
    int64_t depth = 1;
    while (true) {
        const int64_t closeAt = findBefore(stream, close, from, bound);
        if (closeAt < 0) {
            return -1;
        }
        for (int64_t at = findBefore(stream, open, from, closeAt); at >= 0;
             at = findBefore(stream, open, at + 1, closeAt)) {
            const std::string after = readAt(stream, at + static_cast<int64_t>(open.size()), 1);
            if (after.empty() || !endsName(after[0])) {
                continue;  // a longer name
            }
            const int content = xmlElementHasContent(stream, at, bound);
            if (content < 0) {
                return -1;
            }
            depth += content;
        }
        from = closeAt + static_cast<int64_t>(close.size());
        if (--depth == 0) {
            return from;
        }
    }
}

// The bytes that follow from end on, up to 512 of them before bound, and
// the next item among them past blanks: where it begins and its bytes.
class TNextItem {
public:
    TNextItem(TComfortDataStream& stream, int64_t end, int64_t bound)
        : ahead_(readAt(stream, end, static_cast<int32_t>(std::min<int64_t>(512, bound - end)))),
          skipped_(skipBlanks(ahead_, 0)),
          at_(end + static_cast<int64_t>(skipped_)) {}
    int64_t at() const { return at_; }
    std::string_view rest() const { return std::string_view(ahead_).substr(skipped_); }

private:
    std::string ahead_;
    size_t skipped_;
    int64_t at_;
};

// Whether the bytes open an XML declaration ("<?xml" and no longer name).
bool opensDeclaration(std::string_view rest) {
    return rest.starts_with("<?xml") && rest.size() > 5 && endsName(rest[5]);
}

// After the root element an XML file may hold comments and processing
// instructions (an editor's note, a stylesheet link): one past the last of
// them that follows from end, past blanks, before bound. One that opens
// in a later block than the one where the bytes before it end is not
// taken: a file that ends there may be followed by another that opens with
// a comment. Another document's declaration ("<?xml ") is no part of it.
int64_t pastXmlTail(TComfortDataStream& stream, int64_t start, int64_t end, int64_t bound) {
    while (true) {
        const TNextItem next(stream, end, bound);
        const int64_t item = next.at();
        const std::string_view rest = next.rest();
        if ((item - start) / kDocumentBlockSize != (end - 1 - start) / kDocumentBlockSize) {
            return end;
        }
        std::string_view closing;
        if (rest.starts_with("<!--")) {
            closing = "-->";
        } else if (rest.starts_with("<?") && !opensDeclaration(rest)) {
            closing = "?>";
        } else {
            return end;
        }
        const int64_t closeAt = findBefore(stream, closing, item + 2, bound);
        if (closeAt < 0) {
            return end;
        }
        end = closeAt + static_cast<int64_t>(closing.size());
    }
}

// Whether the bytes open another document the scan finds on its own: at a
// block's start such bytes begin the next file rather than continue this one.
bool opensOtherDocument(std::string_view rest) {
    static constexpr std::string_view kStarts[] = {"<html", "<HTML", "<svg", "<!"};
    return std::any_of(std::begin(kStarts), std::end(kStarts),
                       [rest](std::string_view mark) { return rest.starts_with(mark); });
}

bool startsName(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_' || c == ':';
}

// One past the element whose "<" lies at open and whose name is the text's
// start after it; -1 when it does not end before bound, or its name cannot
// be read.
int64_t xmlTopElementEnd(TComfortDataStream& stream, std::string_view rest, int64_t open,
                         int64_t bound) {
    size_t end = 1;
    while (end < rest.size() && end <= kXmlNameLength && !endsName(rest[end])) {
        ++end;
    }
    if (end >= rest.size() || end > kXmlNameLength) {
        return -1;
    }
    const int content = xmlElementHasContent(stream, open, bound);
    if (content <= 0) {
        return content < 0 ? -1 : findBefore(stream, ">", open, bound) + 1;
    }
    return xmlElementEnd(stream, std::string(rest.substr(1, end - 1)),
                         open + static_cast<int64_t>(end), bound);
}

// Whether the text at item, after a document's top-level items, is another
// file's: it runs on as text past the end of the sector it begins in (a
// file's last sector holds zeros after its bytes, so the document's own
// stray text would stop before them) and no line of it, up to bound or a
// zero byte, opens with markup the document could go on with (a start or
// end tag, a comment, a processing instruction).
bool textIsAnotherFiles(TComfortDataStream& stream, int64_t item, int64_t bound) {
    static constexpr int64_t kLook = 65536;
    const int64_t sectorEnd =
        item + kDocumentBlockSize - stream.diskPlace(item) % kDocumentBlockSize;
    if (sectorEnd >= bound) {
        return false;
    }
    const std::string text =
        readAt(stream, item, static_cast<int32_t>(std::min(kLook, bound - item)));
    const auto inSector = static_cast<size_t>(sectorEnd - item);
    const auto control = [](char c) {
        return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r' &&
               c != '\f';
    };
    if (text.size() <= inSector ||
        std::any_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(inSector), control)) {
        return false;
    }
    const std::string_view own = std::string_view(text).substr(0, text.find('\0'));
    for (size_t line = 0; line < own.size();) {
        const size_t at = own.find_first_not_of(" \t", line);
        if (at != std::string_view::npos && own[at] == '<' && at + 1 < own.size() &&
            (startsName(own[at + 1]) || own[at + 1] == '/' || own[at + 1] == '!' ||
             own[at + 1] == '?')) {
            return false;
        }
        const size_t end = own.find('\n', line);
        line = end == std::string_view::npos ? own.size() : end + 1;
    }
    return true;
}

// A document with a declaration may hold several elements at its top level
// (an event log's events; a page written as XML, whose head's elements
// stand alone and whose stray end tags no element opened): it goes on past
// the first one's end while elements, end tags, comments and processing
// instructions follow, and ends at the first bytes that are none of them.
// Where those are text other than blanks, the end cannot be told, unless
// the text is another file's; where an element does not end before bound,
// it is not found.
int64_t pastTopLevelItems(TComfortDataStream& stream, int64_t start, int64_t end, int64_t bound) {
    bool several = false;
    while (true) {
        const TNextItem ahead(stream, end, bound);
        const int64_t item = ahead.at();
        const std::string_view rest = ahead.rest();
        const bool blockStart = stream.diskPlace(item) % kDocumentBlockSize == 0;
        if (rest.empty() || rest[0] == '\0' || opensDeclaration(rest) ||
            (blockStart && opensOtherDocument(rest))) {
            return end;
        }
        if (rest.size() < 3 && item + static_cast<int64_t>(rest.size()) >= bound) {
            return kDocumentEndNotFound;  // an item cut by the bytes searched
        }
        if (rest.starts_with("<!--") || rest.starts_with("<?")) {
            const int64_t tail = pastXmlTail(stream, start, end, bound);
            if (tail == end) {
                return end;
            }
            end = tail;
            continue;
        }
        int64_t next = -1;
        if (rest.size() > 2 && rest[0] == '<' && rest[1] == '/' && startsName(rest[2])) {
            next = findBefore(stream, ">", item, bound) + 1;
        } else if (rest.size() > 1 && rest[0] == '<' && startsName(rest[1])) {
            next = xmlTopElementEnd(stream, rest, item, bound);
        } else if (several && !textIsAnotherFiles(stream, item, bound)) {
            return kDocumentEndUnknown;
        } else {
            return end;
        }
        if (next <= 0) {
            return kDocumentEndNotFound;
        }
        several = true;
        end = next;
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
    while (end < prolog.size() && end - root <= kXmlNameLength && !endsName(prolog[end])) {
        ++end;
    }
    const std::string name = prolog.substr(root + 1, end - root - 1);
    if (name.empty() || end - root > kXmlNameLength || end >= prolog.size()) {
        return kDocumentEndUnknown;
    }
    const int64_t bound = start + limit;
    const int64_t rootAt = start + static_cast<int64_t>(root);
    const int content = xmlElementHasContent(stream, rootAt, bound);
    // An empty root element ("<root/>") is the whole element.
    const int64_t rootEnd =
        content < 0    ? -1
        : content == 0 ? findBefore(stream, ">", rootAt, bound) + 1
                       : xmlElementEnd(stream, name, start + static_cast<int64_t>(end), bound);
    if (rootEnd < 0) {
        return kDocumentEndNotFound;
    }
    const int64_t last = prolog.starts_with("<?xml")
                             ? pastTopLevelItems(stream, start, rootEnd, bound)
                             : pastXmlTail(stream, start, rootEnd, bound);
    return last < 0 ? last : pastBlankLines(stream, pastLineTail(stream, last));
}

// The text folded to lower case.
std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    return text;
}

}  // namespace

bool htmlPageClosed(TComfortDataStream& stream, int64_t start, int64_t end) {
    static constexpr int64_t kTail = 512;
    static constexpr int64_t kHead = 4096;
    const int64_t from = std::max(start, end - kTail);
    const std::string tail = lowerCase(readAt(stream, from, static_cast<int32_t>(end - from)));
    const size_t last = tail.find_last_not_of(" \t\r\n");
    if (last == std::string::npos || tail[last] != '>') {
        return false;
    }
    const size_t open = tail.rfind("</", last);
    size_t nameEnd = open == std::string::npos ? last : open + 2;
    while (nameEnd < last && !endsName(tail[nameEnd])) {
        ++nameEnd;
    }
    if (open == std::string::npos || nameEnd == open + 2 || skipBlanks(tail, nameEnd) != last) {
        return false;
    }
    const std::string name = tail.substr(open + 2, nameEnd - open - 2);
    if (name == "body" || name == "html") {
        return true;
    }
    // Another element the page opened near its start.
    const std::string head =
        lowerCase(readAt(stream, start, static_cast<int32_t>(std::min(kHead, end - start))));
    const std::string opening = "<" + name;
    for (size_t at = head.find(opening); at != std::string::npos; at = head.find(opening, at + 1)) {
        const size_t after = at + opening.size();
        if (after < head.size() && endsName(head[after])) {
            return true;
        }
    }
    return false;
}

int64_t htmlBodyEndBeforeOtherText(TComfortDataStream& stream, int64_t start, int64_t end) {
    static constexpr int64_t kLook = 65536;
    int64_t last = -1;
    for (int64_t from = std::max(start, end - kLook);;) {
        const int64_t mark = findEitherBefore(stream, "</body", "</BODY", from, end);
        if (mark < 0) {
            break;
        }
        last = mark;
        from = mark + 1;
    }
    const int64_t close = last < 0 ? -1 : htmlEndTagClose(stream, last, end);
    if (close <= 0) {
        return -1;
    }
    const int64_t after = pastLineTail(stream, close);
    const TNextItem next(stream, after, end);
    return !next.rest().empty() && textIsAnotherFiles(stream, next.at(), end) ? after : -1;
}

std::string_view xmlRootTag(std::string_view text) {
    const size_t root = xmlRootAt(text);
    if (root == std::string_view::npos) {
        return {};
    }
    const std::string_view tag = text.substr(root);
    return tag.substr(0, tag.find('>'));
}

TDocumentKind documentKindOf(std::string_view mimeType) {
    if (mimeType == "document/pdf") {
        return TDocumentKind::PDF;
    }
    if (mimeType == "document/html" || mimeType == "text/html") {
        return TDocumentKind::HTML;
    }
    if (mimeType == "document/xml" || mimeType == "image/svg+xml") {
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

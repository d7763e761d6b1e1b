// Where PDF, HTML and XML documents end. They carry no length, but each has
// an end mark, and the document ends one line end after it:
// - PDF: the last "%%EOF" whose "startxref" points at a cross-reference
//   inside the file; after each "%%EOF" the file goes on when an update
//   ("xref" or "N G obj") follows past blanks, NUL bytes and comment lines
//   (a linearized file's first-page section, an incremental update), or
//   binary bytes when the update's own "startxref" points at its
//   cross-reference past them. A "%%EOF" line inside a stream's data is
//   the data's. A linearized file whose stated length (/L) ends a "%%EOF"
//   line is that long, and goes on only when an update follows it;
// - HTML: "</html>" (in lower or upper case);
// - XML: the end tag of the root element, whose name follows the prolog
//   (declaration, comments, processing instructions and document type);
//   elements of the root's name inside it (a flat OpenDocument file's
//   embedded document) are counted, and comments and processing
//   instructions after it are the file's. A document with a declaration
//   may hold several elements at its top level (an event log, a page
//   written as XML): it ends after the last of them; where text other than
//   markup follows them, its end cannot be told, unless that text runs on
//   past its sector with no line of markup (another file's text). Blank
//   lines after the end, blanks and tabs on them, are the file's where
//   zeros follow them.
// The searches go through the stream's remembered searches, so asking again
// at a later offset reads only the bytes not searched before.
#pragma once

#include <cstdint>
#include <string_view>

namespace kv {

class TComfortDataStream;

enum class TDocumentKind { None, PDF, HTML, XML };

// The kind of the bulk analyser's MIME type; None for other types.
TDocumentKind documentKindOf(std::string_view mimeType);

// No end mark lies within the bytes searched.
constexpr int64_t kDocumentEndNotFound = -1;
// The end mark cannot be told (an XML file whose root element cannot be
// read, a kind without end mark).
constexpr int64_t kDocumentEndUnknown = -2;

// One past the last byte of the document of that kind that starts at start:
// past its end mark lying wholly in [start, start + limit) and past one line
// end ("\n", "\r\n" or "\r") right after the mark; otherwise one of the
// two answers above.
int64_t documentEnd(TComfortDataStream& stream, TDocumentKind kind, int64_t start, int64_t limit);

// Whether an HTML page whose text, starting at start, stops at end is closed
// there: its last bytes, past blanks and line ends, are the end tag of its
// body (or of its html element), or of an element it opened in its first
// 4 KiB (a generated page that stops after its last section).
bool htmlPageClosed(TComfortDataStream& stream, int64_t start, int64_t end);

// Where an HTML page whose text, starting at start, stops at end without
// closing there ends when its body's end tag is followed by another file's
// text (one laid right after it, running on past its sector with no line of
// markup): one past that tag and the blanks and line end after it; -1 when
// no such end tag lies in its last 64 KiB.
int64_t htmlBodyEndBeforeOtherText(TComfortDataStream& stream, int64_t start, int64_t end);
// The start tag of the root element that follows an XML prolog (declaration,
// comments, processing instructions, document type) at the text's start:
// from its "<" to before its ">", or to the text's end; empty when no root
// can be read there.
std::string_view xmlRootTag(std::string_view text);

}  // namespace kv

// Where PDF, HTML and XML documents end. They carry no length, but each has
// an end mark, and the document ends one line end after it:
// - PDF: "%%EOF", unless an incremental update ("xref" or "N G obj") follows
//   it, in which case the next "%%EOF" is looked for;
// - HTML: "</html>" (in lower or upper case);
// - XML: the end tag of the root element, whose name follows the prolog
//   (declaration, comments, processing instructions and document type).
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

}  // namespace kv

// Where PDF, HTML and XML documents end. They carry no length, so a carved
// one runs on to the next file found; but each has an end mark the carving
// scan can look for when a weak detection (text) would end it:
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

// Whether the document of that kind that starts at start has its end mark
// wholly before offset. A document whose end mark cannot be told (an XML
// file whose root element cannot be read) has ended.
bool documentEndsBefore(TComfortDataStream& stream, TDocumentKind kind, int64_t start,
                        int64_t offset);

}  // namespace kv

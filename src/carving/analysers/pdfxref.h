// Whether a PDF's cross-reference leads to its objects. The cross-reference
// gives the byte offset of every object ("12 0 obj"); a PDF saved with bytes
// that are not its own (its pieces lie elsewhere, and other bytes lie in
// between) has its objects moved away from the offsets it gives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

class TFileBytes;

// Why the PDF in bytes is likely not whole, by its cross-reference: the
// sections (tables and streams) that its last "startxref" leads to and that
// their /Prev entries lead back to, or the lack of a "startxref" near its
// end, which leaves its end unproven. Empty when each object they place
// lies there.
std::string pdfCrossReferenceDoubt(TFileBytes& bytes);

// The number a key of a dictionary's text holds ("/Length 615"); -1 when the
// key is missing or holds no number, kPdfReference when it holds a
// reference to another object ("/Length 6 0 R").
constexpr int64_t kPdfReference = -2;
int64_t pdfDictionaryNumber(std::string_view dict, std::string_view key);

}  // namespace kv

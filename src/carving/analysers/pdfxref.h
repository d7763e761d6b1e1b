// Whether a PDF's cross-reference leads to its objects. The cross-reference
// gives the byte offset of every object ("12 0 obj"); a PDF saved with bytes
// that are not its own (its pieces lie elsewhere, and other bytes lie in
// between) has its objects moved away from the offsets it gives.
#pragma once

#include <string>

namespace kv {

class TFileBytes;

// Why the PDF in bytes is likely not whole, by its cross-reference: the
// sections (tables and streams) that its last "startxref" leads to and that
// their /Prev entries lead back to. Empty when each object they place lies
// there, or when the file has no "startxref" near its end to go by.
std::string pdfCrossReferenceDoubt(TFileBytes& bytes);

}  // namespace kv

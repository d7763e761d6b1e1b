// Whether a text may be of one of the kinds the text classification names
// (C, C++, Java, Fortran, make, assembler, M4, Pascal, PO, troff, HTML, mail,
// news). libmagic tells these kinds by rules of its database that each need
// a certain word at a line's start, a certain opening or a certain markup
// tag; a text without any of these cues gets no kind from libmagic, so its
// class is its encoding alone and libmagic need not be asked.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

// False only when no rule for a kind can match the bytes, read as text in
// an ASCII-compatible encoding (ASCII, UTF-8 without a byte-order mark,
// ISO-8859 or extended ASCII).
bool MayHoldTextKind(const uint8_t* data, size_t size);

}  // namespace kv

// Where a text document (HTML, XML) stops being its own text. Such a
// document carries no length, only its end mark, and a file written in
// pieces has its end mark in a later piece, after other files' bytes: read
// up to the mark, the document would run across them. Its own bytes are
// text, so it ends before the first block that cannot be its text: a block
// of zeros, a block the text classification calls binary, or a block
// where another document begins.
#pragma once

#include <cstdint>
#include <functional>

namespace kv {

class TComfortDataStream;

// The blocks a document is checked in: the smallest sector, which every
// piece of a file begins on.
constexpr int64_t kDocumentBlockSize = 512;

// The place of the first block after the document's first one, beginning
// before end, that cannot be the text of the document that starts at start;
// -1 when every block up to end can. startsDocument answers for the bytes
// at a block's start (as many as the stream holds there, up to window)
// whether another document begins there.
int64_t textDocumentBreak(TComfortDataStream& stream, int64_t start, int64_t end, int32_t window,
                          const std::function<bool(const uint8_t*)>& startsDocument);

}  // namespace kv

// Where a text document (HTML, XML) stops being its own text. Such a
// document carries no length, only its end mark, and a file written in
// pieces has its end mark in a later piece, after other files' bytes: read
// up to the mark, the document would run across them. Its own bytes are
// text, so it ends before the first block that cannot be its text: a block
// of zeros, a block the text classification calls binary, or a block
// where another document begins. A file's last sector holds zeros after
// its bytes, so text that stops inside a block, zeros after it, shows
// where a file's bytes end.
#pragma once

#include <cstdint>
#include <functional>

namespace kv {

class TComfortDataStream;

// The blocks a document is checked in: the smallest sector, which every
// piece of a file begins on.
constexpr int64_t kDocumentBlockSize = 512;

// Where a document's text stops, as its blocks show.
struct TTextDocumentStop {
    // The first block after the document's first one that cannot be its
    // text; -1 when every block up to the end searched can be.
    int64_t otherBytes = -1;
    // Where its text stops inside a block that lies before that one, only
    // zeros following to the block's end (the rest of a file's last sector):
    // one past its last byte; -1 when no block is so.
    int64_t textEnd = -1;
};

// The blocks of the document that starts at start, from there to end: they
// are read while they can be its text. startsDocument answers for the bytes
// at a block's start (as many as the stream holds there, up to window)
// whether another document begins there. Nothing is known (both -1) when
// the first block is no text that can be told block by block.
TTextDocumentStop textDocumentStop(TComfortDataStream& stream, int64_t start, int64_t end,
                                   int32_t window,
                                   const std::function<bool(const uint8_t*)>& startsDocument);

}  // namespace kv

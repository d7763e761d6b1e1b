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

#include <array>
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

// Answers for the bytes at a block's start (as many as the stream holds
// there, up to a window) whether another document begins there.
using TStartsDocument = std::function<bool(const uint8_t*)>;

// The walk of the blocks of the document that starts at start, up to an
// end: they are read while they can be its text. Nothing is known (both
// -1) when the first block is no text that can be told block by block.
// Made once, it is asked for several ends: how far a document's text may
// reach bounds the search for its end mark, and the walk up to the mark
// found then tells where its text stops, without reading its blocks again.
class TTextDocumentWalk {
public:
    // The walk of the document at start, to end at most.
    TTextDocumentWalk(TComfortDataStream& stream, int64_t start, int64_t end, int32_t window,
                      TStartsDocument startsDocument);

    // Walks on to the first block that cannot be the document's text, or
    // with atTextEnd to the first block where its text stops before zeros
    // (as a rule the last sector of its file): where the blocks walked show
    // that its text may end, the first block after them or the block that
    // cannot be its text; -1 when the walk reached its end or the first
    // block is no text told block by block.
    int64_t walk(bool atTextEnd);
    // Where the text stops as the blocks walked show.
    const TTextDocumentStop& stopSoFar() const { return walked_; }
    // What a walk made to end (up to this one's) shows once walked to its
    // end: the blocks walked already are not read again.
    TTextDocumentStop stopAt(int64_t end);

private:
    bool read(int64_t at, int64_t count);
    // Whether the count bytes read at at (not the first block) can be the
    // document's text.
    bool textBlock(int64_t at, int64_t count);
    // Notes in stop where the text of the count bytes read at at stops
    // before zeros, unless stop holds such a place already.
    void noteTextEnd(int64_t at, int64_t count, TTextDocumentStop& stop) const;
    void walkTo(int64_t to, bool atTextEnd);

    TComfortDataStream& stream_;
    int64_t start_;
    int64_t end_;
    int32_t window_;
    TStartsDocument startsDocument_;
    // The first block is text told block by block.
    bool known_ = false;
    // The next block to look at: end_ or beyond when the walk has ended
    // (the end reached, other bytes found or a block not read).
    int64_t next_;
    // The block that could not be read, if any.
    int64_t unread_ = -1;
    TTextDocumentStop walked_;
    std::array<uint8_t, kDocumentBlockSize> block_{};
};

}  // namespace kv

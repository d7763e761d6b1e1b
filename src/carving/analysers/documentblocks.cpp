#include "carving/analysers/documentblocks.h"

#include <algorithm>
#include <array>

#include "carving/analysers/textencoding.h"
#include "carving/datastream.h"

namespace kv {

namespace {

// Encodings whose every block is text of the same kind; a UTF-16 or EBCDIC
// document's later blocks, without the mark or the conversion of its first
// one, are not told apart from binary data this way.
bool blockwiseText(TTextEncoding encoding) {
    switch (encoding) {
        case TTextEncoding::Ascii:
        case TTextEncoding::Utf7:
        case TTextEncoding::Utf8:
        case TTextEncoding::Utf8Bom:
        case TTextEncoding::Latin1:
        case TTextEncoding::Extended:
            return true;
        default:
            return false;
    }
}

// The encoding of the bytes as the text classification sees them: without
// the zeros after them (the rest of a file's last sector).
TTextEncoding encodingOf(const uint8_t* bytes, size_t count) {
    while (count > 1 && bytes[count - 1] == 0) {
        --count;
    }
    return count >= 2 ? DetectTextEncoding(bytes, count) : TTextEncoding::Ascii;
}

// One past the last byte of the block that is not zero, when the block
// ends in zeros after other bytes; -1 otherwise.
int64_t textEndIn(const uint8_t* bytes, int64_t count) {
    if (count == 0 || bytes[count - 1] != 0) {
        return -1;
    }
    int64_t last = count - 1;
    while (last > 0 && bytes[last - 1] == 0) {
        --last;
    }
    return last > 0 ? last : -1;
}

}  // namespace

TTextDocumentWalk::TTextDocumentWalk(TComfortDataStream& stream, int64_t start, int64_t end,
                                     int32_t window, TStartsDocument startsDocument)
    : stream_(stream),
      start_(start),
      end_(std::min(end, stream.Size())),
      window_(window),
      startsDocument_(std::move(startsDocument)),
      next_(start + kDocumentBlockSize) {
    const int64_t first = std::min(end - start, kDocumentBlockSize);
    if (first < 2 || !read(start, first) ||
        !blockwiseText(encodingOf(block_.data(), static_cast<size_t>(first)))) {
        next_ = std::max(next_, end_);
        return;
    }
    known_ = true;
    noteTextEnd(start, first, walked_);
}

bool TTextDocumentWalk::read(int64_t at, int64_t count) {
    return stream_.SetPosition(at) == at &&
           stream_.Read(static_cast<int32_t>(count), block_.data()) == count;
}

void TTextDocumentWalk::noteTextEnd(int64_t at, int64_t count, TTextDocumentStop& stop) const {
    const int64_t inBlock = stop.textEnd < 0 ? textEndIn(block_.data(), count) : -1;
    if (inBlock > 0) {
        stop.textEnd = at + inBlock;
    }
}

bool TTextDocumentWalk::textBlock(int64_t at, int64_t count) {
    const auto bytes = static_cast<size_t>(count);
    if (std::all_of(block_.begin(), block_.begin() + count, [](uint8_t b) { return b == 0; }) ||
        encodingOf(block_.data(), bytes) == TTextEncoding::Binary) {
        return false;
    }
    const int32_t held = static_cast<int32_t>(std::min<int64_t>(window_, stream_.Size() - at));
    const uint8_t* head = stream_.SetPosition(at) == at ? stream_.getData(held) : nullptr;
    return head == nullptr || held != window_ || !startsDocument_(head);
}

void TTextDocumentWalk::walkTo(int64_t to, bool atTextEnd) {
    while (next_ < std::min(to, end_) && !(atTextEnd && walked_.textEnd >= 0)) {
        const int64_t at = next_;
        const int64_t count = std::min(end_ - at, kDocumentBlockSize);
        if (!read(at, count)) {
            unread_ = at;
            next_ = std::max(end_, at + kDocumentBlockSize);
        } else if (!textBlock(at, count)) {
            walked_.otherBytes = at;
            next_ = std::max(end_, at + kDocumentBlockSize);
        } else {
            noteTextEnd(at, count, walked_);
            next_ += kDocumentBlockSize;
        }
    }
}

int64_t TTextDocumentWalk::walk(bool atTextEnd) {
    walkTo(end_, atTextEnd);
    if (walked_.otherBytes >= 0) {
        return walked_.otherBytes;
    }
    return next_ < end_ ? next_ : -1;
}

TTextDocumentStop TTextDocumentWalk::stopAt(int64_t end) {
    if (end - start_ <= kDocumentBlockSize) {
        // The first block, read to end alone.
        return TTextDocumentWalk(stream_, start_, end, window_, startsDocument_).stopSoFar();
    }
    if (!known_) {
        return {};
    }
    // A walk to end reads whole the blocks before the one that holds end
    // and that one up to end.
    const int64_t whole = start_ + (end - start_) / kDocumentBlockSize * kDocumentBlockSize;
    walkTo(whole, false);
    TTextDocumentStop stop;
    if (walked_.otherBytes >= 0 && walked_.otherBytes < whole) {
        stop.otherBytes = walked_.otherBytes;
    }
    if (walked_.textEnd >= 0 && walked_.textEnd < whole) {
        stop.textEnd = walked_.textEnd;
    }
    const bool unread = unread_ >= 0 && unread_ <= whole;
    if (stop.otherBytes >= 0 || unread || whole >= end || !read(whole, end - whole)) {
        return stop;
    }
    if (!textBlock(whole, end - whole)) {
        stop.otherBytes = whole;
    } else {
        noteTextEnd(whole, end - whole, stop);
    }
    return stop;
}

}  // namespace kv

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

TTextDocumentStop textDocumentStop(TComfortDataStream& stream, int64_t start, int64_t end,
                                   int32_t window,
                                   const std::function<bool(const uint8_t*)>& startsDocument) {
    TTextDocumentStop stop;
    std::array<uint8_t, kDocumentBlockSize> block{};
    const auto read = [&](int64_t at, int64_t count) {
        return stream.SetPosition(at) == at &&
               stream.Read(static_cast<int32_t>(count), block.data()) == count;
    };
    const auto noteTextEnd = [&](int64_t at, int64_t count) {
        const int64_t inBlock = stop.textEnd < 0 ? textEndIn(block.data(), count) : -1;
        if (inBlock > 0) {
            stop.textEnd = at + inBlock;
        }
    };
    const int64_t first = std::min(end - start, kDocumentBlockSize);
    if (first < 2 || !read(start, first) ||
        !blockwiseText(encodingOf(block.data(), static_cast<size_t>(first)))) {
        return stop;
    }
    noteTextEnd(start, first);
    end = std::min(end, stream.Size());
    for (int64_t at = start + kDocumentBlockSize; at < end; at += kDocumentBlockSize) {
        const int64_t count = std::min(end - at, kDocumentBlockSize);
        if (!read(at, count)) {
            return stop;
        }
        const auto bytes = static_cast<size_t>(count);
        if (std::all_of(block.begin(), block.begin() + count, [](uint8_t b) { return b == 0; }) ||
            encodingOf(block.data(), bytes) == TTextEncoding::Binary) {
            stop.otherBytes = at;
            return stop;
        }
        const int32_t held = static_cast<int32_t>(std::min<int64_t>(window, stream.Size() - at));
        const uint8_t* head = stream.SetPosition(at) == at ? stream.getData(held) : nullptr;
        if (head != nullptr && held == window && startsDocument(head)) {
            stop.otherBytes = at;
            return stop;
        }
        noteTextEnd(at, count);
    }
    return stop;
}

}  // namespace kv

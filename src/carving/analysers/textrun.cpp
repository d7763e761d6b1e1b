/*
 * Folds the classes of a text's blocks into one class for the whole text. The caller passes a
 * block through asPart, asks continuedBy and changesAt about the result, and calls add last,
 * because add replaces the class that changesAt compares with.
 */
#include "carving/analysers/textrun.h"

#include <array>
#include <string_view>

#include "carving/analysers/textencoding.h"

namespace kv {

namespace {

// The ASCII-compatible character sets, narrowest first.
constexpr std::array<std::string_view, 4> kEightBit = {"us-ascii", "utf-8", "iso-8859-1",
                                                       "unknown"};

// The set's place among the ASCII-compatible ones; -1 for another.
int rank(std::string_view charset) {
    // The index is the width that asPart and add compare, so the table's order matters.
    for (size_t i = 0; i < kEightBit.size(); ++i) {
        if (kEightBit[i] == charset) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool sameFamily(std::string_view a, std::string_view b) {
    return a == b || (rank(a) >= 0 && rank(b) >= 0);
}

}  // namespace

bool TTextRun::continuedBy(const TTextClass& block) const {
    return block.isText && (empty() || sameFamily(charset_, block.charset));
}

bool TTextRun::changesAt(const TTextClass& block) const {
    return !empty() && TextBlockMimeType(block) != last_;
}

TTextClass TTextRun::asPart(TTextClass block, const uint8_t* data, size_t size) const {
    if (!block.isText && size == 1 && !empty() &&
        DetectTextEncoding(data, size) == TTextEncoding::Ascii) {
        return {true, "us-ascii", ""};
    }
    // Ranks 2 and 3 are looked at again; us-ascii, utf-8 and sets outside the table stay.
    if (rank(block.charset) > rank("utf-8") && LooksUtf8Piece(data, size)) {
        block.charset = "utf-8";
    }
    return block;
}

void TTextRun::add(const TTextClass& block) {
    last_ = TextBlockMimeType(block);
    if (empty()) {
        started_ = true;
        kind_ = block.kind;
        charset_ = block.charset;
    } else if (rank(block.charset) > rank(charset_)) {
        // The set only widens: us-ascii (0), then iso-8859-1 (2), then utf-8 (1) leaves
        // iso-8859-1.
        charset_ = block.charset;
    }
}

std::string TTextRun::mimeType() const {
    if (empty()) {
        return {};
    }
    return kind_.empty() ? TextBlockMimeType({true, charset_, ""}) : kind_;
}

}  // namespace kv

// Which blocks carry a text on. A text file's blocks are classified one at
// a time, and a block's class shows only what that block holds: a C source's
// later blocks hold no keyword, an ASCII block lies between two with accents
// in a UTF-8 or ISO-8859-1 text, and a block boundary cuts a UTF-8 sequence
// in two. So a text runs on over every block of text whose character set is
// of the same family as its first block's: the ASCII-compatible sets
// (us-ascii, utf-8, iso-8859-1, unknown) one family, UTF-16 and EBCDIC each
// one of their own. The text keeps the kind its first block gave; a plain
// text takes the widest set its blocks hold (us-ascii, then utf-8, then
// iso-8859-1, then unknown), a block whose bytes are UTF-8 but for a
// sequence cut at either end counting as utf-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "carving/analysers/textclassifier.h"

namespace kv {

class TTextRun {
public:
    // The class of a block of size bytes at data (its zeros at the end left
    // out) as a part of the text: ISO-8859 or extended ASCII only because a
    // block boundary cut a UTF-8 sequence is UTF-8, and one ASCII character
    // after the text's blocks (which alone is no text) is ASCII.
    TTextClass asPart(TTextClass block, const uint8_t* data, size_t size) const;

    // Whether the run holds no block yet.
    bool empty() const { return !started_; }
    // Whether a block of this class carries the run on; any text begins an
    // empty run.
    bool continuedBy(const TTextClass& block) const;
    // Whether the block's class is not the one of the block before: where a
    // file of another type may begin.
    bool changesAt(const TTextClass& block) const;
    // Adds a block that continuedBy takes.
    void add(const TTextClass& block);
    // The text's MIME type: its first block's kind, else plain text in the
    // widest character set of its blocks.
    std::string mimeType() const;

private:
    bool started_ = false;
    // The first block's kind, the widest set so far, the last block's
    // class.
    std::string kind_;
    std::string charset_;
    std::string last_;
};

}  // namespace kv

// The text classification of the text analyser: whether a buffer is text,
// its character set and, where one is recognised, its kind (program text,
// mail, markup...). The answers are libmagic's; this module maps them onto
// the names the carving analyser uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kv {

struct TTextClass {
    bool isText = false;
    // "us-ascii", "utf-8", "utf-16", "iso-8859-1", "unknown" or "ebcdic".
    std::string charset;
    // "text/c", "text/troff", ... or "" when no kind was recognised.
    std::string kind;
};

// The MIME type a block of this class gets: "" for no text, the kind when
// there is one, else "text/plain; charset=" and the charset ("text/plain"
// for an empty charset).
std::string TextBlockMimeType(const TTextClass& textClass);

// libmagic's MIME type and encoding answer for a buffer, in our names.
// Encodings other than the six charsets (among them "binary") are no text;
// MIME types without a kind of ours give no kind.
TTextClass MapMagicAnswer(std::string_view mimeType, std::string_view encoding);

class TTextClassifier {
public:
    // At most this many bytes of a buffer are examined.
    static constexpr size_t MaxExamined = 65536;

    virtual ~TTextClassifier() = default;

    // Drops trailing zero bytes (keeping at least one byte), examines at
    // most MaxExamined bytes and classifies them.
    TTextClass Classify(const uint8_t* data, size_t size);

protected:
    // size is at least 1.
    virtual TTextClass classifyBytes(const uint8_t* data, size_t size) = 0;
};

// The classifier with libmagic's answers. One per analyser: a libmagic handle
// is not shared between threads. When the database cannot be loaded
// (logged), nothing is text.
// With quickAnswers, the encoding is found without libmagic, by its rules,
// and libmagic is asked only for texts where one of its rules for a kind
// could match, or whose encoding it converts first (UTF-16, EBCDIC, UTF-8
// with a byte-order mark): a scan meets far more binary blocks and plain
// texts than program texts. Without, libmagic is asked for every buffer
// (for checking that the quick answers are its own).
std::unique_ptr<TTextClassifier> makeMagicTextClassifier(bool quickAnswers = true);

}  // namespace kv

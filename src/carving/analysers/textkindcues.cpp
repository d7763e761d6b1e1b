#include "carving/analysers/textkindcues.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace kv {

namespace {

// The bytes of the text from one position to its end.
class TCursor {
public:
    TCursor(const uint8_t* at, const uint8_t* end) : at_(at), end_(end) {}

    bool startsWith(std::string_view word) const {
        return static_cast<size_t>(end_ - at_) >= word.size() &&
               std::memcmp(at_, word.data(), word.size()) == 0;
    }
    // word in lower case.
    bool startsWithAnyCase(std::string_view word) const {
        if (static_cast<size_t>(end_ - at_) < word.size()) {
            return false;
        }
        for (size_t i = 0; i < word.size(); ++i) {
            const uint8_t c = at_[i];
            if ((c >= 'A' && c <= 'Z' ? c + 32 : c) != static_cast<uint8_t>(word[i])) {
                return false;
            }
        }
        return true;
    }
    // Past the word when it is there.
    bool take(std::string_view word) {
        if (!startsWith(word)) {
            return false;
        }
        at_ += word.size();
        return true;
    }
    bool takeAnyCase(std::string_view word) {
        if (!startsWithAnyCase(word)) {
            return false;
        }
        at_ += word.size();
        return true;
    }
    // White space within a line (newlines included when acrossLines); the
    // number of bytes skipped.
    size_t skipSpace(bool acrossLines) {
        const uint8_t* from = at_;
        while (at_ < end_ && (*at_ == ' ' || (*at_ >= '\t' && *at_ <= '\r')) &&
               (acrossLines || *at_ != '\n')) {
            ++at_;
        }
        return static_cast<size_t>(at_ - from);
    }
    bool atEnd() const { return at_ == end_; }
    void skip(size_t count) { at_ += count; }
    uint8_t peek(size_t ahead = 0) const {
        return static_cast<size_t>(end_ - at_) > ahead ? at_[ahead] : 0;
    }
    const uint8_t* position() const { return at_; }

private:
    const uint8_t* at_;
    const uint8_t* end_;
};

bool isAlpha(uint8_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isAlnum(uint8_t c) {
    return isAlpha(c) || (c >= '0' && c <= '9');
}

// Words that libmagic's rules want at the very start of a line.
constexpr std::array<std::string_view, 9> kLineStarts = {
    "#include", "CFLAGS", "VPATH", "LDFLAGS", "all:", "SUBDIRS", "dnl ", "AC_DEFUN([", "msgid",
};
// Words wanted after white space (or none) at a line's start.
constexpr std::array<std::string_view, 9> kIndentedStarts = {
    "char *", "char*",   "double *", "double*",    "float *",
    "float*", "public:", "private:", "protected:",
};
// Words wanted at a line's start, followed by white space.
constexpr std::array<std::string_view, 3> kLineStartsThenSpace = {"struct", "union", "namespace"};
constexpr std::array<std::string_view, 3> kIndentedThenSpace = {"virtual", "class", "extern"};
// Assembler directives, after up to 50 blanks.
constexpr std::array<std::string_view, 7> kDirectives = {".asciiz", ".byte", ".even", ".globl",
                                                         ".text",   ".file", ".type"};
// Mail and news headers that open a message; compared in any case.
constexpr std::array<std::string_view, 13> kOpenings = {
    "relay-version:", "#! rnews",     "n#! rnews", "forward to", "pipe to",
    "delivered-to:",  "return-path:", "path:",     "xref:",      "from:",
    "date:",          "article",      "received:",
};
// Tags that make HTML, after "<", in any case.
constexpr std::array<std::string_view, 7> kTags = {"!doctype", "html",  "head", "title",
                                                   "script",   "style", "table"};

// The bytes a line's cue may begin with (behind blanks for the indented
// ones): most lines begin with none of them.
constexpr std::array<bool, 256> makeCueStarts() {
    std::array<bool, 256> starts{};
    const auto add = [&starts](const auto& words) {
        for (const std::string_view word : words) {
            starts[static_cast<uint8_t>(word[0])] = true;
        }
    };
    add(kLineStarts);
    add(kIndentedStarts);
    add(kLineStartsThenSpace);
    add(kIndentedThenSpace);
    add(kDirectives);
    // "#pragma", "#if", ".TH", "using", "import", "template".
    add(std::array<std::string_view, 6>{"#", "#", ".", "u", "i", "t"});
    return starts;
}

constexpr std::array<bool, 256> kCueStarts = makeCueStarts();

template <size_t N>
bool takesAny(TCursor cursor, const std::array<std::string_view, N>& words) {
    for (const std::string_view word : words) {
        if (cursor.startsWith(word)) {
            return true;
        }
    }
    return false;
}

// Past the word and the white space after it when both are there.
bool wordThenSpace(TCursor& cursor, std::string_view word) {
    return cursor.take(word) && cursor.skipSpace(true) > 0;
}

// "#" at a line's start: C's preprocessor lines.
bool preprocessorLine(TCursor cursor) {
    if (!cursor.take("#")) {
        return false;
    }
    cursor.skipSpace(true);
    return cursor.startsWith("pragma") || cursor.startsWith("if");
}

// "import" at a line's start with a ";" later in that line: Java.
bool javaImport(TCursor cursor) {
    if (!cursor.take("import")) {
        return false;
    }
    for (uint8_t c = cursor.peek(); !cursor.atEnd() && c != '\n'; c = cursor.peek()) {
        if (c == ';') {
            return true;
        }
        cursor.skip(1);
    }
    return false;
}

// "using namespace std;" and the like: C++.
bool usingStd(TCursor cursor) {
    if (!wordThenSpace(cursor, "using")) {
        return false;
    }
    cursor.take("namespace ");
    return cursor.startsWith("std");
}

// Cues that need the very start of a line.
bool lineStartCue(TCursor cursor) {
    if (takesAny(cursor, kLineStarts) || preprocessorLine(cursor)) {
        return true;
    }
    for (const std::string_view word : kLineStartsThenSpace) {
        TCursor after = cursor;
        if (wordThenSpace(after, word)) {
            return true;
        }
    }
    // troff requests, make's ".PRECIOUS", BSD make's ".include" and the like.
    if (cursor.peek() == '.' && isAlpha(cursor.peek(1)) && isAlnum(cursor.peek(2))) {
        return true;
    }
    return usingStd(cursor) || javaImport(cursor);
}

// Cues that may stand behind blanks at a line's start.
bool indentedCue(TCursor cursor) {
    cursor.skipSpace(false);
    if (takesAny(cursor, kIndentedStarts) || takesAny(cursor, kDirectives)) {
        return true;
    }
    for (const std::string_view word : kIndentedThenSpace) {
        TCursor after = cursor;
        if (wordThenSpace(after, word)) {
            return true;
        }
    }
    if (cursor.take("template")) {
        cursor.skipSpace(true);
        return cursor.peek() == '<';
    }
    return false;
}

// The opening of the text: mail and news headers, troff comments.
bool openingCue(const uint8_t* data, const uint8_t* end) {
    const TCursor cursor(data, end);
    for (const std::string_view word : kOpenings) {
        if (cursor.startsWithAnyCase(word)) {
            return true;
        }
    }
    for (const uint8_t* at : {data, data + 1}) {
        const TCursor from(at, end);
        for (const std::string_view mark : {".\\\"", "'\\\"", "'.\\\"", "\\\""}) {
            if (from.startsWith(mark)) {
                return true;
            }
        }
    }
    return false;
}

// What follows a "<": an HTML tag.
bool htmlTag(TCursor cursor) {
    for (const std::string_view tag : kTags) {
        if (cursor.startsWithAnyCase(tag)) {
            return true;
        }
    }
    if (!cursor.takeAnyCase("a")) {
        return false;
    }
    cursor.skipSpace(true);
    return cursor.startsWithAnyCase("href");
}

// What is around a "(": "main(" (C and Java) or "(input," (Pascal).
bool parenthesisCue(const uint8_t* data, const uint8_t* at, const uint8_t* end) {
    return (at - data >= 4 && std::memcmp(at - 4, "main", 4) == 0) ||
           TCursor(at, end).startsWith("(input,");
}

// FORTRAN: libmagic wants a line that opens with "C" or "c" and a blank,
// and no line that opens with anything but these letters or blanks (an
// empty line is none) within its first 100 lines or 8000 bytes, whichever
// end first; fewer than 100 line breaks in those bytes leave them all. It
// reads the text converted to UTF-8, where a byte of ISO-8859 takes up to
// two: a line opening in our first 4000 bytes opens in its first 8000, and
// its first 8000 bytes hold no more line breaks than ours.
class TFortranLines {
public:
    explicit TFortranLines(const uint8_t* data) : data_(data) {}

    void line(const uint8_t* at, const uint8_t* end) {
        const uint8_t first = at < end ? *at : '\n';
        const uint8_t second = at + 1 < end ? at[1] : 0;
        comment_ |= (first == 'C' || first == 'c') && (second == ' ' || second == '\t');
        other_ |= at - data_ < kSeen / 2 && first != 'C' && first != 'c' && first != ' ' &&
                  first != '\t' && first != '\n';
    }
    bool mayBeFortran(const uint8_t* end) const {
        if (!comment_) {
            return false;
        }
        const uint8_t* seen = end - data_ > kSeen ? data_ + kSeen : end;
        const auto breaks = std::count(data_, seen, '\n') + std::count(data_, seen, '\r');
        return !other_ || breaks >= 100;
    }

private:
    static constexpr ptrdiff_t kSeen = 8000;

    const uint8_t* data_;
    bool comment_ = false;
    bool other_ = false;
};

// Each byte of interest from the start of the data on, while test says no.
template <typename Test>
bool anyAt(const uint8_t* data, const uint8_t* end, uint8_t byte, Test test) {
    for (const uint8_t* at = data; at < end; ++at) {
        at = static_cast<const uint8_t*>(std::memchr(at, byte, static_cast<size_t>(end - at)));
        if (at == nullptr) {
            return false;
        }
        if (test(at)) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool MayHoldTextKind(const uint8_t* data, size_t size) {
    const uint8_t* end = data + size;
    if (openingCue(data, end)) {
        return true;
    }
    const auto lineCue = [end](const uint8_t* line) {
        TCursor cursor(line, end);
        if (kCueStarts[cursor.peek()] && lineStartCue(cursor)) {
            return true;
        }
        cursor.skipSpace(false);
        return kCueStarts[cursor.peek()] && indentedCue(cursor);
    };
    TFortranLines fortran(data);
    const auto line = [&](const uint8_t* at) {
        fortran.line(at, end);
        return lineCue(at);
    };
    if (line(data) || anyAt(data, end, '\n', [&](const uint8_t* at) { return line(at + 1); }) ||
        fortran.mayBeFortran(end)) {
        return true;
    }
    if (anyAt(data, end, '<', [end](const uint8_t* at) { return htmlTag(TCursor(at + 1, end)); })) {
        return true;
    }
    return anyAt(data, end, '(',
                 [data, end](const uint8_t* at) { return parenthesisCue(data, at, end); });
}

}  // namespace kv

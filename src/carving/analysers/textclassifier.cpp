/*
 * Decides whether a buffer is text and names its character set and kind. Classify trims and caps
 * the bytes, then hands them to the virtual classifyBytes. The libmagic implementation either asks
 * the library or, for quick answers, settles the encoding itself and asks only when a kind is
 * possible. What libmagic answers is split into type and charset and translated through two
 * tables. Both paths need the handle the constructor opened and loaded; without it every buffer is
 * no text.
 */
#include "carving/analysers/textclassifier.h"

#include <magic.h>

#include <algorithm>
#include <array>
#include <utility>

#include "carving/analysers/textencoding.h"
#include "carving/analysers/textkindcues.h"
#include "foundation/logging.h"

namespace kv {

namespace {

struct TNamePair {
    std::string_view from;
    std::string_view to;
};

// A row decides more than a name: an encoding without one makes the whole buffer no text. Both
// byte orders of UTF-16 share one name.
constexpr std::array<TNamePair, 7> kCharsets = {{
    {"us-ascii", "us-ascii"},
    {"utf-8", "utf-8"},
    {"utf-16le", "utf-16"},
    {"utf-16be", "utf-16"},
    {"iso-8859-1", "iso-8859-1"},
    {"unknown-8bit", "unknown"},
    {"ebcdic", "ebcdic"},
}};

// libmagic's MIME types of the kinds it can tell. Its database has no PL/1
// and no BCPL type and no "English" answer.
constexpr std::array<TNamePair, 15> kKinds = {{
    {"text/troff", "text/troff"},
    {"text/x-fortran", "text/fortran"},
    {"text/x-c", "text/c"},
    {"text/x-c++", "text/c++"},
    {"text/x-makefile", "text/makefile"},
    {"text/x-asm", "text/asm"},
    {"text/x-pascal", "text/pascal"},
    {"message/rfc822", "text/mail"},
    {"message/news", "text/news"},
    {"text/x-java", "text/java"},
    {"text/x-java-source", "text/java"},
    {"text/html", "text/html"},
    {"text/x-m4", "text/m4"},
    {"text/x-po", "text/po"},
    {"text/x-gettext-translation", "text/po"},
}};

// The empty view means "not found", so no row may map to an empty name. The views returned point
// at string literals and outlive the call.
template <size_t N>
std::string_view lookUp(const std::array<TNamePair, N>& table, std::string_view name) {
    for (const TNamePair& pair : table) {
        if (pair.from == name) {
            return pair.to;
        }
    }
    return {};
}

// Owns the libmagic handle, which the destructor closes; a copy would close it a second time.
class TMagicTextClassifier : public TTextClassifier {
public:
    explicit TMagicTextClassifier(bool quickAnswers)
        : quickAnswers_(quickAnswers),
          cookie_(magic_open(MAGIC_MIME_TYPE | MAGIC_MIME_ENCODING | MAGIC_NO_CHECK_COMPRESS |
                             MAGIC_NO_CHECK_ELF | MAGIC_NO_CHECK_CDF | MAGIC_NO_CHECK_TAR |
                             MAGIC_NO_CHECK_APPTYPE)) {
        TLogger& log = globalLogger();
        if (cookie_ == nullptr) {
            log.Log(TLogLevel::ERROR, "text classification: libmagic cannot be opened");
            return;
        }
        // libmagic reads a size_t through this pointer. The limit equals the cap in Classify, so
        // it looks at all the bytes it is given.
        size_t bytesMax = MaxExamined;
        magic_setparam(cookie_, MAGIC_PARAM_BYTES_MAX, &bytesMax);
        if (magic_load(cookie_, nullptr) != 0) {
            // The message belongs to the handle, so it is logged before the handle is closed.
            const char* error = magic_error(cookie_);
            log.LogFmt(TLogLevel::ERROR, "text classification: libmagic's database: %s",
                       error != nullptr ? error : "not loaded");
            magic_close(cookie_);
            // Null makes classifyBytes answer no text and keeps the destructor from closing again.
            cookie_ = nullptr;
        }
    }
    ~TMagicTextClassifier() override {
        if (cookie_ != nullptr) {
            magic_close(cookie_);
        }
    }
    TMagicTextClassifier(const TMagicTextClassifier&) = delete;
    TMagicTextClassifier& operator=(const TMagicTextClassifier&) = delete;

protected:
    TTextClass classifyBytes(const uint8_t* data, size_t size) override {
        if (cookie_ == nullptr) {
            return {};
        }
        if (!quickAnswers_) {
            return askLibmagic(data, size);
        }
        // libmagic calls a single byte no text.
        if (size < 2) {
            return {};
        }
        switch (DetectTextEncoding(data, size)) {
            case TTextEncoding::Ascii:
                // These charsets are already our names and bypass kCharsets; they must stay equal
                // to its right-hand column.
                return byEncoding(data, size, "us-ascii");
            case TTextEncoding::Utf8:
                return byEncoding(data, size, "utf-8");
            case TTextEncoding::Latin1:
                return byEncoding(data, size, "iso-8859-1");
            case TTextEncoding::Extended:
                return byEncoding(data, size, "unknown");
            case TTextEncoding::Utf8Bom:
            case TTextEncoding::Utf16:
            case TTextEncoding::Ebcdic:
                // libmagic reads these kinds behind a mark or after a
                // conversion: it is asked.
                return askLibmagic(data, size);
            // kCharsets has no row for UTF-7 or UTF-32 either, so both paths call them no text.
            case TTextEncoding::Binary:
            case TTextEncoding::Utf7:
            case TTextEncoding::Utf32:
                break;
        }
        return {};
    }

private:
    // A text of an ASCII-compatible encoding: libmagic is asked only when
    // one of its rules for a kind could match.
    TTextClass byEncoding(const uint8_t* data, size_t size, const char* charset) {
        // A cue that proves wrong costs only a query, as libmagic's answer then stands, charset
        // included. A missed cue would lose the kind.
        if (MayHoldTextKind(data, size)) {
            return askLibmagic(data, size);
        }
        return {true, charset, ""};
    }
    TTextClass askLibmagic(const uint8_t* data, size_t size) {
        // The answer lives in the handle until its next use; the result keeps only names from the
        // tables.
        const char* answer = magic_buffer(cookie_, data, size);
        if (answer == nullptr) {
            return {};
        }
        // "type/subtype; charset=encoding"
        const std::string_view text(answer);
        const size_t semicolon = text.find(';');
        const size_t equals = text.find("charset=");
        if (semicolon == std::string_view::npos || equals == std::string_view::npos) {
            return {};
        }
        // "text/x-c; charset=us-ascii" has its semicolon at 8 and "charset=" at 10, so the
        // encoding starts at 18: the result is "text/c" in "us-ascii".
        return MapMagicAnswer(text.substr(0, semicolon), text.substr(equals + 8));
    }

    bool quickAnswers_;
    magic_t cookie_;
};

}  // namespace

std::string TextBlockMimeType(const TTextClass& textClass) {
    if (!textClass.isText) {
        return {};
    }
    // The kind wins and the charset is dropped: "text/c" in "utf-8" gives just "text/c".
    if (!textClass.kind.empty()) {
        return textClass.kind;
    }
    if (textClass.charset.empty()) {
        return "text/plain";
    }
    return "text/plain; charset=" + textClass.charset;
}

TTextClass MapMagicAnswer(std::string_view mimeType, std::string_view encoding) {
    TTextClass result;
    // The encoding alone decides whether this is text: "application/json" with "us-ascii" is text
    // without a kind.
    const std::string_view charset = lookUp(kCharsets, encoding);
    if (charset.empty()) {
        return result;
    }
    result.isText = true;
    result.charset = charset;
    result.kind = lookUp(kKinds, mimeType);
    return result;
}

TTextClass TTextClassifier::Classify(const uint8_t* data, size_t size) {
    if (data == nullptr || size == 0) {
        return {};
    }
    // Zero padding would otherwise make a short text binary. A buffer of zeros keeps one, so
    // classifyBytes still gets its minimum size.
    while (size > 1 && data[size - 1] == 0) {
        --size;
    }
    // Capping comes after trimming, so zeros just before the cap stay when more data follows them.
    size = std::min(size, MaxExamined);
    return classifyBytes(data, size);
}

// When libmagic fails to open or load, a classifier is still returned.
std::unique_ptr<TTextClassifier> makeMagicTextClassifier(bool quickAnswers) {
    return std::make_unique<TMagicTextClassifier>(quickAnswers);
}

}  // namespace kv

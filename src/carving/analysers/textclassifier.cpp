#include "carving/analysers/textclassifier.h"

#include <magic.h>

#include <algorithm>
#include <array>
#include <utility>

#include "foundation/logging.h"

namespace kv {

namespace {

struct TNamePair {
    std::string_view from;
    std::string_view to;
};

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

// Bytes 0 to 3 are control characters that no text has, read as ASCII, as
// ISO-8859, as extended ASCII or as UTF-8, and that EBCDIC maps to
// themselves.
constexpr uint8_t kNeverText = 3;

template <size_t N>
std::string_view lookUp(const std::array<TNamePair, N>& table, std::string_view name) {
    for (const TNamePair& pair : table) {
        if (pair.from == name) {
            return pair.to;
        }
    }
    return {};
}

class TMagicTextClassifier : public TTextClassifier {
public:
    explicit TMagicTextClassifier(bool quickReject)
        : TTextClassifier(quickReject),
          cookie_(magic_open(MAGIC_MIME_TYPE | MAGIC_MIME_ENCODING | MAGIC_NO_CHECK_COMPRESS |
                             MAGIC_NO_CHECK_ELF | MAGIC_NO_CHECK_CDF | MAGIC_NO_CHECK_TAR |
                             MAGIC_NO_CHECK_APPTYPE)) {
        TLogger& log = globalLogger();
        if (cookie_ == nullptr) {
            log.Log(TLogLevel::ERROR, "text classification: libmagic cannot be opened");
            return;
        }
        size_t bytesMax = MaxExamined;
        magic_setparam(cookie_, MAGIC_PARAM_BYTES_MAX, &bytesMax);
        if (magic_load(cookie_, nullptr) != 0) {
            const char* error = magic_error(cookie_);
            log.LogFmt(TLogLevel::ERROR, "text classification: libmagic's database: %s",
                       error != nullptr ? error : "not loaded");
            magic_close(cookie_);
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
        return MapMagicAnswer(text.substr(0, semicolon), text.substr(equals + 8));
    }

private:
    magic_t cookie_;
};

}  // namespace

std::string TextBlockMimeType(const TTextClass& textClass) {
    if (!textClass.isText) {
        return {};
    }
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
    while (size > 1 && data[size - 1] == 0) {
        --size;
    }
    size = std::min(size, MaxExamined);
    if (quickReject_ && size > 1 && !mayBeText(data, size)) {
        return {};
    }
    return classifyBytes(data, size);
}

bool TTextClassifier::mayBeText(const uint8_t* data, size_t size) {
    // Only UTF-16 and UTF-32 text, which begins with its byte-order mark,
    // may hold these bytes.
    if ((data[0] == 0xFF && data[1] == 0xFE) || (data[0] == 0xFE && data[1] == 0xFF) ||
        (data[0] == 0 && data[1] == 0)) {
        return true;
    }
    // Most binary blocks hold one of them within their first bytes.
    return std::find_if(data, data + size, [](uint8_t byte) { return byte <= kNeverText; }) ==
           data + size;
}

std::unique_ptr<TTextClassifier> makeMagicTextClassifier(bool quickReject) {
    return std::make_unique<TMagicTextClassifier>(quickReject);
}

}  // namespace kv

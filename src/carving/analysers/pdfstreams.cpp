#include "carving/analysers/pdfstreams.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "carving/analysers/documentbytes.h"
#include "carving/analysers/pdfxref.h"

namespace kv {

namespace {

constexpr std::string_view kStream = "stream";
constexpr std::string_view kEndstream = "endstream";
// A stream's dictionary is looked for in the bytes before its keyword.
constexpr int32_t kDictionaryBack = 4096;
// The bytes read before a keyword to see the dictionary's ">>".
constexpr int32_t kKeywordBack = 16;
// The bytes read after a stated length to find "endstream" there, past an
// end of line and blanks.
constexpr int32_t kEndstreamSlack = 32;

bool isBlank(char c) {
    return c == '\0' || std::isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

TPdfStreamWalk::TPdfStreamWalk(TComfortDataStream& stream, int64_t from, int64_t bound)
    : stream_(stream), from_(from), walked_(from), bound_(bound) {}

int64_t TPdfStreamWalk::endOfStreamHolding(int64_t offset) {
    while (walked_ < offset) {
        const int64_t keyword = findBefore(stream_, kStream, walked_, offset);
        if (keyword < 0) {
            // A keyword that begins here may end past the offset: its data
            // comes after it.
            walked_ = std::max(walked_, offset - static_cast<int64_t>(kStream.size() - 1));
            return offset;
        }
        const int64_t data = dataAfter(keyword);
        if (data < 0) {
            walked_ = keyword + static_cast<int64_t>(kStream.size());
            continue;
        }
        const int64_t end = endstreamAfter(keyword, data);
        if (end < 0) {
            return NoStreamEnd;
        }
        walked_ = end + static_cast<int64_t>(kEndstream.size());
        if (offset < end) {
            return walked_;
        }
    }
    return offset;
}

int64_t TPdfStreamWalk::dataAfter(int64_t keyword) {
    const int64_t from = std::max(from_, keyword - kKeywordBack);
    const std::string before = readAt(stream_, from, static_cast<int32_t>(keyword - from));
    size_t at = before.size();
    while (at > 0 && isBlank(before[at - 1])) {
        --at;
    }
    if (at < 2 || before.compare(at - 2, 2, ">>") != 0) {
        return -1;
    }
    const int64_t after = keyword + static_cast<int64_t>(kStream.size());
    const std::string eol = readAt(stream_, after, 2);
    if (eol.starts_with("\r\n")) {
        return after + 2;
    }
    return eol.starts_with("\n") || eol.starts_with("\r") ? after + 1 : -1;
}

int64_t TPdfStreamWalk::endstreamAfter(int64_t keyword, int64_t data) {
    const int64_t from = std::max(from_, keyword - kDictionaryBack);
    const std::string before = readAt(stream_, from, static_cast<int32_t>(keyword - from));
    // The dictionary begins after its object's header.
    const size_t header = before.rfind("obj");
    const std::string_view dictionary =
        std::string_view(before).substr(header == std::string::npos ? 0 : header + 3);
    const int64_t length = pdfDictionaryNumber(dictionary, "/Length");
    if (length >= 0 && data + length < bound_) {
        const std::string after = readAt(stream_, data + length, kEndstreamSlack);
        size_t at = 0;
        while (at < after.size() && isBlank(after[at])) {
            ++at;
        }
        const int64_t end = data + length + static_cast<int64_t>(at);
        if (std::string_view(after).substr(at).starts_with(kEndstream) &&
            end + static_cast<int64_t>(kEndstream.size()) <= bound_) {
            return end;
        }
    }
    // No length written, or a wrong one: the first "endstream" ends it.
    return findBefore(stream_, kEndstream, data, bound_);
}

}  // namespace kv

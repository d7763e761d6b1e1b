#include "carving/analysers/textstreamanalyser.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "carving/analysers/textfilestarts.h"
#include "carving/analysers/textrun.h"
#include "carving/datastream.h"
#include "engine/recovery.h"
#include "foundation/format.h"
#include "foundation/generalutils.h"

namespace kv {

namespace {

// The block size when the engine gives none (no scan has run).
constexpr int32_t kDefaultBlock = 512;

// Whether every byte is zero; in eight-byte words that the compiler takes
// a vector at a time.
bool allZero(const uint8_t* data, size_t size) {
    uint64_t any = 0;
    size_t at = 0;
    for (; at + sizeof(any) <= size; at += sizeof(any)) {
        uint64_t word = 0;
        std::memcpy(&word, data + at, sizeof(word));
        any |= word;
    }
    for (; at < size; ++at) {
        any |= data[at];
    }
    return any == 0;
}

// Where the run of zero bytes that reaches the end of the data begins; size
// when the last byte is not zero. Most blocks of a disk's free room are
// zeros, and every one of them comes here.
size_t zeroByteTail(const uint8_t* data, size_t size) {
    if (size == 0 || data[size - 1] != 0) {
        return size;
    }
    if (allZero(data, size)) {
        return 0;
    }
    size_t tail = size;
    while (data[tail - 1] == 0) {
        --tail;
    }
    return tail;
}

// The same for zero units of unit bytes.
size_t zeroTail(const uint8_t* data, size_t size, size_t unit) {
    if (unit == 1) {
        return zeroByteTail(data, size);
    }
    size_t tail = size - size % unit;
    while (tail >= unit &&
           std::all_of(data + tail - unit, data + tail, [](uint8_t byte) { return byte == 0; })) {
        tail -= unit;
    }
    return tail == size - size % unit ? size : tail;
}

// The byte-order mark a UTF-16 text opens with, or none.
std::vector<uint8_t> byteOrderMark(const uint8_t* data, size_t size) {
    if (size >= 2 &&
        ((data[0] == 0xFF && data[1] == 0xFE) || (data[0] == 0xFE && data[1] == 0xFF))) {
        return {data[0], data[1]};
    }
    return {};
}

}  // namespace

const TStreamAnalyserRow& textStreamAnalyserRow() {
    static const TStreamAnalyserRow row{
        "TTextStreamAnalyser",
        {{"text/plain; charset=us-ascii", "txt", "ico_photoicon", "ASCII text"},
         {"text/plain; charset=utf-8", "txt", "ico_photoicon", "UTF-8 text"},
         {"text/plain; charset=utf-16", "txt", "ico_photoicon", "UTF-16 text"},
         {"text/plain; charset=iso-8859-1", "txt", "ico_photoicon", "ISO-8859-1 text"},
         {"text/plain; charset=unknown", "txt", "ico_photoicon", "Unkown text"},
         {"text/plain; charset=ebcdic", "txt", "ico_photoicon", "EBCDIC text"},
         {"text/c", "c", "photoicon.gif", "C code"},
         {"text/c++", "cpp", "ico_photoicon", "C++ code"},
         {"text/fortran", "for", "ico_photoicon", "Fortran code"},
         {"text/makefile", "", "ico_photoicon", "Makefile code"},
         {"text/pl1", "pl1", "ico_photoicon", "PL1 code"},
         {"text/asm", "asm", "ico_photoicon", "ASM code"},
         {"text/plain", "txt", "ico_photoicon", "Plain text"},
         {"text/mail", "txt", "ico_photoicon", "Mail text"},
         {"text/news", "txt", "ico_photoicon", "News text"},
         {"text/java", "java", "ico_photoicon", "Java code"},
         {"text/html", "html", "ico_photoicon", "HTML code"},
         {"text/bcpl", "bcpl", "ico_photoicon", "BCPL code"},
         {"text/m4", "m4", "ico_photoicon", "M4 code"},
         {"text/po", "po", "ico_photoicon", "PO code"},
         {"text/troff", "t", "ico_photoicon", "TROFF code"}},
        [](TRecovery* engine, const std::string&) {
            return std::make_unique<TTextStreamAnalyser>(engine);
        },
        true};
    return row;
}

TTextStreamAnalyser::TTextStreamAnalyser(TRecovery* recovery,
                                         std::unique_ptr<TTextClassifier> classifier)
    : TStreamAnalyser("TTextStreamAnalyser"),
      recovery_(recovery),
      classifier_(classifier ? std::move(classifier) : makeMagicTextClassifier()) {
    AddMimeEntries(textStreamAnalyserRow().mimeEntries);
}

TTextStreamAnalyser::~TTextStreamAnalyser() = default;

TTextStreamAnalyser::TMeasure TTextStreamAnalyser::measure(TComfortDataStream& stream,
                                                           int64_t start) {
    const int32_t engineBlock = recovery_ != nullptr ? recovery_->getScanEngineBlockSize() : 0;
    const int32_t chunk = engineBlock > 0 ? engineBlock : kDefaultBlock;
    TMeasure text{{}, start, -1};
    TTextRun& run = text.run;
    TTextFileStarts starts;
    std::vector<uint8_t> mark;
    while (text.end - start < MaxStreamSize) {
        const uint8_t* data = stream.getData(chunk);
        if (data == nullptr) {
            break;
        }
        const auto size = static_cast<size_t>(chunk);
        size_t tail = zeroTail(data, size, 1);
        // A block of zeros is no part of a text.
        if (tail == 0) {
            break;
        }
        // A UTF-16 text carries its byte-order mark in its first block only:
        // a later block is classified behind that mark, as its continuation,
        // unless it opens with a mark of its own: a text of its own.
        if (!mark.empty() && !byteOrderMark(data, size).empty()) {
            break;
        }
        // A text file's first lines may tell it from the text before it,
        // which then ends before it.
        const TTextFileStart opens =
            run.empty() || !mark.empty() ? TTextFileStart::None : starts.at(data, tail);
        if (opens == TTextFileStart::Text) {
            break;
        }
        const TTextClass textClass = run.asPart(classify(data, size, mark), data, tail);
        if (run.empty() && textClass.charset == "utf-16") {
            mark = byteOrderMark(data, size);
        }
        if (!textClass.isText && run.empty()) {
            break;
        }
        if (textClass.charset == "utf-16") {
            tail = zeroTail(data, size, 2);
        }
        // Where the class changes, or markup follows a line's end, a file of
        // another type may begin: the text ends before it (the look moves
        // the stream).
        const bool continues = run.continuedBy(textClass);
        if ((!continues || run.changesAt(textClass) || opens == TTextFileStart::Markup) &&
            OtherFileStartsAt) {
            if (OtherFileStartsAt(text.end) ||
                stream.Seek(text.end + chunk, TSeekOrigin::soBeginning) < 0) {
                break;
            }
        }
        // A block that does not carry the text on is its last, as is one
        // whose tail is zeros (the slack after a file's end).
        if (!continues) {
            text.breaksOff = text.end;
            text.end += static_cast<int64_t>(tail);
            break;
        }
        text.end += static_cast<int64_t>(tail);
        run.add(textClass);
        starts.add(data, tail);
        text.endsMidLine = tail == size && data[tail - 1] != '\n' && data[tail - 1] != '\r';
        if (tail < size) {
            break;
        }
    }
    // Only where a line end is one byte of the text's own set.
    text.endsMidLine = text.endsMidLine && text.breaksOff < 0 && mark.empty() &&
                       text.run.mimeType().find("ebcdic") == std::string::npos;
    return text;
}

bool TTextStreamAnalyser::Analyse(TComfortDataStream& stream, TAnalyseResult& result) {
    const int64_t start = stream.Position();
    const TMeasure text = measure(stream, start);
    if (text.run.empty()) {
        return false;
    }
    const int64_t stop = text.end - 1;
    if (stream.Seek(start, TSeekOrigin::soBeginning) < 0 || !accepted(stream, start, stop)) {
        return false;
    }
    result.MimeType = text.run.mimeType();
    result.start = start;
    result.stop = stop;
    result.IsMinimumStop = false;
    result.analyser = this;
    // Text inside one file may break off where the disk holds other bytes:
    // its rest lies elsewhere, and the block taken is not its own. A text
    // file ends with a line end, and its last block with the zeros after
    // it: one whose last block is text to its end in the middle of a line
    // was cut where its piece on the disk ends, whatever the scan found
    // after it.
    result.Broken.clear();
    if (text.breaksOff >= 0) {
        result.Broken = Format(
            "its bytes stop being text at byte %d: it may go on elsewhere, and the bytes "
            "from there on are likely not its own",
            text.breaksOff - start);
    } else if (text.endsMidLine) {
        result.Broken = Format(
            "its text runs to the end of a block in the middle of a line, at byte %d: "
            "it likely goes on elsewhere",
            text.end - start);
    }
    return true;
}

TTextClass TTextStreamAnalyser::classify(const uint8_t* data, size_t size,
                                         const std::vector<uint8_t>& mark) {
    if (mark.empty()) {
        // A block read once more (a text's later blocks, met again where
        // the scan reaches them) gets the class it got before.
        const size_t hash = std::hash<std::string_view>{}(
            std::string_view(reinterpret_cast<const char*>(data), size));
        TSeen& seen = seen_[hash % SeenBlocks];
        if (seen.hash == hash && seen.bytes.size() == size &&
            std::memcmp(seen.bytes.data(), data, size) == 0) {
            return seen.textClass;
        }
        seen.hash = hash;
        seen.bytes.assign(data, data + size);
        seen.textClass = classifier_->Classify(data, size);
        return seen.textClass;
    }
    marked_.assign(mark.begin(), mark.end());
    marked_.insert(marked_.end(), data, data + size);
    return classifier_->Classify(marked_.data(), marked_.size());
}

bool TTextStreamAnalyser::accepted(TComfortDataStream& stream, int64_t start, int64_t stop) {
    if (recovery_ == nullptr || !recovery_->hasOption(ropt_TextAnalyser)) {
        return false;
    }
    if (!recovery_->hasOption(ropt_TextKeywordFilter)) {
        return true;
    }
    for (const std::string& keyword : recovery_->TextKeywords) {
        if (holdsKeyword(stream, start, stop, keyword)) {
            return true;
        }
    }
    return false;
}

bool TTextStreamAnalyser::holdsKeyword(TComfortDataStream& stream, int64_t start, int64_t stop,
                                       const std::string& keyword) {
    if (stream.Seek(start, TSeekOrigin::soBeginning) < 0) {
        return false;
    }
    // One chunk at a time: an occurrence across two chunks is not seen.
    while (stream.Position() <= stop) {
        const auto count =
            static_cast<int32_t>(std::min<int64_t>(KeywordChunk, stop - stream.Position() + 1));
        const uint8_t* data = stream.getData(count);
        if (data == nullptr) {
            return false;
        }
        if (!keyword.empty() && keyword.size() < static_cast<size_t>(count) &&
            FindBytes(data, keyword.data(), static_cast<size_t>(count), keyword.size()) !=
                nullptr) {
            return true;
        }
    }
    return false;
}

}  // namespace kv

// Plain text and program text, which have no magic bytes: the blocks at the
// scan position are classified one engine block at a time (the blocks after
// the first of a UTF-16 text behind its byte-order mark), and the text runs
// on over every block of text that carries it on (TTextRun: text of its
// first block's family of character sets). A block of no text or of another
// family is the text's last, and the text is then named: it may go on
// elsewhere. A text ends before a zero byte (a zero unit in UTF-16 text)
// followed only by zeros to the end of its block: that is the slack after a
// file, and text in the next block is a file of its own; a block of zeros is
// no part of a text. Where the class changes, or a block opens with markup
// after a line's end, at a block where another analyser finds a file's
// start, the text ends before it; it ends as well before a block whose first
// lines open a text file of their own (TTextFileStarts). With the keyword
// filter only texts holding one of the engine's keywords are taken.
//
// The analyser registers no signature: the carving analyser makes it only
// for an engine with ropt_TextAnalyser and tries it at every block after
// every other analyser, but not inside a file of another type that is still
// being read (its bytes are that file's).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "carving/analysers/textclassifier.h"
#include "carving/analysers/textrun.h"
#include "carving/streamanalyser.h"

namespace kv {

class TTextStreamAnalyser : public TStreamAnalyser {
public:
    // Keywords are searched in chunks of this size.
    static constexpr int32_t KeywordChunk = 2048;

    // The engine is not owned; the classifier is libmagic's unless given.
    explicit TTextStreamAnalyser(TRecovery* recovery,
                                 std::unique_ptr<TTextClassifier> classifier = nullptr);
    ~TTextStreamAnalyser() override;

    // A text is read for at most MaxStreamSize bytes; what follows begins a
    // text of its own at the next block.
    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    // Inside a text it measured, a block of text continues that text.
    bool ContinuesOwnFile(const std::string& /*outerMime*/, const uint8_t* /*window*/,
                          int64_t /*offset*/) const override {
        return true;
    }
    // Text inside a file of another type that is still being read belongs
    // to that file.
    bool YieldsToOtherFiles() const override { return true; }
    // A block of zeros is no part of a text.
    bool NeverBeginsWithZeros() const override { return true; }
    bool EndsWhereItsKindEnds() const override { return true; }

private:
    // A text measured from its start: its blocks, the end of its last
    // (exclusive), and where a block that does not carry it on begins (-1:
    // none is its last).
    struct TMeasure {
        TTextRun run;
        int64_t end;
        int64_t breaksOff;
        // Whether its last block is text to its end, the last byte no line
        // end: a file cut where its piece on the disk ends.
        bool endsMidLine = false;
    };
    TMeasure measure(TComfortDataStream& stream, int64_t start);
    // The class of a block of size bytes; behind mark (a UTF-16 text's
    // byte-order mark) when one is given.
    TTextClass classify(const uint8_t* data, size_t size, const std::vector<uint8_t>& mark);
    // Whether the engine's options and keywords take the text [start, stop].
    bool accepted(TComfortDataStream& stream, int64_t start, int64_t stop);
    bool holdsKeyword(TComfortDataStream& stream, int64_t start, int64_t stop,
                      const std::string& keyword);

    TRecovery* recovery_;
    std::unique_ptr<TTextClassifier> classifier_;
    // A block behind a byte-order mark, for classify.
    std::vector<uint8_t> marked_;
    // Blocks classified lately, by the hash of their bytes: a text read
    // again through its block map, and its later blocks met again where
    // the scan reaches them, are not given to the classifier again.
    struct TSeen {
        size_t hash = 0;
        std::vector<uint8_t> bytes;
        TTextClass textClass;
    };
    static constexpr size_t SeenBlocks = 4096;
    std::vector<TSeen> seen_ = std::vector<TSeen>(SeenBlocks);
};

const TStreamAnalyserRow& textStreamAnalyserRow();

}  // namespace kv

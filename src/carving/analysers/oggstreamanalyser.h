// Ogg streams (Vorbis, Opus, Theora ...): measured by walking the pages. A
// stream whose last page carries the end-of-stream flag ends exactly there;
// otherwise its end is only a lower bound.
#pragma once

#include <string>

#include "carving/streamanalyser.h"

namespace kv {

class TOGGStreamAnalyser : public TStreamAnalyser {
public:
    TOGGStreamAnalyser();

    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) override;
    // Its pages are stepped over by their sizes.
    bool WalksItsBytes() const override { return true; }
    // Inside a file of its own, a page on a block boundary continues that file.
    bool ContinuesOwnFile(const std::string& /*outerMime*/, const uint8_t* /*window*/,
                          int64_t /*offset*/) const override {
        return true;
    }

private:
    // Skips one page at the position; false when none is there whole.
    bool ReadPage(TComfortDataStream& stream);

    uint32_t PageCount = 0;
    // The header type of the last page skipped whole.
    uint8_t LastHeaderType = 0;
    // The position just after that page.
    int64_t pageEnd_ = 0;
};

// The analyser's row in the carving analyser's table.
const TStreamAnalyserRow& oggStreamAnalyserRow();

}  // namespace kv

// MPEG-1 and MPEG-2 program streams (.mpg, .vob): recognised at a pack
// header and measured by walking packs and packets to the end code or to the
// first place that breaks the layout. Joining broken streams lets the walk
// step over up to 64 KiB of damage between packs.
#pragma once

#include <string>

#include "carving/streamanalyser.h"

namespace kv {

class TMPEGStreamAnalyser : public TStreamAnalyser {
public:
    TMPEGStreamAnalyser();

    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    // The walk has said all there is: nothing changes.
    bool CompleteStream(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) override;
    // Its packs and packets are stepped over by their lengths.
    bool WalksItsBytes() const override { return true; }
    // Inside a file of its own, a pack on a block boundary continues that file.
    bool ContinuesOwnFile(const std::string& /*outerMime*/, const uint8_t* /*window*/,
                          int64_t /*offset*/) const override {
        return true;
    }

    // Whether damaged stretches between packs are joined: the scan's
    // ropt_AutoConcatBrokenVideoStreams, which the carving analyser hands to
    // every analyser with the scan's options at each scan begin.
    bool ConcatBrokenStreams() const;

private:
    // The stop of a walk that begins with a pack header at start.
    int64_t walk(TComfortDataStream& stream, int64_t start) const;
};

// The analyser's row in the carving analyser's table.
const TStreamAnalyserRow& mpegStreamAnalyserRow();

}  // namespace kv

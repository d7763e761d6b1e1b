// Rich Text Format documents: the first group's braces are followed to the
// one that closes it, past the binary data of "\binN" control words. The
// line end after that brace, and text up to the zeros that fill the rest of
// its sector, are the file's too.
#pragma once

#include "carving/streamanalyser.h"

namespace kv {

class TRTFStreamAnalyser : public TStreamAnalyser {
public:
    TRTFStreamAnalyser();

    // A document holds 7-bit text only, but for its binary data; a byte
    // above 0x7F or a 0 byte elsewhere before the braces balance means
    // there is no document.
    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) override;
};

const TStreamAnalyserRow& rtfStreamAnalyserRow();

}  // namespace kv

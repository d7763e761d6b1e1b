// AutoCAD drawings (.dwg): the version named after "AC10" and, where the
// format's header gives one, the file's size: from the section locators of
// R13 to R2000 files and from the masked file header of R2004 and R2010
// files.
#pragma once

#include <string>

#include "carving/streamanalyser.h"

namespace kv {

class TDWGStreamAnalyser : public TStreamAnalyser {
public:
    TDWGStreamAnalyser();

    // Without a size the result is open-ended.
    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) override;

private:
    // R13 to R2000: the farthest end of a section.
    bool readLocators(TComfortDataStream& stream);
    // R2004 and later: the size from the unmasked file header.
    bool readMaskedHeader(TComfortDataStream& stream);

    std::string versionText_ = "  ";
    int versionKind_ = 0;
    int64_t size_ = 0;
};

const TStreamAnalyserRow& dwgStreamAnalyserRow();

}  // namespace kv

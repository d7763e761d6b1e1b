// Jet (.mdb) and ACE (.accdb) databases: 4096-byte pages counted from the
// database header page for as long as their first two bytes look like a
// page's.
#pragma once

#include <string>

#include "carving/streamanalyser.h"

namespace kv {

class TMDBStreamAnalyser : public TStreamAnalyser {
public:
    static constexpr int64_t PageSize = 4096;

    TMDBStreamAnalyser();

    // The stop is the end of the last page that looked like one.
    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) override;

private:
    // The header of the first page: the database type it names.
    bool readHeader(TComfortDataStream& stream);
    // One page from the stream's position; false when it is not one.
    bool readPage(TComfortDataStream& stream);

    int64_t pageCount_ = 0;
    int64_t start_ = 0;
    std::string databaseType_ = "      ";
};

const TStreamAnalyserRow& mdbStreamAnalyserRow();

}  // namespace kv

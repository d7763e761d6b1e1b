// MySQL and MariaDB table definition files (.frm): header checks, the
// storage engine's name, and the size from the form information block and
// the column names that follow it.
#pragma once

#include <array>

#include "carving/streamanalyser.h"

namespace kv {

class TMySQLStreamAnalyser : public TStreamAnalyser {
public:
    TMySQLStreamAnalyser();

    // Without a size the result is open-ended.
    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) override;

private:
    static constexpr size_t kHeaderSize = 64;
    using THeader = std::array<uint8_t, kHeaderSize>;

    void logHeader(const THeader& header) const;
    // The header's fixed values.
    static bool checkHeader(const THeader& header);
    bool checkEngine(TComfortDataStream& stream, const THeader& header) const;
    // The file's size from its form information; false when that block
    // cannot be read or is not one.
    bool measure(TComfortDataStream& stream, uint16_t ioSize);

    int64_t start_ = 0;
    int64_t size_ = 0;
};

const TStreamAnalyserRow& mysqlStreamAnalyserRow();

}  // namespace kv

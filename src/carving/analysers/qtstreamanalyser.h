// QuickTime movies and the ISO base media family (MP4, M4V, M4A, 3GPP, Flash
// MP4, Motion JPEG 2000, JPEG 2000 pictures): files built of top-level boxes.
// The walk skips box after box; the file ends with the last box that could be
// skipped whole. The major brand of an "ftyp" box names the type.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "carving/streamanalyser.h"

namespace kv {

class TQTStreamAnalyser : public TStreamAnalyser {
public:
    TQTStreamAnalyser();

    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) override;

    // The MIME type of a lower-case four-character brand; "" when unknown.
    std::string mimeTypeOfBrand(const std::string& brand) const;

private:
    void AddBrands(const std::string& mimeType, const std::string& extension,
                   const std::vector<std::string>& brands, const std::string& icon);
    // Reads, checks and skips one box; false ends the walk.
    bool ReadBox(TComfortDataStream& stream);

    // The walk ended on a box that cannot be skipped.
    bool EndIsMinimum = false;
    // At least one box was accepted in the current walk.
    bool BoxFound = false;
    // A movie atom was skipped whole.
    bool MovieFound = false;
    // The walk ended on a box whose end lies past the disk's end.
    bool CutByDiskEnd = false;
    // The position just after the last box skipped.
    int64_t EndPos = 0;
    // The data of the last media-data box ('mdat') walked: [start, end).
    // Where the zeros that fill [from, to) to its end begin (to when none).
    static int64_t zerosFrom(TComfortDataStream& stream, int64_t from, int64_t to);
    int64_t mdatStart_ = 0;
    int64_t mdatEnd_ = 0;
    std::string MimeType;
    std::map<std::string, std::string> BrandMap;
};

// The analyser's row in the carving analyser's table.
const TStreamAnalyserRow& qtStreamAnalyserRow();

}  // namespace kv

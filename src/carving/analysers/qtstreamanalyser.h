// QuickTime movies and the ISO base media family (MP4, M4V, M4A, 3GPP, Flash
// MP4, Motion JPEG 2000, JPEG 2000 pictures): files built of top-level boxes.
// The walk skips box after box; the file ends with the last box that could be
// skipped whole, or before a box its format does not have at the top level
// and no writer's own box of its kind that fits the disk (qtboxtypes.h). The major brand of the
// "ftyp" box that heads the file names the type.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "carving/analysers/qtboxtypes.h"
#include "carving/streamanalyser.h"

namespace kv {

class TQTStreamAnalyser : public TStreamAnalyser {
public:
    TQTStreamAnalyser();

    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) override;
    // Its boxes are stepped over by their sizes.
    bool WalksItsBytes() const override { return true; }
    // A movie states its length by its boxes; around files found whole
    // inside it, it is read in pieces when its boxes then reach that length
    // and every sample its movie atom lists lies in its media data.
    TPieces JoinsPieces() const override { return TPieces::StatedLength; }
    bool StructureHolds(TFileBytes& bytes, const TAnalyseResult& result) override;
    // Every sample the movie atom lists must lie in the joined media data.
    bool ChecksJoinedData(const TAnalyseResult& /*result*/) const override { return true; }
    // Files that start in the media data are its content only where a
    // sample starts (the frames of a motion-JPEG movie); elsewhere (cover
    // art in the movie atom) they are.
    bool HoldsFilesAt(TFileBytes& bytes, const TAnalyseResult& result,
                      const std::vector<int64_t>& offsets) override;
    // Where the samples the movie atom lists (or, without one, the last
    // media data) turn to zeros for good; a JP2 picture whose boxes do not
    // hold its codestream whole (jp2boxes.h).
    std::string DataEndsEarly(TFileBytes& bytes, const TAnalyseResult& result) override;

    // The MIME type of a lower-case four-character brand; "" when unknown.
    std::string mimeTypeOfBrand(const std::string& brand) const;

private:
    void AddBrands(const std::string& mimeType, const std::string& extension,
                   const std::vector<std::string>& brands, const std::string& icon);
    // A box's size: in bytes, its header's length and its 32-bit field.
    struct TBoxSize {
        uint64_t bytes;
        int64_t header;
        uint32_t field;
    };
    // Reads, checks and skips one box; false ends the walk.
    bool ReadBox(TComfortDataStream& stream);
    // Where a box at pos of size ends; -1 when it cannot be skipped (a size
    // below its header, or past any position).
    static int64_t boxEnd(int64_t pos, const TBoxSize& size);
    // Skips a box whose type its format does not list but a writer may give
    // its own box (isOwnBoxType) when the box fits the disk; false (the file
    // ends before it) otherwise.
    bool SkipOwnBox(TComfortDataStream& stream, int64_t pos, const TBoxSize& size);
    // Whether a box of type may follow the boxes taken so far.
    bool mayFollow(const std::string& type) const;
    // Reads the major brand of an "ftyp" box of boxSize bytes, which sets the
    // MIME type (and, heading the file, its format); false when the box does
    // not look like one.
    bool ReadFileType(TComfortDataStream& stream, uint64_t boxSize);
    // Whether a box that may follow the first one starts at at. Moves the
    // stream.
    bool BoxFollowsAt(TComfortDataStream& stream, int64_t at);
    // The sequence number of the movie fragment whose payload starts at
    // payload; 0 when it has none. Moves the stream.
    static uint32_t fragmentSequence(TComfortDataStream& stream, int64_t payload);
    // A fragmented movie whose walk stopped on zeros and whose later
    // fragments follow them: where those end; -1 otherwise. Moves the
    // stream.
    int64_t fragmentsAfterZeros(TComfortDataStream& stream);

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
    // The boxes taken in the current walk, the first one's type and the
    // format whose top-level boxes may follow it.
    int64_t Boxes = 0;
    std::string FirstType;
    // A sound "ftyp" box heads the file (after a JPEG 2000 signature at
    // most).
    bool HeadedByFileType = false;
    TBoxFormat BoxFormat = TBoxFormat::QuickTime;
    // The last movie fragment's sequence number (0: none walked) and where
    // the last media data walked begins.
    uint32_t lastSequence_ = 0;
    int64_t lastMediaData_ = 0;
    std::string MimeType;
    std::map<std::string, std::string> BrandMap;
};

// The analyser's row in the carving analyser's table.
const TStreamAnalyserRow& qtStreamAnalyserRow();

}  // namespace kv

// ZIP archives, recognised at their first local file header. Office Open
// XML documents and Corel drawings are told apart by the entry names in the
// central directory; the size runs to the end of the end-of-central-directory
// record, or, when the directory is missing, to the end of the local entries
// that are followed as in an archive.
#pragma once

#include <array>

#include "carving/streamanalyser.h"

namespace kv {

class TZipStreamAnalyser : public TStreamAnalyser {
public:
    TZipStreamAnalyser();

    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) override;
    // An archive ends with its directory's end record; around files found
    // whole inside it, it is read in pieces when its directory then leads
    // to each of its entries.
    TPieces JoinsPieces() const override { return TPieces::FoundEnd; }
    bool StructureHolds(TFileBytes& bytes, const TAnalyseResult& result) override;
    // The central directory must point at each entry of the joined reading.
    bool ChecksJoinedData(const TAnalyseResult& /*result*/) const override { return true; }

private:
    // Searches the central directory from the position on; sets
    // CentralDirStart when one is found whose first entry leads back to a
    // local header from start.
    void FindCentralDirectory(TComfortDataStream& stream, int64_t start);
    // Walks the central directory at the position and names the archive by
    // its entries; the entries are looked at one by one and not kept, so a
    // directory of any length costs no memory.
    void ReadCentralDirectory(TComfortDataStream& stream, TAnalyseResult& result);
    // At a central-directory header: whether its local-header offset, taken
    // from start, leads to a local header before the directory. The
    // position is left on the directory header.
    static bool NamesLocalHeader(TComfortDataStream& stream, int64_t start);
    // The archive's length from start, by its headers; entriesEnd is what
    // walkLocalHeaders answered.
    int64_t ComputeZipSize(TComfortDataStream& stream, int64_t start, int64_t entriesEnd);
    // The length of the ZIP64 end record and its locator at at (an
    // archive's directory ends there); 0 when they are not there.
    int64_t zip64EndRecords(TComfortDataStream& stream, int64_t at);
    // The offset just past the local entries that follow each other from
    // start. An entry followed, in the rest of its sector, by bytes that
    // are neither a ZIP record nor zeros is not the archive's: the walk
    // ends before it (0 for the first entry).
    static int64_t walkLocalHeaders(TComfortDataStream& stream, int64_t start);

    // An entry name, a NUL after it (a 16-bit length always fits).
    std::array<char, 65537> NameBuffer{};
    // Where the first central-directory header was found; 0 when none was.
    int64_t CentralDirStart = 0;
    // ComputeZipSize reached the end-of-central-directory record.
    bool EndRecordFound = false;
};

const TStreamAnalyserRow& zipStreamAnalyserRow();

}  // namespace kv

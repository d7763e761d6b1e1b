// ZIP archives, recognised at their first local file header. Office Open
// XML documents and Corel drawings are told apart by the entry names in the
// central directory; the size runs to the end of the end-of-central-directory
// record, or, when the directory is missing, to the end of the local entries
// that are followed as in an archive.
//
// A large archive has local headers at sector boundaries, where the scan
// asks the analyser again: those that its directory lists (or whose walk
// leads to its directory) are its members, not archives of their own, and
// are told apart in a few reads, so the scan stays linear in the archive's
// size.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "carving/analysers/deflatewalk.h"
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
    // Its local entries and directory lead to its end record.
    bool WalksItsBytes() const override { return true; }
    bool StructureHolds(TFileBytes& bytes, const TAnalyseResult& result) override;
    // The central directory must point at each entry of the joined reading.
    bool ChecksJoinedData(const TAnalyseResult& /*result*/) const override { return true; }
    // Each member's data against the CRC-32 its directory entry states.
    bool ChecksItsBytes() const override { return true; }
    TBytesCheck CheckBytes(TFileBytes& bytes, const TAnalyseResult& result, int64_t from,
                           int64_t to) override;
    // Why an archive measured to its end record, saved as it lies or
    // through its block map, is not what its directory describes.
    std::string DataEndsEarly(TFileBytes& bytes, const TAnalyseResult& result) override;
    // Forgets the archives of the last scan.
    void ScanBegin() override;

    // Members remembered over all archives at most; past it an archive's
    // members are told by their walk alone.
    static constexpr size_t MaxRememberedMembers = size_t{1} << 20;
    // Archives whose members the scan has still to pass, at most.
    static constexpr size_t MaxRememberedArchives = 64;
    // Archives not what their directory describes, remembered until saved,
    // at most.
    static constexpr size_t MaxNotAccounted = 4096;

private:
    // An archive found with its directory, by places on the
    // disk: where it starts and where its directory starts, and the local
    // headers its directory lists at sector boundaries (with a hash of each
    // entry's name), in ascending order.
    struct TKnownArchive {
        int64_t start = 0;
        int64_t directory = 0;
        std::vector<std::pair<int64_t, uint64_t>> members;
    };

    // The archive holding the place between its start and its directory;
    // nil when none does.
    const TKnownArchive* archiveHolding(int64_t place) const;
    // Whether the local header at start, at that place on the disk, is one
    // the directory of an archive holding it lists under the same name. The
    // position is left where it was.
    bool listedMember(TComfortDataStream& stream, int64_t start, int64_t place);
    // Forgets the archives whose directories lie before the place: the scan
    // has passed their members.
    void forgetArchivesBefore(int64_t place);
    // Keeps the archive just measured, whose directory lies at directory,
    // with the members listed found.
    void rememberArchive(int64_t start, int64_t directory);
    // Searches the central directory from the position on; sets
    // CentralDirStart when one is found whose first entry leads back to a
    // local header from start. Answers where a directory that does not
    // lies; 0 when none does (or it was taken).
    int64_t FindCentralDirectory(TComfortDataStream& stream, int64_t start);
    // The archive at start measured from its directory and end record in
    // the last bytes of the file's runs the stream reads, the result set;
    // none when they do not lead to one (the archive is then walked).
    std::optional<bool> measureFromRunsEnd(TComfortDataStream& stream, TAnalyseResult& result,
                                           int64_t start);
    // Where the stream is a file's runs read through its block map, they
    // end with the archive: its end record in its last bytes leads to its
    // directory, and the archive's entries, which may lie far on the disk,
    // are not walked. Sets CentralDirStart when a record there leads to a
    // directory right before it whose entries list the local header at
    // start.
    bool directoryBeforeRunsEnd(TComfortDataStream& stream, int64_t start);
    // Where the stream's data ends: before the hole its map ends with and
    // the zeros before that, of which at most a few MiB are read; start
    // when no data is found. The last bytes read are held.
    int64_t endOfData(TComfortDataStream& stream, int64_t start);
    // Holds the stream's bytes from from to to, with those held already
    // when they meet them.
    bool holdSpan(TComfortDataStream& stream, int64_t from, int64_t to);
    void releaseHeld();
    // What the walk of the local entries found: where they end, where the
    // entry it stopped at states its end, and where a directory lies that
    // names no local header of the archive (0: none).
    struct TEntriesWalked {
        int64_t end = 0;
        int64_t claimedEnd = 0;
        int64_t unnamed = 0;
    };
    // The archive at start measured by its directory (CentralDirStart, when
    // found) or its entries, the result set.
    bool measure(TComfortDataStream& stream, TAnalyseResult& result, int64_t start,
                 TEntriesWalked walked);
    // Why the archive at start, measured to its end record, is not what its
    // directory describes (its entries placed before the start, or bytes
    // between that it does not account for); empty when it is.
    std::string bytesNotAccountedFor(int64_t start) const;
    // Keeps that reason for the archive at start (measured last), for the
    // look at it as it is saved.
    void noteBytesNotAccountedFor(int64_t start);
    // Whether the end record at recordAt leads to such a directory.
    bool directoryOfEndRecord(TComfortDataStream& stream, int64_t start, int64_t recordAt,
                              const uint8_t* record);
    // Where the first entry of the archive whose directory lies at
    // directory stands, read as for an archive at start; -1 when not known.
    int64_t archiveAfter(TComfortDataStream& stream, int64_t start, int64_t directory);
    // Walks the central directory at the position and names the archive by
    // its entries; the entries are looked at one by one and not kept, so a
    // directory of any length costs no memory.
    // The members' places are noted for rememberArchive. Answers where the
    // walk met bytes that begin no directory entry; -1 when it stopped for
    // another reason (the stream's end inside an entry, the size limit).
    int64_t ReadCentralDirectory(TComfortDataStream& stream, TAnalyseResult& result, int64_t start);
    // At a central-directory header: whether its local-header offset, taken
    // from start, leads to a local header before the directory. The
    // position is left on the directory header.
    static bool NamesLocalHeader(TComfortDataStream& stream, int64_t start);
    // The archive's length from start, by its headers; entriesEnd is what
    // walkLocalHeaders answered, directoryEnd what ReadCentralDirectory
    // answered for the directory at CentralDirStart (-1: walk it here).
    int64_t ComputeZipSize(TComfortDataStream& stream, int64_t start, int64_t entriesEnd,
                           int64_t directoryEnd);
    // The length of the ZIP64 end record and its locator at at (an
    // archive's directory ends there); 0 when they are not there. directory:
    // where the record says the directory lies from the archive's base.
    int64_t zip64EndRecords(TComfortDataStream& stream, int64_t at, int64_t& directory);
    // Where the first entry the directory lists lies, placed by its end
    // record, when a local header of the same name stands there at a
    // sector boundary; -1 when that is not known.
    int64_t firstListedEntry(TComfortDataStream& stream);
    // The offset just past the local entries that follow each other from
    // start. An entry followed, in the rest of its sector, by bytes that
    // are neither a ZIP record nor zeros is not the archive's: the walk
    // ends before it (0 for the first entry). claimedEnd: where the last
    // entry read (the one the walk stopped at, if any) states its end.
    // An entry whose local header leaves its sizes to the data descriptor
    // after its data (written as a stream, as jar tools do) is stepped over
    // by finding that descriptor when stepDescriptors is set; otherwise it
    // is taken as empty and guessedDescriptor_ is set.
    int64_t walkLocalHeaders(TComfortDataStream& stream, int64_t start, int64_t& claimedEnd,
                             bool stepDescriptors);
    // Where the data descriptor of an entry whose data begins at dataStart
    // ends, found within limit: after the deflate stream's end for a
    // deflated entry, else at the next descriptor signature; either way its
    // sizes must be those of the data before it. -1 when none is found.
    int64_t descriptorEnd(TComfortDataStream& stream, uint16_t method, int64_t dataStart,
                          int64_t limit);
    // The walk of an archive whose directory is not its own, stepping over
    // entries with data descriptors where the first walk guessed one;
    // directoryAfterEntries is asked again at its end.
    int64_t walkOverDescriptors(TComfortDataStream& stream, int64_t start, int64_t entriesEnd,
                                int64_t& claimedEnd);
    // Notes the entry at at, whose name is nameLength bytes long, as a
    // member the walk stepped over, when it lies at a sector boundary.
    void noteWalkedMember(TComfortDataStream& stream, int64_t at, uint16_t nameLength);
    // Keeps the fragment at place (on the disk) that ends at end, with the
    // members its walk stepped over before end, as an archive whose
    // members are no archives of their own.
    void rememberFragment(TComfortDataStream& stream, int64_t place, int64_t end);
    // Sets CentralDirStart when a directory header stands where the local
    // entries end.
    void directoryAfterEntries(TComfortDataStream& stream, int64_t start, int64_t entriesEnd);

    // An entry name, a NUL after it (a 16-bit length always fits).
    std::array<char, 65537> NameBuffer{};
    // Where the first central-directory header was found; 0 when none was.
    int64_t CentralDirStart = 0;
    // ComputeZipSize reached the end-of-central-directory record.
    bool EndRecordFound = false;
    // Where that record says the directory lies from the archive's base; -1
    // when not known.
    int64_t DirectoryOffset = -1;
    // The smallest local-header offset the directory lists, and its entry's
    // name hash; -1 when it lists none.
    int64_t firstOffset_ = -1;
    uint64_t firstName_ = 0;
    // The listed members ReadCentralDirectory noted for the archive being
    // measured.
    std::vector<std::pair<int64_t, uint64_t>> listed_;
    std::vector<TKnownArchive> archives_;
    // The archives measured whose directory does not place their entries
    // from their start, by start, with the reason.
    std::map<int64_t, std::string> notAccounted_;
    // The last walk without stepping over data descriptors took an entry
    // whose sizes its descriptor holds as empty.
    bool guessedDescriptor_ = false;
    // The entries at sector boundaries the last walk over data descriptors
    // stepped over (after the first): stream position and name hash.
    std::vector<std::pair<int64_t, uint64_t>> walkedMembers_;
    TDeflateWalk deflateWalk_;
    // The last bytes of a file's runs from heldFrom_ on, searched for its
    // end record, with its directory; a piece read apart.
    std::vector<uint8_t> held_;
    int64_t heldFrom_ = 0;
    std::vector<uint8_t> piece_;
    size_t rememberedMembers_ = 0;
};

const TStreamAnalyserRow& zipStreamAnalyserRow();

}  // namespace kv

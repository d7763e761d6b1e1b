// The carving analyser: finds files by their content in the raw blocks a scan
// reads. At each block it asks the signature matcher which file-type analysers
// have a signature there, lets them try in index order (an analyser without
// signatures, text, is tried at every block after them), keeps a detection
// until the next one (or the scan's end) tells where the file ends, bounds the
// size by the scan's limits, and turns each detection into a TRawVolumeItem in a folder per MIME
// major type and a sub-folder per minor type of the engine's result tree.
//
// A file's length claim hides nothing: blocks inside a carved file are still
// examined, and a file that starts there is carved as an item of its own
// while the outer file keeps its length (a stale or damaged size field, a
// picture written over reused clusters, a last frame that runs into the next
// file). A block where an analyser would only continue a file it carved
// itself (a frame, packet or page of the same stream, a member of the same
// tar) is not tried by that analyser, so the work stays linear. A file of
// minimum length keeps at least that length: it ends before the first
// detection past its minimum end.
//
// Text is the exception: it has no magic bytes, so a block of text inside a
// file of another type that is still being read (within its length, or in a
// gzip, PDF, HTML or XML file whose analyser has not seen it end) is that
// file's content. The text analyser is not tried there, and the outer file
// is neither cut nor doubled by a text file of its own bytes.
//
// A stated length is doubted by analysers whose files never hold files of
// their own type (OwnStartsDoubtingLength): such a file waits for its end,
// and when that many later files of its own type turn up inside it, it ends
// before the first of them.
//
// Size rules (beyond the plain "known size" case):
// - a stop that lies at or past the disk's end, or not after the start, is
//   refused ("invalid size or end pos"): the file ends before the next
//   detection; this holds for exact and for minimum stops alike;
// - with ropt_LimitMaxLostFileSize every carved file, also one whose end is
//   unknown and one whose end an analyser searched, is cut to MaxLostFileSize;
// - with ropt_LimitMinLostFileSize a file of known size below MinLostFileSize
//   is enlarged to it, but never past the disk's end;
// - a file cut by either limit, or whose analyser found it broken off before
//   its format's end, carries the reason to its item, which the save names
//   incomplete; so is a file whose type has no known end, which is also
//   counted in the engine's statistic.
//
// Output limit: the carved files of one scan together stay within twice the
// scanned size, from the scan's start to the disk's end (TCarvedOutputLimit); a file past it is
// left out, logged, and counted in the engine's statistic, which the scan's end tells the user.
//
// MIME filter: an empty filter selects every type; a malformed one keeps the
// selection in force. An analyser is tried when any type it produces is
// selected, whichever analyser registered the type first.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "carving/blockmapindex.h"
#include "carving/builtinanalysers.h"
#include "carving/indirectblocks.h"
#include "carving/mimetypes.h"
#include "carving/offsetindex.h"
#include "carving/outputlimit.h"
#include "carving/pieces.h"
#include "carving/rawvolumeitem.h"
#include "carving/runsdatastream.h"
#include "carving/scanspool.h"
#include "carving/sigmatcher.h"
#include "carving/streamanalyser.h"
#include "engine/recovery.h"
#include "engine/volumes.h"
#include "foundation/ranges.h"

namespace kv {

class TDiskDataStream;
class TComfortDataStream;

class TRawAnalyser : public TRawAnalyserBase {
public:
    // The window the matcher examines at each block.
    static constexpr int32_t WindowSize = TSigMatcher::DefaultWindowSize;

    // Makes the analysers of the table in its order, registers their signatures and types and
    // selects every type.
    explicit TRawAnalyser(TRecovery* recovery,
                          const std::vector<TStreamAnalyserRow>& rows = builtinStreamAnalysers());
    ~TRawAnalyser() override;

    void ScanBegin() override;
    // Leaves out the signatures too common in the scanned volume's free
    // space to mean a file (see ScanBegin).
    void skipCommonSignatures();
    void AnalyseBlock(const TScanBlock& block) override;
    // A file read through its ext2/3 block map is checked at the scan's end
    // against the files found whole after it too.
    bool mayDoubtItemLater() const override { return addingMapped_; }
    void ScanEnd() override;
    // None: the analysers read the disk through their own stream.
    int32_t PreferredAnalyseSize() override;
    // The analyser does not need blocks the file system uses.
    bool SkipBlock(bool blockUsed, int64_t allocBlock) override;

    // Restricts carving to the types of the filter text; the empty text
    // selects every type. A malformed filter is logged, the selection in
    // force stays, and the WildcardException reaches the caller.
    void setMimeFilter(const std::string& filter) override;
    // Selects every type and allows every analyser.
    void resetMimeFilter();

    TMimeTypes& getMimeTypes() { return MimeTypes; }
    const std::vector<uint16_t>& getActiveMimeIds() const { return ActiveMimeIds; }
    const TAnalyserSet& getAllowedAnalysers() const { return AllowedAnalysers; }
    size_t getAnalyserCount() const { return analysers_.size(); }
    TStreamAnalyser* getAnalyser(size_t index) const { return analysers_.at(index).get(); }
    const TSigMatcher& getSigMatcher() const { return matcher_; }
    // Files of minimum length that wait for a detection past their minimum
    // end are kept up to this count; beyond it the one ending first is
    // completed at its minimum end, so a disk full of such claims keeps the
    // memory bounded.
    static constexpr size_t MaxWaiting = 1024;

    // The latest detection waiting for its completion; nil when none.
    const TAnalyseResult* getLastResult() const { return LastResult.get(); }
    int64_t getNoSigMatchCount() const { return noSigMatchCount; }
    int64_t getSigMatchCount() const { return SigMatchCount; }
    // The walks of a carved file's ext2/3 block map this scan made for the
    // analysers that walk a file's bytes.
    int64_t getMapWalkCount() const { return mapWalks_; }
    const TCarvedOutputLimit& getOutputLimit() const { return outputLimit_; }

    const std::string SignatureFileName;
    const bool FilterByMime = true;

private:
    void AddAnalyser(std::unique_ptr<TStreamAnalyser> analyser);
    void dumpAnalysers() const;
    void updateAllowedAnalysers();
    // Notes what a block's choice of analysers takes from the allowed set.
    void noteAllowedAnalysers();
    bool isActive(const std::string& mimeType) const;
    bool TryAnalyser(size_t index, const TScanBlock& block);
    // Whether offset lies inside a file saved whole with the end its
    // format states (or waiting with a stated length): a weak detection
    // there is part of it.
    bool insideWholeFile(int64_t offset);
    // Whether offset lies in a file of a stated length: up to its stop, or,
    // on an ext2/3 volume whose block-map blocks lie among its data, in its
    // data or map blocks, which reach further on the disk.
    bool statedFileHolds(const TAnalyseResult& file, int64_t offset);
    // Notes a file saved whole whose data runs and ext2/3 map blocks lie
    // apart as covering them on the disk (its stop may be short of them).
    void noteWholeRuns(const std::vector<TDiskRun>& runs, const std::vector<TDiskRun>& mapBlocks);
    // runs: the file's pieces of the disk when it is not one run.
    // endUnknown: the file ran to the next detection or the disk's end, its
    // type's end not being known. mapBlocks: the file's ext2/3 block-map
    // blocks (its own, without data).
    // The item added; nil when none was.
    TRawVolumeItem* AddResultItem(const TAnalyseResult& result, const std::vector<TDiskRun>& runs,
                                  bool endUnknown, const std::vector<TDiskRun>& mapBlocks);
    // The reasons of a file cut by the disk's end (its format puts its end
    // that many bytes past it; its type has none and it ran on to there,
    // size bytes long) and by the largest carved size; of one whose type
    // has no end that ran on to the next file found, or that ends where its
    // ext2/3 block map ends.
    static std::string cutByDiskEnd(int64_t bytesPast);
    static std::string cutWithoutKnownEnd(int64_t size);
    static std::string ranToNextFile();
    static std::string endsWithItsMap();
    static std::string cutBySizeLimit(int64_t limit);
    static std::string endBeforeStart(int64_t size);
    // The runs end at the disk's end.
    static void clampRuns(std::vector<TDiskRun>& runs, int64_t diskSize);
    // The analysed volume's geometry when it is a mounted ext2/3 volume.
    std::optional<TBlockMapGeometry> blockMapGeometry() const;
    // The geometry of the ext2/3 volume a carved file at offset lies in:
    // the analysed one, or one the same scan found on the disk.
    std::optional<TBlockMapGeometry> blockMapAt(int64_t offset) const;
    // The ext2/3 volume's own structures, in a deleted-files scan of one;
    // in a lost-files or lost-volumes scan, those noteWrittenCopies notes.
    void noteOwnStructures();
    bool inOwnStructures(int64_t offset) const;
    // Whether the engine's block at offset (what the text analyser reads
    // first) holds only zeros, or cannot be read.
    bool zeroBlockAt(int64_t offset);
    // Its superblock copies with their descriptor tables, to be checked
    // when the scan gets there.
    void noteWrittenCopies();
    // Those of an ext2/3 volume: of the analysed one, or of one the scan
    // found.
    void expectWrittenCopies(const TBlockMapGeometry& geometry);
    // Notes the copies of volumes found since the last block, then checks
    // those the scan has reached: a copy that still holds its volume's
    // superblock, with the descriptor table after it, is left out.
    void checkWrittenCopies(int64_t offset);
    // Whether the bytes at the copy's place are the superblock copy of its
    // group, of the volume the first copy checked told.
    bool holdsWrittenCopy(int64_t at, int64_t volume, int64_t group);
    // Group 0's descriptor reserve of such a volume, each block to be
    // checked when the scan gets there.
    void expectWrittenReserve(const TBlockMapGeometry& geometry);
    // Whether the reserve block at at still lists what mke2fs wrote there.
    bool holdsWrittenReserve(int64_t at, int64_t end, int64_t volume, int64_t block);
    // Notes a block read that may be a block map of an ext2/3 volume (its
    // first bytes at window, TBlockMapIndex::mayBeMap).
    void noteMapCandidate(int64_t offset, const uint8_t* window);
    // The bytes the scan carves from: from its range's start to the disk's
    // end.
    int64_t scannedBytes() const;
    // Whether an allowed analyser other than the one at index finds the
    // start of a file of a selected type at offset (what a text that runs
    // into it ends before).
    bool fileStartsAt(size_t index, int64_t offset);
    // Tells the engine's statistic how many detections wait for their
    // completion: files found, not yet counted as found.
    void noteOpenFiles();
    // Takes the file's size from the output limit; false (logged and
    // counted) when the file is left out.
    bool withinOutputLimit(const TAnalyseResult& result, const std::string& name);
    // The name a carved file gets: its first disk block, and its type's
    // extension.
    std::string carvedName(const TAnalyseResult& result) const;
    // Tries the analyser at the block unless the block lies inside a file it
    // carved and it says a detection there would only continue that file.
    bool TryCandidate(size_t index, const TScanBlock& block, const uint8_t* window);
    // Whether the block at offset lies in a file of another analyser that is
    // still being read: inside its known or minimum length, or in an open
    // file whose analyser says it goes on there. window: the block's first
    // bytes (a sector at least), or null.
    bool insideOtherFile(size_t index, int64_t offset, const uint8_t* window);
    // Completes what a detection at the block ends: the previous detection,
    // and the files of minimum length whose minimum end lies before it.
    void CompleteBefore(uint32_t blockSize, int64_t blockNumber, int64_t offset);
    // A file of minimum length, or of a stated length its analyser may
    // doubt, that a detection at offset lies inside: it waits for a
    // detection past its end.
    bool waitsForItsEnd(const TAnalyseResult& result, int64_t offset) const;
    // A detection of the analyser at offset lies inside the waiting files of
    // its own: each counts it, and one that holds as many as the analyser
    // doubts its length for ends before the first and is completed.
    void DoubtLengthsOver(const TStreamAnalyser& analyser, int64_t offset);
    // Completes the result; an open or minimum stop runs to beforeNext at
    // least. mayDefer: one whose block map is not found yet waits for it.
    void CompleteResult(std::unique_ptr<TAnalyseResult> result, int64_t beforeNext,
                        bool mayDefer = true);
    // Completes a file due at offset after the files also due that begin
    // inside it.
    void completeAfterInner(std::unique_ptr<TAnalyseResult> result, int64_t offset,
                            int64_t beforeNext);
    // A file whose analyser joins pieces, with files found whole inside it:
    // read around them when its format's structure then holds (the runs),
    // otherwise named as likely in pieces.
    void joinPieces(TAnalyseResult& result, std::vector<TDiskRun>& runs);
    // The analyser's completion of a file (span: its stop is a place on the
    // disk), through the bytes the file holds where its block-map blocks
    // lie among them. Whether the stop moved; measured: to the end found in
    // those bytes, so that the stop counts the file's length, not a place on
    // the disk.
    bool completeStream(TAnalyseResult& result, bool span, bool& measured);
    // A file whose analyser walked the disk's bytes, where its block map,
    // found since, tells other bytes: walked again through those. A text
    // only when late: completed after waiting for its map.
    void walkAgainThroughMap(TAnalyseResult& result, bool late);
    // A file whose type has no known end, on an ext2/3 volume where its
    // block map is found and ends (zeros after its last data block): it
    // ends there, its stop then counting its length. Whether it does.
    bool endWhereMapEnds(TAnalyseResult& result);
    // Tells the engine of the item found (OnItemFound: a scan that saves
    // saves it then), or, where more of its runs lie in the scan's read
    // cache later, holds it until the scan is there: its save then reads
    // those bytes from the cache, where now it read them from the disk and
    // the scan read them again when it got there.
    void announce(TRawVolumeItem* item, const std::vector<TDiskRun>& runs);
    // The scan place at which a save of a file of those runs reads the
    // most of them from the cache; scanAt_ when none reads more than now.
    int64_t saveDue(std::vector<TDiskRun> runs) const;
    // Tells the engine of the items held for a place up to offset.
    void announceHeld(int64_t offset);
    // OnItemFound, the item's bytes in the spool read from there.
    void foundWithSpool(TRawVolumeItem* item);
    // Completes the files deferred for their block maps.
    void completeDeferred();
    // How a walk of a block map reads a block apart from the scan's stream
    // (indirectblocks.h).
    std::function<bool(int64_t, int64_t, std::vector<uint8_t>&)> asideReader() const;
    // The geometry with what a map walk needs of this scan: its index of
    // blocks that may be maps, its reader of blocks apart from the scan,
    // and the volume's block groups.
    TBlockMapGeometry walkable(TBlockMapGeometry geometry) const;
    // Completes the files deferred for their block maps that the scan at
    // offset has left behind by half its read cache.
    void completeDeferredBefore(int64_t offset);
    // The bytes a file at offset holds, as one stream, when the analyser
    // walks them and its block-map blocks lie among them (an ext2/3 file of
    // more than 12 blocks); nil when the disk's own bytes are the file's.
    std::unique_ptr<TRunsDataStream> fileRunsAt(const TStreamAnalyser& analyser, int64_t offset);
    // A text (an analyser whose end is where its kind ends) that ran on to
    // where its block map would lie, measured again through that map: the
    // bytes it holds, with result set from the walk, when the walk shows
    // the map its own; nil (result as measured on the disk) otherwise.
    // apartFrom: where its runs lie apart on the disk (the kernel's
    // layout), the end of its first run; otherwise -1.
    std::unique_ptr<TRunsDataStream> textThroughOwnMap(TStreamAnalyser& analyser,
                                                       TAnalyseResult& result, int64_t& apartFrom);
    // Whether a text read through its map to the very end of the last block
    // listed ends a line there, the walk reaching no farther than farthest.
    static bool endsWholeAtMapsEnd(TComfortDataStream& bytes, int64_t start, int64_t listed,
                                   int64_t farthest);
    // The place on the disk of a file's last byte. inRuns: its stop counts
    // its length in the bytes its block map gives (a header's claim read
    // through them), which may lie anywhere on the disk, before its start
    // too; otherwise the stop is that place.
    int64_t lastPlace(const TAnalyseResult& result, bool inRuns);
    // The runs of a file at offset that reaches at most to farthest, as its
    // ext2/3 block map gives them (empty off such a volume): walked once
    // for every analyser tried there.
    const std::vector<TDiskRun>& walkedRuns(int64_t offset, int64_t farthest);
    // Why a file found on an ext2/3 volume with no block map, though longer
    // than 12 blocks, may not hold its own bytes: it runs into the next file
    // found, or (endKnown: its end found or stated) its map is lost; empty
    // when neither is known.
    std::string startInsideWithoutMap(const TAnalyseResult& result,
                                      const TBlockMapGeometry& geometry, bool endKnown) const;
    // Whether a small file found on an ext2/3 volume that runs into the
    // block where another file begins ends in that block as a hole (zeros
    // never written) with which its structure holds, at one length only,
    // or, of a stated length, in the blocks from there to that length: its
    // runs, stop and reason are set so.
    bool tailInAHole(TAnalyseResult& result, const TBlockMapGeometry& geometry,
                     std::vector<TDiskRun>& runs);
    // Whether a file of stated length found on an ext2/3 volume, no longer
    // than 12 blocks as it lies and whose structure does not hold so, holds
    // with one run of blocks of zeros put back among its 12 direct blocks
    // (blocks the volume left unwritten, so the block after them lies right
    // after the one before, and its block map as many blocks earlier), at
    // one place and length (or one beside zeros on the disk): its runs, map
    // blocks, stop and reason are set so.
    bool holesInside(TAnalyseResult& result, const TBlockMapGeometry& geometry,
                     std::vector<TDiskRun>& runs, std::vector<TDiskRun>& mapBlocks);
    // The layout of the file with those holes among its direct blocks where
    // its structure then holds (its length set); none otherwise.
    std::optional<TFileLayout> layoutWithHoles(const TAnalyseResult& result,
                                               const TBlockMapGeometry& geometry,
                                               TDirectHoles holes, int64_t& length);
    // Whether the disk's bytes [from, to) are all zeros.
    bool zerosOnDisk(int64_t from, int64_t to);
    // Why a file read through its ext2/3 block map, its end found or
    // stated, ends before the data its map lists does: its end is then
    // likely another file's, written into its blocks after it was deleted.
    // Empty when its map ends with it.
    // endInDiskOrder: the end found is where the disk's bytes, read in
    // their order from the file's start, stopped being the file's kind.
    std::string mapListsPastEnd(const TAnalyseResult& result, const TBlockMapGeometry& geometry,
                                bool endInDiskOrder);
    // The data bytes of the layout before the map block holding stop, a
    // place on the disk; none when no map block of it holds stop.
    static std::optional<int64_t> dataBeforeOwnMap(const TFileLayout& layout, int64_t stop);
    // Whether each run follows the one before on the disk but for a few
    // blocks (its block maps): a file laid in one stretch.
    static bool laidInOrder(const std::vector<TDiskRun>& runs, int64_t blockSize);
    // Why a file read through its ext2/3 block map, of a format that checks
    // its own data, is not all its own: a block its map lists holds plain
    // text, as compressed data never does, and the format's check fails
    // there. Empty when no block is text, its first run (its own blocks)
    // holds text too, or the checks hold.
    std::string textInMappedBlocks(const TAnalyseResult& result, const std::vector<TDiskRun>& runs,
                                   int64_t blockSize);
    // Why such a file is not all its own where its map leads past its first
    // run (the blocks the scan found it in): the check of a member whose
    // data begins past that run fails. Deleted, its later blocks may have
    // been given to a file the scan does not find, of data no check tells
    // from its own. Empty when the checks hold or none can be made, and for
    // a file laid in one stretch of the disk but for its maps (the checks
    // inflate its members: the processor time is spent where its blocks
    // lie apart, as in the holes of a used volume).
    std::string membersFailCheck(const TAnalyseResult& result, const std::vector<TDiskRun>& runs);
    // A file found whole that a failed check doubts: named at the scan's
    // end when it is checked there (addingMapped_), where the blocks of a
    // file found whole inside it may tell more; now otherwise. Whether it
    // was named now.
    bool doubtMapped(TRawVolumeItem& item, std::string reason);
    // Those looks at a file read through its ext2/3 block map, as it is
    // completed; where its save waits for the scan to have its blocks in
    // the read cache, so do they: then its volume's block size (0: done).
    int64_t checkMappedBytes(TAnalyseResult& result, const std::vector<TDiskRun>& runs);
    // The same for a file found whole whose look was put off until its
    // held announcement: named then, its blocks no longer count as a whole
    // file's.
    void checkHeldText(TRawVolumeItem& item, TStreamAnalyser& analyser, int64_t blockSize);
    // Notes where a file saved whole lies on an ext2/3 volume (its data
    // runs and its block-map blocks), and a file read through its block map
    // whose blocks may yet turn out another's.
    void noteWholeBlocks(int64_t start, const std::vector<TDiskRun>& runs,
                         const std::vector<TDiskRun>& mapBlocks);
    void noteMappedFile(TRawVolumeItem* item, const TAnalyseResult& result);
    // Names the files read through their block maps whose maps lead into
    // blocks of files found whole (before or after them in the scan) where
    // that shows their bytes there are not their own: a member's checksum
    // fails there, or the block holds the other file's block map.
    void nameTakenBlocks();
    // Forgets the files found whole and those read through their maps.
    void forgetMappedFiles();
    // Why the mapped file's bytes are not all its own; empty when nothing
    // tells.
    struct TMappedFile;
    std::string takenBlocks(const TMappedFile& file);
    // A mapped file's bytes [from, to) in blocks of the file found whole at
    // owner, at place on the disk.
    struct TTaken {
        int64_t from = 0;
        int64_t to = 0;
        int64_t owner = 0;
        int64_t place = 0;
    };
    // Why such bytes are the other file's: its format's checks hold over
    // them (it is a file read through its block map too). Empty when none
    // tells.
    std::string ownersBytes(const std::vector<TTaken>& taken);
    // Whether every block of the file found whole at owner lies in the runs.
    bool liesWithin(int64_t owner, const std::vector<TDiskRun>& runs) const;
    // The last byte on the disk of the data of the file found whole at
    // owner (-1: none); whether place is the last byte of one of the runs.
    int64_t lastByteOf(int64_t owner) const;
    static bool endsARun(const std::vector<TDiskRun>& runs, int64_t place);
    // Where the pieces of a file of stated length end around the files
    // found whole so far (the last byte); -1 when it has none.
    int64_t piecesReach(const TAnalyseResult& result) const;
    // Where the waiting files that begin inside a file of stated length and
    // end past it end (the furthest); -1 when none does. The file waits
    // for them: found whole, they show it in pieces.
    int64_t pendingPast(const TAnalyseResult& result) const;
    // Remembers the furthest end of a file of known (or minimum) length per
    // analyser; stop, where given, is the place on the disk it covers to
    // (in place of the file's own stop).
    void noteCover(size_t index, const TAnalyseResult& result,
                   std::shared_ptr<const TRunsDataStream> runs, int64_t stop = -1);
    // The engine's scan parameters and their option bits.
    TScanParams* scanParams() const;
    bool scanOption(TRecoveryOptions bits) const;

    std::unique_ptr<TDiskDataStream> diskStream_;
    std::unique_ptr<TComfortDataStream> stream_;
    std::unique_ptr<TAnalyseResult> CurrentResult;
    std::unique_ptr<TAnalyseResult> LastResult;
    // Files of minimum length whose minimum end lies past a later detection,
    // by that end: each ends before the first detection beyond it. Files of
    // a doubtable stated length wait here too, and end at their stop.
    std::multimap<int64_t, std::unique_ptr<TAnalyseResult>> waiting_;
    // Files on an ext2/3 volume longer than 12 blocks whose block map was
    // not found: the kernel may have put it further on than the scan had
    // read. Completed again, as they were detected, once the scan is past
    // them by half its read cache, or has read every block (deferredDone_).
    struct TDeferred {
        std::unique_ptr<TAnalyseResult> result;
        int64_t beforeNext = 0;
        // The scan position past which it is completed.
        int64_t due = 0;
    };
    std::vector<TDeferred> deferred_;
    bool deferredDone_ = false;
    // Items found whose announcement waits for the scan's place (announce),
    // by that place, and whether each is checked at the scan's end.
    struct THeld {
        TRawVolumeItem* item = nullptr;
        bool mapped = false;
        // The analyser and the block size of its ext2/3 volume when its
        // blocks are yet to be looked at for text (textInMappedBlocks).
        TStreamAnalyser* textCheck = nullptr;
        int64_t textCheckBlock = 0;
    };
    std::multimap<int64_t, THeld> held_;
    // In a scan that saves, keeps the blocks behind the scan that a save
    // far from them may want in the spool (scanspool.h:
    // rawanalyserspool.cpp tells which), at each SpoolStep of the scan,
    // while spoolSwitch_ says the volume's layout needs it.
    void spoolBehind(int64_t offset);
    // Forgets the files waiting for their block maps or their save, and
    // the bytes kept for them.
    void forgetHeld();
    bool spoolWanted() const;
    // Tells the switch of the block map candidate at offset (its first
    // entries at window) on the volume of geometry.
    void spoolNoteMap(const TBlockMapGeometry& geometry, int64_t offset, const uint8_t* window);
    // Whether the spool keeps at offset: starts or stops it as the switch
    // says.
    bool spoolSwitched(int64_t offset);
    // Makes the spool; false (and not tried again) when the destination
    // makes none.
    bool startSpool();
    // Gives the spool's bytes back.
    void dropSpool();
    // Bounds the spool by the destination's room left, and gives back its
    // oldest bytes past its bound.
    void fitSpoolToRoom();
    void trimSpool();
    // Keeps the chunk in spoolBuffer_, the disk's at at; false when the
    // spool took it not (then none is tried again).
    bool keepUnclaimed(int64_t at);
    std::unique_ptr<TScanSpool> spool_;
    TSpoolSwitch spoolSwitch_;
    // The spool could not be made, or took no more: none this scan.
    bool spoolTried_ = false;
    bool spoolFull_ = false;
    // The disk's count of bytes read far behind the scan when it began.
    int64_t spoolFarBase_ = -1;
    // The most the spool holds (its oldest bytes go past it).
    int64_t spoolMost_ = 0;
    // The scan's place at which the spool is looked at next, and the last
    // place seen (a step past more than SpoolStep skipped bytes).
    int64_t spoolStep_ = 0;
    int64_t spoolSeen_ = -1;
    // Where the scan read on after it last stepped over bytes.
    int64_t spoolReadFrom_ = 0;
    // The chunks kept, oldest first, their bytes, and where the next chunk
    // to look at begins.
    std::deque<TDiskRun> unclaimed_;
    int64_t unclaimedBytes_ = 0;
    int64_t spoolLooked_ = 0;
    std::vector<uint8_t> spoolBuffer_;
    static constexpr int64_t SpoolStep = int64_t{1} << 20;
    // The bytes looked at for whether a file claims them, and kept, at once.
    static constexpr int64_t SpoolChunk = int64_t{64} << 10;
    // The most the destination holds for it (besides the files saved):
    // this, or a SpoolRoomShare of the destination's free room when the
    // spool starts, the less; past it the oldest go.
    static constexpr int64_t MaxSpooled = int64_t{4} << 30;
    static constexpr int64_t SpoolRoomShare = 10;
    static constexpr int64_t MinHeldGain = 4096;
    // The first of their due positions, and how far past a file the scan
    // goes before it is due: half the scan's read cache.
    int64_t deferredDue_ = std::numeric_limits<int64_t>::max();
    int64_t deferReach_ = 0;
    // The block the scan reads now.
    int64_t scanAt_ = 0;
    // Per analyser: the furthest end of a file it carved with a known or
    // minimum length, and that file's type (-1: none).
    struct TCover {
        int64_t stop = -1;
        std::string mimeType;
        // Set where the file lies in runs (its stop a length, not a place
        // on the disk): it covers only its runs' bytes.
        std::shared_ptr<const TRunsDataStream> runs;
        // Its analyser found it broken: its end is where its own bytes
        // stopped making sense, not one it states.
        bool broken = false;

        bool covers(int64_t offset) const {
            return stop >= offset && (!runs || runs->holdsPlace(offset, stop));
        }
        // A broken file that reaches a few bytes (a trailer's worth) into
        // the block at offset.
        bool grazes(int64_t offset) const {
            return broken && !runs && offset <= stop && stop - offset < MaxGrazed;
        }
        static constexpr int64_t MaxGrazed = 16;
    };
    std::vector<TCover> covers_;
    // The last open file whose analyser said it had ended (by its analyser
    // and start).
    struct TEnded {
        const TStreamAnalyser* analyser = nullptr;
        int64_t start = -1;
    };
    TEnded ended_;
    // Per allowed analyser in index order: microseconds in Analyse and calls.
    std::vector<int64_t> callTimes_;
    std::vector<int64_t> callCounts_;
    // The statistics place of each analyser (its rank among the allowed).
    std::vector<int32_t> statIndex_;
    std::vector<std::unique_ptr<TStreamAnalyser>> analysers_;
    TMimeTypes MimeTypes;
    std::vector<uint16_t> ActiveMimeIds;
    // ActiveMimeIds as a flag per type id.
    std::vector<bool> activeById_;
    TAnalyserSet AllowedAnalysers;
    // The analysers that registered no signature.
    TAnalyserSet withoutSignatures_;
    // The analysers whose files never begin with a block of zeros.
    TAnalyserSet notAtZeros_;
    // Of the allowed analysers, those without signatures (tried at every
    // block), and whether one is not tried at blocks of zeros: each block's
    // choice took these from the sets anew.
    TAnalyserSet allowedWithoutSignatures_;
    bool allowedNotAtZeros_ = false;
    TSigMatcher matcher_;
    int64_t noSigMatchCount = 0;
    int64_t SigMatchCount = 0;
    // Carved files of this scan whose end is not known.
    int64_t endUnknownFiles_ = 0;
    // Set for a scan of an ext2/3 volume: carved files leave out the blocks
    // of their block maps (indirectblocks.h).
    std::optional<TBlockMapGeometry> blockMap_;
    // The geometry of each volume a lost-volumes scan found, by its first
    // byte, with its groups' own blocks as its superblock tells them: read
    // once per volume.
    mutable std::map<int64_t, TBlockMapGeometry> foundGeometries_;
    // The blocks read on those volumes that may be block maps.
    TBlockMapIndex mapIndex_;
    // The last walk of a file's block map, with all it depends on besides
    // the disk's bytes: where the file starts, how far it may reach, and
    // the volumes and map blocks the scan had found (each only grows
    // within a scan). Every analyser tried at a block walks the same file.
    struct TWalkedRuns {
        int64_t offset = -1;
        int64_t farthest = -1;
        size_t volumesFound = 0;
        size_t mapsFound = 0;
        std::vector<TDiskRun> runs;
    };
    TWalkedRuns walked_;
    int64_t mapWalks_ = 0;
    TCarvedOutputLimit outputLimit_;
    // Set for a deleted-files scan of an ext2/3 volume: the blocks of its
    // own structures (of the volume's disk, of ownStructuresBlock_ bytes),
    // where no file is carved; for a lost-files or lost-volumes scan, of
    // the superblock copies and descriptor tables of the volume scanned or
    // of those the scan found, where they still hold them.
    TRangeCollection ownStructures_;
    int64_t ownStructuresBlock_ = 0;
    // The superblock copies ahead of the scan, by the place of each: the
    // end of the blocks the volume's making wrote from there, the volume's
    // first byte and the copy's group. An old volume's copies may hold
    // newer files since, which are carved: each is checked when the scan
    // gets there. So is each block of group 0's descriptor reserve.
    struct TWrittenCopy {
        int64_t end = 0;
        int64_t volume = 0;
        int64_t group = 0;
        // A reserve block's number on its volume; -1 for a superblock copy.
        int64_t reserveBlock = -1;
    };
    std::map<int64_t, TWrittenCopy> copiesAhead_;
    // Per volume with a descriptor reserve, its blocks per group and the
    // groups after 0 that hold a superblock copy, in the order mke2fs lists
    // their reserve blocks in group 0's.
    struct TReserveCopies {
        int64_t blocksPerGroup = 0;
        std::vector<int64_t> groups;
    };
    std::map<int64_t, TReserveCopies> reserveCopies_;
    // Per volume, its superblock's block size and UUID, as the first copy
    // checked states them (the superblock the volume was found by).
    std::map<int64_t, std::array<uint8_t, 20>> copyFields_;
    size_t volumesWithCopies_ = 0;
    // The bytes between two of them around the block asked last.
    mutable int64_t freeFrom_ = 0;
    mutable int64_t freeTo_ = 0;
    // Files of this scan whose end was found and checked, by start: what a
    // file in pieces lies around.
    TWholeFiles wholeFiles_;
    // The bytes those files cover.
    TCoveredRanges wholeRanges_;
    // The start of every file this scan found: a piece holds none but its
    // own file's.
    TOffsetSet starts_;
    // Those of them that are texts: a text found in a block another text's
    // map lists may be that text's own later part.
    TOffsetSet textStarts_;
    // Where detections of types known by their signature alone were taken
    // for the data of a file of stated length around them.
    TOffsetSet takenAsData_;
    static constexpr size_t MaxWholeFiles = 65536;
    // The blocks of files saved whole on ext2/3 volumes, by their first
    // byte (sorted at the scan's end), and whose they are.
    struct TWholeBlocks {
        int64_t first = 0;
        int64_t last = 0;
        int64_t owner = 0;  // the file's start
        // At the scan's end: the furthest last byte of the spans up to this
        // one in the disk's order (those that reach a place are found
        // walking back from it).
        int64_t reach = 0;
        bool map = false;  // its block-map blocks
    };
    // A deque: no spare room for growing, as a vector's doubling keeps.
    std::deque<TWholeBlocks> wholeBlocks_;
    // The files named at the scan's end, whose blocks no longer count.
    std::set<int64_t> namedOwners_;
    // The bytes the checks at the scan's end may still read.
    int64_t checkBudget_ = 0;
    // As much again for the checks of the files found whole whose blocks a
    // file without checks of its own leads into: those are made last.
    int64_t ownersBudget_ = 0;
    static constexpr int64_t MinCheckedBytes = int64_t{1} << 20;
    static constexpr int64_t MaxCheckedBytes = int64_t{16} << 20;
    // The bytes of each file read through its map that its members' checks
    // read as it is found whole (membersFailCheck).
    static constexpr int64_t MaxMembersChecked = int64_t{256} << 10;
    // Files saved unnamed through their block maps, checked at the scan's
    // end against the files found whole.
    struct TMappedFile {
        TRawVolumeItem* item = nullptr;
        TStreamAnalyser* analyser = nullptr;
        std::string mimeType;
    };
    std::vector<TMappedFile> mappedFiles_;
    // Why those of them whose checks failed are not their own, by start,
    // unless their blocks tell more at the scan's end.
    std::map<int64_t, std::string> failedChecks_;
    // At the scan's end, those files by start.
    std::map<int64_t, const TMappedFile*> mappedOwners_;
    // Set while such a file's item is added.
    bool addingMapped_ = false;
    // Set while an item is added whose blocks are looked at for text when
    // its announcement is due: its analyser and its volume's block size.
    TStreamAnalyser* heldTextCheck_ = nullptr;
    int64_t heldTextBlock_ = 0;
    // Kept at most; past it the later are not checked (memory stays bounded
    // on a disk of millions of files).
    static constexpr size_t MaxWholeBlocks = size_t{1} << 20;
    static constexpr size_t MaxMappedFiles = size_t{1} << 16;
    // Runs of text blocks in a mapped file checked at most.
    static constexpr size_t MaxTextChecks = 16;
    // How often a file's completion is put off for the files its pieces
    // may lie around.
    static constexpr int32_t MaxPostponed = 8;
};

// Makes the engine create a TRawAnalyser as its carving analyser. Called by
// the application's start-up (and by tests) before the engine is made.
void registerCarvingAnalyser();

}  // namespace kv

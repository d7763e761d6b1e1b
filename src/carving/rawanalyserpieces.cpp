// Where a carved file's bytes lie when they do not follow one another: the
// block-map blocks of ext2/3 among a file's data, and files laid in pieces
// around other files found whole.
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "carving/datastream.h"
#include "carving/indirectblocks.h"
#include "carving/pieces.h"
#include "carving/rawanalyser.h"
#include "carving/runsdatastream.h"
#include "foundation/format.h"
#include "foundation/logging.h"

namespace kv {

std::unique_ptr<TRunsDataStream> TRawAnalyser::fileRunsAt(const TStreamAnalyser& analyser,
                                                          int64_t offset) {
    if (!analyser.WalksItsBytes()) {
        return nullptr;
    }
    // As far as the analyser may walk.
    const int64_t farthest = std::min(stream_->Size() - 1, offset + analyser.MaxStreamSize - 1);
    const std::vector<TDiskRun>& runs = walkedRuns(offset, farthest);
    if (runs.size() <= 1) {
        return nullptr;
    }
    auto stream = std::make_unique<TRunsDataStream>(stream_.get(), runs);
    if (const std::optional<TBlockMapGeometry> geometry = blockMapAt(offset)) {
        stream->setBlocks(geometry->volumeOffset, geometry->blockSize);
    }
    // A file saved once the scan has passed its length, after the cache has
    // let go of what its analyser read: bytes it looks at further ahead
    // than the whole cache (the scan reaches a file lying in one run before
    // its lines go) are read alone. So are bytes behind the scan (the
    // kernel puts a file's later blocks into the holes of deleted files):
    // those the cache still holds come from its lines, and for the others
    // a line read for a look at a header is never used again. A shorter
    // file is saved while the lines its analyser read are still held.
    if (stream->Size() - offset > deferReach_ / 2) {
        stream->setApartReader([this, aside = asideReader()](int64_t place, int64_t count,
                                                             std::vector<uint8_t>& bytes) {
            return (place < scanAt_ || place - scanAt_ >= 2 * deferReach_) &&
                   aside(place, count, bytes);
        });
    }
    return stream;
}

std::unique_ptr<TRunsDataStream> TRawAnalyser::textThroughOwnMap(TStreamAnalyser& analyser,
                                                                 TAnalyseResult& result,
                                                                 int64_t& apartFrom) {
    apartFrom = -1;
    // A text has no length of its own: read in the disk's order it stops at
    // its block map (after its 12th block), or inside it where the map's
    // few entries read as text. Read through the map it runs on; but a map
    // left by a deleted file lists blocks that later files may have taken,
    // and a text runs on over another text as over its own.
    static constexpr int64_t kDirectBlocks = 12;
    const std::optional<TBlockMapGeometry> geometry = blockMapAt(result.start);
    if (!geometry || (result.start - geometry->volumeOffset) % geometry->blockSize != 0 ||
        result.getSize() < kDirectBlocks * geometry->blockSize) {
        return nullptr;
    }
    const int64_t blockSize = geometry->blockSize;
    const int64_t farthest =
        std::min(stream_->Size() - 1, result.start + analyser.MaxStreamSize - 1);
    std::vector<TDiskRun> runs = walkedRuns(result.start, farthest);
    // The zeros a map lists after the last data block are no text.
    while (!runs.empty() && runs.back().hole()) {
        runs.pop_back();
    }
    // None of the blocks it lists past the first run may be the start of a
    // file found by its signature: a map left by a deleted file leads there
    // into a file written later. (A text found there may be this one's
    // later part, read as a text of its own; one found whole that is not
    // is caught at the scan's end.)
    if (runs.size() <= 1) {
        return nullptr;
    }
    int64_t listed = 0;
    for (const TDiskRun& run : runs) {
        if (run.hole()) {
            return nullptr;
        }
        for (auto at = starts_.upper_bound(run.start - 1);
             &run != &runs.front() && at != starts_.end() && *at < run.start + run.length; ++at) {
            const auto text = textStarts_.upper_bound(*at - 1);
            if (text == textStarts_.end() || *text != *at) {
                return nullptr;
            }
        }
        listed += run.length;
    }
    auto stream = std::make_unique<TRunsDataStream>(stream_.get(), runs);
    TComfortDataStream bytes(stream.get());
    bytes.Seek(result.start, TSeekOrigin::soBeginning);
    // The look for another file's start where the text's class changes
    // asks the disk: its places in the walk are turned into the disk's.
    const std::function<bool(int64_t)> onDisk = analyser.OtherFileStartsAt;
    if (onDisk) {
        analyser.OtherFileStartsAt = [&onDisk, walk = stream.get()](int64_t place) {
            return onDisk(walk->diskPlace(place));
        };
    }
    TAnalyseResult again;
    const bool found = analyser.Analyse(bytes, again);
    analyser.OtherFileStartsAt = onDisk;
    if (!found || again.start != result.start || !again.Broken.empty()) {
        return nullptr;
    }
    // The text ends in the last block its map lists, zeros after it there:
    // one that stops being text before then is not all the map's. One that
    // fills that block is whole only where it ends a line there (a text
    // file's last byte), the map listing no more and the walk not cut
    // short: else it likely runs over another file's block.
    const int64_t length = again.getSize();
    if (length <= listed - blockSize || length > listed ||
        (length == listed && !endsWholeAtMapsEnd(bytes, result.start, listed, farthest))) {
        return nullptr;
    }
    Log(TLogLevel::DEBUG, "%s at %d measured through its block map: %d bytes, was %d",
        result.MimeType, result.start, length, result.getSize());
    result.MimeType = again.MimeType;
    result.stop = again.stop;
    result.IsMinimumStop = false;
    result.Broken.clear();
    if (!laidInOrder(runs, blockSize)) {
        apartFrom = runs.front().start + runs.front().length - 1;
    }
    return stream;
}

bool TRawAnalyser::endsWholeAtMapsEnd(TComfortDataStream& bytes, int64_t start, int64_t listed,
                                      int64_t farthest) {
    if (start + listed - 1 >= farthest ||
        bytes.Seek(start + listed - 1, TSeekOrigin::soBeginning) != start + listed - 1) {
        return false;
    }
    const uint8_t last = bytes.readByte();
    return last == '\n' || last == '\r';
}

int64_t TRawAnalyser::lastPlace(const TAnalyseResult& result, bool inRuns) {
    if (!inRuns || result.stop == 0 || result.IsMinimumStop || result.analyser == nullptr) {
        return result.stop;
    }
    // As far as the analyser may reach, as its walk and its map's end read
    // them.
    const int64_t farthest =
        std::min(stream_->Size() - 1, result.start + result.analyser->MaxStreamSize - 1);
    const std::vector<TDiskRun>& runs = walkedRuns(result.start, farthest);
    if (runs.size() <= 1) {
        return result.stop;
    }
    return TRunsDataStream(stream_.get(), runs).diskPlace(result.stop);
}

const std::vector<TDiskRun>& TRawAnalyser::walkedRuns(int64_t offset, int64_t farthest) {
    const size_t volumes = recovery_ != nullptr ? recovery_->getBlockMapVolumes().size() : 0;
    if (walked_.offset == offset && walked_.farthest == farthest &&
        walked_.volumesFound == volumes && walked_.mapsFound == mapIndex_.size()) {
        return walked_.runs;
    }
    walked_ = {offset, farthest, volumes, mapIndex_.size(), {}};
    if (const std::optional<TBlockMapGeometry> geometry = blockMapAt(offset)) {
        ++mapWalks_;
        walked_.runs = carvedFileRuns(*stream_, *geometry, offset, farthest, true);
    }
    return walked_.runs;
}

void TRawAnalyser::walkAgainThroughMap(TAnalyseResult& result, bool late) {
    // Where the kernel wrote a file, its block map may lie past its start,
    // where the scan had not read when the file was found: its analyser
    // walked the disk's bytes from there. Once the map is known, the walk
    // through the bytes the file holds tells its length.
    if (result.analyser == nullptr || result.WalkedThroughMap) {
        return;
    }
    if (result.analyser->EndsWhereItsKindEnds()) {
        // A text read to the end of its first piece is measured once more,
        // under the same rules as when it was found, only once the scan has
        // gone on far enough to have met a map it did not know then.
        int64_t apartFrom = -1;
        result.WalkedThroughMap = late && textThroughOwnMap(*result.analyser, result, apartFrom);
        return;
    }
    const std::unique_ptr<TRunsDataStream> runs = fileRunsAt(*result.analyser, result.start);
    if (!runs) {
        return;
    }
    TComfortDataStream bytes(runs.get());
    bytes.Seek(result.start, TSeekOrigin::soBeginning);
    TAnalyseResult again;
    if (!result.analyser->Analyse(bytes, again) || again.MimeType != result.MimeType ||
        again.start != result.start) {
        return;
    }
    if (again.IsMinimumStop && again.stop != 0) {
        again.stop = runs->diskPlace(again.stop);
    }
    Log(TLogLevel::DEBUG, "%s at %d walked again through its block map: stop %d, was %d",
        result.MimeType, result.start, again.stop, result.stop);
    result.stop = again.stop;
    result.IsMinimumStop = again.IsMinimumStop;
    result.Broken = again.Broken;
    result.WalkedThroughMap = true;
}

bool TRawAnalyser::endWhereMapEnds(TAnalyseResult& result) {
    const std::optional<TBlockMapGeometry> geometry = blockMapAt(result.start);
    if (!geometry) {
        return false;
    }
    // Walked as far as the file may reach, its data is taken wherever the
    // map puts it. Where the map cannot be followed to its end, the walk
    // reads on to there: the end is not the map's.
    const int64_t maxSize = result.analyser != nullptr ? result.analyser->MaxStreamSize : 0;
    const int64_t farthest = maxSize > 0 ? std::min(stream_->Size() - 1, result.start + maxSize - 1)
                                         : stream_->Size() - 1;
    if (farthest <= result.start) {
        return false;
    }
    const TFileLayout layout = carvedFileLayout(*stream_, *geometry, result.start, farthest, true);
    if (layout.mapBlocks.empty() || !layout.doubt.empty() || layout.runs.empty()) {
        return false;
    }
    const TDiskRun& last = layout.runs.back();
    if (last.hole() || last.start + last.length > farthest) {
        return false;
    }
    int64_t length = 0;
    for (const TDiskRun& run : layout.runs) {
        length += run.length;
    }
    Log(TLogLevel::DEBUG, "%s at %d ends where its block map ends: %d bytes, was %d",
        result.MimeType, result.start, length, result.getSize());
    result.stop = result.start + length - 1;
    result.IsMinimumStop = false;
    return true;
}

std::string TRawAnalyser::startInsideWithoutMap(const TAnalyseResult& result,
                                                const TBlockMapGeometry& geometry,
                                                bool endKnown) const {
    // On an ext2/3 volume a file of more than 12 blocks keeps an indirect
    // block after its 12th. One found with none there, over the start of
    // another file on a block of the volume, was most likely read on past
    // its own end (its last blocks elsewhere, or never written: a hole
    // the volume reads as zeros) into that file.
    static constexpr int64_t kDirectBlocks = 12;
    const int64_t blockSize = geometry.blockSize;
    if (result.getSize() <= kDirectBlocks * blockSize ||
        (result.start - geometry.volumeOffset) % blockSize != 0) {
        return {};
    }
    for (auto it = starts_.upper_bound(result.start); it != starts_.end() && *it <= result.stop;
         ++it) {
        if ((*it - geometry.volumeOffset) % blockSize == 0) {
            return Format(
                "no indirect block follows its 12th block on the ext2/3 volume, and a file found "
                "by its signature begins inside it at byte %d: the bytes from there on are likely "
                "that file's",
                *it - result.start);
        }
    }
    // Nor was its block map found elsewhere (where the kernel puts it): its
    // bytes past the 12th block are the disk's as they lie, which are its
    // own only where nothing was written between. (One whose end is not
    // known is named for that.)
    if (!endKnown) {
        return {};
    }
    return Format(
        "no block map of it was found on the ext2/3 volume: its bytes past byte %d are read as "
        "they lie on the disk and may not be its own",
        kDirectBlocks * blockSize);
}

bool TRawAnalyser::statedFileHolds(const TAnalyseResult& file, int64_t offset) {
    static constexpr int64_t kDirectBlocks = 12;
    // Its map blocks make it at most twice as long on the disk; a place
    // further on is not looked up.
    if (offset - file.stop > file.getSize()) {
        return false;
    }
    const std::optional<TBlockMapGeometry> geometry = blockMapAt(file.start);
    if (!geometry || (file.start - geometry->volumeOffset) % geometry->blockSize != 0) {
        return offset <= file.stop;
    }
    if (offset <= file.stop && offset - file.start < kDirectBlocks * geometry->blockSize) {
        return true;
    }
    // Past its 12th block its data lies where its block map says: after the
    // map blocks among it, or, where the kernel wrote it, in runs elsewhere.
    // Where no map is found (yet), the disk's bytes there need not be its.
    const TFileLayout layout = carvedFileLayout(*stream_, *geometry, file.start, file.stop, false);
    if (layout.mapBlocks.empty()) {
        return false;
    }
    const auto holds = [offset](const TDiskRun& run) {
        return !run.hole() && run.start <= offset && offset < run.start + run.length;
    };
    return std::any_of(layout.runs.begin(), layout.runs.end(), holds) ||
           std::any_of(layout.mapBlocks.begin(), layout.mapBlocks.end(), holds);
}

void TRawAnalyser::noteWholeRuns(const std::vector<TDiskRun>& runs,
                                 const std::vector<TDiskRun>& mapBlocks) {
    for (const std::vector<TDiskRun>* list : {&runs, &mapBlocks}) {
        for (const TDiskRun& run : *list) {
            if (!run.hole() && run.length > 0) {
                wholeRanges_.add(run.start, run.start + run.length - 1);
            }
        }
    }
}

bool TRawAnalyser::tailInAHole(TAnalyseResult& result, const TBlockMapGeometry& geometry,
                               std::vector<TDiskRun>& runs) {
    // mke2fs -d and sparse copies leave a file's blocks of zeros unwritten;
    // where the last one of a file without a block map (12 blocks at most)
    // is such a hole, the disk holds the next file's first block there.
    static constexpr int64_t kDirectBlocks = 12;
    TStreamAnalyser* analyser = result.analyser;
    const int64_t blockSize = geometry.blockSize;
    if (analyser == nullptr || analyser->JoinsPiecesOf(result) == TPieces::None ||
        (result.start - geometry.volumeOffset) % blockSize != 0) {
        return false;
    }
    const auto next = starts_.upper_bound(result.start);
    if (next == starts_.end() || *next > result.stop ||
        (*next - geometry.volumeOffset) % blockSize != 0 ||
        *next - result.start > kDirectBlocks * blockSize) {
        return false;
    }
    const int64_t own = *next - result.start;
    int64_t found = 0;
    for (int64_t zeros = 1; zeros <= blockSize; ++zeros) {
        TRunBytes bytes(*stream_, {{result.start, own}, {kHoleRun, zeros}});
        if (analyser->StructureHolds(bytes, result)) {
            if (found != 0) {
                return false;  // more than one length holds: no telling which
            }
            found = zeros;
        }
    }
    // A file whose length its header states may end in several such blocks
    // (a movie's padding box of zeros at its end), as far as its 12th: past
    // it a block map would follow its last data block where the next file
    // begins.
    const int64_t rest = result.getSize() - own;
    if (found == 0 && analyser->JoinsPieces() == TPieces::StatedLength && rest > blockSize &&
        result.getSize() <= kDirectBlocks * blockSize) {
        TRunBytes bytes(*stream_, {{result.start, own}, {kHoleRun, rest}});
        found = analyser->StructureHolds(bytes, result) ? rest : 0;
    }
    if (found == 0) {
        return false;
    }
    runs = {{result.start, own}, {kHoleRun, found}};
    result.stop = result.start + own + found - 1;
    result.Broken =
        found <= blockSize
            ? Format(
                  "its last %d bytes lie in a block of the ext2/3 volume where another file "
                  "begins: they are saved as zeros, as the volume reads a block never written, "
                  "and its structure holds so",
                  found)
            : Format(
                  "its last %d bytes lie in blocks of the ext2/3 volume from where another "
                  "file begins on: they are saved as zeros, as the volume reads blocks never "
                  "written, and its structure holds so",
                  found);
    return true;
}

bool TRawAnalyser::completeStream(TAnalyseResult& result, bool span, bool& measured) {
    const int64_t reached = result.stop;
    const std::optional<TBlockMapGeometry> geometry =
        span ? blockMapAt(result.start) : std::nullopt;
    std::vector<TDiskRun> runs;
    if (geometry) {
        // As far as the analyser may look for the file's end.
        const int64_t farthest =
            std::min(stream_->Size() - 1, result.start + result.analyser->MaxStreamSize - 1);
        runs = carvedFileRuns(*stream_, *geometry, result.start, std::max(farthest, reached), true);
    }
    if (runs.size() <= 1) {
        result.analyser->CompleteStream(*stream_, result);
        return result.stop != reached;
    }
    // The file's block-map blocks lie among its data: its analyser reads
    // the bytes the file holds, without them.
    TRunsDataStream file(stream_.get(), std::move(runs));
    TComfortDataStream bytes(&file);
    const int64_t end = file.streamPlace(reached);
    result.stop = end;
    result.analyser->CompleteStream(bytes, result);
    if (result.stop == end) {
        result.stop = reached;
        return false;
    }
    // The end its analyser found in the bytes the file holds: a length, as
    // a header's claim is. As a place on the disk it would end the file
    // wherever its data lies further on than its last bytes, as it does
    // where the kernel wrote it.
    measured = true;
    return true;
}

void TRawAnalyser::joinPieces(TAnalyseResult& result, std::vector<TDiskRun>& runs) {
    TStreamAnalyser* analyser = result.analyser;
    const TPieces mode = analyser != nullptr ? analyser->JoinsPiecesOf(result) : TPieces::None;
    if (mode == TPieces::None || !result.Broken.empty()) {
        return;
    }
    const int32_t inside = wholeFilesInside(wholeFiles_, result.start, result.stop);
    if (inside == 0) {
        return;
    }
    // A file that begins inside and runs on past the end: the rest of this
    // one lies after it only by chance, unless its format places its data
    // (samples, entries) where a joined reading can check them.
    const int64_t past = wholeFileRunningPast(wholeFiles_, result.start, result.stop);
    if (past >= 0 && !analyser->ChecksJoinedData(result)) {
        result.Broken = Format(
            "a file found whole begins at byte %d of it and runs past its end: it is likely in "
            "pieces",
            past - result.start);
        return;
    }
    // Files inside a file whose structure holds as it lies are its content
    // (pictures stored in an archive), unless its type holds none.
    TRunBytes asItLies(*stream_, {{result.start, result.getSize()}});
    if (analyser->StructureHolds(asItLies, result) &&
        analyser->HoldsFilesAt(asItLies, result,
                               wholeFileOffsets(wholeFiles_, result.start, result.stop))) {
        return;
    }
    const int64_t diskSize = stream_->Size();
    for (const int64_t cluster : clusterSizesFor(wholeFiles_, result.start, result.getSize(),
                                                 mode == TPieces::StatedLength)) {
        std::vector<TDiskRun> pieces = piecesAround(wholeFiles_, result.start, result.getSize(),
                                                    cluster, mode == TPieces::StatedLength);
        if (pieces.empty() || pieces.back().start + pieces.back().length > diskSize) {
            continue;
        }
        // A piece that holds the start of another file found is no piece.
        const bool clean = std::all_of(pieces.begin(), pieces.end(), [&](const TDiskRun& piece) {
            const auto next =
                starts_.upper_bound(piece.start == result.start ? piece.start : piece.start - 1);
            return next == starts_.end() || *next >= piece.start + piece.length;
        });
        TRunBytes joined(*stream_, pieces);
        if (clean && analyser->StructureHolds(joined, result)) {
            Log(TLogLevel::INFO,
                "%s at %d read in %d pieces around files found whole (%d-byte "
                "clusters)",
                result.MimeType, result.start, static_cast<int64_t>(pieces.size()), cluster);
            runs = std::move(pieces);
            return;
        }
    }
    result.Broken =
        Format("it holds the start of %d other files found whole: it is likely in pieces", inside);
}

int64_t TRawAnalyser::pendingPast(const TAnalyseResult& result) const {
    if (result.analyser == nullptr || result.analyser->JoinsPiecesOf(result) == TPieces::None ||
        result.stop == 0 || result.IsMinimumStop) {
        return -1;
    }
    int64_t reach = -1;
    for (const auto& [key, pending] : waiting_) {
        if (pending->start > result.start && pending->start <= result.stop && key > result.stop) {
            reach = std::max(reach, key);
        }
    }
    return reach;
}

int64_t TRawAnalyser::piecesReach(const TAnalyseResult& result) const {
    if (result.analyser == nullptr ||
        result.analyser->JoinsPiecesOf(result) != TPieces::StatedLength || result.stop == 0 ||
        result.IsMinimumStop) {
        return -1;
    }
    const std::vector<int64_t> clusters =
        clusterSizesFor(wholeFiles_, result.start, result.getSize(), true);
    const std::vector<TDiskRun> pieces =
        piecesAround(wholeFiles_, result.start, result.getSize(), clusters.front(), true);
    return pieces.empty() ? -1 : pieces.back().start + pieces.back().length - 1;
}

}  // namespace kv

// Files on an ext2/3 volume with blocks of zeros among their first 12 blocks:
// mke2fs -d and sparse copies leave such blocks unwritten (holes), so on the
// disk the file's block after them follows the one before, and its indirect
// block comes as many blocks earlier. The inode that listed them is gone:
// read as it lies, the file's bytes after the holes come too early, and its
// boxes or chunks after them lead into other bytes.
#include <algorithm>
#include <optional>
#include <vector>

#include "carving/datastream.h"
#include "carving/pieces.h"
#include "carving/rawanalyser.h"
#include "carving/runsdatastream.h"
#include "foundation/byteorder.h"
#include "foundation/format.h"
#include "foundation/logging.h"

namespace kv {

namespace {

constexpr int64_t kDirectBlocks = 12;

// Where holes put back make the file's structure hold; placings that differ
// only by zeros on the disk give the same bytes and are one.
struct TPlacing {
    TDirectHoles holes;
    int64_t length = 0;  // the file's length with them
    // Zeros lie on the disk right before or after them, as a block of zeros
    // mostly lies among others (padding, the rest of a preview's box).
    bool besideZeros = false;
    std::vector<TDiskRun> runs;
    std::vector<TDiskRun> mapBlocks;
};

// Whether the volume's block at place is an indirect block of a file
// written in one run: its first entry the block right after it.
bool indirectAt(TComfortDataStream& stream, const TBlockMapGeometry& geometry, int64_t place) {
    uint8_t entry[4] = {};
    return stream.Seek(place, TSeekOrigin::soBeginning) == place && stream.Read(4, entry) == 4 &&
           GetLE32(entry) ==
               static_cast<uint32_t>((place - geometry.volumeOffset) / geometry.blockSize + 1);
}

}  // namespace

bool TRawAnalyser::zerosOnDisk(int64_t from, int64_t to) {
    std::vector<uint8_t> bytes(static_cast<size_t>(std::max<int64_t>(to - from, 0)));
    const auto count = static_cast<int32_t>(bytes.size());
    return stream_->Seek(from, TSeekOrigin::soBeginning) == from &&
           stream_->Read(count, bytes.data()) == count &&
           std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

std::optional<TFileLayout> TRawAnalyser::layoutWithHoles(const TAnalyseResult& result,
                                                         const TBlockMapGeometry& geometry,
                                                         TDirectHoles holes, int64_t& length) {
    TStreamAnalyser* analyser = result.analyser;
    const int64_t blockSize = geometry.blockSize;
    const int64_t diskSize = stream_->Size();
    const int64_t after = result.start + holes.at * blockSize;
    // Where the file's indirect block follows its direct blocks, its map
    // tells the rest; a file of 12 blocks at most has none.
    const bool mapped = indirectAt(*stream_, geometry,
                                   after + (kDirectBlocks - holes.at - holes.blocks) * blockSize);
    std::vector<TDiskRun> runs;
    if (mapped) {
        const int64_t farthest = std::min(diskSize - 1, result.start + analyser->MaxStreamSize - 1);
        runs = carvedFileRuns(*stream_, geometry, result.start, farthest, true, holes);
    } else {
        const int64_t most =
            std::min((kDirectBlocks - holes.at - holes.blocks) * blockSize, diskSize - after);
        runs = {{result.start, holes.at * blockSize},
                {kHoleRun, holes.blocks * blockSize},
                {after, most}};
    }
    TRunsDataStream file(stream_.get(), runs);
    TComfortDataStream bytes(&file);
    bytes.Seek(result.start, TSeekOrigin::soBeginning);
    TAnalyseResult again;
    if (!analyser->Analyse(bytes, again) || again.IsMinimumStop || again.stop == 0 ||
        !again.Broken.empty() || again.start != result.start || again.MimeType != result.MimeType ||
        again.stop - result.start + 1 <= (holes.at + holes.blocks) * blockSize) {
        return std::nullopt;
    }
    length = again.stop - result.start + 1;
    TFileLayout layout;
    if (mapped) {
        layout = carvedFileLayout(*stream_, geometry, result.start, again.stop, false, holes);
        if (!layout.doubt.empty()) {
            return std::nullopt;
        }
    } else {
        runs.back().length = length - (holes.at + holes.blocks) * blockSize;
        layout.runs = std::move(runs);
    }
    TRunBytes joined(*stream_, layout.runs);
    if (!analyser->StructureHolds(joined, again)) {
        return std::nullopt;
    }
    return layout;
}

bool TRawAnalyser::holesInside(TAnalyseResult& result, const TBlockMapGeometry& geometry,
                               std::vector<TDiskRun>& runs, std::vector<TDiskRun>& mapBlocks) {
    TStreamAnalyser* analyser = result.analyser;
    const int64_t blockSize = geometry.blockSize;
    if (analyser == nullptr || analyser->JoinsPieces() != TPieces::StatedLength ||
        (result.start - geometry.volumeOffset) % blockSize != 0 ||
        result.getSize() > kDirectBlocks * blockSize) {
        return false;
    }
    TRunBytes asItLies(*stream_, {{result.start, result.getSize()}});
    if (analyser->StructureHolds(asItLies, result)) {
        return false;
    }
    // Every place and length the holes may have among the direct blocks,
    // the file walked again with zeros there.
    std::vector<TPlacing> found;
    for (int64_t blocks = 1; blocks < kDirectBlocks - 1; ++blocks) {
        for (int64_t at = 1; at + blocks <= kDirectBlocks; ++at) {
            const int64_t after = result.start + at * blockSize;
            if (after >= stream_->Size()) {
                break;
            }
            int64_t length = 0;
            std::optional<TFileLayout> layout =
                layoutWithHoles(result, geometry, {at, blocks}, length);
            if (!layout) {
                continue;
            }
            const bool beside = zerosOnDisk(after - 1, after) || zerosOnDisk(after, after + 1);
            const auto same = std::find_if(found.begin(), found.end(), [&](const TPlacing& p) {
                return p.holes.blocks == blocks && p.length == length &&
                       zerosOnDisk(result.start + p.holes.at * blockSize, after);
            });
            if (same != found.end()) {
                same->besideZeros = same->besideZeros || beside;
            } else {
                found.push_back({{at, blocks},
                                 length,
                                 beside,
                                 std::move(layout->runs),
                                 std::move(layout->mapBlocks)});
            }
        }
    }
    // Of several, the one beside zeros, where there is one only.
    if (found.size() > 1) {
        std::erase_if(found, [](const TPlacing& p) { return !p.besideZeros; });
    }
    if (found.size() != 1) {
        Log(TLogLevel::DEBUG, "%s at %d: holes at %d places would make it hold", result.MimeType,
            result.start, static_cast<int64_t>(found.size()));
        return false;
    }
    TPlacing& placing = found.front();
    const int64_t at = placing.holes.at * blockSize;
    const int64_t zeros = placing.holes.blocks * blockSize;
    runs = std::move(placing.runs);
    mapBlocks = std::move(placing.mapBlocks);
    result.stop = result.start + placing.length - 1;
    result.Broken = Format(
        "its bytes %d to %d are not on the ext2/3 volume, which leaves blocks of zeros unwritten: "
        "they are saved as zeros there, where its structure holds with them",
        at, at + zeros - 1);
    Log(TLogLevel::INFO, "%s at %d: %d bytes of zeros put back at byte %d", result.MimeType,
        result.start, zeros, at);
    return true;
}

}  // namespace kv

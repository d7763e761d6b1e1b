// Small files on an ext2/3 volume with blocks of zeros inside them: mke2fs -d
// and sparse copies leave such blocks unwritten (holes), so on the disk the
// file's block after them follows the one before. A file of 12 blocks at most
// keeps no block map among its data to tell it, and its inode is gone: read as
// it lies, its bytes after the holes come too early, and its boxes or chunks
// after them lead into other bytes.
#include <algorithm>
#include <vector>

#include "carving/datastream.h"
#include "carving/pieces.h"
#include "carving/rawanalyser.h"
#include "carving/runsdatastream.h"
#include "foundation/format.h"
#include "foundation/logging.h"

namespace kv {

namespace {

constexpr int64_t kDirectBlocks = 12;

// Where holes put back make the file's structure hold: after its first at
// blocks, a run of them; placings that differ only by zeros on the disk
// give the same bytes and are one.
struct THoles {
    int64_t at = 0;      // the file's blocks before them
    int64_t blocks = 0;  // how many
    int64_t length = 0;  // the file's length with them
    // Zeros lie on the disk right before or after them, as a block of zeros
    // mostly lies among others (padding, the rest of a preview's box).
    bool besideZeros = false;
};

}  // namespace

bool TRawAnalyser::zerosOnDisk(int64_t from, int64_t to) {
    std::vector<uint8_t> bytes(static_cast<size_t>(std::max<int64_t>(to - from, 0)));
    const auto count = static_cast<int32_t>(bytes.size());
    return stream_->Seek(from, TSeekOrigin::soBeginning) == from &&
           stream_->Read(count, bytes.data()) == count &&
           std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

bool TRawAnalyser::holesInside(TAnalyseResult& result, const TBlockMapGeometry& geometry,
                               std::vector<TDiskRun>& runs) {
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
    // Every place and length the holes may have in a file of no more than
    // 12 blocks, the file walked again with zeros there.
    const int64_t diskSize = stream_->Size();
    std::vector<THoles> found;
    for (int64_t blocks = 1; blocks < kDirectBlocks - 1; ++blocks) {
        for (int64_t at = 1; at + blocks < kDirectBlocks; ++at) {
            const int64_t after = result.start + at * blockSize;
            const int64_t most =
                std::min((kDirectBlocks - at - blocks) * blockSize, diskSize - after);
            if (most <= 0) {
                break;
            }
            std::vector<TDiskRun> trial = {
                {result.start, at * blockSize}, {kHoleRun, blocks * blockSize}, {after, most}};
            TRunsDataStream file(stream_.get(), trial);
            TComfortDataStream bytes(&file);
            bytes.Seek(result.start, TSeekOrigin::soBeginning);
            TAnalyseResult again;
            if (!analyser->Analyse(bytes, again) || again.IsMinimumStop || again.stop == 0 ||
                !again.Broken.empty() || again.start != result.start ||
                again.MimeType != result.MimeType ||
                again.stop - result.start + 1 <= (at + blocks) * blockSize) {
                continue;
            }
            const int64_t length = again.stop - result.start + 1;
            trial.back().length = length - (at + blocks) * blockSize;
            TRunBytes joined(*stream_, trial);
            if (!analyser->StructureHolds(joined, again)) {
                continue;
            }
            const bool beside = zerosOnDisk(after - 1, after) || zerosOnDisk(after, after + 1);
            const auto same = std::find_if(found.begin(), found.end(), [&](const THoles& holes) {
                return holes.blocks == blocks && holes.length == length &&
                       zerosOnDisk(result.start + holes.at * blockSize, after);
            });
            if (same != found.end()) {
                same->besideZeros = same->besideZeros || beside;
            } else {
                found.push_back({at, blocks, length, beside});
            }
        }
    }
    // Of several, the one beside zeros, where there is one only.
    if (found.size() > 1) {
        std::erase_if(found, [](const THoles& holes) { return !holes.besideZeros; });
    }
    if (found.size() != 1) {
        Log(TLogLevel::DEBUG, "%s at %d: holes at %d places would make it hold", result.MimeType,
            result.start, static_cast<int64_t>(found.size()));
        return false;
    }
    const int64_t at = found.front().at * blockSize;
    const int64_t zeros = found.front().blocks * blockSize;
    const int64_t length = found.front().length;
    runs = {{result.start, at}, {kHoleRun, zeros}, {result.start + at, length - at - zeros}};
    result.stop = result.start + length - 1;
    result.Broken = Format(
        "its bytes %d to %d are not on the ext2/3 volume, which leaves blocks of zeros unwritten: "
        "they are saved as zeros there, where its structure holds with them",
        at, at + zeros - 1);
    Log(TLogLevel::INFO, "%s at %d: %d bytes of zeros put back at byte %d", result.MimeType,
        result.start, zeros, at);
    return true;
}

}  // namespace kv

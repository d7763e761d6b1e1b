// Which files a detection lies inside: the furthest end of the files each
// analyser carved (its cover), the files still open that a detection would
// end, and the files found whole or of a stated length. A detection inside
// them is often the file's own bytes, not a file of its own.
#include <cstdint>
#include <memory>
#include <utility>

#include "carving/rawanalyser.h"
#include "carving/runsdatastream.h"
#include "foundation/generalutils.h"

namespace kv {

bool TRawAnalyser::TryCandidate(size_t index, const TScanBlock& block, const uint8_t* window) {
    const TCover& cover = covers_[index];
    if (cover.covers(block.ScanDiskOfs) &&
        analysers_[index]->ContinuesOwnFile(cover.mimeType, window, block.ScanDiskOfs)) {
        return false;
    }
    if (analysers_[index]->YieldsToOtherFiles() &&
        insideOtherFile(index, block.ScanDiskOfs, window)) {
        return false;
    }
    return TryAnalyser(index, block);
}

bool TRawAnalyser::insideOtherFile(size_t index, int64_t offset, const uint8_t* window) {
    // A broken file whose end reaches a few bytes into this block, where
    // other bytes follow in the sector, likely lost its last bytes to the
    // file that begins here (a trailer read from the next file's first
    // bytes); where zeros follow, the bytes are its own.
    static constexpr size_t kSector = 512;
    const auto grazed = [offset, window](const TCover& cover) {
        const auto reach = static_cast<size_t>(cover.stop - offset + 1);
        return cover.grazes(offset) && window != nullptr &&
               !IsFilledWith(window + reach, kSector - reach, 0);
    };
    for (size_t i = 0; i < covers_.size(); ++i) {
        if (i != index && covers_[i].covers(offset) && !grazed(covers_[i])) {
            return true;
        }
    }
    const TStreamAnalyser* own = analysers_[index].get();
    // An open file that a detection here would end, whose analyser has not
    // seen it end. A file that has ended before one block has ended before
    // every later one: its analyser is not asked again.
    const auto readOn = [&](const TAnalyseResult& open) {
        if (open.analyser == nullptr || open.analyser == own ||
            (open.stop != 0 && !(open.IsMinimumStop && open.stop < offset)) ||
            (ended_.analyser == open.analyser && ended_.start == open.start)) {
            return false;
        }
        if (open.analyser->StillInside(*stream_, open, offset)) {
            return true;
        }
        ended_ = {open.analyser, open.start};
        return false;
    };
    if (LastResult && readOn(*LastResult)) {
        return true;
    }
    for (const auto& [minimum, open] : waiting_) {
        if (minimum >= offset) {
            break;
        }
        if (readOn(*open)) {
            return true;
        }
    }
    return false;
}

bool TRawAnalyser::insideWholeFile(int64_t offset) {
    if (wholeRanges_.covers(offset)) {
        return true;
    }
    // Files of a stated length still waiting for their completion. Every one
    // is asked: on an ext2/3 volume one may reach past its stop (the key).
    const auto stated = [this, offset](const TAnalyseResult& file) {
        return file.stop != 0 && !file.IsMinimumStop && file.start < offset &&
               statedFileHolds(file, offset);
    };
    for (const auto& [stop, file] : waiting_) {
        if (stated(*file)) {
            return true;
        }
    }
    return LastResult && stated(*LastResult);
}

void TRawAnalyser::noteCover(size_t index, const TAnalyseResult& result,
                             std::shared_ptr<const TRunsDataStream> runs, int64_t stop) {
    TCover& cover = covers_[index];
    stop = stop >= 0 ? stop : result.stop;
    if (stop > cover.stop) {
        cover.stop = stop;
        cover.mimeType = result.MimeType;
        cover.runs = result.IsMinimumStop ? nullptr : std::move(runs);
        cover.broken = !result.Broken.empty();
    }
}

}  // namespace kv

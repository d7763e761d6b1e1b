/*
 * Decides from the outcome of a file's reads whether a save must stop because its medium no longer
 * answers. The save's params carry the row of files of which nothing was read, and the first block
 * known unread in it. The third such file prompts test reads on the innermost disk; a medium
 * already gone stops the save without them.
 */
#include "engine/savemedium.h"

#include <cstdint>
#include <vector>

#include "engine/scanreads.h"
#include "foundation/format.h"
#include "foundation/logging.h"

namespace kv {

namespace {

// Files in a row of which nothing could be read before the save asks
// whether the medium still answers at all.
constexpr int32_t kAskAfterUnreadFiles = 3;

}  // namespace

int64_t FirstUnreadBlock(const TDisk& disk) {
    const TReadDoubts& doubts = disk.lastReadDoubts();
    return doubts.empty() ? -1 : static_cast<int64_t>(doubts.front().firstBlock);
}

bool MediumAnswers(TDisk& outer) {
    TDisk& disk = *outer.getInnermostDisk();
    const uint64_t count = disk.getBlockCount();
    if (count == 0) {
        return false;
    }
    std::vector<uint8_t> buffer(disk.getBlockSize());
    // Of 100 blocks this tries 0, 50 and 99; one whole read is enough.
    for (const uint64_t block : {uint64_t{0}, count / 2, count - 1}) {
        if (disk.readBlocks(1, buffer.data(), block) && disk.lastReadWasWhole()) {
            return true;
        }
        if (MediumGone(&disk)) {
            return false;
        }
    }
    return false;
}

bool SaveMediumStopped(TSaveParams& params, TDisk* disk, bool readFailed, bool nothingRead) {
    const bool gone = disk != nullptr && readFailed && MediumGone(disk);
    // A failed file that was read in part also ends the row, unless the medium is gone.
    if (disk == nullptr || !readFailed || (!nothingRead && !gone)) {
        params.UnreadFilesInRow = 0;
        params.UnreadRowFirstBlock = -1;
        return false;
    }
    // If the row's first file gave no block (-1), a later one may still supply it.
    if (params.UnreadFilesInRow++ == 0 || params.UnreadRowFirstBlock < 0) {
        params.UnreadRowFirstBlock = FirstUnreadBlock(*disk);
    }
    if (!gone) {
        if (params.UnreadFilesInRow < kAskAfterUnreadFiles) {
            return false;
        }
        if (MediumAnswers(*disk)) {
            // Three more unread files must follow before the medium is tested again.
            params.UnreadFilesInRow = 0;
            params.UnreadRowFirstBlock = -1;
            return false;
        }
    }
    params.MediumStopped = true;
    params.MediumStoppedAt = params.UnreadRowFirstBlock;
    globalLogger().LogFmt(
        TLogLevel::ERROR, "the medium stopped answering at block %d (%s); the save stops there",
        params.MediumStoppedAt,
        gone ? std::string("it is gone")
             : Format("nothing of %d files in a row could be read, nor its first, middle or "
                      "last block",
                      params.UnreadFilesInRow));
    return true;
}

}  // namespace kv

/*
 * Folds the doubts of a read into one phrase; both entry points hand their ranges to the same
 * template, so a stored doubt list and a disk's last read are worded alike.
 */
#include "engine/doubtedplace.h"

#include "disks/disks.h"

namespace kv {

namespace {

template <typename Doubts>
std::string wordsFor(const Doubts& doubts) {
    bool doubted = false;
    for (const auto& d : doubts) {
        if (d.bytes == TDisk::kZerosPhrase) {
            continue;
        }
        if (d.bytes.find("parity") != std::string::npos) {
            return "where the set's parity does not hold";
        }
        // Held until the loop ends, as a later range may speak of parity, which takes precedence.
        doubted = true;
    }
    return doubted ? "on a member that may not belong to the set" : std::string();
}

}  // namespace

std::string DoubtedPlaceWords(const TByteDoubts& doubts) {
    return wordsFor(doubts.ranges());
}

std::string LastReadDoubtWords(const TDisk& disk) {
    if (disk.lastReadWasClean() || !disk.lastReadWasWhole()) {
        return std::string();
    }
    return wordsFor(disk.lastReadDoubts());
}

}  // namespace kv

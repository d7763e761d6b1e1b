#include "engine/scanreads.h"

#include <algorithm>
#include <iterator>

namespace kv {

bool TScanReadWatch::noteRead(uint64_t first, uint64_t count, const TReadDoubts& doubts,
                              const std::function<bool()>& gone) {
    uint64_t unread = 0;
    for (const TReadDoubt& d : doubts) {
        const uint64_t from = std::max(d.firstBlock, first);
        const uint64_t to = std::min(d.firstBlock + d.blockCount, first + count);
        if (to > from) {
            unread += to - from;
            addUnread(static_cast<int64_t>(from), static_cast<int64_t>(to));
        }
    }
    if (unread == 0) {
        failedRun_ = 0;
        return false;
    }
    const bool isGone = gone();
    if (unread < count && !isGone) {
        failedRun_ = 0;
        return false;
    }
    if (failedRun_++ == 0) {
        runFirst_ = static_cast<int64_t>(first);
    }
    if (isGone || failedRun_ >= kStopAfterFailedBlocks) {
        stoppedAt_ = runFirst_;
        return true;
    }
    return false;
}

void TScanReadWatch::resume() {
    stoppedAt_ = -1;
    failedRun_ = 0;
    runFirst_ = -1;
}

TScanUnread TScanReadWatch::finish(int64_t rangeFirst, int64_t rangeEnd,
                                   const TBadBlockMan* badBlocks) {
    if (stoppedAt_ >= 0) {
        addUnread(stoppedAt_, rangeEnd);
    }
    const int count = badBlocks != nullptr ? badBlocks->getCount() : 0;
    for (int i = 0; i < count; ++i) {
        const TBadBlockEntry* entry = badBlocks->getEntry(i);
        const int64_t from = std::max<int64_t>(entry->fromBlock, rangeFirst);
        const int64_t to = std::min<int64_t>(entry->toBlock + 1, rangeEnd);
        if (to > from) {
            addUnread(from, to);
        }
    }
    TScanUnread result;
    result.stoppedAt = stoppedAt_;
    for (const auto& [from, to] : unread_) {
        result.sectors += to - from;
    }
    return result;
}

void TScanReadWatch::addUnread(int64_t from, int64_t to) {
    if (to <= from) {
        return;
    }
    // Merge with every range that overlaps or touches [from, to).
    auto it = unread_.upper_bound(from);
    if (it != unread_.begin() && std::prev(it)->second >= from) {
        --it;
    }
    while (it != unread_.end() && it->first <= to) {
        from = std::min(from, it->first);
        to = std::max(to, it->second);
        it = unread_.erase(it);
    }
    unread_.emplace(from, to);
}

bool MediumGone(TDisk* disk) {
    for (TDisk* d = disk; d != nullptr; d = d->parentDisk()) {
        d = d->getInnermostDisk();
        if (d->mediumGone()) {
            return true;
        }
    }
    return false;
}

}  // namespace kv

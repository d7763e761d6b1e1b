// A found file whose bytes lie further on than the scan's read cache
// reaches is told to the engine (and so saved, in a scan that saves) once
// the scan has read them.
#include <algorithm>
#include <limits>

#include "carving/rawanalyser.h"

namespace kv {

namespace {

// The bytes of the runs (sorted by place, apart) in [from, to); sums:
// each run's length added up to its end.
int64_t bytesWithin(const std::vector<TDiskRun>& runs, const std::vector<int64_t>& sums,
                    int64_t from, int64_t to) {
    const auto first = std::partition_point(
        runs.begin(), runs.end(), [from](const TDiskRun& r) { return r.start + r.length <= from; });
    const auto last =
        std::partition_point(first, runs.end(), [to](const TDiskRun& r) { return r.start < to; });
    if (first == last) {
        return 0;
    }
    const auto i = static_cast<size_t>(first - runs.begin());
    const auto j = static_cast<size_t>(last - runs.begin());
    int64_t bytes = sums[j - 1] - (i > 0 ? sums[i - 1] : 0);
    bytes -= std::max<int64_t>(0, from - first->start);
    const TDiskRun& end = runs[j - 1];
    bytes -= std::max<int64_t>(0, end.start + end.length - to);
    return bytes;
}

}  // namespace

int64_t TRawAnalyser::saveDue(std::vector<TDiskRun> runs) const {
    // The cache holds about half its size of what the scan read last, and
    // what is read up to as far ahead stays there until the scan passes
    // it: a save at scan place P reads the bytes in [P - reach, P + reach)
    // from the disk once. Any other byte is read twice, by the save and by
    // the scan, whichever comes first.
    const int64_t reach = deferReach_;
    if (reach <= 0) {
        return scanAt_;
    }
    std::erase_if(runs, [](const TDiskRun& r) { return r.hole() || r.length <= 0; });
    std::sort(runs.begin(), runs.end(),
              [](const TDiskRun& a, const TDiskRun& b) { return a.start < b.start; });
    if (runs.empty() || runs.back().start + runs.back().length <= scanAt_ + reach) {
        return scanAt_;
    }
    std::vector<int64_t> sums;
    sums.reserve(runs.size());
    int64_t total = 0;
    for (const TDiskRun& r : runs) {
        sums.push_back(total += r.length);
    }
    const auto within = [&](int64_t place) {
        return bytesWithin(runs, sums, place - reach, place + reach);
    };
    int64_t best = scanAt_;
    int64_t most = within(scanAt_);
    // The best places lie where a run's end comes into the window.
    for (const TDiskRun& r : runs) {
        const int64_t place = r.start + r.length - reach;
        if (place <= best) {
            continue;
        }
        const int64_t bytes = within(place);
        if (bytes > most) {
            best = place;
            most = bytes;
        }
    }
    // Held where that reads a few blocks more from the cache.
    return most - within(scanAt_) >= MinHeldGain ? best : scanAt_;
}

void TRawAnalyser::foundWithSpool(TRawVolumeItem* item) {
    // A save while the scan goes on reads the item's bytes now: those the
    // spool holds come from there. None later: the spool moves on.
    const TSpoolReads spooled(spool_.get());
    OnItemFound(this, item);
}

void TRawAnalyser::announce(TRawVolumeItem* item, const std::vector<TDiskRun>& runs) {
    if (!OnItemFound) {
        return;
    }
    const int64_t due = saveDue(runs);
    if (due <= scanAt_) {
        if (heldTextCheck_ != nullptr) {
            checkHeldText(*item, *heldTextCheck_, heldTextBlock_);
        }
        foundWithSpool(item);
        return;
    }
    held_.emplace(due, THeld{item, addingMapped_, heldTextCheck_, heldTextBlock_});
}

void TRawAnalyser::announceHeld(int64_t offset) {
    while (!held_.empty() && held_.begin()->first <= offset) {
        const THeld held = held_.begin()->second;
        held_.erase(held_.begin());
        const bool adding = std::exchange(addingMapped_, held.mapped);
        if (held.textCheck != nullptr) {
            checkHeldText(*held.item, *held.textCheck, held.textCheckBlock);
        }
        foundWithSpool(held.item);
        addingMapped_ = adding;
    }
}

}  // namespace kv

/*
 * Keeps a list of byte ranges in doubt and turns it into one text for the user. The ranges stay in
 * the order they arrived, not by offset: a new one is dropped as a repeat, joined to the last one
 * or appended, and ranges added from another list take the same path. The text is built without
 * changing the list, by gathering ranges of one cause and sorting each group by offset.
 */
#include "engine/readdoubts.h"

#include <algorithm>
#include <utility>

#include "foundation/format.h"

namespace kv {

namespace {

// Ranges looked at for a repeat of a new one: reads go forward through a
// file, so a repeat is among the last few.
constexpr size_t kRepeatWindow = 8;

// Both texts must match, because describe() prints the reason and bytes of a group's first range
// for the whole group.
bool sameCause(const TByteDoubt& a, const TByteDoubt& b) {
    return a.reason == b.reason && a.bytes == b.bytes;
}

// "8 sectors could not be read", "1 sector could not be read"; a reason
// that stands for no sectors of the file's own (a map that could not be
// read) as it is.
std::string countedReason(int64_t sectors, const std::string& reason) {
    if (sectors == 0) {
        return reason;
    }
    static const std::string kPlural = "sectors ";
    if (sectors == 1 && reason.compare(0, kPlural.size(), kPlural) == 0) {
        return "1 sector " + reason.substr(kPlural.size());
    }
    return std::to_string(sectors) + " " + reason;
}

std::string sectorCount(int64_t sectors) {
    return sectors == 1 ? std::string("1 sector") : std::to_string(sectors) + " sectors";
}

}  // namespace

void TByteDoubts::add(const TByteDoubt& doubt) {
    if (doubt.length <= 0) {
        return;
    }
    // The sizes are unsigned, so with fewer than 8 ranges the subtraction would wrap; the search
    // then starts at 0.
    const size_t from = ranges_.size() > kRepeatWindow ? ranges_.size() - kRepeatWindow : 0;
    for (size_t i = from; i < ranges_.size(); ++i) {
        const TByteDoubt& held = ranges_[i];
        if (sameCause(held, doubt) && held.offset <= doubt.offset && doubt.end() <= held.end()) {
            return;
        }
    }
    if (!ranges_.empty()) {
        TByteDoubt& last = ranges_.back();
        // A range starting before the last one is appended instead. The loop above has already
        // returned for one lying inside the last, so added is above 0 here.
        if (sameCause(last, doubt) && doubt.offset >= last.offset && doubt.offset <= last.end()) {
            // Continues the last range, or reaches past it: only the part
            // past it adds sectors.
            const int64_t added = doubt.end() - last.end();
            // An overlap adds its share of sectors, rounded up: with 0-4095 held, 4096 bytes of 8
            // sectors at offset 100 have added = 100, and (800 + 4095) / 4096 gives 1.
            last.sectors += doubt.offset == last.end()
                                ? doubt.sectors
                                : (doubt.sectors * added + doubt.length - 1) / doubt.length;
            last.length = doubt.end() - last.offset;
            return;
        }
    }
    ranges_.push_back(doubt);
}

void TByteDoubts::addAll(const TByteDoubts& other, int64_t shift) {
    for (TByteDoubt d : other.ranges_) {
        d.offset += shift;
        add(d);
    }
}

int64_t TByteDoubts::lengthWhose(const std::string& bytes) const {
    int64_t length = 0;
    for (const TByteDoubt& d : ranges_) {
        length += d.bytes == bytes ? d.length : 0;
    }
    return length;
}

void TByteDoubts::cutAt(int64_t limit) {
    std::vector<TByteDoubt> kept;
    for (TByteDoubt d : ranges_) {
        if (d.offset >= limit) {
            continue;
        }
        if (d.end() > limit) {
            const int64_t length = limit - d.offset;
            // Zero stays zero, since countedReason() prints such a reason without a number.
            // Otherwise the share is rounded up: 4096 bytes of 8 sectors cut to 904 give 2. The
            // old length is the divisor, so it is replaced only afterwards.
            d.sectors = d.sectors == 0
                            ? 0
                            : std::max<int64_t>((d.sectors * length + d.length - 1) / d.length, 1);
            d.length = length;
        }
        kept.push_back(std::move(d));
    }
    ranges_ = std::move(kept);
}

std::string TByteDoubts::describe() const {
    constexpr size_t kShown = 3;
    std::string text;
    std::vector<bool> told(ranges_.size(), false);
    for (size_t i = 0; i < ranges_.size(); ++i) {
        if (told[i]) {
            continue;
        }
        std::vector<const TByteDoubt*> group;
        for (size_t j = i; j < ranges_.size(); ++j) {
            if (!told[j] && sameCause(ranges_[i], ranges_[j])) {
                told[j] = true;
                group.push_back(&ranges_[j]);
            }
        }
        // Only the places within a clause are sorted; the clauses keep the order in which their
        // causes were first met.
        std::stable_sort(group.begin(), group.end(), [](const TByteDoubt* a, const TByteDoubt* b) {
            return a->offset < b->offset;
        });
        int64_t sectors = 0;
        int64_t hiddenSectors = 0;
        std::string places;
        for (size_t k = 0; k < group.size(); ++k) {
            sectors += group[k]->sectors;
            if (k < kShown) {
                // The printed end is inclusive: offset 0 with length 512 reads 0-511.
                places +=
                    (k == 0 ? "" : ", ") + Format("%d-%d", group[k]->offset, group[k]->end() - 1);
            } else {
                // These sectors are also in the clause's total; with five ranges, the last two are
                // summed here.
                hiddenSectors += group[k]->sectors;
            }
        }
        if (group.size() > kShown) {
            const size_t more = group.size() - kShown;
            places += Format(" and %d more %s (%s)", more, more == 1 ? "range" : "ranges",
                             sectorCount(hiddenSectors));
        }
        if (!text.empty()) {
            text += "; ";
        }
        text += countedReason(sectors, ranges_[i].reason) + ": bytes " + places + " " +
                ranges_[i].bytes;
    }
    return text;
}

}  // namespace kv

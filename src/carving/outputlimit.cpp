/*
 * Keeps one scan's output budget: reset sets it from the scanned size, and take spends from it or
 * counts a refusal.
 */
#include "carving/outputlimit.h"

#include <algorithm>
#include <limits>

namespace kv {

void TCarvedOutputLimit::reset(int64_t scannedBytes) {
    const int64_t scanned = std::max<int64_t>(scannedBytes, 0);
    limit_ = scanned > std::numeric_limits<int64_t>::max() / Factor
                 ? std::numeric_limits<int64_t>::max()
                 : scanned * Factor;
    carved_ = 0;
    leftOutFiles_ = 0;
    leftOutBytes_ = 0;
}

bool TCarvedOutputLimit::take(int64_t size) {
    // Compared by subtraction, as carved_ + size could overflow when limit_ is the largest value.
    if (size > limit_ - carved_) {
        ++leftOutFiles_;
        leftOutBytes_ += size;
        return false;
    }
    carved_ += size;
    return true;
}

}  // namespace kv

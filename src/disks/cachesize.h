// A read cache's size for the run of one operation.
#pragma once

#include <cstdint>

#include "disks/disks.h"

namespace kv {

// Gives a cache at least a size for the life of the object (an operation
// whose working set is larger than the configured cache: a save, a carving
// scan) and its old size back afterwards. A nil cache is left alone.
class TCacheSizeAtLeast {
public:
    TCacheSizeAtLeast(TCachedDisk* cache, uint64_t size) : cache_(cache) {
        if (cache_ == nullptr) {
            return;
        }
        oldSize_ = cache_->cacheSize();
        if (oldSize_ < size) {
            cache_->setCacheSize(size);
        } else {
            cache_ = nullptr;
        }
    }
    ~TCacheSizeAtLeast() {
        if (cache_ != nullptr) {
            cache_->setCacheSize(oldSize_);
        }
    }
    TCacheSizeAtLeast(const TCacheSizeAtLeast&) = delete;
    TCacheSizeAtLeast& operator=(const TCacheSizeAtLeast&) = delete;

private:
    TCachedDisk* cache_;
    uint64_t oldSize_ = 0;
};

}  // namespace kv

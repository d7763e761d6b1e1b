/*
 * Keeps the finished pictures, one slot per item with most of them empty, and the list of indexes
 * still to be made. CacheOrder names the filled slots: a read moves its index towards the back,
 * and a store evicts the index at the front. Nothing here locks, so ThumbLock and QueueLock must
 * be held around the calls.
 */
#include "views/thumbcache.h"

#include <algorithm>

namespace kv {

void TThumbCache::reset(int32_t count) {
    Thumbnails.assign(static_cast<size_t>(std::max(count, 0)), nullptr);
    CacheOrder.fill(-1);
}

TThumbPicture TThumbCache::get(int32_t index) {
    if (index < 0 || index >= count() || !Thumbnails[static_cast<size_t>(index)]) {
        return nullptr;
    }
    updateCacheOrder(index, index);
    return Thumbnails[static_cast<size_t>(index)];
}

bool TThumbCache::store(int32_t index, TThumbPicture picture) {
    if (index < 0 || index >= count()) {
        return false;
    }
    // Evicting comes first because updateCacheOrder only writes into a free entry; with none left
    // the new index would go unrecorded and its picture could not be evicted.
    const int32_t victim = CacheOrder[0];
    if (victim != -1 && victim < count()) {
        Thumbnails[static_cast<size_t>(victim)].reset();
        updateCacheOrder(victim, -1);
    }
    if (Thumbnails[static_cast<size_t>(index)]) {
        Thumbnails[static_cast<size_t>(index)].reset();
        updateCacheOrder(index, -1);
    }
    Thumbnails[static_cast<size_t>(index)] = std::move(picture);
    updateCacheOrder(-1, index);
    return true;
}

// With entries 7, 3, 9, a read of 3 closes the gap to 7, 9, -1 and then fills the free entry: 7,
// 9, 3.
void TThumbCache::updateCacheOrder(int32_t removeIndex, int32_t insertIndex) {
    if (removeIndex != -1) {
        auto it = std::find(CacheOrder.begin(), CacheOrder.end(), removeIndex);
        if (it != CacheOrder.end()) {
            std::move(it + 1, CacheOrder.end(), it);
            CacheOrder.back() = -1;
        }
    }
    if (insertIndex != -1) {
        for (int i = ThumbCacheSize - 1; i >= 0; --i) {
            if (CacheOrder[static_cast<size_t>(i)] == -1) {
                CacheOrder[static_cast<size_t>(i)] = insertIndex;
                return;
            }
        }
    }
}

void TThumbRequestQueue::request(int32_t index) {
    // Removing first keeps each index queued once and moves a repeated request to the end, where
    // pop takes it next.
    remove(index);
    RequestQueue.push_back(index);
}

int32_t TThumbRequestQueue::pop() {
    if (RequestQueue.empty()) {
        return -1;
    }
    const int32_t index = RequestQueue.back();
    RequestQueue.pop_back();
    return index;
}

void TThumbRequestQueue::remove(int32_t index) {
    auto it = std::find(RequestQueue.begin(), RequestQueue.end(), index);
    if (it != RequestQueue.end()) {
        RequestQueue.erase(it);
    }
}

}  // namespace kv

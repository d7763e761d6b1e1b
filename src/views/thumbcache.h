// The thumbnail browser's memory: a cache of at most ThumbCacheSize
// thumbnails with the order in which they were used, and the queue of
// thumbnail requests that the collector thread serves newest first. Neither
// locks: the browser guards each with its own lock.
#pragma once

#include <QImage>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace kv {

constexpr int ThumbCacheSize = 200;

// Shared, so a painter keeps the picture it draws alive while the collector
// replaces or evicts it.
using TThumbPicture = std::shared_ptr<const QImage>;

class TThumbCache {
public:
    TThumbCache() { CacheOrder.fill(-1); }

    // count empty entries; every slot of the order free.
    void reset(int32_t count);
    int32_t count() const { return static_cast<int32_t>(Thumbnails.size()); }
    // The thumbnail (which becomes the newest in the order), or nil.
    TThumbPicture get(int32_t index);
    // False for an index outside the entries. When the order is full the
    // thumbnail in slot 0 is evicted first; a thumbnail the index already had
    // is replaced.
    bool store(int32_t index, TThumbPicture picture);
    const std::array<int32_t, ThumbCacheSize>& order() const { return CacheOrder; }

private:
    // Removes removeIndex's first occurrence (later slots move down, the last
    // becomes free), then puts insertIndex into the highest free slot.
    void updateCacheOrder(int32_t removeIndex, int32_t insertIndex);

    std::vector<TThumbPicture> Thumbnails;
    std::array<int32_t, ThumbCacheSize> CacheOrder{};
};

class TThumbRequestQueue {
public:
    // An index already queued moves to the end; otherwise it is appended.
    void request(int32_t index);
    // The newest request, -1 when empty.
    int32_t peek() const { return RequestQueue.empty() ? -1 : RequestQueue.back(); }
    // Removes and returns the newest request, -1 when empty.
    int32_t pop();
    // Removes the index wherever it stands.
    void remove(int32_t index);
    void clear() { RequestQueue.clear(); }
    const std::vector<int32_t>& entries() const { return RequestQueue; }

private:
    std::vector<int32_t> RequestQueue;
};

}  // namespace kv

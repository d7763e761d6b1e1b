// A byte vector whose resize leaves the new bytes as they come
// (TByteBuffer).
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace kv {

// Constructs elements without a value unless one is given: resize leaves
// the new ones unset, assign(n, value) and the rest set them as usual.
template <typename T>
class TUnsetAllocator : public std::allocator<T> {
public:
    template <typename U>
    struct rebind {
        using other = TUnsetAllocator<U>;
    };

    TUnsetAllocator() = default;
    template <typename U>
    explicit TUnsetAllocator(const TUnsetAllocator<U>& /*other*/) noexcept {}

    template <typename U>
    void construct(U* place) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(place)) U;
    }
    template <typename U, typename... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
};

// For a buffer that a read fills whole at once: clearing it first would
// write every byte twice (and a large one, fresh from the system, would be
// faulted in page by page only to be overwritten).
using TByteBuffer = std::vector<uint8_t, TUnsetAllocator<uint8_t>>;

}  // namespace kv

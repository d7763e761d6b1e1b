// Large files compared in place: mapped read-only rather than copied into
// buffers, which for images of tens of MiB cost more than the comparison.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kvtest {

// A file's bytes mapped read-only for the life of the object: a large image
// compared once costs no buffer to clear and no copy; empty when the file
// cannot be read.
class TMappedFile {
public:
    explicit TMappedFile(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return;
        }
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_size > 0) {
            void* map =
                ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
            if (map != MAP_FAILED) {
                data_ = static_cast<const uint8_t*>(map);
                size_ = static_cast<size_t>(st.st_size);
            }
        }
        ::close(fd);
    }
    ~TMappedFile() {
        if (data_ != nullptr) {
            ::munmap(const_cast<uint8_t*>(data_), size_);
        }
    }
    TMappedFile(const TMappedFile&) = delete;
    TMappedFile& operator=(const TMappedFile&) = delete;

    std::span<const uint8_t> bytes() const { return {data_, size_}; }

private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// Whether two files hold the same bytes (both readable, same size).
inline bool SameFileBytes(const std::string& a, const std::string& b) {
    const TMappedFile first(a);
    const TMappedFile second(b);
    const std::span<const uint8_t> x = first.bytes();
    const std::span<const uint8_t> y = second.bytes();
    return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size()) == 0);
}

// The first offset of from .. to-1 where a differs from b (bytes past b's
// end differ), or to. Compared a piece at a time by memcmp and byte by byte
// only inside a piece that differs, so that checks of images of tens of
// MiB need no optimised build.
inline uint64_t FirstDifference(std::span<const uint8_t> a, std::span<const uint8_t> b,
                                uint64_t from, uint64_t to) {
    constexpr uint64_t kPiece = 65536;
    const uint64_t common = std::min<uint64_t>({to, a.size(), b.size()});
    for (uint64_t at = from; at < common; at += kPiece) {
        const uint64_t n = std::min(kPiece, common - at);
        if (std::memcmp(a.data() + at, b.data() + at, n) == 0) {
            continue;
        }
        for (uint64_t i = at;; ++i) {
            if (a[i] != b[i]) {
                return i;
            }
        }
    }
    return std::max(from, common);
}

// The first offset of from .. to-1 where a is not zero, or to (past a's end
// counts as not zero).
inline uint64_t FirstNonZero(std::span<const uint8_t> a, uint64_t from, uint64_t to) {
    static const std::vector<uint8_t> zeros(65536, 0);
    const uint64_t end = std::min<uint64_t>(to, a.size());
    for (uint64_t at = from; at < end; at += zeros.size()) {
        const uint64_t n = std::min<uint64_t>(zeros.size(), end - at);
        if (std::memcmp(a.data() + at, zeros.data(), n) == 0) {
            continue;
        }
        for (uint64_t i = at;; ++i) {
            if (a[i] != 0) {
                return i;
            }
        }
    }
    return std::max(from, end);
}

// The first offset where written is not expected's byte, or not zero inside
// one of the ranges [first, end); written's size when every byte is.
inline uint64_t FirstUnlike(std::span<const uint8_t> written, std::span<const uint8_t> expected,
                            std::vector<std::pair<uint64_t, uint64_t>> zeros) {
    std::sort(zeros.begin(), zeros.end());
    const uint64_t size = written.size();
    uint64_t at = 0;
    for (const auto& [first, end] : zeros) {
        const uint64_t zerosFrom = std::min(std::max(first, at), size);
        const uint64_t before = FirstDifference(written, expected, at, zerosFrom);
        if (before < zerosFrom) {
            return before;
        }
        const uint64_t zerosEnd = std::min(std::max(end, zerosFrom), size);
        const uint64_t inside = FirstNonZero(written, zerosFrom, zerosEnd);
        if (inside < zerosEnd) {
            return inside;
        }
        at = std::max(at, zerosEnd);
    }
    return FirstDifference(written, expected, at, size);
}

}  // namespace kvtest

// Large files compared in place: mapped read-only rather than copied into
// buffers, which for images of tens of MiB cost more than the comparison.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>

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

}  // namespace kvtest

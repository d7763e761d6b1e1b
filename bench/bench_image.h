// The 1 GiB raw image the disk and scan benchmarks read: made once
// (KV_BENCH_IMAGE, or kv_bench_1g.img in the temporary folder) with real
// blocks, not holes, each carrying its number, and then read from the page
// cache.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace kvbench {

constexpr uint64_t kImageSize = 1ULL << 30;

inline const std::string& imagePath() {
    static const std::string path = [] {
        const char* env = std::getenv("KV_BENCH_IMAGE");
        std::string p = env && *env
                            ? env
                            : (std::filesystem::temp_directory_path() / "kv_bench_1g.img").string();
        std::error_code ec;
        if (std::filesystem::file_size(p, ec) != kImageSize) {
            const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0) {
                throw std::runtime_error("cannot create " + p);
            }
            std::vector<uint8_t> chunk(1 << 20);
            for (uint64_t ofs = 0; ofs < kImageSize; ofs += chunk.size()) {
                for (size_t i = 0; i < chunk.size(); i += 512) {
                    chunk[i] = static_cast<uint8_t>((ofs + i) >> 9);
                }
                if (::pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(ofs)) !=
                    static_cast<ssize_t>(chunk.size())) {
                    ::close(fd);
                    throw std::runtime_error("cannot write " + p);
                }
            }
            ::close(fd);
        }
        return p;
    }();
    return path;
}

}  // namespace kvbench

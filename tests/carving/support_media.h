// Helpers for the media-container analyser tests: a stream over bytes held in
// memory (zeros after them), one analyser call on it, and byte builders for
// hand-made containers (the big- and little-endian ones in support/append.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "carving/datastream.h"
#include "carving/streamanalyser.h"
#include "disks/disks.h"
#include "disks/support_disks.h"
#include "support/append.h"

namespace kvtest {

using TBytes = std::vector<uint8_t>;

// What one Analyse call answered.
struct TAnalysed {
    bool found = false;
    std::string MimeType;
    int64_t start = 0;
    int64_t stop = 0;
    bool minimum = false;
    std::string broken;  // why the file breaks off; empty when whole
};

// A disk of diskBytes (a multiple of 512) holding zeros and the planted bytes.
class TMediaDisk {
public:
    // Made empty and then given its zeros: the memory disk's own pattern,
    // written a byte at a time, would only be overwritten.
    explicit TMediaDisk(size_t diskBytes) : disk_(0) {
        disk_.setCount(diskBytes / 512);
        disk_.data.assign(diskBytes / 512 * 512, 0x00);
        cache_ = std::make_unique<kv::TCachedDisk>(&disk_, 65536, 0);
        EXPECT_TRUE(cache_->open(false));
        diskStream_ = std::make_unique<kv::TDiskDataStream>(cache_.get());
        stream_ = std::make_unique<kv::TComfortDataStream>(diskStream_.get());
    }

    void Put(size_t offset, const TBytes& bytes) {
        ASSERT_LE(offset + bytes.size(), disk_.data.size());
        std::memcpy(disk_.data.data() + offset, bytes.data(), bytes.size());
        cache_->invalidate();
    }

    // The analyser at offset; the stream must be little-endian afterwards.
    TAnalysed Analyse(kv::TStreamAnalyser& analyser, int64_t offset) {
        kv::TAnalyseResult result;
        stream_->SetPosition(offset);
        TAnalysed out;
        out.found = analyser.Analyse(*stream_, result);
        EXPECT_TRUE(stream_->isLittleEndian());
        if (out.found) {
            EXPECT_EQ(result.analyser, &analyser);
        }
        out.MimeType = result.MimeType;
        out.start = result.start;
        out.stop = result.stop;
        out.minimum = result.IsMinimumStop;
        out.broken = result.Broken;
        return out;
    }

    kv::TComfortDataStream& stream() { return *stream_; }
    // Sectors read from the disk, a sector read twice counted twice (the
    // cache holds 64 KiB).
    uint64_t sectorsRead() const {
        uint64_t sectors = 0;
        for (const TMemDisk::Call& read : disk_.reads) {
            sectors += read.count;
        }
        return sectors;
    }
    int64_t size() const { return static_cast<int64_t>(disk_.data.size()); }

private:
    TMemDisk disk_;
    std::unique_ptr<kv::TCachedDisk> cache_;
    std::unique_ptr<kv::TDiskDataStream> diskStream_;
    std::unique_ptr<kv::TComfortDataStream> stream_;
};

// Copied by memcpy: a range insert copies by memmove, which the sanitizer
// build does a byte at a time. (out and more may be the same vector.)
inline void Append(TBytes& out, const TBytes& more) {
    const size_t at = out.size();
    const size_t n = more.size();
    out.resize(at + n);
    if (n > 0) {
        std::memcpy(out.data() + at, more.data(), n);
    }
}
inline void AppendText(TBytes& out, const std::string& text) {
    out.insert(out.end(), text.begin(), text.end());
}
inline void AppendFill(TBytes& out, size_t count, uint8_t value) {
    out.insert(out.end(), count, value);
}

}  // namespace kvtest

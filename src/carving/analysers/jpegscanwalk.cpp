#include "carving/analysers/jpegscanwalk.h"

#include <algorithm>
#include <cstring>

#include "carving/datastream.h"

namespace kv {

namespace {

constexpr uint8_t kFF = 0xFF;
constexpr uint8_t kStuffed = 0x00;
constexpr uint8_t kFirstRestart = 0xD0;
constexpr uint8_t kLastRestart = 0xD7;
constexpr uint8_t kEndOfImage = 0xD9;
constexpr uint8_t kStartOfScan = 0xDA;
// More fill bytes than this are no fill before a marker but the picture's
// data broken off into a run of FF bytes (erased flash).
constexpr int64_t kMostFillBytes = 65536;
constexpr int32_t kBufferSize = 65536;

// The marker segments that may stand between the scans of a picture.
bool segmentBetweenScans(uint8_t code) {
    return code == 0xC4 /* DHT */ || code == 0xDB /* DQT */ || code == 0xDD /* DRI */ ||
           code == 0xFE /* COM */ || code == 0xDC /* DNL */ || code == kStartOfScan ||
           (code >= 0xE0 && code <= 0xEF) /* APPn */;
}

}  // namespace

// The stream's bytes by their place on the disk, read a buffer at a time.
class TJpegScanWalk::TReader {
public:
    explicit TReader(TComfortDataStream& stream) : stream_(stream), size_(stream.Size()) {}

    // The byte at pos; -1 past the disk's end or when it cannot be read.
    int32_t at(int64_t pos) {
        size_t n = 0;
        const uint8_t* bytes = from(pos, n);
        return n > 0 ? bytes[0] : -1;
    }
    // The bytes from pos on that the buffer holds (n of them; 0 at the end).
    const uint8_t* from(int64_t pos, size_t& n) {
        if (pos < first_ || pos >= first_ + static_cast<int64_t>(count_)) {
            fill(pos);
        }
        if (pos < first_ || pos >= first_ + static_cast<int64_t>(count_)) {
            n = 0;
            return nullptr;
        }
        const auto skip = static_cast<size_t>(pos - first_);
        n = count_ - skip;
        return buffer_.data() + skip;
    }
    int64_t size() const { return size_; }

private:
    void fill(int64_t pos) {
        first_ = pos;
        count_ = 0;
        if (pos < 0 || pos >= size_ || stream_.Seek(pos, TSeekOrigin::soBeginning) != pos) {
            return;
        }
        buffer_.resize(kBufferSize);
        const auto want = static_cast<int32_t>(std::min<int64_t>(kBufferSize, size_ - pos));
        count_ = static_cast<size_t>(std::max(stream_.Read(want, buffer_.data()), 0));
    }

    TComfortDataStream& stream_;
    int64_t size_;
    std::vector<uint8_t> buffer_;
    int64_t first_ = 0;
    size_t count_ = 0;
};

void TJpegScanWalk::reset() {
    crossings_.clear();
    ends_.clear();
    current_.clear();
}

const TJpegScanEnd* TJpegScanWalk::remembered(int64_t boundary, uint8_t restart) const {
    const auto it = crossings_.find(boundary);
    if (it == crossings_.end() || it->second.restart != restart) {
        return nullptr;
    }
    return &ends_[it->second.end];
}

void TJpegScanWalk::remember(const TJpegScanEnd& end) {
    if (current_.empty()) {
        return;
    }
    if (crossings_.size() + current_.size() > MaxRemembered) {
        crossings_.clear();
        ends_.clear();
    }
    ends_.push_back(end);
    for (const auto& [boundary, restart] : current_) {
        crossings_[boundary] = {restart, ends_.size() - 1};
    }
}

TJpegScanEnd TJpegScanWalk::walk(TComfortDataStream& stream, int64_t sos, int64_t limit) {
    const bool onDisk = stream.placesOnDisk();
    if (stream_ != &stream || !onDisk) {
        reset();
        stream_ = onDisk ? &stream : nullptr;
    }
    TReader reader(stream);
    current_.clear();
    const int64_t limitEnd = sos + std::max<int64_t>(limit, 0);
    TJpegScanEnd end = walkFrom(reader, sos, limitEnd);
    // A file's own bytes read as one stream: its positions are no places on
    // the disk to remember.
    if (!onDisk) {
        current_.clear();
        return end;
    }
    // An end set by the limit depends on where the walk began.
    if (end.kind != TJpegScanEnd::NotFound || end.at >= reader.size()) {
        remember(end);
    }
    current_.clear();
    return end;
}

TJpegScanEnd TJpegScanWalk::walkFrom(TReader& reader, int64_t sos, int64_t limitEnd) {
    const auto notFound = [&](int64_t at) {
        return TJpegScanEnd{TJpegScanEnd::NotFound, std::min(at, limitEnd)};
    };
    uint8_t restart = 0;
    // At a marker segment: FF, code, 16-bit length counting its own bytes.
    int64_t p = sos;
    const auto skipSegment = [&](int64_t marker, uint8_t code) {
        const int32_t high = reader.at(marker + 2);
        const int32_t low = reader.at(marker + 3);
        if (high < 0 || low < 0) {
            return int64_t{-1};
        }
        const int64_t length = (high << 8) | low;
        if (length < 2) {
            return int64_t{-2};
        }
        if (code == kStartOfScan) {
            restart = 0;
        }
        return marker + 2 + length;
    };
    p = skipSegment(p, kStartOfScan);
    if (p < 0) {
        return notFound(sos);
    }
    for (;;) {
        if (p >= limitEnd) {
            return notFound(p);
        }
        size_t n = 0;
        const uint8_t* bytes = reader.from(p, n);
        if (n == 0) {
            return notFound(p);
        }
        n = std::min<size_t>(n, static_cast<size_t>(limitEnd - p));
        const auto* ff = static_cast<const uint8_t*>(std::memchr(bytes, kFF, n));
        const int64_t plain = p + (ff != nullptr ? ff - bytes : static_cast<int64_t>(n));
        // Every boundary in [p, plain] is crossed in entropy data, in this
        // restart state.
        for (int64_t boundary = (p + Stride - 1) / Stride * Stride; boundary <= plain;
             boundary += Stride) {
            if (const TJpegScanEnd* known = remembered(boundary, restart)) {
                return known->at < limitEnd ? *known : notFound(limitEnd);
            }
            current_.emplace_back(boundary, restart);
        }
        p = plain;
        if (ff == nullptr) {
            continue;
        }
        // p is on an FF: fill bytes, then what follows them.
        int64_t k = p + 1;
        int32_t code = reader.at(k);
        while (code == kFF && k - p < kMostFillBytes) {
            code = reader.at(++k);
        }
        if (code < 0) {
            return notFound(k);
        }
        const auto c = static_cast<uint8_t>(code);
        if (c == kStuffed) {
            p = k + 1;
        } else if (c >= kFirstRestart && c <= kLastRestart) {
            if (c - kFirstRestart != restart) {
                return {TJpegScanEnd::Breaks, p};
            }
            restart = static_cast<uint8_t>((restart + 1) & 7);
            p = k + 1;
        } else if (c == kEndOfImage) {
            return {TJpegScanEnd::EndOfImage, k - 1};
        } else if (segmentBetweenScans(c)) {
            const int64_t next = skipSegment(k - 1, c);
            if (next == -1) {
                return notFound(k);
            }
            if (next < 0) {
                return {TJpegScanEnd::Breaks, p};
            }
            p = next;
        } else {
            return {TJpegScanEnd::Breaks, p};
        }
    }
}

}  // namespace kv

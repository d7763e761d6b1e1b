#include "carving/analysers/sampletable.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <optional>
#include <string_view>

#include "foundation/byteorder.h"

namespace kv {

namespace {

// More samples than a carved file is checked for: a day of audio frames.
constexpr int64_t kMostSamples = int64_t{1} << 24;
// More media-data boxes than a file is walked for (a fragmented movie has
// one per fragment).
constexpr size_t kMostMediaData = 65536;

struct TBox {
    std::array<char, 4> type{};
    TByteRange whole;
    int64_t payload = 0;  // the first byte after the header

    bool is(std::string_view name) const { return std::memcmp(type.data(), name.data(), 4) == 0; }
};

// The box at at, when it is whole before end.
std::optional<TBox> readBox(TFileBytes& bytes, int64_t at, int64_t end) {
    uint8_t head[16];
    if (end - at < 8 || !bytes.read(at, head, 8)) {
        return std::nullopt;
    }
    TBox box;
    std::memcpy(box.type.data(), head + 4, 4);
    uint64_t size = GetBE32(head);
    int64_t header = 8;
    if (size == 1) {
        if (end - at < 16 || !bytes.read(at + 8, head + 8, 8)) {
            return std::nullopt;
        }
        size = GetBE64(head + 8);
        header = 16;
    } else if (size == 0) {
        size = static_cast<uint64_t>(end - at);  // to the end of its parent
    }
    if (size < static_cast<uint64_t>(header) || size > static_cast<uint64_t>(end - at)) {
        return std::nullopt;
    }
    box.whole = {at, at + static_cast<int64_t>(size)};
    box.payload = at + header;
    return box;
}

// The first child of the given type inside parent's payload.
std::optional<TBox> findChild(TFileBytes& bytes, const TBox& parent, std::string_view type) {
    for (int64_t at = parent.payload; at < parent.whole.end;) {
        const std::optional<TBox> child = readBox(bytes, at, parent.whole.end);
        if (!child) {
            return std::nullopt;
        }
        if (child->is(type)) {
            return child;
        }
        at = child->whole.end;
    }
    return std::nullopt;
}

// Big-endian values of a table, one after another, through a small buffer.
class TTableReader {
public:
    TTableReader(TFileBytes& bytes, int64_t at, int64_t end) : bytes_(bytes), at_(at), end_(end) {}

    bool next32(uint32_t& value) {
        uint8_t raw[4];
        if (!take(raw, 4)) {
            return false;
        }
        value = GetBE32(raw);
        return true;
    }
    bool next64(uint64_t& value) {
        uint8_t raw[8];
        if (!take(raw, 8)) {
            return false;
        }
        value = GetBE64(raw);
        return true;
    }
    // Whether count more bytes lie in the table.
    bool holds(int64_t count) const { return count <= end_ - at_ + (filled_ - used_); }

private:
    bool take(uint8_t* out, int64_t count) {
        if (filled_ - used_ < count) {
            std::memmove(buffer_.data(), buffer_.data() + used_,
                         static_cast<size_t>(filled_ - used_));
            filled_ -= used_;
            used_ = 0;
            const int64_t more = std::min<int64_t>(end_ - at_, kBuffer - filled_);
            if (more > 0 && !bytes_.read(at_, buffer_.data() + filled_, more)) {
                return false;
            }
            at_ += std::max<int64_t>(more, 0);
            filled_ += std::max<int64_t>(more, 0);
            if (filled_ < count) {
                return false;
            }
        }
        std::memcpy(out, buffer_.data() + used_, static_cast<size_t>(count));
        used_ += count;
        return true;
    }

    static constexpr int64_t kBuffer = 4096;
    TFileBytes& bytes_;
    int64_t at_;
    int64_t end_;
    std::array<uint8_t, kBuffer> buffer_{};
    int64_t filled_ = 0;
    int64_t used_ = 0;
};

// One track's sample table: the chunk offsets, the samples per chunk and
// the sample sizes, read side by side.
class TTrackSamples {
public:
    TTrackSamples(TFileBytes& bytes, const TBox& offsets, const TBox& perChunk, const TBox& sizes)
        : wide_(offsets.is("co64")),
          offsets_(bytes, offsets.payload, offsets.whole.end),
          perChunk_(bytes, perChunk.payload, perChunk.whole.end),
          sizes_(bytes, sizes.payload, sizes.whole.end) {}

    bool visit(int64_t& budget, const std::function<void(const TMediaSample&)>& visit) {
        uint32_t ignored = 0;
        uint32_t chunks = 0;
        uint32_t runs = 0;
        uint32_t fixedSize = 0;
        uint32_t samples = 0;
        if (!offsets_.next32(ignored) || !offsets_.next32(chunks) ||
            !offsets_.holds(int64_t{chunks} * (wide_ ? 8 : 4)) || !perChunk_.next32(ignored) ||
            !perChunk_.next32(runs) || !perChunk_.holds(int64_t{runs} * 12) ||
            !sizes_.next32(ignored) || !sizes_.next32(fixedSize) || !sizes_.next32(samples) ||
            (fixedSize == 0 && !sizes_.holds(int64_t{samples} * 4)) || samples > budget) {
            return false;
        }
        budget -= samples;
        if (chunks == 0 || runs == 0) {
            return chunks == 0 && samples == 0;
        }
        // Every chunk holds a sample at least.
        if (chunks > samples) {
            return false;
        }
        // The run in force and the first chunk of the next one.
        uint32_t perChunk = 0;
        uint32_t nextFirst = 1;
        uint32_t runsLeft = runs;
        int64_t left = samples;
        for (uint32_t chunk = 1; chunk <= chunks; ++chunk) {
            if (runsLeft > 0 && chunk == nextFirst &&
                !nextRun(chunk, perChunk, nextFirst, runsLeft)) {
                return false;
            }
            int64_t offset = 0;
            if (perChunk > left || !nextOffset(offset)) {
                return false;
            }
            int64_t at = offset;
            for (uint32_t i = 0; i < perChunk; ++i) {
                uint32_t size = fixedSize;
                if (fixedSize == 0 && !sizes_.next32(size)) {
                    return false;
                }
                visit({offset, at, size});
                at += size;
            }
            left -= perChunk;
        }
        return left == 0;
    }

private:
    // Takes the run that starts at chunk; runs start at chunk 1 and grow.
    bool nextRun(uint32_t chunk, uint32_t& perChunk, uint32_t& nextFirst, uint32_t& runsLeft) {
        uint32_t first = 0;
        uint32_t description = 0;
        if (!perChunk_.next32(first) || !perChunk_.next32(perChunk) ||
            !perChunk_.next32(description) || first != chunk || perChunk == 0) {
            return false;
        }
        --runsLeft;
        nextFirst = 0;
        if (runsLeft > 0) {
            // The next run's first chunk, read ahead: it is read again as
            // that run's first field.
            uint8_t raw[4];
            if (!peek(raw)) {
                return false;
            }
            nextFirst = GetBE32(raw);
            if (nextFirst <= chunk) {
                return false;
            }
        }
        return true;
    }
    bool peek(uint8_t* raw) {
        TTableReader copy = perChunk_;
        uint32_t value = 0;
        if (!copy.next32(value)) {
            return false;
        }
        raw[0] = static_cast<uint8_t>(value >> 24);
        raw[1] = static_cast<uint8_t>(value >> 16);
        raw[2] = static_cast<uint8_t>(value >> 8);
        raw[3] = static_cast<uint8_t>(value);
        return true;
    }
    bool nextOffset(int64_t& offset) {
        if (wide_) {
            uint64_t value = 0;
            if (!offsets_.next64(value) || value > static_cast<uint64_t>(INT64_MAX / 2)) {
                return false;
            }
            offset = static_cast<int64_t>(value);
            return true;
        }
        uint32_t value = 0;
        if (!offsets_.next32(value)) {
            return false;
        }
        offset = value;
        return true;
    }

    bool wide_;
    TTableReader offsets_;
    TTableReader perChunk_;
    TTableReader sizes_;
};

}  // namespace

TTopBoxes walkTopBoxes(TFileBytes& bytes) {
    TTopBoxes top;
    const int64_t size = bytes.size();
    while (top.end < size) {
        uint8_t head[8];
        // A box that runs to the file's end says so by a size of 0.
        if (size - top.end >= 8 && bytes.read(top.end, head, 8) && GetBE32(head) == 0 &&
            std::memcmp(head + 4, "mdat", 4) != 0) {
            break;
        }
        const std::optional<TBox> box = readBox(bytes, top.end, size);
        if (!box) {
            break;
        }
        if (box->is("moov") && top.movie.start < 0) {
            top.movie = box->whole;
        } else if (box->is("mdat")) {
            if (top.mediaData.size() >= kMostMediaData) {
                break;
            }
            top.mediaData.push_back({box->payload, box->whole.end});
        }
        top.end = box->whole.end;
    }
    return top;
}

bool visitSamples(TFileBytes& bytes, const TByteRange& movie,
                  const std::function<void(const TMediaSample&)>& visit) {
    const std::optional<TBox> moov = readBox(bytes, movie.start, movie.end);
    if (!moov || !moov->is("moov")) {
        return false;
    }
    int64_t budget = kMostSamples;
    for (int64_t at = moov->payload; at < moov->whole.end;) {
        const std::optional<TBox> trak = readBox(bytes, at, moov->whole.end);
        if (!trak) {
            return false;
        }
        at = trak->whole.end;
        if (!trak->is("trak")) {
            continue;
        }
        std::optional<TBox> table;
        if (const auto mdia = findChild(bytes, *trak, "mdia")) {
            if (const auto minf = findChild(bytes, *mdia, "minf")) {
                table = findChild(bytes, *minf, "stbl");
            }
        }
        if (!table) {
            return false;
        }
        std::optional<TBox> offsets = findChild(bytes, *table, "stco");
        if (!offsets) {
            offsets = findChild(bytes, *table, "co64");
        }
        const std::optional<TBox> perChunk = findChild(bytes, *table, "stsc");
        const std::optional<TBox> sizes = findChild(bytes, *table, "stsz");
        if (!offsets || !perChunk || !sizes ||
            !TTrackSamples(bytes, *offsets, *perChunk, *sizes).visit(budget, visit)) {
            return false;
        }
    }
    return true;
}

bool inMediaData(const TTopBoxes& top, int64_t offset, int64_t size) {
    // The boxes follow one another: the one that starts last at or before
    // offset.
    const auto after =
        std::upper_bound(top.mediaData.begin(), top.mediaData.end(), offset,
                         [](int64_t at, const TByteRange& data) { return at < data.start; });
    return after != top.mediaData.begin() && offset + size <= std::prev(after)->end;
}

}  // namespace kv

#include "carving/scanspool.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace kv {

namespace {

// Bytes are given back in whole pages of the file; stretches begin on one,
// so that no page holds bytes of two.
constexpr int64_t kPage = 4096;

int64_t pageUp(int64_t at) {
    return (at + kPage - 1) / kPage * kPage;
}

// Calls transfer(done) (a pread or pwrite of the bytes from done on) until
// count bytes are moved; false where a call moves none.
template <typename Transfer>
bool moveWhole(int64_t count, Transfer transfer) {
    int64_t done = 0;
    while (done < count) {
        const ssize_t n = transfer(done);
        if (n <= 0) {
            return false;
        }
        done += n;
    }
    return true;
}

}  // namespace

std::unique_ptr<TScanSpool> TScanSpool::open(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        return nullptr;
    }
    return std::unique_ptr<TScanSpool>(new TScanSpool(fd));
}

TScanSpool::~TScanSpool() {
    ::close(fd_);
}

int64_t TScanSpool::room() const {
    struct statvfs fs {};
    if (::fstatvfs(fd_, &fs) != 0) {
        return 0;
    }
    return static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
}

bool TScanSpool::keep(int64_t place, const uint8_t* bytes, int64_t count) {
    if (count <= 0) {
        return true;
    }
    // The stretch kept just before goes on where it can: one stretch, one
    // mapping for its read.
    auto before = stretches_.lower_bound(place);
    const bool joins = before != stretches_.begin() &&
                       std::prev(before)->first + std::prev(before)->second.length == place &&
                       std::prev(before)->second.at + std::prev(before)->second.length == end_;
    const int64_t at = joins ? end_ : pageUp(end_);
    if (!moveWhole(count, [&](int64_t done) {
            return ::pwrite(fd_, bytes + done, static_cast<size_t>(count - done), at + done);
        })) {
        return false;
    }
    if (joins) {
        std::prev(before)->second.length += count;
    } else {
        stretches_[place] = TStretch{count, at};
    }
    end_ = at + count;
    kept_ += count;
    return true;
}

void TScanSpool::release(int64_t place, int64_t from, int64_t to) {
    const auto it = stretches_.find(place);
    const TStretch stretch = it->second;
    stretches_.erase(it);
    const int64_t end = place + stretch.length;
    if (from > place) {
        stretches_[place] = TStretch{from - place, stretch.at};
    }
    if (to < end) {
        stretches_[to] = TStretch{end - to, stretch.at + (to - place)};
    }
    // The whole pages of the bytes given back: a page shared with bytes
    // still kept stays.
    const int64_t first = pageUp(stretch.at + (from - place));
    const int64_t last = (stretch.at + (to - place)) / kPage * kPage;
    if (last > first) {
        const int freed =
            ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, first, last - first);
        static_cast<void>(freed);
    }
    if (stretches_.empty()) {
        // Nothing kept: the file starts again from its first byte.
        const int cut = ::ftruncate(fd_, 0);
        static_cast<void>(cut);
        end_ = 0;
    }
}

void TScanSpool::forget(int64_t from, int64_t to) {
    if (from < window_.end && window_.first < to) {
        window_.first = window_.end = -1;
    }
    // From the last stretch that meets [from, to) back: a release splits
    // its own stretch, never one before it.
    auto it = stretches_.lower_bound(to);
    while (it != stretches_.begin()) {
        --it;
        const int64_t place = it->first;
        const int64_t end = place + it->second.length;
        if (end <= from) {
            break;
        }
        release(place, std::max(from, place), std::min(to, end));
        it = stretches_.lower_bound(place);
    }
}

int64_t TScanSpool::keptAt(int64_t place) const {
    auto it = stretches_.upper_bound(place);
    if (it == stretches_.begin()) {
        return 0;
    }
    --it;
    return std::max<int64_t>(0, it->first + it->second.length - place);
}

int64_t TScanSpool::nextKept(int64_t place) const {
    const auto it = stretches_.upper_bound(place);
    return it == stretches_.end() ? -1 : it->first;
}

bool TScanSpool::readFile(int64_t at, int64_t count, uint8_t* out) const {
    return moveWhole(count, [&](int64_t done) {
        return ::pread(fd_, out + done, static_cast<size_t>(count - done), at + done);
    });
}

bool TScanSpool::read(int64_t place, int64_t count, uint8_t* out) const {
    auto it = stretches_.upper_bound(place);
    if (count <= 0 || it == stretches_.begin()) {
        return count == 0;
    }
    --it;
    const int64_t first = it->first;
    const int64_t end = first + it->second.length;
    if (place + count > end) {
        return false;
    }
    // Read, not mapped: a mapping's removal stops every thread of the
    // process to flush its address cache, which cost more than the copy.
    // A small read takes the piece of its stretch around it (kWindow),
    // which the reads after it mostly want (a check walks an archive's
    // headers, a save reads a file in parts). On a kernel-written 1.6 GB
    // volume, a call for each of the 250,000 small reads cost 0.9 s of
    // processor time more than reading the medium again; with pieces of
    // 16 KiB, nothing (pieces of 64 KiB read twice as much for the same).
    if (count < kWindow && (place < window_.first || place + count > window_.end)) {
        int64_t from = std::max(first, place / kWindow * kWindow);
        if (place + count > from + kWindow) {
            from = place;
        }
        const int64_t to = std::min(end, from + kWindow);
        window_.bytes.resize(static_cast<size_t>(kWindow));
        window_.first = window_.end = -1;
        if (readFile(it->second.at + (from - first), to - from, window_.bytes.data())) {
            window_.first = from;
            window_.end = to;
        }
    }
    if (place >= window_.first && place + count <= window_.end) {
        std::memcpy(out, window_.bytes.data() + (place - window_.first),
                    static_cast<size_t>(count));
    } else if (!readFile(it->second.at + (place - first), count, out)) {
        return false;
    }
    readBack_ += count;
    return true;
}

void TSpoolSwitch::sample(std::deque<TSample>& samples, int64_t window, TSample now) {
    while (samples.size() > 1 && now.offset - samples[1].offset >= window) {
        samples.pop_front();
    }
    samples.push_back(now);
}

void TSpoolSwitch::noteMap(bool listsNext) {
    ++maps_;
    mapsInOrder_ += listsNext ? 1 : 0;
}

bool TSpoolSwitch::starts(int64_t offset, int64_t farReads) {
    if (startedAt_ >= 0) {
        return false;
    }
    sample(far_, rule_.farWindow, {offset, farReads, 0});
    const bool inPieces =
        byLayout_ && maps_ >= rule_.layoutMaps && mapsInOrder_ * rule_.inOrderShare < maps_;
    if (!inPieces && farReads - far_.front().a < rule_.farReads) {
        return false;
    }
    byLayout_ = false;
    startedAt_ = offset;
    far_.clear();
    kept_.clear();
    return true;
}

bool TSpoolSwitch::stops(int64_t offset, int64_t kept, int64_t readBack) {
    if (startedAt_ < 0) {
        return false;
    }
    sample(kept_, rule_.backWindow, {offset, kept, readBack});
    // Bytes kept are read back long after the scan passed them: judged
    // only once the spool has run a whole window.
    if (offset - startedAt_ < rule_.backWindow) {
        return false;
    }
    const TSample& first = kept_.front();
    const int64_t keptIn = kept - first.a;
    const int64_t backIn = readBack - first.b;
    if (keptIn <= 0 || backIn * rule_.backShare >= keptIn) {
        return false;
    }
    startedAt_ = -1;
    kept_.clear();
    return true;
}

}  // namespace kv

/*
 * Presents the pieces of a file on a disk as one unbroken stream. Stream positions below start_
 * are disk places as they stand; from start_ on they pass through the runs in order, up to size_.
 * diskPlace and streamPlace translate between the two countings, while doRead and readApart split
 * a read at run borders and give zeros for holes. Reads move the position of source_, so each one
 * seeks there first, and position_ is kept separately.
 */
#include "carving/runsdatastream.h"

#include <algorithm>

namespace kv {

// Runs of 100 bytes at 1000 and 50 at 5000 give start_ 1000 and size_ 1150. The sums use runs_, as
// the parameter has been moved from.
TRunsDataStream::TRunsDataStream(TDataStream* source, std::vector<TDiskRun> runs)
    : source_(source), runs_(std::move(runs)) {
    start_ = runs_.empty() ? 0 : runs_.front().start;
    size_ = start_;
    for (const TDiskRun& run : runs_) {
        size_ += run.length;
    }
    position_ = start_;
}

// A negative target is returned as it is and leaves the position unchanged.
int64_t TRunsDataStream::Seek(int64_t offset, TSeekOrigin origin) {
    const int64_t target = SeekTarget(position_, size_, offset, origin);
    if (target >= 0) {
        position_ = target;
    }
    return target;
}

// With runs of 100 at 1000 and 50 at 5000, position 1120 is place 5020. Past the end, places go on
// after the last data run: 1160 gives 5060.
int64_t TRunsDataStream::diskPlace(int64_t position) const {
    if (position < start_ || runs_.empty()) {
        return position;
    }
    int64_t offset = position - start_;
    // A place in a hole is the last byte of the data before it.
    int64_t before = start_ - 1;
    for (const TDiskRun& run : runs_) {
        if (offset < run.length) {
            return run.hole() ? before : run.start + offset;
        }
        offset -= run.length;
        if (!run.hole()) {
            before = run.start + run.length - 1;
        }
    }
    return before + 1 + offset;
}

// Blocks count from the volume's start; -1 stands for an unset block size or a place before the
// volume.
int64_t TRunsDataStream::diskBlock(int64_t place) const {
    return blockSize_ > 0 && place >= volumeOffset_ ? (place - volumeOffset_) / blockSize_ : -1;
}

int64_t TRunsDataStream::holeAtEnd() const {
    int64_t hole = 0;
    for (auto run = runs_.rbegin(); run != runs_.rend() && run->hole(); ++run) {
        hole += run->length;
    }
    return hole;
}

// last is a stream position, and only the file's bytes up to and including it count. With runs of
// 100 at 1000 and 50 at 5000, last 1109 leaves 10 bytes of the second run: place 5005 is held,
// 5010 is not.
bool TRunsDataStream::holdsPlace(int64_t place, int64_t last) const {
    int64_t left = last - start_ + 1;
    for (const TDiskRun& run : runs_) {
        if (left <= 0) {
            break;
        }
        if (!run.hole() && run.start <= place && place < run.start + std::min(run.length, left)) {
            return true;
        }
        left -= run.length;
    }
    return false;
}

// Relies on data runs lying in ascending disk order. A place between two runs gives the position
// just before the later one: for runs of 100 at 1000 and 50 at 5000, place 3000 gives 1099 and
// 5020 gives 1120.
int64_t TRunsDataStream::streamPlace(int64_t place) const {
    int64_t position = start_;
    for (const TDiskRun& run : runs_) {
        if (!run.hole()) {
            if (place < run.start) {
                return position - 1;
            }
            if (place < run.start + run.length) {
                return position + place - run.start;
            }
        }
        position += run.length;
    }
    return position - 1;
}

// Returns fewer bytes than asked at the stream's end or when the source fails; position_ moves by
// just the bytes delivered.
int32_t TRunsDataStream::doRead(int32_t count, void* buffer) {
    auto* out = static_cast<uint8_t*>(buffer);
    int32_t done = 0;
    while (done < count && position_ < size_) {
        // The bytes up to the end of the run (or of the disk's bytes before
        // the file) holding the position.
        int64_t place = position_;
        int64_t inRun = start_ - position_;
        if (position_ >= start_) {
            int64_t offset = position_ - start_;
            for (const TDiskRun& run : runs_) {
                if (offset < run.length) {
                    inRun = run.length - offset;
                    place = run.hole() ? kHoleRun : run.start + offset;
                    break;
                }
                offset -= run.length;
            }
        }
        // The minimum is taken in 64 bits, as a run can be longer than an int32_t holds; the
        // result never exceeds count.
        const auto want = static_cast<int32_t>(std::min<int64_t>(count - done, inRun));
        if (place == kHoleRun) {
            std::fill(out + done, out + done + want, uint8_t{0});
            done += want;
            position_ += want;
            continue;
        }
        if (source_->Seek(place, TSeekOrigin::soBeginning) != place) {
            break;
        }
        const int32_t got = source_->Read(want, out + done);
        // A negative result from the source counts as no bytes, so neither the total nor the
        // position moves back.
        done += std::max(got, 0);
        position_ += std::max(got, 0);
        if (got != want) {
            break;
        }
    }
    return done;
}

// Leaves position_ alone when it goes through the runs. Without apartReader_, or for a range not
// wholly between start_ and size_, the base class does the read.
bool TRunsDataStream::readApart(int64_t position, int32_t count, std::vector<uint8_t>& bytes) {
    if (!apartReader_ || position < start_ || count <= 0 || position + count > size_) {
        return TDataStream::readApart(position, count, bytes);
    }
    bytes.resize(static_cast<size_t>(count));
    int64_t offset = position - start_;
    int64_t done = 0;
    // Run by run: a hole reads as zeros, a run near the scan through its
    // cache.
    for (auto run = runs_.begin(); run != runs_.end() && done < count; ++run) {
        if (offset >= run->length) {
            offset -= run->length;
            continue;
        }
        const int64_t want = std::min(run->length - offset, int64_t{count} - done);
        uint8_t* out = bytes.data() + done;
        if (run->hole()) {
            std::fill_n(out, want, uint8_t{0});
        } else if (apartReader_(run->start + offset, want, piece_)) {
            // Copies want bytes, so a true answer from apartReader_ has to mean that piece_ holds
            // at least that many.
            std::copy_n(piece_.begin(), want, out);
        } else if (source_->Seek(run->start + offset, TSeekOrigin::soBeginning) < 0 ||
                   source_->Read(static_cast<int32_t>(want), out) != want) {
            return false;
        }
        done += want;
        // Only the first run touched is entered midway; later ones are read from their first byte.
        offset = 0;
    }
    return done == count;
}

// Gives all count bytes or null. The bytes live in buffer_, so the pointer holds only until the
// next call.
const uint8_t* TRunsDataStream::doGetData(int32_t count) {
    if (count <= 0 || count > MaxReadCount || size_ - position_ < count) {
        return nullptr;
    }
    buffer_.resize(static_cast<size_t>(count));
    const int64_t before = position_;
    if (doRead(count, buffer_.data()) != count) {
        // Undoes the advance of a partial read, so the caller can try again from the same
        // position.
        position_ = before;
        return nullptr;
    }
    return buffer_.data();
}

}  // namespace kv

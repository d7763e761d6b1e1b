#include "carving/datastream.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include "carving/scanspool.h"
#include "disks/disks.h"
#include "foundation/byteorder.h"
#include "foundation/logging.h"

namespace kv {

namespace {

// A count above the limit, or a negative one, taken as unsigned.
bool tooLarge(int32_t count) {
    return static_cast<uint32_t>(count) > static_cast<uint32_t>(TDataStream::MaxReadCount);
}

}  // namespace

// ---- TDataStream ------------------------------------------------------------------

bool TDataStream::readApart(int64_t position, int32_t count, std::vector<uint8_t>& bytes) {
    bytes.resize(static_cast<size_t>(std::max(count, 0)));
    return count > 0 && Seek(position, TSeekOrigin::soBeginning) == position &&
           Read(count, bytes.data()) == count;
}

int32_t TDataStream::Read(int32_t count, void* buffer) {
    if (tooLarge(count)) {
        globalLogger().LogFmt(TLogLevel::ERROR,
                              "TDataStream.Read error: parameter mismatch (cnt=%d)", count);
        return 0;
    }
    if (count == 0) {
        globalLogger().Log(TLogLevel::ERROR,
                           "TDataStream.Read error reading: count is negative or zero!");
        return 0;
    }
    const int64_t left = Size() - Position();
    if (left < count) {
        globalLogger().Log(TLogLevel::ERROR,
                           "TDataStream.Read error: cannot read after stream end");
        // At the very end nothing is left to read; asking the source for 0
        // bytes would only log a second, misleading line.
        if (left <= 0) {
            return 0;
        }
        count = static_cast<int32_t>(left);
    }
    return doRead(count, buffer);
}

int64_t TDataStream::SeekTarget(int64_t position, int64_t size, int64_t offset,
                                TSeekOrigin origin) {
    int64_t target = 0;
    switch (origin) {
        case TSeekOrigin::soBeginning:
            target = offset;
            break;
        case TSeekOrigin::soCurrent:
            if (__builtin_add_overflow(position, offset, &target)) {
                return -1;
            }
            break;
        case TSeekOrigin::soEnd:
            if (__builtin_sub_overflow(size, offset, &target)) {
                return -1;
            }
            break;
    }
    return target < 0 || target > size ? -1 : target;
}

// ---- TDiskDataStream ------------------------------------------------------------------

TDiskDataStream::TDiskDataStream(TCachedDisk* disk) : disk_(disk) {}

int64_t TDiskDataStream::Size() {
    if (disk_ == nullptr) {
        return 0;
    }
    const uint32_t shift = disk_->getBlockShift();
    if (shift >= 64) {
        return 0;
    }
    return static_cast<int64_t>(disk_->getBlockCount() << shift);
}

int64_t TDiskDataStream::Seek(int64_t offset, TSeekOrigin origin) {
    const int64_t target = SeekTarget(position_, Size(), offset, origin);
    if (target >= 0) {
        position_ = target;
    }
    return target;
}

const uint8_t* TDiskDataStream::fromLentLine(int32_t count) {
    // The checks getOfsData makes before it answers from its lent line, in
    // the same terms: no locked operation since the line was noted, bytes
    // inside it, and a source that read it all (a line it gave up fails
    // every request there, which the cache tells).
    if (count == 0 || tooLarge(count) || disk_ == nullptr || !disk_->stillLent(line_) ||
        !line_.complete) {
        return nullptr;
    }
    const auto at = static_cast<uint64_t>(position_);
    if (at < line_.first || at >= line_.end || static_cast<uint64_t>(count) > line_.end - at) {
        return nullptr;
    }
    // The disk as it is now: a source reopened smaller ends the line early.
    if (Size() - position_ < count) {
        return nullptr;
    }
    return line_.data + (at - line_.first);
}

void TDiskDataStream::keepLentLine() {
    disk_->lentLine(line_);
}

const uint8_t* TDiskDataStream::fromAside(int32_t count) {
    const auto held = static_cast<int64_t>(aside_.size());
    if (asideFirst_ >= 0 && position_ >= asideFirst_ && position_ + count <= asideFirst_ + held) {
        return aside_.data() + (position_ - asideFirst_);
    }
    if (!sparse_ ||
        !disk_->farFromSequential(static_cast<uint64_t>(position_), static_cast<uint64_t>(count))) {
        return nullptr;
    }
    // A walk of a far file's bytes reads on from the last piece's end: its
    // pieces grow, so that it takes few reads; a look at a header takes one
    // small piece.
    const bool goesOn = asideFirst_ >= 0 && position_ == asideFirst_ + held;
    const int64_t piece = goesOn ? std::min(held * 2, MaxAside) : MinAside;
    const int64_t first = goesOn ? position_ : position_ / MinAside * MinAside;
    const int64_t end = std::min(Size(), std::max(first + piece, position_ + count));
    aside_.resize(static_cast<size_t>(end - first));
    if (!disk_->readWithoutLine(aside_.size(), aside_.data(), static_cast<uint64_t>(first))) {
        asideFirst_ = -1;
        aside_.clear();
        return nullptr;
    }
    asideFirst_ = first;
    return aside_.data() + (position_ - first);
}

const uint8_t* TDiskDataStream::fromSpool(int32_t count) {
    // The scan's own reads, near its place, ask the spool nothing.
    if (spool_ == nullptr || count > MaxSpooledRead ||
        !disk_->farFromSequential(static_cast<uint64_t>(position_), static_cast<uint64_t>(count)) ||
        spool_->keptAt(position_) < count ||
        disk_->holdsBytes(static_cast<uint64_t>(position_), static_cast<uint64_t>(count))) {
        return nullptr;
    }
    spooled_.resize(static_cast<size_t>(count));
    return spool_->read(position_, count, spooled_.data()) ? spooled_.data() : nullptr;
}

int32_t TDiskDataStream::doRead(int32_t count, void* buffer) {
    if (const uint8_t* bytes = fromLentLine(count)) {
        std::memcpy(buffer, bytes, static_cast<size_t>(count));
        position_ += count;
        return count;
    }
    if (tooLarge(count)) {
        globalLogger().LogFmt(TLogLevel::ERROR,
                              "TDiskDataStream.Read error: parameter mismatch (cnt=%d)", count);
        return 0;
    }
    if (count == 0) {
        globalLogger().Log(TLogLevel::ERROR,
                           "TDiskDataStream.Read error reading: count is negative or zero!");
        return 0;
    }
    const int64_t left = Size() - position_;
    if (left < count) {
        globalLogger().Log(TLogLevel::ERROR,
                           "TDiskDataStream.Read error: cannot read after file end");
        if (left <= 0) {
            return 0;
        }
        count = static_cast<int32_t>(left);
    }
    if (const uint8_t* bytes = disk_ != nullptr ? fromSpool(count) : nullptr) {
        std::memcpy(buffer, bytes, static_cast<size_t>(count));
        position_ += count;
        return count;
    }
    if (const uint8_t* bytes = disk_ != nullptr ? fromAside(count) : nullptr) {
        std::memcpy(buffer, bytes, static_cast<size_t>(count));
        position_ += count;
        return count;
    }
    if (disk_ == nullptr || !disk_->getOfsData(static_cast<uint32_t>(count), buffer_,
                                               static_cast<uint64_t>(position_))) {
        return 0;
    }
    keepLentLine();
    std::copy_n(buffer_.memory(), count, static_cast<uint8_t*>(buffer));
    position_ += count;
    return count;
}

const uint8_t* TDiskDataStream::doGetData(int32_t count) {
    if (const uint8_t* bytes = fromLentLine(count)) {
        position_ += count;
        return bytes;
    }
    if (tooLarge(count)) {
        globalLogger().LogFmt(TLogLevel::ERROR,
                              "TDiskDataStream.getData error: parameter mismatch (cnt=%d)", count);
        return nullptr;
    }
    if (count == 0) {
        globalLogger().Log(TLogLevel::ERROR,
                           "TDiskDataStream.getData error reading: count is negative or zero!");
        return nullptr;
    }
    if (Size() - position_ < count) {
        globalLogger().Log(TLogLevel::ERROR,
                           "TDiskDataStream.getData error: cannot read after file end");
        return nullptr;
    }
    if (const uint8_t* bytes = disk_ != nullptr ? fromSpool(count) : nullptr) {
        position_ += count;
        return bytes;
    }
    if (const uint8_t* bytes = disk_ != nullptr ? fromAside(count) : nullptr) {
        position_ += count;
        return bytes;
    }
    if (disk_ == nullptr || !disk_->getOfsData(static_cast<uint32_t>(count), buffer_,
                                               static_cast<uint64_t>(position_))) {
        return nullptr;
    }
    keepLentLine();
    position_ += count;
    return buffer_.memory();
}

const uint8_t* TDiskDataStream::takeAtHand(int32_t count) {
    const uint8_t* bytes = fromLentLine(count);
    if (bytes != nullptr) {
        position_ += count;
    }
    return bytes;
}

bool TDiskDataStream::doOpen(bool writeAccess) {
    return disk_ != nullptr && disk_->open(writeAccess);
}

void TDiskDataStream::doClose() {
    if (disk_ != nullptr) {
        disk_->close();
    }
}

// ---- TComfortDataStream -----------------------------------------------------------------

TComfortDataStream::TComfortDataStream(TDataStream* source) : source_(source) {
    positions_.reserve(16);
}

uint8_t TComfortDataStream::readByte() {
    const uint8_t* p = source_->getData(1);
    return p != nullptr ? *p : 0;
}

// The multi-byte readers take their bytes at once when the stream has them at
// hand, else byte by byte as readByte does (zeros past the end): the same
// value and position either way.
uint16_t TComfortDataStream::readWord() {
    if (const uint8_t* p = source_->takeAtHand(2)) {
        return littleEndian_ ? GetLE16(p) : GetBE16(p);
    }
    const uint16_t b0 = readByte();
    const uint16_t b1 = readByte();
    return littleEndian_ ? static_cast<uint16_t>(b0 | (b1 << 8))
                         : static_cast<uint16_t>((b0 << 8) | b1);
}

uint32_t TComfortDataStream::readDWord() {
    if (const uint8_t* p = source_->takeAtHand(4)) {
        return littleEndian_ ? GetLE32(p) : GetBE32(p);
    }
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const uint32_t b = readByte();
        value = littleEndian_ ? value | (b << (8 * i)) : (value << 8) | b;
    }
    return value;
}

uint64_t TComfortDataStream::readQWord() {
    if (const uint8_t* p = source_->takeAtHand(8)) {
        return littleEndian_ ? GetLE64(p) : GetBE64(p);
    }
    const uint64_t d0 = readDWord();
    const uint64_t d1 = readDWord();
    return littleEndian_ ? d0 | (d1 << 32) : (d0 << 32) | d1;
}

uint64_t TComfortDataStream::readValue(uint8_t size) {
    switch (size) {
        case 1:
            return readByte();
        case 2:
            return readWord();
        case 4:
            return readDWord();
        case 8:
            return readQWord();
        default:
            return 0;
    }
}

uint32_t TComfortDataStream::readFieldValue(uint8_t size) {
    switch (size) {
        case 1: {
            const uint32_t value = readByte();
            readByte();
            readWord();
            return value;
        }
        case 2: {
            const uint32_t value = readWord();
            readWord();
            return value;
        }
        case 4:
            return readDWord();
        default:
            return 0;
    }
}

void TComfortDataStream::readString(uint16_t count, std::string& text) {
    text.assign(count, '\0');
    if (count == 0) {
        return;
    }
    if (Read(count, text.data()) < count) {
        text.clear();
    }
}

bool TComfortDataStream::matchString(std::string_view text) {
    for (const char c : text) {
        if (readByte() != static_cast<uint8_t>(c)) {
            return false;
        }
    }
    return true;
}

bool TComfortDataStream::matchBytes(std::span<const uint8_t> bytes) {
    for (const uint8_t b : bytes) {
        if (readByte() != b) {
            return false;
        }
    }
    return true;
}

TComfortDataStream::TSearchMemo& TComfortDataStream::memoOf(std::string_view pattern,
                                                            std::string_view other) {
    for (TSearchMemo& memo : searches_) {
        if (memo.pattern == pattern && memo.other == other) {
            return memo;
        }
    }
    // A scan searches a few dozen markers (an XML file's root names among
    // them). When they are more, the one that knows the fewest bytes gives
    // way: forgetting a search that ran on to the disk's end would make the
    // next one for its marker read those bytes again.
    constexpr size_t kMemos = 64;
    TSearchMemo fresh{std::string(pattern), std::string(other), 0, -1, -1};
    if (searches_.size() < kMemos) {
        searches_.push_back(std::move(fresh));
        return searches_.back();
    }
    TSearchMemo& least = *std::min_element(
        searches_.begin(), searches_.end(),
        [](const TSearchMemo& a, const TSearchMemo& b) { return a.to - a.from < b.to - b.from; });
    least = std::move(fresh);
    return least;
}

bool TComfortDataStream::findEither(std::string_view pattern, std::string_view other,
                                    int64_t limit) {
    const auto length = static_cast<int64_t>(pattern.size());
    if (length == 0 || length > MaxPatternLength || limit <= 0 ||
        (!other.empty() && other.size() != pattern.size())) {
        return false;
    }
    const int64_t from = Position();
    const int64_t size = Size();
    // Where a search that reads every byte stops reading when it finds
    // nothing.
    const int64_t end = limit >= size - from ? size : from + limit;
    TSearchMemo& memo = memoOf(pattern, other);
    // A search that begins in front of the bytes searched before (a file's
    // start taken again after a later one's) reads only up to them: an
    // occurrence that begins in front of them ends within length - 1 bytes
    // of their start.
    const int64_t front = memo.from + length - 1;
    if (from < memo.from && front <= end) {
        if (scanForBytes(pattern, other, front - from)) {
            const int64_t at = Position();
            // The memo that knows more bytes is kept.
            if (at + length - from > memo.to - memo.from) {
                memo.from = from;
                memo.to = at + length;
                memo.found = at;
            }
            return true;
        }
        if (Position() != front) {
            return false;  // the disk could not be read: a plain search stops there too
        }
        memo.from = from;
    }
    const bool inside = memo.from <= from && from <= memo.to;
    if (inside && memo.found >= from) {
        if (memo.found + length <= end) {
            SetPosition(memo.found);
            return true;
        }
        SetPosition(end);
        return false;
    }
    int64_t resume = from;
    if (inside && memo.found < 0) {
        if (end <= memo.to) {
            SetPosition(end);
            return false;
        }
        // An occurrence may straddle the end of the bytes searched before.
        if (memo.to - (length - 1) > from) {
            resume = memo.to - (length - 1);
        } else {
            memo.from = from;
        }
        SetPosition(resume);
    } else {
        memo.from = from;
    }
    // Past the stream's end the reading search fails as it always has.
    const bool found = scanForBytes(pattern, other, limit - (resume - from));
    memo.found = found ? Position() : -1;
    memo.to = found ? memo.found + length : Position();
    return found;
}

namespace {

// A pattern's Knuth-Morris-Pratt state: after a mismatch the search goes on
// with the longest part of the pattern that still ends at the byte just
// read, so an occurrence that overlaps a false start (FF D9 right after
// FF FF) is not skipped.
class TPatternMatch {
public:
    explicit TPatternMatch(std::string_view pattern) : pattern_(pattern) {
        const auto length = static_cast<int32_t>(pattern.size());
        for (int32_t i = 1, k = 0; i < length; ++i) {
            while (k > 0 && pattern[i] != pattern[k]) {
                k = fallback_[k - 1];
            }
            if (pattern[i] == pattern[k]) {
                ++k;
            }
            fallback_[i] = k;
        }
    }
    bool idle() const { return matched_ == 0; }
    // Takes the next byte; true when the pattern ends with it.
    bool take(char b) {
        while (matched_ > 0 && b != pattern_[matched_]) {
            matched_ = fallback_[matched_ - 1];
        }
        if (b == pattern_[matched_]) {
            ++matched_;
        }
        return matched_ == static_cast<int32_t>(pattern_.size());
    }

private:
    std::string_view pattern_;
    std::array<int32_t, TComfortDataStream::MaxPatternLength> fallback_{};
    int32_t matched_ = 0;
};

}  // namespace

bool TComfortDataStream::scanForBytes(std::string_view pattern, std::string_view other,
                                      int64_t limit) {
    const auto length = static_cast<int32_t>(pattern.size());
    TPatternMatch first(pattern);
    std::optional<TPatternMatch> second;
    if (!other.empty()) {
        second.emplace(other);
    }
    // While nothing is under way only a pattern's first byte can start a
    // match: the search skips straight to its next occurrence when the
    // patterns share it.
    const bool skip = other.empty() || other[0] == pattern[0];

    std::array<uint8_t, MaxPatternLength> chunk{};
    const int64_t start = Position();
    int64_t consumed = 0;
    while (consumed >= 0 && consumed < limit) {
        const auto wanted = static_cast<int32_t>(std::min<int64_t>(limit - consumed, chunk.size()));
        const int64_t chunkStart = Position();
        const int32_t n = Read(wanted, chunk.data());
        if (n <= 0) {
            return false;
        }
        for (int32_t i = 0; i < n; ++i) {
            if (skip && first.idle() && (!second || second->idle())) {
                const void* next =
                    std::memchr(chunk.data() + i, pattern[0], static_cast<size_t>(n - i));
                if (next == nullptr) {
                    break;
                }
                i = static_cast<int32_t>(static_cast<const uint8_t*>(next) - chunk.data());
            }
            const auto b = static_cast<char>(chunk[i]);
            const bool firstEnds = first.take(b);
            const bool secondEnds = second && second->take(b);
            if (firstEnds || secondEnds) {
                SetPosition(chunkStart + i + 1 - length);
                return true;
            }
        }
        // A short read reached the end of the stream.
        if (n < wanted) {
            return false;
        }
        consumed = Position() - start;
    }
    return false;
}

int32_t TComfortDataStream::pushPosition() {
    const int64_t position = Position();
    positions_.push_back(static_cast<uint64_t>(position));
    globalLogger().LogFmt(TLogLevel::DEBUG, "push: %d\\n", position);
    return static_cast<int32_t>(positions_.size()) - 1;
}

int64_t TComfortDataStream::popPosition() {
    TLogger& log = globalLogger();
    if (positions_.empty()) {
        log.Log(TLogLevel::ERROR, ">>>>> ERROR: stack is empty!\\n");
        return -1;
    }
    const auto top = static_cast<int64_t>(positions_.back());
    positions_.pop_back();
    log.LogFmt(TLogLevel::DEBUG, "top: %d", top);
    log.Log(TLogLevel::DEBUG, "pop");
    return source_->Seek(top, TSeekOrigin::soBeginning);
}

}  // namespace kv

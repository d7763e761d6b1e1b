// The reading of an archive from the last bytes of a file's runs: its end
// record and directory are read apart from the scan's cache and held, and
// the archive is measured from what is held.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "carving/analysers/zipstreamanalyser.h"
#include "carving/analysers/zipstreamrecords.h"
#include "carving/datastream.h"
#include "foundation/byteorder.h"
#include "foundation/generalutils.h"
#include "foundation/logging.h"

namespace kv {

namespace {

// The longest directory held in memory for the reads of an archive found
// through its last bytes; a longer one is read through the scan's cache.
constexpr int64_t kLongestHeldDirectory = int64_t{1} << 20;

// The bytes of the stream from at up to end, read apart from the scan's
// cache where they lie far from it, in pieces; false when they are not all
// there.
bool readSpan(TComfortDataStream& stream, int64_t at, int64_t end, std::vector<uint8_t>& bytes) {
    static constexpr int64_t kPiece = int64_t{64} << 10;
    bytes.clear();
    std::vector<uint8_t> piece;
    for (int64_t from = at; from < end; from += kPiece) {
        if (!stream.readApart(from, static_cast<int32_t>(std::min(end - from, kPiece)), piece)) {
            return false;
        }
        bytes.insert(bytes.end(), piece.begin(), piece.end());
    }
    return true;
}

// How many of the bytes come before their trailing zeros. Blocks of zeros
// are passed by the library's compare; only the last block that holds data
// is looked at byte by byte.
size_t beforeTrailingZeros(const std::vector<uint8_t>& bytes) {
    static constexpr size_t kBlock = 4096;
    size_t end = bytes.size();
    while (end > 0) {
        const size_t from = end > kBlock ? end - kBlock : 0;
        if (!IsFilledWith(bytes.data() + from, end - from, 0)) {
            break;
        }
        end = from;
    }
    while (end > 0 && bytes[end - 1] == 0) {
        --end;
    }
    return end;
}

// The file system's block that holds the stream's bytes [at, at + count)
// whole and in order; -1 when none does (they cross a block's end or lie in
// a hole), or the stream does not know its blocks.
int64_t blockHolding(const TDataStream& stream, int64_t at, int64_t count) {
    const int64_t first = stream.diskPlace(at);
    const int64_t last = stream.diskPlace(at + count - 1);
    const int64_t block = stream.diskBlock(first);
    return last - first == count - 1 && block >= 0 && stream.diskBlock(last) == block ? block : -1;
}

// The stream's bytes, a span of them held in memory: an archive's last
// bytes (its directory and end record), read once apart from the scan's
// cache, are read from there again.
class THeldBytes : public TDataStream {
public:
    THeldBytes(TComfortDataStream& source, int64_t from, const std::vector<uint8_t>& bytes)
        : source_(source), from_(from), bytes_(bytes) {}

    int64_t Position() override { return position_; }
    int64_t Size() override { return source_.Size(); }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override {
        const int64_t target = SeekTarget(position_, Size(), offset, origin);
        position_ = target >= 0 ? target : position_;
        return target;
    }
    int32_t doRead(int32_t count, void* buffer) override {
        const int32_t done = held(count) ? count : readSource(count, buffer);
        if (held(count)) {
            std::copy_n(bytes_.begin() + (position_ - from_), count, static_cast<uint8_t*>(buffer));
        }
        position_ += std::max(done, 0);
        return done;
    }
    const uint8_t* doGetData(int32_t count) override {
        if (held(count)) {
            const uint8_t* bytes = bytes_.data() + (position_ - from_);
            position_ += count;
            return bytes;
        }
        copy_.resize(static_cast<size_t>(std::max(count, 0)));
        if (count <= 0 || readSource(count, copy_.data()) != count) {
            return nullptr;
        }
        position_ += count;
        return copy_.data();
    }
    bool placesOnDisk() const override { return source_.placesOnDisk(); }
    int64_t diskPlace(int64_t position) const override { return source_.diskPlace(position); }
    int64_t diskBlock(int64_t place) const override { return source_.diskBlock(place); }
    bool readApart(int64_t position, int32_t count, std::vector<uint8_t>& bytes) override {
        return source_.readApart(position, count, bytes);
    }
    bool doOpen(bool writeAccess) override { return source_.doOpen(writeAccess); }
    void doClose() override { source_.doClose(); }

private:
    bool held(int32_t count) const {
        return count > 0 && position_ >= from_ &&
               position_ + count <= from_ + static_cast<int64_t>(bytes_.size());
    }
    int32_t readSource(int32_t count, void* buffer) {
        return source_.Seek(position_, TSeekOrigin::soBeginning) == position_
                   ? source_.doRead(count, buffer)
                   : 0;
    }

    TComfortDataStream& source_;
    int64_t from_;
    const std::vector<uint8_t>& bytes_;
    int64_t position_ = 0;
    std::vector<uint8_t> copy_;
};

}  // namespace

std::optional<bool> TZipStreamAnalyser::measureFromRunsEnd(TComfortDataStream& stream,
                                                           TAnalyseResult& result, int64_t start) {
    if (!directoryBeforeRunsEnd(stream, start)) {
        releaseHeld();
        return std::nullopt;
    }
    THeldBytes held(stream, heldFrom_, held_);
    TComfortDataStream bytes(&held);
    bytes.setLittleEndian(true);
    const bool found = measure(bytes, result, start, {});
    releaseHeld();
    return found;
}

bool TZipStreamAnalyser::directoryBeforeRunsEnd(TComfortDataStream& stream, int64_t start) {
    // Read on the disk the stream goes on past the archive; a file's runs
    // end with its data.
    if (stream.placesOnDisk()) {
        return false;
    }
    // The record's last fields and its comment may be zeros.
    const int64_t dataEnd = endOfData(stream, start);
    const int64_t from = std::max(start, dataEnd - kEndRecordSize - kLongestComment);
    const int64_t to = std::min(stream.Size(), dataEnd + kEndRecordSize);
    if (to - from < kEndRecordSize || !holdSpan(stream, from, to)) {
        return false;
    }
    std::vector<int64_t> records;
    for (int64_t at = from; at + kEndRecordSize <= to;) {
        const uint8_t* rest = held_.data() + (at - heldFrom_);
        const auto* found = static_cast<const uint8_t*>(
            FindBytes(rest, kEndSignature.data(),
                      static_cast<size_t>(to - kEndRecordSize - at) + kEndSignature.size(),
                      kEndSignature.size()));
        if (found == nullptr) {
            break;
        }
        records.push_back(at + (found - rest));
        at = records.back() + 1;
    }
    // The last record first: an archive stored in it has its own before.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        std::array<uint8_t, kEndRecordSize> record{};
        std::copy_n(held_.begin() + (*it - heldFrom_), kEndRecordSize, record.begin());
        // Its directory held too, as long as it is not long.
        const int64_t directory = *it - GetLE32(record.data() + 12);
        if (directory >= start && directory < heldFrom_ &&
            to - directory <= kLongestHeldDirectory) {
            holdSpan(stream, directory, to);
        }
        THeldBytes held(stream, heldFrom_, held_);
        TComfortDataStream bytes(&held);
        if (directoryOfEndRecord(bytes, start, *it, record.data())) {
            return true;
        }
    }
    return false;
}

int64_t TZipStreamAnalyser::endOfData(TComfortDataStream& stream, int64_t start) {
    // The hole the map ends with (the rest of its last block's reach) is
    // passed unread, whatever its length; then zeros read, for a while.
    static constexpr int64_t kPiece = int64_t{64} << 10;
    static constexpr int64_t kZerosPassed = int64_t{4} << 20;
    const int64_t beforeHole = std::max(start, stream.Size() - stream.holeAtEnd());
    int64_t end = beforeHole;
    while (end > start && beforeHole - end < kZerosPassed) {
        const int64_t from = std::max(start, end - kPiece);
        if (!readSpan(stream, from, end, held_)) {
            break;
        }
        heldFrom_ = from;
        if (const size_t data = beforeTrailingZeros(held_); data > 0) {
            return from + static_cast<int64_t>(data);
        }
        end = from;
    }
    held_.clear();
    return start;
}

void TZipStreamAnalyser::releaseHeld() {
    // A long directory's bytes are not kept from one archive to the next.
    static constexpr size_t kKept = size_t{256} << 10;
    held_.clear();
    if (held_.capacity() > kKept) {
        held_.shrink_to_fit();
    }
}

bool TZipStreamAnalyser::holdSpan(TComfortDataStream& stream, int64_t from, int64_t to) {
    const int64_t heldTo = heldFrom_ + static_cast<int64_t>(held_.size());
    if (held_.empty() || to < heldFrom_ || from > heldTo) {
        heldFrom_ = from;
        return readSpan(stream, from, to, held_);
    }
    if (from < heldFrom_) {
        if (!readSpan(stream, from, heldFrom_, piece_)) {
            return false;
        }
        held_.insert(held_.begin(), piece_.begin(), piece_.end());
        heldFrom_ = from;
    }
    if (to > heldTo) {
        if (!readSpan(stream, heldTo, to, piece_)) {
            return false;
        }
        held_.insert(held_.end(), piece_.begin(), piece_.end());
    }
    return true;
}

bool TZipStreamAnalyser::directoryOfEndRecord(TComfortDataStream& stream, int64_t start,
                                              int64_t recordAt, const uint8_t* record) {
    const uint16_t entries = GetLE16(record + 10);
    const uint32_t length = GetLE32(record + 12);
    const uint32_t offset = GetLE32(record + 16);
    const int64_t directory = recordAt - length;
    // Its directory right before it, where the record says it lies from the
    // archive's first byte: ZIP64 records and a stub before the first entry
    // are left to the walk.
    if (offset == kInZip64Extra || directory <= start || directory - start != offset ||
        recordAt + kEndRecordSize + GetLE16(record + 20) > stream.Size()) {
        return false;
    }
    // Entry after entry up to the record, each leading to its local header
    // under its name, as a walk of the entries would meet them (where
    // another file took a deleted archive's blocks, a header there is
    // gone), one of them the header at the start.
    bool startListed = false;
    int64_t count = 0;
    int64_t at = directory;
    // The block of the last local header read: another header there, whole
    // in it, is in the archive's block too (another file takes a deleted
    // file's blocks whole). A jar's small members put a header in almost
    // every sector, and the archive may lie far from where the scan reads:
    // each header read alone would read most of it once more.
    int64_t blockRead = -1;
    while (at < recordAt) {
        const uint8_t* header =
            stream.SetPosition(at) >= 0 ? stream.getData(kCentralHeaderSize) : nullptr;
        if (header == nullptr || !startsWith(header, kCentralSignature)) {
            return false;
        }
        const uint16_t nameLength = GetLE16(header + 28);
        const uint32_t local = GetLE32(header + 42);
        at +=
            kCentralHeaderSize + int64_t{nameLength} + GetLE16(header + 30) + GetLE16(header + 32);
        if (local == kInZip64Extra || start + local >= directory ||
            stream.Read(nameLength, NameBuffer.data()) != nameLength) {
            return false;
        }
        const int64_t block = blockHolding(stream, start + local, kLocalHeaderSize + nameLength);
        // The header alone: the entries lie all over the archive, which
        // may lie far from where the scan reads.
        if (block < 0 || block != blockRead) {
            if (!stream.readApart(start + local, kLocalHeaderSize + nameLength, piece_) ||
                !startsWith(piece_.data(), kLocalSignature) ||
                GetLE16(piece_.data() + 26) != nameLength ||
                std::memcmp(piece_.data() + kLocalHeaderSize, NameBuffer.data(), nameLength) != 0) {
                return false;
            }
            blockRead = block;
        }
        startListed = startListed || local == 0;
        ++count;
    }
    if (at != recordAt || count != entries || !startListed) {
        return false;
    }
    globalLogger().LogFmt(TLogLevel::DEBUG, "zip at %d: its end record at %d, before its runs end",
                          start, recordAt);
    CentralDirStart = directory;
    return true;
}

}  // namespace kv

// Directory records: the "." / ".." test and the parser shared by the volume
// and the scan.
#include <algorithm>
#include <cstring>
#include <vector>

#include "disks/disks.h"
#include "foundation/byteorder.h"
#include "foundation/generalutils.h"
#include "fs/iso9660/isoanalyser.h"
#include "fs/iso9660/isodates.h"
#include "fs/iso9660/zisofs.h"

namespace kv {

namespace {

constexpr uint8_t kDirectoryFlag = 0x02;
constexpr uint8_t kMultiExtentFlag = 0x80;
// No directory of a real volume comes near this; a damaged length must not
// make a listing read on for gigabytes.
constexpr int64_t kMaxDirectoryBytes = 32 * 1048576;
// Continuation areas of one record's system use entries followed at most: a
// record's Rock Ridge entries fill one or two, a chain of more loops.
constexpr int kMaxContinuations = 8;

struct TRecordFields {
    int64_t extent = 0;
    int64_t size = 0;
    uint8_t flags = 0;
};

// The extent and data length, which must agree in both byte orders.
bool readBothOrders(const uint8_t* record, TRecordFields& fields) {
    const uint32_t extent = GetLE32(record + 2);
    const uint32_t size = GetLE32(record + 10);
    if (extent != GetBE32(record + 6) || size != GetBE32(record + 14)) {
        return false;
    }
    fields.extent = extent;
    fields.size = size;
    fields.flags = record[25];
    return true;
}

// A directory record of the given identifiers ("." or "..") that fits in
// length bytes.
bool isDotRecord(const uint8_t* record, size_t length, uint8_t id, TRecordFields& fields) {
    if (length < ISOMinRecordLength || record[0] < ISOMinRecordLength || record[0] > length ||
        !readBothOrders(record, fields) || (fields.flags & kDirectoryFlag) == 0) {
        return false;
    }
    const uint8_t idLength = record[32];
    if (33u + idLength > record[0]) {
        return false;
    }
    return (idLength == 1 && record[33] == id) ||
           (idLength == 2 && record[33] == 0 && record[34] == id);
}

// A name from the medium as an item name: no path separators, no control
// characters, never "." or "..".
std::string safeName(std::string name) {
    std::replace_if(
        name.begin(), name.end(), [](char c) { return c == '/' || static_cast<uint8_t>(c) < 0x20; },
        '_');
    if (name.empty() || name == "." || name == "..") {
        name = "_" + name;
    }
    return name;
}

// Joliet identifiers are UTF-16 big-endian; where no descriptor says so (a
// scan), a name is taken for UTF-16 when it holds a 0 byte, which no 8-bit
// ISO 9660 identifier has and every Joliet name of Latin or CJK text does
// (the high byte of "." at least).
bool looksLikeUTF16(const uint8_t* id, uint8_t length) {
    return length >= 2 && std::memchr(id, 0, length) != nullptr;
}

std::string recordName(const uint8_t* record, bool joliet) {
    const uint8_t idLength = record[32];
    const uint8_t* id = record + 33;
    const size_t room = record[0] - 33u;
    std::string name;
    if (idLength > 1 && (joliet || looksLikeUTF16(id, idLength))) {
        name = UTF16ToUTF8(id, idLength / 2, room, true);
    } else {
        name.assign(reinterpret_cast<const char*>(id), std::min<size_t>(idLength, room));
    }
    if (const size_t semicolon = name.find(';'); semicolon != std::string::npos) {
        name.erase(semicolon);
    }
    return name;
}

// Reads ISO blocks at a disk offset: two when the disk holds them, else the
// one left (the second then reads as zeros). A first block the disk handed
// back as zeros is no read: zeros would end the listing as padding does.
bool readBlocksAt(TDisk* disk, std::vector<uint8_t>& buffer, int64_t offset) {
    const int64_t diskSize = disk->getSize();
    if (offset < 0 || offset >= diskSize) {
        return false;
    }
    const auto bytes = static_cast<size_t>(std::min<int64_t>(buffer.size(), diskSize - offset));
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(bytes), buffer.end(), 0);
    if (!disk->read(bytes, buffer.data(), static_cast<uint64_t>(offset))) {
        return false;
    }
    if (disk->lastReadWasClean()) {
        return true;
    }
    // The doubt may lie in the second block only: the first is read alone.
    const size_t first = std::min<size_t>(bytes, ISOBlockSize);
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(first), buffer.end(), 0);
    return disk->read(first, buffer.data(), static_cast<uint64_t>(offset)) &&
           disk->lastReadWasClean();
}

class TDirParser {
public:
    TDirParser(TDisk* disk, TISOItemList& list, int64_t size, int64_t offset, bool joliet,
               int64_t volumeOffset)
        : disk_(disk),
          list_(list),
          size_(size),
          offset_(offset),
          joliet_(joliet),
          volumeOffset_(volumeOffset) {}

    bool run();
    // The disk offset of the directory block that could not be read, or -1.
    int64_t unreadOffset() const { return unreadOffset_; }

private:
    // False ends the listing.
    bool takeRecord(const uint8_t* record);
    bool nextBlock();
    // What the record's Rock Ridge "ZF" entry says, in the record or in the
    // continuation areas its "CE" entries lead to.
    TZisofsInfo recordZisofs(const uint8_t* record) const;

    TDisk* disk_;
    TISOItemList& list_;
    int64_t size_;
    int64_t offset_;
    bool joliet_;
    // The disk offset of the volume's block 0 (where continuation areas are
    // counted from); -1 when not known.
    int64_t volumeOffset_;
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(2 * ISOBlockSize);
    int64_t consumed_ = 0;
    int64_t inBlock_ = 0;
    // The item whose record said that another section follows.
    TISOVolumeItem* openSections_ = nullptr;
    int64_t unreadOffset_ = -1;
};

bool TDirParser::run() {
    if (!readBlocksAt(disk_, buffer_, offset_)) {
        globalLogger().Log(TLogLevel::ERROR, "ISO parseDir - error reading ISO directory!");
        unreadOffset_ = offset_;
        return false;
    }
    int64_t dot = 0;
    int64_t dotDot = 0;
    int64_t dotSize = 0;
    if (size_ == 0 && isISODotDirStart(buffer_.data(), buffer_.size(), dot, dotDot, &dotSize)) {
        size_ = dotSize;
    }
    size_ = std::min(size_, kMaxDirectoryBytes);
    while (size_ == 0 || consumed_ < size_) {
        if (inBlock_ >= ISOBlockSize) {
            if (!nextBlock()) {
                break;
            }
            continue;
        }
        const uint8_t* record = buffer_.data() + inBlock_;
        if (record[0] == 0) {
            // Padding up to the end of the block: records go on in the next
            // block when the directory is known to be longer.
            if (size_ == 0) {
                break;
            }
            consumed_ += ISOBlockSize - inBlock_;
            inBlock_ = ISOBlockSize;
            continue;
        }
        if (!takeRecord(record)) {
            break;
        }
        consumed_ += record[0];
        inBlock_ += record[0];
    }
    return true;
}

bool TDirParser::nextBlock() {
    offset_ += ISOBlockSize;
    if (!readBlocksAt(disk_, buffer_, offset_)) {
        globalLogger().Log(TLogLevel::ERROR, "ISO parseDir - error reading ISO directory!");
        // Only a directory of known length is known to go on there.
        if (size_ > 0) {
            unreadOffset_ = offset_;
        }
        return false;
    }
    int64_t dot = 0;
    int64_t dotDot = 0;
    if (isISODotDirStart(buffer_.data(), buffer_.size(), dot, dotDot)) {
        return false;  // another directory begins
    }
    inBlock_ = consumed_ % ISOBlockSize;
    return true;
}

bool TDirParser::takeRecord(const uint8_t* record) {
    const uint8_t length = record[0];
    TRecordFields fields;
    // A record shorter than its fixed fields and a one-byte name, or one that
    // leaves the buffer, has no fields to trust.
    if (length < ISOMinRecordLength || inBlock_ + length > 2 * int64_t(ISOBlockSize) ||
        !readBothOrders(record, fields) || int(record[32]) > int(length) - 33) {
        return false;
    }
    const bool isFolder = (fields.flags & kDirectoryFlag) != 0;
    const uint8_t idLength = record[32];
    if (isFolder && idLength == 1 && record[33] <= 1) {
        return true;  // "." and ".."
    }
    const std::string name = recordName(record, joliet_);
    globalLogger().LogFmt(TLogLevel::DEBUG, "ISO parseDir name: %s, len: %d", name, int(length));
    if (openSections_ != nullptr && !isFolder && openSections_->getName() == safeName(name) &&
        openSections_->addSection(fields.extent, fields.size)) {
        openSections_ = (fields.flags & kMultiExtentFlag) != 0 ? openSections_ : nullptr;
        return true;
    }
    auto item = std::make_unique<TISOVolumeItem>(safeName(name), isFolder, nullptr, fields.extent,
                                                 fields.size);
    item->date_modified = ISORecordDateToUnix(record + 18);
    if (!isFolder) {
        item->setZisofs(recordZisofs(record));
    }
    openSections_ = !isFolder && (fields.flags & kMultiExtentFlag) != 0 ? item.get() : nullptr;
    list_.push_back(std::move(item));
    return true;
}

TZisofsInfo TDirParser::recordZisofs(const uint8_t* record) const {
    TZisofsInfo info;
    const uint8_t idLength = record[32];
    // The system use area follows the identifier, padded to an even length.
    const size_t start = 33u + idLength + (idLength % 2 == 0 ? 1 : 0);
    if (start >= record[0]) {
        return info;
    }
    TSuspContinuation next;
    if (FindZisofsEntry(record + start, record[0] - start, info, next)) {
        return info;
    }
    std::vector<uint8_t> area(ISOBlockSize);
    for (int hop = 0; hop < kMaxContinuations && next.length > 0 && volumeOffset_ >= 0; ++hop) {
        // An area lies within its block.
        if (next.offset + next.length > int64_t{ISOBlockSize}) {
            break;
        }
        const int64_t at = volumeOffset_ + next.block * ISOBlockSize;
        if (next.block > disk_->getSize() / ISOBlockSize || at + ISOBlockSize > disk_->getSize() ||
            !disk_->read(area.size(), area.data(), static_cast<uint64_t>(at)) ||
            !disk_->lastReadWasClean()) {
            break;
        }
        const TSuspContinuation here = next;
        if (FindZisofsEntry(area.data() + here.offset, static_cast<size_t>(here.length), info,
                            next)) {
            return info;
        }
    }
    return TZisofsInfo();
}

}  // namespace

bool isISODotDirStart(const uint8_t* buffer, size_t length, int64_t& dotBlock, int64_t& dotDotBlock,
                      int64_t* dotSize) {
    TRecordFields dot;
    TRecordFields dotDot;
    if (buffer == nullptr || !isDotRecord(buffer, length, 0, dot) ||
        !isDotRecord(buffer + buffer[0], length - buffer[0], 1, dotDot)) {
        return false;
    }
    dotBlock = dot.extent;
    dotDotBlock = dotDot.extent;
    if (dotSize != nullptr) {
        *dotSize = dot.size;
    }
    return true;
}

bool TISOAnalyser::parseDir(TDisk* disk, TISOItemList& list, int64_t size, int64_t offset,
                            bool joliet, int64_t* unreadOffset, int64_t volumeOffset) {
    if (disk == nullptr) {
        return false;
    }
    TDirParser parser(disk, list, std::max<int64_t>(size, 0), offset, joliet, volumeOffset);
    const bool read = parser.run();
    if (unreadOffset != nullptr) {
        *unreadOffset = parser.unreadOffset();
    }
    return read;
}

}  // namespace kv

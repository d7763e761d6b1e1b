/*
 * Reads exFAT directory entries of 32 bytes one after another and gives whole entry sets, labels,
 * bitmaps and up-case tables to a visitor. The bytes come from a cluster chain, a disk position or
 * a caller's buffer; loadMore hides the difference from the parse loop. A file entry opens a set,
 * the stream and name entries fill the parser's fields, and remainingSecondaries counts down to
 * the moment the set is handed over. The visitor gets no copy of a set: it must read those fields
 * during the call, since they are cleared right after. The helpers before the class check and
 * convert timestamps and compute a set's checksum.
 */
#include "fs/exfat/exfatentries.h"

#include <algorithm>

#include "disks/disks.h"
#include "foundation/byteorder.h"
#include "foundation/datetimeext.h"
#include "foundation/generalutils.h"
#include "fs/exfat/exfatsetrests.h"
#include "fs/exfat/exfatvolume.h"

namespace kv {

namespace {

// The types are written with bit 0x80 set, as entries in use carry it; 0x00 ends the directory.
constexpr uint8_t kEndOfDirectory = 0x00;
constexpr uint8_t kBitmap = 0x81;
constexpr uint8_t kUpcase = 0x82;
constexpr uint8_t kLabel = 0x83;
constexpr uint8_t kFile = 0x85;
constexpr uint8_t kStream = 0xC0;
constexpr uint8_t kName = 0xC1;
// Bytes read at a time from the disk in offset mode.
constexpr size_t kDiskChunk = 4096;

}  // namespace

// The time is in the low 16 bits, the date in the high 16. Seconds are stored halved, so 29 (58
// seconds) is the highest value. A half that is zero passes as not set, and the day is not checked
// against the month's length: 31 February passes.
bool IsValidExFATTimestamp(uint32_t stamp) {
    const uint32_t time = stamp & 0xFFFF;
    const uint32_t date = stamp >> 16;
    if (time != 0 && ((time & 0x1F) > 29 || ((time >> 5) & 0x3F) > 59 || (time >> 11) > 23)) {
        return false;
    }
    if (date != 0) {
        const uint32_t day = date & 0x1F;
        const uint32_t month = (date >> 5) & 0x0F;
        if (day == 0 || month < 1 || month > 12) {
            return false;
        }
    }
    return true;
}

// A zero date gives 0 whatever the time says. An offset byte of 0 means that no zone was recorded,
// so the stamp is taken as local time.
uint32_t ExFATTimestampToUnix(uint32_t stamp, uint8_t utcOffset) {
    const auto date = static_cast<uint16_t>(stamp >> 16);
    const auto time = static_cast<uint16_t>(stamp & 0xFFFF);
    if (date == 0) {
        return 0;
    }
    if (utcOffset == 0) {
        return DosLocalDateTimeToUnix(date, time);
    }
    // Bits 0..6: a signed count of 15-minute steps by which the stored time
    // is ahead of UTC.
    int32_t steps = utcOffset & 0x7F;
    // Seven-bit two's complement: 0x84 gives 4 steps, so 3600 seconds are taken off; 0xFC gives
    // 0x7C = 124, then -4, so 3600 are added.
    if (steps >= 0x40) {
        steps -= 0x80;
    }
    const int64_t unix = static_cast<int64_t>(DosDateTimeToUnix(date, time)) - steps * 900;
    return unix < 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(unix, UINT32_MAX));
}

// Each step rotates the 16-bit sum right by one and adds a byte: a sum of 1 becomes 0x8000 before
// the addition. Bytes 2 and 3 hold the stored checksum itself and are left out. With inUse, bit
// 0x80 is put back into each entry's type byte, because deletion clears it without renewing the
// checksum; callers pass true for a deleted set.
uint16_t ExFATEntrySetChecksum(const uint8_t* entries, size_t size, bool inUse) {
    uint16_t sum = 0;
    for (size_t i = 0; i < size; ++i) {
        if (i == 2 || i == 3) {
            continue;
        }
        uint8_t byte = entries[i];
        if (inUse && i % ExFATEntrySize == 0) {
            byte |= 0x80;
        }
        sum = static_cast<uint16_t>(((sum & 1) != 0 ? 0x8000 : 0) + (sum >> 1) + byte);
    }
    return sum;
}

TExFATDirectoryParser::TExFATDirectoryParser(TExFATVolume* v) : volume(v) {
    resetEntrySet();
}

// A maxBytes of 0 still lets one cluster be read, as loadNextCluster never sets its limit below
// the cluster size.
std::unique_ptr<TExFATDirectoryParser> TExFATDirectoryParser::CreateForCluster(TExFATVolume* volume,
                                                                               uint32_t cluster,
                                                                               bool contiguous,
                                                                               int64_t maxBytes) {
    std::unique_ptr<TExFATDirectoryParser> p(new TExFATDirectoryParser(volume));
    p->startCluster = cluster;
    p->currentCluster = cluster;
    p->contiguous = contiguous;
    p->maxBytes_ = std::clamp<int64_t>(maxBytes, 0, ExFATMaxDirectorySize);
    return p;
}

// Nothing is read yet: with size_ still 0, the first loadMore fetches a chunk at base_.
std::unique_ptr<TExFATDirectoryParser> TExFATDirectoryParser::CreateForOffset(TExFATVolume* volume,
                                                                              int64_t diskOfs,
                                                                              bool contiguous) {
    std::unique_ptr<TExFATDirectoryParser> p(new TExFATDirectoryParser(volume));
    p->offsetMode = true;
    p->startOfs = diskOfs;
    p->currentOfs = diskOfs;
    p->base_ = diskOfs;
    p->contiguous = contiguous;
    return p;
}

// The buffer is not copied, so it must stay alive while the parser reads from it. When it runs out
// and the chain is followed, reading goes on from the disk at diskOfs + size; a null buffer
// therefore starts at diskOfs itself.
std::unique_ptr<TExFATDirectoryParser> TExFATDirectoryParser::CreateForBuffer(TExFATVolume* volume,
                                                                              int64_t diskOfs,
                                                                              const uint8_t* buffer,
                                                                              size_t size) {
    std::unique_ptr<TExFATDirectoryParser> p(new TExFATDirectoryParser(volume));
    p->offsetMode = true;
    p->startOfs = diskOfs;
    p->currentOfs = diskOfs;
    p->base_ = diskOfs;
    p->contiguous = true;
    p->data_ = buffer;
    p->size_ = buffer != nullptr ? size : 0;
    return p;
}

void TExFATDirectoryParser::resetEntrySet() {
    firstCluster = 0;
    nameLength = 0;
    setChecksum = 0;
    // -1 means that no set is open, while 0 means that one is complete; completeSetIfDone acts on
    // 0 only.
    remainingSecondaries = -1;
    name.clear();
    nameUnits_.clear();
    dateCreated = dateModified = dateLastAccess = 0;
    fileAttributes = 0;
    secondaryFlags = 0;
    nameHash = 0;
    validDataLength = 0;
    dataLength = 0;
    entryOfs = 0;
    deleted = false;
    setBytes_.clear();
}

bool TExFATDirectoryParser::clusterInHeap(int64_t cluster) const {
    return volume != nullptr && volume->clusterInHeap(cluster);
}

// The first call loads startCluster itself; later ones step to the next number for a contiguous
// folder or ask the FAT. On failure the cluster held and the position stay as they were.
bool TExFATDirectoryParser::loadNextCluster() {
    if (volume == nullptr) {
        return false;
    }
    uint32_t next = startCluster;
    // The link guessed to reach next: the cluster whose FAT entry was free,
    // bad or unreadable; 0 when next was found on the medium.
    uint32_t guessedAt = 0;
    bool guessUnread = false;
    if (clusterLoaded_) {
        if (contiguous) {
            next = currentCluster + 1;
        } else {
            next = volume->getNextFatCluster(currentCluster);
            if (next == 0xFFFFFFFF) {
                return false;
            }
            // A free, bad or reserved FAT value does not end the folder: the following cluster is
            // tried as a guess, and the guess is recorded only once that cluster has been read.
            if (next < 2 || next >= 0xFFFFFFF7) {
                guessUnread = volume->lastFatEntryUnread();
                guessedAt = currentCluster;
                next = currentCluster + 1;
            }
        }
    }
    // A chain that leaves the heap, comes back to a cluster already read or
    // runs past the directory's length ends the directory.
    const int64_t cs = volume->superBlock->clustersize;
    // The order matters: only a cluster inside the heap enters visited_. With maxBytes_ 0 and
    // clusters of 32768 bytes the limit is 32768, so the first cluster passes and the second
    // (65536) is refused.
    if (!clusterInHeap(next) || !visited_.insert(next).second || cs <= 0 ||
        bytesLoaded_ + cs > std::max<int64_t>(maxBytes_, cs)) {
        return false;
    }
    if (!volume->readCluster(own_, next)) {
        unreadCluster = next;
        return false;
    }
    // Only the first guessed link is kept, since everything read after it depends on that guess.
    if (guessedAt != 0 && guessedLink == 0) {
        guessedLink = guessedAt;
        guessedLinkUnread = guessUnread;
    }
    currentCluster = next;
    clusterLoaded_ = true;
    bytesLoaded_ += cs;
    data_ = own_.data();
    size_ = own_.size();
    pos_ = 0;
    return true;
}

bool TExFATDirectoryParser::loadFromDisk() {
    TDisk* disk = volume != nullptr ? volume->getDisk() : nullptr;
    // The disk's positions are absolute: the next bytes lie right behind the
    // ones held, whatever held them.
    const int64_t at = base_ + static_cast<int64_t>(size_);
    if (disk == nullptr || at < 0 || at + int64_t{ExFATEntrySize} > disk->getSize()) {
        return false;
    }
    const int64_t n = std::min<int64_t>(kDiskChunk, disk->getSize() - at);
    std::vector<uint8_t> chunk(static_cast<size_t>(n));
    if (!disk->read(chunk.size(), chunk.data(), static_cast<uint64_t>(at))) {
        return false;
    }
    own_ = std::move(chunk);
    base_ = at;
    data_ = own_.data();
    size_ = own_.size();
    pos_ = 0;
    return true;
}

bool TExFATDirectoryParser::loadMore(bool followChain) {
    // Fewer bytes than one entry count as none left. The first test keeps the subtraction from
    // wrapping around when the buffer is empty or very short.
    if (size_ >= ExFATEntrySize && pos_ <= size_ - ExFATEntrySize) {
        return true;
    }
    if (!followChain) {
        return false;
    }
    return offsetMode ? loadFromDisk() : loadNextCluster();
}

// Goes on from the position held and stops at an end entry, at the end of the data, at the entry
// limit or after MaxRejects refused entries. Refusals are counted over the whole call: an accepted
// entry in between does not reset the count.
void TExFATDirectoryParser::parse(TExFATDirectoryVisitor* v, bool followChain) {
    visitor = v;
    entriesRead = 0;
    rejectCount = 0;
    setsFound = 0;
    setsVisited = 0;
    rejectFlag = false;
    nextOfs = currentOfs;
    while (rejectCount < MaxRejects) {
        if (!loadMore(followChain)) {
            break;
        }
        currentOfs = static_cast<int64_t>(pos_) + (offsetMode ? base_ : 0);
        // Checked before the entry is fetched, because joining may move base_ and drop the bytes
        // held. That is why loadMore and currentOfs are repeated: a pointer taken earlier would
        // point into the old buffer. If the set was cut after the entry limit had been reached,
        // nothing is left to read.
        if (joinSplitSets && offsetMode && remainingSecondaries > 0 && atClusterStart(currentOfs)) {
            joinOrCutOpenSet();
            if ((pastLimit_ && remainingSecondaries <= 0) || !loadMore(followChain)) {
                break;
            }
            currentOfs = static_cast<int64_t>(pos_) + base_;
        }
        const uint8_t* e = data_ + pos_;
        uint8_t type = e[0];
        // A file entry announcing 2 secondaries sets the count to 2; the stream entry makes it 1
        // and the name entry 0, which completes the set below.
        if (remainingSecondaries > 0) {
            --remainingSecondaries;
            // One of the set's secondary entries, whatever its type: the
            // checksum covers them all.
            setBytes_.insert(setBytes_.end(), e, e + ExFATEntrySize);
        }
        // Deleted file, stream and name entries go through the same handlers as live ones;
        // handleFileEntry looks at the raw byte to tell them apart.
        if (type == 0x05 || type == 0x40 || type == 0x41) {
            type |= 0x80;
        }
        // The mask gathers the root's three special entries only while they follow each other, in
        // any order. Any other type or a refused entry clears it, and rootEntriesOfs keeps the
        // place of the first.
        if (type == kBitmap || type == kUpcase || type == kLabel) {
            if (rootEntriesMask == 0) {
                rootEntriesOfs = currentOfs;
            }
            rootEntriesMask |= type == kBitmap  ? RootBitmap
                               : type == kLabel ? RootLabel
                                                : RootUpcase;
        } else {
            rootEntriesMask = 0;
        }
        // A set still open here is not handed over, and pos_ stays on the end entry.
        if (type == kEndOfDirectory) {
            break;
        }
        const bool accepted = handleEntry(type, e);
        rejectFlag = !accepted;
        pos_ += ExFATEntrySize;
        // nextOfs moves only past accepted entries, so refused ones at the end lie behind it.
        if (accepted) {
            nextOfs = static_cast<int64_t>(pos_) + (offsetMode ? base_ : 0);
        } else {
            ++rejectCount;
            rootEntriesMask = 0;
        }
        // Runs after a refused entry too: a secondary of unknown type still counts as one of its
        // set and may be the last.
        completeSetIfDone();
        if (rootEntriesMask == (RootBitmap | RootLabel | RootUpcase)) {
            rootEntriesMask = 0;
        }
        ++entriesRead;
        // Once the rest was found elsewhere or the limit was passed, only the open set is
        // finished; the entries behind it do not belong to this run.
        if (joinedElsewhere_ || pastLimit_) {
            if (remainingSecondaries <= 0) {
                break;
            }
        } else if (entryLimit != -1 && entriesRead >= static_cast<uint32_t>(entryLimit)) {
            // A run the scan found may end where its folder's cluster does,
            // with a set still open (the sector after it holds no entries):
            // the set is read on where its rest lies, or told as cut.
            const int64_t next = static_cast<int64_t>(pos_) + base_;
            if (!joinSplitSets || !offsetMode || remainingSecondaries <= 0 ||
                !atClusterStart(next)) {
                break;
            }
            pastLimit_ = true;
        }
    }
}

// Sets without a name or a plausible first cluster are dropped silently. A wrong checksum does not
// drop a set: it is only noted in checksumMatches for the visitor. The final reset returns the
// count to -1, so no set is completed twice.
void TExFATDirectoryParser::completeSetIfDone() {
    if (remainingSecondaries != 0) {
        return;
    }
    // An empty file has no cluster (0) and a length of 0; any other set
    // must begin in the heap past its first cluster.
    const bool emptyFile = firstCluster == 0 && dataLength == 0 && (fileAttributes & 0x10) == 0;
    if ((emptyFile || (firstCluster > 2 && clusterInHeap(firstCluster))) && !name.empty()) {
        checksumMatches = !setCut && ExFATEntrySetChecksum(setBytes_.data(), setBytes_.size(),
                                                           deleted) == setChecksum;
        ++setsFound;
        if (visitor != nullptr) {
            visitor->visitEntrySet();
            ++setsVisited;
        }
    }
    resetEntrySet();
}

// The heap's own first byte does not count, as no cluster ends there. With the heap at 1048576 and
// clusters of 32768 bytes, 1081344 is the first position that does.
bool TExFATDirectoryParser::atClusterStart(int64_t ofs) const {
    const int64_t cs = volume != nullptr ? volume->superBlock->clustersize : 0;
    const int64_t heap = volume != nullptr ? volume->clusterDiskOffset(2) : 0;
    return cs > 0 && ofs > heap && (ofs - heap) % cs == 0;
}

// Needs a volume with a disk and an open set; joinOrCutOpenSet checks the disk first. One entry
// beyond the missing ones is read as well, or less where the disk ends, and n tells the check how
// many bytes are real.
bool TExFATDirectoryParser::restFitsAt(int64_t ofs) {
    TDisk* disk = volume->getDisk();
    const auto count = static_cast<size_t>(remainingSecondaries);
    std::vector<uint8_t> rest((count + 1) * ExFATEntrySize);
    const int64_t n = std::min<int64_t>(static_cast<int64_t>(rest.size()), disk->getSize() - ofs);
    return ofs >= 0 && n > 0 &&
           disk->read(static_cast<size_t>(n), rest.data(), static_cast<uint64_t>(ofs)) &&
           ExFATSetRestFits(setBytes_, rest.data(), static_cast<size_t>(n), count, setChecksum,
                            deleted);
}

void TExFATDirectoryParser::joinOrCutOpenSet() {
    // Most folders go on in the cluster that follows; a folder that grew
    // after other files were written goes on where its FAT chain leads, or,
    // with the FAT gone, where the scan found a run beginning with the rest.
    if (volume->getDisk() == nullptr || restFitsAt(currentOfs)) {
        return;
    }
    int64_t at = -1;
    const TExFATSuperBlock& sb = *volume->superBlock;
    if (sb.fatcount != 0) {
        // currentOfs lies on a cluster start, so the division is exact. Three clusters past the
        // heap's start, clusters 2, 3 and 4 are behind it, and 1 + 3 = 4 is the one that just
        // ended.
        const int64_t ending = 1 + (currentOfs - volume->clusterDiskOffset(2)) / sb.clustersize;
        const uint32_t next = volume->getNextFatCluster(static_cast<uint32_t>(ending));
        if (clusterInHeap(next) && restFitsAt(volume->clusterDiskOffset(next))) {
            at = volume->clusterDiskOffset(next);
        }
    }
    if (at < 0) {
        at = volume->setRests().take(setBytes_, static_cast<size_t>(remainingSecondaries),
                                     setChecksum, deleted, currentOfs);
    }
    if (at < 0) {
        cutOpenSet();
        return;
    }
    // With size_ at 0, the next loadFromDisk reads exactly at base_, so the caller must call
    // loadMore before touching data_.
    joinedElsewhere_ = true;
    base_ = at;
    own_.clear();
    data_ = nullptr;
    size_ = 0;
    pos_ = 0;
}

// Completes the set with what was gathered so far; setCut makes checksumMatches false. The values
// for the notice are copied first because completing clears them. An unchanged setsFound means the
// set was refused, usually for want of a name, and only then is the notice written.
void TExFATDirectoryParser::cutOpenSet() {
    const int64_t at = entryOfs;
    const std::string sofar = name;
    const int64_t found = setsFound;
    remainingSecondaries = 0;
    setCut = true;
    completeSetIfDone();
    setCut = false;
    if (setsFound == found) {
        volume->addNotice(false,
                          "the entry set of a file at disk offset " + std::to_string(at) +
                              (sofar.empty() ? "" : " (name beginning \"" + sofar + "\")") +
                              " breaks off at the end of its folder's cluster and its rest was not "
                              "found: the file is not listed");
    }
}

// A false return makes parse count the entry as refused.
bool TExFATDirectoryParser::handleEntry(uint8_t type, const uint8_t* e) {
    switch (type) {
        case kLabel: {
            // The character count is not trusted; the text ends at a 0.
            const std::string label = UTF16ToUTF8(e + 2, 11, 22, false);
            if (visitor != nullptr) {
                visitor->visitVolumeLabel(label);
            }
            return true;
        }
        case kBitmap:
            return handleBitmapEntry(e);
        case kUpcase:
            return handleUpcaseEntry(e);
        case kFile:
            return handleFileEntry(e);
        case kStream:
            return handleStreamEntry(e);
        case kName:
            return handleNameEntry(e);
        default:
            return false;
    }
}

bool TExFATDirectoryParser::handleBitmapEntry(const uint8_t* e) {
    const uint32_t cluster = GetLE32(e + 20);
    const auto length = static_cast<int64_t>(GetLE64(e + 24));
    const int64_t clusters = volume != nullptr ? volume->superBlock->clustercount : 0;
    // One bit per cluster, rounded up: 1000 clusters allow at most 125 bytes. A length with its
    // top bit set turns negative and is refused.
    if (!clusterInHeap(cluster) || length < 0 || length > (clusters + 7) / 8) {
        return false;
    }
    firstCluster = cluster;
    dataLength = length;
    if (visitor != nullptr) {
        visitor->visitBitmap();
    }
    return true;
}

bool TExFATDirectoryParser::handleUpcaseEntry(const uint8_t* e) {
    const uint32_t cluster = GetLE32(e + 20);
    const auto length = static_cast<int64_t>(GetLE64(e + 24));
    // A cluster outside the heap is still reported to the visitor, though the entry then counts as
    // refused; a length out of range is not reported at all.
    bool accepted = clusterInHeap(cluster);
    if (length < 0 || length > 1073741824) {
        return false;
    }
    firstCluster = cluster;
    dataLength = length;
    if (visitor != nullptr) {
        visitor->visitUpcaseTable();
    }
    return accepted;
}

bool TExFATDirectoryParser::handleFileEntry(const uint8_t* e) {
    // A new file entry starts a new set, whatever the entries before left.
    resetEntrySet();
    if (e[0] == 0x05) {
        deleted = true;
    }
    if (offsetMode) {
        entryOfs = currentOfs;
    } else if (volume != nullptr) {
        entryOfs = volume->clusterDiskOffset(currentCluster) + static_cast<int64_t>(pos_);
    }
    const uint8_t secondaries = e[1];
    const uint8_t attributes = static_cast<uint8_t>(GetLE16(e + 4) & 0xFF);
    const uint32_t stamps[3] = {GetLE32(e + 8), GetLE32(e + 12), GetLE32(e + 16)};
    const uint8_t offsets[3] = {e[22], e[23], e[24]};
    // The longest name, 255 units, takes 17 name entries, 18 secondaries with the stream entry, so
    // 20 leaves a little room. The mask refuses attribute bits that exFAT reserves.
    if (secondaries > 20 || (attributes & 0xC8) != 0) {
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        // An offset is either 0 or has bit 0x80 set; 0xFD to 0xFF, less than an hour behind UTC,
        // are refused as well.
        if (!IsValidExFATTimestamp(stamps[i]) ||
            (offsets[i] != 0 && (offsets[i] < 0x80 || offsets[i] > 0xFC))) {
            return false;
        }
    }
    setChecksum = GetLE16(e + 2);
    setBytes_.assign(e, e + ExFATEntrySize);
    fileAttributes = attributes;
    dateCreated = ExFATTimestampToUnix(stamps[0], offsets[0]);
    dateModified = ExFATTimestampToUnix(stamps[1], offsets[1]);
    dateLastAccess = ExFATTimestampToUnix(stamps[2], offsets[2]);
    // Set only after all checks have passed, so a refused file entry opens no set.
    remainingSecondaries = secondaries;
    return true;
}

bool TExFATDirectoryParser::handleStreamEntry(const uint8_t* e) {
    const uint8_t length = e[3];
    const uint32_t cluster = GetLE32(e + 20);
    const auto valid = static_cast<int64_t>(GetLE64(e + 8));
    const auto size = static_cast<int64_t>(GetLE64(e + 24));
    // Empty files have no cluster; they pass here.
    if (length == 0 || (cluster != 0 && !clusterInHeap(cluster)) || valid < 0 || size < 0 ||
        valid > size) {
        return false;
    }
    secondaryFlags = e[1];
    nameLength = length;
    nameHash = GetLE16(e + 4);
    validDataLength = valid;
    firstCluster = cluster;
    dataLength = size;
    return true;
}

bool TExFATDirectoryParser::handleNameEntry(const uint8_t* e) {
    // Name entries count only after a stream entry. Its length is not used to cut the name: a name
    // of 20 units takes 15 from the first entry and 5 from the second, where a zero unit ends it.
    if (nameLength == 0) {
        return false;
    }
    // The units are gathered first: a character of two units may be split
    // over two name entries.
    for (int i = 0; i < 15; ++i) {
        const uint8_t* unit = e + 2 + 2 * i;
        if (unit[0] == 0 && unit[1] == 0) {
            break;
        }
        nameUnits_.append(reinterpret_cast<const char*>(unit), 2);
    }
    name = UTF16StringToUTF8(nameUnits_);
    return true;
}

}  // namespace kv

/*
 * Reads one FAT directory a buffer at a time and turns its short entries into items, joining each
 * with the long-name parts stored before it. The constructor loads the first piece through
 * readCluster and runs getRecords at once, so the results stand in the members when it returns.
 * getRecords parses the piece in the buffer, then finds the next by the FAT link, by a guess where
 * that link is unreadable, or by the following offset when the cluster is 0. One buffer serves all
 * pieces, so a piece must be fully parsed before the next read.
 */
#include "fs/fat/fatdirparser.h"

#include <algorithm>
#include <cstring>

#include "disks/disks.h"
#include "engine/doubtedplace.h"
#include "engine/extents.h"
#include "foundation/byteorder.h"
#include "fs/fat/fatitems.h"
#include "fs/fat/fatlive.h"
#include "fs/fat/fatvolume.h"

namespace kv {

namespace {

// A long name has at most 20 parts (255 characters); more parts without a
// short entry after them belong to no name.
constexpr int kMaxLongNameParts = 20;

}  // namespace

// ---- Directory parser -----------------------------------------------------------------

TFATDirRecord::TFATDirRecord(uint32_t idx, std::unique_ptr<TFATVolumeItem> it, const uint8_t* bytes)
    : TBaseObject("TFATDirRecord"), index(idx), item(std::move(it)) {
    // The record needs its own copy of the raw entry: bytes points into the parser's buffer, which
    // the next piece overwrites.
    std::memcpy(entry.data(), bytes, entry.size());
}

TFATDirRecord::~TFATDirRecord() = default;

// The order here matters: readCluster needs the buffer and clips its read with areaEnd_, and
// getRecords parses what readCluster left. The result of that first read is not tested, because a
// failed read leaves zeros, which getRecords takes for an end entry.
TFATDirParser::TFATDirParser(TVolume* vol, bool follow, bool deleted, int64_t dirOfs,
                             int64_t cluster, uint32_t size)
    : TBaseObject("TFATDirParser"),
      parseDeleted(deleted),
      followChain(follow),
      volume(vol),
      bufSize(size),
      currentDirCluster(static_cast<uint32_t>(cluster)),
      dirOfs_(dirOfs) {
    Log(TLogLevel::DEBUG, "FATDirParser cluster=%d, ofs=%d", cluster, dirOfs);
    buffer = AllocMemLogged(bufSize);
    records.reserve(16);
    // A fixed FAT12/16 root area ends where the data area begins, whether or
    // not its last entry is an end entry.
    if (auto* fv = dynamic_cast<TFATVolume*>(volume);
        cluster == 0 && fv != nullptr && fv->rootDirOfs > 0 && dirOfs == fv->rootDirOfs) {
        // With a root area at offset 10240 and 16384 bytes long this is 26624, the first offset
        // that is no longer part of it.
        areaEnd_ = fv->rootDirOfs + fv->rootDirSize;
    }
    if (cluster != 0) {
        // The loop test in getRecords only knows clusters put in this set, so the first one goes
        // in here; a chain 5, 6, 5 then ends at the second 5.
        visited_.insert(cluster);
    }
    readCluster(dirOfs, cluster);
    getRecords();
}

TFATDirParser::~TFATDirParser() = default;

// The current position is set before anything can fail, so after a false result it names the piece
// that was tried, not the last good one.
bool TFATDirParser::readCluster(int64_t dirOfs, int64_t cluster) {
    currentCluster = cluster;
    currentOffset = dirOfs;
    if (!buffer || bufSize == 0) {
        return false;
    }
    std::memset(buffer.get(), 0, bufSize);
    if (cluster != 0) {
        auto* fv = dynamic_cast<TFATVolume*>(volume);
        if (fv == nullptr) {
            return false;
        }
        TExtentReadResult read;
        const bool complete = fv->readFileAt(buffer.get(), true, cluster, 0, bufSize, 0, 0, &read);
        // Two grades of trouble are told apart: a read that is complete but not clean is noted and
        // its bytes are still parsed, while an incomplete one is noted and wiped below. Doubts are
        // recorded only for a clean read.
        if (!complete || !read.clean) {
            Log(TLogLevel::ERROR, "error reading directory cluster %d", cluster);
            noteUnread("cluster " + std::to_string(cluster));
        } else if (const std::string words = DoubtedPlaceWords(read.doubts);
                   !words.empty() && doubtPlace.empty()) {
            doubtPlace = words + " (cluster " + std::to_string(cluster) + ")";
        }
        if (!complete) {
            std::memset(buffer.get(), 0, bufSize);
            return false;
        }
        return true;
    }
    if (volume == nullptr) {
        return false;
    }
    int64_t count = bufSize;
    if (areaEnd_ >= 0) {
        if (dirOfs >= areaEnd_) {
            return false;
        }
        // The last piece of a fixed area may be shorter than the buffer: with the end at 26624,
        // offset 24576 and a 4096-byte buffer, 2048 bytes are read. The rest stays zero from the
        // memset above and parses as an end entry.
        count = std::min(count, areaEnd_ - dirOfs);
    }
    const bool read = volume->read(buffer.get(), count, dirOfs);
    TDisk* disk = volume->getDisk();
    const bool clean = read && disk != nullptr && disk->lastReadWasWhole();
    // A null disk makes clean false, so the branch that dereferences disk is reached only when
    // there is one.
    if (!clean) {
        Log(TLogLevel::WARNING, "error reading directory at ofs %d", dirOfs);
    } else if (const std::string words = LastReadDoubtWords(*disk);
               !words.empty() && doubtPlace.empty()) {
        doubtPlace = words + " (sector " +
                     std::to_string((volume->getDiskOffset() + dirOfs) / disk->getBlockSize()) +
                     ")";
    }
    // A piece past the medium's end was never there to read (a raw parse
    // runs on until something stops it): only a read that failed counts.
    if (!clean && disk != nullptr && disk->getBlockSize() > 0 &&
        volume->getDiskOffset() + dirOfs + count <= disk->getSize()) {
        // Sectors are counted from the start of the disk, not of the volume: volume offset 32256
        // plus directory offset 10240, in 512-byte blocks, is sector 83.
        noteUnread("sector " +
                   std::to_string((volume->getDiskOffset() + dirOfs) / disk->getBlockSize()));
    }
    if (!read) {
        std::memset(buffer.get(), 0, bufSize);
        return false;
    }
    return true;
}

// Called with the current piece already parsed, since trying the guess overwrites the buffer. On
// true the accepted piece is in the buffer and the caller parses it without another read.
bool TFATDirParser::guessNextCluster(TFATVolume& fv, int64_t maxCluster) {
    // The link is in a FAT sector no copy could give: the directory may go
    // on in the next cluster, as a file's chain is taken to. That cluster is
    // read as the directory's only when it looks like more of its entries;
    // either way the folder is named, for entries that may not be its own or
    // for entries it may have lost.
    const int64_t from = currentCluster;
    // The starting cluster is kept in a local because readCluster moves currentCluster to the
    // guessed one, even if that is then refused.
    const int64_t guessed = from + 1;
    const std::string unreadBefore = unreadPlace;
    nextCluster = guessed;
    // The tests run left to right: the range and loop tests spare a useless read, and the last two
    // look at the buffer, so they must follow readCluster.
    if (guessed <= fv.lastClusterNumber() && visited_.count(guessed) == 0 &&
        readCluster(0, guessed) && !isDotDirStart(buffer.get()) && continuesDirectory(maxCluster)) {
        visited_.insert(guessed);
        Log(TLogLevel::WARNING,
            "directory chain: the FAT sector holding the link of cluster %d could not be read in "
            "any copy; cluster %d is taken as the next one",
            from, guessed);
        if (guessedLink.empty()) {
            guessedLink = TFATChainFault{TFATChainFault::UnreadEveryCopy, from, -1, {}}.reason();
        }
        return true;
    }
    Log(TLogLevel::ERROR,
        "directory chain: the FAT sector holding the link of cluster %d could not be read in any "
        "copy, and cluster %d holds no more of its entries: the directory ends there",
        from, guessed);
    // What the cluster tried holds is not this directory's: only the link
    // that failed is told.
    unreadPlace = unreadBefore;
    noteUnread("the link after cluster " + std::to_string(from) +
               ": its FAT sector could not be read in any copy");
    return false;
}

// Later places are dropped, so the text kept marks where the losses begin.
void TFATDirParser::noteUnread(const std::string& place) {
    if (unreadPlace.empty()) {
        unreadPlace = place;
    }
}

// Returns a pointer that the new record owns; it stays good when records grows, as the item itself
// does not move.
TFATVolumeItem* TFATDirParser::addRecord(const uint8_t* e, const std::string& name, bool deleted,
                                         TFATVolume* fv) {
    const uint8_t attr = e[11];
    auto item = std::make_unique<TFATVolumeItem>(name, (attr & faFATDirectory) != 0, fv);
    item->entryName = name;
    item->attributes = attr;
    item->setStatus(DELETED, deleted);
    item->dataCluster = entryFirstCluster(e);
    item->dirCluster = currentDirCluster;
    item->parentCluster = parentDirCluster;
    item->entryOffset = entryOffset;
    // This is the cluster the entry really lies in; dirCluster above names the directory as a
    // whole, so the two differ in later pieces of a chain.
    item->entryCluster = static_cast<uint32_t>(currentCluster);
    item->size = GetLE32(e + 28);
    item->date_modified = FATDateTimeToUnix(GetLE16(e + 24), GetLE16(e + 22));
    item->date_created = FATDateTimeToUnix(GetLE16(e + 16), GetLE16(e + 14));
    // The entry has only a date for the last access, so a time is supplied: 0x6000 >> 11 is hour
    // 12, with minutes and seconds 0.
    item->date_lastacc = FATDateTimeToUnix(GetLE16(e + 18), 0x6000);
    // These two calls take no arguments and work on the item, so its cluster, size and status are
    // filled in first.
    item->reconstructHighCluster();
    item->boundSize();
    TFATVolumeItem* added = item.get();
    records.push_back(
        std::make_unique<TFATDirRecord>(static_cast<uint32_t>(records.size()), std::move(item), e));
    return added;
}

bool TFATDirParser::continuesDirectory(int64_t maxCluster) const {
    // The low byte is the fault code and the bits above it the entry's index: 0x403 is fault 3 at
    // entry 4.
    const uint32_t code = checkDirCluster(buffer.get(), bufSize, maxCluster) & 0xFF;
    // 7: the piece begins with an end entry, which ends the parse anyway.
    return code == 0 || code == 7;
}

void TFATDirParser::getRecords() {
    Log(TLogLevel::DEBUG, "getRecords");
    records.clear();
    const uint32_t perBuffer = bufSize / FATDirEntrySize;
    auto* fv = dynamic_cast<TFATVolume*>(volume);
    // Stays 0 when neither a cluster count nor a disk is known; isClusterInRange then refuses
    // every entry.
    int64_t maxCluster = 0;
    if (fv != nullptr && fv->clusterCount != 0) {
        // Clusters are numbered from 2: the last one is clusterCount + 1.
        maxCluster = static_cast<int64_t>(fv->clusterCount) + 2;
    } else if (volume != nullptr && volume->getDisk() != nullptr) {
        // Without a cluster count the disk size gives an upper bound, taking the buffer as one
        // cluster: 1 GiB over 4096 gives 262144.
        maxCluster = bufSize != 0 ? volume->getDisk()->getSize() / bufSize
                                  : static_cast<int64_t>(volume->getDisk()->getBlockCount());
    }
    // The long-name state lives outside the piece loop, so a name whose parts end one cluster
    // still meets its short entry at the start of the next.
    std::string longName;
    int longParts = 0;
    uint8_t expectedChecksum = 0;
    bool endMet = false;
    int64_t examined = 0;
    int64_t bytesRead = 0;
    for (;;) {
        for (uint32_t i = 0; i < perBuffer; ++i) {
            const uint8_t* e = buffer.get() + static_cast<size_t>(i) * FATDirEntrySize;
            if (e[0] == 0) {
                endMet = true;
                break;
            }
            ++examined;
            if (!hasNoReservedAttributes(e)) {
                continue;
            }
            if (isLFNEntry(e)) {
                if (GetLE16(e + 26) == 0 && isValidLFNEntry(e)) {
                    // The part marked 0x40 comes first on disk and sets the checksum for the name.
                    // A deleted part begins with 0xE5, which also has this bit, so each deleted
                    // part sets it anew.
                    if (e[0] & 0x40) {
                        expectedChecksum = e[13];
                    }
                    if (longParts >= kMaxLongNameParts) {
                        longName.clear();
                        longParts = 0;
                    }
                    // Parts are stored last to first, so each goes in front of the text gathered
                    // so far.
                    longName.insert(0, LFNEntryToText(e));
                    ++longParts;
                }
                continue;
            }
            const uint8_t attr = e[11];
            uint32_t blanks = 0;
            const bool valid = !((attr & faFATDirectory) && GetLE32(e + 28) != 0) &&
                               checkEntryDateTime(e) == 0 && isClusterInRange(e, maxCluster) &&
                               isValidShortName(e, blanks);
            if (valid) {
                // In a chain the offset counts from the start of the cluster, otherwise from the
                // start of the directory: entry 3 of the second 512-byte piece is at 512 + 96 =
                // 608.
                entryOffset = currentCluster != 0 ? i * FATDirEntrySize
                                                  : static_cast<uint32_t>(currentOffset - dirOfs_) +
                                                        i * FATDirEntrySize;
                const uint32_t first = entryFirstCluster(e);
                const std::string shortText = ShortNameToText(e, (attr & faFATVolume) == 0);
                if (shortText == ".") {
                    currentDirCluster = first;
                } else if (shortText == "..") {
                    parentDirCluster = first;
                } else {
                    const bool deleted = isDeletedEntry(e);
                    if (!deleted || parseDeleted) {
                        bool madeValid = false;
                        std::string name = FATShortEntryName(e, &madeValid);
                        // The checksum ties a long name to its short entry. Deletion overwrites
                        // the first name byte, so the sum no longer fits and a deleted entry is
                        // taken without it.
                        if (!longName.empty() && (LFNChecksum(e) == expectedChecksum || deleted)) {
                            bool longMadeValid = false;
                            std::string text = FATLongName(longName, &longMadeValid);
                            if (!text.empty()) {
                                name = std::move(text);
                                madeValid = longMadeValid;
                            }
                        }
                        if (attr & faFATVolume) {
                            volumeLabel = name;
                        } else {
                            addRecord(e, name, deleted, fv)->setNameMadeValid(madeValid);
                        }
                    }
                }
            }
            // Also reached when the short entry was refused or skipped, so a long name never
            // passes to a later file.
            longName.clear();
            longParts = 0;
            expectedChecksum = 0;
        }
        bytesRead += bufSize;
        // The byte limit stops a parse that meets no end: with 4096-byte pieces it is reached
        // after 512 of them.
        if (endMet || !followChain || bytesRead >= MaxDirectoryBytes) {
            break;
        }
        if (currentCluster == 0) {
            if (volume == nullptr || !readCluster(currentOffset + bufSize, 0)) {
                break;
            }
            // Pieces read one after another from a raw offset: a piece that
            // begins with "." and ".." is the next directory, and one that
            // does not look like entries is file data, not more of this one.
            if (areaEnd_ < 0 && (isDotDirStart(buffer.get()) || !continuesDirectory(maxCluster))) {
                break;
            }
            continue;
        }
        if (fv == nullptr) {
            break;
        }
        if (!fv->fat) {
            return;
        }
        nextCluster = fv->fat->getEntry(currentCluster);
        // This tells of the getEntry call just above, so no other FAT lookup may come between
        // them.
        if (fv->fat->lastEntryUnread()) {
            if (!guessNextCluster(*fv, maxCluster)) {
                break;
            }
            continue;
        }
        if (getFATEntryClass(fv->fat->fatType, nextCluster) != fecUsed) {
            break;
        }
        if (!visited_.insert(nextCluster).second) {
            Log(TLogLevel::WARNING, "directory chain loops at cluster %d", nextCluster);
            break;
        }
        if (!readCluster(0, nextCluster)) {
            break;
        }
    }
    // For pieces lying one after another this is the offset of the end entry: a start of 10240 and
    // 7 entries examined give 10464.
    endOfs = dirOfs_ + static_cast<int64_t>(FATDirEntrySize) * examined;
}

}  // namespace kv

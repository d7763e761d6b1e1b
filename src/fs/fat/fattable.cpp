/*
 * Reads the links between a file's clusters, from raw bytes or, through TFAT, from the disk. The
 * plain functions sort an entry value into used, free, bad or end of chain, and the scan functions
 * and TFAT build on that. TFAT::getEntry answers from a window of two disk blocks that readWindow
 * fills, turning to another copy of the table where sectors fail. findClusterAtOffset walks from a
 * file's first cluster to the one at an offset and keeps a cursor for the next call;
 * getContiguousRun measures the run from a cluster. Both can skip live files' ranges when
 * reverseLookupTable is set.
 */
#include "fs/fat/fattable.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>

#include "disks/disks.h"
#include "foundation/byteorder.h"
#include "foundation/logging.h"
#include "fs/fat/fatvolume.h"

namespace kv {

// ---- FAT entry values -----------------------------------------------------------------

const char* FATEntryClassName(TFATEntryClass entryClass) {
    switch (entryClass) {
        case fecUsed:
            return "used";
        case fecFree:
            return "free";
        case fecBad:
            return "bad";
        case fecEof:
            return "eof";
    }
    return "";
}

// The tests run down from the top values, so the end-of-chain limit has to come before the bad
// one. For FAT16, 0xFFF8 is end of chain, 0xFFF7 is bad and 0xFFF0 is used. FAT32 values must come
// in with their top four bits masked off, or a link such as 0x10000005 would count as end of
// chain.
TFATEntryClass getFATEntryClass(TFatType fatType, int64_t value) {
    if (value == 0) {
        return fecFree;
    }
    int64_t eof = 0;
    int64_t bad = 0;
    switch (fatType) {
        case FAT12:
            eof = 0xFF8;
            bad = 0xFF1;
            break;
        case FAT16:
            eof = 0xFFF8;
            bad = 0xFFF1;
            break;
        case FAT32:
            eof = 0x0FFFFFF8;
            bad = 0x0FFFFFF1;
            break;
        default:
            return fecUsed;
    }
    if (value >= eof) {
        return fecEof;
    }
    if (value >= bad) {
        return fecBad;
    }
    return fecUsed;
}

uint32_t getFATEntryFromBuffer(const void* buffer, uint32_t size, TFatType fatType, uint32_t n) {
    const auto* b = static_cast<const uint8_t*>(buffer);
    if (b == nullptr) {
        return 0;
    }
    // Widened to 64 bits before the multiplication: entry 0x40000000 of a FAT32 table would
    // otherwise wrap to byte position 0 and pass the size check.
    const uint64_t index = n;
    switch (fatType) {
        case FAT12: {
            // Two FAT12 entries share three bytes. Entry 2 starts at byte 3 and takes the low 12
            // bits of the word there; entry 3 starts at byte 4 and takes the high 12 bits.
            const uint64_t pos = index + index / 2;
            if (pos + 1 >= size) {
                return 0;
            }
            const uint16_t word = GetLE16(b + pos);
            return (n & 1) ? (word >> 4) : (word & 0x0FFF);
        }
        case FAT16: {
            const uint64_t pos = 2 * index;
            if (pos + 1 >= size) {
                return 0;
            }
            return GetLE16(b + pos);
        }
        case FAT32: {
            const uint64_t pos = 4 * index;
            if (pos + 3 >= size) {
                return 0;
            }
            return GetLE32(b + pos) & 0x0FFFFFFF;
        }
        default:
            return 0;
    }
}

namespace {

// The media bytes as a table by byte value: a lost-files scan asks at every
// block, for each of the three types.
struct TMediaByteTable {
    bool media[256];
};
constexpr TMediaByteTable kMediaBytes = [] {
    TMediaByteTable table{};
    for (const uint8_t b : FATMediaBytes) {
        table.media[b] = true;
    }
    return table;
}();

}  // namespace

bool isFATStart(const void* buffer, uint32_t size, TFatType fatType) {
    const auto* b = static_cast<const uint8_t*>(buffer);
    // Twelve bytes cover the largest check below, three FAT32 entries of four bytes, so the cases
    // need no further bounds tests. The null test has to come before b[0] is read.
    if (b == nullptr || size < 12 || !kMediaBytes.media[b[0]]) {
        return false;
    }
    switch (fatType) {
        case FAT12:
            return std::all_of(b + 1, b + 8, [](uint8_t c) { return c == 0xFF; });
        case FAT16:
            // Entry 0 is the media byte with the high byte 0xFF; entry 1 is
            // end of chain, where the two top bits may carry the clean-
            // shutdown and hard-error flags.
            return b[1] == 0xFF && getFATEntryClass(FAT16, GetLE16(b + 2) | 0xC000) == fecEof;
        case FAT32:
            // Entry 1 ends a chain, and entry 2 (the root's first cluster)
            // ends it or links on; mkfs.fat writes 0x0FFFFFF8 where other
            // tools write 0x0FFFFFFF.
            return (GetLE32(b) & 0x0FFFFF00) == 0x0FFFFF00 &&
                   getFATEntryClass(FAT32, GetLE32(b + 4) & 0x0FFFFFFF) == fecEof &&
                   isUsedOrEof(getFATEntryClass(FAT32, GetLE32(b + 8) & 0x0FFFFFFF));
        default:
            return false;
    }
}

bool isFATStartAnyType(const void* buffer, uint32_t size) {
    return isFATStart(buffer, size, FAT32) || isFATStart(buffer, size, FAT12) ||
           isFATStart(buffer, size, FAT16);
}

// Tries the types in turn and takes the first whose reading of the bytes looks like chains. The
// evidence is entries that count upwards, as a file stored in one piece leaves them. A used value
// met twice rules the type out, since two clusters cannot lead to the same next one. The three
// outputs are written only on success.
bool detectFATTable(const void* buffer, uint32_t size, bool& startMatched, uint32_t& maxValue,
                    TFatType& fatType) {
    for (const TFatType type : {FAT32, FAT16, FAT12}) {
        uint64_t entryCount = 0;
        switch (type) {
            case FAT32:
                entryCount = size / 4;
                break;
            case FAT16:
                entryCount = size / 2;
                break;
            default:
                entryCount = static_cast<uint64_t>(size) * 3 / 4;
                break;
        }
        const bool start = isFATStart(buffer, size, type);
        uint32_t links = 0;
        uint32_t maximum = 0;
        std::set<uint32_t> seen;
        bool givenUp = false;
        // Entries 0 and 1 hold no links, so a recognised start is skipped. Subtracting from the
        // unsigned entryCount instead would wrap for a tiny buffer.
        for (uint64_t i = start ? 2 : 0; i + 2 <= entryCount; ++i) {
            const uint32_t a = getFATEntryFromBuffer(buffer, size, type, static_cast<uint32_t>(i));
            const uint32_t b =
                getFATEntryFromBuffer(buffer, size, type, static_cast<uint32_t>(i + 1));
            const bool aUsed = getFATEntryClass(type, a) == fecUsed;
            if (aUsed && getFATEntryClass(type, b) == fecUsed && uint64_t{a} + 1 == b) {
                ++links;
            }
            maximum = std::max({maximum, a, b});
            if (aUsed) {
                if (!seen.insert(a).second) {
                    links = 0;
                    givenUp = true;
                    break;
                }
            }
        }
        if (!givenUp && links > 32) {
            startMatched = start;
            maxValue = maximum;
            fatType = type;
            return true;
        }
    }
    return false;
}

// ---- TFAT -----------------------------------------------------------------------------

TFAT::TFAT(TFATVolume* vol, TFatType type, int64_t ofs, int64_t sizeBytes, uint32_t count)
    : TBaseObject("TFAT"),
      volume(vol),
      fatType(type),
      fatOfs(ofs),
      fatSize(sizeBytes),
      fatCount(count) {
    if (volume != nullptr && volume->getDisk() != nullptr) {
        windowSize = 2 * volume->getDisk()->getBlockSize();
        windowBuffer = AllocMemLogged(windowSize);
    }
}

// FAT12 packs an entry into one and a half bytes: cluster 5 begins at byte 5 + 2 = 7, in the
// middle of that byte.
int64_t TFAT::entryByteOffset(int64_t cluster) const {
    switch (fatType) {
        case FAT12:
            return cluster + cluster / 2;
        case FAT16:
            return 2 * cluster;
        case FAT32:
            return 4 * cluster;
        default:
            return 0;
    }
}

int64_t TFAT::lastCluster() const {
    if (volume == nullptr || volume->clusterCount == 0) {
        return std::numeric_limits<int64_t>::max();
    }
    return volume->lastClusterNumber();
}

// A result of 0 can mean a free cluster, unusable arguments or a failed read; lastEntryUnread
// tells the last case from the others.
int64_t TFAT::getEntry(int64_t cluster) {
    lastEntryUnread_ = false;
    if (useFat == 0) {
        return cluster + 1;
    }
    if (cluster < 0 || volume == nullptr || volume->getDisk() == nullptr ||
        (fatType != FAT12 && fatType != FAT16 && fatType != FAT32)) {
        return 0;
    }
    const int64_t bs = volume->getDisk()->getBlockSize();
    if (bs <= 0) {
        return 0;
    }
    // No window was made yet, or the disk's block size has changed; the block number held was
    // counted in the old size and is void.
    if (windowSize != 2 * bs) {
        windowSize = static_cast<uint32_t>(2 * bs);
        windowBuffer = AllocMemLogged(windowSize);
        windowBlock = -1;
    }
    // With FAT16, fatOfs 16384, fatSize 4096 and copy 2, cluster 300 lies at 16384 + 4096 + 600 =
    // 21080; with blocks of 512 bytes that is byte 88 of block 41.
    const int64_t position =
        fatOfs + static_cast<int64_t>(useFat - 1) * fatSize + entryByteOffset(cluster);
    const int64_t block = position / bs;
    if (block != windowBlock) {
        if (!readWindow(block * bs, bs)) {
            windowBlock = -1;
            lastEntryUnread_ = true;
            Log(TLogLevel::ERROR, "error reading FAT");
            return 0;
        }
        windowBlock = block;
    }
    // Taken from the window rather than from the read, so that later entries answered from the
    // same window carry the mark too.
    lastEntryUnread_ = windowUnread_;
    const uint8_t* p = windowBuffer.get() + (position - block * bs);
    switch (fatType) {
        case FAT12: {
            const uint16_t word = GetLE16(p);
            return (cluster & 1) ? (word >> 4) : (word & 0x0FFF);
        }
        case FAT16:
            return GetLE16(p);
        default:
            return GetLE32(p) & 0x0FFFFFFF;
    }
}

bool TFAT::readWindowAt(int64_t at, int64_t bs) {
    // The second block lets an entry that straddles two blocks be read
    // whole; the last block of the disk has no second one.
    if (!volume->read(windowBuffer.get(), 2 * bs, at)) {
        if (!volume->read(windowBuffer.get(), bs, at)) {
            return false;
        }
        // Otherwise bytes of the window's former content would be decoded as entries.
        std::memset(windowBuffer.get() + bs, 0, static_cast<size_t>(bs));
    }
    return true;
}

bool TFAT::readWindow(int64_t at, int64_t bs) {
    windowUnread_ = false;
    if (readWindowAt(at, bs) && volume->getDisk()->lastReadWasClean()) {
        return true;
    }
    // Sectors of this copy that failed came back as zeros, which would read
    // as free clusters, or failed the read outright (a bad area that takes
    // the whole copy): the other copies hold the same table.
    for (uint32_t copy = 1; copy <= fatCount; ++copy) {
        if (copy == useFat) {
            continue;
        }
        const int64_t other = at + (static_cast<int64_t>(copy) - useFat) * fatSize;
        if (readWindowAt(other, bs) && volume->getDisk()->lastReadWasClean()) {
            Log(TLogLevel::WARNING, "FAT copy %d could not be read at byte %d: read from copy %d",
                useFat, at, copy);
            return true;
        }
    }
    // No copy reads whole: the first one's zeros break the chains there.
    windowUnread_ = true;
    // Read once more because the tries above may have left another copy's bytes in the buffer.
    return readWindowAt(at, bs);
}

// The status outweighs the value: a deleted or lost item is taken as contiguous even where the
// table shows a link, because that link may by now belong to another file.
bool TFAT::follows(uint32_t status, int64_t value) const {
    return (status & (DELETED | LOST)) == 0 && isUsedOrEof(getFATEntryClass(fatType, value));
}

// Goes from range to range until a cluster is free, has no owner in the table or belongs to a
// younger item. For a deleted file created at time 200 and live ranges 10 to 14 (created 100) and
// 15 to 20 (created 300), cluster 10 becomes 15 and stays there.
bool TFAT::skipOlderFiles(int64_t& cluster, uint32_t dateCreated) {
    if (reverseLookupTable == nullptr) {
        return false;
    }
    bool moved = false;
    const int64_t last = lastCluster();
    // Each skip moves past a whole range, so the loop ends.
    while (cluster <= last) {
        if (!isUsedOrEof(getFATEntryClass(fatType, getEntry(cluster)))) {
            break;
        }
        int64_t toStop = 0;
        const int64_t index = reverseLookupTable->Find(cluster, toStop);
        if (index < 0) {
            break;
        }
        // The owner pointer is really a creation time, put there by CreateReverseLookupTable; it
        // must not be dereferenced.
        const TRange& range = reverseLookupTable->items()[static_cast<size_t>(index)];
        // Tools write many files within one tick of the entries' clock: a
        // live item created at the same time counts as older.
        const auto ownerCreated = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(range.owner));
        // The younger item took the cluster afterwards, so the older file may have held it before,
        // and it stays in that file's sequence.
        if (ownerCreated > dateCreated) {
            break;
        }
        cluster = range.stop + 1;
        moved = true;
    }
    return moved;
}

// Offset 10000 with clusters of 4096 bytes needs two steps from the start. Each turn of the loop
// adds a step, so a chain that loops back on itself still ends the walk. Once the chain is no
// longer followed, the next cluster number is taken instead of a link.
bool TFAT::findClusterAtOffset(uint32_t dateCreated, uint32_t status, int64_t offset,
                               int64_t startCluster, int64_t& cluster) {
    const int64_t cs = volume != nullptr ? volume->getAllocBlockSize() : 0;
    if (cs <= 0 || offset < 0) {
        return false;
    }
    const int64_t steps = offset / cs;
    const int64_t last = lastCluster();
    int64_t current = startCluster;
    int64_t done = 0;
    // The decision to follow the chain looks at the start cluster's number.
    bool following = follows(status, startCluster);
    // The cursor serves only a walk with the same start and rules, and only forwards, as a chain
    // has no links back: after a lookup at step 8, step 16 costs 8 steps while step 3 starts over.
    // The following flag is restored too, because the walk may have left the chain on the way.
    if (cursor_.valid && cursor_.startCluster == startCluster &&
        cursor_.dateCreated == dateCreated && cursor_.status == status &&
        cursor_.table == reverseLookupTable && cursor_.useFat == useFat && cursor_.steps <= steps) {
        current = cursor_.current;
        done = cursor_.steps;
        following = cursor_.following;
    }
    while (done < steps) {
        if (following) {
            const int64_t entry = getEntry(current);
            const TFATEntryClass c = getFATEntryClass(fatType, entry);
            if (c == fecUsed) {
                // A link that leaves the data area is a broken chain.
                if (entry < 2 || entry > last) {
                    return false;
                }
                current = entry;
                ++done;
                continue;
            }
            if (c == fecBad) {
                ++current;
                ++done;
                continue;
            }
            if (c == fecEof) {
                return false;
            }
            // A free entry gives no link. This turn goes on below, so its step is still made, by
            // number.
            following = false;
        }
        if (reverseLookupTable == nullptr) {
            // Nothing to skip: the rest of the way is plain arithmetic.
            current += steps - done;
            done = steps;
            break;
        }
        ++current;
        ++done;
        // A cluster that a live older file holds is not part of this file.
        skipOlderFiles(current, dateCreated);
    }
    cursor_ = {true,   startCluster, dateCreated, status,   reverseLookupTable,
               useFat, steps,        current,     following};
    // Steps by number are not held to the volume's end, so the caller has to check the cluster's
    // range, as addChainRuns does.
    cluster = current;
    return true;
}

// Where cluster 10 links to 11, 11 to 12 and 12 to 20, a start at 10 gives a run of 3 and the
// answer 20. The run is at least 1 whatever the entry holds, so callers can advance by it.
int64_t TFAT::getContiguousRun(int64_t& runLength, uint32_t dateCreated, uint32_t status,
                               int64_t maxCount, int64_t startCluster) {
    runLength = 1;
    const int64_t startEntry = getEntry(startCluster);
    bool following = follows(status, startEntry);
    if (maxCount <= 1) {
        return startEntry;
    }
    const int64_t last = lastCluster();
    if (!following && reverseLookupTable == nullptr) {
        // Consecutive clusters up to the wanted count or the volume's end.
        runLength = std::max<int64_t>(1, std::min(maxCount, last - startCluster + 1));
        return runLength == 1 ? startEntry : getEntry(startCluster + runLength - 1);
    }
    int64_t current = startCluster;
    for (;;) {
        const int64_t entry = getEntry(current);
        int64_t next = current + 1;
        if (following) {
            const TFATEntryClass c = getFATEntryClass(fatType, entry);
            if (c == fecUsed) {
                next = entry;
            } else if (c == fecEof) {
                return entry;
            } else if (c == fecFree) {
                following = false;
            }
        } else {
            // The run ends before the clusters of a live older file; the
            // file goes on after them.
            int64_t after = current + 1;
            if (skipOlderFiles(after, dateCreated)) {
                return after;
            }
        }
        if (next != current + 1 || next > last) {
            return entry;
        }
        ++runLength;
        if (runLength >= maxCount) {
            // The run ends at next: the answer is what follows it, the
            // entry of the run's own last cluster.
            return getEntry(next);
        }
        current = next;
    }
}

void TFAT::dump() {
    Log(TLogLevel::DEBUG, "--------TFAT.dump--------");
    Log(TLogLevel::DEBUG, "fatType:  %s", FATTypeName(fatType));
    Log(TLogLevel::DEBUG, "fatOfs:   %d", fatOfs);
    Log(TLogLevel::DEBUG, "fatSize:  %d", fatSize);
    Log(TLogLevel::DEBUG, "fatCount: %d", fatCount);
    Log(TLogLevel::DEBUG, "useFat:   %d", useFat);
    // The entries below have to be read from the disk, so they are fetched only when they will be
    // logged.
    if (!globalLogger().IsEnabled(TLogLevel::INFO)) {
        return;
    }
    for (int64_t cluster = 0; cluster < 20; ++cluster) {
        const int64_t entry = getEntry(cluster);
        Log(TLogLevel::INFO, "cluster %d: %08X (%s)", cluster, entry,
            FATEntryClassName(getFATEntryClass(fatType, entry)));
    }
}

void TFAT::getDBSchema(TSchemaType& schema) {
    AddSchemaEntries(schema, {{"usefat", 7},
                              {"fattype", sftUInt32},
                              {"fatofs", sftUInt64},
                              {"fatsize", sftUInt64},
                              {"fatcount", sftUInt32}});
}

void TFAT::loadFromDB(TDBRecordSet& recordSet) {
    // A field the store does not have keeps its value.
    auto field = [&](const char* name, TDBValue value) {
        DBGetFieldValue(recordSet, name, value);
        return value;
    };
    useFat = static_cast<uint32_t>(DBValueAsUInt64(field("usefat", TDBValue(useFat))));
    fatType = static_cast<TFatType>(
        DBValueAsInt64(field("fattype", TDBValue(static_cast<uint32_t>(fatType)))));
    fatOfs = DBValueAsInt64(field("fatofs", TDBValue(static_cast<uint64_t>(fatOfs))));
    fatSize = DBValueAsInt64(field("fatsize", TDBValue(static_cast<uint64_t>(fatSize))));
    fatCount = static_cast<uint32_t>(DBValueAsUInt64(field("fatcount", TDBValue(fatCount))));
    // The window and the cursor belong to the table's former place and type, so neither may answer
    // for the loaded one.
    windowBlock = -1;
    forgetCursor();
}

void TFAT::saveToDB(TDBRecordSet& recordSet) {
    DBSetFieldValue(recordSet, "usefat", TDBValue(useFat));
    DBSetFieldValue(recordSet, "fattype", TDBValue(static_cast<uint32_t>(fatType)));
    DBSetFieldValue(recordSet, "fatofs", TDBValue(static_cast<uint64_t>(fatOfs)));
    DBSetFieldValue(recordSet, "fatsize", TDBValue(static_cast<uint64_t>(fatSize)));
    DBSetFieldValue(recordSet, "fatcount", TDBValue(fatCount));
}

}  // namespace kv

/*
 * Mounts FAT12, FAT16 and FAT32 volumes, lists their folders, reads file content and clears
 * deleted directory entries. Mounting works out the geometry and the FAT type, builds the TFAT
 * object and sets up the root item. From there TFATVolumeItem::addChildren runs a TFATDirParser
 * over each folder, and the parser turns 32-byte entries into child items. Content reads go
 * through TFATVolume::readFileAt, which asks TFAT for the clusters. The FAT window, the chain
 * cursor and the table of live files are shared state, so reloading a FAT or replacing the table
 * must also drop the cursor.
 */
#include "fs/fat/fat.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>

#include "disks/disks.h"
#include "engine/recoverymounter.h"
#include "foundation/datetimeext.h"
#include "foundation/format.h"
#include "foundation/generalutils.h"
#include "foundation/logging.h"
#include "foundation/unicodestream.h"

namespace kv {

namespace {

// Puts the value together byte by byte, low byte first, so it needs no alignment and does not
// depend on the byte order of the processor: the bytes 55 AA give 0xAA55.
uint16_t read16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Each byte is widened to unsigned before it is shifted; a top byte of 0x80 or more shifted by 24
// as a signed int would run into the sign bit.
uint32_t read32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// True for a cluster that belongs to some chain, as a link or as its last cluster. Free and bad
// clusters belong to none.
bool isUsedOrEof(TFATEntryClass c) {
    return c == fecUsed || c == fecEof;
}

// A run read is one disk request; the disk layer takes at most this much.
constexpr int64_t kMaxReadBytes = TDisk::kMaxByteRead;

// A long name has at most 20 parts (255 characters); more parts without a
// short entry after them belong to no name.
constexpr int kMaxLongNameParts = 20;

// The characters a short name may not hold.
bool isForbiddenShortNameChar(uint8_t c) {
    // Control characters are not listed here; isValidShortName refuses those below 0x20 itself.
    switch (c) {
        case '"':
        case '*':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '\\':
        case '|':
            return true;
        default:
            return false;
    }
}

// Writes one, two or three bytes, which covers code points up to 0xFFFF; a larger one would need a
// fourth byte. The value 0x20AC becomes E2 82 AC.
void appendUTF8(std::string& out, uint32_t codePoint) {
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

// Windows code page 1252 (what OEMToANSI gives) to UTF-8. The five positions
// the code page leaves empty become "_".
std::string ANSIToUTF8(std::string_view text) {
    // Indexed by the byte minus 0x80. A 0 marks a position without a character, which the loop
    // below turns into an underscore.
    static constexpr uint16_t kHigh[32] = {
        0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
    std::string out;
    // A first estimate that saves most regrowth: a character may take three bytes, and then the
    // string grows by itself.
    out.reserve(text.size() * 2);
    for (const char ch : text) {
        const auto c = static_cast<uint8_t>(ch);
        if (c < 0x80) {
            out += ch;
        } else if (c < 0xA0) {
            const uint16_t u = kHigh[c - 0x80];
            if (u == 0) {
                out += '_';
            } else {
                appendUTF8(out, u);
            }
        } else {
            // From 0xA0 up, code page 1252 and Unicode number their characters alike, so the byte
            // is already the code point.
            appendUTF8(out, c);
        }
    }
    return out;
}

// The 13 UTF-16 units of a long-name entry, in order.
std::array<uint16_t, 13> lfnUnits(const uint8_t* entry) {
    // The name lies in three groups, since the attribute, checksum and cluster fields sit between
    // them: 5 units from byte 1, 6 from byte 14 and 2 from byte 28, together 13.
    std::array<uint16_t, 13> units{};
    for (int i = 0; i < 5; ++i) {
        units[i] = read16(entry + 1 + 2 * i);
    }
    for (int i = 0; i < 6; ++i) {
        units[5 + i] = read16(entry + 14 + 2 * i);
    }
    for (int i = 0; i < 2; ++i) {
        units[11 + i] = read16(entry + 28 + 2 * i);
    }
    return units;
}

}  // namespace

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
    // Reached only by a value outside the enumeration, so the log still gets a valid string.
    return "";
}

// Sorts a FAT value by two thresholds per type. For FAT16, 0 is free, 1 to 0xFFF0 is used, 0xFFF1
// to 0xFFF7 is bad and 0xFFF8 upwards is the end of a chain. Used does not mean that the link is
// valid: whoever follows it must still check it against the data area. A FAT32 value must come
// without its top four bits, or it would pass for an end mark.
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

// Reads entry n from a piece of FAT that starts at entry 0. An entry that does not lie wholly in
// the buffer gives 0, the same as a free one, so a caller who must tell them apart has to check
// the range first.
uint32_t getFATEntryFromBuffer(const void* buffer, uint32_t size, TFatType fatType, uint32_t n) {
    const auto* b = static_cast<const uint8_t*>(buffer);
    if (b == nullptr) {
        return 0;
    }
    // Widened to 64 bits, because four times a large 32-bit n would wrap round and pass the size
    // checks below.
    const uint64_t index = n;
    switch (fatType) {
        case FAT12: {
            // Two FAT12 entries share three bytes. Entry 2 starts at byte 3 and takes the low 12
            // bits of the word there; entry 3 starts at byte 4 and takes the high 12 bits.
            const uint64_t pos = index + index / 2;
            // Both bytes of the word must be there. In 512 bytes, entry 340 at byte 510 can be
            // read, while entry 341 starts at byte 511 and gives 0.
            if (pos + 1 >= size) {
                return 0;
            }
            const uint16_t word = read16(b + pos);
            return (n & 1) ? (word >> 4) : (word & 0x0FFF);
        }
        case FAT16: {
            const uint64_t pos = 2 * index;
            if (pos + 1 >= size) {
                return 0;
            }
            return read16(b + pos);
        }
        case FAT32: {
            const uint64_t pos = 4 * index;
            if (pos + 3 >= size) {
                return 0;
            }
            // The top four bits of a FAT32 entry are reserved and not part of the cluster number.
            return read32(b + pos) & 0x0FFFFFFF;
        }
        default:
            return 0;
    }
}

// Tells whether the buffer looks like the first bytes of a FAT of the given type. The FAT32 test
// looks at three entries of four bytes, hence the minimum of 12 bytes for every type.
bool isFATStart(const void* buffer, uint32_t size, TFatType fatType) {
    const auto* b = static_cast<const uint8_t*>(buffer);
    if (b == nullptr || size < 12) {
        return false;
    }
    // The first byte of a FAT repeats the media byte of the boot sector, so a value outside the
    // known list rules out all three types at once.
    if (std::find(FATMediaBytes.begin(), FATMediaBytes.end(), b[0]) == FATMediaBytes.end()) {
        return false;
    }
    switch (fatType) {
        case FAT12:
            return std::all_of(b + 1, b + 8, [](uint8_t c) { return c == 0xFF; });
        case FAT16:
            // Entry 0 is the media byte with the high byte 0xFF; entry 1 is
            // end of chain, where the two top bits may carry the clean-
            // shutdown and hard-error flags.
            return b[1] == 0xFF && (read16(b + 2) | 0xC000) == 0xFFFF;
        case FAT32:
            // The low byte of entry 0 is the media byte checked above, so the mask leaves it out;
            // the reserved top four bits are left out of all three comparisons.
            return (read32(b) & 0x0FFFFF00) == 0x0FFFFF00 &&
                   (read32(b + 4) & 0x0FFFFFFF) == 0x0FFFFFFF &&
                   (read32(b + 8) & 0x0FFFFFFF) == 0x0FFFFFFF;
        default:
            return false;
    }
}

bool isFATStartAnyType(const void* buffer, uint32_t size) {
    return isFATStart(buffer, size, FAT32) || isFATStart(buffer, size, FAT12) ||
           isFATStart(buffer, size, FAT16);
}

// Finds the FAT type of a buffer by its content. Files stored in one piece give entries that count
// upwards, so the right entry width shows many neighbours that differ by one, and a wrong width
// few. The first type with more than 32 such pairs wins, tried from FAT32 down to FAT12. When none
// does, the three results keep the values they came with.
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
        // With a recognised start, entries 0 and 1 are the media value and an end mark and say
        // nothing about chains. The upper bound leaves room for entry i + 1.
        for (uint64_t i = start ? 2 : 0; i + 2 <= entryCount; ++i) {
            const uint32_t a = getFATEntryFromBuffer(buffer, size, type, static_cast<uint32_t>(i));
            const uint32_t b =
                getFATEntryFromBuffer(buffer, size, type, static_cast<uint32_t>(i + 1));
            const bool aUsed = getFATEntryClass(type, a) == fecUsed;
            // Entry 5 holding 6 and entry 6 holding 7 make one such pair. Both must be links, so
            // rows of end marks or free entries do not count.
            if (aUsed && getFATEntryClass(type, b) == fecUsed && uint64_t{a} + 1 == b) {
                ++links;
            }
            // Takes in each value that is compared, marks for bad clusters and ends of chains
            // included, so the maximum need not be a cluster number.
            maximum = std::max({maximum, a, b});
            if (aUsed) {
                // In a sound FAT no two clusters lead to the same next one. A repeated link means
                // the wrong entry width or no FAT at all, and this type is given up.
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
        // Room for two blocks, so that an entry lying across a block border is whole in memory.
        // getEntry compares the size again on each call and replaces the buffer if the block size
        // of the disk differs.
        windowSize = 2 * volume->getDisk()->getBlockSize();
        windowBuffer = AllocMemLogged(windowSize);
    }
}

// Gives the place of an entry within one copy of the FAT, not within the volume. Cluster 5 lies at
// byte 7 for FAT12, 10 for FAT16 and 20 for FAT32.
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
    // Without a cluster count there is no known end, so the range checks on links let every number
    // through rather than refuse them all.
    if (volume == nullptr || volume->clusterCount == 0) {
        return std::numeric_limits<int64_t>::max();
    }
    return volume->lastClusterNumber();
}

// Returns the FAT value of a cluster, read through the two-block window. A bad argument, a missing
// disk or a failed read gives 0, which callers see as a free entry and so as the end of a live
// chain or the start of plain counting.
int64_t TFAT::getEntry(int64_t cluster) {
    // With no FAT in use, each cluster is taken to be followed by the next one, as in a file
    // stored in one piece.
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
    // The buffer must match the present block size before it is filled; the old window content
    // goes with the old buffer.
    if (windowSize != 2 * bs) {
        windowSize = static_cast<uint32_t>(2 * bs);
        windowBuffer = AllocMemLogged(windowSize);
        windowBlock = -1;
    }
    // useFat counts the copies from 1. With fatOfs 16384, fatSize 1048576, useFat 2 and FAT32,
    // cluster 100 lies at 16384 + 1048576 + 400 = 1065360; with blocks of 512 bytes that is block
    // 2080, byte 400.
    const int64_t position =
        fatOfs + static_cast<int64_t>(useFat - 1) * fatSize + entryByteOffset(cluster);
    const int64_t block = position / bs;
    // Neighbouring entries mostly fall into the block already loaded, so walking a chain costs few
    // disk reads.
    if (block != windowBlock) {
        // The second block lets an entry that straddles two blocks be read
        // whole; the last block of the disk has no second one.
        if (!volume->read(windowBuffer.get(), 2 * bs, block * bs)) {
            if (!volume->read(windowBuffer.get(), bs, block * bs)) {
                // The failed reads may have changed part of the buffer, so the window must not
                // claim to hold any block.
                windowBlock = -1;
                Log(TLogLevel::ERROR, "error reading FAT");
                return 0;
            }
            // Clears what the failed larger read may have left in the second half; an entry
            // reaching into it then takes zeros and not leftovers of another block.
            std::memset(windowBuffer.get() + bs, 0, static_cast<size_t>(bs));
        }
        // Set after the read has succeeded. Set earlier, a failure would leave the number of a
        // block that was not loaded.
        windowBlock = block;
    }
    const uint8_t* p = windowBuffer.get() + (position - block * bs);
    switch (fatType) {
        case FAT12: {
            const uint16_t word = read16(p);
            return (cluster & 1) ? (word >> 4) : (word & 0x0FFF);
        }
        case FAT16:
            return read16(p);
        default:
            return read32(p) & 0x0FFFFFFF;
    }
}

// Decides whether an item's chain can be trusted to lead on. Deleting a file frees its FAT
// entries, and a lost item has no reliable chain either, so for both the clusters are found by
// counting instead.
bool TFAT::follows(uint32_t status, int64_t value) const {
    return (status & (DELETED | LOST)) == 0 && isUsedOrEof(getFATEntryClass(fatType, value));
}

// Moves the cluster past ranges held by live files that were created before the given time. Such a
// file already had its clusters when the searched file was written, so they cannot be part of it.
// With cluster 100, an older file on 98 to 120 moves it to 121. It may end up one past the last
// cluster, which the callers check.
bool TFAT::skipOlderFiles(int64_t& cluster, uint32_t dateCreated) {
    if (reverseLookupTable == nullptr) {
        return false;
    }
    bool moved = false;
    const int64_t last = lastCluster();
    // Each skip moves past a whole range, so the loop ends.
    while (cluster <= last) {
        // A free or bad cluster is held by no live file, so the table need not be searched.
        if (!isUsedOrEof(getFATEntryClass(fatType, getEntry(cluster)))) {
            break;
        }
        int64_t toStop = 0;
        const int64_t index = reverseLookupTable->Find(cluster, toStop);
        if (index < 0) {
            break;
        }
        const TRange& range = reverseLookupTable->items()[static_cast<size_t>(index)];
        // The owner pointer of a range is no pointer here: CreateReverseLookupTable stores the
        // creation time of the file in it.
        const auto ownerCreated = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(range.owner));
        // A file created at the same time or later may have taken the cluster after the deletion.
        // It then keeps its place in the count, since skipping it would shift everything after it.
        // An owner with creation time 0 counts as older.
        if (ownerCreated >= dateCreated) {
            break;
        }
        // The end of a range is inclusive, so the next candidate is one further.
        cluster = range.stop + 1;
        moved = true;
    }
    return moved;
}

// Finds the cluster that holds a byte offset of a file. It fails on a negative offset, on a chain
// that ends before the offset and on a link out of the data area. Where it counts instead of
// following links, the result can lie past the last cluster, so the caller must check it.
bool TFAT::findClusterAtOffset(uint32_t dateCreated, uint32_t status, int64_t offset,
                               int64_t startCluster, int64_t& cluster) {
    const int64_t cs = volume != nullptr ? volume->getAllocBlockSize() : 0;
    if (cs <= 0 || offset < 0) {
        return false;
    }
    // The number of clusters to move on from the first: with clusters of 4096 bytes, offset 10000
    // lies 2 steps in.
    const int64_t steps = offset / cs;
    const int64_t last = lastCluster();
    int64_t current = startCluster;
    int64_t done = 0;
    // The decision to follow the chain looks at the start cluster's number.
    bool following = follows(status, startCluster);
    // Goes on from the place found last time, provided that the file, its status, the table and
    // the FAT copy are the same and the target is not before it. Reading a file from start to end
    // then takes one step per cluster instead of walking the whole chain again for each: after
    // 1000 steps, step 1001 reads one entry.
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
            // A bad mark has taken the place of the link, so the next cluster number is tried and
            // the chain is followed again from there.
            if (c == fecBad) {
                ++current;
                ++done;
                continue;
            }
            // The chain ends here but more steps are wanted: the offset lies behind the end of the
            // file's clusters.
            if (c == fecEof) {
                return false;
            }
            // A free entry breaks the chain without telling where it went on. From here the
            // clusters are counted upwards, and this pass still makes its step below.
            following = false;
        }
        if (reverseLookupTable == nullptr) {
            // Nothing to skip: the rest of the way is plain arithmetic.
            current += steps - done;
            done = steps;
            break;
        }
        // The step comes before the skip, so the start cluster itself is not moved, even if an
        // older live file holds it.
        ++current;
        ++done;
        // A cluster that a live older file holds is not part of this file.
        skipOlderFiles(current, dateCreated);
    }
    // Saved only when the target was found, so that a failed search leaves the earlier cursor
    // usable. The following flag is part of it: a walk that has changed to counting must go on
    // counting.
    cursor_ = {true,   startCluster, dateCreated, status,   reverseLookupTable,
               useFat, steps,        current,     following};
    cluster = current;
    return true;
}

// Counts how many clusters from the start lie next to each other on the disk, so that they can be
// read in one request. With the entries 10 to 11, 11 to 12 and 12 to 50 and a limit of 8, the run
// from cluster 10 is 3 long and the jump's target, 50, is returned.
int64_t TFAT::getContiguousRun(int64_t& runLength, uint32_t dateCreated, uint32_t status,
                               int64_t maxCount, int64_t startCluster) {
    runLength = 1;
    const int64_t startEntry = getEntry(startCluster);
    // Looks at the FAT value of the start cluster, so a live item whose first entry is already
    // free is counted on and not followed.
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
                // The last cluster of the chain is already counted, since the run length starts at
                // 1.
                return entry;
            } else if (c == fecFree) {
                // As in findClusterAtOffset, a free entry ends the links; the next cluster in
                // number is taken, and later passes look at the older files as well.
                following = false;
            }
        } else {
            // The run ends before the clusters of a live older file; the
            // file goes on after them.
            int64_t after = current + 1;
            // The skipped clusters are not counted. readFileAt ignores the returned cluster and
            // asks findClusterAtOffset again, which makes the same skip.
            if (skipOlderFiles(after, dateCreated)) {
                return after;
            }
        }
        // Either the file jumps to another place or the data area ends; a single disk request
        // cannot go further.
        if (next != current + 1 || next > last) {
            return entry;
        }
        ++runLength;
        if (runLength >= maxCount) {
            return entry;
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
    // The listing below reads FAT entries from the disk, so that work is skipped when nobody would
    // see it.
    if (!globalLogger().IsEnabled(TLogLevel::INFO)) {
        return;
    }
    for (int64_t cluster = 0; cluster < 20; ++cluster) {
        const int64_t entry = getEntry(cluster);
        Log(TLogLevel::INFO, "cluster %d: %08X (%s)", cluster, entry,
            FATEntryClassName(getFATEntryClass(fatType, entry)));
    }
}

// These fields go into the same record as those of the volume, which calls this method; their
// names must match those in loadFromDB and saveToDB.
void TFAT::getDBSchema(TSchemaType& schema) {
    AddSchemaEntries(schema, {{"usefat", 7},
                              {"fattype", sftUInt32},
                              {"fatofs", sftUInt64},
                              {"fatsize", sftUInt64},
                              {"fatcount", sftUInt32}});
}

// Replaces the FAT's place and type from the record. The current value is passed in as the default
// for each field.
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
    // The window and the cursor belong to the old offset, type and FAT copy; kept, they would
    // answer for the new FAT with old entries.
    windowBlock = -1;
    forgetCursor();
}

// Writes the five fields that loadFromDB reads; the window and the cursor are not saved, as they
// can be built again from the disk.
void TFAT::saveToDB(TDBRecordSet& recordSet) {
    DBSetFieldValue(recordSet, "usefat", TDBValue(useFat));
    DBSetFieldValue(recordSet, "fattype", TDBValue(static_cast<uint32_t>(fatType)));
    DBSetFieldValue(recordSet, "fatofs", TDBValue(static_cast<uint64_t>(fatOfs)));
    DBSetFieldValue(recordSet, "fatsize", TDBValue(static_cast<uint64_t>(fatSize)));
    DBSetFieldValue(recordSet, "fatcount", TDBValue(fatCount));
}

// ---- Directory entries ----------------------------------------------------------------

bool hasNoReservedAttributes(const uint8_t* entry) {
    // Byte 11 holds the attributes. The parser passes over an entry with a reserved bit set, and
    // checkDirCluster reports it with code 6.
    return (entry[11] & faFATReserved) == 0;
}

// A long-name part sets the read-only, hidden, system and volume bits together. Since the volume
// bit is among them, this test must come before an entry is taken for a volume label.
bool isLFNEntry(const uint8_t* entry) {
    return (entry[11] & 0x0F) == faFATLongName;
}

// Deletion overwrites the first byte with 0xE5 and leaves the rest of the entry, long-name parts
// included. The first character of the short name is lost by that.
bool isDeletedEntry(const uint8_t* entry) {
    return entry[0] == 0xE5;
}

// Checks the 11 raw name bytes: both the name and the extension may be padded with blanks at their
// end but not hold any inside. "README  TXT" passes with 2 blanks, "RE ME   TXT" does not.
// Lower-case letters pass. On a refusal the blank count covers only the bytes looked at until
// then.
bool isValidShortName(const uint8_t* entry, uint32_t& blanks) {
    blanks = 0;
    if (entry[0] == '.') {
        // A name that begins with a dot can only be one of the two folder links, so after one or
        // two dots the rest must be blank.
        const int dots = entry[1] == '.' ? 2 : 1;
        for (int i = dots; i < 11; ++i) {
            if (entry[i] != ' ') {
                return false;
            }
        }
        blanks = static_cast<uint32_t>(11 - dots);
        return true;
    }
    if (entry[0] == ' ') {
        return false;
    }
    bool inBlanks = false;
    for (int i = 0; i < 11; ++i) {
        if (i == 8) {
            inBlanks = false;  // the extension is a part of its own
        }
        const uint8_t c = entry[i];
        if (c == ' ') {
            inBlanks = true;
            ++blanks;
            continue;
        }
        if (inBlanks) {
            return false;
        }
        // 0xE5 is the deletion mark, and 0x05 stands for a real first character 0xE5. Without this
        // exception the control-character test would refuse 0x05.
        if (i == 0 && (c == 0xE5 || c == 0x05)) {
            continue;
        }
        if (c < 0x20 || isForbiddenShortNameChar(c)) {
            return false;
        }
    }
    return true;
}

// Returns 0 if the times and dates are possible, otherwise a number for the first fault met: 1 to
// 3 for the write time, 4 and 5 for the write date, 7 to 9 for the creation time, 10 and 11 for
// the creation date, 12 and 13 for the access date. A word of 0 means not set and passes.
uint32_t checkEntryDateTime(const uint8_t* entry) {
    auto timeFault = [](uint16_t time, uint32_t base) -> uint32_t {
        if (time == 0) {
            return 0;
        }
        // Seconds are stored in units of two, so 29 stands for 58 seconds and is the largest
        // value.
        if ((time & 0x1F) > 29) {
            return base;
        }
        if (((time >> 5) & 0x3F) > 59) {
            return base + 1;
        }
        if ((time >> 11) > 23) {
            return base + 2;
        }
        return 0;
    };
    auto dateFault = [](uint16_t date, uint32_t base) -> uint32_t {
        if (date == 0) {
            return 0;
        }
        // Five bits cannot hold a day above 31, so 0 is the one impossible value. The length of
        // the month is not checked: 31 February passes.
        if ((date & 0x1F) == 0) {
            return base;
        }
        const uint16_t month = (date >> 5) & 0x0F;
        if (month == 0 || month > 12) {
            return base + 1;
        }
        return 0;
    };
    if (const uint32_t f = timeFault(read16(entry + 22), 1)) {
        return f;
    }
    if (const uint32_t f = dateFault(read16(entry + 24), 4)) {
        return f;
    }
    if (const uint32_t f = timeFault(read16(entry + 14), 7)) {
        return f;
    }
    if (const uint32_t f = dateFault(read16(entry + 16), 10)) {
        return f;
    }
    return dateFault(read16(entry + 18), 12);
}

// The number is split over the entry, with the high word at byte 20 and the low word at byte 26.
// High 1 and low 5 give 65541.
uint32_t entryFirstCluster(const uint8_t* entry) {
    return (static_cast<uint32_t>(read16(entry + 20)) << 16) | read16(entry + 26);
}

// The limit itself is already out of range. A limit of 0 means unknown and refuses every entry.
// Cluster 0 passes, as empty files have it.
bool isClusterInRange(const uint8_t* entry, int64_t maxCluster) {
    return maxCluster != 0 && static_cast<int64_t>(entryFirstCluster(entry)) < maxCluster;
}

// Checks the units up to the first 0; the padding after it is not looked at. A question mark
// cannot be part of a name, and surrogates must come in pairs, apart from a pair that is split
// between two parts.
bool isValidLFNEntry(const uint8_t* entry) {
    const std::array<uint16_t, 13> units = lfnUnits(entry);
    size_t n = 0;
    while (n < units.size() && units[n] != 0) {
        ++n;
    }
    for (size_t i = 0; i < n; ++i) {
        const uint16_t u = units[i];
        if (u == '?') {
            return false;
        }
        if (u >= 0xD800 && u <= 0xDBFF) {
            // A high surrogate needs its low half next, unless the pair is
            // split between this entry and the next part of the name.
            if (i + 1 < n) {
                if (units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) {
                    return false;
                }
                // The low half has just been checked with its high half; looked at again on its
                // own it would be refused.
                ++i;
            } else if (n < units.size()) {
                // The name ends right after a high surrogate inside this entry, so no later part
                // can hold the other half.
                return false;
            }
        } else if (u >= 0xDC00 && u <= 0xDFFF && i != 0) {
            // A low half without its high half. At unit 0 it is let through, because the part
            // before it in the name may end with the high half.
            return false;
        }
    }
    return true;
}

// Turns the 11 padded bytes into text, still in the OEM code page: "README  TXT" gives
// "README.TXT" with the dot and "READMETXT" without. Other control characters become underscores.
std::string ShortNameToText(const uint8_t* name11, bool withDot) {
    std::string text;
    for (int i = 0; i < 11; ++i) {
        const uint8_t c = name11[i];
        if (c == ' ' || c == 0) {
            continue;
        }
        // Blanks have been passed over above, so a name without an extension gets no dot.
        if (i == 8 && withDot) {
            text += '.';
        }
        text += c < 0x20 ? '_' : static_cast<char>(c);
    }
    // On a deleted entry the first character is gone, and an underscore takes its place. The code
    // 0x05 is shown the same way.
    if (!text.empty() &&
        (static_cast<uint8_t>(text[0]) == 0xE5 || static_cast<uint8_t>(text[0]) == 0x05)) {
        text[0] = '_';
    }
    return text;
}

// Gives the part's characters as raw UTF-16 bytes, low byte first. They are not converted here,
// since a surrogate pair may be split between this part and the next.
std::string LFNEntryToText(const uint8_t* entry) {
    std::string text;
    auto group = [&](int offset, int count) {
        for (int i = 0; i < count; ++i) {
            const uint16_t u = read16(entry + offset + 2 * i);
            if (u == 0x0000 || u == 0xFFFF) {
                // Leaves this group only; the later groups still run. After the end of a name they
                // hold 0xFFFF padding and so add nothing.
                return;
            }
            text += static_cast<char>(u & 0xFF);
            text += static_cast<char>(u >> 8);
        }
    };
    group(1, 5);
    group(14, 6);
    group(28, 2);
    return text;
}

// Turns the sum right by one bit and adds the next byte, in 8 bits: a sum of 0x01 becomes 0x80
// before the addition. It runs over the raw 11 bytes with their blanks, and ties long-name parts
// to their short entry.
uint8_t LFNChecksum(const uint8_t* name11) {
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i) {
        sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
    }
    return sum;
}

// The name bytes go from the OEM code page to ANSI, then to UTF-8, and last to a valid file name.
// A volume label is one run of 11 characters without an extension, so it gets no dot.
std::string FATShortEntryName(const uint8_t* entry) {
    const bool label = (entry[11] & faFATVolume) != 0;
    return MakeValidFileName(ANSIToUTF8(OEMToANSI(ShortNameToText(entry, !label))));
}

// Must be given the whole name with its parts in order, so that characters split between two parts
// are converted in one piece.
std::string FATLongName(std::string_view utf16) {
    return MakeValidFileName(UTF16StringToUTF8(utf16));
}

uint32_t FATDateTimeToUnix(uint16_t date, uint16_t time) {
    // A date word 0 is no date at all, not the day before 1980-01-01.
    return date == 0 ? 0 : DosLocalDateTimeToUnix(date, time);
}

namespace {

// Compares all 11 name bytes, the dots and the blanks after them, and asks for the folder
// attribute, so a file or a long-name part cannot pass.
bool isDotEntry(const uint8_t* entry, int dots) {
    if ((entry[11] & faFATDirectory) == 0 || isLFNEntry(entry)) {
        return false;
    }
    for (int i = 0; i < 11; ++i) {
        const uint8_t expected = i < dots ? '.' : ' ';
        if (entry[i] != expected) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Every folder but the root begins with "." and "..". The buffer must hold at least two entries,
// 64 bytes.
bool isDotDirStart(const uint8_t* buffer) {
    return isDotEntry(buffer, 1) && isDotEntry(buffer + FATDirEntrySize, 2);
}

// Gives the folder's own first cluster and that of its parent. If the buffer does not start with
// the two dot entries, both results keep their old values.
bool getDotEntryClusters(const uint8_t* buffer, uint32_t& dotCluster, uint32_t& dotDotCluster) {
    if (!isDotDirStart(buffer)) {
        return false;
    }
    dotCluster = entryFirstCluster(buffer);
    dotDotCluster = entryFirstCluster(buffer + FATDirEntrySize);
    return true;
}

// Tells how far a block looks like part of a folder. 0 means that each entry up to the end mark is
// plausible, and 7 that there was none to judge. Otherwise the low byte is the kind of fault and
// the bits above it the index of the entry: an impossible short name in entry 3 gives 3 + 3 * 256
// = 771.
uint32_t checkDirCluster(const uint8_t* buffer, uint32_t size, int64_t maxCluster) {
    const uint32_t count = size / FATDirEntrySize;
    // The dot entries have been checked by isDotDirStart and are not counted, so a folder that
    // holds nothing else also gives 7.
    uint32_t i = (count >= 2 && isDotDirStart(buffer)) ? 2 : 0;
    uint32_t examined = 0;
    for (; i < count; ++i) {
        const uint8_t* e = buffer + static_cast<size_t>(i) * FATDirEntrySize;
        // A first byte of 0 ends the directory, and what follows is not part of it.
        if (e[0] == 0) {
            break;
        }
        ++examined;
        uint32_t code = 0;
        uint32_t blanks = 0;
        if (isLFNEntry(e)) {
            // A long-name part has no content of its own, so its cluster field must be 0.
            if (read16(e + 26) != 0) {
                code = 1;
            } else if (!isValidLFNEntry(e)) {
                code = 2;
            }
        } else if (!isValidShortName(e, blanks)) {
            code = 3;
        } else if (checkEntryDateTime(e) != 0) {
            code = 4;
        } else if (!isClusterInRange(e, maxCluster)) {
            code = 5;
        }
        // Reported only if nothing else is wrong, so a more telling fault keeps its code.
        if (code == 0 && !hasNoReservedAttributes(e)) {
            code = 6;
        }
        if (code != 0) {
            return code | (i << 8);
        }
    }
    return examined == 0 ? 7 : 0;
}

// ---- Directory parser -----------------------------------------------------------------

TFATDirRecord::TFATDirRecord(uint32_t idx, std::unique_ptr<TFATVolumeItem> it, const uint8_t* bytes)
    : TBaseObject("TFATDirRecord"), index(idx), item(std::move(it)) {
    // Keeps a copy of the raw bytes, as the parser fills the buffer they come from again with the
    // next cluster.
    std::memcpy(entry.data(), bytes, entry.size());
}

TFATDirRecord::~TFATDirRecord() = default;

TFATDirParser::TFATDirParser(TVolume* vol, bool follow, bool deleted, int64_t dirOfs,
                             int64_t cluster, uint32_t size)
    : TBaseObject("TFATDirParser"),
      parseDeleted(deleted),
      followChain(follow),
      volume(vol),
      bufSize(size),
      currentDirCluster(static_cast<uint32_t>(cluster)),
      dirOfs_(dirOfs) {
    // The constructor does the whole work: it reads the first buffer and walks the directory, so
    // records, label and offsets are ready when it returns. With cluster 0 the directory is read
    // at a byte offset, as the fixed root area is; otherwise by cluster number.
    Log(TLogLevel::DEBUG, "FATDirParser cluster=%d, ofs=%d", cluster, dirOfs);
    buffer = AllocMemLogged(bufSize);
    records.reserve(16);
    // A fixed FAT12/16 root area ends where the data area begins, whether or
    // not its last entry is an end entry.
    if (auto* fv = dynamic_cast<TFATVolume*>(volume);
        cluster == 0 && fv != nullptr && fv->rootDirOfs > 0 && dirOfs == fv->rootDirOfs) {
        areaEnd_ = fv->rootDirOfs + fv->rootDirSize;
    }
    if (cluster != 0) {
        // The first cluster counts as visited too, so a chain that leads back to the start is
        // noticed.
        visited_.insert(cluster);
    }
    // The result is not needed here: a failed read leaves a buffer of zeros, which getRecords
    // takes as an empty directory.
    readCluster(dirOfs, cluster);
    getRecords();
}

TFATDirParser::~TFATDirParser() = default;

// Loads one buffer, either from a cluster or, for cluster 0, from an offset in the volume. After a
// failure the buffer is all zeros, so entries of the cluster before it cannot be listed twice.
bool TFATDirParser::readCluster(int64_t dirOfs, int64_t cluster) {
    currentCluster = cluster;
    currentOffset = dirOfs;
    if (!buffer || bufSize == 0) {
        return false;
    }
    // Cleared first, as the last piece of a root area may fill only part of the buffer, and the
    // zeros after it then read as the end of the directory.
    std::memset(buffer.get(), 0, bufSize);
    if (cluster != 0) {
        auto* fv = dynamic_cast<TFATVolume*>(volume);
        if (fv == nullptr) {
            return false;
        }
        // Creation time 0 and status 0 make this a plain read that does not use the table of live
        // files.
        if (!fv->readFileAt(buffer.get(), true, cluster, 0, bufSize, 0, 0)) {
            Log(TLogLevel::ERROR, "error reading directory cluster %d", cluster);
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
        // A root area of 16384 bytes read with a cluster size of 32768 takes 16384 bytes; the rest
        // would already be file data.
        count = std::min(count, areaEnd_ - dirOfs);
    }
    if (!volume->read(buffer.get(), count, dirOfs)) {
        Log(TLogLevel::WARNING, "error reading directory at ofs %d", dirOfs);
        std::memset(buffer.get(), 0, bufSize);
        return false;
    }
    return true;
}

// Walks the entries of the directory and makes an item for each file and folder, deleted ones only
// if asked for. Long-name parts lie before their short entry, so they are gathered until it comes.
void TFATDirParser::getRecords() {
    Log(TLogLevel::DEBUG, "getRecords");
    records.clear();
    const uint32_t perBuffer = bufSize / FATDirEntrySize;
    auto* fv = dynamic_cast<TFATVolume*>(volume);
    int64_t maxCluster = 0;
    if (fv != nullptr && fv->clusterCount != 0) {
        // Clusters are numbered from 2: the last one is clusterCount + 1.
        maxCluster = static_cast<int64_t>(fv->clusterCount) + 2;
    } else if (volume != nullptr && volume->getDisk() != nullptr) {
        // Without a cluster count, the number of clusters that the whole disk could hold serves as
        // a rough upper limit.
        maxCluster = bufSize != 0 ? volume->getDisk()->getSize() / bufSize
                                  : static_cast<int64_t>(volume->getDisk()->getBlockCount());
    }
    // The state of a long name is kept outside the loop over the buffers, because its parts may
    // lie at the end of one cluster and the short entry at the start of the next.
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
                if (read16(e + 26) == 0 && isValidLFNEntry(e)) {
                    // The bit 0x40 marks the last part of a name, which lies first on the disk, so
                    // a new name's checksum is taken here. The deletion mark 0xE5 also has this
                    // bit, so each deleted part sets it.
                    if (e[0] & 0x40) {
                        expectedChecksum = e[13];
                    }
                    if (longParts >= kMaxLongNameParts) {
                        longName.clear();
                        longParts = 0;
                    }
                    // Parts lie on the disk from last to first, so each one goes in front of those
                    // already gathered.
                    longName.insert(0, LFNEntryToText(e));
                    ++longParts;
                }
                continue;
            }
            const uint8_t attr = e[11];
            uint32_t blanks = 0;
            // A folder's size field must be 0. Together with the dates, the cluster and the name
            // this keeps leftover data in a directory from being listed as files.
            const bool valid = !((attr & faFATDirectory) && read32(e + 28) != 0) &&
                               checkEntryDateTime(e) == 0 && isClusterInRange(e, maxCluster) &&
                               isValidShortName(e, blanks);
            if (valid) {
                // Within a chain the offset counts from the start of the entry's own cluster; in a
                // fixed root area, from the start of the area. With buffers of 2048 bytes, entry 3
                // of the second buffer lies at 2048 + 96 = 2144.
                entryOffset = currentCluster != 0 ? i * FATDirEntrySize
                                                  : static_cast<uint32_t>(currentOffset - dirOfs_) +
                                                        i * FATDirEntrySize;
                const uint32_t first = entryFirstCluster(e);
                const std::string shortText = ShortNameToText(e, (attr & faFATVolume) == 0);
                // The folder links give no items but tell the folder's own cluster and its
                // parent's, which the items after them take over.
                if (shortText == ".") {
                    currentDirCluster = first;
                } else if (shortText == "..") {
                    parentDirCluster = first;
                } else {
                    const bool deleted = isDeletedEntry(e);
                    if (!deleted || parseDeleted) {
                        std::string name = FATShortEntryName(e);
                        // Deletion changed the first byte of the short name, so its checksum can
                        // no longer match; for a deleted entry the parts right before it are
                        // accepted without it.
                        if (!longName.empty() && (LFNChecksum(e) == expectedChecksum || deleted)) {
                            name = FATLongName(longName);
                        }
                        if (attr & faFATVolume) {
                            volumeLabel = name;
                        } else {
                            auto item = std::make_unique<TFATVolumeItem>(
                                name, (attr & faFATDirectory) != 0, fv);
                            item->attributes = attr;
                            item->setStatus(DELETED, deleted);
                            item->dataCluster = first;
                            item->dirCluster = currentDirCluster;
                            item->parentCluster = parentDirCluster;
                            item->entryOffset = entryOffset;
                            item->entryCluster = static_cast<uint32_t>(currentCluster);
                            item->size = read32(e + 28);
                            item->date_modified = FATDateTimeToUnix(read16(e + 24), read16(e + 22));
                            item->date_created = FATDateTimeToUnix(read16(e + 16), read16(e + 14));
                            // The access field is a date without a time. The time word 0x6000 is
                            // 12:00, so the item gets noon of that day.
                            item->date_lastacc = FATDateTimeToUnix(read16(e + 18), 0x6000);
                            // Must come after the status, the cluster and the directory's cluster
                            // are set, because it acts on deleted items and builds on both
                            // numbers.
                            item->reconstructHighCluster();
                            records.push_back(std::make_unique<TFATDirRecord>(
                                static_cast<uint32_t>(records.size()), std::move(item), e));
                        }
                    }
                }
            }
            // Any short entry ends the gathering, whether it was used or not, so that its long
            // name cannot pass to the next file.
            longName.clear();
            longParts = 0;
            expectedChecksum = 0;
        }
        bytesRead += bufSize;
        // Without the wish to follow, one buffer is enough, as for the label during a mount. The
        // byte limit ends a walk that meets no end mark.
        if (endMet || !followChain || bytesRead >= MaxDirectoryBytes) {
            break;
        }
        if (currentCluster == 0) {
            // A directory without a cluster goes on at the next offset until its area ends or a
            // read fails.
            if (volume == nullptr || !readCluster(currentOffset + bufSize, 0)) {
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
        // An end mark, a bad mark or a free entry stops the walk. The entries of a deleted folder
        // have been freed, so of such a folder only the first cluster is listed.
        if (getFATEntryClass(fv->fat->fatType, nextCluster) != fecUsed) {
            break;
        }
        // A damaged chain can lead back to a cluster already read; without this check its entries
        // would be listed again and again up to the byte limit.
        if (!visited_.insert(nextCluster).second) {
            Log(TLogLevel::WARNING, "directory chain loops at cluster %d", nextCluster);
            break;
        }
        if (!readCluster(0, nextCluster)) {
            break;
        }
    }
    // The end entry itself is not counted among the examined ones, so the offset points at it.
    endOfs = dirOfs_ + static_cast<int64_t>(FATDirEntrySize) * examined;
}

// ---- Volume ---------------------------------------------------------------------------

TFATVolume::TFATVolume(TDisk* disk, TGeneralParams* params)
    : TFATVolume("TFATVolume", disk, params) {}

TFATVolume::TFATVolume(const char* className, TDisk* disk, TGeneralParams* params)
    : TVolume(className, disk, params) {
    // One buffer for all calls of isDirAtClus, which may run tens of thousands of times for a
    // single deleted folder.
    dirBuffer = AllocMemLogged(DirBufferSize);
}

TFATVolume::~TFATVolume() {
    dirBuffer.reset();
    reverseLookupTable.reset();
    if (ownedRoot_) {
        // A root that a tree took over (or already freed) is the tree's.
        if (rootItem_ == ownedRoot_.get() && ownedRoot_->getParent() == nullptr) {
            ownedRoot_.reset();
        } else {
            (void)ownedRoot_.release();
        }
    }
    fat.reset();
}

int64_t TFATVolume::lastClusterNumber() const {
    // Clusters are numbered from 2, so 100 clusters have the numbers 2 to 101.
    return static_cast<int64_t>(clusterCount) + 1;
}

// The block is a cluster number. Bad clusters count as not used, and so do all clusters while
// there is no FAT.
bool TFATVolume::isAllocationBlockUsed(int64_t block) {
    if (!fat) {
        return false;
    }
    return isUsedOrEof(getFATEntryClass(fat->fatType, fat->getEntry(block)));
}

// A plain mount reads the boot sector and is strict: the first impossible value ends it.
bool TFATVolume::mount(bool addRootItem) {
    TVolume::mount(addRootItem);
    return mountEx(addRootItem, false, false);
}

int64_t TFATVolume::getAllocBlockCount() {
    return clusterCount;
}

// Adds the disk blocks that hold the boot sectors and the FATs. A boot sector location of -1 means
// that it is not known.
bool TFATVolume::addMetadataRanges(TRangeCollection& ranges) {
    if (!fat || disk_ == nullptr) {
        return false;
    }
    const int64_t bs = disk_->getBlockSize();
    if (bootBLoc != -1) {
        ranges.Add(this, bootBLoc, bootBLoc);
    }
    if (bootBCopyLoc != -1) {
        ranges.Add(this, bootBCopyLoc, bootBCopyLoc);
    }
    // Two FAT copies; the range is inclusive, so it ends at the block that
    // holds their last byte.
    const int64_t first = diskOffset_ + fat->fatOfs;
    const int64_t end = first + 2 * fat->fatSize;
    // With the FAT at byte 16384 of the disk, 4096 bytes per copy and blocks of 512, the copies
    // end before byte 24576, which gives the blocks 32 to 47. The maximum keeps the end from
    // falling before the start when the FAT size is 0.
    ranges.Add(this, first / bs, std::max(first, end - 1) / bs);
    return true;
}

void TFATVolume::getDBSchema(TSchemaType& schema) {
    AddSchemaEntries(schema, {{"rootdircluster", sftUInt32},
                              {"rootdirsize", sftUInt32},
                              {"rootdirofs", sftUInt64},
                              {"voldataofs", sftUInt64},
                              {"blockcount", sftUInt32},
                              {"clustercount", sftUInt32},
                              {"parsedeleted", 5},
                              {"enablereverselot", 5},
                              {"bootbloc", sftUInt64},
                              {"bootbcopyloc", sftUInt64}});
    // One record holds the volume, its FAT and the base class, so a field name must not be used
    // twice among the three.
    TFAT::getDBSchema(schema);
    TVolume::getDBSchema(schema);
}

// Each field starts from its present value, so a record that lacks one leaves it unchanged.
void TFATVolume::loadFromDB(TDBRecordSet& recordSet) {
    auto field = [&](const char* name, TDBValue value) {
        DBGetFieldValue(recordSet, name, value);
        return value;
    };
    rootDirCluster =
        static_cast<uint32_t>(DBValueAsUInt64(field("rootdircluster", TDBValue(rootDirCluster))));
    rootDirSize =
        static_cast<uint32_t>(DBValueAsUInt64(field("rootdirsize", TDBValue(rootDirSize))));
    rootDirOfs = DBValueAsInt64(field("rootdirofs", TDBValue(static_cast<uint64_t>(rootDirOfs))));
    VolDataOfs = DBValueAsInt64(field("voldataofs", TDBValue(static_cast<uint64_t>(VolDataOfs))));
    blockCount = static_cast<uint32_t>(DBValueAsUInt64(field("blockcount", TDBValue(blockCount))));
    clusterCount =
        static_cast<uint32_t>(DBValueAsUInt64(field("clustercount", TDBValue(clusterCount))));
    parseDeleted =
        DBValueAsInt64(field("parsedeleted", TDBValue(int32_t{parseDeleted ? 1 : 0}))) != 0;
    enableReverseLookupTable =
        DBValueAsInt64(field("enablereverselot", TDBValue(int32_t{enableReverseLookupTable})));
    bootBLoc = DBValueAsInt64(field("bootbloc", TDBValue(static_cast<uint64_t>(bootBLoc))));
    bootBCopyLoc =
        DBValueAsInt64(field("bootbcopyloc", TDBValue(static_cast<uint64_t>(bootBCopyLoc))));
    // The old FAT's values are carried into the new object first, so that fields missing from the
    // record keep them. The new object starts with an empty window and no cursor.
    TFatType type = fat ? fat->fatType : FATnone;
    int64_t ofs = fat ? fat->fatOfs : 0;
    int64_t sizeBytes = fat ? fat->fatSize : 0;
    uint32_t count = fat ? fat->fatCount : 0;
    fat = std::make_unique<TFAT>(this, type, ofs, sizeBytes, count);
    fat->loadFromDB(recordSet);
    TVolume::loadFromDB(recordSet);
}

void TFATVolume::saveToDB(TDBRecordSet& recordSet) {
    DBSetFieldValue(recordSet, "rootdircluster", TDBValue(rootDirCluster));
    DBSetFieldValue(recordSet, "rootdirsize", TDBValue(rootDirSize));
    DBSetFieldValue(recordSet, "rootdirofs", TDBValue(static_cast<uint64_t>(rootDirOfs)));
    DBSetFieldValue(recordSet, "voldataofs", TDBValue(static_cast<uint64_t>(VolDataOfs)));
    DBSetFieldValue(recordSet, "blockcount", TDBValue(blockCount));
    DBSetFieldValue(recordSet, "clustercount", TDBValue(clusterCount));
    DBSetFieldValue(recordSet, "parsedeleted", TDBValue(int32_t{parseDeleted ? 1 : 0}));
    DBSetFieldValue(recordSet, "enablereverselot",
                    TDBValue(int32_t{enableReverseLookupTable ? 1 : 0}));
    DBSetFieldValue(recordSet, "bootbloc", TDBValue(static_cast<uint64_t>(bootBLoc)));
    DBSetFieldValue(recordSet, "bootbcopyloc", TDBValue(static_cast<uint64_t>(bootBCopyLoc)));
    // Without a FAT its fields are left out, and loadFromDB then falls back on its defaults.
    if (fat) {
        fat->saveToDB(recordSet);
    }
    TVolume::saveToDB(recordSet);
}

// With lenient set, impossible values are replaced by likely ones instead of ending the mount.
// With noBootSector set, nothing is taken from the boot sector: the cluster size, the data offset
// and the FAT must have been set before.
bool TFATVolume::mountEx(bool addRootItem, bool lenient, bool noBootSector) {
    // The flags are set on every way out, an exception included.
    struct FlagSetter {
        TFATVolume& volume;
        bool noBootSector;
        bool result = false;
        ~FlagSetter() {
            volume.setFlags(flag_bsondisk, !noBootSector);
            volume.setFlags(flag_mountSuccess, result);
        }
    } flags{*this, noBootSector};
    // The result starts as false, so an exception in the steps is recorded as a failed mount.
    flags.result = mountSteps(addRootItem, lenient, noBootSector);
    return flags.result;
}

// Works out the geometry step by step, each from the ones before: sector, cluster, volume size,
// root area, FATs, data area, cluster count and, from that count, the FAT type. Then it builds the
// FAT, finds the label and sets up the root item. A strict mount that fails halfway leaves the
// fields it has already set.
bool TFATVolume::mountSteps(bool addRootItem, bool lenient, bool noBootSector) {
    if (disk_ == nullptr) {
        Log(TLogLevel::ERROR, "read - error: no disk assigned!");
        return false;
    }
    std::array<uint8_t, 512> bs{};
    if (!noBootSector) {
        if (!read(bs.data(), bs.size(), 0)) {
            Log(TLogLevel::ERROR, "error reading bootblock");
            return false;
        }
        Log(TLogLevel::DEBUG, "FATVolume::mount sig: %02X, %02X, media: %02X", bs[510], bs[511],
            bs[21]);
        // The media byte is 0xF0 or one from 0xF8 up; nothing between them is in use.
        const bool media = bs[21] == 0xF0 || bs[21] >= 0xF8;
        if (bs[510] != 0x55 || bs[511] != 0xAA || !media) {
            Log(TLogLevel::DEBUG, "$55AA bootblock signature is missing");
            if (!lenient) {
                return false;
            }
        }
        Log(TLogLevel::INFO, "BPB_BytesPSec: %d, BPB_SecPerClus: %d", read16(&bs[11]), bs[13]);
        Log(TLogLevel::INFO, "BPB_RootEntCnt: %d, BPB_FATsz16: %d, BPB_FATsz32: %d",
            read16(&bs[17]), read16(&bs[22]), read32(&bs[36]));
        Log(TLogLevel::INFO,
            "BPB_TotSec16: %d, BPB_TotSec32: %d, BPB_NumFATs: %d, BPB_RootClus: %d",
            read16(&bs[19]), read32(&bs[32]), bs[16], read32(&bs[44]));
    }

    // Bytes per sector.
    int64_t bytesPerSector = noBootSector ? disk_->getBlockSize() : read16(&bs[11]);
    if (bytesPerSector == 0 || bytesPerSector % 512 != 0) {
        Log(TLogLevel::ERROR, "bootb blockSize=%d => exiting", bytesPerSector);
        if (!lenient) {
            return false;
        }
        bytesPerSector = 512;
    }

    // Sectors per cluster.
    int64_t secPerClus =
        noBootSector ? allocBlockSize_ / std::max<uint32_t>(1, disk_->getBlockSize()) : bs[13];
    // A cluster has a power of two of sectors, at most 128. Anything else is taken for damage, and
    // a lenient mount goes on with 8.
    switch (secPerClus) {
        case 1:
        case 2:
        case 4:
        case 8:
        case 16:
        case 32:
        case 64:
        case 128:
            break;
        default:
            Log(TLogLevel::ERROR, "secPerClus=%d => exiting", secPerClus);
            if (!lenient) {
                return false;
            }
            secPerClus = 8;
            break;
    }
    const int64_t clusterSize = bytesPerSector * secPerClus;
    setAllocBlockSize(static_cast<uint32_t>(clusterSize));

    // Sectors of the volume; a disk count beyond 32 bits is cut to the
    // largest count the field holds.
    const uint32_t diskBlocks = static_cast<uint32_t>(
        std::min<uint64_t>(disk_->getBlockCount(), std::numeric_limits<uint32_t>::max()));
    if (noBootSector) {
        blockCount = diskBlocks;
    } else {
        // The 16-bit sector count is 0 when the volume is too large for it, and the 32-bit field
        // holds the number.
        blockCount = read16(&bs[19]) != 0 ? read16(&bs[19]) : read32(&bs[32]);
    }
    if (blockCount == 0) {
        Log(TLogLevel::ERROR, "fBlockCount=0 => exiting");
        if (!lenient) {
            return false;
        }
        blockCount = diskBlocks;
    }

    // The fixed root area.
    int64_t rootEntries = 0;
    if (noBootSector) {
        // Without a boot sector the size of the root area is not known; 64 entries, 2048 bytes,
        // are assumed. FAT32 has no fixed root area.
        rootEntries = (fat && fat->fatType != FAT32) ? 64 : 0;
    } else {
        rootEntries = read16(&bs[17]);
    }
    // 32 bytes per entry, rounded up to whole sectors: 100 entries are 3200 bytes and take 3584,
    // while 512 entries are 16384 bytes and fit exactly.
    int64_t rootBytes = (rootEntries * 32 + bytesPerSector - 1) / bytesPerSector * bytesPerSector;
    const int64_t volumeSize = bytesPerSector * static_cast<int64_t>(blockCount);
    if (rootBytes >= volumeSize) {
        Log(TLogLevel::ERROR, "fRootDirSize=%d => exiting", rootBytes);
        if (!lenient) {
            return false;
        }
        rootBytes = 0;
    }
    rootDirSize = static_cast<uint32_t>(rootBytes);

    // FAT area.
    int64_t fatSize = 0;
    int64_t reservedSize = 0;
    int64_t fatCount = 1;
    if (!noBootSector) {
        // The 16-bit FAT size is 0 on FAT32, which keeps it in the 32-bit field at byte 36.
        if (read16(&bs[22]) != 0) {
            fatSize = static_cast<int64_t>(read16(&bs[22])) * bytesPerSector;
        } else if (read32(&bs[36]) != 0) {
            fatSize = static_cast<int64_t>(read32(&bs[36])) * bytesPerSector;
        }
        // The reserved sectors, the boot sector among them, come before the first FAT, so their
        // size is also the offset of that FAT.
        reservedSize = static_cast<int64_t>(read16(&bs[14])) * bytesPerSector;
        fatCount = bs[16];
    }
    if (fatSize > volumeSize) {
        Log(TLogLevel::ERROR, "fatSize=%d => exiting", fatSize);
        if (!lenient) {
            return false;
        }
        fatSize = 0;
    }
    if (fatCount != 1 && fatCount != 2) {
        Log(TLogLevel::ERROR, "fatCount=%d => exiting", fatCount);
        if (!lenient) {
            return false;
        }
        fatCount = 2;
    }

    // Data area and clusters.
    if (!noBootSector) {
        // A floppy disk with 1 reserved sector, two FATs of 9 sectors and 224 root entries (14
        // sectors) has its data area at sector 33, byte 16896.
        VolDataOfs = reservedSize + fatCount * fatSize + rootDirSize;
    }
    // Cluster 0 would lie two clusters before the data area. With large clusters that can fall
    // before the volume, and 0 is set instead; the content reads here count from VolDataOfs and do
    // not depend on it.
    const int64_t firstAlloc = VolDataOfs - 2 * clusterSize;
    setFirstAllocBlockOffset(firstAlloc > 0 ? firstAlloc : 0);
    // What is left of the volume after the system area, in whole clusters. The floppy disk above
    // has 2880 - 33 = 2847 clusters of one sector.
    int64_t countOfClusters =
        (static_cast<int64_t>(blockCount) - VolDataOfs / bytesPerSector) / secPerClus;
    if (countOfClusters <= 0) {
        Log(TLogLevel::ERROR, "not a FAT volume (countOfclusters=%d)!", countOfClusters);
        if (!lenient) {
            return false;
        }
        countOfClusters = blockCount / secPerClus;
    }
    clusterCount = static_cast<uint32_t>(std::min<int64_t>(countOfClusters, 0xFFFFFFFF));
    TFatType type = FAT32;
    // The number of clusters alone decides the type, as the FAT standard has it; the type text in
    // the boot sector is not asked. 2847 clusters are FAT12.
    if (clusterCount < 4085) {
        type = FAT12;
    } else if (clusterCount < 65525) {
        type = FAT16;
    }
    Log(TLogLevel::INFO, "countOfClusters: %d", countOfClusters);

    bootBLoc = diskOffset_ / std::max<uint32_t>(1, disk_->getBlockSize());
    if (type == FAT32) {
        if (!noBootSector) {
            rootDirCluster = read32(&bs[44]);
            // The field gives the number of the backup sector within the volume, so the place of
            // the boot sector is added.
            bootBCopyLoc = bootBLoc + read16(&bs[50]);
        }
        rootDirOfs = 0;
        // A root cluster outside the data area would have the root read
        // from the boot sector and the FAT.
        if (rootDirCluster < 2 || rootDirCluster > lastClusterNumber()) {
            Log(TLogLevel::ERROR, "rootDirCluster=%d => exiting", rootDirCluster);
            if (!lenient) {
                return false;
            }
            rootDirCluster = 2;
        }
    } else {
        // A root cluster of 0 tells the parser to read the root at its offset, which lies right
        // behind the FATs.
        rootDirCluster = 0;
        if (!noBootSector) {
            rootDirOfs = reservedSize + fatCount * fatSize;
        }
    }
    Log(TLogLevel::INFO, "FRootDirCluster=%d, FBootBCopyLoc=%d, FRootDirOfs=%d", rootDirCluster,
        bootBCopyLoc, rootDirOfs);

    std::string label;
    if (!noBootSector) {
        // Must exist before the label is looked for, since the root of a FAT32 volume is read
        // through it. Without a boot sector the FAT set earlier stays.
        fat = std::make_unique<TFAT>(this, type, reservedSize, fatSize,
                                     static_cast<uint32_t>(fatCount));
        fat->dump();
        // The label field has 11 bytes and lies 28 bytes further back on FAT32, whose boot sector
        // has more fields before it.
        const std::string text = ShortNameToText(&bs[type == FAT32 ? 71 : 43], false);
        if (!text.empty()) {
            label = MakeValidFileName(ANSIToUTF8(OEMToANSI(text)));
        }
    } else {
        label = Format("Block %d", VolDataOfs / bytesPerSector);
    }

    name_ = label;
    {
        // Reads only the first cluster's worth of the root, without deleted entries. A label entry
        // there takes precedence over the one in the boot sector.
        TFATDirParser parser(this, false, false, rootDirOfs, rootDirCluster,
                             static_cast<uint32_t>(clusterSize));
        if (!parser.volumeLabel.empty()) {
            name_ = parser.volumeLabel;
        }
    }
    if (name_.empty()) {
        name_ = Format("%d - %s", diskOffset_, disk_->getName());
    }
    dump();

    if (addRootItem && rootItem_ == nullptr) {
        // A root made before and since freed by its tree is gone already.
        (void)ownedRoot_.release();
        ownedRoot_ = std::make_unique<TFATVolumeItem>(name_, true, this);
        setRootItem(ownedRoot_.get());
    }
    // Also runs for a root item that was there before, so mounting again brings its name and place
    // up to date.
    if (rootItem_ != nullptr) {
        rootItem_->setName(name_);
        rootItem_->setStatus(IS_FS_ROOT, true);
        if (auto* root = dynamic_cast<TFATVolumeItem*>(rootItem_)) {
            // One of the two is 0: FAT32 has a root cluster and offset 0, the others an offset and
            // cluster 0. addChildren hands both to the parser, which chooses by the cluster.
            root->dataCluster = rootDirCluster;
            root->dataOfs = rootDirOfs;
        }
    }
    return true;
}

// Splits a long read into requests the disk layer accepts. After a failure the pieces read before
// it are already in the buffer, but the whole read counts as failed.
bool TFATVolume::readBytes(uint8_t* buffer, int64_t count, int64_t offset) {
    while (count > 0) {
        const int64_t n = std::min(count, kMaxReadBytes);
        if (!read(buffer, n, offset)) {
            return false;
        }
        buffer += n;
        offset += n;
        count -= n;
    }
    return true;
}

// Reads a byte range of a file, given its first cluster. It is all or nothing: false means that
// the buffer may be filled in part and must not be used. The creation time and the status matter
// for deleted and lost items, whose clusters are found by counting.
bool TFATVolume::readFileAt(void* buffer, bool viaFAT, int64_t firstCluster, int64_t offset,
                            int64_t count, uint32_t dateCreated, uint32_t status) {
    // Builds the table the first time it is wanted; on other calls it returns at once.
    CreateReverseLookupTable();
    if (disk_ == nullptr || buffer == nullptr || count < 0 || offset < 0 || firstCluster < 0) {
        return false;
    }
    const int64_t cs = allocBlockSize_;
    const int64_t diskSize =
        static_cast<int64_t>(disk_->getBlockSize()) * static_cast<int64_t>(disk_->getBlockCount());
    if (cs <= 0 || diskSize <= 0 || firstCluster > (diskSize - 1) / cs) {
        return false;
    }
    auto* dest = static_cast<uint8_t*>(buffer);
    if (!viaFAT || !fat) {
        Log(TLogLevel::DEBUG, "readFileAt warning: no FAT assigned!");
        // Without a FAT the file is taken to lie in one piece from its first cluster.
        return readBytes(dest, count, VolDataOfs + (firstCluster - 2) * cs + offset);
    }

    // The table of live files applies to one read of a deleted or lost item.
    struct TableScope {
        TFAT& fat;
        ~TableScope() { fat.reverseLookupTable = nullptr; }
    } scope{*fat};
    // The table is handed to the FAT only if it may be used, the item's creation time is known and
    // the item is deleted or lost. A live file must follow its chain undisturbed.
    fat->reverseLookupTable = nullptr;
    if (reverseLookupTable && enableReverseLookupTable && dateCreated != 0 &&
        (status & (DELETED | LOST)) != 0) {
        fat->reverseLookupTable = reverseLookupTable.get();
    }

    const int64_t bs = disk_->getBlockSize();
    const int64_t last = lastClusterNumber();
    int64_t remaining = count;
    int64_t position = offset;
    // Only the first piece can begin inside a cluster. With clusters of 4096 bytes, an offset of
    // 5000 and 10000 bytes wanted, the pieces are 3192 bytes from byte 904 of the second cluster,
    // then 4096, then 2712.
    int64_t inCluster = offset % cs;
    while (remaining > 0) {
        int64_t cluster = 0;
        // Clusters 0 and 1 and those past the data area hold the boot
        // sector, the FATs or nothing: never file content.
        if (!fat->findClusterAtOffset(dateCreated, status, position, firstCluster, cluster) ||
            cluster < 2 || cluster > last) {
            Log(TLogLevel::INFO, "readFileAt error: cannot get data offset: %d", position);
            return false;
        }
        // The first cluster of the data area has the number 2, so cluster 5 begins three clusters
        // after VolDataOfs.
        const int64_t clusterOfs = VolDataOfs + (cluster - 2) * cs;
        int64_t n = 0;
        if (inCluster != 0 || remaining < cs) {
            n = std::min(cs - inCluster, remaining);
            if (!readBytes(dest, n, clusterOfs + inCluster)) {
                return false;
            }
        } else {
            int64_t run = 1;
            // A run holds whole clusters that are still wanted, fits into one disk request and
            // ends with the data area. The lower limit of 1 lets a cluster larger than a request
            // through; its size does not stop the read.
            const int64_t maxCount = std::min(
                {remaining / cs, std::max<int64_t>(1, kMaxReadBytes / cs), last - cluster + 1});
            if (maxCount > 1) {
                fat->getContiguousRun(run, dateCreated, status, maxCount, cluster);
                // The buffer has room for maxCount clusters, so whatever run comes back, no more
                // than that are read.
                run = std::clamp<int64_t>(run, 1, maxCount);
            }
            n = run * cs;
            // VolDataOfs counts from the start of the volume, while the disk wants its own block
            // numbers, so the offset of the volume is added.
            const int64_t absolute = diskOffset_ + clusterOfs;
            if (absolute % bs == 0 && n % bs == 0) {
                if (!disk_->readBlocks(static_cast<uint32_t>(n / bs), dest,
                                       static_cast<uint64_t>(absolute / bs))) {
                    return false;
                }
            } else if (!readBytes(dest, n, clusterOfs)) {
                // A cluster that does not begin on a disk block, or is
                // smaller than one, is read byte-exact.
                return false;
            }
        }
        dest += n;
        position += n;
        remaining -= n;
        inCluster = 0;
    }
    return true;
}

// Tells whether a folder begins at this cluster: it must start with the dot entries, and its "."
// must name the cluster itself. The second condition keeps out a copy of folder data that lies
// elsewhere. The parent is given only on success.
bool TFATVolume::isDirAtClus(uint32_t cluster, uint32_t& parentCluster) {
    const int64_t count = std::min<int64_t>(allocBlockSize_, DirBufferSize);
    if (count < 2 * static_cast<int64_t>(FATDirEntrySize) ||
        !readFileAt(dirBuffer.get(), true, cluster, 0, count, 0, 0)) {
        Log(TLogLevel::ERROR, "TFATVolume.isDirAtClus: error reading directory cluster %d",
            cluster);
        return false;
    }
    uint32_t dot = 0;
    uint32_t dotDot = 0;
    if (!getDotEntryClusters(dirBuffer.get(), dot, dotDot) || dot != cluster) {
        return false;
    }
    parentCluster = dotDot;
    return true;
}

// Records which clusters the live files hold, so that reads of deleted files can step over them.
// It needs the tree and the FAT, and does nothing if a table exists; freeReverseLookupTable must
// be called first to have it built again after the tree has changed.
void TFATVolume::CreateReverseLookupTable() {
    if (!enableReverseLookupTable || !fat || rootItem_ == nullptr || reverseLookupTable) {
        return;
    }
    if (params_ != nullptr && (params_->Options & ropt_DisableFATReverseLookupTable) != 0) {
        return;
    }
    Log(TLogLevel::INFO, "CreateReverseLookupTable: processing tree of %s", name_);
    reverseLookupTable = std::make_unique<TRangeCollection>();
    // The cursor compares the address of the table, and a new table may lie where an old one was.
    // Forgetting it keeps a place found with the old table from being used.
    fat->forgetCursor();
    TRangeCollection& table = *reverseLookupTable;
    const int64_t cs = allocBlockSize_;
    const int64_t last = lastClusterNumber();
    bool anyKept = false;
    rootItem_->forEachItem(
        [&](TVolumeItem* child, bool& /*stop*/, bool& keep) {
            // Deleted and lost items do not own their clusters any more and must not block those
            // of others.
            if (child->hasStatus(DELETED | LOST)) {
                return;
            }
            auto* item = dynamic_cast<TFATVolumeItem*>(child);
            if (item == nullptr) {
                return;
            }
            keep = true;
            Log(TLogLevel::DEBUG, "Processing %s", item->getName());
            const int64_t size = item->getSize();
            int64_t cluster = item->getFirstDataCluster();
            if (size <= 0 || cluster == 0 || cs <= 0) {
                return;
            }
            // The ranges carry the owner's creation time: that is all a
            // read compares, and a time cannot outlive its item.
            void* tag = reinterpret_cast<void*>(static_cast<uintptr_t>(item->getDateCreated()));
            // A chain cannot hold more clusters than its file or the volume;
            // one that loops ends when it has walked that many.
            int64_t remaining = std::min(size / cs + 1, std::max<int64_t>(last - 1, 1));
            while (remaining > 0) {
                if (!isUsedOrEof(getFATEntryClass(fat->fatType, fat->getEntry(cluster)))) {
                    break;
                }
                int64_t run = 1;
                const int64_t next =
                    fat->getContiguousRun(run, 0, 0, std::min(size / cs, remaining), cluster);
                // The end of the range is inclusive: a run of 3 from cluster 10 is entered as 10
                // to 12.
                table.Add(tag, cluster, cluster + run - 1);
                // Takes off at least one cluster on each pass, so the loop ends even on a damaged
                // chain.
                remaining -= std::max<int64_t>(run, 1);
                if (getFATEntryClass(fat->fatType, next) == fecEof || next < 2 || next > last) {
                    break;
                }
                cluster = next;
            }
        },
        false, anyKept, 0, true);
    Log(TLogLevel::INFO, "CreateReverseLookupTable - done. %d items in table.", table.count());
}

void TFATVolume::freeReverseLookupTable() {
    // The cursor may hold the address of this table, so it is dropped together with it.
    reverseLookupTable.reset();
    if (fat) {
        fat->forgetCursor();
    }
}

void TFATVolume::dump() {
    Log(TLogLevel::DEBUG, "--------TFATVolume.dump-- (%s on disk %s) ------", name_,
        disk_ != nullptr ? disk_->getName() : std::string());
    Log(TLogLevel::DEBUG, "diskOfs:        %d", diskOffset_);
    Log(TLogLevel::DEBUG, "allocBlockSize: %d", allocBlockSize_);
    Log(TLogLevel::DEBUG, "rootDirCluster: %d", rootDirCluster);
    Log(TLogLevel::DEBUG, "rootDirSize:    %d", rootDirSize);
    Log(TLogLevel::DEBUG, "rootDirOfs:     %d", rootDirOfs);
    Log(TLogLevel::DEBUG, "VolDataOfs:     %d", VolDataOfs);
    Log(TLogLevel::DEBUG, "blockCount:     %d", blockCount);
    Log(TLogLevel::DEBUG, "--------------------------------");
}

// ---- Items ----------------------------------------------------------------------------

TFATVolumeItem::TFATVolumeItem(const char* className, const std::string& name, bool isContainer,
                               TVolume* volume)
    : TVolumeItem(className, name, volume, isContainer) {}

TFATVolumeItem::~TFATVolumeItem() = default;

// Gives null if the item has no volume or one of another kind; the methods here check for it
// before they use it.
TFATVolume* TFATVolumeItem::fatVolume() const {
    return dynamic_cast<TFATVolume*>(volume_);
}

void TFATVolumeItem::getDBSchema(TSchemaType& schema) {
    AddSchemaEntries(schema, {{"data_cluster", sftInt64},
                              {"data_ofs", sftInt64},
                              {"size", sftInt64},
                              {"date_modified", sftUInt32},
                              {"date_created", sftUInt32},
                              {"date_lastacc", sftUInt32}});
    TVolumeItem::getDBSchema(schema);
}

// As with the volume, a field missing from the record keeps its present value.
void TFATVolumeItem::loadFromDB(TDBRecordSet& recordSet) {
    auto field = [&](const char* name, TDBValue value) {
        DBGetFieldValue(recordSet, name, value);
        return value;
    };
    dataCluster = static_cast<uint32_t>(
        DBValueAsInt64(field("data_cluster", TDBValue(static_cast<int64_t>(dataCluster)))));
    dataOfs = DBValueAsInt64(field("data_ofs", TDBValue(dataOfs)));
    size = DBValueAsInt64(field("size", TDBValue(size)));
    date_modified =
        static_cast<uint32_t>(DBValueAsUInt64(field("date_modified", TDBValue(date_modified))));
    date_created =
        static_cast<uint32_t>(DBValueAsUInt64(field("date_created", TDBValue(date_created))));
    date_lastacc =
        static_cast<uint32_t>(DBValueAsUInt64(field("date_lastacc", TDBValue(date_lastacc))));
    TVolumeItem::loadFromDB(recordSet);
}

void TFATVolumeItem::saveToDB(TDBRecordSet& recordSet, bool newRecord) {
    DBSetFieldValue(recordSet, "data_cluster", TDBValue(static_cast<int64_t>(dataCluster)));
    DBSetFieldValue(recordSet, "data_ofs", TDBValue(dataOfs));
    DBSetFieldValue(recordSet, "size", TDBValue(size));
    DBSetFieldValue(recordSet, "date_modified", TDBValue(date_modified));
    DBSetFieldValue(recordSet, "date_created", TDBValue(date_created));
    DBSetFieldValue(recordSet, "date_lastacc", TDBValue(date_lastacc));
    TVolumeItem::saveToDB(recordSet, newRecord);
}

// Gives the byte on the disk where the item's directory entry lies, or 0 if it is not known;
// wipeDeleted writes nothing for 0. With the data area at 16896, clusters of 4096, entry cluster 5
// and entry offset 96, it is the volume's offset plus 16896 + 12288 + 96 = 29280.
int64_t TFATVolumeItem::getFSEntryOffset() const {
    const TFATVolume* fv = fatVolume();
    if (fv == nullptr) {
        return 0;
    }
    const int64_t cs = fv->getAllocBlockSize();
    const int64_t base = fv->getDiskOffset();
    if (entryCluster >= 2) {
        return base + fv->VolDataOfs + (static_cast<int64_t>(entryCluster) - 2) * cs + entryOffset;
    }
    if (parentCluster >= 2) {
        return base + fv->VolDataOfs + (static_cast<int64_t>(parentCluster) - 2) * cs + entryOffset;
    }
    // Neither cluster is known for an entry in a fixed root area; its offset then counts from the
    // place of the parent's area.
    if (const auto* parent = dynamic_cast<const TFATVolumeItem*>(parent_)) {
        return base + parent->dataOfs + entryOffset;
    }
    return 0;
}

// Gives the byte on the disk where the FAT entry of the first cluster lies, in the FAT copy in
// use. It is 0 for an item without clusters or when no FAT is used.
int64_t TFATVolumeItem::getFSChainStart() const {
    const TFATVolume* fv = fatVolume();
    if (fv == nullptr || !fv->fat || fv->fat->useFat == 0 || dataCluster == 0) {
        return 0;
    }
    const TFAT& f = *fv->fat;
    return fv->getDiskOffset() + f.fatOfs + static_cast<int64_t>(f.useFat - 1) * f.fatSize +
           f.entryByteOffset(dataCluster);
}

int64_t TFATVolumeItem::getFirstDataBlock() const {
    const TFATVolume* fv = fatVolume();
    if (fv == nullptr || fv->getDisk() == nullptr || fv->getDisk()->getBlockSize() == 0) {
        return 0;
    }
    // The block counts from the start of the volume, not of the disk. Items without a cluster,
    // such as a fixed root, go by their byte offset.
    const int64_t bs = fv->getDisk()->getBlockSize();
    if (dataCluster >= 2) {
        return (fv->VolDataOfs +
                (static_cast<int64_t>(dataCluster) - 2) * fv->getAllocBlockSize()) /
               bs;
    }
    return dataOfs / bs;
}

std::string TFATVolumeItem::getAttributesText() const {
    std::string text = "(" + std::to_string(attributes) + ") ";
    // Asked first, because the long-name value is made of four attribute bits that would otherwise
    // be listed one by one.
    if ((attributes & 0x0F) == faFATLongName) {
        return text + ", Long filename";
    }
    static constexpr std::pair<uint8_t, const char*> kNames[] = {
        {faFATReadOnly, "Read only"}, {faFATHidden, "Hidden"},    {faFATSystem, "System"},
        {faFATVolume, "Volume"},      {faFATDirectory, "SubDir"}, {faFATArchive, "Archive"}};
    for (const auto& [bit, name] : kNames) {
        if (attributes & bit) {
            text += ", ";
            text += name;
        }
    }
    return text;
}

// Returns the full count or 0, so a read that fails halfway is reported as nothing read.
int64_t TFATVolumeItem::readFileAt(void* buffer, int64_t count, int64_t offset) {
    TFATVolume* fv = fatVolume();
    if (fv == nullptr || count < 0) {
        return 0;
    }
    struct TableSwitch {
        TFATVolume& volume;
        ~TableSwitch() { volume.enableReverseLookupTable = false; }
    } tableSwitch{*fv};
    // The table is switched on for this read alone, and the guard above switches it off on every
    // way out. Directory reads and the search for folders would otherwise have it built or used.
    fv->enableReverseLookupTable = hasStatus(DELETED | LOST);
    const bool ok = fv->readFileAt(buffer, true, dataCluster, offset, count, getDateCreated(),
                                   static_cast<uint32_t>(status_));
    return ok ? count : 0;
}

// Looks for a folder above this one with the same content. The byte offset is compared as well as
// the cluster, since a fixed root has cluster 0 and is told apart by its offset. The walk ends at
// the root of the file system, after the root itself has been compared.
bool TFATVolumeItem::repeatsAncestor() const {
    for (const TVolumeItem* p = parent_; p != nullptr; p = p->getParent()) {
        const auto* f = dynamic_cast<const TFATVolumeItem*>(p);
        if (f != nullptr && f->volume_ == volume_ && f->dataCluster == dataCluster &&
            f->dataOfs == dataOfs) {
            return true;
        }
        if (p->hasStatus(IS_FS_ROOT)) {
            break;
        }
    }
    return false;
}

// Lists this folder and, while the depth allows, those below it: with both depths 0, only its own
// entries. It returns false if it is no folder, the depth is out of range or the volume is not
// FAT; a folder that could not be listed still returns true.
bool TFATVolumeItem::addChildren(int32_t curDepth, int32_t maxDepth) {
    if (!isContainer() || curDepth < 0 || curDepth > maxDepth) {
        return false;
    }
    Log(TLogLevel::DEBUG,
        "================== TFATVolumeItem.addChildren: %s (dataCluster=%d, dataOfs=%d) "
        "=========================",
        name_, dataCluster, dataOfs);
    TFATVolume* fv = fatVolume();
    if (fv == nullptr) {
        return false;
    }
    if (repeatsAncestor()) {
        // A damaged folder entry that points at the folder itself or one of
        // its ancestors: listing it would repeat the tree without end.
        Log(TLogLevel::WARNING, "addChildren: %s repeats a folder above it (cluster %d)", name_,
            dataCluster);
    } else if (dataCluster == 0 && dataOfs == 0) {
        // No cluster and no area: offset 0 of a volume is its boot sector.
        Log(TLogLevel::DEBUG, "addChildren: %s has no content", name_);
    } else {
        // The parser stays alive while the folders below are listed, so each level of depth holds
        // one cluster buffer.
        TFATDirParser parser(fv, true, fv->parseDeleted, dataOfs, dataCluster,
                             fv->getAllocBlockSize());
        for (const auto& record : parser.records) {
            std::unique_ptr<TFATVolumeItem> child = std::move(record->item);
            if (!child) {
                continue;
            }
            child->setVolume(volume_);
            // Takes the cluster this folder was really read from instead of the one its \"..\"
            // entry names.
            child->parentCluster = dataCluster;
            child->reconstructHighCluster();
            Log(TLogLevel::DEBUG, "adding child...%s , cluster=%d", child->getName(),
                child->dataCluster);
            // The tree takes over the child here, so from now on it may be used only through the
            // returned pointer, which can be null.
            TFATVolumeItem* added = addNewChild(std::move(child));
            if (added != nullptr && curDepth < maxDepth) {
                added->addChildren(curDepth + 1, maxDepth);
            }
        }
    }
    Log(TLogLevel::DEBUG,
        "================== TFATVolumeItem.addChildren done =========================");
    TVolumeItem::addChildren(curDepth, maxDepth);
    return true;
}

// Deleting a file on FAT32 may clear the high word of its first cluster, which leaves the low 16
// bits. This looks for the lost half. It does nothing for live items, for numbers above 0xFFFF,
// which still have their high word, and for volumes so small that there is no high word to lose.
void TFATVolumeItem::reconstructHighCluster() {
    if (hasStatus(FAT_HIGHCLUSRECONSTRUCTED)) {
        return;
    }
    TFATVolume* fv = fatVolume();
    if (fv == nullptr || !fv->fat || fv->fat->fatType != FAT32 || !hasStatus(DELETED) ||
        dataCluster > 0xFFFF || fv->clusterCount <= 0xFFFF) {
        return;
    }
    bool found = false;
    if (isContainer()) {
        const uint32_t low = dataCluster & 0xFFFF;
        for (uint32_t high = 0; high <= 0xFFFF; ++high) {
            // Tries the same low word in each band of 65536 clusters: low 0x1234 gives 0x1234,
            // 0x11234, 0x21234 and so on. A folder can be recognised, since its \".\" entry still
            // holds its full cluster number.
            const uint32_t candidate = (high << 16) + low;
            uint32_t parent = 0;
            if (fv->isDirAtClus(candidate, parent)) {
                dataCluster = candidate;
                found = true;
                break;
            }
            // Further bands would lie past the end of the volume as well.
            if (candidate > fv->clusterCount) {
                break;
            }
        }
    }
    if (!found) {
        // Taken to lie in the same band of 65536 clusters as its directory.
        dataCluster = (dataCluster & 0xFFFF) + (dirCluster & 0xFFFF0000);
    }
    // The result may still be 0xFFFF or less and would start the costly search again on the next
    // call; the mark prevents that.
    setStatus(FAT_HIGHCLUSRECONSTRUCTED, true);
}

void TFATVolumeItem::PostSave(const std::string& fileName) {
    globalLogger().Log(TLogLevel::DEBUG, "TFATVolumeItem.PostSave");
    try {
        // Gives the saved copy the dates and then the attributes of the original. An exception
        // from either is passed on after the closing log line.
        SetFileDateUnix(fileName, date_modified, date_created, date_lastacc);
        SetFileAttrWIN(fileName, attributes);
    } catch (...) {
        globalLogger().Log(TLogLevel::DEBUG, "TFATVolumeItem.PostSave: done");
        throw;
    }
    globalLogger().Log(TLogLevel::DEBUG, "TFATVolumeItem.PostSave: done");
}

// Clears a deleted short entry and the long-name parts before it in a buffer, and returns how many
// entries were cleared. It returns 0 and changes nothing if the entry does not fit in the buffer,
// is not deleted or does not bear the item's name.
uint32_t wipeDirEntries(const TFATVolumeItem& item, uint8_t* buffer, size_t bufferSize,
                        size_t position) {
    if (buffer == nullptr || position + FATDirEntrySize > bufferSize) {
        return 0;
    }
    uint8_t* entry = buffer + position;
    uint32_t blanks = 0;
    // The directory may have changed since the item was listed. A live entry or another kind of
    // entry now at this place must stay as it is.
    if (!hasNoReservedAttributes(entry) || isLFNEntry(entry) || !isValidShortName(entry, blanks) ||
        !isDeletedEntry(entry)) {
        return 0;
    }
    const std::string shortText = ShortNameToText(entry, (entry[11] & faFATVolume) == 0);
    if (shortText == "." || shortText == "..") {
        return 0;
    }
    const std::string shortName = FATShortEntryName(entry);
    std::string longName;
    uint32_t count = 0;
    size_t pos = position;
    // Goes back one entry at a time while a whole one lies before the position. It stops at the
    // first that is not a deleted long-name part, which belongs to something else.
    while (pos >= FATDirEntrySize) {
        const uint8_t* previous = buffer + pos - FATDirEntrySize;
        if (!isLFNEntry(previous) || !isDeletedEntry(previous)) {
            break;
        }
        // Going backwards meets the parts of the name in their own order
        // (the last part lies first on the disk), so each part goes after
        // the ones gathered so far.
        longName += LFNEntryToText(previous);
        ++count;
        pos -= FATDirEntrySize;
    }
    // The names are built by the same functions as in the parser, so an unchanged entry gives the
    // same text as the item's name. If there are long-name parts, the long name has to match.
    const bool matches =
        count == 0 ? shortName == item.getName() : FATLongName(longName) == item.getName();
    if (!matches) {
        return 0;
    }
    // The first byte keeps the deletion mark, so the entries after these
    // are still read as entries of the directory.
    for (uint32_t i = 0; i <= count; ++i) {
        // Pass 0 clears the short entry and each further pass the part before it, bytes 1 to 31 of
        // each. With position 608 and two parts, the bytes 609 to 639, 577 to 607 and 545 to 575
        // become 0.
        std::memset(buffer + position - static_cast<size_t>(i) * FATDirEntrySize + 1, 0,
                    FATDirEntrySize - 1);
    }
    return count + 1;
}

// Wipes an item and returns the outcome, where 0 stands for wiped. Live items go to the base
// class; deleted and lost ones go through wipeDeleted, with the callbacks for start and end around
// it.
int32_t TFATVolumeItem::wipe(TWipeParams& params) {
    if (params.Cancelled) {
        // Nothing was done; the callers take 0 for a wiped item.
        params.ItemWiped = TWipeParams::ItemNotWiped;
        return params.ItemWiped;
    }
    if (!hasStatus(DELETED | LOST)) {
        return TVolumeItem::wipe(params);
    }
    // Set before the work starts, so each way out that does not reach a result reports the item as
    // not wiped.
    params.ItemWiped = TWipeParams::ItemNotWiped;
    params.CurrentItem = this;
    params.CurrentName = getFullPath();
    if (params.OnItemStart) {
        params.OnItemStart(this, &params);
    }
    // The closing steps run on every way out, an exception included.
    auto finish = [this, &params]() {
        params.CurrentItem = this;
        if (params.OnCheckCancel) {
            params.Cancelled = params.OnCheckCancel(this, &params);
        }
        if (params.OnProgress) {
            params.OnProgress(this, &params);
        }
        if (params.OnItemDone) {
            params.OnItemDone(this, &params);
        }
    };
    try {
        wipeDeleted(params);
    } catch (...) {
        finish();
        throw;
    }
    finish();
    return params.ItemWiped;
}

// Clears the directory entry of a deleted or lost item on the disk, for a folder after its
// contents. It writes only directory blocks and leaves the outcome in params.ItemWiped: 0 after a
// successful write, 3 after a read or write error.
void TFATVolumeItem::wipeDeleted(TWipeParams& params) {
    bool mayWipe = !isContainer();
    if (isContainer()) {
        Log(TLogLevel::INFO, "wiping deleted or lost FAT folder: %s", getFullPath());
        if (getChildCount(true) == 0) {
            // The folder may not have been opened yet; one level is enough, since each subfolder
            // lists its own entries when its turn comes.
            addChildren(0, 0);
        }
        if (getChildCount(true) > 0) {
            TManagedVector<TVolumeItem>& list = children();
            for (uint32_t i = 0; i < list.count(); ++i) {
                TVolumeItem* child = list.get(i);
                if (child != nullptr && child->wipe(params) == 0) {
                    // The slot is emptied but stays in the list, so the index goes on matching;
                    // Pack removes the empty slots after the loop.
                    list.set(i, nullptr);
                }
                if (params.OnCheckCancel) {
                    params.Cancelled = params.OnCheckCancel(this, &params);
                    if (params.Cancelled) {
                        break;
                    }
                }
            }
            list.Pack();
            // The folder's own entry may go only when nothing is left in it. Otherwise the items
            // that remain would lose the folder through which they are found.
            if (!params.Cancelled && list.count() == 0) {
                params.ItemWiped = 0;
                mayWipe = true;
            }
        }
    }

    TFATVolume* fv = fatVolume();
    TDisk* disk = fv != nullptr ? fv->getDisk() : nullptr;
    const int64_t entryOfs = getFSEntryOffset();
    if (!mayWipe || disk == nullptr || entryOfs <= 0) {
        return;
    }
    const int64_t bs = disk->getBlockSize();
    if (bs <= 0 || 4 * bs > params.PatternBufferSize) {
        return;
    }
    int64_t block = entryOfs / bs;
    int64_t position = entryOfs % bs;
    // With blocks of 512 bytes, entry offset 29280 is block 57, byte 96. Moved back by one block
    // it becomes block 56, byte 608, which is the same place on the disk.
    if (block > 0) {
        // One block before the entry, so long-name entries just before it
        // are in the buffer too.
        --block;
        position += bs;
    }
    // The directory blocks go to a buffer of their own: the pattern buffer
    // is shared by every item of the wipe and must keep its pattern.
    std::vector<uint8_t> blocks(static_cast<size_t>(3 * bs));
    if (!disk->readBlocks(3, blocks.data(), static_cast<uint64_t>(block)) ||
        !disk->lastReadWasClean()) {
        // Blocks that were not read must not be matched or written back.
        Log(TLogLevel::ERROR, "Wipe error: Could not read FAT entries from disk");
        params.ItemWiped = 3;
        return;
    }
    const uint32_t count =
        wipeDirEntries(*this, blocks.data(), blocks.size(), static_cast<size_t>(position));
    // No entry matched, so nothing in the buffer has changed and nothing is written.
    if (count == 0) {
        return;
    }
    Log(TLogLevel::INFO, "FAT entry wipe: blk=%d, blkOfs=%d, FAT entriesWiped=%d", block, position,
        count);
    // Writes back the same three blocks that were read; apart from the cleared entries they hold
    // what was on the disk.
    if (disk->writeBlocks(3, blocks.data(), static_cast<uint64_t>(block))) {
        Log(TLogLevel::INFO, "Wipe success: entries written to disk.");
        params.ItemWiped = 0;
        setStatus(WIPED, true);
        params.ProcessedBytes += getSize();
        params.ProcessedFiles += 1;
    } else {
        Log(TLogLevel::ERROR, "Wipe error: Could not write FAT entries to disk");
        params.ItemWiped = 3;
    }
}

// ---- Registration ---------------------------------------------------------------------

void registerFATFileSystem() {
    // Lets volumes of this kind be made by their file system number. The factory only builds the
    // object, which must still be mounted before it can be used.
    registerVolumeFactory(fsFAT, [](TDisk* disk, TGeneralParams* params) {
        return std::unique_ptr<TVolume>(std::make_unique<TFATVolume>(disk, params));
    });
}

}  // namespace kv

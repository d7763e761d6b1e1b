/*
 * Reads, wipes and stores a file found by its content, which lies either in one run from
 * startByte_ or in the pieces kept in apart_. A read enters at readFileAt and reaches readBytes
 * directly or through readRuns, which splits it at run borders and fills holes with zeros.
 * readBytes takes each part from the thread's spool or from the disk. A wipe checks the first
 * block against the blocks in use, then hands the file's byte ranges to TItemDataWipe. Positions
 * count from the volume's start until readBytes or wipeData adds the volume's disk offset.
 */
#include "carving/rawvolumeitem.h"

#include <algorithm>

#include "disks/disks.h"
#include "engine/extents.h"
#include "engine/itemdatawipe.h"
#include "engine/recoveryutils.h"
#include "engine/usedblocks.h"
#include "foundation/format.h"

namespace kv {

namespace {

// Null means that reads on this thread go to the disk alone. Being thread-local, it needs no lock
// and leaves reads on other threads as they are.
thread_local const TScanSpool* spoolRead = nullptr;

}  // namespace

// The former pointer is kept so that scopes can nest; a null spool switches the spool off for the
// inner scope.
TSpoolReads::TSpoolReads(const TScanSpool* spool) : previous_(spoolRead) {
    spoolRead = spool;
}

// Has to run on the thread that built the object, and in reverse order for nested ones, or a wrong
// pointer is put back.
TSpoolReads::~TSpoolReads() {
    spoolRead = previous_;
}

TRawVolumeItem::TRawVolumeItem(const std::string& name, TVolume* volume, int64_t size,
                               int64_t startByte, int64_t startBlock)
    : TVolumeItem("TRawVolumeItem", name, volume, false),
      startBlock_(startBlock),
      size_(size),
      startByte_(startByte) {}

namespace {

// Handed out by reference for an item without apart_; an empty list stands for one run from
// startByte_.
const std::vector<TDiskRun> kOneRun;
const std::string kNotBroken;

}  // namespace

// Creates the record on first use, so code that only looks goes through getRuns and getBroken,
// which allocate nothing.
TRawVolumeItem::TApart& TRawVolumeItem::apart() {
    if (!apart_) {
        apart_ = std::make_unique<TApart>();
    }
    return *apart_;
}

const std::vector<TDiskRun>& TRawVolumeItem::getRuns() const {
    return apart_ ? apart_->runs : kOneRun;
}

// An empty reason allocates nothing on a plain item, but clears an earlier reason where the record
// exists.
void TRawVolumeItem::setBroken(std::string reason) {
    if (apart_ || !reason.empty()) {
        apart().broken = std::move(reason);
    }
}

const std::string& TRawVolumeItem::getBroken() const {
    return apart_ ? apart_->broken : kNotBroken;
}

// Gives back the full count or 0, never a part. For one run, the position is startByte_ plus
// offset: 4096 and 100 give 4196, and a sum that overflows fails the read.
int64_t TRawVolumeItem::readFileAt(void* buffer, int64_t count, int64_t offset) {
    int64_t position = 0;
    auto* out = static_cast<uint8_t*>(buffer);
    TExtentReadResult account;
    const bool read = getRuns().empty()
                          ? volume_ != nullptr && count >= 0 && offset >= 0 &&
                                !__builtin_add_overflow(startByte_, offset, &position) &&
                                readBytes(out, count, position, offset, account)
                          : readRuns(out, count, offset, account);
    // Comes before the failure return, so what the account gathered is noted for a failed read
    // too.
    noteRead(account);
    if (!read) {
        Log(TLogLevel::ERROR, "read error");
        return 0;
    }
    return count;
}

bool TRawVolumeItem::readBytes(uint8_t* buffer, int64_t count, int64_t position, int64_t fileOffset,
                               TExtentReadResult& account) {
    TDisk* disk = volume_->getDisk();
    // The place on the whole disk. Comparing count with the size less this place avoids an
    // overflowing sum: on a disk of 1000 bytes, 100 bytes at 900 pass and 101 do not.
    int64_t at = 0;
    // As the volume's read: all of it on the disk, or nothing read.
    if (disk == nullptr || buffer == nullptr || count < 0 || position < 0 ||
        __builtin_add_overflow(volume_->getDiskOffset(), position, &at) || at > disk->getSize() ||
        count > disk->getSize() - at) {
        return false;
    }
    TExtentReader reader(disk, 0, volume_->getDiskOffset());
    const TScanSpool* spool = spoolRead;
    while (count > 0) {
        int64_t part = count;
        if (spool != nullptr) {
            // Bytes the spool keeps come from it where the read cache does
            // not hold them; they were read clean: nothing to account.
            if (const int64_t kept = spool->keptAt(at); kept > 0) {
                part = std::min(count, kept);
                part = std::min(part, static_cast<int64_t>(TDisk::kMaxByteRead));
                // A disk that is not a TCachedDisk has no cache to ask, so the spool is tried at
                // once. When the spool's read fails, control falls through and the same part is
                // read from the disk.
                auto* cached = dynamic_cast<TCachedDisk*>(disk);
                if ((cached == nullptr ||
                     !cached->holdsBytes(static_cast<uint64_t>(at), static_cast<uint64_t>(part))) &&
                    spool->read(at, part, buffer)) {
                    buffer += part;
                    at += part;
                    fileOffset += part;
                    count -= part;
                    continue;
                }
            } else if (const int64_t next = spool->nextKept(at); next > at) {
                // The disk read stops where kept bytes begin, so the next turn can try the spool.
                // With 2000 bytes wanted at 1000 and kept bytes from 1500, this part is 500.
                part = std::min(count, next - at);
            }
        }
        if (reader.readDisk(buffer, part, at, account, fileOffset) != part) {
            return false;
        }
        buffer += part;
        at += part;
        fileOffset += part;
        count -= part;
    }
    return true;
}

// With runs of 4096 bytes at 8192 and at 20480, 200 bytes at offset 4000 come as 96 from 12192 and
// 104 from 20480. The list must not be empty, because the last run is used after the loop;
// readFileAt sees to that.
bool TRawVolumeItem::readRuns(uint8_t* buffer, int64_t count, int64_t offset,
                              TExtentReadResult& account) {
    if (volume_ == nullptr || count < 0 || offset < 0) {
        return false;
    }
    const std::vector<TDiskRun>& runs = getRuns();
    int64_t runOffset = 0;  // of the run in the file
    for (const TDiskRun& run : runs) {
        if (count == 0) {
            break;
        }
        if (offset < runOffset + run.length) {
            const int64_t inside = offset - runOffset;
            const int64_t part = std::min(count, run.length - inside);
            if (run.hole()) {
                // Blocks the file system never wrote: the file's zeros.
                std::fill(buffer, buffer + part, uint8_t{0});
            } else if (!readBytes(buffer, part, run.start + inside, offset, account)) {
                return false;
            }
            buffer += part;
            offset += part;
            count -= part;
        }
        runOffset += run.length;
    }
    // Past the file's end the disk's bytes follow its last run, as they
    // follow a file of one run.
    const TDiskRun& last = runs.back();
    // A hole has no place on the disk that bytes could follow, so the rest reads as zeros.
    if (count > 0 && last.hole()) {
        std::fill(buffer, buffer + count, uint8_t{0});
        return true;
    }
    // runOffset is the total of all runs only if the loop was not left early, which is so whenever
    // count is still above 0.
    return count == 0 ||
           readBytes(buffer, count, last.start + last.length + offset - runOffset, offset, account);
}

void TRawVolumeItem::setRuns(std::vector<TDiskRun> runs, std::vector<TDiskRun> mapBlocks) {
    if (!apart_ && runs.empty() && mapBlocks.empty()) {
        size_ = 0;
        return;
    }
    TApart& more = apart();
    more.runs = std::move(runs);
    more.mapBlocks = std::move(mapBlocks);
    // Holes count towards the size, since they are part of the file's content.
    size_ = 0;
    for (const TDiskRun& run : more.runs) {
        size_ += run.length;
    }
}

std::string TRawVolumeItem::savedDataDoubt() {
    std::string doubt = TVolumeItem::savedDataDoubt();
    if (const std::string& broken = getBroken(); !broken.empty()) {
        doubt += (doubt.empty() ? "" : "; ") + broken;
    }
    return doubt;
}

bool TRawVolumeItem::addChildren(int32_t level, int32_t maxLevel) {
    TVolumeItem::addChildren(level, maxLevel);
    return true;
}

int32_t TRawVolumeItem::wipe(TWipeParams& params) {
    // Set first, so a container, a missing pattern or a cancelled wipe reports this result;
    // finishItem is still called for them.
    params.ItemWiped = TWipeParams::ItemNotWiped;
    params.startItemFigures();
    if (!isContainer() && params.PatternBuffer != nullptr && !params.Cancelled) {
        Log(TLogLevel::INFO, "wiping raw item %s", name_);
        params.CurrentItem = this;
        params.CurrentName = name_;
        if (params.OnItemStart) {
            params.OnItemStart(this, &params);
        }
        params.ItemWiped = wipeData(params);
        // Counts the item as processed whatever the result, unlike the file count below.
        params.ProcessedBytes += getSize();
        // The count is the one the end message gives as wiped.
        if (params.ItemWiped == 0) {
            setStatus(WIPED, true);
            params.ProcessedFiles += 1;
        }
    }
    params.finishItem(this);
    return params.ItemWiped;
}

int32_t TRawVolumeItem::wipeData(TWipeParams& params) {
    TDisk* disk = volume_ != nullptr ? volume_->getDisk() : nullptr;
    const int64_t blockSize = disk != nullptr ? disk->getBlockSize() : 0;
    // A missing disk gives block size 0, so this one test covers it and guards the divisions
    // below. The pattern has to fill at least one block.
    if (blockSize <= 0 || params.PatternBufferSize < blockSize) {
        return 3;
    }
    const int64_t first = volume_->getDiskOffset() + startByte_;
    // As far as its furthest run.
    int64_t size = std::max<int64_t>(size_, 1);
    const std::vector<TDiskRun>& runs = getRuns();
    for (const TDiskRun& run : runs) {
        // Run starts count from the volume, the size from startByte_: with startByte_ 8192, a run
        // of 4096 at 20480 makes it 16384.
        size = run.hole() ? size : std::max(size, run.start + run.length - startByte_);
    }
    const int64_t block = first / blockSize;
    // Even the first block may belong to a live file when the carved file
    // was a copy of it: then the carved item is that live data.
    const bool inUse =
        params.UsedRanges != nullptr
            ? params.UsedRanges->isDiskRangeInUse(*disk, volume_, block * blockSize, blockSize)
            : isDiskRangeInUse(*disk, volume_, block * blockSize, blockSize);
    if (inUse) {
        Log(TLogLevel::ERROR, "not wiping %s: block %d holds data a volume uses", name_, block);
        // Blocks touched from the first byte to the last: with blocks of 4096, first 5000 and size
        // 4000 reach from block 1 to block 2, so 2.
        const int64_t blocks = (first + size - 1) / blockSize - block + 1;
        params.ItemBlocksKept += blocks;
        params.BlocksKept += blocks;
        return TWipeParams::ItemNotWiped;
    }
    TItemDataWipe data(params, *volume_, true);
    if (runs.empty()) {
        data.addBytes(first, size);
    } else {
        // Only its pieces and its block map: the files between them are
        // others', and so are a volume's own blocks its data skips.
        const std::vector<TDiskRun>& mapBlocks = apart_->mapBlocks;
        for (const std::vector<TDiskRun>* list : {&runs, &mapBlocks}) {
            for (const TDiskRun& run : *list) {
                if (!run.hole()) {
                    data.addBytes(volume_->getDiskOffset() + run.start, run.length);
                }
            }
        }
    }
    // Only a failed write gives 3; a run that ended early for another reason counts as not wiped.
    if (!data.run()) {
        return data.writeFailed() ? 3 : TWipeParams::ItemNotWiped;
    }
    return 0;
}

void TRawVolumeItem::getDBSchema(TSchemaType& schema) {
    AddSchemaEntries(schema, {{"start_block", sftInt64}, {"size", sftInt64}});
    TVolumeItem::getDBSchema(schema);
}

// A field that comes back without a value leaves the member as the constructor set it.
void TRawVolumeItem::loadFromDB(TDBRecordSet& recordSet) {
    TDBValue value;
    DBGetFieldValue(recordSet, "start_block", value);
    if (!std::holds_alternative<std::monostate>(value)) {
        startBlock_ = DBValueAsInt64(value);
    }
    // Emptied so that the start block cannot be taken for the size.
    value = TDBValue();
    DBGetFieldValue(recordSet, "size", value);
    if (!std::holds_alternative<std::monostate>(value)) {
        size_ = DBValueAsInt64(value);
    }
    TVolumeItem::loadFromDB(recordSet);
}

void TRawVolumeItem::saveToDB(TDBRecordSet& recordSet, bool newRecord) {
    DBSetFieldValue(recordSet, "start_block", TDBValue(startBlock_));
    DBSetFieldValue(recordSet, "size", TDBValue(size_));
    TVolumeItem::saveToDB(recordSet, newRecord);
}

}  // namespace kv

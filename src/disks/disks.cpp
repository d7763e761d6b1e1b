#include "disks/disks.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "disks/partitions.h"
#include "foundation/cmdline.h"
#include "foundation/textreader.h"
#include "foundation/unicodestream.h"

namespace kv {

// ---- Module globals ---------------------------------------------------------

namespace {

constexpr uint32_t kSharedBufferSize = 8388608;

struct SharedBuffer {
    TAlignedBuffer buffer;
    uint32_t size = 0;
};

SharedBuffer& sharedBuffer() {
    static SharedBuffer shared = [] {
        SharedBuffer b;
        try {
            b.buffer = AllocAlignedBuffer(kSharedBufferSize);
            b.size = kSharedBufferSize;
        } catch (const std::exception&) {
            b.size = 0;  // only translated reads need it; they fail without it
        }
        return b;
    }();
    return shared;
}

const char* const kDiskTypeNames[] = {"Unknown", "Removable", "CD_DVD", "Fixed"};
const char* const kPartitionTypeNames[] = {
    "Unknown",      "Other",           "Linux_Data", "Linux_Swap", "Linux_RAID",   "Linux_LVM",
    "FAT",          "NTFS/HPFS/exFAT", "Apple_HFS",  "Apple_RAID", "Win_Reserved", "Win_Basic_Data",
    "Win_LVM_Meta", "Win_LVM_Data"};

}  // namespace

uint8_t* sharedAlignedBuffer() {
    return sharedBuffer().buffer.get();
}

uint32_t sharedAlignedBufferSize() {
    return sharedBuffer().size;
}

std::atomic<bool> SIM_READ_ERRORS{false};
std::atomic<bool> SIM_CORRUPT_DISK{false};
std::atomic<int64_t> simulationCounter{0};

void InitDiskSimulationFlags() {
    for (std::string p : Params()) {
        std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) {
            return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        });
        if (p == "-SIMREADERRORS") {
            SIM_READ_ERRORS = true;
        }
        if (p == "-SIMCORRUPTDISK") {
            SIM_CORRUPT_DISK = true;
        }
    }
}

std::string getDiskClassName(const TDisk* disk) {
    return disk ? disk->diskClassName() : "Unknown type";
}

const char* DiskTypeName(TDiskType type) {
    const auto i = static_cast<size_t>(type);
    return i < std::size(kDiskTypeNames) ? kDiskTypeNames[i] : kDiskTypeNames[0];
}

const char* PartitionTypeName(TPartitionType type) {
    const auto i = static_cast<size_t>(type);
    return i < std::size(kPartitionTypeNames) ? kPartitionTypeNames[i] : kPartitionTypeNames[0];
}

// ---- Bad-block list ---------------------------------------------------------

namespace {

// True when a range ending at to overlaps or directly precedes one starting
// at from (to >= from - 1, without overflow).
bool reaches(int64_t to, int64_t from) {
    return to >= from || (to != std::numeric_limits<int64_t>::max() && to + 1 == from);
}

// One line of the list file: "from;to;" (blanks before a number allowed).
// False for anything that is not two numbers forming a valid range.
bool parseEntryLine(const std::string& line, int64_t& from, int64_t& to) {
    const char* p = line.data();
    const char* const end = p + line.size();
    auto number = [&](int64_t& value) {
        while (p < end && *p == ' ') {
            ++p;
        }
        auto [next, ec] = std::from_chars(p, end, value);
        if (ec != std::errc()) {
            return false;
        }
        p = next;
        return true;
    };
    if (!number(from) || p >= end || *p != ';') {
        return false;
    }
    ++p;
    if (!number(to)) {
        return false;
    }
    return from >= 0 && from <= to;
}

}  // namespace

TBadBlockMan::TBadBlockMan(TDisk* disk) : TBaseObject("TBadBlockMan"), disk_(disk) {}

TBadBlockEntry* TBadBlockMan::getEntry(int index) const {
    if (index < 0 || index >= getCount()) {
        return nullptr;
    }
    return entries_[static_cast<size_t>(index)].get();
}

void TBadBlockMan::addRange(int64_t fromBlock, int64_t toBlock) {
    if (fromBlock > toBlock) {
        return;
    }
    sorted = false;
    changed = true;
    // The first entry that overlaps or adjoins the new range, if any.
    auto it = std::partition_point(entries_.begin(), entries_.end(),
                                   [&](const auto& e) { return !reaches(e->toBlock, fromBlock); });
    if (it == entries_.end() || !reaches(toBlock, (*it)->fromBlock)) {
        entries_.insert(it, std::make_unique<TBadBlockEntry>(fromBlock, toBlock));
        return;
    }
    TBadBlockEntry& e = **it;
    if (e.fromBlock <= fromBlock && e.toBlock >= toBlock) {
        changed = false;  // already listed whole
        return;
    }
    e.fromBlock = std::min(e.fromBlock, fromBlock);
    e.toBlock = std::max(e.toBlock, toBlock);
    // Entries that the grown one now reaches are absorbed.
    auto next = it + 1;
    auto stop = next;
    while (stop != entries_.end() && reaches(e.toBlock, (*stop)->fromBlock)) {
        e.toBlock = std::max(e.toBlock, (*stop)->toBlock);
        ++stop;
    }
    entries_.erase(next, stop);
}

void TBadBlockMan::removeRange(int64_t fromBlock, int64_t toBlock) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) {
        return e->fromBlock == fromBlock && e->toBlock == toBlock;
    });
    if (it == entries_.end()) {
        return;
    }
    entries_.erase(it);
    sorted = false;
    changed = true;
}

void TBadBlockMan::sort() {
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const auto& a, const auto& b) { return a->fromBlock < b->fromBlock; });
    sorted = true;
}

void TBadBlockMan::clear() {
    entries_.clear();
}

bool TBadBlockMan::isBadBlock(int64_t block) const {
    if (entries_.empty() || entries_.back()->toBlock < block ||
        entries_.front()->fromBlock > block) {
        return false;
    }
    auto it = std::upper_bound(entries_.begin(), entries_.end(), block,
                               [](int64_t b, const auto& e) { return b < e->fromBlock; });
    return it != entries_.begin() && (*(it - 1))->toBlock >= block;
}

bool TBadBlockMan::splitAtBadRanges(int64_t& start, int64_t& stop, int64_t /*requestStart*/,
                                    int64_t requestEnd) const {
    if (entries_.empty() || entries_.back()->toBlock < start ||
        entries_.front()->fromBlock > stop) {
        return true;
    }
    // The first entry that begins after start; the one before it may hold start.
    auto it = std::upper_bound(entries_.begin(), entries_.end(), start,
                               [](int64_t b, const auto& e) { return b < e->fromBlock; });
    if (it != entries_.begin() && (*(it - 1))->toBlock >= start) {
        stop = std::min((*(it - 1))->toBlock, requestEnd);
        return false;
    }
    if (it != entries_.end() && (*it)->fromBlock <= stop) {
        stop = std::max<int64_t>(std::min((*it)->fromBlock - 1, requestEnd), 0);
    }
    return true;
}

std::string TBadBlockMan::getAsText() const {
    if (entries_.empty()) {
        return {};
    }
    std::string text = std::string(kHeaderLine) + "\r\n" + kColumnsLine + "\r\n";
    for (const auto& e : entries_) {
        text += Format("%d;%d;", e->fromBlock, e->toBlock) + "\r\n";
    }
    return text;
}

void TBadBlockMan::saveToFile(const std::string& fileName) const {
    TTextReaderWriter writer(fileName, fmCreate);
    if (writer.OpenFailed()) {
        Log(TLogLevel::ERROR, "Could not create file %s", fileName);
        return;
    }
    try {
        writer.WriteLine(kHeaderLine);
        writer.WriteLine(kColumnsLine);
        for (const auto& e : entries_) {
            writer.Write(Format("%d;%d;", e->fromBlock, e->toBlock) + "\r\n");
        }
    } catch (const std::exception& e) {
        LogCaught(e);
    }
}

void TBadBlockMan::loadFromFile(const std::string& fileName) {
    TTextReaderWriter reader(fileName, fmOpenRead | fmShareDenyWrite);
    if (reader.OpenFailed()) {
        Log(TLogLevel::ERROR, "Could not open file %s", fileName);
        return;
    }
    const bool wasSorted = sorted;
    const bool wasChanged = changed;
    entries_.clear();
    try {
        std::string line;
        reader.ReadLine(line);  // the two header lines are not checked
        reader.ReadLine(line);
        while (!reader.Eof()) {
            reader.ReadLine(line);
            int64_t from = 0;
            int64_t to = 0;
            // A blank or garbled line (a hand-edited file) would otherwise
            // become 0..0 and hide block 0 behind zeros.
            if (parseEntryLine(line, from, to)) {
                addRange(from, to);
            }
        }
    } catch (const std::exception& e) {
        LogCaught(e);
    }
    sorted = wasSorted;
    changed = wasChanged;
}

// ---- Block device: creation and geometry ------------------------------------

TDisk::TDisk(const char* className) : TBaseObject(className) {
    badBlocks_ = std::make_unique<TBadBlockMan>(this);
    partitions.reserve(16);
    FAlignedTranslationBuf = sharedAlignedBuffer();
    FAlignedTranslationBufSize = sharedAlignedBufferSize();
    scratchBlock.resize(kScratchBlockSize);
    setBlockSize(512);
}

TDisk::~TDisk() {
    destroying_ = true;
    partitions.clear();
    badBlocks_.reset();
    filteredDisk_ = nullptr;
}

void TDisk::setBlockSize(uint32_t size) {
    blockSize = size;
    blockShift = size > 0 ? static_cast<uint32_t>(std::lround(std::log2(size))) : 0;
    blockMask = size - 1;
    if (scratchBlock.size() < size) {
        scratchBlock.resize(size);
    }
}

void TDisk::setPhysicalBlockSize(uint32_t size) {
    physicalBlockSize_ = size;
    physicalBlockOfs_ = 0;
    if (size == 2352) {
        physicalBlockOfs_ = 16;  // raw CD sector: 16 bytes of sync and header first
        setBlockSize(2048);
    } else {
        setBlockSize(size);
    }
}

int64_t TDisk::getSize() const {
    return static_cast<int64_t>(getBlockCount() * getBlockSize());
}

int64_t TDisk::getErrorCounter() const {
    return filteredDisk_ ? filteredDisk_->getErrorCounter() : errorCounter;
}

std::string TDisk::getID() const {
    if (filteredDisk_) {
        return filteredDisk_->getID();
    }
    return Format("Disk_%s_%s_%d_%d_%d", devicePath, name, getBlockCount(), getBlockSize(),
                  physicalBlockSize_);
}

uint32_t TDisk::getBlockSize() const {
    return filteredDisk_ ? filteredDisk_->getBlockSize() : blockSize;
}

uint32_t TDisk::getBlockShift() const {
    return filteredDisk_ ? filteredDisk_->getBlockShift() : blockShift;
}

uint32_t TDisk::getBlockMask() const {
    return filteredDisk_ ? filteredDisk_->getBlockMask() : blockMask;
}

uint64_t TDisk::getBlockCount() const {
    return filteredDisk_ ? filteredDisk_->getBlockCount() : blockCount;
}

std::string TDisk::getDevicePath() const {
    return filteredDisk_ ? filteredDisk_->getDevicePath() : devicePath;
}

std::string TDisk::getMountPoint() const {
    return filteredDisk_ ? filteredDisk_->getMountPoint() : mountPoint;
}

std::string TDisk::getName() const {
    return filteredDisk_ ? filteredDisk_->getName() : name;
}

void TDisk::setName(const std::string& value) {
    if (filteredDisk_) {
        filteredDisk_->setName(value);
    } else {
        name = value;
    }
}

TDiskType TDisk::getDiskType() const {
    return filteredDisk_ ? filteredDisk_->getDiskType() : diskType;
}

void TDisk::setDiskType(TDiskType value) {
    if (filteredDisk_) {
        filteredDisk_->setDiskType(value);
    } else {
        diskType = value;
    }
}

bool TDisk::isLost() const {
    return filteredDisk_ ? filteredDisk_->isLost() : lost;
}

void TDisk::setLost(bool value) {
    if (filteredDisk_) {
        filteredDisk_->setLost(value);
    } else {
        lost = value;
    }
}

bool TDisk::isWholePhysicalDisk() const {
    return filteredDisk_ ? filteredDisk_->isWholePhysicalDisk() : wholePhysicalDisk;
}

void TDisk::setWholePhysicalDisk(bool value) {
    if (filteredDisk_) {
        filteredDisk_->setWholePhysicalDisk(value);
    } else {
        wholePhysicalDisk = value;
    }
}

void TDisk::setBlockCount(uint64_t value) {
    if (filteredDisk_) {
        filteredDisk_->setBlockCount(value);
    } else {
        blockCount = value;
    }
}

int64_t TDisk::getBaseOffset() const {
    return filteredDisk_ ? filteredDisk_->getBaseOffset() : baseOffset;
}

void TDisk::setBaseOffset(int64_t value) {
    if (filteredDisk_) {
        filteredDisk_->setBaseOffset(value);
    } else {
        baseOffset = value;
    }
}

void TDisk::incErrorCounter(int64_t n) {
    if (filteredDisk_) {
        filteredDisk_->incErrorCounter(n);
    } else if (errorCountingEnabled_) {
        errorCounter += n;
    }
}

TDisk* TDisk::getInnermostDisk() {
    TDisk* d = this;
    while (d->filteredDisk_) {
        d = d->filteredDisk_;
    }
    return d;
}

// ---- Nested open and close --------------------------------------------------

bool TDisk::open(bool writeAccess) {
    if (filteredDisk_) {
        return filteredDisk_->open(writeAccess);
    }
    Log(TLogLevel::INFO, "TDisk.open (%s) - FLockCount %d", name, FLockCount_);
    const uint32_t remembered = FLockCount_;
    if (FLockCount_ > 0) {
        if (openedForWrite_ == writeAccess || (openedForWrite_ && !writeAccess)) {
            ++FLockCount_;
            return true;
        }
        // Open for reading, asked for writing: reopen, keeping the count.
        while (FLockCount_ > 0) {
            close();
        }
    }
    const bool result = openImpl(writeAccess);
    if (result) {
        FLockCount_ = remembered + 1;
    }
    return result;
}

void TDisk::close() {
    if (filteredDisk_) {
        filteredDisk_->close();
        return;
    }
    Log(TLogLevel::INFO, "TDisk.close (%s) - FLockCount %d", name, FLockCount_);
    if (FLockCount_ > 0) {
        --FLockCount_;
        if (FLockCount_ == 0 && !destroying_) {
            closeImpl();
        }
    }
}

// ---- Reading ----------------------------------------------------------------

bool TDisk::readBlocksImplCaller(uint32_t count, void* buffer, uint64_t startBlock) {
    const uint64_t total = getBlockCount();
    if (startBlock > total || count > total - startBlock) {
        return false;
    }
    bool result = readBlocksImpl(count, buffer, startBlock);

    const bool simulate = count > 0 && startBlock > 0 && physicalBlockSize_ > 0;
    if (SIM_CORRUPT_DISK) {
        if (startBlock == 0) {
            Log(TLogLevel::WARNING, "disk implementation will simulate a corrupt disk!");
            simulationCounter = 0;
        }
        if (result && simulate) {
            auto* bytes = static_cast<uint8_t*>(buffer);
            const uint64_t size = static_cast<uint64_t>(count) * physicalBlockSize_;
            for (int i = 0; i < 101; ++i) {
                const uint64_t c = static_cast<uint64_t>(simulationCounter.fetch_add(1));
                bytes[(33 * c) % size] = 255;
            }
        }
    }
    if (SIM_READ_ERRORS) {
        if (startBlock == 0) {
            Log(TLogLevel::WARNING, "disk implementation will simulate read errors!");
            simulationCounter = 0;
        }
        if (result && simulate && simulationCounter % 2 == 0) {
            incErrorCounter(1);
            result = false;
        }
    }
    return result;
}

TDisk::RunResult TDisk::readTranslated(uint32_t n, uint8_t* position, uint64_t cur) {
    if (n > kMaxTranslatedBlocks) {
        Log(TLogLevel::ERROR, "readBlocks - parameter mismatch!\\n");
        return RunResult::refused;
    }
    if (!FAlignedTranslationBuf) {
        return RunResult::refused;
    }
    const uint64_t pbs = physicalBlockSize_;
    const uint64_t ofs = physicalBlockOfs_;
    const uint64_t bs = getBlockSize();
    // With an offset each block reaches into the next sector, so one sector
    // more than the run is read; the buffer check must count it.
    const uint64_t sectors = n + (ofs != 0 ? 1 : 0);
    if (sectors * pbs > FAlignedTranslationBufSize) {
        Log(TLogLevel::ERROR,
            "readBlocks - physicalBlockSize=%d * RangeCount=%d > FAlignedTranslationBufSize=%d. "
            "Use "
            "smaller block sizes.",
            pbs, sectors, FAlignedTranslationBufSize);
        return RunResult::refused;
    }
    // Every block must lie inside the sectors read (an offset or block size
    // too large for the sector would otherwise copy from beyond them).
    if (n > 0 && (n - 1) * pbs + ofs + bs > sectors * pbs) {
        Log(TLogLevel::ERROR, "readBlocks - parameter mismatch!\\n");
        return RunResult::refused;
    }
    const uint64_t available = getBlockCount() - cur;
    const auto toRead = static_cast<uint32_t>(std::min<uint64_t>(sectors, available));
    if (!readBlocksImplCaller(toRead, FAlignedTranslationBuf, cur)) {
        return RunResult::failed;
    }
    if (toRead < sectors) {
        // The disk ends before the extra sector: its bytes are zeros.
        std::memset(FAlignedTranslationBuf + toRead * pbs, 0, (sectors - toRead) * pbs);
    }
    for (uint64_t i = 0; i < n; ++i) {
        std::memcpy(position + i * bs, FAlignedTranslationBuf + i * pbs + ofs, bs);
    }
    return RunResult::ok;
}

TDisk::RunResult TDisk::readRun(uint32_t n, uint8_t* position, uint64_t cur) {
    try {
        if (filteredDisk_) {
            try {
                return filteredDisk_->readBlocks(n, position, cur) ? RunResult::ok
                                                                   : RunResult::failed;
            } catch (const std::exception& e) {
                Log(TLogLevel::ERROR, "Exception in filteredDisk.readBlocks: %s", e.what());
                return RunResult::failed;
            }
        }
        if (physicalBlockSize_ == 0 ||
            (physicalBlockSize_ == getBlockSize() && physicalBlockOfs_ == 0)) {
            try {
                return readBlocksImplCaller(n, position, cur) ? RunResult::ok : RunResult::failed;
            } catch (const std::exception& e) {
                Log(TLogLevel::ERROR, "Exception in readBlocksImplCaller: %s", e.what());
                return RunResult::failed;
            }
        }
        try {
            return readTranslated(n, position, cur);
        } catch (const std::exception& e) {
            Log(TLogLevel::ERROR, "Exception in readBlocksImplCaller blk size translation: %s",
                e.what());
            return RunResult::failed;
        }
    } catch (const std::exception& e) {
        Log(TLogLevel::ERROR, "Exception in readBlocks: %s", e.what());
        return RunResult::failed;
    }
}

bool TDisk::readBlocks(uint32_t count, void* buffer, uint64_t startBlock) {
    auto* const out = static_cast<uint8_t*>(buffer);
    const uint32_t shift = getBlockShift();
    const size_t end = static_cast<size_t>(count) << shift;
    const uint64_t total = getBlockCount();
    lastReadClean_ = false;
    if (!out) {
        return false;
    }
    if (count == 0) {
        // "last" = startBlock - 1 must lie on the disk; nothing is read.
        return startBlock > 0 && startBlock - 1 < total;
    }
    if (startBlock >= total || count > total - startBlock) {
        std::memset(out, 0, end);  // nothing was read: hand back zeros
        return false;
    }

    const auto first = static_cast<int64_t>(startBlock);
    const int64_t last = first + count - 1;
    int64_t cur = first;
    int64_t curEnd = last;
    size_t pos = 0;
    uint32_t failCount = 0;
    int64_t skip = 0;
    bool skippedListed = false;

    do {
        bool listedBad = false;
        if (autoSkipBadBlocks_ && badBlocks_->getCount() > 0) {
            listedBad = !badBlocks_->splitAtBadRanges(cur, curEnd, first, last);
        }
        int64_t n = curEnd - cur + 1;
        if (n <= 0) {
            break;
        }
        RunResult r = RunResult::ok;
        if (listedBad) {
            // A listed bad run is not read: zeros, counted as read.
            std::memset(out + pos, 0, static_cast<size_t>(n) << shift);
            skippedListed = true;
        } else {
            if (readCredit_ == 0) {
                curEnd = cur;
                n = 1;
            }
            r = readRun(static_cast<uint32_t>(n), out + pos, static_cast<uint64_t>(cur));
        }
        if (r == RunResult::refused) {
            std::memset(out + pos, 0, end - pos);
            return false;
        }
        if (r == RunResult::ok) {
            pos += static_cast<size_t>(n) << shift;
            cur += n;
            curEnd = readCredit_ == kFullReadCredit ? last : cur;
            continue;
        }

        ++failCount;
        if (failCount == 1 && readCredit_ == kFullReadCredit) {
            // Read the same range again, block by block.
            readCredit_ = 0;
            skip = count == 1 ? 1 : 0;
        } else {
            readCredit_ = 0;
            if (failCount >= count / 2) {
                if (autoAddBadBlocks_) {
                    badBlocks_->addRange(first, last);
                }
                Log(TLogLevel::ERROR, ">=%d bad blks between blk %d and %d. Area marked as bad.",
                    failCount, first, last);
                // What was not read is zeros, whatever the failed raw read left.
                std::memset(out + pos, 0, end - pos);
                return false;
            }
            // A failed run of several blocks does not tell which of them is
            // bad: read it again block by block rather than skip a block
            // that may be good.
            if (n > 1) {
                skip = 0;
            } else {
                skip = fastSkipBadBlocks_ ? std::max<int64_t>(2 * skip, 1) : 1;
            }
        }
        if (skip > 0) {
            if (cur + skip - 1 > last) {
                skip = last - cur + 1;
            }
            if (autoAddBadBlocks_) {
                badBlocks_->addRange(cur, cur + skip - 1);
            }
            std::memset(out + pos, 0, static_cast<size_t>(skip) << shift);
            pos += static_cast<size_t>(skip) << shift;
            cur += skip;
            curEnd = cur;
        }
    } while (pos < end);

    if (failCount == 0) {
        readCredit_ = static_cast<uint32_t>(
            std::min<uint64_t>(static_cast<uint64_t>(readCredit_) + count, kFullReadCredit));
    }
    lastReadClean_ = failCount == 0 && !skippedListed;
    return true;
}

bool TDisk::read(size_t size, void* buffer, uint64_t byteOffset) {
    if (!buffer) {
        Log(TLogLevel::ERROR, "read parameter mismatch");
        return false;
    }
    auto* const out = static_cast<uint8_t*>(buffer);
    const uint64_t total = getBlockCount() * getBlockSize();
    if (size > kMaxByteRead || byteOffset > total || size > total - byteOffset) {
        Log(TLogLevel::ERROR, "incorrect parameters (ofs=%d, size=%d)", byteOffset, size);
        if (size <= kMaxByteRead) {
            std::memset(out, 0, size);
        }
        return false;
    }
    const uint32_t bs = getBlockSize();
    if (scratchBlock.size() < bs) {
        scratchBlock.resize(bs);
    }
    uint64_t block = byteOffset >> getBlockShift();
    size_t ofs = byteOffset & getBlockMask();
    size_t done = 0;
    while (done < size) {
        if (!readBlocks(1, scratchBlock.data(), block)) {
            std::memset(out + done, 0, size - done);
            return false;
        }
        const size_t part = std::min(size - done, bs - ofs);
        std::memcpy(out + done, scratchBlock.data() + ofs, part);
        done += part;
        ofs = 0;
        ++block;
    }
    return true;
}

// ---- Writing ----------------------------------------------------------------

bool TDisk::writeBlocks(uint32_t count, const void* buffer, uint64_t startBlock) {
    if (filteredDisk_) {
        return filteredDisk_->writeBlocks(count, buffer, startBlock);
    }
    const uint64_t total = getBlockCount();
    if (startBlock > total || count > total - startBlock) {
        return false;
    }
    // A translated disk would write its blocks where its reads do not take
    // them from (a sector of another size, or shifted by the offset).
    if ((physicalBlockSize_ != 0 && physicalBlockSize_ != blockSize) || physicalBlockOfs_ != 0) {
        Log(TLogLevel::ERROR, "writeBlocks - feature not yet supported!");
        return false;
    }
    if (FLockCount_ == 0 || !openedForWrite_) {
        close();
        open(true);
    }
    return writeBlocksImpl(count, buffer, startBlock);
}

bool TDisk::write(size_t /*size*/, const void* /*buffer*/, uint64_t /*byteOffset*/) {
    return false;
}

void TDisk::flush() {
    if (filteredDisk_) {
        filteredDisk_->flush();
    } else {
        flushImpl();
    }
}

bool TDisk::PerformTestWrite() {
    const bool savedCounting = errorCountingEnabled_;
    errorCountingEnabled_ = false;
    bool result = false;
    std::unique_ptr<uint8_t[]> block;
    try {
        const uint32_t bs = getBlockSize();
        block = AllocMemLogged(bs);
        std::memset(block.get(), 0, bs);
        if (!open(true)) {
            Log(TLogLevel::ERROR,
                "Error opening disk \"%s (%s)\". Check that you have administrator privileges for "
                "writing to destination disk.",
                getName(), FormatByteSize(static_cast<uint64_t>(getSize())));
        } else {
            const uint64_t blk = getBlockCount() - 2;
            Log(TLogLevel::INFO,
                "Performing test read an re-write operation on disk \"%s\" at block %d", getName(),
                blk);
            // Only data really read from the medium is written back: a block
            // that came back as zeros for a read error would overwrite it.
            if (!readBlocks(1, block.get(), blk) || !lastReadWasClean()) {
                Log(TLogLevel::ERROR, "test-reading block %d failed", blk);
            } else {
                result = writeBlocks(1, block.get(), blk);
                if (!result) {
                    Log(TLogLevel::ERROR, "test-writing block %d failed", blk);
                }
            }
        }
    } catch (const std::exception& e) {
        Log(TLogLevel::ERROR, "Exception in TDisk.PerformTestWrite: %s", e.what());
        result = false;
    }
    errorCountingEnabled_ = savedCounting;
    close();
    return result;
}

// ---- Partition list ---------------------------------------------------------

void TDisk::scanPartitionTable() {
    if (filteredDisk_) {
        filteredDisk_->scanPartitionTable();
        return;
    }
    Log(TLogLevel::INFO, "TDisk.scanPartitionTable - entered");
    std::vector<std::unique_ptr<TDisk>> found;
    TRangeCollection tableRanges;
    ParsePartitionTableInto(*this, found, tableRanges);
    partitionTableRanges_.Assign(tableRanges);
    for (auto& p : found) {
        p->setLost(isLost());
        addPartition(p);  // a refused partition is freed with found
    }
    Log(TLogLevel::INFO, "TDisk.scanPartitionTable - done");
}

void TDisk::dump() {
    Log(TLogLevel::INFO, "dump: ID=%s", getID());
}

bool TDisk::removePartition(TDisk* partition) {
    if (filteredDisk_) {
        return filteredDisk_->removePartition(partition);
    }
    auto it = std::find_if(partitions.begin(), partitions.end(),
                           [partition](const auto& p) { return p.get() == partition; });
    if (it == partitions.end()) {
        return false;
    }
    partitions.erase(it);
    return true;
}

int TDisk::getPartitionCount() const {
    return filteredDisk_ ? filteredDisk_->getPartitionCount() : static_cast<int>(partitions.size());
}

TDisk* TDisk::getPartition(int index) const {
    if (filteredDisk_) {
        return filteredDisk_->getPartition(index);
    }
    if (index < 0 || static_cast<size_t>(index) >= partitions.size()) {
        throw EBadIndex("Bad index passed to vector get!");
    }
    return partitions[static_cast<size_t>(index)].get();
}

TDisk* TDisk::findPartitionByID(const std::string& id) const {
    if (filteredDisk_) {
        return filteredDisk_->findPartitionByID(id);
    }
    for (const auto& p : partitions) {
        if (p->getID() == id) {
            return p.get();
        }
    }
    return nullptr;
}

bool TDisk::addPartition(std::unique_ptr<TDisk>& partition) {
    if (filteredDisk_) {
        return filteredDisk_->addPartition(partition);
    }
    if (!partition) {
        return false;
    }
    partition->setWholePhysicalDisk(false);
    const std::string id = partition->getID();
    Log(TLogLevel::INFO, "addPartition ID=%s", id);
    if (findPartitionByID(id)) {
        Log(TLogLevel::WARNING, "addPartition - partition already in list ID=%s", id);
        return false;
    }
    if (!partition->parentDisk_) {
        partition->parentDisk_ = this;
    }
    if (partition->isSystemVolume_) {
        isSystemVolume_ = true;
    }
    partitions.push_back(std::move(partition));
    return true;
}

void TDisk::clearPartitionList() {
    if (filteredDisk_) {
        filteredDisk_->clearPartitionList();
        return;
    }
    Log(TLogLevel::INFO, "TDisk.clearPartitionList");
    partitions.clear();
}

void TDisk::sortPartitionList() {
    if (filteredDisk_) {
        filteredDisk_->sortPartitionList();
        return;
    }
    Log(TLogLevel::INFO, "TDisk.sortPartitionList");
    // Entries that are not TPartition objects have no first block: they keep
    // their order in front of the partitions.
    auto key = [](const std::unique_ptr<TDisk>& d) {
        const auto* p = dynamic_cast<const TPartition*>(d.get());
        return p ? p->firstBlock : std::numeric_limits<int64_t>::min();
    };
    std::stable_sort(partitions.begin(), partitions.end(),
                     [&](const auto& a, const auto& b) { return key(a) < key(b); });
}

// ---- Read cache -------------------------------------------------------------

// A seqlock writer: the sequence is odd from before the first change to after
// the last, so an unlocked reader that saw the same even value before and
// after reading the snapshot knows it read one consistent, current state.
struct TCachedDisk::WriteSection {
    explicit WriteSection(TCachedDisk& cache) : cache_(cache) {
        const uint64_t s = cache_.sequence_.load(std::memory_order_relaxed);
        cache_.sequence_.store(s + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        cache_.lentData_.store(nullptr, std::memory_order_relaxed);
    }
    ~WriteSection() {
        const uint64_t s = cache_.sequence_.load(std::memory_order_relaxed);
        cache_.sequence_.store(s + 1, std::memory_order_release);
    }
    WriteSection(const WriteSection&) = delete;
    WriteSection& operator=(const WriteSection&) = delete;

private:
    TCachedDisk& cache_;
};

TCachedDisk::TCachedDisk(TDisk* source, uint32_t cacheSize, uint32_t readAheadSize)
    : TDisk("TCachedDisk") {
    filteredDisk_ = source;
    setBlockSize(source->getBlockSize());
    blockCount = source->getBlockCount();
    blocksPerRead = std::max<uint32_t>(blockSize ? readAheadSize / blockSize : 1, 1);
    const uint64_t lineBytes = static_cast<uint64_t>(blockSize) * blocksPerRead;
    // A cache smaller than one line still needs a line to read through.
    cacheLines =
        static_cast<uint32_t>(std::max<uint64_t>(lineBytes ? cacheSize / lineBytes : 1, 1));
    Log(TLogLevel::INFO,
        "created - cacheSize=%d, readAheadSize=%d => cacheLines=%d, blocksPerRead=%d", cacheSize,
        readAheadSize, cacheLines, blocksPerRead);
}

TCachedDisk::~TCachedDisk() {
    Log(TLogLevel::INFO, "freeing cache");
    lastLineData = nullptr;
    lineMap.clear();
    lineOrder.clear();
    parkedLine_.reset();
    Log(TLogLevel::INFO, "Destroy done");
}

size_t TCachedDisk::cachedLineCount() {
    std::lock_guard guard(lock_);
    return lineMap.size();
}

void TCachedDisk::invalidate() {
    std::lock_guard guard(lock_);
    WriteSection section(*this);
    invalidateLocked();
}

void TCachedDisk::invalidateLocked() {
    Log(TLogLevel::INFO, "invalidate");
    // A caller may still read the lent line through its data block: keep
    // that buffer alive until the lock moves on.
    if (lockedLine >= 0 && lentBuffer_) {
        auto it = lineMap.find(static_cast<uint64_t>(lockedLine));
        if (it != lineMap.end() && it->second.buffer.get() == lentBuffer_) {
            parkedLine_ = std::move(it->second.buffer);
        }
    }
    lineMap.clear();
    lineOrder.clear();
    lastLineData = nullptr;
}

void TCachedDisk::setLockedLine(int64_t line, uint8_t* lentBuffer) {
    parkedLine_.reset();
    lockedLine = line;
    lentBuffer_ = lentBuffer;
}

uint8_t* TCachedDisk::getBlockPtr(uint64_t block, bool& complete) {
    if (block >= getBlockCount()) {
        return nullptr;
    }
    const uint64_t line = block / blocksPerRead;
    Line* l = nullptr;
    if (lastLineData && lastLine == line) {
        l = lastLineData;
    } else {
        auto it = lineMap.find(line);
        if (it != lineMap.end()) {
            l = &it->second;
            lineOrder.splice(lineOrder.end(), lineOrder, l->order);
        } else {
            TAlignedBuffer buffer;
            if (lineMap.size() < cacheLines) {
                Log(TLogLevel::INFO,
                    "cache not full - filling cache (cacheLine=%d, cacheMapSize=%d)", line,
                    lineMap.size());
                try {
                    buffer = AllocAlignedBuffer(static_cast<size_t>(blocksPerRead) * blockSize);
                } catch (const std::exception&) {
                }
                if (!buffer) {
                    Log(TLogLevel::ERROR, "error: memory allocation error (getmempagealigned)!");
                    return nullptr;
                }
            } else {
                auto victim = std::find_if(lineOrder.begin(), lineOrder.end(), [&](uint64_t v) {
                    return static_cast<int64_t>(v) != lockedLine;
                });
                if (victim == lineOrder.end()) {
                    Log(TLogLevel::ERROR, "!! ERROR !! Cache is completely locked!");
                    victim = lineOrder.begin();
                }
                auto vit = lineMap.find(*victim);
                buffer = std::move(vit->second.buffer);
                if (lastLineData == &vit->second) {
                    lastLineData = nullptr;
                }
                lineOrder.erase(victim);
                lineMap.erase(vit);
            }
            const uint64_t first = line * blocksPerRead;
            uint64_t n = blocksPerRead;
            const uint64_t total = getBlockCount();
            if (first + n > total) {
                Log(TLogLevel::WARNING, "limiting cache reading by disk size");
                n = total - first;
            }
            // A failed source read leaves its unread blocks as zeros; the line
            // is kept, so a bad area is not read again, but reads of it fail.
            const bool ok =
                filteredDisk_->readBlocks(static_cast<uint32_t>(n), buffer.get(), first);
            Line entry;
            entry.buffer = std::move(buffer);
            entry.order = lineOrder.insert(lineOrder.end(), line);
            entry.complete = ok;
            entry.clean = ok && filteredDisk_->lastReadWasClean();
            l = &lineMap.emplace(line, std::move(entry)).first->second;
        }
        lastLine = line;
        lastLineData = l;
    }
    if (!l->complete) {
        complete = false;
    }
    if (!l->clean) {
        lastReadClean_ = false;
    }
    return l->buffer.get() + (block % blocksPerRead) * blockSize;
}

bool TCachedDisk::readBlocks(uint32_t count, void* buffer, uint64_t startBlock) {
    std::lock_guard guard(lock_);
    WriteSection section(*this);
    auto* out = static_cast<uint8_t*>(buffer);
    const uint64_t total = getBlockCount();
    if (startBlock > total || count > total - startBlock) {
        std::memset(out, 0, static_cast<size_t>(count) << blockShift);
        return false;
    }
    lastReadClean_ = true;
    bool complete = true;
    uint64_t block = startBlock;
    uint32_t remaining = count;
    while (remaining > 0) {
        const uint32_t inLine = blocksPerRead - static_cast<uint32_t>(block % blocksPerRead);
        const uint32_t piece = std::min(remaining, inLine);
        const uint8_t* src = getBlockPtr(block, complete);
        if (!src) {
            std::memset(out, 0, static_cast<size_t>(remaining) << blockShift);
            lastReadClean_ = false;
            return false;
        }
        const size_t bytes = static_cast<size_t>(piece) << blockShift;
        std::memcpy(out, src, bytes);
        out += bytes;
        block += piece;
        remaining -= piece;
    }
    return complete;
}

bool TCachedDisk::read(size_t size, void* buffer, uint64_t byteOffset) {
    std::lock_guard guard(lock_);
    WriteSection section(*this);
    if (!buffer) {
        Log(TLogLevel::ERROR, "CachedDisk::read parameter mismatch");
        return false;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    const uint64_t total = getBlockCount() * blockSize;
    if (size > kMaxByteRead || byteOffset > total || size > total - byteOffset) {
        if (size <= kMaxByteRead) {
            std::memset(out, 0, size);
        }
        return false;
    }
    lastReadClean_ = true;
    bool complete = true;
    uint64_t block = byteOffset >> blockShift;
    size_t ofs = byteOffset & blockMask;
    size_t done = 0;
    while (done < size) {
        const uint8_t* src = getBlockPtr(block, complete);
        if (!src) {
            // Nothing could be had for these bytes: report it, hand back zeros.
            std::memset(out + done, 0, size - done);
            lastReadClean_ = false;
            return false;
        }
        // The rest of this line in one piece.
        const uint64_t inLine = blocksPerRead - block % blocksPerRead;
        const size_t part =
            static_cast<size_t>(std::min<uint64_t>(size - done, inLine * blockSize - ofs));
        std::memcpy(out + done, src + ofs, part);
        done += part;
        block += inLine;
        ofs = 0;
    }
    return complete;
}

bool TCachedDisk::writeBlocks(uint32_t count, const void* buffer, uint64_t startBlock) {
    std::lock_guard guard(lock_);
    WriteSection section(*this);
    const uint64_t total = getBlockCount();
    if (startBlock > total || count > total - startBlock) {
        return false;
    }
    invalidateLocked();
    return filteredDisk_->writeBlocks(count, buffer, startBlock);
}

bool TCachedDisk::getOfsData(uint32_t count, TDataBlock& data, uint64_t byteOffset) {
    // Bytes inside the line the last getOfsData lent, with no locked
    // operation since: the locked path would find that line through the
    // shortcut and leave the lock where it is, so the answer is the same
    // without taking the lock.
    const uint64_t seen = sequence_.load(std::memory_order_acquire);
    if ((seen & 1) == 0) {
        uint8_t* const line = lentData_.load(std::memory_order_relaxed);
        const uint64_t first = lentFirst_.load(std::memory_order_relaxed);
        const uint64_t end = lentEnd_.load(std::memory_order_relaxed);
        const bool complete = lentComplete_.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        // The end is checked against the disk as it is now too: a source
        // that was reopened may have shrunk since the line was lent.
        if (line != nullptr && sequence_.load(std::memory_order_relaxed) == seen &&
            byteOffset >= first && byteOffset < end && count <= end - byteOffset &&
            count <= kMaxByteRead && byteOffset + count <= getBlockCount() * blockSize) {
            // lastReadWasClean already tells this line's flag: the call
            // that lent the line set it, and no locked operation came since.
            data.setPtr(line + (byteOffset - first), 1, count);
            return complete;
        }
    }
    return getOfsDataLocked(count, data, byteOffset);
}

bool TCachedDisk::getOfsDataLocked(uint32_t count, TDataBlock& data, uint64_t byteOffset) {
    std::lock_guard guard(lock_);
    WriteSection section(*this);
    const uint64_t total = getBlockCount() * blockSize;
    if (count > kMaxByteRead || byteOffset > total || count > total - byteOffset) {
        Log(TLogLevel::ERROR, "getOfsData: incorrect parameters (ofs=%d, cnt=%d)", byteOffset,
            count);
        return false;
    }
    uint64_t block = byteOffset >> blockShift;
    uint64_t ofs = byteOffset & blockMask;
    uint64_t avail = blocksPerRead - block % blocksPerRead;
    bool complete = true;
    lastReadClean_ = true;

    if (ofs + count <= avail * blockSize) {
        uint8_t* p = getBlockPtr(block, complete);
        if (!p) {
            return false;
        }
        data.setPtr(p + ofs, 1, count);
        const uint64_t line = block / blocksPerRead;
        setLockedLine(static_cast<int64_t>(line), lastLineData->buffer.get());
        // Published for the unlocked path; the write section ends after it.
        const uint64_t lineBytes = static_cast<uint64_t>(blocksPerRead) * blockSize;
        const uint64_t lineFirst = line * lineBytes;
        lentFirst_.store(lineFirst, std::memory_order_relaxed);
        lentEnd_.store(std::min(lineFirst + lineBytes, total), std::memory_order_relaxed);
        lentComplete_.store(lastLineData->complete, std::memory_order_relaxed);
        lentData_.store(lastLineData->buffer.get(), std::memory_order_relaxed);
        return complete;
    }

    if (!(data.owning() && data.getSize() == count)) {
        if (!data.realloc(1, count)) {
            return false;
        }
    }
    setLockedLine(-1, nullptr);
    uint64_t done = 0;
    while (done < count) {
        const uint8_t* p = getBlockPtr(block, complete);
        if (!p) {
            return false;
        }
        const uint64_t part = std::min<uint64_t>(count - done, avail * blockSize - ofs);
        data.initWithData(p + ofs, static_cast<int64_t>(done), 1, static_cast<int64_t>(part));
        done += part;
        block += avail;
        avail = blocksPerRead;
        ofs = 0;
    }
    return complete;
}

bool TCachedDisk::readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) {
    return filteredDisk_->readBlocksImpl(count, buffer, startBlock);
}

bool TCachedDisk::writeBlocksImpl(uint32_t count, const void* buffer, uint64_t startBlock) {
    return filteredDisk_->writeBlocksImpl(count, buffer, startBlock);
}

// ---- Partition --------------------------------------------------------------

TPartition::TPartition(const std::string& partitionName, TDisk* parent, int64_t first, int64_t last)
    : TDisk("TPartition"), firstBlock(first), lastBlock(last) {
    Log(TLogLevel::DEBUG, "Create firstBlock=%d, lastBlock=%d; parentDisk.name: %s", first, last,
        parent ? parent->getName() : std::string());
    if (parent) {
        setBlockSize(parent->getBlockSize());
    }
    parentDisk_ = parent;
    parentBaseBlock_ = first;
    name = partitionName;
}

TPartition::~TPartition() {
    // Give back the open this partition holds on its parent, and only that:
    // the parent may be open for other users too.
    if (FLockCount_ > 0 && parentDisk_ && parentDisk_ != this) {
        parentDisk_->close();
    }
    FLockCount_ = 0;
}

uint64_t TPartition::getBlockCount() const {
    // In unsigned arithmetic: 0 to INT64_MAX is 2^63 blocks, not an overflow.
    return lastBlock >= firstBlock
               ? static_cast<uint64_t>(lastBlock) - static_cast<uint64_t>(firstBlock) + 1
               : 0;
}

int64_t TPartition::getErrorCounter() const {
    return parentDisk_ && parentDisk_ != this ? parentDisk_->getErrorCounter() : errorCounter;
}

std::string TPartition::getID() const {
    const std::string parentID =
        parentDisk_ && parentDisk_ != this ? parentDisk_->getID() : std::string();
    return parentID + "_Partition_" + name + "_" +
           Format("%d_%d_%d", firstBlock, lastBlock, getBlockSize());
}

bool TPartition::readBlocks(uint32_t count, void* buffer, uint64_t startBlock) {
    if (!parentDisk_ || parentDisk_ == this) {
        lastReadClean_ = false;
        return false;
    }
    const bool result =
        parentDisk_->readBlocks(count, buffer, static_cast<uint64_t>(firstBlock) + startBlock);
    lastReadClean_ = parentDisk_->lastReadWasClean();
    return result;
}

bool TPartition::writeBlocks(uint32_t count, const void* buffer, uint64_t startBlock) {
    // Unlike reads, writes stay inside the partition: past its end lies
    // another partition's data.
    const uint64_t total = getBlockCount();
    if (!parentDisk_ || parentDisk_ == this || startBlock > total || count > total - startBlock) {
        return false;
    }
    return parentDisk_->writeBlocks(count, buffer, static_cast<uint64_t>(firstBlock) + startBlock);
}

bool TPartition::openImpl(bool writeAccess) {
    bool result = true;
    if (parentDisk_ && parentDisk_ != this) {
        result = parentDisk_->open(writeAccess);
    }
    if (result) {
        openedForWrite_ = writeAccess;
    }
    return result;
}

void TPartition::closeImpl() {
    if (parentDisk_ && parentDisk_ != this) {
        parentDisk_->close();
    }
}

bool TPartition::readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) {
    return parentDisk_ && parentDisk_ != this &&
           parentDisk_->readBlocksImpl(count, buffer,
                                       static_cast<uint64_t>(firstBlock) + startBlock);
}

bool TPartition::writeBlocksImpl(uint32_t count, const void* buffer, uint64_t startBlock) {
    return parentDisk_ && parentDisk_ != this &&
           parentDisk_->writeBlocksImpl(count, buffer,
                                        static_cast<uint64_t>(firstBlock) + startBlock);
}

// ---- Disk stream ------------------------------------------------------------

TDiskStream::TDiskStream(TDisk* d) : TStream("TDiskStream"), disk(d) {
    disk->open(false);
}

TDiskStream::~TDiskStream() {
    disk->close();
}

int64_t TDiskStream::Size() {
    return disk->getSize();
}

int64_t TDiskStream::Read(void* buffer, int64_t count) {
    const int64_t size = disk->getSize();
    if (position < 0 || position >= size || count <= 0) {
        return 0;
    }
    count = std::min(count, size - position);
    auto* out = static_cast<uint8_t*>(buffer);
    const uint64_t mask = disk->getBlockMask();
    const uint32_t shift = disk->getBlockShift();
    bool ok = true;
    if ((static_cast<uint64_t>(count) & mask) == 0 &&
        (static_cast<uint64_t>(position) & mask) == 0) {
        uint64_t block = static_cast<uint64_t>(position) >> shift;
        uint64_t blocks = static_cast<uint64_t>(count) >> shift;
        while (ok && blocks > 0) {
            const auto n = static_cast<uint32_t>(std::min<uint64_t>(blocks, UINT32_MAX));
            ok = disk->readBlocks(n, out, block);
            out += static_cast<size_t>(n) << shift;
            block += n;
            blocks -= n;
        }
    } else {
        // The byte read takes at most 8 MiB at a time.
        int64_t done = 0;
        while (ok && done < count) {
            const int64_t part = std::min<int64_t>(count - done, TDisk::kMaxByteRead);
            ok = disk->read(static_cast<size_t>(part), out + done,
                            static_cast<uint64_t>(position + done));
            done += part;
        }
    }
    if (!ok) {
        return 0;
    }
    position += count;
    return count;
}

int64_t TDiskStream::Seek(int64_t offset, TSeekOrigin origin) {
    const int64_t size = disk->getSize();
    int64_t target = offset;
    if (origin == TSeekOrigin::soCurrent) {
        target = position + offset;
    } else if (origin == TSeekOrigin::soEnd) {
        target = size + offset;
    }
    if (target < 0 || target > size) {
        return -1;
    }
    position = target;
    return target;
}

}  // namespace kv

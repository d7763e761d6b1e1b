/*
 * Finds exFAT volumes and directory entries in the blocks a disk scan hands over. A scan for lost
 * volumes tests blocks as boot sectors and adds a partition for those that mount; a scan for files
 * recognises FATs, bitmaps, up-case tables and runs of directory entries by their bytes. The runs
 * collect in currVol_, and a root directory met on the way closes that volume and opens the next.
 * ScanBegin has to come first, and ScanEnd closes the last volume, works out cluster size and heap
 * position for those found, and hangs their runs into the item trees.
 */
#include "fs/exfat/exfatanalyser.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_set>

#include "disks/disks.h"
#include "engine/recoverymounter.h"
#include "engine/recoveryutils.h"
#include "foundation/byteorder.h"
#include "foundation/datablock.h"
#include "fs/exfat/exfatitems.h"
#include "fs/exfat/exfatvolume.h"

namespace kv {

namespace {

// A root directory is believed when the parser has met all three of these entries; one or two
// alone open no volume.
constexpr uint32_t kAllRootEntries = TExFATDirectoryParser::RootBitmap |
                                     TExFATDirectoryParser::RootLabel |
                                     TExFATDirectoryParser::RootUpcase;
// Bit 0x20000 of a volume's flags: found by a lost-files scan.
constexpr TVolumeFlags kFlagKeepVolume = 0x20000;

// The entry types a run of directory entries can begin with, as a table by
// type byte: every 32 bytes of every block scanned are looked up.
constexpr std::array<bool, 256> kEntrySetStarts = [] {
    // 0x05 and 0x40 are 0x85 and 0xC0 with the top bit clear, the mark of an entry no longer in
    // use, so deleted sets start a run as well.
    std::array<bool, 256> starts{};
    for (const uint8_t type : {0x05, 0x40, 0x41, 0x81, 0x82, 0x83, 0x85, 0xC0}) {
        starts[type] = true;
    }
    return starts;
}();

}  // namespace

// ---- Visitor ---------------------------------------------------------------------------

void TExFATLostFileScanVisitor::rootEntryMet() {
    // Runs after each of the three root visits, so the entries may come in any order and the one
    // that completes the mask calls RootHeapFound, in the middle of the parse.
    if (parser->rootEntriesMask == kAllRootEntries && analyser != nullptr) {
        analyser->RootHeapFound(*this);
    }
}

void TExFATLostFileScanVisitor::visitVolumeLabel(const std::string& text) {
    // Stored before rootEntryMet, because a root completed by this entry takes its name and label
    // offset from here.
    label = text;
    rootEntriesOfs = parser->currentOfs;
    rootEntryMet();
}

void TExFATLostFileScanVisitor::visitBitmap() {
    bitmapClus = parser->firstCluster;
    bitmapLen = parser->dataLength;
    rootEntryMet();
}

void TExFATLostFileScanVisitor::visitUpcaseTable() {
    upcaseClus = parser->firstCluster;
    upcaseLen = parser->dataLength;
    rootEntryMet();
}

void TExFATLostFileScanVisitor::visitEntrySet() {
    TRecovery* engine = analyser != nullptr ? analyser->getRecovery() : nullptr;
    const bool folder = (parser->fileAttributes & 0x10) != 0;
    if (engine != nullptr && engine->getStatistic() != nullptr) {
        ++(folder ? engine->getStatistic()->TotalFoldersFound
                  : engine->getStatistic()->TotalFilesFound);
    }
    // The folders' first clusters are the evidence used later: probeClusterSize counts how many
    // fall on the start of a run, and finishVolume follows them to tell a folder's contents from
    // orphans.
    if (folder && sequence != nullptr) {
        // Bit 1 of the stream extension's flags: no FAT chain.
        sequence->containers.push_back({parser->firstCluster, parser->entryOfs, parser->dataLength,
                                        (parser->secondaryFlags & 2) != 0});
    }
}

// ---- Analyser --------------------------------------------------------------------------

TexFATAnalyser::TexFATAnalyser(TRecovery* engine)
    : TAbstractAnalyser("TexFATAnalyser", engine),
      superBlock_(std::make_unique<TExFATSuperBlock>()) {}

TexFATAnalyser::~TexFATAnalyser() = default;

uint32_t TexFATAnalyser::diskBlockSize() const {
    TDisk* disk = recovery_ != nullptr ? recovery_->getDisk() : nullptr;
    return disk != nullptr && disk->getBlockSize() > 0 ? disk->getBlockSize() : 512;
}

int32_t TexFATAnalyser::PreferredAnalyseSize() {
    TVolume* volume = recovery_ != nullptr ? recovery_->getAnalyseVolume() : nullptr;
    const int64_t size = volume != nullptr ? volume->getAllocBlockSize() : 512;
    // The disk cache hands out at most this much at once.
    return static_cast<int32_t>(std::clamp<int64_t>(size, 512, TDisk::kMaxByteRead));
}

bool TexFATAnalyser::isExFATBootSector(const uint8_t* buffer, size_t size) {
    if (buffer == nullptr || size < TExFATSuperBlock::SectorSize) {
        return false;
    }
    // superBlock_ is overwritten by each call, so after volumeStartOfBackup has tested the main
    // sector it no longer describes the copy; the callers work from the raw bytes instead.
    superBlock_->loadFromBuffer(buffer, size);
    return superBlock_->isValid();
}

std::unique_ptr<TExFATVolume> TexFATAnalyser::newVolume(const std::string& name,
                                                        bool reconstructed) {
    auto volume = std::make_unique<TExFATVolume>(recovery_->getDisk(), recovery_->getScanParams());
    volume->setFlags(reconstructed ? flag_fsreconstructed : kFlagKeepVolume, true);
    volume->setName(name);
    TExFATVolumeItem* root = volume->makeRootItem(name, 0);
    root->setStatus(LOST, true);
    return volume;
}

void TexFATAnalyser::ScanBegin() {
    fatOffsets.clear();
    bootSectors.clear();
    sectorsSeenTo = 0;
    setRestSectors.clear();
    foundVolumes.clear();
    lastFoundFATOfs = analyseFromOfs = upcaseOfs = bitmapOfs = 0;
    bitmapRunStart = 0;
    bitmapRunBytes = 0;
    lastSeqStartOfs = 0;
    scanning_ = true;
    currVol_.reset();
    if (recovery_ != nullptr && recovery_->getDisk() != nullptr) {
        // A volume without a root of its own, which takes the runs found before the first root
        // directory; without it detectAndSaveItemEntries would store nothing.
        currVol_ = newVolume("exFAT " + recovery_->translate("Lost"), false);
    }
}

void TexFATAnalyser::AnalyseBlock(const TScanBlock& block) {
    const uint8_t* data = block.data.memory();
    const int64_t size = block.data.getSize();
    scanDiskOfs_ = block.ScanDiskOfs;
    if (data == nullptr || size < 512 || recovery_ == nullptr) {
        Log(TLogLevel::DEBUG, "buf too small! nothing to do!");
        return;
    }
    if (recovery_->FScanType == scanLostVolumes) {
        analyseBootSector(block, data, static_cast<size_t>(size));
    } else if (recovery_->FScanType == scanDeletedFiles || recovery_->FScanType == scanLostFiles) {
        // Sectors are noted even for a block that analyseFromOfs leaves out because a run or FAT
        // found earlier already covered it.
        noteSectors(data, static_cast<size_t>(size), block.ScanDiskOfs);
        if (block.ScanDiskOfs >= analyseFromOfs) {
            analyseStructures(block, data, static_cast<size_t>(size));
        }
    }
}

void TexFATAnalyser::analyseBootSector(const TScanBlock& block, const uint8_t* data, size_t size) {
    if (!isExFATBootSector(data, size)) {
        return;
    }
    TDisk* disk = recovery_->getDisk();
    if (disk == nullptr || disk->getBlockSize() == 0) {
        return;
    }
    // volumeStartOfBackup moves start to the lost main sector when this one is its backup, and
    // returns false when the main sector is still there, so that one volume is not added twice.
    int64_t start = block.ScanDiskOfs;
    if (!volumeStartOfBackup(data, block.ScanDiskOfs, start) || start % disk->getBlockSize() != 0) {
        return;
    }
    const int64_t firstBlock = start / disk->getBlockSize();
    auto volume = std::make_unique<TExFATVolume>(disk, recovery_->getScanParams());
    volume->setDiskOffset(start);
    if (volume->getDiskOffset() != start || !volume->mount(true)) {
        return;
    }
    // The partition covers the whole volume the boot sector describes, from
    // the boot sector to the heap's last cluster.
    const TExFATSuperBlock& sb = *volume->superBlock;
    // Sectors of the volume turned into blocks of the disk: 2,048,000 sectors of 512 bytes
    // (blockbits 9) are 256,000 blocks of 4096.
    const int64_t length = ShiftLeft64(sb.blockcount, sb.blockbits) / disk->getBlockSize();
    TDisk* innermost = disk->getInnermostDisk();
    if (length <= 0 || innermost == nullptr) {
        return;
    }
    // The last block is inclusive, hence the 1 taken off, and a volume that claims more than the
    // disk has is cut at the disk's end.
    const int64_t last = std::min<int64_t>(firstBlock + length - 1,
                                           static_cast<int64_t>(innermost->getBlockCount()) - 1);
    std::unique_ptr<TDisk> partition =
        std::make_unique<TPartition>(volume->getName(), innermost, firstBlock, last);
    partition->setLost(true);
    // Taken before addPartition, which may empty the unique_ptr it is given.
    TDisk* added = partition.get();
    if (!innermost->addPartition(partition)) {
        return;
    }
    Log(TLogLevel::INFO, "adding lost volume at block: %d", firstBlock);
    if (OnItemFound) {
        OnItemFound(this, added);
    }
    recovery_->fireDiskListChanged();
}

bool TexFATAnalyser::beginsWithFAT(const uint8_t* bootSector, int64_t volumeOfs) {
    TDisk* disk = recovery_->getDisk();
    // Byte 80 holds the FAT's offset in sectors and byte 108 the sector shift: 128 sectors with a
    // shift of 9 put the FAT 65,536 bytes after the start. An offset of 0 fails the test below, as
    // does a place past the disk's end.
    const int64_t at = volumeOfs + ShiftLeft64(GetLE32(bootSector + 80), bootSector[108]);
    std::array<uint8_t, 8> entries{};
    return volumeOfs >= 0 && at > volumeOfs && at + 8 <= disk->getSize() &&
           disk->read(entries.size(), entries.data(), static_cast<uint64_t>(at)) &&
           GetLE32(entries.data()) == 0xFFFFFFF8 && GetLE32(entries.data() + 4) == 0xFFFFFFFF;
}

bool TexFATAnalyser::volumeStartOfBackup(const uint8_t* bs, int64_t diskOfs, int64_t& start) {
    start = diskOfs;
    TDisk* disk = recovery_->getDisk();
    // Where the main boot sector would be if this sector were the copy. When nothing can be read
    // there, or that place lies before the disk, the sector stands as a volume's start itself.
    const int64_t mainOfs = diskOfs - ShiftLeft64(ExFATBackupBootSector, bs[108]);
    std::array<uint8_t, 512> main{};
    if (mainOfs < 0 || !disk->read(main.size(), main.data(), static_cast<uint64_t>(mainOfs))) {
        return true;
    }
    // The same volume: its layout, root and serial number, and sector and
    // cluster shifts (the volume flags may differ from the copy's).
    if (isExFATBootSector(main.data(), main.size()) &&
        std::memcmp(main.data() + 64, bs + 64, 104 - 64) == 0 &&
        std::memcmp(main.data() + 108, bs + 108, 3) == 0) {
        Log(TLogLevel::INFO, "boot sector at %d is the backup of the volume at %d", diskOfs,
            mainOfs);
        return false;
    }
    // The main boot sector is gone: a copy's FAT lies where the copy's own
    // numbers place it only when counted from the volume's start.
    if (!beginsWithFAT(bs, diskOfs) && beginsWithFAT(bs, mainOfs)) {
        Log(TLogLevel::INFO, "boot sector at %d is the backup of a lost volume at %d", diskOfs,
            mainOfs);
        start = mainOfs;
    }
    return true;
}

void TexFATAnalyser::analyseStructures(const TScanBlock& block, const uint8_t* data, size_t size) {
    // A block is taken as the first thing it matches: FAT, then a run of 0xFF, then up-case table,
    // then directory entries. The earlier matches return before the later tests.
    const int64_t fat = detectFat(data, size, block.ScanDiskOfs);
    if (fat >= 0) {
        const int64_t start = fat - fat % diskBlockSize();
        Log(TLogLevel::DEBUG, "exFAT begin at block=%d (ofs=%d)", block.ScanDiskBlock, start);
        fatOffsets.push_back(start);
        lastFoundFATOfs = start;
        analyseFromOfs = block.ScanDiskOfs + static_cast<int64_t>(size);
        return;
    }
    const size_t ff = countLeadingFF(data, size);
    if (ff >= 512) {
        if (bitmapRunBytes == 0) {
            bitmapRunStart = block.ScanDiskOfs;
        }
    }
    if (ff < 512) {
        bitmapRunStart = 0;
        bitmapRunBytes = 0;
    } else {
        // The run is added up over blocks: with 512 leading 0xFF bytes in each of two blocks, the
        // second brings 1024 and bitmapOfs becomes the offset of the first. A block with fewer
        // than 512 starts the count again, which keeps scattered 0xFF sectors from passing as a
        // bitmap.
        bitmapRunBytes += static_cast<uint32_t>(ff);
        if (bitmapRunBytes >= 1024) {
            bitmapOfs = bitmapRunStart;
            Log(TLogLevel::DEBUG, "exFAT bitmap found at ofs=%d", bitmapOfs);
        }
        return;
    }
    if (isUpcaseTable(data, size)) {
        upcaseOfs = block.ScanDiskOfs;
        return;
    }
    if (detectAndSaveItemEntries(block, data, size)) {
        Log(TLogLevel::DEBUG, "exFAT entries sequence found: %d - %d", lastSeqStartOfs,
            analyseFromOfs);
    }
}

int64_t TexFATAnalyser::detectFat(const uint8_t* buffer, size_t size, int64_t scanOfs) const {
    if (buffer == nullptr || size < diskBlockSize() || size < 24 || GetLE32(buffer) != 0xFFFFFFF8) {
        return -1;
    }
    if (GetLE32(buffer + 4) != 0xFFFFFFFF) {
        return -1;
    }
    // Entries 2 to 4 hold the chains of the bitmap, the up-case table and
    // the root: each one ends there or links on (mkfs.exfat gives the
    // up-case table two clusters).
    for (int i = 2; i <= 4; ++i) {
        const uint32_t entry = GetLE32(buffer + 4 * i);
        const bool end = entry >= 0xFFFFFFF8;
        const bool link = entry >= 2 && entry < 0xFFFFFFF7;
        if (!end && !link) {
            return -1;
        }
    }
    // One less than the entries in the buffer, since the loop looks at pairs. With 512 bytes n is
    // 127, so 102 empty pairs are needed to reach 0.8 of it.
    const size_t n = size / 4 - 1;
    size_t free = 0, ends = 0, chained = 0;
    for (size_t i = 5; i < n; ++i) {
        const uint32_t e = GetLE32(buffer + 4 * i);
        const uint32_t f = GetLE32(buffer + 4 * (i + 1));
        if (e == 0 && f == 0) {
            ++free;
        } else if (e == 0xFFFFFFFF || e == 0xFFFFFFF7) {
            ++ends;
        } else if (e + 1 == f) {
            ++chained;
        }
    }
    // Mostly empty is enough alone; half empty needs a chain end or a fifth of counting chains
    // beside it, and a well filled FAT passes with that fifth and at least one end.
    const double dn = static_cast<double>(n);
    const bool fat = free >= 0.8 * dn || (free >= 0.5 * dn && ends > 0) ||
                     (free >= 0.5 * dn && chained >= 0.2 * dn) || (chained >= 0.2 * dn && ends > 0);
    return fat ? scanOfs : -1;
}

size_t TexFATAnalyser::countLeadingFF(const uint8_t* buffer, size_t size) const {
    if (buffer == nullptr || size < diskBlockSize()) {
        return 0;
    }
    const size_t limit = std::min<size_t>(size, 4096) / 4 * 4;
    size_t n = 0;
    while (n < limit && GetLE32(buffer + n) == 0xFFFFFFFF) {
        n += 4;
    }
    return n;
}

bool TexFATAnalyser::isUpcaseTable(const uint8_t* buffer, size_t size) const {
    if (buffer == nullptr || size < diskBlockSize() || size < 2 * 0x7B) {
        return false;
    }
    // Windows writes the table compressed: 0xFFFF and a count of characters
    // that map to themselves (0x61), then "A".."Z" for "a".."z".
    const bool compressed = GetLE16(buffer) == 0xFFFF && GetLE16(buffer + 2) == 0x61;
    // In the compressed form "a" (0x61) is at byte 4 and "z" (0x7A) at byte 54; in the plain one
    // "a" is at byte 194. Both must give the capital, 0x20 lower, and the plain form must also map
    // 0 to 0x60 to themselves. One mismatch rejects the table.
    for (uint32_t c = compressed ? 0x61 : 0; c <= 0x7A; ++c) {
        const uint32_t expected = c >= 0x61 ? c - 0x20 : c;
        if (GetLE16(buffer + (compressed ? 4 + 2 * (c - 0x61) : 2 * c)) != expected) {
            return false;
        }
    }
    return true;
}

bool TexFATAnalyser::detectAndSaveItemEntries(const TScanBlock& block, const uint8_t* data,
                                              size_t size) {
    if (size < diskBlockSize() || !currVol_) {
        return false;
    }
    // Only the slots of this engine block: the blocks after it are examined
    // when the scan reaches them.
    const size_t engineBlock = recovery_->getScanEngineBlockSize() > 0
                                   ? static_cast<size_t>(recovery_->getScanEngineBlockSize())
                                   : 512;
    const size_t slots = std::min(size, engineBlock) / ExFATEntrySize;
    bool stored = false;
    for (size_t i = 0; i < slots;) {
        if (!kEntrySetStarts[data[i * ExFATEntrySize]]) {
            ++i;
            continue;
        }
        const int64_t startOfs = block.ScanDiskOfs + static_cast<int64_t>(i * ExFATEntrySize);
        auto parser = TExFATDirectoryParser::CreateForBuffer(
            currVol_.get(), startOfs, data + i * ExFATEntrySize, size - i * ExFATEntrySize);
        auto sequence = std::make_unique<TDirEntriesSeq>();
        TExFATLostFileScanVisitor visitor(parser.get(), this);
        // RootHeapFound marks the run as a root's through this pointer while the parse is still
        // going on.
        visitor.sequence = sequence.get();
        // Stays 0 when the parse throws, so the search goes on with the next slot.
        uint32_t consumed = 0;
        try {
            parser->parse(&visitor, true);
            consumed = parser->entriesRead;
            // A root directory met in this run may have opened a new volume:
            // the run belongs to the volume current now.
            if (parser->setsFound > 0 || (sequence->flags & TDirEntriesSeq::FlagRoot) != 0) {
                // A root directory without a single file set gets here too, through its flag.
                sequence->entryCount = parser->entriesRead;
                sequence->setCount = static_cast<uint32_t>(parser->setsFound);
                sequence->startOfs = startOfs;
                sequence->endOfs = parser->nextOfs;
                lastSeqStartOfs = startOfs;
                // Blocks that start before this offset are skipped by AnalyseBlock, so a long run
                // is not found again from its middle.
                analyseFromOfs = parser->nextOfs + 32;
                currVol_->sequences.push_back(std::move(sequence));
                stored = true;
            }
        } catch (const std::exception& e) {
            Log(TLogLevel::ERROR, "detectAndSaveItemEntries EXCEPTION occured: %s",
                std::string(e.what()));
        }
        // The parser points to the volume that was current when it was made. RootHeapFound may
        // have moved that one to retired_, so the parser has to go before retired_ is emptied.
        parser.reset();
        retired_.clear();
        // Goes on behind the entries just read: a run at slot 4 with 6 entries read continues at
        // slot 11.
        i += consumed + 1;
    }
    return stored;
}

void TexFATAnalyser::RootHeapFound(TExFATLostFileScanVisitor& visitor) {
    TExFATDirectoryParser& parser = *visitor.parser;
    Log(TLogLevel::INFO,
        "TExFATLostFileScanVisitor.RootHeapFound:  currParserOfs=%d, lastFoundFATOfs=%d, "
        "bitmapOfs=%d, bitmapClus=%d, upcaseOfs=%d, upcaseStartClus=%d, RootHeapFirstEntryOfs=%d",
        parser.currentOfs, lastFoundFATOfs, bitmapOfs, visitor.bitmapClus, upcaseOfs,
        visitor.upcaseClus, parser.rootEntriesOfs);
    // A bitmap or up-case table counts when it was seen since the last root and lies before this
    // one on the disk, and the root's own entry names a cluster for it.
    const bool bitmapCounts =
        bitmapOfs > 0 && visitor.bitmapClus != 0 && bitmapOfs < parser.rootEntriesOfs;
    const bool upcaseCounts =
        upcaseOfs > 0 && visitor.upcaseClus != 0 && upcaseOfs < parser.rootEntriesOfs;
    // An up-case table the scan did not see because its sectors failed is
    // no sign against the root: the root is kept, and told.
    const bool upcaseUnread = !upcaseCounts && visitor.upcaseClus != 0 &&
                              upcaseAreaUnread(parser.rootEntriesOfs, bitmapCounts);
    if (upcaseUnread) {
        Log(TLogLevel::WARNING,
            "TExFATLostFileScanVisitor.RootHeapFound: the sectors before the root directory at "
            "%d, where its up-case table lies, could not be read: the root is kept",
            parser.rootEntriesOfs);
    }
    // The up-case table decides, not the bitmap: a root without a bitmap in sight is still kept.
    // When the root is refused, currVol_ stays as it is and the run goes to the volume already
    // open.
    if (!upcaseCounts && !upcaseUnread) {
        Log(TLogLevel::ERROR,
            "TExFATLostFileScanVisitor.RootHeapFound: upcase table invalid => discarding volume");
    } else {
        // Assigning over currVol_ straight away would destroy the volume the running parser points
        // to. CloseCurrVol first moves it to the engine or, when it holds no runs, to retired_.
        CloseCurrVol();
        currVol_ = newVolume(visitor.label, true);
        TExFATVolume& v = *currVol_;
        v.rootOfs = parser.rootEntriesOfs;
        if (bitmapCounts) {
            v.bitmapClus = visitor.bitmapClus;
            v.bitmapOfs = bitmapOfs;
            v.bitmapSize = visitor.bitmapLen;
        }
        if (upcaseCounts) {
            v.upcaseClus = visitor.upcaseClus;
            v.upcaseOfs = upcaseOfs;
            v.upcaseSize = visitor.upcaseLen;
        }
        v.labelOfs = visitor.rootEntriesOfs;
        // A provisional start 512 sectors before the root (262,144 bytes with blockbits 9), not
        // below 0; a FAT found earlier replaces it below.
        v.setDiskOffset(
            std::max<int64_t>(v.rootOfs - (int64_t{512} << v.superBlock->blockbits), 0));
        // The mounted volume's own root directory is a live folder, not a
        // lost one: only a root the scan found on its own is lost.
        v.getRootItem()->setStatus(IS_FS_ROOT, true);
        v.getRootItem()->setStatus(LOST, !isMountedRoot(v));
        Log(TLogLevel::INFO,
            "TExFATLostFileScanVisitor.RootHeapFound: created new volume \"%s\" at %d (rootOfs=%d, "
            "labelOfs=%d)",
            v.getName(), v.getDiskOffset(), v.rootOfs, v.labelOfs);
        if (visitor.sequence != nullptr) {
            visitor.sequence->flags |= TDirEntriesSeq::FlagRoot;
        }
        v.superBlock->fatcount = 0;
        if (lastFoundFATOfs > 0) {
            // With no boot sector at hand the FAT's place serves as the volume's start, so the FAT
            // begins at sector 0 of it. The offset is then cleared, which keeps the next root from
            // claiming the same FAT.
            v.setDiskOffset(lastFoundFATOfs);
            v.superBlock->fatblockstart = 0;
            v.superBlock->fatcount = 1;
            lastFoundFATOfs = 0;
        }
    }
    // Used up whether the root was kept or not, so that an old table cannot vouch for a later
    // root.
    bitmapOfs = 0;
    upcaseOfs = 0;
    visitor.rootEntriesOfs = 0;
    visitor.bitmapClus = 0;
    visitor.upcaseClus = 0;
}

bool TexFATAnalyser::upcaseAreaUnread(int64_t rootEntriesOfs, bool bitmapCounts) {
    // The up-case table lies between the bitmap and the root, a few
    // clusters at most: the sectors looked at are bounded.
    constexpr int64_t kArea = 4 << 20;
    constexpr int64_t kPiece = 65536;
    TDisk* disk = recovery_ != nullptr ? recovery_->getDisk() : nullptr;
    if (disk == nullptr || disk->getBlockSize() == 0 || rootEntriesOfs <= 0) {
        return false;
    }
    const int64_t bs = disk->getBlockSize();
    // At most 4 MiB back from the root, and not before a bitmap that counts, then rounded down to
    // a disk block. In pieces of 64 KiB that is some 64 reads.
    int64_t from = std::max<int64_t>(rootEntriesOfs - kArea, bitmapCounts ? bitmapOfs : 0);
    from -= from % bs;
    std::vector<uint8_t> piece(static_cast<size_t>(kPiece));
    for (int64_t at = from; at < rootEntriesOfs; at += kPiece) {
        const int64_t n = std::min(kPiece, rootEntriesOfs - at);
        if (!disk->read(static_cast<size_t>(n), piece.data(), static_cast<uint64_t>(at)) ||
            !disk->lastReadWasClean()) {
            return true;
        }
    }
    return false;
}

bool TexFATAnalyser::isMountedRoot(const TExFATVolume& v) const {
    // The cast gives null when the engine's volume is absent or of another file system. The
    // mounted rootOfs counts from its volume, the found one from the disk: a volume at 1,048,576
    // with its root at 2,097,152 matches a found root at 3,145,728.
    const auto* mounted = dynamic_cast<const TExFATVolume*>(recovery_->getAnalyseVolume());
    return mounted != nullptr && mounted->hasFlags(flag_mountSuccess) &&
           mounted->getDisk() == v.getDisk() &&
           mounted->getDiskOffset() + mounted->rootOfs == v.rootOfs;
}

void TexFATAnalyser::CloseCurrVol() {
    if (!currVol_) {
        return;
    }
    currVol_->endOfs = scanDiskOfs_ - 1;
    if (currVol_->sequences.empty()) {
        retired_.push_back(std::move(currVol_));
        return;
    }
    Log(TLogLevel::INFO,
        "TExFATLostFileScanVisitor.CloseCurrVol: adding exFAT volume \"%s\" at %d to GUI",
        currVol_->getName(), currVol_->getDiskOffset());
    // Ownership passes to the engine below. foundVolumes keeps plain pointers for
    // finishFoundVolumes, so the engine must keep these volumes until ScanEnd is through.
    TExFATVolume* volume = currVol_.get();
    foundVolumes.push_back(volume);
    recovery_->addVolume(fsExFAT, std::move(currVol_));
    recovery_->fireRecoveryItemAdded(recovery_->getRootItem());
    if (OnItemFound) {
        OnItemFound(this, volume);
    }
}

void TexFATAnalyser::ScanEnd() {
    try {
        // The volume still open is closed first, or finishFoundVolumes would not see it.
        // setRestSectors is cleared after that because finishVolume copies it. An exception ends
        // the finishing of the remaining volumes, but the clearing below still runs.
        CloseCurrVol();
        retired_.clear();
        finishFoundVolumes();
    } catch (const std::exception& e) {
        Log(TLogLevel::ERROR, "TexFATAnalyser.scanEnd: EXCEPTION occured: %s",
            std::string(e.what()));
    }
    fatOffsets.clear();
    bootSectors.clear();
    setRestSectors.clear();
    scanning_ = false;
}

int32_t TexFATAnalyser::CalcClusterSize(const TExFATVolume& volume) {
    Log(TLogLevel::INFO,
        "TexFATAnalyser.CalcClusterSize: determining best clustersize via %d sequence offsets",
        static_cast<int64_t>(volume.sequences.size()));
    std::map<int64_t, uint32_t> histogram;
    for (size_t i = 1; i < volume.sequences.size(); ++i) {
        const int64_t diff = volume.sequences[i]->startOfs - volume.sequences[i - 1]->startOfs;
        if (diff > 0 && diff < (int64_t{1} << 31)) {
            ++histogram[diff];
        }
    }
    // The map is sorted, so its first gap is the smallest and its last the largest. Runs at 0,
    // 4096 and 12288 give the gaps 4096 and 8192, and 4096 is chosen; the largest is tried when
    // the smallest is no valid cluster size, and 32768 stays when neither is. The commonest gap is
    // noted but does not decide.
    modeCount = modeDiff = minDiff = minCount = maxDiff = maxCount = 0;
    for (const auto& [diff, count] : histogram) {
        if (count > modeCount) {
            modeCount = count;
            modeDiff = static_cast<uint32_t>(diff);
        }
        if (minCount == 0) {
            minDiff = static_cast<uint32_t>(diff);
            minCount = count;
        }
        maxDiff = static_cast<uint32_t>(diff);
        maxCount = count;
    }
    int32_t size = 32768;
    if (minCount > 0 && IsValidExFATClusterSize(minDiff)) {
        size = static_cast<int32_t>(minDiff);
        Log(TLogLevel::INFO, "using minimum difference between sequences for clustersize=%d", size);
    } else if (maxCount > 0 && IsValidExFATClusterSize(maxDiff)) {
        size = static_cast<int32_t>(maxDiff);
        Log(TLogLevel::INFO, "using histogram maximum for clustersize=%d", size);
    } else {
        Log(TLogLevel::INFO,
            "All detected clustersizes invalid. Using default value for clustersize=%d", size);
    }
    Log(TLogLevel::INFO,
        "TexFATAnalyser.CalcClusterSize: best-clustersize=%d ; min=%d, minCount=%d, max=%d; "
        "maxCount=%d",
        size, minDiff, minCount, maxDiff, maxCount);
    return size;
}

bool TexFATAnalyser::adaptVolumeToClusterSize(TExFATVolume& v, int64_t diskOfsOrig, int32_t probe) {
    TDisk* disk = v.getDisk();
    const int64_t diskSize = disk != nullptr ? disk->getSize() : 0;
    int64_t anyOfs = 0;
    int64_t anyClus = 0;
    // An anchor is needed: a structure whose place and cluster number are both known. The up-case
    // table comes first, then the bitmap, then the root, for which cluster 4 is assumed.
    if (v.upcaseOfs != 0 && v.upcaseClus != 0) {
        anyOfs = v.upcaseOfs - diskOfsOrig;
        anyClus = v.upcaseClus;
    } else if (v.bitmapOfs != 0 && v.bitmapClus != 0) {
        anyOfs = v.bitmapOfs - diskOfsOrig;
        anyClus = v.bitmapClus;
    } else if (v.rootOfs != 0) {
        anyOfs = v.rootOfs - diskOfsOrig;
        anyClus = 4;
    }
    if (anyOfs < 0 || anyOfs >= diskSize || anyClus < 2) {
        Log(TLogLevel::ERROR,
            "adaptVolumeToClusterSize: anyOfs=%d < diskOfsOrig=%d OR anyClus=%d < 2; "
            "probeClusterSize=%d => discarded",
            anyOfs, diskOfsOrig, anyClus, probe);
        return false;
    }
    // Clusters are numbered from 2, so the heap starts (cluster - 2) clusters before the anchor: a
    // table in cluster 3 at 1,052,672 with a probe of 4096 gives 1,048,576. Too large a probe puts
    // the start below 0 and is refused, with v not yet changed.
    const int64_t clusStartOfs = anyOfs - (anyClus - 2) * probe;
    Log(TLogLevel::INFO, "adaptVolumeToClusterSize: anyOfs=%d, anyClus=%d => clusStartOfs=%d",
        anyOfs, anyClus, clusStartOfs);
    if (clusStartOfs < 0) {
        Log(TLogLevel::ERROR, "adaptVolumeToClusterSize: clusStartOfs=%d < 0 ; probeClusterSize=%d",
            clusStartOfs, probe);
        return false;
    }
    TExFATSuperBlock& sb = *v.superBlock;
    // The superblock keeps the heap start in whole sectors, so the remainder goes into the disk
    // offset: 1,049,000 with 512-byte sectors is sector 2048 and 424 bytes. It is added to
    // diskOfsOrig, not to the current offset, so repeated probes do not add up.
    sb.clusterblockstart = clusStartOfs / sb.blocksizeLogical;
    const int64_t rest = clusStartOfs % sb.blocksizeLogical;
    v.setDiskOffset(diskOfsOrig + rest);
    if (rest != 0) {
        Log(TLogLevel::INFO, "adaptVolumeToClusterSize: changing diskOfs to block boundary=%d",
            v.getDiskOffset());
    }
    sb.setClusterSize(probe);
    v.setAllocBlockSize(static_cast<uint32_t>(probe));
    int64_t heap = diskSize;
    if (v.bitmapOfs != 0 && v.bitmapClus != 0 && v.bitmapSize != 0) {
        // The bitmap has one bit per cluster: 1000 bytes stand for 8000 clusters. Without one the
        // whole disk is assumed.
        heap = v.bitmapSize * 8 * probe;
    }
    sb.clustercount = heap / probe;
    // Without a boot sector the engine counts blocks from the heap's start
    // too, as for a mounted volume.
    v.setFirstAllocBlockOffset(sb.heapOffset(2));
    Log(TLogLevel::INFO, "clusterBlockStart=%d, clusCount=%d", sb.clusterblockstart,
        sb.clustercount);
    return true;
}

int32_t TexFATAnalyser::probeClusterSize(TExFATVolume& v, int64_t diskOfsOrig) {
    int64_t length = v.endOfs - v.getDiskOffset();
    if (length < 0 && v.getDisk() != nullptr) {
        length = v.getDisk()->getSize();
    }
    std::vector<int32_t> candidates;
    AddExFATClusterSizeCandidates(&candidates, length);
    std::unordered_set<int64_t> starts;
    for (const auto& s : v.sequences) {
        starts.insert(s->startOfs);
    }
    int32_t best = 0;
    int64_t bestHits = 0;
    Log(TLogLevel::INFO, "Cluster probing results:");
    for (int32_t probe : candidates) {
        // Each try that fits rewrites v's geometry, and v is left with the last of them, not the
        // best: finishVolume has to adapt it once more with the result.
        if (!adaptVolumeToClusterSize(v, diskOfsOrig, probe)) {
            continue;
        }
        int64_t hits = 0;
        for (const auto& s : v.sequences) {
            for (const TContainerInfo& c : s->containers) {
                // A hit is a folder whose first cluster, under this cluster size, lands exactly
                // where a run of entries begins.
                hits += starts.count(v.clusterDiskOffset(c.cluster)) != 0 ? 1 : 0;
            }
        }
        Log(TLogLevel::INFO, "clusSize=%d ; hits=%d", probe, hits);
        if (hits > bestHits) {
            bestHits = hits;
            best = probe;
        }
    }
    if (bestHits == 0) {
        best = CalcClusterSize(v);
        Log(TLogLevel::INFO, "Cluster probing failed. Using estimated bestClusterSize=%d", best);
    } else {
        Log(TLogLevel::INFO, "BestClusterSize=%d", best);
    }
    return best;
}

void TexFATAnalyser::finishFoundVolumes() {
    Log(TLogLevel::INFO, "TexFATAnalyser.finishFoundVolumes: processing %d volumes",
        static_cast<int64_t>(foundVolumes.size()));
    for (TExFATVolume* v : foundVolumes) {
        if (v != nullptr && !v->sequences.empty()) {
            finishVolume(*v);
        }
    }
}

void TexFATAnalyser::finishVolume(TExFATVolume& v) {
    Log(TLogLevel::INFO, "TexFATAnalyser.finishFoundVolumes: processing volume \"%s\", ofs=%d",
        v.getName(), v.getDiskOffset());
    Log(TLogLevel::INFO,
        "diskOfs=%d, status=%d, endOfs=%d, bitmapOfs=%d, upcaseOfs=%d, rootOfs=%d, labelOfs=%d",
        v.getDiskOffset(), static_cast<int64_t>(v.getFlags()), v.endOfs, v.bitmapOfs, v.upcaseOfs,
        v.rootOfs, v.labelOfs);
    // Kept because adaptVolumeToClusterSize moves the volume's offset while the anchors stay
    // measured from this one.
    const int64_t diskOfsOrig = v.getDiskOffset();
    v.setRestSectors = setRestSectors;
    int32_t size = 0;
    bool confirmed = false;
    auto* mounted = dynamic_cast<TExFATVolume*>(recovery_->getAnalyseVolume());
    // The geometry is taken from the first source that has one: the mounted volume, a boot sector,
    // the distance between bitmap and up-case table, and last probing.
    const bool adopted = isMountedRoot(v);
    if (adopted) {
        // The root found is the mounted volume's: its boot sector knows the
        // geometry and where the FAT lies, which the found structures only
        // guess.
        Log(TLogLevel::INFO, "volume \"%s\" is the mounted volume: its geometry is taken",
            v.getName());
        *v.superBlock = *mounted->superBlock;
        v.setDiskOffset(mounted->getDiskOffset());
        v.setAllocBlockSize(v.superBlock->clustersize);
        // Its bitmap too: deleted files pass over the clusters in use.
        v.bitmap = mounted->bitmap;
        v.bitmapClus = mounted->bitmapClus;
        v.bitmapOfs = mounted->bitmapOfs;
        v.bitmapSize = mounted->bitmapSize;
    }
    bool bootSectorAgrees = false;
    const bool fromBootSector = !adopted && takeBootSectorGeometry(v, bootSectorAgrees);
    confirmed = adopted || fromBootSector;
    if (!confirmed && v.upcaseClus != 0 && v.bitmapClus != 0 && v.upcaseClus != v.bitmapClus) {
        // Distance in bytes over distance in clusters: a bitmap in cluster 2 at 1,048,576 and a
        // table in cluster 3 at 1,081,344 give 32,768. A result that is no valid size falls back
        // to probing.
        const int64_t guess = std::llabs(v.upcaseOfs - v.bitmapOfs) /
                              std::llabs(static_cast<int64_t>(v.upcaseClus) - v.bitmapClus);
        size = IsValidExFATClusterSize(guess) ? static_cast<int32_t>(guess) : 0;
        // Two structures whose own cluster numbers agree with their places.
        confirmed = size != 0;
    }
    if (!adopted && !fromBootSector) {
        if (size == 0) {
            size = probeClusterSize(v, diskOfsOrig);
        }
        Log(TLogLevel::INFO, "Setting bestClusterSize=%d", size);
        if (adaptVolumeToClusterSize(v, diskOfsOrig, size)) {
            // A guess holds only where folders found lie where it puts them.
            confirmed = confirmed || folderHits(v, *v.superBlock, v.getDiskOffset()) > 0;
        } else {
            // The volume keeps a geometry nothing found anchors (the last
            // size tried, or none): folders that fit it fit by chance.
            Log(TLogLevel::WARNING, "Setting bestClusterSize=%d failed!", size);
            confirmed = false;
        }
    }
    v.geometryConfirmed = confirmed;
    if (!confirmed) {
        Log(TLogLevel::WARNING,
            "volume \"%s\": no boot sector fits it and no folder found confirms the guessed "
            "cluster size and heap position: its files are listed, not read",
            v.getName());
    }
    TExFATSuperBlock& sb = *v.superBlock;
    auto* root = dynamic_cast<TExFATVolumeItem*>(v.getRootItem());
    if (fromBootSector && v.rootOfs == 0) {
        // No root directory was found: the boot sector names its cluster.
        if (root != nullptr) {
            root->cluster = static_cast<uint32_t>(sb.rootdircluster);
        }
    } else if (root == nullptr || v.rootOfs < v.getDiskOffset()) {
        Log(TLogLevel::ERROR, "rootOfs=%d < diskOfs=%d !", v.rootOfs, v.getDiskOffset());
    } else {
        // Bytes to sectors, less the heap's start, to clusters, then 2 for the first number: a
        // root 1,310,720 bytes into the volume with blockbits 9 is sector 2560; with the heap at
        // sector 2048 and 64 sectors a cluster that is cluster 10.
        const int64_t cluster =
            (((v.rootOfs - v.getDiskOffset()) >> sb.blockbits) - sb.clusterblockstart) >>
            sb.blocksperclusterbits;
        root->cluster = static_cast<uint32_t>(cluster + 2);
        sb.rootdircluster = cluster + 2;
        Log(TLogLevel::INFO, "Root cluster=%d, rootOfs=%d, diskOfs=%d", sb.rootdircluster,
            v.rootOfs, v.getDiskOffset());
    }
    Log(TLogLevel::INFO, "Sorting/marking %d sequences", static_cast<int64_t>(v.sequences.size()));
    // Every cluster known to be a found folder's: its first, and the
    // clusters after it that its length covers, one after another or along
    // the FAT. A run found there is read when the folder is opened.
    std::unordered_set<int64_t> folderStarts;
    const int64_t cs = std::max<int64_t>(sb.clustersize, 1);
    // With the FAT known the root is read along its own clusters, as a mount
    // reads it: they need not follow one another, and an entry set may cross
    // from one into the next. The runs found in them are the root's.
    const bool rootAlongClusters =
        confirmed && sb.fatcount != 0 && root != nullptr && v.clusterInHeap(root->cluster);
    if (rootAlongClusters) {
        // These clusters count as a folder's, so the runs in them are passed over further down and
        // the root's entries are not added twice.
        for (const uint32_t c : root->addChildrenAlongClusters()) {
            folderStarts.insert(v.clusterDiskOffset(c));
        }
    }
    for (const auto& s : v.sequences) {
        for (const TContainerInfo& c : s->containers) {
            folderStarts.insert(v.clusterDiskOffset(c.cluster));
            // Rounded up to whole clusters: 70,000 bytes at 32,768 a cluster are 3. The limits on
            // length and count keep a damaged length from making the loop run on.
            const int64_t clusters = std::min<int64_t>(
                (std::min(c.dataLength, ExFATMaxDirectorySize) + cs - 1) / cs, sb.clustercount);
            int64_t cluster = c.cluster;
            for (int64_t i = 1; i < clusters; ++i) {
                if (c.contiguous) {
                    ++cluster;
                } else if (sb.fatcount != 0) {
                    const uint32_t next = v.getNextFatCluster(static_cast<uint32_t>(cluster));
                    if (next < 2 || next >= 0xFFFFFFF7) {
                        break;
                    }
                    cluster = next;
                } else {
                    // Without a FAT a fragmented folder is known by its first cluster alone.
                    break;
                }
                // An offset already in the set ends the walk too, which stops a chain that loops
                // back on itself.
                if (!v.clusterInHeap(cluster) ||
                    !folderStarts.insert(v.clusterDiskOffset(cluster)).second) {
                    break;
                }
            }
        }
    }
    // A run may begin a few entries into its cluster (after the name
    // entries of a set that began in the folder's cluster before).
    const int64_t heap = v.clusterDiskOffset(2);
    for (const auto& s : v.sequences) {
        const int64_t inHeap = s->startOfs - heap;
        // Rounds a run down to its cluster: with the heap at 1,048,576 and 32,768-byte clusters, a
        // run at 1,081,440 belongs to the cluster at 1,081,344. Before the heap there are no
        // clusters, so the run's own start is used.
        const int64_t clusterStart = inHeap < 0 ? s->startOfs : heap + inHeap - inHeap % cs;
        if (folderStarts.count(s->startOfs) != 0 || folderStarts.count(clusterStart) != 0) {
            s->flags |= TDirEntriesSeq::FlagFolderContents;
        }
    }
    checkGeometry(v);
    if (fromBootSector && !bootSectorAgrees) {
        // Folders found where a boot sector puts them are no proof when its
        // own FAT and root lie elsewhere: a few may fit by chance, and the
        // files of the others, read through the same geometry, are no surer.
        Log(TLogLevel::WARNING,
            "volume \"%s\": the boot sector whose geometry it takes has neither its FAT nor its "
            "root directory where it says: its files are read from a guessed place and named",
            v.getName());
        for (const auto& s : v.sequences) {
            s->flags |= TDirEntriesSeq::FlagPlaceDoubted;
        }
    }
    if (root != nullptr) {
        for (const auto& s : v.sequences) {
            const uint32_t rootDoubted =
                TDirEntriesSeq::FlagRoot | TDirEntriesSeq::FlagPlaceDoubted;
            root->placeGuessed = root->placeGuessed || (s->flags & rootDoubted) == rootDoubted;
        }
    }
    Log(TLogLevel::INFO, "Adding root volume items in %d sequences",
        static_cast<int64_t>(v.sequences.size()));
    // The items' disk offsets from here on are the adapted volume's.
    for (size_t i = 0; i < v.sequences.size(); ++i) {
        TDirEntriesSeq& s = *v.sequences[i];
        if (i % 512 == 0) {
            Log(TLogLevel::INFO, "checking exFAT sequence %d/%d", static_cast<int64_t>(i),
                static_cast<int64_t>(v.sequences.size()));
        }
        // A folder's contents are read when that folder is opened; adding them here would list
        // them twice.
        if ((s.flags & TDirEntriesSeq::FlagFolderContents) != 0 || root == nullptr) {
            continue;
        }
        s.flags |= TDirEntriesSeq::FlagPlaced;
        if ((s.flags & TDirEntriesSeq::FlagRoot) != 0) {
            if (!rootAlongClusters) {
                root->addChildrenFromSequence(s, 0);
            }
            continue;
        }
        // Made with the first orphaned run, so a volume without one shows no such folder.
        if (v.orphanedFolders == nullptr) {
            auto folder = std::make_unique<TExFATVolumeItem>(
                recovery_->translate("OrphanedFolders"), true, 0, 0, &v);
            folder->setStatus(DELETED, true);
            v.orphanedFolders = root->addNewChild(std::move(folder));
            if (v.orphanedFolders == nullptr) {
                continue;
            }
        }
        v.orphanedFolders->addChildrenFromSequence(s, LOST);
    }
    // Comes after all runs are in, since equal names can come from different runs.
    if (root != nullptr) {
        root->makeLoadedChildNamesUnique();
    }
    if (v.orphanedFolders != nullptr) {
        v.orphanedFolders->makeLoadedChildNamesUnique();
    }
    Log(TLogLevel::INFO, "----volume finished----");
}

// ---- Registration ---------------------------------------------------------------------

void registerExFATFileSystem() {
    // Each call makes a new object. An analyser keeps its scan's state in its members, so two
    // engines must not share one.
    registerVolumeFactory(fsExFAT, [](TDisk* disk, TGeneralParams* params) {
        return std::unique_ptr<TVolume>(std::make_unique<TExFATVolume>(disk, params));
    });
    registerAnalyserFactory(fsExFAT, [](TRecovery* engine) {
        return std::unique_ptr<TAbstractAnalyser>(std::make_unique<TexFATAnalyser>(engine));
    });
}

}  // namespace kv

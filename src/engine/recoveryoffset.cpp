// Scan preparations: the block-offset detection with its signature table,
// and the quick-scan list of the areas no partition covers.
#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "disks/disks.h"
#include "engine/recovery.h"
#include "foundation/byteorder.h"

namespace kv {

namespace {

constexpr uint32_t kDetectBufferBytes = 2097152;
constexpr int64_t kMinDetectBlocks = 100000;
// The ext2/3 superblock and the HFS+ volume header lie this far into their
// volume.
constexpr uint32_t kSuperblockOffset = 1024;

// A window of the read buffer: every test asks for the bytes it reads, and a
// test whose bytes lie beyond the buffer does not match.
struct TProbe {
    const uint8_t* data;
    size_t size;
    size_t p;
    bool has(size_t offset, size_t count) const { return p + offset + count <= size; }
    const uint8_t* at(size_t offset) const { return data + p + offset; }
    bool bytesAre(size_t offset, const char* text, size_t count) const {
        return has(offset, count) && std::memcmp(at(offset), text, count) == 0;
    }
};

enum class TSignatureHit { none, itemStart, ntfsBoot, fatBoot, hfsHeader, ext2Superblock };

TSignatureHit testSignatures(const TProbe& probe, TFileSystemSet fileSystems) {
    // Most positions hold none of the first bytes and no ext2 magic: they are
    // passed over after two byte compares.
    const uint8_t first = probe.data[probe.p];
    const bool ext2Candidate = probe.has(0x4C, 4) && probe.at(0x38)[0] == 0x53;
    if (first != 'I' && first != 'F' && first != 0xEB && first != 'H' && first != 0xFF &&
        !ext2Candidate) {
        return TSignatureHit::none;
    }
    const bool ntfs = (fileSystems & fileSystemBit(fsNTFS)) != 0;
    if (ntfs && (probe.bytesAre(0, "INDX", 4) || probe.bytesAre(0, "FILE", 4))) {
        return TSignatureHit::itemStart;
    }
    if (first == 0xEB && probe.has(0x1FE, 2) && probe.at(0x1FE)[0] == 0x55 &&
        probe.at(0x1FE)[1] == 0xAA) {
        const uint8_t second = probe.at(1)[0];
        if (ntfs && second == 0x52 && probe.bytesAre(3, "NTFS", 4)) {
            return TSignatureHit::ntfsBoot;
        }
        if ((fileSystems & fileSystemBit(fsFAT)) != 0 && second == 0x58 &&
            (probe.bytesAre(3, "MSDOS", 5) || probe.bytesAre(3, "MSWIN", 5))) {
            return TSignatureHit::fatBoot;
        }
    }
    if (first == 'H' && (fileSystems & fileSystemBit(fsHFS)) != 0 && probe.has(0x28, 4)) {
        const uint8_t second = probe.at(1)[0];
        const uint32_t blockSize = GetBE32(probe.at(0x28));
        // A block size of 0 is no volume header; "H+" followed by zeros is
        // common in any text.
        if ((second == '+' || second == 'X') && blockSize != 0 && blockSize % 512 == 0) {
            return TSignatureHit::hfsHeader;
        }
    }
    if (ext2Candidate && (fileSystems & fileSystemBit(fsEXT2)) != 0 &&
        GetLE16(probe.at(0x38)) == 0xEF53 && GetLE32(probe.at(0x4C)) == 1) {
        return TSignatureHit::ext2Superblock;
    }
    if (first == 0xFF && probe.has(0, 3) && probe.at(1)[0] == 0xD8 && probe.at(2)[0] == 0xFF) {
        return TSignatureHit::itemStart;
    }
    return TSignatureHit::none;
}

// Cached data read before an offset change shows the old geometry.
void invalidateIfCached(TDisk* disk) {
    if (auto* cached = dynamic_cast<TCachedDisk*>(disk)) {
        cached->invalidate();
    }
}

}  // namespace

void TRecovery::blockOffsetDetection(TDisk* disk) {
    if (disk == nullptr) {
        return;
    }
    TDisk* wrapped = disk->filteredDisk();
    auto setOffset = [&](uint32_t offset) {
        disk->setPhysicalBlockOfs(offset);
        if (wrapped != nullptr) {
            wrapped->setPhysicalBlockOfs(offset);
        }
        invalidateIfCached(disk);
        invalidateIfCached(wrapped);
        if (FDisk && FDisk.get() != disk && FDisk->filteredDisk() == disk) {
            FDisk->invalidate();
        }
    };

    Log(TLogLevel::INFO, "aDisk.physicalBlockOfs=%d", disk->physicalBlockOfs());
    const uint32_t oldOfs = disk->physicalBlockOfs();
    setOffset(0);

    const uint32_t blockSize = disk->getBlockSize();
    const auto blockCount = static_cast<int64_t>(disk->getBlockCount());
    const int64_t detectBlkCnt =
        std::min(std::max(blockCount / 1000, kMinDetectBlocks), blockCount);
    Log(TLogLevel::INFO, "ofs detection: detectBlkCnt=%d.", detectBlkCnt);
    // Each examined block needs the next one in the buffer (a boot sector's
    // signature lies 510 bytes after its start), so a buffer holds at least
    // two blocks.
    uint32_t blocksPerBuf = blockSize ? kDetectBufferBytes / blockSize : 0;
    // No larger than the blocks examined: a small disk needs no 2 MiB buffer.
    blocksPerBuf = static_cast<uint32_t>(std::min<int64_t>(blocksPerBuf, detectBlkCnt));
    blocksPerBuf = std::max<uint32_t>(blocksPerBuf, 2);
    const size_t bufSize = static_cast<size_t>(blocksPerBuf) * blockSize;
    Log(TLogLevel::INFO, "ofs detection: blkSize=%d, BufSize=%d", blockSize,
        static_cast<int64_t>(bufSize));
    // The engine's working buffer, free while a scan starts, unless blocks
    // above 2 MiB need more: no buffer per scan. Every read fills the blocks
    // it was asked for (zeros where unreadable), and no test looks past the
    // blocks read.
    const bool ownBuffer = bufSize > static_cast<size_t>(FWorkingBufSize);
    std::vector<uint8_t> buffer(ownBuffer ? bufSize : 0);
    uint8_t* const data = ownBuffer ? buffer.data() : workingBuf.get();
    std::vector<uint32_t> hits(blockSize, 0);

    int64_t pos = 0;
    int64_t blocksLeft = 0;
    int64_t index = 0;
    int64_t bestOfs = -1;
    size_t valid = 0;
    while (pos < detectBlkCnt - 1 && bestOfs == -1) {
        if (blocksLeft <= 1) {
            // The block not examined yet (the last of the previous buffer)
            // starts the next one; no block is examined twice.
            const auto n =
                static_cast<uint32_t>(std::min<int64_t>(blocksPerBuf, detectBlkCnt - pos));
            // Unreadable blocks come back as zeros, which match nothing.
            disk->readBlocks(n, data, static_cast<uint64_t>(pos));
            blocksLeft = n;
            index = 0;
            valid = static_cast<size_t>(n) * blockSize;
            if (blocksLeft == 0) {
                break;
            }
        }
        for (uint32_t ofs = 0; ofs < blockSize && bestOfs == -1; ++ofs) {
            const TProbe probe{data, valid, static_cast<size_t>(index) * blockSize + ofs};
            const TSignatureHit hit = testSignatures(probe, FFileSystems);
            switch (hit) {
                case TSignatureHit::none:
                    break;
                case TSignatureHit::ntfsBoot:
                    Log(TLogLevel::INFO,
                        "NTFS bootsector at scanBlk=%d, ofs=%d found. Stopping detection.", pos,
                        ofs);
                    bestOfs = ofs;
                    break;
                case TSignatureHit::fatBoot:
                    Log(TLogLevel::INFO,
                        "FAT bootsector at scanBlk=%d, ofs=%d found. Stopping detection.", pos,
                        ofs);
                    bestOfs = ofs;
                    break;
                case TSignatureHit::hfsHeader:
                case TSignatureHit::ext2Superblock:
                    if (hit == TSignatureHit::hfsHeader) {
                        Log(TLogLevel::INFO,
                            "HFS Volume header at scanBlk=%d, ofs=%d found. Stopping detection.",
                            pos, ofs);
                    } else {
                        Log(TLogLevel::INFO,
                            "EXT2/3 superblock found at scanBlk=%d, ofs=%d found. Stopping "
                            "detection.",
                            pos, ofs);
                    }
                    // The structure lies 1024 bytes into its volume: on disks
                    // with blocks above 1024 bytes the volume starts that far
                    // before it.
                    bestOfs = (ofs + blockSize - kSuperblockOffset % blockSize) % blockSize;
                    break;
                case TSignatureHit::itemStart: {
                    Log(TLogLevel::DEBUG, "item found at scanBlk=%d. ofs=%d", pos, ofs);
                    ++hits[ofs];
                    if (pos > detectBlkCnt / 3) {
                        int64_t sum = 0;
                        int64_t number = 0;
                        for (uint32_t other = 0; other < blockSize; ++other) {
                            if (other != ofs && hits[other] > 0) {
                                sum += hits[other];
                                ++number;
                            }
                        }
                        const int64_t average = sum / std::max<int64_t>(number, 1);
                        if (static_cast<int64_t>(hits[ofs]) >= 2 * average) {
                            bestOfs = ofs;
                            Log(TLogLevel::INFO,
                                "Bestofs=%d. HitsAtBlockOfs[Bestofs]=%d, AverageHits=%d. Breaking.",
                                bestOfs, hits[ofs], average);
                        }
                    }
                    break;
                }
            }
        }
        if (bestOfs == -1) {
            if (!fireProgressEvent(false, -1.0)) {
                FCancelled = true;
                break;
            }
            ++pos;
            ++index;
            --blocksLeft;
        }
    }
    buffer.clear();
    buffer.shrink_to_fit();
    Log(TLogLevel::REPORT,
        "Block offset detection result: stopped at scanBlk=%d. Bestofs=%d will be used for the "
        "main scan.",
        pos, bestOfs);
    if (bestOfs >= 0) {
        setOffset(static_cast<uint32_t>(bestOfs));
    } else {
        Log(TLogLevel::INFO, "using old physicalofs=%d for the main scan.", oldOfs);
        setOffset(oldOfs);
    }
    Log(TLogLevel::INFO, "ofs hits statistics:");
    for (uint32_t ofs = 0; ofs < blockSize; ++ofs) {
        if (hits[ofs] > 0) {
            Log(TLogLevel::INFO, "Offset=%d, hits=%d", ofs, hits[ofs]);
        }
    }
}

// ---- Quick-scan list -------------------------------------------------------------------

void TRecovery::createQuickScanList(TDisk* disk, std::vector<TScanRange>& list) {
    list.clear();
    if (disk == nullptr) {
        return;
    }
    Log(TLogLevel::INFO, "creating quickscan list");
    // A sorted copy: the disk's own list may be walked by the main thread
    // while the scan runs.
    std::vector<TDisk*> entries;
    const int count = disk->getPartitionCount();
    for (int i = 0; i < count; ++i) {
        entries.push_back(disk->getPartition(i));
    }
    auto firstBlockOf = [](const TDisk* d) {
        const auto* p = dynamic_cast<const TPartition*>(d);
        return p ? p->firstBlock : std::numeric_limits<int64_t>::min();
    };
    std::stable_sort(entries.begin(), entries.end(), [&](const TDisk* a, const TDisk* b) {
        return firstBlockOf(a) < firstBlockOf(b);
    });
    for (size_t i = 0; i < entries.size(); ++i) {
        if (const auto* p = dynamic_cast<const TPartition*>(entries[i])) {
            Log(TLogLevel::INFO, "partition no %2d- block %12d to %12d", static_cast<int64_t>(i),
                p->firstBlock, p->lastBlock);
        } else {
            Log(TLogLevel::INFO, "partition no %2d- is not of TPartition type!",
                static_cast<int64_t>(i));
        }
    }

    const int64_t chunk = kDetectBufferBytes / std::max<uint32_t>(disk->getBlockSize(), 1);
    int64_t prevLast = -1;
    auto addRange = [&](int64_t first, int64_t last) {
        list.push_back({first, last});
        Log(TLogLevel::INFO, "=> scanning block %d to %d", first, last);
    };
    for (size_t i = 0; i <= entries.size(); ++i) {
        int64_t start = 0;
        int64_t last = 0;
        if (i < entries.size()) {
            const auto* p = dynamic_cast<const TPartition*>(entries[i]);
            if (p == nullptr) {
                continue;
            }
            start = p->firstBlock;
            last = p->lastBlock;
        } else {
            start = static_cast<int64_t>(disk->getBlockCount());
            last = start + 50;
        }
        if (start < last && start > prevLast) {
            const int64_t gap = start - prevLast - 1;
            if (gap > 0) {
                if (gap <= 2 * chunk) {
                    Log(TLogLevel::INFO, "Small empty area exists from block %d to %d",
                        prevLast + 1, start - 1);
                    addRange(prevLast + 1, prevLast + gap);
                } else {
                    Log(TLogLevel::INFO, "Wide empty area exists from block %d to %d", prevLast + 1,
                        start - 1);
                    addRange(prevLast + 1, prevLast + chunk);
                    addRange(start - chunk, start - 1);
                }
            }
        }
        prevLast = last;
    }
    Log(TLogLevel::INFO, "creating quickscan list- done");
}

}  // namespace kv

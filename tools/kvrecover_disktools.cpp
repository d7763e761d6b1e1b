#include "kvrecover_disktools.h"

#include <array>
#include <functional>
#include <iostream>

#include "disks/disks.h"
#include "engine/recovery.h"
#include "engine/recoverydiags.h"
#include "foundation/format.h"
#include "kvrecover_listener.h"
#include "kvrecover_media.h"

namespace kvtool {
namespace {

bool writesToDisk(TTool tool) {
    return tool == TTool::restoreImage || tool == TTool::copyDisk || tool == TTool::refreshDisk ||
           tool == TTool::wipeDisk;
}

const char* toolName(TTool tool) {
    switch (tool) {
        case TTool::makeImage:
            return "make-image";
        case TTool::restoreImage:
            return "restore-image";
        case TTool::copyDisk:
            return "copy";
        case TTool::refreshDisk:
            return "refresh";
        case TTool::wipeDisk:
            return "wipe-disk";
        case TTool::diagnose:
            return "diagnose";
        case TTool::none:
            break;
    }
    return "none";
}

// Runs one engine operation to its end and prints its result line.
int runEngineTool(const TOptions& options, kv::TDisk& disk,
                  const std::function<kv::TRecoveryThread*(kv::TRecovery&)>& start) {
    TDriverListener listener(options.progress);
    kv::TRecovery engine;
    engine.setListener(&listener);
    listener.begin();
    const bool started = start(engine) != nullptr;
    if (started) {
        listener.wait(engine);
    }
    listener.endProgressLine();
    const bool ok = started && listener.lastSucceeded() && !engine.isCancelled();
    std::cout << kv::Format("kvrecover: tool=%s disk=%s result=%s bytes=%d disk_errors=%d",
                            std::string(toolName(options.tool)), disk.getName(),
                            std::string(ok ? "success" : "failed"), disk.getSize(),
                            disk.getErrorCounter())
              << std::endl;
    return ok ? 0 : 1;
}

int diagnose(const TOptions& options, kv::TDisk& disk) {
    kv::TRecoveryDiags diags;
    TDriverListener listener(options.progress);
    diags.setDisk(&disk);
    // The partition tables are told once, before the scan classifies every
    // block (those blocks among them).
    int64_t tableBlocks = 0;
    diags.OnBlockInfo = [&tableBlocks](kv::TRecoveryDiags*, kv::TDiskBlockKind kind, int64_t) {
        tableBlocks += kind == kv::dbkPartitionTable ? 1 : 0;
    };
    diags.automount();
    std::array<int64_t, kv::DiskBlockKindCount> counts{};
    diags.OnBlockInfo = [&counts](kv::TRecoveryDiags*, kv::TDiskBlockKind kind, int64_t) {
        if (kind >= 0 && kind < kv::DiskBlockKindCount) {
            ++counts[kind];
        }
    };
    diags.OnProgress = [&listener](kv::TRecoveryDiags*, int32_t, int64_t block, int64_t count) {
        listener.RecoveryProgress(count > 0 ? 100.0 * static_cast<double>(block) / count : 0.0);
    };
    diags.startScan();
    listener.endProgressLine();
    const bool finished = diags.isFinished();
    std::cout << kv::Format(
                     "kvrecover: tool=diagnose disk=%s result=%s blocks=%d block_size=%d "
                     "used=%d free=%d metadata=%d bad=%d unknown=%d partition_table=%d",
                     disk.getName(), std::string(finished ? "success" : "failed"),
                     disk.getBlockCount(), disk.getBlockSize(), counts[kv::dbkUsed],
                     counts[kv::dbkFree], counts[kv::dbkMetadata], counts[kv::dbkBad],
                     counts[kv::dbkUnknown], tableBlocks)
              << std::endl;
    if (const kv::TBadBlockMan* bad = disk.badBlocks()) {
        for (int i = 0; i < bad->getCount(); ++i) {
            const kv::TBadBlockEntry* entry = bad->getEntry(i);
            std::cout << kv::Format("kvrecover: bad_blocks first=%d last=%d", entry->fromBlock,
                                    entry->toBlock)
                      << "\n";
        }
    }
    return finished ? 0 : 1;
}

}  // namespace

int RunDiskTool(kv::TDisk& disk, TMedia& media, const TOptions& options) {
    if (writesToDisk(options.tool) && !options.confirmed) {
        std::cerr << "kvrecover: --" << toolName(options.tool) << " overwrites "
                  << (options.tool == TTool::copyDisk ? options.toolTarget : options.medium)
                  << "; add --yes to confirm\n";
        return 1;
    }
    kv::TDisk* written = &disk;
    std::string problem;
    if (options.tool == TTool::copyDisk) {
        written = media.open(options.toolTarget, problem);
        if (written == nullptr) {
            std::cerr << "kvrecover: " << problem << "\n";
            return 1;
        }
    }
    if (writesToDisk(options.tool) && !media.isBlockDevice(written)) {
        std::cerr << "kvrecover: " << (options.tool == TTool::copyDisk ? options.toolTarget : options.medium)
                  << " is an image file; the tools that write work on block devices (attach an "
                     "image with losetup to write to it)\n";
        return 1;
    }
    // The engine states its refusals (a mounted disk, the system disk, an
    // image stored on the disk) only in the log.
    ShowErrorLogLines();
    switch (options.tool) {
        case TTool::makeImage:
            return runEngineTool(options, disk, [&](kv::TRecovery& engine) {
                return engine.startCreateImageFile(&disk, options.toolTarget);
            });
        case TTool::restoreImage:
            return runEngineTool(options, disk, [&](kv::TRecovery& engine) {
                return engine.startRestoreImageFile(&disk, options.toolTarget);
            });
        case TTool::copyDisk:
            return runEngineTool(options, disk, [&](kv::TRecovery& engine) {
                return engine.startCopyDisk(&disk, written);
            });
        case TTool::refreshDisk:
            return runEngineTool(options, disk, [&](kv::TRecovery& engine) {
                return engine.startRefreshDisk(&disk);
            });
        case TTool::wipeDisk:
            return runEngineTool(options, disk,
                                 [&](kv::TRecovery& engine) { return engine.startWipeDisk(&disk); });
        case TTool::diagnose:
            return diagnose(options, disk);
        case TTool::none:
            break;
    }
    return 1;
}

}  // namespace kvtool

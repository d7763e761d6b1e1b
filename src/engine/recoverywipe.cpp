// The engine's wipe of selected items: the pattern, the count before it, the
// wipe report and its per-item lines, and the wipe thread; and the wipe of
// a whole disk with zeros.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>

#include "disks/disks.h"
#include "engine/diskchunks.h"
#include "engine/disktools.h"
#include "engine/recovery.h"
#include "engine/recoverythreads.h"
#include "engine/usedblocks.h"
#include "engine/volumes.h"
#include "foundation/datetimeext.h"
#include "foundation/format.h"
#include "foundation/textreader.h"

namespace kv {

namespace {

// Indexed by WipeMethod, so the order here is the numbering of the methods. doWipe forces the
// value into 0 to 2 before the report reads this table; a further method needs an entry here and a
// wider check there.
const char* const WipeMethodKeys[] = {"wipe_methodzerowrite", "wipe_methodrandomnumbers",
                                      "wipe_methodtogglebits"};

// The current local time in the given strftime layout.
std::string localTimeText(const char* layout) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // The layouts used here give 19 characters, well inside the 64; a layout whose text does not
    // fit makes strftime return 0 and leaves the buffer's contents unspecified.
    char text[64] = {};
    std::strftime(text, sizeof(text), layout, &local);
    return text;
}

void wipeItemsSharingMounts(TVolumeItemList& items, TWipeParams& params, TVolume* live) {
    // The partitions a carved file may lie in are mounted once for the run
    // and let go before the disk is flushed. The volume the engine has open
    // holds live files whatever a found volume's map says.
    TUsedRangeCheck usedRanges;
    usedRanges.setLiveVolume(live);
    params.UsedRanges = &usedRanges;
    // Declared after usedRanges, so it is destroyed first: params drops its pointer before the
    // object it points to goes, also when wipeItems throws.
    struct TRelease {
        TWipeParams& params;
        ~TRelease() { params.UsedRanges = nullptr; }
    } release{params};
    items.wipeItems(params);
}

}  // namespace

// Looks up the translated text for key and fills in args. The lookup stands outside the try, so
// only a failure to format falls back to the bare text.
template <typename... A>
std::string TRecovery::reportText(const std::string& key, const A&... args) {
    const std::string text = translate(key);
    try {
        return Format(text, args...);
    } catch (const std::exception&) {
        // A translation that does not fit its arguments must not cost the
        // report: the text stands alone then.
        return text;
    }
}

TRecoveryThread* TRecovery::startWipe(const TVolumeItemList& items) {
    // The list is captured by reference, not copied: the caller's list must still exist whenever
    // the lambda runs.
    return startRecoveryThread([this, &items] { return TWipeRecoveryThread::create(this, items); });
}

// Runs a wipe of items in a fixed order: set up the parameters, count the items, open the report,
// wipe, flush the disk, close the report. Without an analysed volume it does nothing.
// ProcessedFiles and ProcessedBytes are set only at the end, so an early return leaves their
// former values.
void TRecovery::doWipe(TVolumeItemList& items) {
    Log(TLogLevel::DEBUG, "doWipe");
    FCancelled = false;
    TVolume* volume = AnalyseVolume.get();
    if (volume == nullptr) {
        return;
    }
    TWipeParams& params = *FWipeParams;
    params.reset();
    wireProgressEvents(params);
    params.OnItemDone = [this](TBaseObject* s, TGeneralParams* p) { onItemDone(s, p); };
    params.Options = FOptions;
    // Any other number becomes method 2, for example 7 or -1. This has to come before
    // preparePattern and before the report head, which uses the number as an array index.
    if (params.WipeMethod < 0 || params.WipeMethod > 2) {
        params.WipeMethod = 2;
    }
    params.preparePattern();

    fireProgress(-1.0);
    FCancelled = false;
    FCalcParams->reset();
    items.calcOverallSize(*FCalcParams);
    // A cancel during the count ends the call before the report is begun and before any item is
    // handed to wipeItems.
    if (FCalcParams->Cancelled) {
        return;
    }
    // The shift by 20 divides by 1,048,576 and drops the rest: 1,500,000 bytes are logged as 1 MB.
    Log(TLogLevel::DEBUG, "overallsize = %d bytes / %d MB; overAllCount=%d files",
        FCalcParams->TotalBytes, FCalcParams->TotalBytes >> 20, FCalcParams->FileCount);

    // Must be declared before the release guard below: locals are destroyed in reverse order, so
    // params.ReportWriter is nulled first and the writer destroyed after it.
    std::unique_ptr<TTextReaderWriter> writer;
    if (params.CreateReport && params.ReportStream != nullptr) {
        params.ReportDate = localTimeText("%m-%d-%Y %H-%M-%S");
        writer = std::make_unique<TTextReaderWriter>(*params.ReportStream);
        params.ReportWriter = writer.get();
        writeWipeReportHead(params, *volume);
    }
    // The writer goes with this call however it ends; no line may reach it
    // after that.
    struct TWriterRelease {
        TWipeParams& params;
        ~TWriterRelease() { params.ReportWriter = nullptr; }
    } release{params};

    wipeItemsSharingMounts(items, params, volume);
    // Merged before the report's tail is written, since the tail reads FCancelled to decide on its
    // cancel line.
    FCancelled = FCancelled || params.Cancelled;

    if (TDisk* disk = volume->getDisk()) {
        Log(TLogLevel::INFO, "AnalyseVolume.Disk.finishWriteOperation - remounting OS volume");
        disk->flush();
    }
    if (params.ReportWriter != nullptr) {
        writeWipeReportTail(params);
    }
    ProcessedFiles = params.ProcessedFiles;
    ProcessedBytes = params.ProcessedBytes;
}

// Needs a non-null ReportWriter and a WipeMethod of 0 to 2; doWipe sees to both before the call.
void TRecovery::writeWipeReportHead(TWipeParams& params, TVolume& volume) {
    TTextReaderWriter& w = *params.ReportWriter;
    w.WriteLine(params.ReportHeader);
    w.WriteLine("");
    w.WriteLine(reportText("wipe_volume", volume.getName()));
    w.WriteLine(reportText("wipe_deletiondate", localTimeText("%m/%d/%Y %H:%M:%S")));
    w.WriteLine("");
    w.WriteLine(reportText("wipe_method", translate(WipeMethodKeys[params.WipeMethod])));
    // What no overwrite can promise on some media belongs with the method.
    w.WriteLine(translate("wipe_oslimits"));
    w.WriteLine("");
    w.WriteLine("");
}

void TRecovery::writeWipeReportTail(TWipeParams& params) {
    TTextReaderWriter& w = *params.ReportWriter;
    w.WriteLine("");
    if (FCancelled) {
        w.WriteLine(translate("reportcancel"));
    }
    w.WriteLine("");
    w.WriteLine(reportText("wipe_totalbytesprocessed", params.ProcessedBytes));
    w.WriteLine(reportText("wipe_totalitemsprocessed", params.ProcessedFiles));
    w.WriteLine(reportText("wipe_totaldata", params.BytesOverwritten, params.BlocksKept));
    w.WriteLine("");
    w.WriteLine(translate("wipe_deleteditems"));
    // Index 1 counts wiped items and index 0 those skipped or failed, as writeWipeReportLine fills
    // them. Both sections use the same two text keys, so only the heading above tells them apart.
    w.WriteLine(reportText("wipe_files", params.FilesWiped[1]));
    w.WriteLine(reportText("wipe_folders", params.FoldersWiped[1]));
    w.WriteLine("");
    w.WriteLine(translate("wipe_skippedAndErrorItems"));
    w.WriteLine(reportText("wipe_files", params.FilesWiped[0]));
    w.WriteLine(reportText("wipe_folders", params.FoldersWiped[0]));
    w.WriteLine("");
    w.WriteLine(params.ReportFooter);
}

// Writes the report entry of the current item and counts it. The FilesWiped and FoldersWiped
// counts are raised only here, past the check for a writer, so a run without a report does not
// raise them.
void TRecovery::writeWipeReportLine(TWipeParams& params) {
    TVolumeItem* item = params.CurrentItem;
    if (params.ReportWriter == nullptr || item == nullptr) {
        return;
    }
    // ItemWiped is 0 on success, while the counter index is the other way round: a wiped file
    // raises FilesWiped[1], any other value of ItemWiped raises FilesWiped[0].
    const bool wiped = params.ItemWiped == 0;
    const std::string state = translate(wiped ? "wiped" : "wipeerror");
    const uint32_t modified = item->getDateModified();
    // A time of 0 counts as unknown and is not shown as a date in 1970.
    const std::string date = modified == 0 ? translate("notAvailable") : UnixTimeToText(modified);
    const size_t index = wiped ? 1 : 0;
    if (item->isContainer()) {
        params.ReportWriter->WriteLine(
            reportText("wipe_folderentry", params.CurrentName, date, state));
        ++params.FoldersWiped[index];
    } else {
        params.ReportWriter->WriteLine(
            reportText("wipe_fileentry", params.CurrentName, item->getSize(), date, state));
        // What reached the disk, and what live data kept from it.
        params.ReportWriter->WriteLine(
            reportText("wipe_itemdata", params.ItemBytesOverwritten, params.ItemBlocksKept));
        ++params.FilesWiped[index];
    }
}

TRecoveryThread* TRecovery::startWipeDisk(TDisk* disk) {
    // Only the pointer is captured, so the disk must stay alive for as long as the thread works on
    // it.
    return startRecoveryThread(
        [this, disk] { return TWipeDiskRecoveryThread::create(this, disk); });
}

// Overwrites the disk from its first block on and returns false when it could not start or a write
// stopped it. A cancelled wipe returns true, so a caller must also look at FCancelled to know
// whether the whole disk was covered.
bool TRecovery::doWipeDisk(TDisk* disk) {
    FCancelled = false;
    FDiskWipeFailedBlock = -1;
    FDiskWipeUnwipedBlocks = 0;
    if (disk == nullptr) {
        Log(TLogLevel::ERROR, "doWipeDisk: no disk given");
        return false;
    }
    if (const std::string refusal = DiskWriteRefusal(disk); !refusal.empty()) {
        Log(TLogLevel::ERROR, "%s", refusal);
        return false;
    }
    if (!disk->open(true)) {
        Log(TLogLevel::ERROR, "unable to open disk %s for writing", disk->getName());
        return false;
    }
    // Set up only once the open has succeeded, and declared before the writer, so the disk is
    // closed last on every way out.
    struct TCloser {
        TDisk* disk;
        ~TCloser() { disk->close(); }
    } closer{disk};
    const uint32_t blockSize = disk->getBlockSize();
    const int64_t chunkSize = FWipeParams->ChunkSize;
    // Rounds the chunk down to whole blocks: 1,000,000 bytes with 512-byte blocks give 1953
    // blocks, a buffer of 999,936 bytes. A zero size, or a chunk smaller than one block, gives 0
    // and is refused below; the check also keeps the division from a zero divisor.
    const uint64_t blocksPerWrite =
        chunkSize > 0 && blockSize > 0 ? static_cast<uint64_t>(chunkSize) / blockSize : 0;
    if (blocksPerWrite == 0) {
        Log(TLogLevel::ERROR,
            "scanParams.ScanBurstSize < disk.Blocksize (%d < %d). Set larger scanburstsize in "
            "options!",
            chunkSize, blockSize);
        return false;
    }
    const uint64_t bufferSize = blocksPerWrite * blockSize;
    const uint64_t blockCount = disk->getBlockCount();
    Log(TLogLevel::INFO,
        "scanParams.ScanBurstSize=%d; disk.Blocksize=%d; bufSize=%d; disk.BlockCount=%d", chunkSize,
        blockSize, bufferSize, blockCount);
    // Zeros whatever the wipe method; the first failed write ends the wipe.
    TZeroChunkSource zeros(blockCount * blockSize);
    TDiskChunkSink writer(*disk, TDiskChunkSink::OnFailure::stop, bufferSize);
    TChunkLoop loop(FClock, [this](double percent) { return fireProgressEvent(true, percent); });
    const TChunkLoop::TEnd end = loop.run(zeros, writer, bufferSize);
    if (end == TChunkLoop::TEnd::cancelled) {
        FCancelled = true;
    }
    // Counts from the failed block to the end: with 1000 blocks and a failure at 990, 10 blocks
    // are reported, 990 to 999. Without a failed write the block is negative and the count 0, also
    // after a cancel.
    FDiskWipeFailedBlock = writer.firstFailedBlock();
    FDiskWipeUnwipedBlocks =
        FDiskWipeFailedBlock >= 0 ? static_cast<int64_t>(blockCount) - FDiskWipeFailedBlock : 0;
    if (FDiskWipeFailedBlock >= 0) {
        // The wipe stops at the failed write: what follows it keeps its data.
        Log(TLogLevel::ERROR,
            "wipedisk: blocks %d..%d of disk %s (%d blocks, from the failed write to the disk's "
            "end) were not wiped",
            FDiskWipeFailedBlock, blockCount - 1, disk->getName(), FDiskWipeUnwipedBlocks);
    }
    // Done after a cancel or a failed write too, because the blocks before that point have already
    // been overwritten and cached contents of the disk no longer match it.
    ProcessedBytes += writer.bytesWritten();
    invalidateCacheOf(disk);
    return end != TChunkLoop::TEnd::stopped;
}

}  // namespace kv

#include "carving/rawanalyser.h"

#include <time.h>

#include <algorithm>
#include <limits>

#include "carving/analysers/bulkstreamanalyser.h"
#include "carving/datastream.h"
#include "carving/indirectblocks.h"
#include "carving/mimematcher.h"
#include "carving/runsdatastream.h"
#include "disks/disks.h"
#include "engine/recoveryutils.h"
#include "foundation/byteorder.h"
#include "foundation/format.h"
#include "foundation/generalutils.h"

namespace kv {

namespace {

// The analysers' calls are timed for the end-of-scan log, to the
// millisecond: by the coarse clock, read in a few nanoseconds, where the
// fine one costs about as much as a short call itself, and with the text
// analyser a call is made at nearly every block.
int64_t coarseMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

}  // namespace

// ---- TRawAnalyser -------------------------------------------------------------------------

TRawAnalyser::TRawAnalyser(TRecovery* recovery, const std::vector<TStreamAnalyserRow>& rows)
    : TRawAnalyserBase("TRawAnalyser", recovery),
      SignatureFileName(recovery != nullptr ? recovery->getSignatureFile() : std::string()),
      matcher_(WindowSize) {
    UseSigMatcher = true;
    Log(TLogLevel::INFO, "raw recovery engine initialized");
    analysers_.reserve(16);
    callTimes_.reserve(16);
    callCounts_.reserve(16);
    for (const TStreamAnalyserRow& r : rows) {
        if (!r.make) {
            continue;
        }
        if (r.needsTextOption && (recovery == nullptr || !recovery->hasOption(ropt_TextAnalyser))) {
            continue;
        }
        if (analysers_.size() >= AllowedAnalysers.size()) {
            Log(TLogLevel::ERROR, "too many stream analysers, %s not added", r.className);
            continue;
        }
        if (auto analyser = r.make(recovery, SignatureFileName)) {
            AddAnalyser(std::move(analyser));
        }
    }
    dumpAnalysers();
    matcher_.Build();
    resetMimeFilter();
}

TRawAnalyser::~TRawAnalyser() {
    Log(TLogLevel::INFO, "freeing raw analyser");
}

void TRawAnalyser::AddAnalyser(std::unique_ptr<TStreamAnalyser> analyser) {
    const auto index = static_cast<uint8_t>(analysers_.size());
    Log(TLogLevel::INFO, "addStreamAnalyser: adding to sigMatcher: %s (%d) ", analyser->ClassName(),
        index);
    TStreamAnalyser* a = analyser.get();
    analysers_.push_back(std::move(analyser));
    const int32_t signatures = matcher_.getSignatureCount();
    a->RegisterSignatures(matcher_, index);
    if (matcher_.getSignatureCount() == signatures) {
        withoutSignatures_.set(index);
    }
    if (a->NeverBeginsWithZeros()) {
        notAtZeros_.set(index);
    }
    for (size_t e = 0; e < a->getMimeEntryCount(); ++e) {
        const TMimeEntry& entry = a->getMimeEntry(e);
        MimeTypes.Add(entry.MimeType, entry.Extension, entry.Icon, a);
    }
}

void TRawAnalyser::dumpAnalysers() const {
    Log(TLogLevel::INFO,
        "----------------------------- stream analysers -------------------------------");
    for (const auto& analyser : analysers_) {
        analyser->dump();
    }
}

TScanParams* TRawAnalyser::scanParams() const {
    return recovery_ != nullptr ? recovery_->getScanParams() : nullptr;
}

bool TRawAnalyser::scanOption(TRecoveryOptions bits) const {
    const TScanParams* params = scanParams();
    return params != nullptr && (params->Options & bits) != 0;
}

int32_t TRawAnalyser::PreferredAnalyseSize() {
    // The analysers read the disk through their own stream from the scan
    // position on, never the engine's block: a wish for a whole allocation
    // block would only have every step of the scan copy one (on a volume
    // of 2 MiB clusters, 2 MiB for each sector scanned).
    return 0;
}

bool TRawAnalyser::SkipBlock(bool blockUsed, int64_t /*allocBlock*/) {
    return blockUsed;
}

void TRawAnalyser::ScanBegin() {
    updateAllowedAnalysers();
    Log(TLogLevel::INFO, "scanBegin");
    callTimes_.clear();
    callCounts_.clear();
    statIndex_.assign(analysers_.size(), -1);

    Log(TLogLevel::INFO, "=== Registered mime-types -    ===");
    const TScanParams* params = scanParams();
    for (size_t i = 0; i < analysers_.size(); ++i) {
        TStreamAnalyser& analyser = *analysers_[i];
        if (params != nullptr) {
            analyser.MaxStreamSize = params->MaxLostFileSize;
            analyser.Options = static_cast<int64_t>(params->Options);
        }
        analyser.ScanBegin();
        analyser.OtherFileStartsAt = nullptr;
        if (analyser.YieldsToOtherFiles()) {
            analyser.OtherFileStartsAt = [this, i](int64_t offset) {
                return fileStartsAt(i, offset);
            };
        }
        if (AllowedAnalysers.test(i)) {
            statIndex_[i] = static_cast<int32_t>(callTimes_.size());
            callTimes_.push_back(0);
            callCounts_.push_back(0);
            Log(TLogLevel::INFO, "%s", analyser.getMimeTypesText());
        }
    }
    Log(TLogLevel::INFO, "=== Registered mime-types - end ===");

    TCachedDisk* disk = recovery_ != nullptr ? recovery_->getDisk() : nullptr;
    if (disk == nullptr) {
        Log(TLogLevel::ERROR, "scanBegin: no disk selected");
    }
    diskStream_ = std::make_unique<TDiskDataStream>(disk);
    stream_ = std::make_unique<TComfortDataStream>(diskStream_.get());
    CurrentResult = std::make_unique<TAnalyseResult>();
    LastResult.reset();
    waiting_.clear();
    covers_.assign(analysers_.size(), TCover{});
    ended_ = {};
    noSigMatchCount = 0;
    SigMatchCount = 0;
    endUnknownFiles_ = 0;
    blockMap_ = blockMapGeometry();
    foundGeometries_.clear();
    mapIndex_.clear();
    walked_ = {};
    mapWalks_ = 0;
    forgetHeld();
    deferredDone_ = false;
    deferredDue_ = std::numeric_limits<int64_t>::max();
    scanAt_ = 0;
    // The read cache the scan runs with is set before it begins.
    TCachedDisk* cache = recovery_ != nullptr ? recovery_->getDisk() : nullptr;
    deferReach_ = cache != nullptr ? static_cast<int64_t>(cache->cacheSize() / 2) : 0;
    outputLimit_.reset(scannedBytes());
    wholeFiles_.clear();
    wholeRanges_.clear();
    starts_.clear();
    textStarts_.clear();
    takenAsData_.clear();
    forgetMappedFiles();
    noteOpenFiles();
    skipCommonSignatures();
    noteOwnStructures();
}

void TRawAnalyser::skipCommonSignatures() {
    // Blocks of 0x30 and seven zero bytes are common on NTFS volumes: in
    // the free clusters of one, the short "toc" signature carves mostly
    // blocks that are no file. Other scans keep it.
    const bool ntfsDeleted = recovery_ != nullptr && recovery_->FScanType == scanDeletedFiles &&
                             recovery_->getAnalyseVolumeFSType() == fsNTFS;
    for (const auto& analyser : analysers_) {
        if (auto* bulk = dynamic_cast<TBulkStreamAnalyser*>(analyser.get())) {
            bulk->setSkipped(TBulkStreamAnalyser::ShortTocRecord, ntfsDeleted);
        }
    }
}

int64_t TRawAnalyser::scannedBytes() const {
    // A file found inside the scan's range may run on past its end, as far
    // as the disk's end: the carved bytes come from there.
    const int64_t diskSize = stream_ ? stream_->Size() : 0;
    const TScanParams* params = scanParams();
    const int64_t first =
        params != nullptr ? std::clamp<int64_t>(params->ScanStartOfs, 0, diskSize) : 0;
    return diskSize - first;
}

bool TRawAnalyser::fileStartsAt(size_t index, int64_t offset) {
    if (!stream_ || stream_->Seek(offset, TSeekOrigin::soBeginning) < 0) {
        return false;
    }
    const uint8_t* window = stream_->getData(WindowSize);
    if (window == nullptr) {
        return false;
    }
    TAnalyserSet tried = AllowedAnalysers & ~withoutSignatures_;
    if (UseSigMatcher) {
        tried &= matcher_.MatchSignatures(window);
    }
    for (size_t i = 0; i < analysers_.size() && tried.any(); ++i) {
        if (i == index || !tried.test(i)) {
            continue;
        }
        TAnalyseResult probe;
        stream_->Seek(offset, TSeekOrigin::soBeginning);
        if (analysers_[i]->Analyse(*stream_, probe) && isActive(probe.MimeType)) {
            return true;
        }
    }
    return false;
}

bool TRawAnalyser::withinOutputLimit(const TAnalyseResult& result, const std::string& name) {
    if (outputLimit_.take(result.getSize())) {
        return true;
    }
    if (outputLimit_.leftOutFiles() == 1) {
        Log(TLogLevel::WARNING,
            "carved files reached %d bytes, twice the scanned size: %s at %d and the carved "
            "files that do not fit are left out",
            outputLimit_.limit(), result.MimeType, result.start);
    }
    // Each file left out is named, so that it can be carved by hand.
    Log(TLogLevel::WARNING, "left out: %s (%s at byte %d, %d bytes)", name, result.MimeType,
        result.start, result.getSize());
    if (TRecoveryStatistic* statistic = recovery_->getStatistic()) {
        statistic->CarvedFilesLeftOut = outputLimit_.leftOutFiles();
        statistic->CarvedBytesLeftOut = outputLimit_.leftOutBytes();
        if (statistic->CarvedLeftOutFirst.size() < TRecoveryStatistic::CarvedLeftOutNamed) {
            statistic->CarvedLeftOutFirst.push_back(
                {name, result.MimeType, result.start, result.getSize()});
        }
    }
    return false;
}

std::string TRawAnalyser::carvedName(const TAnalyseResult& result) const {
    const int64_t blockSize = recovery_->getDisk()->getBlockSize();
    std::string name = std::to_string(result.start / blockSize);
    const std::string extension = MimeTypes.getExtension(result.MimeType);
    if (!extension.empty()) {
        name += "." + extension;
    }
    return name;
}

void TRawAnalyser::AnalyseBlock(const TScanBlock& block) {
    if (!stream_ || recovery_->getDisk() == nullptr) {
        return;
    }
    checkWrittenCopies(block.ScanDiskOfs);
    if (inOwnStructures(block.ScanDiskOfs)) {
        return;
    }
    scanAt_ = block.ScanDiskOfs;
    recovery_->getDisk()->setSequentialPlace(scanAt_);
    spoolBehind(scanAt_);
    announceHeld(scanAt_);
    completeDeferredBefore(block.ScanDiskOfs);
    // Most of a disk's free room is zeros, where the text analyser (tried
    // at every block) finds nothing: not asked there, a text scan of an
    // empty disk costs what one without text does.
    const bool zeros = allowedNotAtZeros_ && zeroBlockAt(block.ScanDiskOfs);
    stream_->Seek(block.ScanDiskOfs, TSeekOrigin::soBeginning);
    const uint8_t* window = stream_->getData(WindowSize);
    if (window != nullptr && TBlockMapIndex::mayBeMap(window)) {
        noteMapCandidate(block.ScanDiskOfs, window);
    }
    TAnalyserSet tried = AllowedAnalysers;
    if (UseSigMatcher) {
        const TAnalyserSet candidates = matcher_.MatchSignatures(window) & AllowedAnalysers;
        if (candidates.none()) {
            ++noSigMatchCount;
        } else {
            ++SigMatchCount;
        }
        // An analyser without signatures (text) is never a candidate: it is
        // tried at every block, after the candidates (it comes last).
        tried = candidates | allowedWithoutSignatures_;
    }
    if (zeros) {
        tried &= ~notAtZeros_;
    }
    // From member to member by the set's own search (libstdc++'s): a walk
    // over every analyser asked the set about each one, at every block, and
    // in an unoptimised build each ask is a call.
    for (size_t i = tried._Find_first(); i < analysers_.size(); i = tried._Find_next(i)) {
        if (TryCandidate(i, block, window)) {
            return;
        }
    }
}

bool TRawAnalyser::zeroBlockAt(int64_t offset) {
    const int32_t engineBlock = recovery_->getScanEngineBlockSize();
    const int32_t size = engineBlock > 0 ? engineBlock : 512;
    stream_->Seek(offset, TSeekOrigin::soBeginning);
    const uint8_t* data = stream_->getData(size);
    return data == nullptr || IsFilledWith(data, static_cast<size_t>(size), 0);
}

bool TRawAnalyser::TryAnalyser(size_t index, const TScanBlock& block) {
    TStreamAnalyser* analyser = analysers_[index].get();
    TAnalyseResult& current = *CurrentResult;
    const int64_t scanOfs = block.ScanDiskOfs;
    // A file whose length a walk measures walks the bytes it holds: on an
    // ext2/3 volume its block-map blocks are left out.
    std::unique_ptr<TRunsDataStream> runs = fileRunsAt(*analyser, scanOfs);
    std::unique_ptr<TComfortDataStream> fileBytes;
    TComfortDataStream* through = stream_.get();
    if (runs) {
        fileBytes = std::make_unique<TComfortDataStream>(runs.get());
        through = fileBytes.get();
    }
    through->Seek(scanOfs, TSeekOrigin::soBeginning);
    // The clock read directly: a call is made at nearly every block.
    const int64_t began = coarseMicroseconds();
    const bool found = analyser->Analyse(*through, current);
    const int64_t took = coarseMicroseconds() - began;
    const int32_t stat = statIndex_[index];
    if (stat >= 0) {
        callTimes_[static_cast<size_t>(stat)] += took >= 0 ? took : -took;
        callCounts_[static_cast<size_t>(stat)] += 1;
    }
    if (!found) {
        return false;
    }
    int64_t apartFrom = -1;
    if (!runs && analyser->EndsWhereItsKindEnds()) {
        runs = textThroughOwnMap(*analyser, current, apartFrom);
    }
    // A stated stop is the file's length in the bytes it holds, as a
    // header's claim is; a minimum stop is a place on the disk.
    if (runs && current.IsMinimumStop && current.stop != 0) {
        current.stop = runs->diskPlace(current.stop);
    }
    current.WalkedThroughMap = runs != nullptr;
    Log(TLogLevel::DEBUG, "detected at block %d (ofs=%d), mimeType=%s by %s", block.ScanDiskBlock,
        scanOfs, current.MimeType, analyser->ClassName());
    if (current.start < scanOfs) {
        Log(TLogLevel::WARNING, "Streamanalyser is BROKEN (%s): start < scandiskofs",
            analyser->ClassName());
        current.start = scanOfs;
    }
    current.analyser = analyser;
    if (!isActive(current.MimeType)) {
        Log(TLogLevel::DEBUG, "ignoring (mime type not active)");
        current.clear();
        return false;
    }
    if (analyser->WeakDetection(current) && insideWholeFile(scanOfs)) {
        Log(TLogLevel::DEBUG, "%s at %d lies inside a file saved whole: not a file of its own",
            current.MimeType, scanOfs);
        if (takenAsData_.size() >= MaxWholeFiles) {
            takenAsData_.erase(takenAsData_.begin());
        }
        takenAsData_.insert(scanOfs);
        current.clear();
        return false;
    }

    TCachedDisk* disk = recovery_->getDisk();
    CompleteBefore(disk->getBlockSize(), block.ScanDiskBlock, scanOfs);
    DoubtLengthsOver(*analyser, scanOfs);
    LastResult = std::move(CurrentResult);
    CurrentResult = std::make_unique<TAnalyseResult>();
    TAnalyseResult& result = *LastResult;
    if (starts_.size() >= MaxWholeFiles) {
        starts_.erase(starts_.begin());
    }
    starts_.insert(result.start);
    if (analyser->EndsWhereItsKindEnds()) {
        if (textStarts_.size() >= MaxWholeFiles) {
            textStarts_.erase(textStarts_.begin());
        }
        textStarts_.insert(result.start);
    }
    Log(TLogLevel::DEBUG, "stream analyser result: type=%s, start=%d, stop=%d (size=%d)",
        result.MimeType, result.start, result.stop, result.getSize());

    // Exact and minimum stops alike: a file never runs past the disk's end,
    // nor further than a carved file may be long.
    const int64_t diskSize = stream_->Size();
    if (result.stop != 0) {
        // Read through its runs, a stated stop is a length: its last byte
        // lies where they put it.
        const int64_t last =
            runs && !result.IsMinimumStop ? runs->diskPlace(result.stop) : result.stop;
        if (result.stop < 0 || last >= diskSize || result.stop <= result.start) {
            Log(TLogLevel::WARNING, "invalid size or end pos");
            // The analyser's own words, when it said where the disk cut it.
            if (last >= diskSize && result.start < diskSize && result.Broken.empty()) {
                result.Broken = cutByDiskEnd(last - diskSize + 1);
            }
            result.stop = 0;
        } else {
            const TScanParams* params = scanParams();
            const int64_t size = result.getSize();
            if (params != nullptr && scanOption(ropt_LimitMaxLostFileSize) &&
                params->MaxLostFileSize > 0 && size > params->MaxLostFileSize) {
                Log(TLogLevel::WARNING, "%s at %d exceeds MaxLostFileSize, size: %d > %d",
                    result.MimeType, result.start, size, params->MaxLostFileSize);
                result.setSize(params->MaxLostFileSize);
                result.Broken = cutBySizeLimit(params->MaxLostFileSize);
            } else if (params != nullptr && !result.IsMinimumStop &&
                       scanOption(ropt_LimitMinLostFileSize) && params->MinLostFileSize > 0 &&
                       size < params->MinLostFileSize) {
                Log(TLogLevel::WARNING, "%s at %d is below MinLostFileSize, size: %d < %d",
                    result.MimeType, result.start, size, params->MinLostFileSize);
                result.setSize(std::min(params->MinLostFileSize, diskSize - result.start));
            }
        }
    }
    if (result.stop != 0) {
        if (result.IsMinimumStop) {
            Log(TLogLevel::DEBUG,
                "stream end=%d is just a minimum value => stopPos = next file start past it",
                result.stop);
        }
        if (apartFrom >= 0) {
            // A text whose map puts its later blocks elsewhere covers its
            // first run only: a file found in those blocks is tried, and
            // one found whole there shows a map left by a deleted file.
            noteCover(index, result, nullptr, apartFrom);
        } else {
            noteCover(index, result, std::move(runs));
        }
    }
    noteOpenFiles();
    return true;
}

void TRawAnalyser::noteOpenFiles() {
    // A file is counted found when it is completed, which for the last one
    // is at the next detection or the scan's end: until then the progress
    // counts it from here. One left out at its completion then drops out.
    TRecoveryStatistic* statistic = recovery_ != nullptr ? recovery_->getStatistic() : nullptr;
    if (statistic != nullptr) {
        statistic->CarvedFilesOpen = (LastResult ? 1 : 0) + static_cast<int64_t>(waiting_.size()) +
                                     static_cast<int64_t>(deferred_.size());
    }
}

void TRawAnalyser::CompleteBefore(uint32_t blockSize, int64_t blockNumber, int64_t offset) {
    const int64_t beforeNext = blockNumber * static_cast<int64_t>(blockSize) - 1;
    if (LastResult) {
        Log(TLogLevel::DEBUG, "previous data stream is complete");
        if (waitsForItsEnd(*LastResult, offset)) {
            const int64_t stop = LastResult->stop;
            waiting_.emplace(stop, std::move(LastResult));
            if (waiting_.size() > MaxWaiting) {
                auto first = waiting_.begin();
                std::unique_ptr<TAnalyseResult> result = std::move(first->second);
                waiting_.erase(first);
                const int64_t minimum = result->stop;
                CompleteResult(std::move(result), minimum);
            }
        } else {
            CompleteResult(std::move(LastResult), beforeNext);
        }
    }
    while (!waiting_.empty() && waiting_.begin()->first < offset) {
        auto first = waiting_.begin();
        std::unique_ptr<TAnalyseResult> result = std::move(first->second);
        waiting_.erase(first);
        // Its pieces reach past this detection: the files there may be
        // ones it lies around, which are found whole only later.
        const int64_t reach = std::max(piecesReach(*result), pendingPast(*result));
        if (reach >= offset && result->Postponed < MaxPostponed) {
            ++result->Postponed;
            waiting_.emplace(reach, std::move(result));
            continue;
        }
        completeAfterInner(std::move(result), offset, beforeNext);
    }
}

void TRawAnalyser::completeAfterInner(std::unique_ptr<TAnalyseResult> result, int64_t offset,
                                      int64_t beforeNext) {
    // Files due as well that begin inside it are completed first: the files
    // found whole inside it decide how it is read, whatever order their
    // ends came in.
    for (;;) {
        const auto inner = std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& entry) {
            const TAnalyseResult& file = *entry.second;
            return entry.first < offset && file.start > result->start &&
                   file.start <= result->stop &&
                   std::max(piecesReach(file), pendingPast(file)) < offset;
        });
        if (inner == waiting_.end()) {
            break;
        }
        std::unique_ptr<TAnalyseResult> file = std::move(inner->second);
        waiting_.erase(inner);
        completeAfterInner(std::move(file), offset, beforeNext);
    }
    CompleteResult(std::move(result), beforeNext);
}

bool TRawAnalyser::waitsForItsEnd(const TAnalyseResult& result, int64_t offset) const {
    if (result.stop < offset) {
        return false;
    }
    return result.IsMinimumStop || (result.stop != 0 && result.analyser != nullptr &&
                                    (result.analyser->OwnStartsDoubtingLength() > 0 ||
                                     result.analyser->JoinsPiecesOf(result) != TPieces::None));
}

void TRawAnalyser::DoubtLengthsOver(const TStreamAnalyser& analyser, int64_t offset) {
    const int32_t doubting = analyser.OwnStartsDoubtingLength();
    if (doubting <= 0) {
        return;
    }
    for (auto it = waiting_.lower_bound(offset); it != waiting_.end();) {
        TAnalyseResult& outer = *it->second;
        if (outer.analyser != &analyser || outer.start >= offset) {
            ++it;
            continue;
        }
        if (outer.OwnStartsInside++ == 0) {
            outer.FirstOwnStart = offset;
        }
        if (outer.OwnStartsInside < doubting) {
            ++it;
            continue;
        }
        Log(TLogLevel::WARNING,
            "%s at %d states %d bytes but holds %d files of its own type: it ends before the "
            "first, at %d",
            outer.MimeType, outer.start, outer.getSize(), outer.OwnStartsInside,
            outer.FirstOwnStart);
        std::unique_ptr<TAnalyseResult> result = std::move(it->second);
        it = waiting_.erase(it);
        // The length is a guess now: the user hears why the file is shorter.
        result->Broken = Format(
            "its header states %d bytes, but %d files of its own type begin inside it: it was "
            "cut before the first, at byte %d",
            result->getSize(), result->OwnStartsInside, result->FirstOwnStart - result->start);
        result->stop = result->FirstOwnStart - 1;
        result->IsMinimumStop = false;
        const int64_t stop = result->stop;
        CompleteResult(std::move(result), stop);
    }
}

void TRawAnalyser::CompleteResult(std::unique_ptr<TAnalyseResult> owned, int64_t beforeNext,
                                  bool mayDefer) {
    TAnalyseResult& result = *owned;
    // The detection as made, should the file wait for its block map.
    std::unique_ptr<TAnalyseResult> detected;
    if (mayDefer && !deferredDone_) {
        detected = std::make_unique<TAnalyseResult>();
        detected->copyFrom(result);
    }
    walkAgainThroughMap(result, detected == nullptr);
    const int64_t diskSize = stream_->Size();
    // A stop the analyser gave as exact is a length its header claims;
    // others are places on the disk.
    bool span = result.stop == 0 || result.IsMinimumStop;
    // A stated stop read through the file's block map counts its length in
    // the bytes the map gives, wherever they lie.
    bool stopInRuns = !span && result.WalkedThroughMap;
    if (span) {
        result.stop = std::max(result.stop, beforeNext);
        Log(TLogLevel::DEBUG, "setting last result (%s @ %d) stoppos to %d", result.MimeType,
            result.start, result.stop);
    } else {
        Log(TLogLevel::DEBUG, "detected data stream size: %d", result.getSize());
        if (const int64_t last = lastPlace(result, stopInRuns); last >= diskSize) {
            Log(TLogLevel::WARNING, "invalid size");
            result.Broken = cutByDiskEnd(last - diskSize + 1);
            result.stop = beforeNext;
            stopInRuns = false;
        }
    }
    bool measured = false;
    const bool moved = result.analyser != nullptr && completeStream(result, span, measured);
    span = span && !measured;
    // A file whose analyser neither found its end nor knows it broken off
    // ran to whatever came next: its end is not known.
    const bool endUnknown = span && !moved && result.Broken.empty();
    // On ext2/3 the block map of such a file tells where its data ends,
    // wherever the data lies: past the next file found on the disk too.
    const bool mapEnded = endUnknown && endWhereMapEnds(result);
    span = span && !mapEnded;
    // Whatever the completion made of the stop, the file stays on the disk,
    // does not end before it starts and is no longer than a carved file may
    // be.
    if (const int64_t last = lastPlace(result, stopInRuns || measured || mapEnded);
        last >= diskSize) {
        Log(TLogLevel::WARNING, "invalid size");
        result.Broken = cutByDiskEnd(last - diskSize + 1);
        result.stop -= last - diskSize + 1;
    }
    if (result.stop < result.start) {
        // An end read wrongly is no reason to lose the file: it keeps the
        // bytes up to the next file found (or its first block), named.
        Log(TLogLevel::WARNING, "%s at %d: its end was read before its start", result.MimeType,
            result.start);
        const int64_t block = recovery_->getDisk()->getBlockSize();
        const int64_t ownBlockEnd = (result.start / block + 1) * block - 1;
        result.stop = std::min(beforeNext >= result.start ? beforeNext : ownBlockEnd, diskSize - 1);
        result.Broken = endBeforeStart(result.getSize());
        span = true;
    }
    // One that ran on to the disk's end met no other file: what it holds
    // there is a guess the user should hear of, not one of many counted.
    if (endUnknown && !mapEnded && result.Broken.empty() && result.stop == diskSize - 1) {
        result.Broken = cutWithoutKnownEnd(result.getSize());
    }
    const TScanParams* params = scanParams();
    if (params != nullptr && scanOption(ropt_LimitMaxLostFileSize) && params->MaxLostFileSize > 0 &&
        result.getSize() > params->MaxLostFileSize) {
        Log(TLogLevel::WARNING, "%s at %d exceeds MaxLostFileSize, size: %d > %d", result.MimeType,
            result.start, result.getSize(), params->MaxLostFileSize);
        result.setSize(params->MaxLostFileSize);
        result.Broken = cutBySizeLimit(params->MaxLostFileSize);
    }
    std::vector<TDiskRun> runs;
    std::vector<TDiskRun> mapBlocks;
    if (const std::optional<TBlockMapGeometry> geometry = blockMapAt(result.start)) {
        TFileLayout layout = carvedFileLayout(*stream_, *geometry, result.start, result.stop, span);
        if (detected && layout.mapBlocks.empty() &&
            (result.start - geometry->volumeOffset) % geometry->blockSize == 0 &&
            result.getSize() > 12 * geometry->blockSize) {
            Log(TLogLevel::DEBUG,
                "%s at %d: no block map found yet, completed once the scan is past it",
                result.MimeType, result.start);
            // Past it by half the scan's read cache, where its bytes are
            // still in the cache, the scan has most likely met its map.
            const int64_t due = std::max({result.start, result.stop, beforeNext}) + deferReach_;
            deferredDue_ = std::min(deferredDue_, due);
            deferred_.push_back({std::move(detected), beforeNext, due});
            noteOpenFiles();
            return;
        }
        runs = std::move(layout.runs);
        mapBlocks = std::move(layout.mapBlocks);
        clampRuns(runs, diskSize);
        if (result.Broken.empty()) {
            result.Broken = std::move(layout.doubt);
        }
        if (result.Broken.empty() && mapBlocks.empty() && !tailInAHole(result, *geometry, runs) &&
            (span || !holesInside(result, *geometry, runs, mapBlocks))) {
            result.Broken = startInsideWithoutMap(result, *geometry, !endUnknown);
        }
    }
    const bool blockMapRuns = runs.size() > 1;
    if (!blockMapRuns && !span) {
        joinPieces(result, runs);
    }
    if (result.Broken.empty() && result.analyser != nullptr) {
        // The file as it is saved: where its format places its data, the
        // data may end early.
        TRunBytes saved(*stream_, runs.size() > 1
                                      ? runs
                                      : std::vector<TDiskRun>{{result.start, result.getSize()}});
        result.Broken = result.analyser->DataEndsEarly(saved, result);
    }
    // Where the file's save waits for the scan to have its blocks in the
    // read cache, so does the look at them for text: at its completion, far
    // from the scan, they were read from the disk once more for it.
    const int64_t textCheckBlock =
        blockMapRuns && !mapBlocks.empty() ? checkMappedBytes(result, runs) : 0;
    if (!span && !result.Broken.empty()) {
        // Signatures inside it were taken for its data while its length
        // was trusted: named with it, as they are files of their own if
        // it is in pieces. Those inside a file found whole in it are that
        // file's.
        const int64_t taken = std::count_if(
            takenAsData_.upper_bound(result.start), takenAsData_.upper_bound(result.stop),
            [this](int64_t offset) { return !wholeRanges_.covers(offset); });
        if (taken > 0) {
            result.Broken += Format(
                "; %d files known by their signature alone begin inside it and were taken for "
                "its data",
                taken);
        }
    }
    if (result.Broken.empty() && !endUnknown && !mapBlocks.empty()) {
        if (const std::optional<TBlockMapGeometry> geometry = blockMapAt(result.start)) {
            result.Broken = mapListsPastEnd(result, *geometry,
                                            !measured && !result.WalkedThroughMap &&
                                                result.analyser != nullptr &&
                                                result.analyser->EndsWhereItsKindEnds());
        }
    }
    const bool whole = !endUnknown && result.Broken.empty();
    // One that ran on to the next file found may hold that gap's bytes, or
    // lack its own where the next file began inside it: named, and counted
    // apart as well.
    const bool ranToNext = endUnknown && result.Broken.empty();
    if (ranToNext) {
        result.Broken = mapEnded ? endsWithItsMap() : ranToNextFile();
    }
    // Read through its block map, it is checked at the scan's end against
    // the files found whole after it too.
    const bool mapped =
        whole && blockMapRuns && !mapBlocks.empty() && blockMapAt(result.start).has_value();
    addingMapped_ = mapped && mappedFiles_.size() < MaxMappedFiles;
    heldTextCheck_ = whole && textCheckBlock > 0 ? result.analyser : nullptr;
    heldTextBlock_ = textCheckBlock;
    TRawVolumeItem* added = AddResultItem(result, runs, ranToNext, mapBlocks);
    addingMapped_ = false;
    heldTextCheck_ = nullptr;
    if (whole) {
        if (wholeFiles_.size() >= MaxWholeFiles) {
            wholeFiles_.erase(wholeFiles_.begin());
        }
        wholeFiles_[result.start] = result.stop;
        if (blockMapRuns) {
            noteWholeRuns(runs, mapBlocks);
        } else {
            wholeRanges_.add(result.start, result.stop);
        }
        if (mapped || (!blockMapRuns && blockMapAt(result.start))) {
            noteWholeBlocks(
                result.start,
                blockMapRuns ? runs : std::vector<TDiskRun>{{result.start, result.getSize()}},
                mapBlocks);
        }
        if (mapped) {
            noteMappedFile(added, result);
        }
    }
}

void TRawAnalyser::completeDeferred() {
    deferredDone_ = true;
    deferredDue_ = std::numeric_limits<int64_t>::max();
    std::vector<TDeferred> deferred = std::move(deferred_);
    deferred_.clear();
    for (TDeferred& file : deferred) {
        CompleteResult(std::move(file.result), file.beforeNext);
    }
}

void TRawAnalyser::completeDeferredBefore(int64_t offset) {
    // The kernel puts a file's block map near its data: one the scan has
    // not met by the time the file is due is not met later either.
    // Completed now, the file's bytes come from the scan's cache, where at
    // the scan's end they were read from the medium again.
    if (offset <= deferredDue_) {
        return;
    }
    std::vector<TDeferred> now;
    std::vector<TDeferred> left;
    deferredDue_ = std::numeric_limits<int64_t>::max();
    for (TDeferred& file : deferred_) {
        if (file.due < offset) {
            now.push_back(std::move(file));
        } else {
            deferredDue_ = std::min(deferredDue_, file.due);
            left.push_back(std::move(file));
        }
    }
    deferred_ = std::move(left);
    for (TDeferred& file : now) {
        CompleteResult(std::move(file.result), file.beforeNext, false);
    }
    noteOpenFiles();
}

void TRawAnalyser::clampRuns(std::vector<TDiskRun>& runs, int64_t diskSize) {
    while (!runs.empty() && runs.back().start >= diskSize) {
        runs.pop_back();
    }
    if (!runs.empty()) {
        runs.back().length = std::min(runs.back().length, diskSize - runs.back().start);
    }
}

TRawVolumeItem* TRawAnalyser::AddResultItem(const TAnalyseResult& result,
                                            const std::vector<TDiskRun>& runs, bool endUnknown,
                                            const std::vector<TDiskRun>& mapBlocks) {
    TVolumeItem* root = recovery_->getRootItem();
    if (root == nullptr) {
        Log(TLogLevel::ERROR, "no result root item, %s at %d not added", result.MimeType,
            result.start);
        return nullptr;
    }
    const std::string name = carvedName(result);
    if (!withinOutputLimit(result, name)) {
        return nullptr;
    }
    const int64_t startBlock = result.start / recovery_->getDisk()->getBlockSize();
    auto item = std::make_unique<TRawVolumeItem>(name, recovery_->getAnalyseVolume(),
                                                 result.getSize(), result.start, startBlock);
    item->setMimeType(result.MimeType);
    item->setStatus(DATA_CONTIGUOUS | DELETED, true);
    item->setBroken(result.Broken);
    if (runs.size() > 1) {
        Log(TLogLevel::DEBUG, "%s at %d: read in %d runs", result.MimeType, result.start,
            static_cast<int64_t>(runs.size()));
        item->setRuns(runs, mapBlocks);
        item->setStatus(DATA_CONTIGUOUS, false);
    }

    TVolumeItem* target = nullptr;
    const size_t slash = result.MimeType.find('/');
    if (slash != std::string::npos) {
        const std::string major = result.MimeType.substr(0, slash);
        const std::string minor = result.MimeType.substr(slash + 1, 1024);
        const std::string key = "Category_" + major;
        const std::string translated = recovery_->translate(key);
        TVolumeItem* category = root->getOrAddChildFolder(translated != key ? translated : major);
        category->setStatus(DELETED, true);
        target = category->getOrAddChildFolder(minor);
    } else {
        target = root->getOrAddChildFolder(result.MimeType);
    }
    target->setStatus(DELETED, true);
    TRawVolumeItem* added = target->addNewChild(std::move(item));
    if (added == nullptr) {
        return nullptr;
    }
    if (endUnknown) {
        ++endUnknownFiles_;
        if (TRecoveryStatistic* statistic = recovery_->getStatistic()) {
            statistic->CarvedFilesEndUnknown = endUnknownFiles_;
        }
    }
    announce(added,
             runs.size() > 1 ? runs : std::vector<TDiskRun>{{result.start, result.getSize()}});
    recovery_->fireRecoveryItemAdded(root);
    return added;
}

void TRawAnalyser::ScanEnd() {
    TCachedDisk* disk = recovery_ != nullptr ? recovery_->getDisk() : nullptr;
    if (stream_ && disk != nullptr) {
        // Every file still open runs to the disk's last byte. One waiting
        // for files found after it is completed too, however far its pieces
        // would reach: no file is found past the scan's end, and one left
        // waiting would be dropped without a word.
        const auto blocks = static_cast<int64_t>(disk->getBlockCount());
        scanAt_ = blocks * disk->getBlockSize();
        disk->setSequentialPlace(scanAt_);
        CompleteBefore(disk->getBlockSize(), blocks, std::numeric_limits<int64_t>::max());
        completeDeferred();
        announceHeld(std::numeric_limits<int64_t>::max());
        nameTakenBlocks();
        disk->setSequentialPlace(-1);
    }
    Log(TLogLevel::INFO, "scanEnd");
    if (outputLimit_.leftOutFiles() > 0) {
        Log(TLogLevel::WARNING,
            "%d carved file(s) of %d bytes left out: the carved files reached twice the scanned "
            "size (%d bytes)",
            outputLimit_.leftOutFiles(), outputLimit_.leftOutBytes(), outputLimit_.limit());
    }
    const int64_t total = noSigMatchCount + SigMatchCount;
    if (total > 0) {
        Log(TLogLevel::INFO,
            "noSigMatchCount=%d (%d percent); SigMatchCount=%d (%d percent); totalMatchCount=%d",
            noSigMatchCount, noSigMatchCount * 100 / total, SigMatchCount,
            SigMatchCount * 100 / total, total);
    }
    for (size_t i = 0; i < analysers_.size(); ++i) {
        const int32_t stat = statIndex_.size() > i ? statIndex_[i] : -1;
        if (stat < 0) {
            continue;
        }
        const auto s = static_cast<size_t>(stat);
        Log(TLogLevel::INFO, "average analyser call time (%s): %.3f us", analysers_[i]->ClassName(),
            static_cast<double>(callTimes_[s]) /
                static_cast<double>(std::max<int64_t>(callCounts_[s], 1)));
    }
    stream_.reset();
    diskStream_.reset();
    CurrentResult.reset();
    LastResult.reset();
    waiting_.clear();
    wholeFiles_.clear();
    wholeRanges_.clear();
    starts_.clear();
    textStarts_.clear();
    takenAsData_.clear();
    mapIndex_.clear();
    walked_ = {};
    forgetHeld();
    forgetMappedFiles();
    noteOpenFiles();
}

void registerCarvingAnalyser() {
    registerRawAnalyserFactory(
        [](TRecovery* engine) { return std::make_unique<TRawAnalyser>(engine); });
}

}  // namespace kv

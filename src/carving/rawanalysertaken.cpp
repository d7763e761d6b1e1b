// Deleted files on an ext2/3 volume whose blocks another file took: the
// block map a deleted file leaves still lists its blocks after the file
// system gave them to a file written later. Read through that map, the
// file holds the later file's bytes there: its end mark may be that
// file's, or its own end may follow them.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "carving/datastream.h"
#include "carving/indirectblocks.h"
#include "carving/pieces.h"
#include "carving/rawanalyser.h"
#include "foundation/format.h"
#include "foundation/logging.h"

namespace kv {

namespace {

// Whether offset lies in one of the runs' bytes on the disk.
bool runsHold(const std::vector<TDiskRun>& runs, int64_t offset) {
    return std::any_of(runs.begin(), runs.end(), [offset](const TDiskRun& run) {
        return !run.hole() && run.start <= offset && offset < run.start + run.length;
    });
}

// A file's bytes read for a check at the scan's end, when the scan has
// moved on and the cache no longer holds them: they come from the disk
// again, as much as the checks of one scan may read in all.
class TBudgetBytes : public TFileBytes {
public:
    TBudgetBytes(TFileBytes& bytes, int64_t& budget) : bytes_(bytes), budget_(budget) {}
    int64_t size() const override { return bytes_.size(); }
    bool read(int64_t offset, void* out, int64_t count) override {
        if (count > budget_) {
            return false;
        }
        budget_ -= count;
        return bytes_.read(offset, out, count);
    }

private:
    TFileBytes& bytes_;
    int64_t& budget_;
};

// A file's bytes past its first run, with the headers in that run and its
// tail: a member or chunk whose data begins there is not read again (its
// blocks, where the scan found the file, lie behind the scan by the time
// the rest is checked).
class TPastFirstRun : public TFileBytes {
public:
    TPastFirstRun(TFileBytes& bytes, int64_t firstRun) : bytes_(bytes), firstRun_(firstRun) {}
    int64_t size() const override { return bytes_.size(); }
    bool read(int64_t offset, void* out, int64_t count) override {
        // A look for the index at its end (a ZIP's end record) takes its
        // last bytes, those of a small file from its first run on.
        if (offset < firstRun_ && count > MostHeader && offset + count < bytes_.size()) {
            return false;
        }
        return bytes_.read(offset, out, count);
    }

private:
    // A ZIP's local header with its name, a PNG's chunk head.
    static constexpr int64_t MostHeader = 30 + 1024;
    TFileBytes& bytes_;
    int64_t firstRun_;
};

// Whether the bytes are all ASCII text: printable, tabs and line ends.
bool plainTextBlock(const uint8_t* bytes, int64_t count) {
    return std::all_of(bytes, bytes + count, [](uint8_t b) {
        return (b >= 0x20 && b < 0x7F) || b == '\n' || b == '\r' || b == '\t';
    });
}

}  // namespace

// Whether each run follows the one before on the disk but for a few blocks
// (its block maps): a file laid in one stretch, as mke2fs -d lays each.
// Where the kernel wrote one its runs lie apart, in the holes other files
// left, whose blocks a later file may take once it is deleted.
bool TRawAnalyser::laidInOrder(const std::vector<TDiskRun>& runs, int64_t blockSize) {
    constexpr int64_t kMostMapBlocks = 3;
    for (size_t i = 1; i < runs.size(); ++i) {
        const TDiskRun& before = runs[i - 1];
        const TDiskRun& run = runs[i];
        if (run.hole() || before.hole()) {
            continue;
        }
        const int64_t gap = run.start - (before.start + before.length);
        if (gap < 0 || gap > kMostMapBlocks * blockSize) {
            return false;
        }
    }
    return true;
}

std::string TRawAnalyser::textInMappedBlocks(const TAnalyseResult& result,
                                             const std::vector<TDiskRun>& runs, int64_t blockSize) {
    // [from, to) of the file: its blocks of text, adjoining ones joined.
    std::vector<std::pair<int64_t, int64_t>> text;
    int64_t offset = 0;
    // Its first blocks only, as many as the checks may read: a large file
    // far from where the scan stands is not read once more whole for this.
    for (const TDiskRun& run : runs) {
        for (int64_t at = 0; !run.hole() && at + blockSize <= run.length &&
                             offset + at < MaxCheckedBytes && text.size() < MaxTextChecks;
             at += blockSize) {
            const uint8_t* block = stream_->SetPosition(run.start + at) >= 0
                                       ? stream_->getData(static_cast<int32_t>(blockSize))
                                       : nullptr;
            if (block == nullptr || !plainTextBlock(block, blockSize)) {
                continue;
            }
            // Its first run, where the scan found it, is its own: text
            // there is text it holds (a member stored as it is), and text
            // further on tells nothing.
            if (&run == &runs.front()) {
                return {};
            }
            if (!text.empty() && text.back().second == offset + at) {
                text.back().second += blockSize;
            } else {
                text.emplace_back(offset + at, offset + at + blockSize);
            }
        }
        offset += run.length;
    }
    if (text.empty()) {
        return {};
    }
    // The checks read the members or chunks there, as much as the checks
    // at the scan's end may.
    TRunBytes runBytes(*stream_, runs);
    int64_t budget = MaxCheckedBytes;
    TBudgetBytes bytes(runBytes, budget);
    for (const auto& [from, to] : text) {
        const std::string failed = result.analyser->CheckBytes(bytes, result, from, to).failed;
        if (!failed.empty()) {
            return Format(
                "%s: its block map on the ext2/3 volume leads at byte %d into %d bytes of plain "
                "text, likely another file's written into its blocks after it was deleted",
                failed, from, to - from);
        }
    }
    return {};
}

std::string TRawAnalyser::membersFailCheck(const TAnalyseResult& result,
                                           const std::vector<TDiskRun>& runs) {
    const int64_t from = runs.empty() ? 0 : runs.front().length;
    const std::optional<TBlockMapGeometry> geometry = blockMapAt(result.start);
    if (runs.size() <= 1 || result.analyser == nullptr || from >= result.getSize() || !geometry ||
        laidInOrder(runs, geometry->blockSize)) {
        return {};
    }
    // Its bytes come from the scan's cache as the look at its blocks for
    // text left them. Each member checked is inflated: a larger file is
    // checked as far as its first 256 KiB read go, where the processor time
    // of every archive inflated whole would be as much as the scan's own.
    TRunBytes runBytes(*stream_, runs);
    int64_t budget = MaxMembersChecked;
    TBudgetBytes budgetBytes(runBytes, budget);
    TPastFirstRun bytes(budgetBytes, from);
    const std::string failed =
        result.analyser->CheckBytes(bytes, result, from, result.getSize()).failed;
    if (failed.empty()) {
        return {};
    }
    return Format(
        "%s: read through its block map on the ext2/3 volume, its bytes past byte %d (its first "
        "run) are likely in part another file's, written into its blocks after it was deleted",
        failed, from);
}

int64_t TRawAnalyser::checkMappedBytes(TAnalyseResult& result, const std::vector<TDiskRun>& runs) {
    if (!result.Broken.empty() || result.analyser == nullptr ||
        !result.analyser->ChecksItsBytes()) {
        return 0;
    }
    const std::optional<TBlockMapGeometry> geometry = blockMapAt(result.start);
    if (!geometry) {
        return 0;
    }
    if (OnItemFound && saveDue(runs) > scanAt_) {
        return geometry->blockSize;
    }
    result.Broken = textInMappedBlocks(result, runs, geometry->blockSize);
    if (!result.Broken.empty()) {
        return 0;
    }
    // A file found whole is checked at the scan's end, where that is kept
    // (doubtMapped); one past the most checked there is named now. Its
    // members are read alone where the cache does not hold them: far
    // behind the scan, a line read for them would not be used again.
    std::string failed;
    {
        TSparseReads sparse(*stream_);
        failed = membersFailCheck(result, runs);
    }
    if (!failed.empty() && mappedFiles_.size() < MaxMappedFiles) {
        failedChecks_[result.start] = std::move(failed);
    } else {
        result.Broken = std::move(failed);
    }
    return 0;
}

bool TRawAnalyser::doubtMapped(TRawVolumeItem& item, std::string reason) {
    if (addingMapped_) {
        failedChecks_[item.getStartByte()] = std::move(reason);
        return false;
    }
    Log(TLogLevel::INFO, "%s at %d: %s", item.getMimeType(), item.getStartByte(), reason);
    item.setBroken(std::move(reason));
    namedOwners_.insert(item.getStartByte());
    return true;
}

void TRawAnalyser::checkHeldText(TRawVolumeItem& item, TStreamAnalyser& analyser,
                                 int64_t blockSize) {
    if (!item.getBroken().empty()) {
        return;
    }
    TAnalyseResult result;
    result.MimeType = item.getMimeType();
    result.start = item.getStartByte();
    result.stop = result.start + item.getFSSize() - 1;
    result.analyser = &analyser;
    std::string reason;
    std::string failed;
    {
        // Its blocks that the scan's cache holds now are read from there;
        // its first ones, far behind by now, are read alone, as its save
        // reads them, not in whole lines the scan no longer wants.
        TSparseReads sparse(*stream_);
        reason = textInMappedBlocks(result, item.getRuns(), blockSize);
        failed = reason.empty() ? membersFailCheck(result, item.getRuns()) : std::string();
    }
    if (!failed.empty()) {
        doubtMapped(item, std::move(failed));
    }
    if (reason.empty()) {
        return;
    }
    Log(TLogLevel::INFO, "%s at %d: %s", result.MimeType, result.start, reason);
    item.setBroken(std::move(reason));
    // Named, it no longer counts as found whole: the blocks are another's.
    namedOwners_.insert(result.start);
}

std::optional<int64_t> TRawAnalyser::dataBeforeOwnMap(const TFileLayout& layout, int64_t stop) {
    // A text ends where its bytes stop being text: in a map block whose few
    // entries read as text, that is the map's end, not the file's.
    const auto inMap =
        std::find_if(layout.mapBlocks.begin(), layout.mapBlocks.end(), [stop](const TDiskRun& map) {
            return !map.hole() && map.start <= stop && stop < map.start + map.length;
        });
    if (inMap == layout.mapBlocks.end()) {
        return std::nullopt;
    }
    int64_t data = 0;
    for (const TDiskRun& run : layout.runs) {
        if (run.hole() || run.start >= inMap->start) {
            break;
        }
        data += std::min(run.length, inMap->start - run.start);
    }
    return data;
}

std::string TRawAnalyser::mapListsPastEnd(const TAnalyseResult& result,
                                          const TBlockMapGeometry& geometry, bool endInDiskOrder) {
    const int64_t maxSize = result.analyser != nullptr ? result.analyser->MaxStreamSize : 0;
    const int64_t farthest = maxSize > 0 ? std::min(stream_->Size() - 1, result.start + maxSize - 1)
                                         : stream_->Size() - 1;
    if (farthest <= result.stop) {
        return {};
    }
    // The map walked as far as the file may reach: where it cannot be
    // followed to its end, nothing is known.
    const TFileLayout layout = carvedFileLayout(*stream_, geometry, result.start, farthest, true);
    if (layout.mapBlocks.empty() || !layout.doubt.empty() || layout.runs.empty() ||
        layout.runs.back().hole() ||
        layout.runs.back().start + layout.runs.back().length > farthest) {
        return {};
    }
    int64_t listed = 0;
    for (const TDiskRun& run : layout.runs) {
        listed += run.length;
    }
    if (const std::optional<int64_t> data =
            endInDiskOrder ? dataBeforeOwnMap(layout, result.stop) : std::nullopt) {
        if (listed > *data) {
            return Format(
                "its end was found at byte %d, inside its own block map on the ext2/3 volume, "
                "which lists %d bytes of data past the %d before that map: the file likely goes "
                "on there and is saved short",
                result.getSize(), listed - *data, *data);
        }
    }
    // The block that holds its last byte is its own to the end.
    const int64_t size = result.getSize();
    const int64_t ownBlocks = (size + geometry.blockSize - 1) / geometry.blockSize;
    if (listed <= ownBlocks * geometry.blockSize) {
        return {};
    }
    return Format(
        "its block map on the ext2/3 volume lists %d bytes of data past the end found at byte %d: "
        "that end is likely another file's, written into its blocks after it was deleted",
        listed - ownBlocks * geometry.blockSize, size);
}

void TRawAnalyser::noteWholeBlocks(int64_t start, const std::vector<TDiskRun>& runs,
                                   const std::vector<TDiskRun>& mapBlocks) {
    for (const std::vector<TDiskRun>* list : {&runs, &mapBlocks}) {
        for (const TDiskRun& run : *list) {
            if (wholeBlocks_.size() >= MaxWholeBlocks) {
                return;
            }
            if (!run.hole() && run.length > 0) {
                wholeBlocks_.push_back(
                    {run.start, run.start + run.length - 1, start, 0, list == &mapBlocks});
            }
        }
    }
}

void TRawAnalyser::noteMappedFile(TRawVolumeItem* item, const TAnalyseResult& result) {
    if (item != nullptr && result.analyser != nullptr && mappedFiles_.size() < MaxMappedFiles) {
        mappedFiles_.push_back({item, result.analyser, result.MimeType});
    }
}

int64_t TRawAnalyser::lastByteOf(int64_t owner) const {
    int64_t last = -1;
    for (const TWholeBlocks& blocks : wholeBlocks_) {
        if (blocks.owner == owner && !blocks.map) {
            last = std::max(last, blocks.last);
        }
    }
    return last;
}

bool TRawAnalyser::endsARun(const std::vector<TDiskRun>& runs, int64_t place) {
    return std::any_of(runs.begin(), runs.end(), [place](const TDiskRun& run) {
        return !run.hole() && run.length > 0 && run.start + run.length - 1 == place;
    });
}

bool TRawAnalyser::liesWithin(int64_t owner, const std::vector<TDiskRun>& runs) const {
    return std::all_of(wholeBlocks_.begin(), wholeBlocks_.end(), [&](const TWholeBlocks& blocks) {
        return blocks.owner != owner ||
               std::any_of(runs.begin(), runs.end(), [&blocks](const TDiskRun& run) {
                   return !run.hole() && run.start <= blocks.first &&
                          blocks.last < run.start + run.length;
               });
    });
}

void TRawAnalyser::nameTakenBlocks() {
    // A small share of what the scan read (on a small disk a little more),
    // so that the disk is not read again for them.
    checkBudget_ = std::clamp(scannedBytes() / 512, MinCheckedBytes, MaxCheckedBytes);
    ownersBudget_ = checkBudget_;
    std::sort(wholeBlocks_.begin(), wholeBlocks_.end(),
              [](const TWholeBlocks& a, const TWholeBlocks& b) { return a.first < b.first; });
    int64_t reach = -1;
    for (TWholeBlocks& blocks : wholeBlocks_) {
        reach = std::max(reach, blocks.last);
        blocks.reach = reach;
    }
    for (const TMappedFile& file : mappedFiles_) {
        mappedOwners_.emplace(file.item->getStartByte(), &file);
    }
    for (const TMappedFile& file : mappedFiles_) {
        if (namedOwners_.contains(file.item->getStartByte())) {
            continue;
        }
        std::string reason = takenBlocks(file);
        if (const auto failed = failedChecks_.find(file.item->getStartByte());
            reason.empty() && failed != failedChecks_.end()) {
            reason = failed->second;
        }
        if (reason.empty()) {
            continue;
        }
        Log(TLogLevel::INFO, "%s at %d: %s", file.mimeType, file.item->getStartByte(), reason);
        file.item->setBroken(std::move(reason));
        recovery_->doubtFoundItem(*file.item);
        // Named, it no longer counts as found whole: the blocks are the
        // other file's.
        namedOwners_.insert(file.item->getStartByte());
    }
    forgetMappedFiles();
}

void TRawAnalyser::forgetMappedFiles() {
    wholeBlocks_.clear();
    namedOwners_.clear();
    mappedFiles_.clear();
    mappedOwners_.clear();
    failedChecks_.clear();
}

std::string TRawAnalyser::takenBlocks(const TMappedFile& file) {
    const TRawVolumeItem& item = *file.item;
    const std::vector<TDiskRun>& runs = item.getRuns();
    const int64_t start = item.getStartByte();
    int64_t firstFrom = -1;  // the file's first byte in blocks found whole
    // Its bytes in blocks found whole: [from, to) of the file, whose and
    // where on the disk.
    std::vector<TTaken> checked;
    int64_t other = -1;
    int64_t otherMap = -1;  // a file whose block map lies in its data
    int64_t mapAt = -1;
    // A text holds no files: another found whole in a block its map lists
    // past its first run was written there after it was deleted (unless
    // that one ends where one of the text's runs ends: the text's own part,
    // found as a text of its own where its run stops on the disk).
    const bool text = file.analyser->EndsWhereItsKindEnds();
    int64_t textOtherAt = -1;
    int64_t textOther = -1;
    int64_t offset = 0;
    for (const TDiskRun& run : runs) {
        const int64_t runEnd = run.start + run.length - 1;
        auto it = std::upper_bound(
            wholeBlocks_.begin(), wholeBlocks_.end(), runEnd,
            [](int64_t place, const TWholeBlocks& blocks) { return place < blocks.first; });
        for (auto i = it - wholeBlocks_.begin() - 1;
             !run.hole() && i >= 0 && wholeBlocks_[static_cast<size_t>(i)].reach >= run.start;
             --i) {
            const TWholeBlocks& blocks = wholeBlocks_[static_cast<size_t>(i)];
            // A file it begins inside is its container.
            if (blocks.last < run.start || blocks.owner == start ||
                (blocks.first <= start && start <= blocks.last)) {
                continue;
            }
            // Two texts whose maps list the same block: nothing tells which
            // map is the deleted file's, so both are named (the other one
            // may have been named for this one already).
            if (text && textOtherAt < 0 && &run != &runs.front() &&
                !endsARun(runs, lastByteOf(blocks.owner))) {
                textOtherAt = offset + std::max(blocks.first, run.start) - run.start;
                textOther = blocks.owner;
            }
            if (namedOwners_.contains(blocks.owner)) {
                continue;
            }
            // One that lies all in its data may be its content (a picture
            // stored in an archive).
            if (runsHold(runs, blocks.owner) && liesWithin(blocks.owner, runs)) {
                continue;
            }
            const int64_t from = offset + std::max(blocks.first, run.start) - run.start;
            const int64_t to = offset + std::min(blocks.last, runEnd) - run.start + 1;
            if (blocks.map && otherMap < 0) {
                otherMap = blocks.owner;
                mapAt = from;
            }
            if (firstFrom < 0 || from < firstFrom) {
                firstFrom = from;
                other = blocks.owner;
            }
            checked.push_back({from, to, blocks.owner, std::max(blocks.first, run.start)});
        }
        offset += run.length;
    }
    if (otherMap >= 0) {
        return Format(
            "its block map on the ext2/3 volume lists as its data at byte %d the block map of the "
            "file found whole at disk byte %d: its bytes there are likely that file's, written "
            "into its blocks after it was deleted",
            mapAt, otherMap);
    }
    if (textOtherAt >= 0) {
        return Format(
            "its block map on the ext2/3 volume leads at byte %d into blocks of the file found "
            "whole at disk byte %d: its bytes there are likely that file's, written into its "
            "blocks after it was deleted",
            textOtherAt, textOther);
    }
    if (firstFrom < 0) {
        return {};
    }
    TRunBytes runBytes(*stream_, runs);
    TBudgetBytes bytes(runBytes, checkBudget_);
    TAnalyseResult result;
    result.MimeType = file.mimeType;
    result.start = start;
    result.stop = start + item.getFSSize() - 1;
    int32_t held = 0;
    for (const TTaken& taken : checked) {
        if (!file.analyser->ChecksItsBytes()) {
            break;
        }
        TStreamAnalyser::TBytesCheck check =
            file.analyser->CheckBytes(bytes, result, taken.from, taken.to);
        if (!check.failed.empty()) {
            return Format(
                "%s: its block map on the ext2/3 volume leads at byte %d into blocks of the file "
                "found whole at disk byte %d, likely written there after it was deleted",
                check.failed, firstFrom, other);
        }
        held += check.held;
    }
    // Where its own checks tell nothing (its format has none), the other
    // file's may: the bytes there are that file's where its checks hold.
    return held > 0 ? std::string() : ownersBytes(checked);
}

std::string TRawAnalyser::ownersBytes(const std::vector<TTaken>& taken) {
    for (const TTaken& t : taken) {
        const auto owner = mappedOwners_.find(t.owner);
        if (owner == mappedOwners_.end() || !owner->second->analyser->ChecksItsBytes()) {
            continue;
        }
        const TRawVolumeItem& item = *owner->second->item;
        // Where the shared bytes lie in the other file.
        int64_t at = -1;
        int64_t offset = 0;
        for (const TDiskRun& run : item.getRuns()) {
            if (!run.hole() && run.start <= t.place && t.place < run.start + run.length) {
                at = offset + t.place - run.start;
                break;
            }
            offset += run.length;
        }
        if (at < 0) {
            continue;
        }
        TRunBytes runBytes(*stream_, item.getRuns());
        TBudgetBytes bytes(runBytes, ownersBudget_);
        TAnalyseResult result;
        result.MimeType = owner->second->mimeType;
        result.start = t.owner;
        result.stop = t.owner + item.getFSSize() - 1;
        const TStreamAnalyser::TBytesCheck check =
            owner->second->analyser->CheckBytes(bytes, result, at, at + t.to - t.from);
        if (check.failed.empty() && check.held > 0) {
            return Format(
                "its block map on the ext2/3 volume leads at byte %d into blocks of the file found "
                "whole at disk byte %d, whose own checks hold there: its bytes there are likely "
                "that file's, written into its blocks after it was deleted",
                t.from, t.owner);
        }
    }
    return {};
}

}  // namespace kv

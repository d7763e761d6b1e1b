// The NTFS analyser of the engine's scan. In a deleted-files scan of a
// mounted NTFS volume it searches the volume's $MFT for records that are no
// longer in use (their bit in the $MFT bitmap is clear) and still hold a
// valid base record with a name, keeps each as a deleted item, and at the
// end hangs the items under their parent folders in an extra volume, "NTFS
// deleted volume of "<name>"", whose root "NTFS deleted" stands for the root
// directory. Parents that are gone show as folders "MFT <number>".
//
// The MFT entries are read through the volume's $MFT, not from the scanned
// blocks: each block the scan hands over lets the search examine as many
// entries as fit in that many bytes, so the search keeps pace with the scan's
// progress.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/recovery.h"

namespace kv {

class TNTFSVolume;
class TNTFSVolumeItem;

class TNTFSAnalyser : public TAbstractAnalyser {
public:
    explicit TNTFSAnalyser(TRecovery* recovery);
    ~TNTFSAnalyser() override;

    void ScanBegin() override;
    void AnalyseBlock(const TScanBlock& block) override;
    void ScanEnd() override;
    int32_t PreferredAnalyseSize() override { return 0; }
    bool SkipBlock(bool blockUsed, int64_t allocBlock) override;

    void FindDeletedBegin();
    void FindDeletedScan(const TScanBlock& block);
    void FindDeletedEnd();

    bool scanInternCanceled = false;
    bool MFTScanComplete = false;
    TNTFSVolumeItem* NTFSRootDeleted = nullptr;  // owned by the result tree once added

    // Parent chains deeper than this are cut.
    static constexpr int kMaxParentDepth = 100;

private:
    // The volume searched; nullptr when the engine's volume is not NTFS.
    TNTFSVolume* searchedVolume() const;
    // Whether an MFT entry is marked in use; a bit past the bitmap throws.
    bool entryInUse(const TNTFSVolume& volume, int64_t mftNo) const;
    TNTFSVolumeItem* findDeletedItem(int64_t mftNo) const;
    TNTFSVolumeItem* CreateNewParent(int depth, bool searchFirst, int64_t parentMFTNo);
    // Keeps a new item in the table under its MFT number.
    TNTFSVolumeItem* keep(int64_t mftNo, std::unique_ptr<TNTFSVolumeItem> item);
    void connect(TNTFSVolumeItem* item);
    void freeUnattached();

    bool searching_ = false;
    bool skipUsedBlocks = true;
    int64_t scanBytesDone_ = 0;
    // MFT number -> item (several per number are allowed; findDeletedItem
    // picks the right one). Items are owned by owned_ until they get a
    // parent, then by their parent.
    std::unique_ptr<std::unordered_multimap<int64_t, TNTFSVolumeItem*>> DeletedItemsTable;
    std::vector<std::unique_ptr<TNTFSVolumeItem>> owned_;
};

// Registers the NTFS analyser class with the mounter (fsNTFS).
void registerNTFSAnalyser();

}  // namespace kv

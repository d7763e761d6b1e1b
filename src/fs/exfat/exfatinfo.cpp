/*
 * Appends a volume's layout values to the caller's list as key and decimal text pairs, keeping
 * rows already there and leaving out the two that need the boot record when the volume has none.
 */
#include "fs/exfat/exfatinfo.h"

#include "fs/exfat/exfatvolume.h"

namespace kv {

void AddExFATVolumeInfo(const TExFATVolume& volume,
                        std::vector<std::pair<std::string, std::string>>& rows) {
    const TExFATSuperBlock* boot = volume.superBlock.get();
    // The shift runs in unsigned 64 bits: block 2048 with an exponent of 9 gives 2048 * 512 =
    // 1048576.
    if (boot) {
        // The FAT's first block shifted by the block-size exponent; a shift
        // that would leave 64 bits gives 0.
        const uint64_t fatOfs = boot->blockbits < 64
                                    ? static_cast<uint64_t>(boot->fatblockstart) << boot->blockbits
                                    : 0;
        rows.emplace_back("diskInfo_exfat_fatOfs", std::to_string(fatOfs));
    }
    // TExFATGetRootInfoVisitor sets the bitmap and up-case fields from the root's entries, so they
    // are current only after that pass.
    rows.emplace_back("diskInfo_exfat_BitmapOfs", std::to_string(volume.bitmapOfs));
    rows.emplace_back("diskInfo_exfat_BitmapClus", std::to_string(volume.bitmapClus));
    rows.emplace_back("diskInfo_exfat_UpcaseOfs", std::to_string(volume.upcaseOfs));
    rows.emplace_back("diskInfo_exfat_UpcaseClus", std::to_string(volume.upcaseClus));
    rows.emplace_back("diskInfo_exfat_rootOfs", std::to_string(volume.rootOfs));
    // Tested again, not merged with the block above, so that this row follows the root's offset.
    if (boot) {
        rows.emplace_back("diskInfo_exfat_rootClus", std::to_string(boot->rootdircluster));
    }
    rows.emplace_back("diskInfo_exfat_labelOfs", std::to_string(volume.labelOfs));
}

}  // namespace kv

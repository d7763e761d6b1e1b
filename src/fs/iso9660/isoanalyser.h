// The directory-record parser that the ISO volume and its scan share, and
// the ISO analyser: in a lost-volumes scan it finds volume descriptors and
// adds each volume as a lost partition; in a lost-files scan it finds
// directory blocks (those that begin with "." and ".." records), rebuilds one
// volume per volume start and links the found items into folder trees, with
// items whose folder was not found under "OrphanedFolders/Extent N".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/recovery.h"
#include "fs/iso9660/isovolume.h"

namespace kv {

class TDisk;

// The shortest directory record: 33 bytes of fields and a one-byte name.
inline constexpr uint32_t ISOMinRecordLength = 34;

// The buffer begins with a "." record followed by a ".." record, both
// directories whose extents and data lengths agree in both byte orders;
// dotBlock and dotDotBlock are their extents. dotSize is the "." record's data
// length (the directory's own size).
bool isISODotDirStart(const uint8_t* buffer, size_t length, int64_t& dotBlock, int64_t& dotDotBlock,
                      int64_t* dotSize = nullptr);

using TISOItemList = std::vector<std::unique_ptr<TISOVolumeItem>>;

class TISOAnalyser : public TAbstractAnalyser {
public:
    explicit TISOAnalyser(TRecovery* recovery);
    ~TISOAnalyser() override;

    // Appends an item for every file and folder record of the directory whose
    // records begin at a byte offset of the disk; size is its data length, or
    // 0 when unknown (then the "." record's length is taken when there is
    // one). Records that fail their checks end the listing quietly with the
    // items made so far; false only when the directory cannot be read.
    // With joliet the identifiers are read as UTF-16; otherwise a name is
    // taken for UTF-16 when it looks like one (a scan knows no descriptor).
    // unreadOffset, when given, gets the disk offset of the directory block
    // that could not be read (the listing ends there), or -1. A file's
    // Rock Ridge "ZF" entry makes it a zisofs-compressed item; volumeOffset,
    // the disk offset of the volume's block 0, lets the entries continued in
    // other blocks ("CE") be read too (-1: only those in the record).
    static bool parseDir(TDisk* disk, TISOItemList& list, int64_t size, int64_t offset,
                         bool joliet = false, int64_t* unreadOffset = nullptr,
                         int64_t volumeOffset = -1);

    void ScanBegin() override;
    void AnalyseBlock(const TScanBlock& block) override;
    void ScanEnd() override;
    int32_t PreferredAnalyseSize() override;
    bool SkipBlock(bool blockUsed, int64_t allocBlock) override;

    // Whether a volume descriptor at byte offset descriptorOfs of the selected
    // disk belongs to a volume that mounts; firstDiscBlock is then the disk
    // block where the volume's addresses count from.
    bool isPotentialISOVolume(const uint8_t* buffer, int64_t descriptorOfs,
                              int64_t& firstDiscBlock);
    // Links the items gathered since the last volume start into the current
    // volume's tree.
    void mergeItems();

    int64_t firstDiscBlock = -1;

private:
    void addLostVolume(const TScanBlock& block);
    void gatherDirectory(const TScanBlock& block, int64_t dot, int64_t dotDot);
    void startVolume(int64_t startOfs);

    // What the last volume start test mounted.
    std::string foundName_;
    int64_t foundSpaceSize_ = 0;
    TVolume* currentVolume_ = nullptr;
    // The start of the current volume in bytes; -1 when none.
    int64_t currentStartOfs_ = -1;
    // Found items with the extent of the directory that holds them.
    std::vector<std::pair<std::unique_ptr<TISOVolumeItem>, int64_t>> items_;
    // The folders found, by their extent.
    std::map<int64_t, TISOVolumeItem*> folders_;
    // The extent of the root directory found (its ".." names itself); -1
    // until one is found.
    int64_t rootExtent_ = -1;
};

// Makes TISOVolume and TISOAnalyser the classes of fsISO.
void registerISOFileSystem();

}  // namespace kv

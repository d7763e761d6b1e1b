// Test disks. TSparseDisk shows an image file at a fixed place inside a larger
// virtual disk whose other blocks read as zeros; TFileSystemSimDisk ("FSSIM")
// is a 64 GiB disk without storage whose blocks all read as zeros. Both are
// read-only.
#pragma once

#include <string>

#include "disks/disks.h"
#include "disks/imagedisk.h"

namespace kv {

class TSparseDisk : public TImageDisk {
public:
    // The image starts at byte 2 GiB; 2 GiB of unwritten space follow it.
    static constexpr uint64_t kImageStartBytes = 2147483648ULL;
    static constexpr uint64_t kSpaceAfterImageBytes = 2147483648ULL;

    explicit TSparseDisk(const std::string& fileName);

    const char* diskClassName() const override { return "TSparseDisk"; }
    // "SparseDisk_" + the file name without its folder.
    std::string getID() const override;

    // Places the image at a block of the virtual disk, when it fits there.
    void setImagePosition(int64_t startBlock);

    int64_t imageSize = 0;
    int64_t imageBlockCount = 0;
    int64_t imageFirstBlock = 0;
    int64_t imageLastBlock = -1;

protected:
    bool openImpl(bool writeAccess) override;
    bool readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) override;

private:
    uint64_t virtualBlockCount_ = 0;
};

class TFileSystemSimDisk : public TDisk {
public:
    static constexpr uint64_t kSimulatedSize = 68719476736ULL;  // 64 GiB

    TFileSystemSimDisk();

    const char* diskClassName() const override { return "TFileSystemSimDisk"; }
    std::string getID() const override { return "FSSIM"; }

protected:
    bool openImpl(bool writeAccess) override;
    void closeImpl() override {}
    bool readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) override;
    bool writeBlocksImpl(uint32_t, const void*, uint64_t) override { return false; }
};

}  // namespace kv

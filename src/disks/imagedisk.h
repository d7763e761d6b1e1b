// A raw image file (an engine ".img" image, an ISO 9660 image) shown as a
// read-only block device. The file is opened read-only by the constructor and
// stays open for the life of the object; an ISO 9660 image is recognised and
// read with 2048-byte blocks.
#pragma once

#include <string>

#include "disks/disks.h"
#include "foundation/unicodestream.h"

namespace kv {

class TImageDisk : public TDisk {
public:
    explicit TImageDisk(const std::string& fileName) : TImageDisk("TImageDisk", fileName) {}
    ~TImageDisk() override;

    const char* diskClassName() const override { return "TImageDisk"; }
    // "ImageDisk_" + the file name without its folder.
    std::string getID() const override;

    std::string fileName;
    THandle handle = kInvalidHandle;

    // The sector size the image's partition table counts in: 512 or 4096
    // as given (before the image is first opened), else 0 and found at open:
    // 4096 for an image of a disk with 4096-byte sectors (its GPT header at
    // byte 4096, or MBR entries that lead to boot sectors only when counted
    // in 4096-byte sectors), else 512.
    void setSectorSize(uint32_t size);
    // The image was found to count 4096-byte sectors (not given).
    bool foundLargeSectors() const { return foundLargeSectors_; }

    // The last size bytes of the file, a trailing partial block included
    // (which the disk does not show): a trailer at the end of a file of
    // another image format lies there. False, the buffer zeros, when the
    // file is shorter or cannot be read.
    bool readFileEnd(void* buffer, size_t size);

protected:
    TImageDisk(const char* className, const std::string& fileName);

    bool openImpl(bool writeAccess) override;
    void closeImpl() override;
    bool readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) override;
    bool writeBlocksImpl(uint32_t, const void*, uint64_t) override { return false; }

    // Reads size bytes at a byte offset of the file; false on a short read
    // (the bytes not read are zeros).
    bool readFile(void* buffer, size_t size, uint64_t offset);

private:
    bool countsLargeSectors();
    // The block size and count of the open file.
    void applySectorSize();

    uint32_t sectorSize_ = 0;
    bool foundLargeSectors_ = false;
};

// The file name without its folder.
std::string ExtractDiskFileName(const std::string& path);

}  // namespace kv

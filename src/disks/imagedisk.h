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

protected:
    TImageDisk(const char* className, const std::string& fileName);

    bool openImpl(bool writeAccess) override;
    void closeImpl() override;
    bool readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) override;
    bool writeBlocksImpl(uint32_t, const void*, uint64_t) override { return false; }

    // Reads size bytes at a byte offset of the file; false on a short read
    // (the bytes not read are zeros).
    bool readFile(void* buffer, size_t size, uint64_t offset);
};

// The file name without its folder.
std::string ExtractDiskFileName(const std::string& path);

}  // namespace kv

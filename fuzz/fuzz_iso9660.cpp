// libFuzzer target: the ISO 9660 reader over arbitrary bytes taken as a disk
// of 2048-byte blocks. It mounts the volume, lists the tree a few levels
// deep, reads the start of every file and runs the scan's directory parser
// over the first blocks. Anything but a clean return (a sanitizer report, a
// failed allocation, a hang) is a finding.
// Links: kv_fs_iso9660 (which brings kv_engine, kv_disks and kv_foundation).
// Seeds: the images of tests/fixtures/iso9660.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "disks/disks.h"
#include "fs/iso9660/isoanalyser.h"
#include "fs/iso9660/isovolume.h"

namespace {

class TFuzzDisk : public kv::TDisk {
public:
    TFuzzDisk(const uint8_t* data, size_t size) : kv::TDisk("TFuzzDisk"), data_(data), size_(size) {
        setBlockSize(kv::ISOBlockSize);
        setBlockCount((size + kv::ISOBlockSize - 1) / kv::ISOBlockSize);
    }

protected:
    bool openImpl(bool) override { return true; }
    void closeImpl() override {}
    bool readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) override {
        const size_t bytes = static_cast<size_t>(count) * kv::ISOBlockSize;
        const size_t at = static_cast<size_t>(startBlock) * kv::ISOBlockSize;
        auto* out = static_cast<uint8_t*>(buffer);
        std::memset(out, 0, bytes);
        if (at < size_) {
            std::memcpy(out, data_ + at, std::min(bytes, size_ - at));
        }
        return true;
    }
    bool writeBlocksImpl(uint32_t, const void*, uint64_t) override { return false; }

private:
    const uint8_t* data_;
    size_t size_;
};

void walk(kv::TVolumeItem* folder, int depth, std::vector<uint8_t>& buffer) {
    if (depth > 4 || !folder->isContainer()) {
        return;
    }
    folder->addChildren(0, 0);
    for (uint32_t i = 0; i < folder->getChildCount(true) && i < 256; ++i) {
        kv::TVolumeItem* child = folder->getChild(i, true);
        if (child->isContainer()) {
            walk(child, depth + 1, buffer);
        } else {
            child->readFileAt(buffer.data(), static_cast<int64_t>(buffer.size()), 0);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TFuzzDisk disk(data, size);
    if (!disk.open(false)) {
        return 0;
    }
    std::vector<uint8_t> buffer(8192);
    {
        kv::TISOVolume volume(&disk, nullptr);
        if (volume.mount(true)) {
            walk(volume.getRootItem(), 0, buffer);
        }
    }
    for (int64_t block = 0; block < 24 && block * kv::ISOBlockSize < static_cast<int64_t>(size);
         ++block) {
        int64_t dot = 0;
        int64_t dotDot = 0;
        const uint8_t* at = data + block * kv::ISOBlockSize;
        const size_t left = size - static_cast<size_t>(block) * kv::ISOBlockSize;
        if (kv::isISODotDirStart(at, left, dot, dotDot)) {
            kv::TISOItemList list;
            kv::TISOAnalyser::parseDir(&disk, list, 0, block * kv::ISOBlockSize);
        }
    }
    disk.close();
    return 0;
}

// libFuzzer target for the exFAT reader on a hostile disk: mount, list the
// whole tree and read every file as a save would; then run the directory
// parser over the input as the lost-volume scan does over a scan buffer.
//
// Standalone: it brings its own disk over the input's bytes, so it builds
// with the reader's libraries alone (kv_fs_exfat, kv_engine, kv_disks,
// kv_foundation) and clang's -fsanitize=fuzzer,address.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "disks/disks.h"
#include "fs/exfat/exfat.h"

namespace {

// A read-only disk of 512-byte blocks over the input.
class TFuzzDisk : public kv::TDisk {
public:
    TFuzzDisk(const uint8_t* data, size_t size)
        : kv::TDisk("TFuzzDisk"), bytes_(data, data + size) {
        setBlockSize(512);
        setBlockCount((size + 511) / 512);
    }

protected:
    bool openImpl(bool) override { return true; }
    void closeImpl() override {}
    bool readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) override {
        auto* out = static_cast<uint8_t*>(buffer);
        const uint64_t begin = startBlock * 512;
        const uint64_t n = uint64_t{count} * 512;
        std::memset(out, 0, n);
        if (begin < bytes_.size()) {
            std::memcpy(out, bytes_.data() + begin, std::min<uint64_t>(n, bytes_.size() - begin));
        }
        return true;
    }
    bool writeBlocksImpl(uint32_t, const void*, uint64_t) override { return false; }

private:
    std::vector<uint8_t> bytes_;
};

// Lists a folder and everything below it, reading each file whole.
void Walk(kv::TVolumeItem* folder, int depth, std::vector<uint8_t>& buffer) {
    if (depth > 8) {
        return;
    }
    folder->addChildren(0, 0);
    for (uint32_t i = 0; i < folder->getChildCount(true); ++i) {
        kv::TVolumeItem* child = folder->getChild(i, true);
        if (child->isContainer()) {
            Walk(child, depth + 1, buffer);
            continue;
        }
        const int64_t size = std::min<int64_t>(child->getSize(), 1 << 20);
        for (int64_t ofs = 0; ofs < size; ofs += static_cast<int64_t>(buffer.size())) {
            const int64_t n = std::min<int64_t>(static_cast<int64_t>(buffer.size()), size - ofs);
            child->readFileAt(buffer.data(), n, ofs);
        }
    }
}

class TNullVisitor : public kv::TExFATDirectoryVisitor {
public:
    using kv::TExFATDirectoryVisitor::TExFATDirectoryVisitor;
    void visitVolumeLabel(const std::string&) override {}
    void visitBitmap() override {}
    void visitUpcaseTable() override {}
    void visitEntrySet() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 512 || size > (64u << 20)) {
        return 0;
    }
    TFuzzDisk disk(data, size);
    disk.open(false);
    {
        kv::TExFATVolume volume(&disk, nullptr);
        if (volume.mount(true)) {
            std::vector<uint8_t> buffer(65536);
            Walk(volume.getRootItem(), 0, buffer);
            for (int64_t block = 0; block < 64; ++block) {
                volume.isAllocationBlockUsed(block);
            }
        }
    }
    {
        kv::TExFATVolume volume(&disk, nullptr);
        auto parser = kv::TExFATDirectoryParser::CreateForBuffer(&volume, 0, data, size);
        TNullVisitor visitor(parser.get());
        parser->parse(&visitor, true);
    }
    disk.close();
    return 0;
}

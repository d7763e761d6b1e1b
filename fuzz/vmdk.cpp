// VMDK disks: the text descriptor (its own file or embedded in a sparse
// extent), flat and hosted-sparse extents with their grain directories and
// tables, split disks and parent chains. The input holds the files of one
// disk: the first is "disk.vmdk", each further one starts at a line
// "--kvfile NAME" (see SplitFiles). The disk is opened as the window opens an
// image, through the disk manager, which also reads its partition table.
// Under 200 runs per CPU-second: up to 1 MiB written as files, opened through the disk manager.
#include <algorithm>
#include <memory>
#include <vector>

#include "disks/diskmanager.h"
#include "support/fuzzenv.h"

namespace {

// The image-loading path of the window, without a platform: an exception
// that leaves it would abort the run.
class TFuzzDiskManager : public kv::TDiskManager {
public:
    TFuzzDiskManager() : kv::TDiskManager("TFuzzDiskManager") {}
    void scanForPartitions() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kvfuzz::InitFuzzProcess();
    kvfuzz::ClearScratchFolder();
    std::string main;
    for (const auto& [name, content] : kvfuzz::SplitFiles(data, size, "disk.vmdk")) {
        const std::string path = kvfuzz::WriteScratchFile(
            name, reinterpret_cast<const uint8_t*>(content.data()), content.size());
        if (main.empty()) {
            main = path;
        }
    }
    if (main.empty()) {
        return 0;
    }
    TFuzzDiskManager manager;
    // A descriptor number that does not convert gives no disk.
    kv::TDisk* disk = manager.addImageDisk(main, true, true);
    if (disk != nullptr && disk->open(false)) {
        std::vector<uint8_t> buffer(64 * 512);
        const uint64_t blocks = disk->getBlockCount();
        // The first grains, then blocks spread over the whole capacity.
        for (uint64_t block = 0; block < std::min<uint64_t>(blocks, 1024); block += 64) {
            disk->readBlocks(static_cast<uint32_t>(std::min<uint64_t>(64, blocks - block)),
                             buffer.data(), block);
        }
        for (uint64_t i = 1; i <= 64 && blocks > 0; ++i) {
            disk->readBlocks(1, buffer.data(), blocks / 64 * i - (i == 64 ? 1 : 0));
        }
        disk->close();
    }
    return 0;
}

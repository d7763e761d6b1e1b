// A disk image file as the program opens one: the image disk recognises ISO
// 9660 images (2048-byte sectors under 512-byte blocks), the probe looks for
// a volume, the partition table is read, and reads at odd offsets go through
// the sector-size translation.
#include <algorithm>
#include <vector>

#include "disks/imagedisk.h"
#include "engine/recoverymounter.h"
#include "support/fuzzdisk.h"
#include "support/fuzzenv.h"
#include "support/fuzztree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kvfuzz::InitFuzzProcess();
    const kvfuzz::TFuzzDisk source(data, size, 64ull << 20);
    const std::string path = kvfuzz::ScratchFolder() + "/image.img";
    if (!kvfuzz::WriteSparseFile(source, path)) {
        return 0;
    }
    {
        kv::TImageDisk disk(path);
        if (disk.open(false)) {
            std::vector<uint8_t> buffer(64 * 1024);
            const uint64_t bytes = static_cast<uint64_t>(disk.getSize());
            for (const uint64_t at : {uint64_t{0}, uint64_t{511}, uint64_t{32768 + 7}, bytes / 3,
                                      bytes > 100 ? bytes - 100 : 0}) {
                disk.read(std::min<size_t>(buffer.size(), 4096 + at % 8192), buffer.data(), at);
            }
            kv::checkImageDiskForVolume(&disk);
            disk.scanPartitionTable();
            kvfuzz::TWalkLimits limits;
            limits.maxItems = 2000;
            limits.maxBytesTotal = 4 << 20;
            kvfuzz::MountAndWalk(&disk, -1, limits);
            disk.close();
        }
    }
    kvfuzz::ClearScratchFolder();
    return 0;
}

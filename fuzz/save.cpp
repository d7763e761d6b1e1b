// The save on a hostile disk: what a reader mounted, or what a scan found,
// saved whole into a fresh folder and checked there (support/fuzzsave.h):
// nothing outside it, no link or special file in it, every file the save
// counted present and holding its item's bytes. A breach aborts, so that a
// save that writes wrong bytes under a right name, or one saved file over
// another, is a finding like a crash.
//
// The input is a sparse disk (support/fuzzdisk.h). Bits 2-3 of its first
// byte choose what is saved:
//   0  the volume every reader in turn tries to mount (disk up to 16 MiB)
//   1  the tree of a deleted-files scan
//   2  the tree of a lost-files scan
//   3  the tree of a lost-volumes scan
// The scans run with every file-system analyser and without carving over at
// most 256 KiB, as the scan targets do.
// Under 200 runs per CPU-second: libFuzzer's rare-feature search over ~25,000 features a run.
#include <memory>
#include <vector>

#include "engine/recovery.h"
#include "engine/recoverymounter.h"
#include "engine/volumes.h"
#include "support/fuzzdisk.h"
#include "support/fuzzenv.h"
#include "support/fuzzsave.h"
#include "support/fuzzscan.h"

namespace {

constexpr uint64_t kMountDiskLimit = 16ull << 20;

void saveMounted(const uint8_t* data, size_t size) {
    kvfuzz::TFuzzDisk disk(data, size, kMountDiskLimit);
    kv::TRecoveryMounter mounter(nullptr);
    std::unique_ptr<kv::TVolume> volume;
    kv::TFileSystemType found = kv::fsNone;
    if (mounter.automount(&disk, true, found, volume) && volume != nullptr) {
        kvfuzz::SaveAndCheck({volume->getRootItem()});
    }
}

kv::TFileSystemSet everyReader() {
    kv::TFileSystemSet set = 0;
    for (kv::TFileSystemType type :
         {kv::fsFAT, kv::fsHFS, kv::fsISO, kv::fsNTFS, kv::fsEXT2, kv::fsExFAT}) {
        set |= kv::fileSystemBit(type);
    }
    return set;
}

void saveScanned(const uint8_t* data, size_t size, kv::TScanType scan) {
    kv::TRecovery& engine = kvfuzz::ScanEngine();
    kvfuzz::TFuzzDisk disk(data, size, kvfuzz::kScanDiskLimit);
    if (!engine.setDisk(&disk)) {
        return;
    }
    engine.FScanType = scan;
    engine.FFileSystems = everyReader();
    engine.doScan();
    if (kv::TVolumeItem* root = engine.getRootItem()) {
        std::vector<kv::TVolumeItem*> items;
        for (uint32_t i = 0; i < root->getChildCount(true); ++i) {
            items.push_back(root->getChild(i, true));
        }
        kvfuzz::SaveAndCheck(items);
    }
    // Frees the result tree and the volumes found while the disk lives.
    engine.setDisk(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kvfuzz::InitFuzzProcess();
    const uint32_t choice = size > 0 ? (data[0] >> 2) & 3 : 0;
    switch (choice) {
        case 1:
            saveScanned(data, size, kv::scanDeletedFiles);
            break;
        case 2:
            saveScanned(data, size, kv::scanLostFiles);
            break;
        case 3:
            saveScanned(data, size, kv::scanLostVolumes);
            break;
        default:
            saveMounted(data, size);
            break;
    }
    return 0;
}

// The RAID presets file: its presets with their "defaults" chains, then each
// preset's defaults and probe texts put into a layout as the RAID window
// does.
#include <string>

#include "disks/raidtypes.h"
#include "support/fuzzenv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kvfuzz::InitFuzzProcess();
    kv::TRAIDProductsFile file("");
    file.parseText(std::string_view(reinterpret_cast<const char*>(data), size));
    file.dump();
    for (int i = 0; i < file.getCount(); ++i) {
        const kv::TRAIDProduct& product = *file.getProduct(i);
        (void)file.indexOfID(product.id);
        kv::TRAIDParameters params(product.raidType, 3, 0, 0, product.defaultParityRotation);
        params.setAllFirstSectors(product.defaultFirstSector);
        params.setStripeSectors(product.defaultStripeSize);
        params.setDiskOrderStr(product.probeFirstSectors);
        params.dump();
    }
    return 0;
}

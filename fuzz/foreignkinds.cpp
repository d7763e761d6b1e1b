// The signature check that names media of kinds the program does not read
// (other image formats, encrypted and logical volumes, file systems without
// a reader), on a hostile disk of any size, small ones cut inside a
// signature's place among them.
#include "engine/foreignkinds.h"
#include "support/fuzzdisk.h"
#include "support/fuzzenv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kvfuzz::InitFuzzProcess();
    kvfuzz::TFuzzDisk disk(data, size, 1ull << 20);
    const kv::TForeignKind kind = kv::ForeignKindOf(disk);
    kvfuzz::Keep(kind.name.size() + kind.advice.size());
    return 0;
}

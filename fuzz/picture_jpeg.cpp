// libFuzzer target: the JPEG reader over arbitrary bytes, loaded the way the
// thumbnail maker loads a found file. Refusals are exceptions of the
// program's family and are expected; anything else (a sanitizer report, a
// failed allocation, a hang) is a finding.
// Links: kv_pictures (which brings kv_foundation, libjpeg and zlib).
#include <cstddef>
#include <cstdint>

#include "foundation/bufstream.h"
#include "views/pictures/newfpreadjpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kv::TBufMemoryStream stream(data, static_cast<int64_t>(size));
    kv::TFPCustomImage image;
    kv::TFPReaderJPEG reader;
    try {
        reader.ImageRead(stream, image);
    } catch (const kv::Exception&) {
    }
    return 0;
}

// libFuzzer target: the TIFF reader over arbitrary bytes, loaded the way the
// thumbnail maker loads a found file. Refusals are exceptions of the
// program's family and are expected; anything else (a sanitizer report, a
// failed allocation, a hang) is a finding.
// Links: kv_pictures (which brings kv_foundation, libjpeg and zlib).
#include <cstddef>
#include <cstdint>

#include "foundation/bufstream.h"
#include "views/pictures/newfpreadtiff.h"

namespace {
constexpr int64_t kFuzzMaxPixels = 256 * 256;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kv::TBufMemoryStream stream(data, static_cast<int64_t>(size));
    kv::TFPCustomImage image;
    // Every path of the reader runs on small pictures; a header declaring
    // millions of pixels would spend each run filling them.
    image.SetMaxPixels(kFuzzMaxPixels);
    kv::TFPReaderTiff reader;
    try {
        reader.ImageRead(stream, image);
    } catch (const kv::Exception&) {
    }
    return 0;
}

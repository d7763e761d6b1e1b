// libFuzzer target: the thumbnail maker's search for pictures embedded in a
// found file (signatures anywhere in the first 20 MiB, each candidate decoded
// by its reader from a bounded view), then the direct read by a picture
// extension. Refusals are exceptions of the program's family and are
// expected; anything else (a sanitizer report, a failed allocation, a hang)
// is a finding.
// Links: kv_pictures (which brings kv_foundation, libjpeg and zlib).
#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/bufstream.h"
#include "views/pictures/thumbsearch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kv::TBufMemoryStream stream(data, static_cast<int64_t>(size));
    std::unique_ptr<kv::TFPCustomImage> image;
    try {
        kv::FindEmbeddedImage("found.bin", stream, image);
        stream.Seek(0, kv::TSeekOrigin::soBeginning);
        image = kv::ReadImageByTypeHint(0, "found.png", stream);
    } catch (const kv::Exception&) {
    }
    return 0;
}

#include "carving/analysers/zstdcontent.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "carving/datastream.h"

namespace kv {

namespace {

// A window of up to 16 MiB: what zstd's levels up to 19 use, without its
// long mode. A larger one would take that much memory for a check.
constexpr int kZstdWindowLogMax = 24;
constexpr int64_t kZstdChunk = 64 << 10;

struct TZstdContextFree {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// What a decoding error says of the bytes.
TZstdContent zstdVerdictOf(size_t error) {
    switch (ZSTD_getErrorCode(error)) {
        case ZSTD_error_checksum_wrong:
        case ZSTD_error_corruption_detected:
        case ZSTD_error_literals_headerWrong:
        case ZSTD_error_srcSize_wrong:
            return TZstdContent::Differs;
        default:
            return TZstdContent::Unchecked;
    }
}

}  // namespace

TZstdContent zstdContentAt(TDataStream& stream, int64_t begin, int64_t end) {
    const std::unique_ptr<ZSTD_DCtx, TZstdContextFree> context(ZSTD_createDCtx());
    if (!context || ZSTD_isError(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax,
                                                        kZstdWindowLogMax))) {
        return TZstdContent::Unchecked;
    }
    std::vector<uint8_t> output(ZSTD_DStreamOutSize());
    size_t left = 0;
    for (int64_t at = begin; at < end;) {
        const int64_t count = std::min(end - at, kZstdChunk);
        const uint8_t* bytes =
            stream.SetPosition(at) == at ? stream.getData(static_cast<int32_t>(count)) : nullptr;
        if (bytes == nullptr) {
            return TZstdContent::Unchecked;
        }
        ZSTD_inBuffer input{bytes, static_cast<size_t>(count), 0};
        // Until the chunk is taken and the output no longer fills: the
        // checksum is compared as the frame's last bytes are taken.
        for (bool full = true; input.pos < input.size || full;) {
            ZSTD_outBuffer out{output.data(), output.size(), 0};
            left = ZSTD_decompressStream(context.get(), &out, &input);
            if (ZSTD_isError(left)) {
                return zstdVerdictOf(left);
            }
            full = out.pos == out.size;
        }
        at += count;
    }
    // The walk found the last frame ending there: one the decoder has not
    // finished was not read as the walk read it.
    return left == 0 ? TZstdContent::Matches : TZstdContent::Unchecked;
}

}  // namespace kv

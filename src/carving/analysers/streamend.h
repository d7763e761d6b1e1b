// Whether a compressed stream that begins at one place ends at another, as
// the checks of formats with an end of their own answer (xz, gzip, zstd).
#pragma once

namespace kv {

enum class TStreamEnd {
    NotIt,      // no valid header of that format at the start
    EndsThere,  // its last stream or member ends at the end
    NoEnd,      // it does not end there (cut short, or other bytes)
};

}  // namespace kv

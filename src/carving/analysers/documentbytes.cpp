/*
 * Searches and reads by absolute offset, moving the stream's one shared position without restoring
 * it.
 */
#include "carving/analysers/documentbytes.h"

#include <algorithm>

#include "carving/datastream.h"

namespace kv {

int64_t findBefore(TComfortDataStream& stream, std::string_view pattern, int64_t from,
                   int64_t offset) {
    if (offset <= from || stream.Seek(from, TSeekOrigin::soBeginning) < 0) {
        return -1;
    }
    // The search is given the range's length, so 100 to 150 allows 50 bytes; a hit leaves the
    // stream at the match.
    return stream.findBytes(pattern, offset - from) ? stream.Position() : -1;
}

int64_t findEitherBefore(TComfortDataStream& stream, std::string_view pattern,
                         std::string_view other, int64_t from, int64_t offset) {
    if (offset <= from || stream.Seek(from, TSeekOrigin::soBeginning) < 0) {
        return -1;
    }
    return stream.findEither(pattern, other, offset - from) ? stream.Position() : -1;
}

std::string readAt(TComfortDataStream& stream, int64_t offset, int32_t count) {
    // A negative count would turn into a huge size_t, hence the clamp before the check.
    std::string bytes(static_cast<size_t>(std::max(count, 0)), '\0');
    if (count <= 0 || stream.Seek(offset, TSeekOrigin::soBeginning) < 0) {
        return {};
    }
    // A failed read counts as 0 bytes; 3 read of 8 leaves 3, without zero padding.
    bytes.resize(static_cast<size_t>(std::max(stream.Read(count, bytes.data()), 0)));
    return bytes;
}

}  // namespace kv

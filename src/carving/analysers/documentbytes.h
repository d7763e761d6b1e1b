// Reads of a document's bytes that its end searches share: a search for a
// mark between two offsets, and the bytes at an offset.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

class TComfortDataStream;

// Where the pattern first lies wholly in [from, offset), or -1. The search
// goes through the stream's remembered searches.
int64_t findBefore(TComfortDataStream& stream, std::string_view pattern, int64_t from,
                   int64_t offset);

// Where either pattern (two of one length) first lies wholly in
// [from, offset), or -1; one pass over the bytes for both.
int64_t findEitherBefore(TComfortDataStream& stream, std::string_view pattern,
                         std::string_view other, int64_t from, int64_t offset);

// Up to count bytes at offset: fewer where the stream ends, none where it
// cannot be read.
std::string readAt(TComfortDataStream& stream, int64_t offset, int32_t count);

}  // namespace kv

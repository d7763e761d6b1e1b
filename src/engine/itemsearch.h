// Name matching of the item search.
#pragma once

#include <cstdint>
#include <string_view>

namespace kv {

// What EditDistance answers when the text holds no match at all.
inline constexpr int32_t NoEditMatch = 999999;
// Names and texts are compared in at most this many bytes.
inline constexpr size_t EditDistanceMaxLength = 255;

// The smallest number of single-byte insertions, deletions and substitutions
// that turn the pattern into some substring of the text; NoEditMatch for an
// empty text, or for a one-byte pattern the text does not contain. Both are
// cut to EditDistanceMaxLength bytes.
int32_t EditDistance(std::string_view pattern, std::string_view text);

// The largest edit distance the fuzzy search accepts for a search text of
// the given length: 0 for one byte, 1 for two to four, 2 from five on.
int32_t FuzzySearchThreshold(size_t textLength);

}  // namespace kv

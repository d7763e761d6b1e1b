// The strip decoders of the TIFF reader: LZW as TIFF 6.0 defines it (codes
// most significant bit first, the width growing one code early) and PackBits.
// Both stop once their output passes the limit the caller gives (the bytes the
// strip's rows can hold), so a small strip cannot expand without bound.
// Refusals raise FPImageException with the bare reason; the reader adds the
// stream position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv {

// Decodes until the end code, or until the output is longer than limit.
std::vector<uint8_t> DecodeTiffLZW(const uint8_t* data, size_t size, uint64_t limit);

// Decodes until the input ends or the output holds limit bytes. A literal or
// repeat cut short by the end of the input yields what the input holds.
std::vector<uint8_t> DecodeTiffPackBits(const uint8_t* data, size_t size, uint64_t limit);

}  // namespace kv

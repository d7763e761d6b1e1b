/*
 * Compares two 32-bit unsigned numbers strictly; equal values give false.
 */
#include "foundation/gcommon.h"

namespace kv {

bool LessThanUInt32(uint32_t a, uint32_t b) {
    return a < b;
}

}  // namespace kv

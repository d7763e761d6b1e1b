/*
 * Reads the steady clock in microseconds; only differences between readings mean anything.
 */
#include "foundation/timers.h"

#include <chrono>

namespace kv {

int64_t MonotonicMicroseconds() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace kv

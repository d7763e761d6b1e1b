// KV_TEST_ASAN is defined in a build with AddressSanitizer, whose interface
// (poisoning checks) the tests then include.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define KV_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_TEST_ASAN 1
#endif
#endif
#ifdef KV_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

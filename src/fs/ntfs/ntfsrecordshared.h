// What the source files of the FILE record share and no one else uses: the
// offsets of the record's header fields and a guard for the record's
// re-entrance flags.
#pragma once

#include <cstddef>

namespace kv::ntfsrecord {

// FILE record header fields.
constexpr size_t kRecFirstAttribute = 0x14;
constexpr size_t kRecBytesInUse = 0x18;
constexpr size_t kRecBytesAllocated = 0x1C;
constexpr size_t kRecBaseReference = 0x20;
constexpr size_t kRecHeaderSize = 0x30;

// Sets a flag for the life of the object and puts the old value back.
class TFlagGuard {
public:
    explicit TFlagGuard(bool& flag) : flag_(flag), old_(flag) { flag_ = true; }
    ~TFlagGuard() { flag_ = old_; }
    TFlagGuard(const TFlagGuard&) = delete;
    TFlagGuard& operator=(const TFlagGuard&) = delete;

private:
    bool& flag_;
    bool old_;
};

}  // namespace kv::ntfsrecord

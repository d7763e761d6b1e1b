#include "engine/substream.h"

namespace kv {

TSubStream::TSubStream(TStream* parent, int64_t baseOffset)
    : TStream("TSubStream"), parent_(parent), baseOffset_(baseOffset) {}

int64_t TSubStream::Read(void* buffer, int64_t count) {
    return parent_ ? parent_->Read(buffer, count) : 0;
}

int64_t TSubStream::Write(const void* /*buffer*/, int64_t /*count*/) {
    return 0;
}

int64_t TSubStream::Seek(int64_t offset, TSeekOrigin origin) {
    if (!parent_) {
        return -1;
    }
    int64_t result;
    if (origin == TSeekOrigin::soBeginning) {
        int64_t target;
        if (__builtin_add_overflow(baseOffset_, offset, &target)) {
            return -1;
        }
        result = parent_->Seek(target, TSeekOrigin::soBeginning);
    } else {
        result = parent_->Seek(offset, origin);
    }
    // A refused move is passed on as refused, not shifted into a bogus position.
    if (result < 0) {
        return -1;
    }
    return result - baseOffset_;
}

}  // namespace kv

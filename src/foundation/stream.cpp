/*
 * Provides the stream operations that build on Seek, Read and Write, and the streams that work on
 * memory. Read and Write may handle fewer bytes than asked, while ReadBuffer and WriteBuffer turn
 * a short count into an exception. The growing memory stream keeps its bytes in a vector and must
 * pass the new address and size to SetPointer after every change.
 */
#include "foundation/stream.h"

#include <algorithm>
#include <cstring>

namespace kv {

int64_t TStream::Position() {
    return Seek(0, TSeekOrigin::soCurrent);
}

void TStream::SetPosition(int64_t position) {
    Seek(position, TSeekOrigin::soBeginning);
}

int64_t TStream::Size() {
    // The size is found by seeking to the end, so the old position is saved and restored.
    const int64_t position = Seek(0, TSeekOrigin::soCurrent);
    const int64_t size = Seek(0, TSeekOrigin::soEnd);
    Seek(position, TSeekOrigin::soBeginning);
    return size;
}

bool TStream::SetSize(int64_t) {
    return false;
}

void TStream::ReadBuffer(void* buffer, int64_t count) {
    if (count != 0 && Read(buffer, count) != count) {
        throw EReadError("Stream read error");
    }
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
    if (count != 0 && Write(buffer, count) != count) {
        throw EWriteError("Stream write error");
    }
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
    // A count of 0 means the whole source from its start; other counts copy from its current
    // position.
    if (count == 0) {
        source.SetPosition(0);
        count = source.Size();
    }
    constexpr int64_t kChunk = 64 * 1024;
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min(std::max<int64_t>(count, 1), kChunk)));
    int64_t left = count;
    // 150000 bytes go as 65536, 65536 and 18928. A source that ends early throws, with the earlier
    // chunks already written.
    while (left > 0) {
        const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(buffer.size()));
        source.ReadBuffer(buffer.data(), n);
        WriteBuffer(buffer.data(), n);
        left -= n;
    }
    return count;
}

int64_t TCustomMemoryStream::Read(void* buffer, int64_t count) {
    if (count <= 0 || position_ >= size_) {
        return 0;
    }
    const int64_t n = std::min(count, size_ - position_);
    std::memcpy(buffer, memory_ + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
}

int64_t TCustomMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
    int64_t base = 0;
    switch (origin) {
        case TSeekOrigin::soBeginning:
            base = 0;
            break;
        case TSeekOrigin::soCurrent:
            base = position_;
            break;
        case TSeekOrigin::soEnd:
            base = size_;
            break;
    }
    int64_t target = 0;
    // A failed seek leaves the position alone. Positions past the end are allowed: reads there
    // return 0.
    if (__builtin_add_overflow(base, offset, &target) || target < 0) {
        return -1;
    }
    position_ = target;
    return position_;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
    if (count <= 0) {
        return 0;
    }
    int64_t end = 0;
    if (__builtin_add_overflow(position_, count, &end)) {
        return 0;
    }
    // Writing past the end fills the gap with zeros: 2 bytes at position 10 of a 4-byte stream
    // make 12, with bytes 4 to 9 zero.
    if (end > static_cast<int64_t>(data_.size())) {
        data_.resize(static_cast<size_t>(end), 0);
    }
    std::memcpy(data_.data() + position_, buffer, static_cast<size_t>(count));
    position_ = end;
    // The resize may have moved the storage, so the old pointer can't be kept.
    SetPointer(data_.data(), static_cast<int64_t>(data_.size()));
    return count;
}

bool TMemoryStream::SetSize(int64_t newSize) {
    if (newSize < 0) {
        return false;
    }
    data_.resize(static_cast<size_t>(newSize), 0);
    SetPointer(data_.data(), newSize);
    if (position_ > newSize) {
        position_ = newSize;
    }
    return true;
}

void TMemoryStream::Clear() {
    data_.clear();
    data_.shrink_to_fit();
    SetPointer(nullptr, 0);
    position_ = 0;
}

}  // namespace kv

// TStream: the abstract byte stream that files, memory blocks, disks and
// items are read and written through, and the memory streams built on it.
// Size and position are 64-bit everywhere; the base computes them with seeks
// so that a derived stream only has to provide Read, Write and Seek.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/exceptions.h"

namespace kv {

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
public:
    virtual ~TStream() = default;
    TStream(const TStream&) = delete;
    TStream& operator=(const TStream&) = delete;

    // Reads up to count bytes at the position and returns how many were read
    // (0 at the end or on failure).
    virtual int64_t Read(void* buffer, int64_t count) = 0;
    // Writes up to count bytes at the position and returns how many were written.
    virtual int64_t Write(const void* buffer, int64_t count) = 0;
    // Moves the position and returns the new one, or -1 when the move is refused.
    virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;

    virtual int64_t Position();
    virtual void SetPosition(int64_t position);
    // The size is found by seeking to the end and back, so that it also works
    // on streams whose file status does not tell it (block devices).
    virtual int64_t Size();
    // Cuts or extends the stream; false when the stream cannot change its size.
    virtual bool SetSize(int64_t newSize);

    // Read or write exactly count bytes; a shortfall raises EReadError
    // "Stream read error" or EWriteError "Stream write error".
    void ReadBuffer(void* buffer, int64_t count);
    void WriteBuffer(const void* buffer, int64_t count);
    // Copies count bytes from the source's position into this stream; a count
    // of 0 copies the whole source from its start. Returns the bytes copied.
    int64_t CopyFrom(TStream& source, int64_t count);

    // The class name of the most derived stream, for messages.
    const char* ClassName() const { return className_; }

protected:
    explicit TStream(const char* className) : className_(className) {}

private:
    const char* className_;
};

// A stream over a block of memory described by a pointer and a size. It reads
// and seeks; whether and how it writes is up to the derived class.
class TCustomMemoryStream : public TStream {
public:
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override { return size_; }
    const uint8_t* Memory() const { return memory_; }

protected:
    explicit TCustomMemoryStream(const char* className) : TStream(className) {}
    // Attaches a memory block; the position is not changed.
    void SetPointer(const uint8_t* memory, int64_t size) {
        memory_ = memory;
        size_ = size;
    }
    int64_t position_ = 0;

private:
    const uint8_t* memory_ = nullptr;
    int64_t size_ = 0;
};

// A memory stream that owns and grows its block. Bytes between the old end and
// a write beyond it are zero.
class TMemoryStream : public TCustomMemoryStream {
public:
    TMemoryStream() : TCustomMemoryStream("TMemoryStream") {}
    int64_t Write(const void* buffer, int64_t count) override;
    bool SetSize(int64_t newSize) override;
    // Empties the stream and sets the position to 0.
    void Clear();
    using TCustomMemoryStream::Memory;
    uint8_t* Memory() { return data_.data(); }

protected:
    explicit TMemoryStream(const char* className) : TCustomMemoryStream(className) {}

private:
    std::vector<uint8_t> data_;
};

}  // namespace kv

// The one chunk loop of the disk tools (image creation and restore, copy,
// refresh, disk wipe): a source hands out the bytes chunk by chunk, a sink
// takes them, and the loop reports progress every 2 seconds and ends on a
// cancel. What each tool does about a failed read or write is the policy of
// its source and sink, written here once:
//   - a disk read that gives up either ends the run or is counted and the
//     chunk goes on as the read left it (unreadable blocks are zeros);
//   - a disk write is on the device when it returns (the disk writes past
//     the system's cache); a failed one ends the run, is counted, or is
//     written again block by block so that only the blocks the device
//     refuses stay unwritten.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/disktools.h"
#include "foundation/common.h"
#include "foundation/generalutils.h"

namespace kv {

class TDisk;

// Bytes [offset, offset + size) of the source, in data.
struct TChunk {
    uint64_t offset = 0;
    size_t size = 0;
    uint8_t* data = nullptr;
    // The read did not give up; every byte came from the medium.
    bool readOk = true;
    bool clean = true;
};

class TChunkSource : public TBaseObject {
public:
    using TBaseObject::TBaseObject;
    // The bytes the run moves.
    virtual uint64_t size() const = 0;
    // Fills the chunk's bytes and sets readOk and clean; false ends the run.
    virtual bool read(TChunk& chunk) = 0;
};

class TChunkSink : public TBaseObject {
public:
    using TBaseObject::TBaseObject;
    // The buffer the next chunk is read into (may wait until one is free).
    virtual uint8_t* nextBuffer() = 0;
    // Takes the chunk; false ends the run.
    virtual bool write(const TChunk& chunk) = 0;
    // Takes back a buffer whose chunk never reached write.
    virtual void drop(uint8_t* /*buffer*/) {}
    // Waits until every chunk taken is done; false when one failed.
    virtual bool finish() { return true; }
};

// A sink that works on the calling thread with one aligned buffer, zeros
// until a chunk is read into it.
class TSingleBufferSink : public TChunkSink {
public:
    TSingleBufferSink(const char* className, size_t bufferSize);
    uint8_t* nextBuffer() override { return buffer_.get(); }

private:
    TAlignedBuffer buffer_;
};

// ---- Sources ------------------------------------------------------------------

// Blocks of a disk through its block read (bad-block handling included).
class TDiskChunkSource : public TChunkSource {
public:
    enum class OnFailure { stop, count };
    TDiskChunkSource(TDisk& disk, OnFailure onFailure);
    uint64_t size() const override;
    bool read(TChunk& chunk) override;

    // Reads that gave up.
    int64_t failures() const { return failures_; }

private:
    TDisk& disk_;
    OnFailure onFailure_;
    int64_t failures_ = 0;
};

// The first size bytes of an open file; a short read ends the run.
class TFileChunkSource : public TChunkSource {
public:
    TFileChunkSource(int handle, uint64_t size)
        : TChunkSource("TFileChunkSource"), handle_(handle), size_(size) {}
    uint64_t size() const override { return size_; }
    bool read(TChunk& chunk) override;

private:
    int handle_;
    uint64_t size_;
};

// size zero bytes: the chunk keeps what its buffer holds, which a
// TSingleBufferSink's zeroed buffer makes zeros.
class TZeroChunkSource : public TChunkSource {
public:
    explicit TZeroChunkSource(uint64_t size) : TChunkSource("TZeroChunkSource"), size_(size) {}
    uint64_t size() const override { return size_; }
    bool read(TChunk&) override { return true; }

private:
    uint64_t size_;
};

// ---- Sinks --------------------------------------------------------------------

// Writes each chunk to the same place of a disk (in the disk's blocks; a
// last piece shorter than a block is padded with zeros, so the buffer must
// hold one block more than a chunk).
class TDiskChunkSink : public TSingleBufferSink {
public:
    enum class OnFailure {
        stop,                   // the first failed write ends the run
        count,                  // failed writes are counted, the run goes on
        rewriteSingly,          // the chunk is written again block by block; more
                                // than 100 failed writes end the run
        rewriteSinglyToTheEnd,  // the same, and the run always goes on
    };
    static constexpr int64_t kMaxSingleWriteErrors = 100;

    TDiskChunkSink(TDisk& disk, OnFailure onFailure, size_t bufferSize,
                   const char* className = "TDiskChunkSink");
    bool write(const TChunk& chunk) override;

    // Failed write calls.
    int64_t failures() const { return failures_; }
    // Blocks known not to be written.
    int64_t unwrittenBlocks() const { return unwritten_; }
    // Where they lie: first and last block of each run, in rising order.
    const std::vector<std::pair<int64_t, int64_t>>& unwrittenRanges() const {
        return unwrittenRanges_;
    }
    // First block of the first failed write; -1 when none failed.
    int64_t firstFailedBlock() const { return firstFailed_; }
    // Logs at ERROR one line "Blocks not written: FIRST..LAST" per range,
    // the first 100 of them (and how many more there are).
    void logUnwrittenRanges() const;
    // Bytes of the blocks the device took.
    int64_t bytesWritten() const { return bytesWritten_; }

protected:
    TDisk& disk() { return disk_; }
    bool writeBlocks(uint64_t block, int64_t count, const uint8_t* data);

private:
    bool rewriteSingly(uint64_t block, int64_t count, const uint8_t* data);
    void addUnwritten(uint64_t block, int64_t count);

    TDisk& disk_;
    OnFailure onFailure_;
    int64_t failures_ = 0;
    int64_t unwritten_ = 0;
    std::vector<std::pair<int64_t, int64_t>> unwrittenRanges_;
    int64_t firstFailed_ = -1;
    int64_t bytesWritten_ = 0;
};

// Writes each chunk back where it was read (a refresh). A chunk that was not
// read cleanly is never written whole: its blocks are read again one by one
// and only those that came from the medium are written, so an unreadable
// block is never replaced by zeros.
class TRefreshChunkSink : public TDiskChunkSink {
public:
    TRefreshChunkSink(TDisk& disk, size_t bufferSize);
    bool write(const TChunk& chunk) override;

    // Chunks not read cleanly; chunks with a failed write.
    int64_t readFailures() const { return readFailures_; }
    int64_t writeFailures() const { return writeFailures_; }

private:
    int64_t readFailures_ = 0;
    int64_t writeFailures_ = 0;
};

// Writes each chunk to its place in an image file and feeds what was
// written to a digest, each on a thread of its own: the next chunk is read
// while earlier ones are written and digested. At most `depth` chunks are
// in the sink at once (nextBuffer waits for a free one). The digest gets
// the chunks in order, each only with the bytes that were written.
// A chunk is written in pieces of kWritePiece bytes, each handed to the
// digest as soon as it is written: the system copies a piece into its
// cache while the piece is still in the processor's, and the digest reads
// it from there.
class TImageFileSink : public TChunkSink {
public:
    // digest(data, size): called on the digest thread, in chunk order.
    TImageFileSink(int handle, size_t bufferSize, int depth,
                   std::function<void(const uint8_t*, size_t)> digest);
    static constexpr size_t kWritePiece = 512 * 1024;
    ~TImageFileSink() override;
    TImageFileSink(const TImageFileSink&) = delete;
    TImageFileSink& operator=(const TImageFileSink&) = delete;

    uint8_t* nextBuffer() override;
    // false once a write was short.
    bool write(const TChunk& chunk) override;
    void drop(uint8_t* buffer) override;
    bool finish() override;

    int64_t bytesWritten();
    // The first short write: the bytes asked and where; size 0 when none.
    TChunk failedWrite();
    // The system's error number of that write; 0 when it told none.
    int failedWriteError();

private:
    // Bytes [from, from + size) of a chunk's buffer, written; the buffer
    // is free again once its last piece is digested.
    struct TPiece {
        uint8_t* buffer = nullptr;
        size_t from = 0;
        size_t size = 0;
        bool last = true;
    };
    void writerLoop();
    // Writes the chunk piece by piece until one is short.
    void writeChunk(const TChunk& chunk, std::unique_lock<std::mutex>& guard);
    void written(const TPiece& piece);
    void digestLoop();
    void stop();

    int handle_;
    std::function<void(const uint8_t*, size_t)> digest_;
    std::vector<TAlignedBuffer> buffers_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<uint8_t*> free_;
    std::deque<TChunk> toWrite_;
    std::deque<TPiece> toDigest_;
    int busy_ = 0;
    bool stopping_ = false;
    bool failed_ = false;
    std::exception_ptr error_;
    int64_t bytesWritten_ = 0;
    TChunk failedWrite_;
    int failedWriteError_ = 0;
    std::thread writer_;
    std::thread digester_;
};

// ---- The loop -----------------------------------------------------------------

class TChunkLoop {
public:
    enum class TEnd { done, cancelled, stopped };

    // progress(percent): false when the user cancelled.
    TChunkLoop(TMicrosecondClock clock, std::function<bool(double)> progress)
        : clock_(std::move(clock)), progress_(std::move(progress)) {}

    // When set, an exception in one chunk is handed to it and the loop goes
    // on with the next chunk; otherwise it passes on.
    std::function<void(const std::exception&)> onChunkException;

    // Moves the source's bytes in chunks of chunkSize (the last one
    // shorter); the sink's finish is awaited on every way out.
    TEnd run(TChunkSource& source, TChunkSink& sink, size_t chunkSize);

private:
    TMicrosecondClock clock_;
    std::function<bool(double)> progress_;
};

}  // namespace kv

/*
 * Moves data in chunks from a disk or image file to a disk or image file. The loop takes a buffer
 * from the sink, has the source fill it, and hands it back by write, or by drop if it was not
 * passed on. Disk sinks write on the calling thread and apply a failure policy. The image sink
 * queues chunks for a writer thread, whose finished pieces go on to a digest thread; one mutex
 * guards their queues, and a buffer is free again only after both are done with it. Its finish
 * must be called to learn of late failures.
 */
#include "engine/diskchunks.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "disks/disks.h"
#include "foundation/format.h"

namespace kv {

namespace {

TAlignedBuffer zeroedBuffer(size_t size) {
    TAlignedBuffer buffer = AllocAlignedBuffer(size);
    if (!buffer) {
        throw EFatalError(Format("Could not allocate %d bytes page aligned mem.", size));
    }
    std::memset(buffer.get(), 0, size);
    return buffer;
}

}  // namespace

TSingleBufferSink::TSingleBufferSink(const char* className, size_t bufferSize)
    : TChunkSink(className), buffer_(zeroedBuffer(bufferSize)) {}

// ---- Sources ------------------------------------------------------------------

TDiskChunkSource::TDiskChunkSource(TDisk& disk, OnFailure onFailure)
    : TChunkSource("TDiskChunkSource"), disk_(disk), onFailure_(onFailure) {}

uint64_t TDiskChunkSource::size() const {
    return disk_.getBlockCount() * disk_.getBlockSize();
}

bool TDiskChunkSource::read(TChunk& chunk) {
    const uint32_t blockSize = disk_.getBlockSize();
    const uint64_t block = chunk.offset / blockSize;
    // Whole blocks only: a remainder smaller than a block would not be read, so chunk sizes have
    // to be multiples of the block size.
    const auto count = static_cast<uint32_t>(chunk.size / blockSize);
    chunk.readOk = disk_.readBlocks(count, chunk.data, block);
    chunk.clean = chunk.readOk && disk_.lastReadWasClean();
    if (chunk.readOk) {
        return true;
    }
    ++failures_;
    if (onFailure_ == OnFailure::stop) {
        Log(TLogLevel::ERROR,
            "Disk read error at block=%d, count=%d. Be sure that bad sector skipping in the "
            "options is enabled. Exiting.",
            block, count);
        return false;
    }
    // The run goes on after a failed read; the sink can tell from readOk and clean that the data
    // is not to be relied on.
    return true;
}

bool TFileChunkSource::read(TChunk& chunk) {
    const auto size = static_cast<int64_t>(chunk.size);
    const auto offset = static_cast<int64_t>(chunk.offset);
    const int64_t got = ReadFileAt(handle_, chunk.data, size, offset);
    // A short read counts as a failure as well as a negative result, so a chunk is passed on only
    // when it is full.
    if (got < size) {
        Log(TLogLevel::ERROR,
            "Error reading from image file. Pos=%d, bytesToRead=%d, bytesRead=%d. Exiting.", offset,
            size, got);
        return false;
    }
    return true;
}

// ---- Disk sinks ---------------------------------------------------------------

TDiskChunkSink::TDiskChunkSink(TDisk& disk, OnFailure onFailure, size_t bufferSize,
                               const char* className)
    : TSingleBufferSink(className, bufferSize + disk.getBlockSize()),
      disk_(disk),
      onFailure_(onFailure) {}

// Counts failed calls, not blocks, and remembers the start of the first one. Recording the blocks
// as unwritten is left to the caller, which may still retry them singly.
bool TDiskChunkSink::writeBlocks(uint64_t block, int64_t count, const uint8_t* data) {
    if (disk_.writeBlocks(static_cast<uint32_t>(count), data, block)) {
        bytesWritten_ += count * static_cast<int64_t>(disk_.getBlockSize());
        return true;
    }
    ++failures_;
    if (firstFailed_ < 0) {
        firstFailed_ = static_cast<int64_t>(block);
    }
    return false;
}

bool TDiskChunkSink::write(const TChunk& chunk) {
    const uint32_t blockSize = disk_.getBlockSize();
    const uint64_t block = chunk.offset / blockSize;
    auto count = static_cast<int64_t>(chunk.size / blockSize);
    // With 4096-byte blocks, a chunk of 10240 bytes is 2 blocks and 2048 bytes over; 2048 zeros
    // are added and 3 blocks written.
    if (const size_t rest = chunk.size % blockSize; rest != 0) {
        // The last piece of a source with smaller blocks: one block more,
        // padded with zeros (the buffer holds a block more than a chunk).
        std::memset(chunk.data + chunk.size, 0, blockSize - rest);
        ++count;
    }
    if (writeBlocks(block, count, chunk.data)) {
        return true;
    }
    switch (onFailure_) {
        case OnFailure::stop:
            Log(TLogLevel::ERROR, "wipedisk: error while wiping disk. blocks: %d..%d", block,
                block + static_cast<uint64_t>(count) - 1);
            addUnwritten(block, count);
            return false;
        // True keeps the loop running; the loss shows only in the counters and ranges.
        case OnFailure::count:
            addUnwritten(block, count);
            return true;
        case OnFailure::rewriteSingly:
        case OnFailure::rewriteSinglyToTheEnd:
            break;
    }
    Log(TLogLevel::ERROR,
        "Error writing to disk at block %d, count=%d. Trying to write single blocks.", block,
        count);
    return rewriteSingly(block, count, chunk.data);
}

void TDiskChunkSink::addUnwritten(uint64_t block, int64_t count) {
    unwritten_ += count;
    const auto first = static_cast<int64_t>(block);
    // Only the last range can grow, which suits ascending writes: after 10..12, block 13 extends
    // it to 10..13, while block 20 opens a new range.
    if (!unwrittenRanges_.empty() && unwrittenRanges_.back().second + 1 == first) {
        unwrittenRanges_.back().second = first + count - 1;
    } else {
        unwrittenRanges_.emplace_back(first, first + count - 1);
    }
}

void TDiskChunkSink::logUnwrittenRanges() const {
    constexpr size_t kMaxLines = 100;
    for (size_t i = 0; i < unwrittenRanges_.size() && i < kMaxLines; ++i) {
        Log(TLogLevel::ERROR, "Blocks not written: %d..%d", unwrittenRanges_[i].first,
            unwrittenRanges_[i].second);
    }
    // With 250 ranges, 100 are listed and the last line tells of 150 more.
    if (unwrittenRanges_.size() > kMaxLines) {
        Log(TLogLevel::ERROR, "... and %d more ranges of blocks not written",
            unwrittenRanges_.size() - kMaxLines);
    }
}

bool TDiskChunkSink::rewriteSingly(uint64_t block, int64_t count, const uint8_t* data) {
    const uint32_t blockSize = disk_.getBlockSize();
    const bool mayStop = onFailure_ == OnFailure::rewriteSingly;
    // A single block has just failed on its own, so it is recorded without a second try.
    if (count == 1) {
        addUnwritten(block, 1);
    } else {
        for (int64_t i = 0; i < count; ++i) {
            const uint64_t at = block + static_cast<uint64_t>(i);
            if (!writeBlocks(at, 1, data + static_cast<size_t>(i) * blockSize)) {
                addUnwritten(at, 1);
                // failures_ runs over the whole operation and includes the failed chunk write: a
                // chunk with 3 bad blocks adds 4.
                if (mayStop && failures_ > kMaxSingleWriteErrors) {
                    break;
                }
            }
        }
    }
    if (mayStop && failures_ > kMaxSingleWriteErrors) {
        Log(TLogLevel::ERROR, "More than 100 write errors. Stopping operation.");
        return false;
    }
    return true;
}

TRefreshChunkSink::TRefreshChunkSink(TDisk& disk, size_t bufferSize)
    : TDiskChunkSink(disk, OnFailure::count, bufferSize, "TRefreshChunkSink") {}

// Writes back what was read, and returns true even on failures so that the whole disk is covered.
// Both failure counters count chunks, not blocks.
bool TRefreshChunkSink::write(const TChunk& chunk) {
    if (chunk.clean) {
        // The base write returns true under this policy, so a failure is noticed by the counter
        // having moved.
        const int64_t before = failures();
        TDiskChunkSink::write(chunk);
        writeFailures_ += failures() > before ? 1 : 0;
        return true;
    }
    ++readFailures_;
    // What a failed read left in the buffer was never on the medium.
    TDisk& d = disk();
    const uint32_t blockSize = d.getBlockSize();
    const uint64_t first = chunk.offset / blockSize;
    const int64_t count = static_cast<int64_t>(chunk.size / blockSize);
    bool writeFailed = false;
    for (int64_t i = 0; i < count; ++i) {
        const uint64_t block = first + static_cast<uint64_t>(i);
        // Blocks are read again one by one into the start of the buffer, and one that does not
        // read cleanly is left as it is on the disk.
        if (!d.readBlocks(1, chunk.data, block) || !d.lastReadWasClean()) {
            continue;
        }
        // The write stands on the left of the || so that an earlier failure cannot short-circuit
        // it away.
        writeFailed = !writeBlocks(block, 1, chunk.data) || writeFailed;
    }
    writeFailures_ += writeFailed ? 1 : 0;
    return true;
}

// ---- Image file sink ----------------------------------------------------------

TImageFileSink::TImageFileSink(int handle, size_t bufferSize, int depth,
                               std::function<void(const uint8_t*, size_t)> digest)
    : TChunkSink("TImageFileSink"), handle_(handle), digest_(std::move(digest)) {
    // At least one buffer, or nextBuffer would wait forever. buffers_ owns the memory; free_ holds
    // plain pointers into it.
    for (int i = 0; i < std::max(depth, 1); ++i) {
        buffers_.push_back(zeroedBuffer(bufferSize));
        free_.push_back(buffers_.back().get());
    }
    writer_ = std::thread([this] { writerLoop(); });
    try {
        digester_ = std::thread([this] { digestLoop(); });
    } catch (...) {
        // The destructor does not run when a constructor throws, and destroying a writer_ that is
        // still joinable would end the program.
        stop();
        throw;
    }
}

TImageFileSink::~TImageFileSink() {
    stop();
}

void TImageFileSink::stop() {
    {
        std::lock_guard guard(lock_);
        // Set under the lock, so a thread between testing its condition and going to sleep cannot
        // miss the change. Both threads still empty their queues before they end.
        stopping_ = true;
    }
    changed_.notify_all();
    if (writer_.joinable()) {
        writer_.join();
    }
    if (digester_.joinable()) {
        digester_.join();
    }
}

uint8_t* TImageFileSink::nextBuffer() {
    std::unique_lock guard(lock_);
    // This holds the source back: with all buffers queued or being written, the caller waits until
    // the digest thread or a drop returns one.
    changed_.wait(guard, [this] { return !free_.empty(); });
    uint8_t* buffer = free_.back();
    free_.pop_back();
    return buffer;
}

bool TImageFileSink::write(const TChunk& chunk) {
    std::lock_guard guard(lock_);
    // The sink owns the buffer from this call on, also when it refuses the chunk, so it frees it
    // here; the caller must not drop it as well.
    if (failed_) {
        free_.push_back(chunk.data);
        changed_.notify_all();
        return false;
    }
    toWrite_.push_back(chunk);
    // Counts chunks from here until their last piece is digested, not merely written.
    ++busy_;
    changed_.notify_all();
    return true;
}

void TImageFileSink::drop(uint8_t* buffer) {
    std::lock_guard guard(lock_);
    free_.push_back(buffer);
    changed_.notify_all();
}

bool TImageFileSink::finish() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [this] { return busy_ == 0; });
    if (error_) {
        // The exchange clears the exception, so it is thrown once; a further finish returns false,
        // as failed_ stays set.
        std::rethrow_exception(std::exchange(error_, nullptr));
    }
    return !failed_;
}

int64_t TImageFileSink::bytesWritten() {
    std::lock_guard guard(lock_);
    return bytesWritten_;
}

TChunk TImageFileSink::failedWrite() {
    std::lock_guard guard(lock_);
    return failedWrite_;
}

int TImageFileSink::failedWriteError() {
    std::lock_guard guard(lock_);
    return failedWriteError_;
}

void TImageFileSink::writerLoop() {
    std::unique_lock guard(lock_);
    for (;;) {
        changed_.wait(guard, [this] { return stopping_ || !toWrite_.empty(); });
        // The wait ended with nothing queued, which means stopping_ is set.
        if (toWrite_.empty()) {
            return;
        }
        const TChunk chunk = toWrite_.front();
        toWrite_.pop_front();
        if (failed_) {  // nothing after a failed write
            // An empty last piece sends the buffer through the digest thread, which frees it and
            // lowers busy_; otherwise finish would wait forever.
            written({chunk.data, 0, 0, true});
        } else {
            writeChunk(chunk, guard);
        }
    }
}

// Called with the lock held and returns with it held, releasing it only around each file write.
// The chunk goes out in pieces so that the digest can start on the first while the next is
// written.
void TImageFileSink::writeChunk(const TChunk& chunk, std::unique_lock<std::mutex>& guard) {
    size_t at = 0;
    bool last = false;
    while (!last) {
        const size_t size = std::min(kWritePiece, chunk.size - at);
        guard.unlock();
        int64_t count = 0;
        int error = 0;
        std::exception_ptr raised;
        try {
            // Cleared so that an old value is not reported, and copied right after the call,
            // before taking the lock could change it.
            errno = 0;
            count = WriteFileAt(handle_, chunk.data + at, static_cast<int64_t>(size),
                                static_cast<int64_t>(chunk.offset + at));
            error = errno;
        } catch (...) {
            raised = std::current_exception();
        }
        guard.lock();
        // A negative result counts as no bytes. After an exception count is still 0.
        const auto done = static_cast<size_t>(std::max<int64_t>(count, 0));
        bytesWritten_ += static_cast<int64_t>(done);
        if (raised) {
            error_ = raised;
            // The lock was released during the write, so failed_ may have been set by the digest
            // thread meanwhile; in that case no failed write is recorded.
            failed_ = true;
        } else if (done < size && !failed_) {
            // Told for the whole chunk: that is what the run asked to write.
            failed_ = true;
            failedWrite_ = chunk;
            failedWriteError_ = error;
        }
        last = raised || done < size || at + size == chunk.size;
        // Passes on the bytes written, not those asked for: a write of 300 out of 1000 bytes
        // digests 300 and ends the chunk.
        written({chunk.data, at, done, last});
        at += size;
    }
}

void TImageFileSink::written(const TPiece& piece) {
    toDigest_.push_back(piece);
    changed_.notify_all();
}

// One thread takes the pieces in queue order, so the digest sees the bytes in the order they were
// written.
void TImageFileSink::digestLoop() {
    std::unique_lock guard(lock_);
    for (;;) {
        changed_.wait(guard, [this] {
            // An empty digest queue is not enough to stop: the writer may have taken a chunk off
            // its queue and still be writing it, which busy_ shows.
            return !toDigest_.empty() || (stopping_ && toWrite_.empty() && busy_ == 0);
        });
        if (toDigest_.empty()) {
            return;
        }
        const TPiece piece = toDigest_.front();
        toDigest_.pop_front();
        guard.unlock();
        try {
            if (piece.size > 0) {
                digest_(piece.buffer + piece.from, piece.size);
            }
        } catch (...) {
            guard.lock();
            error_ = std::current_exception();
            failed_ = true;
            // Released again because the lock call below serves both paths, and locking a
            // unique_lock that already owns its mutex throws.
            guard.unlock();
        }
        guard.lock();
        // Earlier pieces leave the buffer in use, since the writer is still reading the rest of
        // it.
        if (piece.last) {
            free_.push_back(piece.buffer);
            --busy_;
            changed_.notify_all();
        }
    }
}

// ---- The loop -----------------------------------------------------------------

TChunkLoop::TEnd TChunkLoop::run(TChunkSource& source, TChunkSink& sink, size_t chunkSize) {
    const uint64_t total = source.size();
    TProgressCadence cadence(clock_);
    TEnd end = TEnd::done;
    uint64_t at = 0;
    while (at < total && chunkSize > 0) {
        TChunk chunk;
        chunk.offset = at;
        chunk.size = static_cast<size_t>(std::min<uint64_t>(chunkSize, total - at));
        bool goOn = true;
        bool handedOver = false;
        try {
            chunk.data = sink.nextBuffer();
            if (!source.read(chunk)) {
                goOn = false;
            } else {
                // Set before the call, because the sink has the buffer even if write returns false
                // or throws.
                handedOver = true;
                goOn = sink.write(chunk);
            }
        } catch (const std::exception& e) {
            if (!onChunkException) {
                throw;
            }
            // goOn is still true here, so the run passes over this chunk and continues with the
            // next.
            onChunkException(e);
        }
        // Without this an image sink would lose a buffer at each failed read and nextBuffer would
        // in the end block.
        if (!handedOver && chunk.data != nullptr) {
            sink.drop(chunk.data);
        }
        if (!goOn) {
            end = TEnd::stopped;
            break;
        }
        at += chunk.size;
        if (cadence.due()) {
            if (!progress_(static_cast<double>(at) / static_cast<double>(total) * 100.0)) {
                end = TEnd::cancelled;
                break;
            }
            cadence.restart();
        }
    }
    // Called after a stop or cancel too, so queued chunks are completed. A failure found only now
    // turns done into stopped, but leaves cancelled as it is.
    if (!sink.finish() && end == TEnd::done) {
        end = TEnd::stopped;
    }
    return end;
}

}  // namespace kv

// Saving found files while the scan goes on. The scan thread reads each file
// it hands over into a small pool of buffers; a writer thread writes them
// below the save folder through the same save code as a save after the scan
// (names, overwrite questions, full destination, removal of a piece that was
// cut short). The two costs, reading and analysing the disk on one side and
// writing the files (mostly the system's time) on the other, then run beside
// each other instead of one after the other. The queue between the threads
// is bounded by the pool, so the memory used does not grow with what the
// disk holds: a scan that finds files faster than they can be written waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "disks/disks.h"
#include "engine/extents.h"

namespace kv {

class TSaveFolder;
class TSaveParams;
class TVolumeItem;

class TScanSaver {
public:
    // 4 MiB in all: room for the scan to run ahead of the writer over a few
    // files of some MiB without waiting for each to be written, and, after
    // the scan's read cache, the largest part of the memory a carving scan
    // with saving takes.
    // A small file takes a buffer of its own, and most files found are
    // small: many small buffers let the scan run on through a stretch of
    // small files while the writer is slowed (a sync, a folder grown large).
    // The buffers are cut from huge pages, as a read cache's lines are
    // (disks/cachelines.h): 5 MiB of small pages took some 1,300 page faults
    // at the scan's start, which on a virtual machine cost tens of ms. The
    // pool fills its huge pages: 5 MiB took three, 6 MiB of memory.
    static constexpr int64_t kBufferSize = 64 << 10;
    static constexpr size_t kBufferCount = 64;
    // The scan waits for a buffer only when none is free, and is woken
    // when this many are back: it then reads that many small files in a
    // row instead of waking for each one the writer is done with.
    static constexpr size_t kRefill = kBufferCount / 4;
    // A piece of a body that ends in bytes that did not read has the scan
    // ask whether the medium still answers at all; after it answered, the
    // scan asks again only after this many such pieces in a row (1 MiB of a
    // bad area).
    static constexpr int32_t kAskAfterUnreadPieces = 4;
    // While the writer waits for the scan, it looks this often whether the
    // files it wrote have waited long enough for their names.
    static constexpr std::chrono::milliseconds kNameCheck{500};

    // Starts the writer. The parameters (destination folder, options, the
    // overwrite and full-destination events) stay the caller's and are used
    // by the writer thread alone until finish() returns; their Buffer is
    // the writer's copy buffer. OnCheckCancel and OnProgress are replaced.
    explicit TScanSaver(TSaveParams& params);
    // Cancels and waits for the writer when finish() was not called.
    ~TScanSaver();
    TScanSaver(const TScanSaver&) = delete;
    TScanSaver& operator=(const TScanSaver&) = delete;

    // Scan thread: queues the file for writing into the folder (relative to
    // the destination, each part already a valid file name, ending in '/'
    // unless empty). Reads the file's bytes now; waits while the queue is
    // full. Nothing is read once the save stopped (cancelled, or a full
    // destination stopped it).
    // mayDoubtLater: the scan may yet find a doubt against the item's bytes
    // (doubtLater), when the file is written already.
    void add(TVolumeItem& item, const std::string& folder, bool mayDoubtLater = false);
    // Scan thread: a doubt against an item added with mayDoubtLater, found
    // since. A file written as a clean save is listed as incomplete with it
    // when the writer is done (finish).
    void doubtLater(const TVolumeItem& item, std::string reason);
    // Scan thread: no more files. Waits until the writer is done; when
    // cancelled, the file being written is removed and the files still
    // queued are not written.
    void finish(bool cancelled);
    // Any thread: the save stops; the file being written is removed and
    // the files queued or still to come are not written.
    void cancel();
    // The save stopped before finish (a question answered with stop).
    bool stopped() const;
    // Files handed over but not written because the save had stopped.
    int64_t droppedFiles() const;
    // After finish: the seconds the writer worked, without the time it
    // waited for the scan to hand it bytes.
    double writeSeconds() const;
    // Scan thread: the scan stopped where the medium stopped answering. A
    // file read from now on ends before its first byte that does not read.
    void mediumStopped();
    // Scan thread: whether the reads of the files' bodies found that the
    // medium stopped answering (it is gone, or a piece ended in bytes that
    // did not read and no block spread over the medium reads); block is
    // where (-1 unknown). The file being read then ended there.
    bool foundMediumStopped(int64_t& block) const;

private:
    class TQueuedItem;
    struct TFileJob;
    struct TLateDoubt;
    struct TPiece {
        std::shared_ptr<TFileJob> file;  // set on a file's first piece
        int buffer = -1;                 // -1: no bytes
        int64_t length = 0;
        bool last = false;
        bool endOfQueue = false;
        // What the read of these bytes tells against them, for the writer's
        // account of the file (TVolumeItem::noteRead).
        TExtentReadResult account;
    };

    void run();
    // After the read of a piece of the item from offset (chunk bytes asked):
    // true when the file ends with it, cut before its first byte that did
    // not read, because the medium stopped answering.
    bool endsAtUnreadBytes(TVolumeItem& item, TPiece& piece, int64_t offset, int64_t chunk);
    void push(TPiece piece);
    TPiece pop();
    int takeBuffer();
    void giveBuffer(int buffer);
    void writeFile(const TFileJob& job, TVolumeItem& item);
    // The open folder for files of the folder (relative to the destination),
    // made at its first file; path gets its path. nullptr when it could not
    // be made (told once).
    std::shared_ptr<TSaveFolder> folderFor(const std::string& folder, std::string& path);
    // The writer gave up the file (numbered from 1 in the order of add):
    // the scan reads no more of it.
    void abandon(int64_t file);
    bool abandoned(int64_t file) const;

    // The clean saves among the files that may be doubted later get their
    // doubts: after the writer ended.
    void noteLateDoubts();

    TSaveParams& params_;
    // The files added that may be doubted later, by their found item.
    std::map<const TVolumeItem*, std::shared_ptr<TLateDoubt>> mayDoubt_;
    std::vector<std::unique_ptr<uint8_t[], TCacheLineRelease>> buffers_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<TPiece> queue_;
    std::vector<int> free_;
    bool cancelled_ = false;
    bool stopped_ = false;
    bool finished_ = false;
    int64_t dropped_ = 0;
    int64_t filesAdded_ = 0;
    int64_t abandoned_ = 0;
    // The writer's time, and how much of it it waited for the queue.
    std::chrono::steady_clock::duration writing_{};
    std::chrono::steady_clock::duration waiting_{};
    // The writer's: the folders it made, by their folder relative to the
    // destination, for the destination they were made in.
    struct TFolderEntry {
        std::shared_ptr<TSaveFolder> handle;
        std::string path;
    };
    std::map<std::string, TFolderEntry> folders_;
    std::string foldersDestination_;
    // The scan thread's: the medium's answers to the reads of the bodies.
    bool mediumStopped_ = false;
    int64_t mediumStoppedAt_ = -1;
    bool foundStopped_ = false;
    int32_t unreadPieces_ = 0;
    std::thread writer_;
};

}  // namespace kv

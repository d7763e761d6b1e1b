#include "engine/scansaver.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "disks/cachelines.h"
#include "disks/disks.h"
#include "engine/extents.h"
#include "engine/params.h"
#include "engine/savefolders.h"
#include "engine/savemedium.h"
#include "engine/savepublisher.h"
#include "engine/scanreads.h"
#include "engine/volumes.h"
#include "foundation/logging.h"
#include "foundation/unicodestream.h"

namespace kv {

namespace {

// Whether the bytes up to end close with a range of zeros put in for
// sectors that could not be read.
bool endsUnread(const TByteDoubts& doubts, int64_t end) {
    for (const TByteDoubt& doubt : doubts.ranges()) {
        if (doubt.bytes == TDisk::kZerosPhrase && doubt.end() >= end) {
            return true;
        }
    }
    return false;
}

}  // namespace

// What the writer needs of a found file; the item itself stays with the
// scan, which may go on changing the tree it hangs in.
struct TScanSaver::TFileJob {
    int64_t number = 0;
    std::string folder;
    std::string name;
    int64_t size = 0;
    TVolumeItemStatus status = 0;
    // What the found item knows against its bytes (a file broken off).
    std::string doubt;
    // Set for a file that may be doubted later.
    std::shared_ptr<TLateDoubt> late;
};

// Of a file that may be doubted later: the doubt found since, and the path
// it was written to as a clean save (set by the writer).
struct TScanSaver::TLateDoubt {
    std::string reason;
    std::string cleanPath;
};

// The file as the writer saves it: its bytes come from the queue in order.
class TScanSaver::TQueuedItem : public TDummyVolumeItem {
public:
    TQueuedItem(TScanSaver& saver, const TFileJob& job, TPiece first)
        : TDummyVolumeItem("TQueuedItem", job.name, nullptr, false),
          saver_(saver),
          number_(job.number),
          size_(job.size),
          doubt_(job.doubt),
          piece_(std::move(first)) {
        late_ = job.late;
        setStatus(job.status & ~CONTAINER, true);
    }
    ~TQueuedItem() override { drain(); }
    TQueuedItem(const TQueuedItem&) = delete;
    TQueuedItem& operator=(const TQueuedItem&) = delete;

    int64_t getFSSize() const override { return size_; }
    // The found item's own answer, its size cut among it.
    std::string savedDataDoubt() override { return doubt_; }
    // A file that may be doubted later learns where it was saved clean.
    std::function<void(const std::string& path, bool clean)> onNamed() override {
        if (!late_) {
            return {};
        }
        return [late = late_](const std::string& path, bool clean) {
            if (clean) {
                late->cleanPath = path;
            }
        };
    }

    // The save reads front to back; the bytes are handed out as they come.
    int64_t readFileAt(void* buffer, int64_t count, int64_t offset) override {
        auto* out = static_cast<uint8_t*>(buffer);
        int64_t done = 0;
        while (done < count) {
            int64_t n = 0;
            const uint8_t* bytes = lendFileBytes(count - done, offset + done, n);
            if (bytes == nullptr) {
                break;
            }
            std::memcpy(out + done, bytes, static_cast<size_t>(n));
            done += n;
        }
        return done;
    }
    // The bytes of the piece at hand, written from its buffer, which goes
    // back to the scan only at the next read.
    const uint8_t* lendFileBytes(int64_t count, int64_t /*offset*/, int64_t& got) override {
        got = 0;
        if (count <= 0) {
            return nullptr;
        }
        for (;;) {
            if (!accounted_) {
                noteRead(piece_.account);
                accounted_ = true;
            }
            if (used_ < piece_.length) {
                break;
            }
            if (piece_.last) {
                return nullptr;
            }
            nextPiece();
        }
        got = std::min(count, piece_.length - used_);
        const uint8_t* bytes = saver_.buffers_[static_cast<size_t>(piece_.buffer)].get() + used_;
        used_ += got;
        return bytes;
    }

    // Takes the rest of the file's pieces off the queue (a save that ended
    // early, or a file that was not written).
    void drain() {
        if (!piece_.last) {
            saver_.abandon(number_);
        }
        while (!piece_.last) {
            nextPiece();
        }
        saver_.giveBuffer(std::exchange(piece_.buffer, -1));
    }

private:
    void nextPiece() {
        saver_.giveBuffer(std::exchange(piece_.buffer, -1));
        piece_ = saver_.pop();
        used_ = 0;
        accounted_ = false;
    }

    TScanSaver& saver_;
    int64_t number_;
    int64_t size_;
    std::string doubt_;
    std::shared_ptr<TLateDoubt> late_;
    TPiece piece_;
    int64_t used_ = 0;
    // The piece's account was handed to the file's.
    bool accounted_ = false;
};

TScanSaver::TScanSaver(TSaveParams& params) : params_(params) {
    for (size_t i = 0; i < kBufferCount; ++i) {
        constexpr auto bytes = static_cast<size_t>(kBufferSize);
        buffers_.emplace_back(TakeCacheLine(bytes), TCacheLineRelease{bytes});
        free_.push_back(static_cast<int>(i));
    }
    params_.OnProgress = nullptr;
    params_.OnCheckCancel = [this](TBaseObject*, TGeneralParams*) {
        const std::lock_guard<std::mutex> guard(lock_);
        return cancelled_;
    };
    writer_ = std::thread([this] { run(); });
}

TScanSaver::~TScanSaver() {
    finish(true);
}

bool TScanSaver::stopped() const {
    const std::lock_guard<std::mutex> guard(lock_);
    return stopped_;
}

int64_t TScanSaver::droppedFiles() const {
    const std::lock_guard<std::mutex> guard(lock_);
    return dropped_;
}

void TScanSaver::abandon(int64_t file) {
    const std::lock_guard<std::mutex> guard(lock_);
    abandoned_ = file;
}

bool TScanSaver::abandoned(int64_t file) const {
    const std::lock_guard<std::mutex> guard(lock_);
    return abandoned_ == file;
}

void TScanSaver::add(TVolumeItem& item, const std::string& folder, bool mayDoubtLater) {
    {
        const std::lock_guard<std::mutex> guard(lock_);
        if (stopped_ || cancelled_) {
            ++dropped_;
            return;
        }
    }
    auto job = std::make_shared<TFileJob>();
    job->folder = folder;
    job->name = item.getName();
    job->status = item.getStatus();
    job->doubt = item.savedDataDoubt();
    if (mayDoubtLater && job->doubt.empty()) {
        job->late = std::make_shared<TLateDoubt>();
        mayDoubt_[&item] = job->late;
    }
    // As a save after the scan does: a deleted or lost file, or one of a
    // rebuilt volume, is never longer than its volume's disk holds from the
    // volume's start.
    int64_t size = std::max<int64_t>(item.getSize(), 0);
    TVolume* volume = item.getVolume();
    const bool trusted = !item.hasStatus(DELETED | LOST) &&
                         (volume == nullptr || !volume->hasFlags(flag_fsreconstructed));
    if (!trusted && volume != nullptr && volume->getDisk() != nullptr) {
        const int64_t most =
            std::max<int64_t>(volume->getDisk()->getSize() - volume->getDiskOffset(), 0);
        if (size > most) {
            globalLogger().LogFmt(
                TLogLevel::WARNING,
                "size of %s (%d bytes) is more than its volume holds (%d bytes): saved cut to that",
                job->name, size, most);
            size = most;
        }
    }
    job->size = size;

    {
        const std::lock_guard<std::mutex> guard(lock_);
        job->number = ++filesAdded_;
    }
    int64_t offset = 0;
    bool first = true;
    // The reads of the item on this thread: their doubts go with the pieces
    // to the writer, which names the file with them.
    TItemReadAccount account(&item);
    for (;;) {
        TPiece piece;
        piece.file = first ? job : nullptr;
        first = false;
        piece.buffer = takeBuffer();
        const int64_t chunk = std::min(kBufferSize, size - offset);
        if (abandoned(job->number)) {
            // The writer is done with the file: the rest is not read.
            piece.last = true;
        } else if (chunk > 0) {
            try {
                const int64_t got = item.readFileAt(
                    buffers_[static_cast<size_t>(piece.buffer)].get(), chunk, offset);
                piece.length = std::clamp<int64_t>(got, 0, chunk);
                piece.account.doubts = std::exchange(account.doubts, TByteDoubts());
                piece.account.pastMediumEnd = account.mediumEnded;
                piece.last = endsAtUnreadBytes(item, piece, offset, chunk);
            } catch (...) {
                // The writer must not wait for the rest of a file that will
                // not come: it ends here, saved incomplete.
                piece.last = true;
                push(std::move(piece));
                throw;
            }
        }
        offset += piece.length;
        // A read that gives nothing ends the file: the save reports it as
        // saved incomplete.
        piece.last = piece.last || piece.length == 0 || offset >= size;
        const bool last = piece.last;
        push(std::move(piece));
        if (last) {
            break;
        }
    }
}

bool TScanSaver::endsAtUnreadBytes(TVolumeItem& item, TPiece& piece, int64_t offset,
                                   int64_t chunk) {
    const TByteDoubts& doubts = piece.account.doubts;
    const int64_t zeros = doubts.lengthWhose(TDisk::kZerosPhrase);
    if (zeros == 0 && piece.length == chunk) {
        unreadPieces_ = 0;
        return false;
    }
    TDisk* disk = item.getVolume() != nullptr ? item.getVolume()->getDisk() : nullptr;
    if (!mediumStopped_ && disk != nullptr) {
        // A body runs to the next file found, or to the disk's end: read on
        // from a medium that stopped answering, it would be read for
        // nothing, slowly, and be written as zeros.
        const bool gone = MediumGone(disk);
        if (!gone && !endsUnread(doubts, offset + piece.length) && piece.length > 0) {
            unreadPieces_ = 0;
            return false;
        }
        // Asked at the first piece that ends in bytes that did not read,
        // before any of those zeros go to the file, then every few such
        // pieces in a row: a bad area is read through, but bytes a medium
        // that stopped did not give are not written.
        const bool ask = unreadPieces_++ % kAskAfterUnreadPieces == 0;
        const int64_t unreadFrom = FirstUnreadBlock(*disk);
        if (gone || (ask && !MediumAnswers(*disk))) {
            mediumStopped_ = true;
            foundStopped_ = true;
            mediumStoppedAt_ = unreadFrom;
            globalLogger().LogFmt(TLogLevel::ERROR,
                                  "the medium stopped answering at block %d while the body of %s "
                                  "was read (%s); the file ends there",
                                  mediumStoppedAt_, item.getName(),
                                  std::string(gone ? "it is gone" : "no block of it reads"));
        }
    }
    if (!mediumStopped_) {
        return false;
    }
    // The file keeps the bytes read before the first that did not.
    int64_t firstUnread = offset + piece.length;
    for (const TByteDoubt& doubt : doubts.ranges()) {
        if (doubt.bytes == TDisk::kZerosPhrase) {
            firstUnread = std::min(firstUnread, doubt.offset);
        }
    }
    piece.length = std::clamp<int64_t>(firstUnread - offset, 0, piece.length);
    piece.account.doubts.cutAt(offset + piece.length);
    return true;
}

void TScanSaver::mediumStopped() {
    mediumStopped_ = true;
}

bool TScanSaver::foundMediumStopped(int64_t& block) const {
    block = mediumStoppedAt_;
    return foundStopped_;
}

void TScanSaver::cancel() {
    const std::lock_guard<std::mutex> guard(lock_);
    cancelled_ = true;
}

void TScanSaver::finish(bool cancelled) {
    {
        const std::lock_guard<std::mutex> guard(lock_);
        if (finished_) {
            return;
        }
        finished_ = true;
        cancelled_ = cancelled_ || cancelled;
    }
    TPiece end;
    end.endOfQueue = true;
    push(std::move(end));
    writer_.join();
    noteLateDoubts();
}

void TScanSaver::doubtLater(const TVolumeItem& item, std::string reason) {
    const auto late = mayDoubt_.find(&item);
    if (late == mayDoubt_.end() || reason.empty()) {
        return;
    }
    const std::lock_guard<std::mutex> guard(lock_);
    late->second->reason = std::move(reason);
}

void TScanSaver::noteLateDoubts() {
    // As a file written whole with a doubt against it is counted: listed
    // as incomplete, not as a clean save.
    for (const auto& [item, late] : mayDoubt_) {
        if (late->reason.empty() || late->cleanPath.empty()) {
            continue;
        }
        globalLogger().LogFmt(TLogLevel::WARNING,
                              "TScanSaver > file %s saved, but its data may not be its own: %s",
                              late->cleanPath, late->reason);
        params_.noteIncomplete(late->cleanPath, late->reason);
        --params_.ProcessedFiles;
        ++params_.DoubtfulFiles;
    }
    mayDoubt_.clear();
}

void TScanSaver::push(TPiece piece) {
    {
        const std::lock_guard<std::mutex> guard(lock_);
        queue_.push_back(std::move(piece));
    }
    changed_.notify_all();
}

TScanSaver::TPiece TScanSaver::pop() {
    std::unique_lock<std::mutex> guard(lock_);
    while (queue_.empty()) {
        const auto from = std::chrono::steady_clock::now();
        const bool came = changed_.wait_for(guard, kNameCheck, [this] { return !queue_.empty(); });
        waiting_ += std::chrono::steady_clock::now() - from;
        if (came) {
            break;
        }
        // The scan finds nothing for a while: the files written wait no
        // longer than their batch may for their names.
        guard.unlock();
        params_.Publisher->publishIfDue(true);
        guard.lock();
    }
    TPiece piece = std::move(queue_.front());
    queue_.pop_front();
    return piece;
}

int TScanSaver::takeBuffer() {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this] { return !free_.empty(); });
    const int buffer = free_.back();
    free_.pop_back();
    return buffer;
}

void TScanSaver::giveBuffer(int buffer) {
    if (buffer < 0) {
        return;
    }
    bool refilled = false;
    {
        const std::lock_guard<std::mutex> guard(lock_);
        free_.push_back(buffer);
        refilled = free_.size() == kRefill;
    }
    if (refilled) {
        changed_.notify_all();
    }
}

double TScanSaver::writeSeconds() const {
    const std::lock_guard<std::mutex> guard(lock_);
    return std::chrono::duration<double>(writing_ - waiting_).count();
}

void TScanSaver::run() {
    const auto from = std::chrono::steady_clock::now();
    // The files written wait for batches of one sync each; all are named
    // before the writer ends.
    std::optional<TSaveBatch> batch(std::in_place, *params_.Publisher);
    for (;;) {
        TPiece piece = pop();
        if (piece.endOfQueue) {
            break;
        }
        if (!piece.file) {
            // Only a file's first piece can be met here: the item took the
            // others.
            giveBuffer(piece.buffer);
            continue;
        }
        const std::shared_ptr<TFileJob> job = piece.file;
        TQueuedItem item(*this, *job, std::move(piece));
        bool skip = false;
        {
            const std::lock_guard<std::mutex> guard(lock_);
            skip = stopped_ || cancelled_;
            if (skip) {
                ++dropped_;
            }
        }
        if (!skip) {
            writeFile(*job, item);
        }
    }
    batch.reset();
    // The folders held open go with the save.
    params_.CurrentFolderHandle.reset();
    folders_.clear();
    const std::lock_guard<std::mutex> guard(lock_);
    writing_ = std::chrono::steady_clock::now() - from;
}

TSaveFolderRef TScanSaver::folderFor(const std::string& folder, std::string& path) {
    if (params_.DestinationFolder != foldersDestination_) {
        // A full destination's answer moved the save: folders anew.
        folders_.clear();
        foldersDestination_ = params_.DestinationFolder;
    }
    // Files of one type come one after the other into the same folder, and
    // the types a scan finds are few: each folder is made once and kept
    // open, reached from its parent without following a link, as a save
    // after the scan makes its folders. A folder that cannot be made is told
    // once.
    std::string key;
    const TFolderEntry* parent = nullptr;
    std::string name;
    size_t start = 0;
    for (;;) {
        auto known = folders_.find(key);
        if (known == folders_.end()) {
            TFolderEntry entry;
            if (parent == nullptr) {
                entry.path = params_.DestinationFolder;
                if (entry.path.empty() || entry.path.back() != '/') {
                    entry.path += '/';
                }
                entry.handle = OpenSaveDestination(entry.path, true);
            } else if (parent->handle) {
                entry.path = parent->path;
                entry.handle = EnterSaveSubFolder(params_, *parent->handle, entry.path, name);
            }
            if (!entry.handle && (parent == nullptr || parent->handle)) {
                const int error = errno;
                globalLogger().LogFmt(TLogLevel::ERROR, "error creating dir: %s", entry.path);
                params_.noteWriteError(entry.path, error, true);
            }
            known = folders_.emplace(key, std::move(entry)).first;
        }
        parent = &known->second;
        // The next part of the folder; empty parts name no folder.
        name.clear();
        while (name.empty() && start < folder.size()) {
            size_t end = folder.find('/', start);
            end = end == std::string::npos ? folder.size() : end;
            name = folder.substr(start, end - start);
            start = end + 1;
        }
        if (name.empty()) {
            break;
        }
        key += name + "/";
    }
    path = parent->path;
    return parent->handle;
}

void TScanSaver::writeFile(const TFileJob& job, TVolumeItem& item) {
    std::string path;
    TSaveFolderRef folder = folderFor(job.folder, path);
    if (!folder) {
        return;
    }
    params_.CurrentFolder = path;
    params_.CurrentFolderHandle = std::move(folder);
    params_.SourceFolder = job.folder;
    item.saveItem(params_);
    if (params_.Cancelled) {
        // What was written whole gets its name now.
        params_.Publisher->publish();
        // A question answered with stop (or the scan's cancel): what is
        // still queued is not written.
        const std::lock_guard<std::mutex> guard(lock_);
        stopped_ = true;
    }
}

}  // namespace kv

/*
 * Runs the engine's long operations, each on a worker thread of its own. A static create builds
 * the thread object with its own copy of the lists and texts it needs, starts it and hands it to
 * the caller. The new thread enters Execute, which passes the matching TRecovery method to
 * runOperation of the base; that catches exceptions and sends the finished event. Disk tools take
 * a further step through runTool, which records success before that event. Disks and the report
 * writer are not copied, so they must stay valid until the thread has ended.
 */
#include "engine/recoverythreads.h"

namespace kv {

// Start is called here and not in a constructor: the new thread calls the virtual Execute at once,
// and the object must be complete by then. A thread that failed to start is returned too, already
// marked as finished.
std::unique_ptr<TScanRecoveryThread> TScanRecoveryThread::create(TRecovery* recovery) {
    auto thread = std::make_unique<TScanRecoveryThread>(TKey(), recovery);
    thread->Start();
    return thread;
}

// The closing log line is written after finished_ is set, and is skipped if a listener throws from
// the finished event.
void TScanRecoveryThread::Execute() {
    runOperation([this] { recovery_->doScan(); }, "TScanRecoveryThread exception: %s");
    Log(TLogLevel::INFO, "TScanRecoveryThread.execute - end of life");
}

// The list is filled on the caller's thread before the start, so the worker never walks the
// caller's list. The size passed to items_ is at least 1: no items give 1, five give 5.
TSaveRecoveryThread::TSaveRecoveryThread(TKey, TRecovery* recovery, const TVolumeItemList& items)
    : TRecoveryThread("TSaveRecoveryThread", recovery),
      items_(items.count() > 0 ? items.count() : 1) {
    for (uint32_t i = 0; i < items.count(); ++i) {
        items_.Add(items.get(i));
    }
}

std::unique_ptr<TSaveRecoveryThread> TSaveRecoveryThread::create(TRecovery* recovery,
                                                                 const TVolumeItemList& items) {
    auto thread = std::make_unique<TSaveRecoveryThread>(TKey(), recovery, items);
    thread->Start();
    return thread;
}

// The bare format logs an exception's text without naming the thread, unlike the scan's.
void TSaveRecoveryThread::Execute() {
    runOperation([this] { recovery_->doSave(items_); }, "%s");
}

// The text is copied into the thread, so the caller's string may change or go once this returns.
std::unique_ptr<TSearchItemsThread> TSearchItemsThread::create(TRecovery* recovery,
                                                               const std::string& searchText) {
    auto thread = std::make_unique<TSearchItemsThread>(TKey(), recovery, searchText);
    thread->Start();
    return thread;
}

void TSearchItemsThread::Execute() {
    runOperation([this] { recovery_->doSearchItems(searchText_); },
                 "TSearchItemsThread exception: %s");
}

// Copies the list as the save thread does, so later changes to the caller's selection do not alter
// which entries are wiped.
TWipeRecoveryThread::TWipeRecoveryThread(TKey, TRecovery* recovery, const TVolumeItemList& items)
    : TRecoveryThread("TWipeRecoveryThread", recovery),
      items_(items.count() > 0 ? items.count() : 1) {
    for (uint32_t i = 0; i < items.count(); ++i) {
        items_.Add(items.get(i));
    }
}

std::unique_ptr<TWipeRecoveryThread> TWipeRecoveryThread::create(TRecovery* recovery,
                                                                 const TVolumeItemList& items) {
    auto thread = std::make_unique<TWipeRecoveryThread>(TKey(), recovery, items);
    thread->Start();
    return thread;
}

void TWipeRecoveryThread::Execute() {
    runOperation([this] { recovery_->doWipe(items_); }, "TWipeRecoveryThread exception: %s");
}

// Title and footer arrive by value and are moved into place; the writer is kept as a reference,
// and the worker writes through it after create has returned.
TCreateFolderReportRecoveryThread::TCreateFolderReportRecoveryThread(TRecovery* recovery,
                                                                     const TVolumeItemList& items,
                                                                     TTextReaderWriter& writer,
                                                                     std::string title,
                                                                     std::string footer, bool html)
    : TRecoveryThread("TCreateFolderReportRecoveryThread", recovery),
      items_(items.count() > 0 ? items.count() : 1),
      writer_(writer),
      title_(std::move(title)),
      footer_(std::move(footer)),
      html_(html) {
    for (uint32_t i = 0; i < items.count(); ++i) {
        items_.Add(items.get(i));
    }
}

std::unique_ptr<TCreateFolderReportRecoveryThread> TCreateFolderReportRecoveryThread::create(
    TRecovery* recovery, const TVolumeItemList& items, TTextReaderWriter& writer,
    const std::string& title, const std::string& footer, bool html) {
    // Uses new because the constructor is private and std::make_unique could not reach it; the
    // disk tools below do the same.
    std::unique_ptr<TCreateFolderReportRecoveryThread> thread(
        new TCreateFolderReportRecoveryThread(recovery, items, writer, title, footer, html));
    thread->Start();
    return thread;
}

void TCreateFolderReportRecoveryThread::Execute() {
    runOperation(
        [this] { recovery_->doCreateFolderReport(items_, writer_, title_, footer_, html_); }, "%s");
}

// Success is set inside the operation, so it is known before the finished event goes out. If the
// tool throws, setSuccess is not reached and the exception goes to runOperation. Capturing tool by
// reference works because runOperation calls it before returning.
void TDiskToolRecoveryThread::runTool(const std::function<bool()>& tool) {
    runOperation(
        [this, &tool] {
            // The tool runs before the cancel is asked about, so a cancel during the run counts: a
            // tool that returns true after one still gives false.
            const bool result = tool();
            setSuccess(result && !recovery_->isCancelled());
        },
        "%s");
}

std::unique_ptr<TWipeDiskRecoveryThread> TWipeDiskRecoveryThread::create(TRecovery* recovery,
                                                                         TDisk* disk) {
    std::unique_ptr<TWipeDiskRecoveryThread> thread(new TWipeDiskRecoveryThread(recovery, disk));
    thread->Start();
    return thread;
}

void TWipeDiskRecoveryThread::Execute() {
    runTool([this] { return recovery_->doWipeDisk(disk_); });
}

// The file name is copied into the thread, while the disk is kept as a bare pointer.
std::unique_ptr<TCreateImageKESTRALVINOXThread> TCreateImageKESTRALVINOXThread::create(
    TRecovery* recovery, TDisk* disk, const std::string& fileName) {
    std::unique_ptr<TCreateImageKESTRALVINOXThread> thread(
        new TCreateImageKESTRALVINOXThread(recovery, disk, fileName));
    thread->Start();
    return thread;
}

void TCreateImageKESTRALVINOXThread::Execute() {
    runTool([this] { return recovery_->doCreateImageFile(disk_, fileName_); });
}

std::unique_ptr<TRestoreImageKESTRALVINOXThread> TRestoreImageKESTRALVINOXThread::create(
    TRecovery* recovery, TDisk* disk, const std::string& fileName) {
    std::unique_ptr<TRestoreImageKESTRALVINOXThread> thread(
        new TRestoreImageKESTRALVINOXThread(recovery, disk, fileName));
    thread->Start();
    return thread;
}

void TRestoreImageKESTRALVINOXThread::Execute() {
    runTool([this] { return recovery_->doRestoreImageFile(disk_, fileName_); });
}

// Both disks have the same type, so the compiler will not notice swapped arguments: the source
// comes first, here and in doCopyDisk.
std::unique_ptr<TCopyDiskRecoveryThread> TCopyDiskRecoveryThread::create(TRecovery* recovery,
                                                                         TDisk* source,
                                                                         TDisk* destination) {
    std::unique_ptr<TCopyDiskRecoveryThread> thread(
        new TCopyDiskRecoveryThread(recovery, source, destination));
    thread->Start();
    return thread;
}

void TCopyDiskRecoveryThread::Execute() {
    runTool([this] { return recovery_->doCopyDisk(source_, destination_); });
}

std::unique_ptr<TRefreshDiskRecoveryThread> TRefreshDiskRecoveryThread::create(TRecovery* recovery,
                                                                               TDisk* disk) {
    std::unique_ptr<TRefreshDiskRecoveryThread> thread(
        new TRefreshDiskRecoveryThread(recovery, disk));
    thread->Start();
    return thread;
}

// The bool of doRefreshDisk reaches the caller only as the thread's success, since create returned
// long before.
void TRefreshDiskRecoveryThread::Execute() {
    runTool([this] { return recovery_->doRefreshDisk(disk_); });
}

std::unique_ptr<TCleanupDiskRecoveryThread> TCleanupDiskRecoveryThread::create(TRecovery* recovery,
                                                                               TDisk* disk) {
    std::unique_ptr<TCleanupDiskRecoveryThread> thread(
        new TCleanupDiskRecoveryThread(recovery, disk));
    thread->Start();
    return thread;
}

// Like the other tools, ends unsuccessful after a cancel, whatever doCleanupDisk returned.
void TCleanupDiskRecoveryThread::Execute() {
    runTool([this] { return recovery_->doCleanupDisk(disk_); });
}

}  // namespace kv

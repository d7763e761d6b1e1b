// The worker threads of the engine's operations: one class per operation,
// each running exactly that operation of TRecovery on its own thread. The
// thread classes of the other operations join this module with their
// operations.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "engine/recovery.h"
#include "engine/volumes.h"
#include "foundation/textreader.h"

namespace kv {

// Runs TRecovery::doScan with the scan settings made before the start.
class TScanRecoveryThread : public TRecoveryThread {
public:
    // A new scan thread for the engine, already running.
    static std::unique_ptr<TScanRecoveryThread> create(TRecovery* recovery);

    // Only create makes one (the key is create's), so no scan thread exists
    // that was not started.
    class TKey {
        friend class TScanRecoveryThread;
        TKey() = default;
    };
    TScanRecoveryThread(TKey, TRecovery* recovery)
        : TRecoveryThread("TScanRecoveryThread", recovery) {}

protected:
    void Execute() override;
};

// Runs TRecovery::doSave with its own copy of the list of items to save.
class TSaveRecoveryThread : public TRecoveryThread {
public:
    // A new save thread for the engine, already running.
    static std::unique_ptr<TSaveRecoveryThread> create(TRecovery* recovery,
                                                       const TVolumeItemList& items);

    class TKey {
        friend class TSaveRecoveryThread;
        TKey() = default;
    };
    TSaveRecoveryThread(TKey, TRecovery* recovery, const TVolumeItemList& items);

protected:
    void Execute() override;

private:
    TVolumeItemList items_;
};

// Runs TRecovery::doSearchItems for its own copy of the search text.
class TSearchItemsThread : public TRecoveryThread {
public:
    // A new search thread for the engine, already running.
    static std::unique_ptr<TSearchItemsThread> create(TRecovery* recovery,
                                                      const std::string& searchText);

    class TKey {
        friend class TSearchItemsThread;
        TKey() = default;
    };
    TSearchItemsThread(TKey, TRecovery* recovery, std::string searchText)
        : TRecoveryThread("TSearchItemsThread", recovery), searchText_(std::move(searchText)) {}

protected:
    void Execute() override;

private:
    std::string searchText_;
};

// Runs TRecovery::doWipe with its own copy of the list of items to wipe.
class TWipeRecoveryThread : public TRecoveryThread {
public:
    // A new wipe thread for the engine, already running.
    static std::unique_ptr<TWipeRecoveryThread> create(TRecovery* recovery,
                                                       const TVolumeItemList& items);

    class TKey {
        friend class TWipeRecoveryThread;
        TKey() = default;
    };
    TWipeRecoveryThread(TKey, TRecovery* recovery, const TVolumeItemList& items);

protected:
    void Execute() override;

private:
    TVolumeItemList items_;
};

// Runs TRecovery::doCreateFolderReport with its own copy of the list; the
// writer stays the caller's and must outlive the thread.
class TCreateFolderReportRecoveryThread : public TRecoveryThread {
public:
    static std::unique_ptr<TCreateFolderReportRecoveryThread> create(
        TRecovery* recovery, const TVolumeItemList& items, TTextReaderWriter& writer,
        const std::string& title, const std::string& footer, bool html);

protected:
    void Execute() override;

private:
    TCreateFolderReportRecoveryThread(TRecovery* recovery, const TVolumeItemList& items,
                                      TTextReaderWriter& writer, std::string title,
                                      std::string footer, bool html);

    TVolumeItemList items_;
    TTextReaderWriter& writer_;
    std::string title_;
    std::string footer_;
    bool html_;
};

// The base of the disk tools' threads: the tool's result, false after a
// cancel, becomes the thread's success before the finished event goes out.
class TDiskToolRecoveryThread : public TRecoveryThread {
protected:
    TDiskToolRecoveryThread(const char* className, TRecovery* recovery)
        : TRecoveryThread(className, recovery) {}
    void runTool(const std::function<bool()>& tool);
};

// Runs TRecovery::doWipeDisk.
class TWipeDiskRecoveryThread : public TDiskToolRecoveryThread {
public:
    static std::unique_ptr<TWipeDiskRecoveryThread> create(TRecovery* recovery, TDisk* disk);

protected:
    void Execute() override;

private:
    TWipeDiskRecoveryThread(TRecovery* recovery, TDisk* disk)
        : TDiskToolRecoveryThread("TWipeDiskRecoveryThread", recovery), disk_(disk) {}
    TDisk* disk_;
};

// Runs TRecovery::doCreateImageFile.
class TCreateImageKESTRALVINOXThread : public TDiskToolRecoveryThread {
public:
    static std::unique_ptr<TCreateImageKESTRALVINOXThread> create(TRecovery* recovery, TDisk* disk,
                                                                  const std::string& fileName);

protected:
    void Execute() override;

private:
    TCreateImageKESTRALVINOXThread(TRecovery* recovery, TDisk* disk, std::string fileName)
        : TDiskToolRecoveryThread("TCreateImageKESTRALVINOXThread", recovery),
          disk_(disk),
          fileName_(std::move(fileName)) {}
    TDisk* disk_;
    std::string fileName_;
};

// Runs TRecovery::doRestoreImageFile.
class TRestoreImageKESTRALVINOXThread : public TDiskToolRecoveryThread {
public:
    static std::unique_ptr<TRestoreImageKESTRALVINOXThread> create(TRecovery* recovery, TDisk* disk,
                                                                   const std::string& fileName);

protected:
    void Execute() override;

private:
    TRestoreImageKESTRALVINOXThread(TRecovery* recovery, TDisk* disk, std::string fileName)
        : TDiskToolRecoveryThread("TRestoreImageKESTRALVINOXThread", recovery),
          disk_(disk),
          fileName_(std::move(fileName)) {}
    TDisk* disk_;
    std::string fileName_;
};

// Runs TRecovery::doCopyDisk.
class TCopyDiskRecoveryThread : public TDiskToolRecoveryThread {
public:
    static std::unique_ptr<TCopyDiskRecoveryThread> create(TRecovery* recovery, TDisk* source,
                                                           TDisk* destination);

protected:
    void Execute() override;

private:
    TCopyDiskRecoveryThread(TRecovery* recovery, TDisk* source, TDisk* destination)
        : TDiskToolRecoveryThread("TCopyDiskRecoveryThread", recovery),
          source_(source),
          destination_(destination) {}
    TDisk* source_;
    TDisk* destination_;
};

// Runs TRecovery::doRefreshDisk.
class TRefreshDiskRecoveryThread : public TDiskToolRecoveryThread {
public:
    static std::unique_ptr<TRefreshDiskRecoveryThread> create(TRecovery* recovery, TDisk* disk);

protected:
    void Execute() override;

private:
    TRefreshDiskRecoveryThread(TRecovery* recovery, TDisk* disk)
        : TDiskToolRecoveryThread("TRefreshDiskRecoveryThread", recovery), disk_(disk) {}
    TDisk* disk_;
};

// Runs TRecovery::doCleanupDisk.
class TCleanupDiskRecoveryThread : public TDiskToolRecoveryThread {
public:
    static std::unique_ptr<TCleanupDiskRecoveryThread> create(TRecovery* recovery, TDisk* disk);

protected:
    void Execute() override;

private:
    TCleanupDiskRecoveryThread(TRecovery* recovery, TDisk* disk)
        : TDiskToolRecoveryThread("TCleanupDiskRecoveryThread", recovery), disk_(disk) {}
    TDisk* disk_;
};

}  // namespace kv

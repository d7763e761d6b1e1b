// Test doubles for the engine object and the mounter: a disk over given bytes,
// disk doubles with a chosen kind, fake readers that recognise a signature,
// a recording listener and thread, a clock the test moves, and unpacking of
// the compressed fixtures.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "disks/disks.h"
#include "engine/recovery.h"
#include "engine/recoverymounter.h"
#include "engine/support_fakes.h"
#include "engine/volumes.h"
#include "support/files.h"
#include "support/fixtures.h"
#include "support/tempdir.h"

namespace kvtest {

// ---- Disks ----------------------------------------------------------------------------

// A read-only disk over the given bytes (zeros past them), with blocks of the
// given size that are also its sectors, so a physical block offset shifts
// what it shows. Counts its raw opens.
class TBufferDisk : public kv::TDisk {
public:
    TBufferDisk(std::vector<uint8_t> bytes, uint32_t blockSize) : kv::TDisk("TBufferDisk") {
        setPhysicalBlockSize(blockSize);
        setBlockCount((bytes.size() + blockSize - 1) / blockSize);
        bytes.resize(getBlockCount() * blockSize);
        data_ = std::move(bytes);
    }

    int rawOpens = 0;
    bool refuseOpen = false;

protected:
    bool openImpl(bool) override {
        ++rawOpens;
        return !refuseOpen;
    }
    void closeImpl() override {}
    bool readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) override {
        std::memcpy(buffer, data_.data() + startBlock * physicalBlockSize,
                    static_cast<size_t>(count) * physicalBlockSize);
        return true;
    }
    bool writeBlocksImpl(uint32_t, const void*, uint64_t) override { return false; }

private:
    std::vector<uint8_t> data_;
};

// The open count of the device under any wrappers.
inline uint32_t OpenCount(kv::TDisk& disk) {
    kv::TDisk* d = &disk;
    while (d->filteredDisk != nullptr) {
        d = d->filteredDisk;
    }
    return d->FLockCount;
}

// ---- Fixtures -------------------------------------------------------------------------

// Unpacks engine/<name>.xz into dir and checks its size against the folder's
// MANIFEST; "" on failure.
inline std::string UnpackEngineFixture(const std::string& name, const TTempDir& dir) {
    return UnpackFixture("engine", name, dir);
}

// ---- Fake readers ---------------------------------------------------------------------

// Which types the fake readers were asked to mount, in order.
struct TMountLog {
    std::vector<kv::TFileSystemType> tried;
    // The read cache's line count each mount saw (-1: not a cached disk).
    std::vector<int64_t> cachedLinesSeen;
};

// A reader that recognises its file system by bytes at an offset of the
// volume: mount reads them through the disk and succeeds when they match.
// An empty signature never matches; throwOnMount raises from mount.
class TSignatureVolume : public kv::TVolume {
public:
    // ownRoot: the root is of the reader's own class, made by mount and freed
    // by the volume while no tree holds it, as the readers do; otherwise it
    // is made with createRootItem.
    TSignatureVolume(kv::TDisk* disk, kv::TGeneralParams* params, kv::TFileSystemType type,
                     std::string signature, int64_t offset, TMountLog* log, bool throwOnMount,
                     bool ownRoot = false)
        : kv::TVolume("TSignatureVolume", disk, params),
          type_(type),
          signature_(std::move(signature)),
          offset_(offset),
          log_(log),
          throwOnMount_(throwOnMount),
          ownRoot_(ownRoot) {}
    ~TSignatureVolume() override {
        if (ownRoot_ && rootItem_ != nullptr && rootItem_->getParent() == nullptr) {
            std::unique_ptr<kv::TVolumeItem> root(rootItem_);
        }
    }

    bool isAllocationBlockUsed(int64_t) override { return false; }

    bool mount(bool addRootItem) override {
        if (log_ != nullptr) {
            log_->tried.push_back(type_);
            auto* cached = dynamic_cast<kv::TCachedDisk*>(getDisk());
            log_->cachedLinesSeen.push_back(cached ? static_cast<int64_t>(cached->cachedLineCount())
                                                   : -1);
        }
        if (throwOnMount_) {
            throw kv::EReadError("damaged structure");
        }
        bool ok = !signature_.empty();
        if (ok) {
            std::vector<uint8_t> bytes(signature_.size());
            ok = read(bytes.data(), static_cast<int64_t>(bytes.size()), offset_) &&
                 std::memcmp(bytes.data(), signature_.data(), bytes.size()) == 0;
        }
        setFlags(kv::flag_mountSuccess, ok);
        const std::string rootName = std::string(kv::FileSystemName(type_)) + " root";
        if (ok && addRootItem && ownRoot_) {
            setRootItem(new TFakeItem(rootName, this, true));
        } else if (ok && addRootItem) {
            createRootItem(rootName);
        }
        return ok;
    }

    kv::TFileSystemType type() const { return type_; }

private:
    kv::TFileSystemType type_;
    std::string signature_;
    int64_t offset_;
    TMountLog* log_;
    bool throwOnMount_;
    bool ownRoot_;
};

// Registers a fake reader for the type.
inline void RegisterSignatureReader(kv::TFileSystemType type, std::string signature, int64_t offset,
                                    TMountLog* log, bool throwOnMount = false,
                                    bool ownRoot = false) {
    kv::registerVolumeFactory(type, [=](kv::TDisk* disk, kv::TGeneralParams* params) {
        return std::make_unique<TSignatureVolume>(disk, params, type, signature, offset, log,
                                                  throwOnMount, ownRoot);
    });
}

// Fake readers for every type of the automount order that recognise nothing.
inline void RegisterBlindReaders(TMountLog* log) {
    for (kv::TFileSystemType type : kv::AutomountOrder) {
        if (type != kv::fsUDF) {
            RegisterSignatureReader(type, "", 0, log);
        }
    }
}

// The FAT32 boot sector signature a test reader looks for, until the FAT
// reader exists: the jump, and the file-system type text at 0x52.
inline void RegisterFat32BootReader(TMountLog* log) {
    RegisterSignatureReader(kv::fsFAT, "FAT32   ", 0x52, log);
}

class TFakeAnalyser : public kv::TAbstractAnalyser {
public:
    explicit TFakeAnalyser(kv::TRecovery* recovery)
        : kv::TAbstractAnalyser("TFakeAnalyser", recovery) {}
    void ScanBegin() override {}
    void AnalyseBlock(const kv::TScanBlock&) override {}
    void ScanEnd() override {}
    int32_t PreferredAnalyseSize() override { return 512; }
    bool SkipBlock(bool, int64_t) override { return true; }
};

class TFakeRawAnalyser : public kv::TRawAnalyserBase {
public:
    TFakeRawAnalyser(kv::TRecovery* recovery, bool useSigMatcher)
        : kv::TRawAnalyserBase("TFakeRawAnalyser", recovery) {
        UseSigMatcher = useSigMatcher;
        signatureFileSeen = recovery->getSignatureFile();
    }
    void ScanBegin() override {}
    void AnalyseBlock(const kv::TScanBlock&) override {}
    void ScanEnd() override {}
    int32_t PreferredAnalyseSize() override { return 512; }
    bool SkipBlock(bool, int64_t) override { return true; }
    void setMimeFilter(const std::string& filter) override { mimeFilter = filter; }

    std::string mimeFilter;
    std::string signatureFileSeen;
};

// ---- Clock, listener, thread --------------------------------------------------------------

// Microseconds that the test moves by hand; `step` is added after every read.
struct TManualClock {
    std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(0);
    int64_t step = 0;
    kv::TMicrosecondClock clock() const {
        auto n = now;
        const int64_t s = step;
        return [n, s] { return n->fetch_add(s); };
    }
    void advanceMs(int64_t ms) { *now += ms * 1000; }
};

// Records every call; answers as configured.
class TRecordingListener : public kv::IRecoveryEventListener {
public:
    bool RecoveryProgress(double percent) override {
        progress.push_back(percent);
        return progressAnswer;
    }
    void RecoveryLogMessage(int32_t, const std::string& text) override { logLines.push_back(text); }
    void RecoveryThreadFinished(kv::TRecoveryThread* thread) override {
        finishedThreads.push_back(thread);
    }
    void RecoveryItemStatus(const std::string& text) override { statusTexts.push_back(text); }
    kv::TOverwriteAnswer RecoveryConfirmOverwrite(const std::string& fileName) override {
        overwriteQuestions.push_back(fileName);
        return overwriteAnswer;
    }
    void diskListChanged() override { ++diskListChanges; }
    void RecoveryItemAdded(kv::TVolumeItem* item) override { itemsAdded.push_back(item); }
    void RecoveryTranslate(const std::string& key, std::string& text) override {
        text = "core_" + key;
    }
    void RecoveryInfoMsg(const std::string& text, int32_t) override { infoTexts.push_back(text); }
    int32_t RecoveryDiskFull(const std::string&, int64_t) override {
        ++diskFullQuestions;
        return diskFullAnswer;
    }
    void RecoveryStatistics(kv::TRecoveryStatistic*) override { ++statistics; }

    bool progressAnswer = true;
    kv::TOverwriteAnswer overwriteAnswer = kv::oaYes;
    int32_t diskFullAnswer = 0;
    std::vector<double> progress;
    std::vector<std::string> logLines;
    std::vector<kv::TRecoveryThread*> finishedThreads;
    std::vector<std::string> statusTexts;
    std::vector<std::string> overwriteQuestions;
    int diskListChanges = 0;
    std::vector<kv::TVolumeItem*> itemsAdded;
    std::vector<std::string> infoTexts;
    int diskFullQuestions = 0;
    int statistics = 0;
};

// A worker thread that runs nothing: it records which carriers were called
// and answers through fixed values. `finished` is set by the test, or at
// once by Terminate when finishOnTerminate is set.
class TFakeRecoveryThread : public kv::TRecoveryThread {
public:
    TFakeRecoveryThread(kv::TRecovery* recovery, std::vector<std::string>* calls)
        : kv::TRecoveryThread("TFakeRecoveryThread", recovery), calls_(calls) {}
    ~TFakeRecoveryThread() override { calls_->push_back("destroyed"); }

    void Terminate() override {
        calls_->push_back("Terminate");
        if (finishOnTerminate) {
            finished = true;
        }
    }
    void resume() override { calls_->push_back("resume"); }
    bool isFinished() const override { return finished; }
    bool syncRecoveryProgress(double) override {
        calls_->push_back("progress");
        return false;
    }
    void syncRecoveryLogMessage(int32_t, const std::string&) override { calls_->push_back("log"); }
    void RecoveryThreadFinished() override { calls_->push_back("finished"); }
    void syncRecoveryItemStatus(const std::string&) override { calls_->push_back("status"); }
    void syncRecoveryInfoMsg(const std::string&, int32_t) override { calls_->push_back("info"); }
    int32_t syncRecoveryDiskFull(const std::string&, int64_t) override {
        calls_->push_back("diskfull");
        return 0;
    }
    void syncRecoveryStatistics(kv::TRecoveryStatistic*) override {
        calls_->push_back("statistics");
    }
    kv::TOverwriteAnswer syncRecoveryConfirmOverwrite(const std::string&) override {
        calls_->push_back("overwrite");
        return kv::oaNo;
    }
    void syncDiskListChanged() override { calls_->push_back("disklist"); }
    void syncRecoveryItemAdded(kv::TVolumeItem*) override { calls_->push_back("itemadded"); }

    std::atomic<bool> finished{false};
    bool finishOnTerminate = true;

private:
    std::vector<std::string>* calls_;
};

}  // namespace kvtest

// Test doubles for the carving analyser: a disk of any size that holds zeros
// except for planted bytes, a fake file-type analyser driven by a small header
// planted on the disk, and a harness that runs the engine's scan with a
// carving analyser made from a table of its own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "carving/datastream.h"
#include "carving/rawanalyser.h"
#include "carving/sigmatcher.h"
#include "carving/streamanalyser.h"
#include "disks/disks.h"
#include "disks/support_disks.h"
#include "engine/recovery.h"
#include "engine/recoverymounter.h"
#include "engine/volumes.h"
#include "support/fixtures.h"

namespace kvtest {

// Zeros everywhere except for the bytes planted at byte offsets. Nothing of
// the size is allocated, so it may be many GiB large.
class TSparseDisk : public kv::TDisk {
public:
    TSparseDisk(uint64_t bytes, uint32_t blockSize = 512) : kv::TDisk("TSparseDisk") {
        setBlockSize(blockSize);
        setBlockCount(bytes / blockSize);
    }

    void Plant(uint64_t offset, const std::vector<uint8_t>& bytes) { planted_[offset] = bytes; }

protected:
    bool openImpl(bool) override { return true; }
    void closeImpl() override {}
    bool readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) override {
        const uint64_t begin = startBlock * getBlockSize();
        const uint64_t end = begin + static_cast<uint64_t>(count) * getBlockSize();
        std::memset(buffer, 0, end - begin);
        for (const auto& [offset, bytes] : planted_) {
            const uint64_t from = std::max(offset, begin);
            const uint64_t to = std::min(offset + bytes.size(), end);
            if (from < to) {
                std::memcpy(static_cast<uint8_t*>(buffer) + (from - begin),
                            bytes.data() + (from - offset), to - from);
            }
        }
        return true;
    }
    bool writeBlocksImpl(uint32_t, const void*, uint64_t) override { return false; }

private:
    std::map<uint64_t, std::vector<uint8_t>> planted_;
};

// The volume the scan analyses when no file system is recognised.
class TCarvingVolume : public kv::TVolume {
public:
    TCarvingVolume(kv::TDisk* disk, kv::TGeneralParams* params)
        : kv::TVolume("TCarvingVolume", disk, params) {}
    bool isAllocationBlockUsed(int64_t) override { return false; }
};

// A file-type analyser recognised by its magic at a block start, followed by
// a header planted with FakeHeader: at +4 the index of the MIME type in the
// analyser's list, at +5 the kind of end ('X' exact, 'M' minimum, 'O' open),
// at +6 how many bytes after the block the file starts, at +8 the size
// (little-endian 64-bit).
class TFakeAnalyser : public kv::TStreamAnalyser {
public:
    TFakeAnalyser(std::string magic, std::vector<std::string> mimeTypes)
        : kv::TStreamAnalyser("TFakeAnalyser"), magic_(std::move(magic)), mimes_(mimeTypes) {
        for (const std::string& mime : mimeTypes) {
            const auto slash = mime.find('/');
            AddMimeEntry(mime, slash == std::string::npos ? mime : mime.substr(slash + 1),
                         "ico_test", "test type");
        }
    }

    bool Analyse(kv::TComfortDataStream& stream, kv::TAnalyseResult& result) override {
        const int64_t position = stream.Position();
        if (!stream.matchString(magic_)) {
            return false;
        }
        const uint8_t mime = stream.readByte();
        const uint8_t kind = stream.readByte();
        const uint8_t delta = stream.readByte();
        stream.readByte();
        const auto size = static_cast<int64_t>(stream.readQWord());
        result.MimeType = mimes_[mime % mimes_.size()];
        result.start = position + delta;
        result.analyser = this;
        result.IsMinimumStop = kind == 'M';
        result.stop = kind == 'O' ? 0 : result.start + size - 1;
        return true;
    }
    bool CompleteStream(kv::TComfortDataStream&, kv::TAnalyseResult&) override {
        ++completions;
        return true;
    }
    void RegisterSignatures(kv::TSigMatcher& matcher, uint8_t index) override {
        matcher.AddSignature(index, magic_, 0);
    }

    int completions = 0;

private:
    std::string magic_;
    std::vector<std::string> mimes_;
};

inline std::vector<uint8_t> FakeHeader(const std::string& magic, uint8_t mime, char kind,
                                       int64_t size, uint8_t startDelta = 0) {
    std::vector<uint8_t> bytes(magic.begin(), magic.end());
    bytes.push_back(mime);
    bytes.push_back(static_cast<uint8_t>(kind));
    bytes.push_back(startDelta);
    bytes.push_back(0);
    for (int i = 0; i < 8; ++i) {
        bytes.push_back(static_cast<uint8_t>(static_cast<uint64_t>(size) >> (8 * i)));
    }
    return bytes;
}

// A row for a fake analyser in the carving analyser's table.
inline kv::TStreamAnalyserRow FakeRow(const std::string& magic,
                                      const std::vector<std::string>& mimes) {
    return {"TFakeAnalyser", {}, [magic, mimes](kv::TRecovery*, const std::string&) {
                return std::make_unique<TFakeAnalyser>(magic, mimes);
            }};
}

// A carved item and where it lies below the result root ("image/jpeg/100.jpg"
// style: the folder names joined with "/").
struct TCarved {
    std::string path;
    kv::TRawVolumeItem* item;
};

// Counts the engine blocks the scan hands to its analysers.
class TBlockCounter : public kv::TAbstractAnalyser {
public:
    TBlockCounter(kv::TRecovery* engine, int64_t* count)
        : kv::TAbstractAnalyser("TBlockCounter", engine), count_(count) {}
    void ScanBegin() override {}
    void AnalyseBlock(const kv::TScanBlock&) override { ++*count_; }
    void ScanEnd() override {}
    int32_t PreferredAnalyseSize() override { return 0; }
    bool SkipBlock(bool, int64_t) override { return false; }

private:
    int64_t* count_;
};

// An engine over a disk whose carving analyser is made from the given table;
// scans run through the engine's own scan.
class TCarvingHarness {
public:
    // creationOptions: engine options set before the carving analyser is
    // made (ropt_TextAnalyser decides there whether the text analyser is).
    explicit TCarvingHarness(
        kv::TDisk* disk,
        const std::vector<kv::TStreamAnalyserRow>& rows = kv::builtinStreamAnalysers(),
        kv::TRecoveryOptions creationOptions = 0) {
        kv::registerVolumeFactory(kv::fsHFS, [](kv::TDisk* d, kv::TGeneralParams* p) {
            return std::make_unique<TCarvingVolume>(d, p);
        });
        kv::registerRawAnalyserFactory([rows, creationOptions](kv::TRecovery* engine) {
            if (creationOptions != 0) {
                engine->setOption(true, creationOptions);
            }
            return std::make_unique<kv::TRawAnalyser>(engine, rows);
        });
        // Beside the carving analyser, one that counts the blocks the scan
        // visits.
        kv::registerAnalyserFactory(kCounterType, [this](kv::TRecovery* engine) {
            return std::make_unique<TBlockCounter>(engine, &visitedBlocks);
        });
        engine_ = std::make_unique<kv::TRecovery>();
        raw_ = dynamic_cast<kv::TRawAnalyser*>(engine_->getRawAnalyser());
        EXPECT_NE(raw_, nullptr);
        EXPECT_TRUE(engine_->setDisk(disk));
    }
    ~TCarvingHarness() { engine_.reset(); }

    kv::TRecovery& engine() { return *engine_; }
    kv::TRawAnalyser& raw() { return *raw_; }
    kv::TScanParams& params() { return *engine_->getScanParams(); }

    // One lost-files scan of the engine up to disk block lastBlock (-1: the
    // disk's last). The carving analyser's signature-matcher switch is
    // handed to the scan through the engine's option, as the options window
    // does.
    void Scan(int64_t lastBlock = -1) {
        kv::TRecovery& e = *engine_;
        kv::TCachedDisk* disk = e.getDisk();
        ASSERT_NE(disk, nullptr);
        const int64_t size = disk->getSize();
        const int64_t blockSize = disk->getBlockSize();
        const int64_t end = lastBlock < 0 ? size : std::min(size, (lastBlock + 1) * blockSize);
        params().setScanRangeOfs(*disk, 0, end);
        e.FScanType = kv::scanLostFiles;
        e.FFileSystems = kv::fileSystemBit(kv::fsRaw) | kv::fileSystemBit(kCounterType);
        e.setOption(raw_->UseSigMatcher, kv::ropt_UseSigMatcherInRawAnalyser);
        visitedBlocks = 0;
        e.doScan();
        ASSERT_NE(e.getAnalyseVolume(), nullptr);
        itemsFound = e.getStatistic()->TotalFilesFound;
    }

    // Every carved item below the result root, in the order of their places
    // on the disk (the tree's own order is by name once a view has shown it).
    std::vector<TCarved> Carved() {
        std::vector<TCarved> found;
        collect(engine_->getRootItem(), "", found);
        std::stable_sort(found.begin(), found.end(), [](const TCarved& a, const TCarved& b) {
            return a.item->getStartByte() < b.item->getStartByte();
        });
        return found;
    }
    // The carved item with that path; nil when there is none.
    kv::TRawVolumeItem* Find(const std::string& path) {
        for (const TCarved& c : Carved()) {
            if (c.path == path) {
                return c.item;
            }
        }
        return nullptr;
    }
    // The carved item that starts at that byte of the disk; nil when there
    // is none.
    kv::TRawVolumeItem* FindAt(int64_t startByte) {
        for (const TCarved& c : Carved()) {
            if (c.item->getStartByte() == startByte) {
                return c.item;
            }
        }
        return nullptr;
    }

    int64_t itemsFound = 0;
    int64_t visitedBlocks = 0;

private:
    static constexpr kv::TFileSystemType kCounterType = kv::fsFoo;

    void collect(kv::TVolumeItem* folder, const std::string& prefix, std::vector<TCarved>& out) {
        if (folder == nullptr) {
            return;
        }
        for (uint32_t i = 0; i < folder->getChildCount(true); ++i) {
            kv::TVolumeItem* child = folder->getChild(i, true);
            const std::string path = prefix + child->getName();
            if (auto* raw = dynamic_cast<kv::TRawVolumeItem*>(child)) {
                out.push_back({path, raw});
            } else {
                collect(child, path + "/", out);
            }
        }
    }

    kv::TFileSystemRegistrySnapshot keep_;
    std::unique_ptr<kv::TRecovery> engine_;
    kv::TRawAnalyser* raw_ = nullptr;
};

// The whole content of a carved item read through the item.
inline std::vector<uint8_t> ItemBytes(kv::TRawVolumeItem& item) {
    std::vector<uint8_t> bytes(static_cast<size_t>(item.getSize()));
    if (!bytes.empty()) {
        EXPECT_EQ(item.readFileAt(bytes.data(), static_cast<int64_t>(bytes.size()), 0),
                  static_cast<int64_t>(bytes.size()));
    }
    return bytes;
}

// A comfort stream over a disk, read through a cache, as the carving analyser
// opens one at scan begin.
class TDiskStreams {
public:
    explicit TDiskStreams(kv::TDisk* disk)
        : cache_(disk, 65536, 0), diskStream_(&cache_), stream_(&diskStream_) {
        EXPECT_TRUE(cache_.open(false));
    }
    kv::TComfortDataStream& stream() { return stream_; }
    // Forgets cached blocks, after bytes were planted on the disk.
    void Refresh() { cache_.invalidate(); }

private:
    kv::TCachedDisk cache_;
    kv::TDiskDataStream diskStream_;
    kv::TComfortDataStream stream_;
};

// Whether the analyser's signatures match a matcher window that begins with
// the bytes (the rest of the window zeros).
inline bool SignatureMatches(kv::TStreamAnalyser& analyser, const std::vector<uint8_t>& head) {
    kv::TSigMatcher matcher;
    analyser.RegisterSignatures(matcher, 3);
    matcher.Build();
    std::vector<uint8_t> window(static_cast<size_t>(matcher.getWindowSize()), 0);
    std::copy_n(head.begin(), std::min(head.size(), window.size()), window.begin());
    return matcher.MatchSignatures(window.data()).test(3);
}

}  // namespace kvtest

// Test support for the FAT reader: disks over memory and over a writable copy
// of a fixture image, a small FAT12 volume built byte by byte for damaged and
// hostile cases, directory-entry builders and the fixtures' file lists.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "disks/disks.h"
#include "disks/support_disks.h"
#include "foundation/byteorder.h"
#include "foundation/unicodestream.h"
#include "fs/fat/fat.h"
#include "support/files.h"
#include "support/fixtures.h"
#include "support/items.h"
#include "support/md5.h"

namespace kvtest {

// ---- Disks -----------------------------------------------------------------------------

// A writable disk over bytes in memory. Blocks beyond the bytes given (up to
// the block count) read as zeros, so a large volume needs only its first
// sectors in memory.
class TBytesDisk : public kv::TDisk {
public:
    TBytesDisk(std::vector<uint8_t> bytes, uint64_t blocks = 0, uint32_t blockSize = 512)
        : kv::TDisk("TBytesDisk"), data(std::move(bytes)) {
        setBlockSize(blockSize);
        if (blocks == 0) {
            blocks = (data.size() + blockSize - 1) / blockSize;
        }
        setBlockCount(blocks);
    }

    std::vector<uint8_t> data;
    bool refuseWrites = false;
    int failReadsFromBlock = -1;
    // Blocks whose reads fail, as a failing medium's sectors do.
    std::set<uint64_t> failingBlocks;

protected:
    bool openImpl(bool writeAccess) override {
        setOpenedForWrite(writeAccess);
        return true;
    }
    void closeImpl() override {}
    bool readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) override {
        const uint64_t bs = getBlockSize();
        if (failReadsFromBlock >= 0 &&
            startBlock + count > static_cast<uint64_t>(failReadsFromBlock)) {
            incErrorCounter(1);
            return false;
        }
        const auto failing = failingBlocks.lower_bound(startBlock);
        if (failing != failingBlocks.end() && *failing < startBlock + count) {
            incErrorCounter(1);
            return false;
        }
        auto* out = static_cast<uint8_t*>(buffer);
        for (uint64_t i = 0; i < count * bs; ++i) {
            const uint64_t at = startBlock * bs + i;
            out[i] = at < data.size() ? data[at] : 0;
        }
        return true;
    }
    bool writeBlocksImpl(uint32_t count, const void* buffer, uint64_t startBlock) override {
        if (refuseWrites) {
            return false;
        }
        const uint64_t bs = getBlockSize();
        const uint64_t end = (startBlock + count) * bs;
        if (data.size() < end) {
            data.resize(end);
        }
        std::memcpy(data.data() + startBlock * bs, buffer, count * bs);
        return true;
    }
};

// A writable disk over an image file (pread and pwrite on the file).
class TFileDisk : public kv::TDisk {
public:
    explicit TFileDisk(const std::string& path) : kv::TDisk("TFileDisk") {
        fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        setBlockSize(512);
        if (fd_ >= 0) {
            setBlockCount(std::filesystem::file_size(path) / 512);
        }
        setName(path);
    }
    ~TFileDisk() override {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool valid() const { return fd_ >= 0; }

protected:
    bool openImpl(bool writeAccess) override {
        setOpenedForWrite(writeAccess);
        return fd_ >= 0;
    }
    void closeImpl() override {}
    bool readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) override {
        const size_t n = static_cast<size_t>(count) * 512;
        return ::pread(fd_, buffer, n, static_cast<off_t>(startBlock * 512)) ==
               static_cast<ssize_t>(n);
    }
    bool writeBlocksImpl(uint32_t count, const void* buffer, uint64_t startBlock) override {
        const size_t n = static_cast<size_t>(count) * 512;
        return ::pwrite(fd_, buffer, n, static_cast<off_t>(startBlock * 512)) ==
               static_cast<ssize_t>(n);
    }

private:
    int fd_ = -1;
};

// ---- Directory entries --------------------------------------------------------------------

using TEntry = std::array<uint8_t, 32>;

// A DOS date word and time word (2021-06-15 10:20:30 unless given).
inline uint16_t DosDate(int y = 2021, int m = 6, int d = 15) {
    return static_cast<uint16_t>(((y - 1980) << 9) | (m << 5) | d);
}
inline uint16_t DosTime(int h = 10, int mi = 20, int s = 30) {
    return static_cast<uint16_t>((h << 11) | (mi << 5) | (s / 2));
}

// A short entry; name11 is the 11 raw name bytes.
inline TEntry ShortEntry(const std::string& name11, uint8_t attr, uint32_t cluster, uint32_t size,
                         uint16_t date = DosDate(), uint16_t time = DosTime()) {
    TEntry e{};
    for (int i = 0; i < 11; ++i) {
        e[i] = i < static_cast<int>(name11.size()) ? static_cast<uint8_t>(name11[i]) : ' ';
    }
    e[11] = attr;
    kv::PutLE16(&e[14], time);
    kv::PutLE16(&e[16], date);
    kv::PutLE16(&e[18], date);
    kv::PutLE16(&e[20], cluster >> 16);
    kv::PutLE16(&e[22], time);
    kv::PutLE16(&e[24], date);
    kv::PutLE16(&e[26], cluster & 0xFFFF);
    kv::PutLE32(&e[28], size);
    return e;
}

// The checksum of a short name, computed independently of the reader.
inline uint8_t ShortNameChecksum(const uint8_t* name11) {
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i) {
        sum = static_cast<uint8_t>(((sum & 1) ? 0x80 : 0) + (sum >> 1) + name11[i]);
    }
    return sum;
}

// The long-name entries (in disk order, last part first) for an ASCII or
// UTF-16 name given as 16-bit units.
inline std::vector<TEntry> LongEntries(const std::u16string& name, uint8_t checksum) {
    std::vector<uint16_t> units(name.begin(), name.end());
    const size_t parts = (units.size() + 12) / 13;
    if (units.size() % 13 != 0) {
        units.push_back(0);
    }
    while (units.size() < parts * 13) {
        units.push_back(0xFFFF);
    }
    std::vector<TEntry> entries;
    for (size_t p = parts; p-- > 0;) {
        TEntry e{};
        e[0] = static_cast<uint8_t>((p + 1) | (p + 1 == parts ? 0x40 : 0));
        e[11] = 0x0F;
        e[13] = checksum;
        const uint16_t* u = units.data() + p * 13;
        for (int i = 0; i < 5; ++i)
            kv::PutLE16(&e[1 + 2 * i], u[i]);
        for (int i = 0; i < 6; ++i)
            kv::PutLE16(&e[14 + 2 * i], u[5 + i]);
        for (int i = 0; i < 2; ++i)
            kv::PutLE16(&e[28 + 2 * i], u[11 + i]);
        entries.push_back(e);
    }
    return entries;
}

// ---- A small FAT12 volume built byte by byte ------------------------------------------------

// 512-byte sectors, one sector per cluster, one reserved sector, two FATs,
// a fixed root of 64 entries, then the data area (cluster 2 onwards).
class TTinyFat {
public:
    static constexpr uint32_t kSector = 512;
    static constexpr uint32_t kRootEntries = 64;

    explicit TTinyFat(uint32_t clusters = 400) {
        fatSectors_ = ((clusters + 2) * 3 / 2 + kSector - 1) / kSector;
        const uint32_t total = dataSector() + clusters;
        image.assign(static_cast<size_t>(total) * kSector, 0);
        uint8_t* b = image.data();
        b[0] = 0xEB;
        b[1] = 0x3C;
        b[2] = 0x90;
        std::memcpy(b + 3, "MSWIN4.1", 8);
        kv::PutLE16(b + 11, kSector);
        b[13] = 1;
        kv::PutLE16(b + 14, 1);
        b[16] = 2;
        kv::PutLE16(b + 17, kRootEntries);
        kv::PutLE16(b + 19, total);
        b[21] = 0xF8;
        kv::PutLE16(b + 22, fatSectors_);
        b[38] = 0x29;
        std::memcpy(b + 43, "TINY       ", 11);
        std::memcpy(b + 54, "FAT12   ", 8);
        b[510] = 0x55;
        b[511] = 0xAA;
        setFat(0, 0xFF8);
        setFat(1, 0xFFF);
    }

    uint32_t fatSectors() const { return fatSectors_; }
    uint32_t rootSector() const { return 1 + 2 * fatSectors_; }
    uint32_t dataSector() const { return rootSector() + kRootEntries * 32 / kSector; }
    size_t clusterOffset(uint32_t cluster) const {
        return static_cast<size_t>(dataSector() + cluster - 2) * kSector;
    }
    size_t rootOffset() const { return static_cast<size_t>(rootSector()) * kSector; }

    // Writes a FAT12 entry into both FAT copies.
    void setFat(uint32_t cluster, uint32_t value) {
        for (uint32_t copy = 0; copy < 2; ++copy) {
            uint8_t* fat = image.data() + (1 + copy * fatSectors_) * kSector;
            const uint32_t pos = cluster + cluster / 2;
            uint16_t word = kv::GetLE16(fat + pos);
            if (cluster & 1) {
                word = static_cast<uint16_t>((word & 0x000F) | (value << 4));
            } else {
                word = static_cast<uint16_t>((word & 0xF000) | (value & 0x0FFF));
            }
            kv::PutLE16(fat + pos, word);
        }
    }
    // A chain first..first+count-1 ending with end of chain.
    void chain(uint32_t first, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            setFat(first + i, i + 1 == count ? 0xFFF : first + i + 1);
        }
    }
    // Writes entries into the root starting at slot.
    void putRoot(uint32_t slot, const std::vector<TEntry>& entries) {
        for (size_t i = 0; i < entries.size(); ++i) {
            std::memcpy(image.data() + rootOffset() + (slot + i) * 32, entries[i].data(), 32);
        }
    }
    void putDir(uint32_t cluster, uint32_t slot, const std::vector<TEntry>& entries) {
        for (size_t i = 0; i < entries.size(); ++i) {
            std::memcpy(image.data() + clusterOffset(cluster) + (slot + i) * 32, entries[i].data(),
                        32);
        }
    }
    // Fills a cluster with a byte.
    void fillCluster(uint32_t cluster, uint8_t value) {
        std::memset(image.data() + clusterOffset(cluster), value, kSector);
    }

    std::vector<uint8_t> image;

private:
    uint32_t fatSectors_;
};

// The boot sector of a FAT32 volume of 512-byte clusters with the given
// number of clusters (32 reserved sectors, two FATs of fatSectors each, root
// in cluster 2); total holds its sector count.
inline std::vector<uint8_t> Fat32BootSector(uint32_t clusters, uint32_t& total,
                                            uint32_t fatSectors = 1024) {
    std::vector<uint8_t> b(512, 0);
    total = 32 + 2 * fatSectors + clusters;
    kv::PutLE16(&b[11], 512);
    b[13] = 1;
    kv::PutLE16(&b[14], 32);
    b[16] = 2;
    b[21] = 0xF8;
    kv::PutLE32(&b[32], total);
    kv::PutLE32(&b[36], fatSectors);
    kv::PutLE32(&b[44], 2);
    std::memcpy(&b[71], "FAT32 TEST ", 11);
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

// A mounted volume with its disk.
struct TMounted {
    std::unique_ptr<kv::TDisk> disk;
    std::unique_ptr<kv::TFATVolume> volume;
    bool ok = false;

    kv::TFATVolumeItem* root() const {
        return volume ? dynamic_cast<kv::TFATVolumeItem*>(volume->getRootItem()) : nullptr;
    }
};

inline TMounted MountDisk(std::unique_ptr<kv::TDisk> disk, kv::TGeneralParams* params = nullptr) {
    TMounted m;
    m.disk = std::move(disk);
    m.disk->open(false);
    m.volume = std::make_unique<kv::TFATVolume>(m.disk.get(), params);
    m.ok = m.volume->mount(true);
    return m;
}

inline TMounted MountBytes(std::vector<uint8_t> bytes, kv::TGeneralParams* params = nullptr) {
    return MountDisk(std::make_unique<TBytesDisk>(std::move(bytes)), params);
}

// ---- Trees ----------------------------------------------------------------------------------

// ---- Fixtures ------------------------------------------------------------------------------

inline constexpr const char* kFixtureFolder = "fat";

struct TFixtureEntry {
    bool folder = false;
    bool deleted = false;
    int64_t size = -1;
    int64_t mtime = -1;
    int attr = 0;
    std::string md5;   // "-" when unknown
    std::string path;  // as the tools wrote it
};

inline std::vector<TFixtureEntry> FixtureFiles(const std::string& image) {
    std::vector<TFixtureEntry> entries;
    for (const auto& f : FixtureRows(kFixtureFolder, image + ".files", 7)) {
        TFixtureEntry e;
        e.folder = f[0] == "D";
        e.deleted = f[1] == "deleted";
        e.size = f[2] == "-" ? -1 : std::stoll(f[2]);
        e.mtime = f[3] == "-" ? -1 : std::stoll(f[3]);
        e.attr = std::stoi(f[4]);
        e.md5 = f[5];
        e.path = f[6];
        entries.push_back(e);
    }
    return entries;
}

inline std::map<std::string, std::string> FixtureInfo(const std::string& image) {
    return FixtureKeyValues(kFixtureFolder, image + ".info");
}

// The path the reader shows for a path of the tools: each name sanitised.
inline std::string ShownPath(const std::string& path) {
    std::string shown;
    std::stringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (!shown.empty()) {
            shown += "/";
        }
        shown += kv::MakeValidFileName(part);
    }
    return shown;
}

// The fixture image unpacked into dir; "" after a failure (reported).
inline std::string UnpackImage(const std::string& image, const TTempDir& dir) {
    return UnpackFixture(kFixtureFolder, image, dir);
}

}  // namespace kvtest

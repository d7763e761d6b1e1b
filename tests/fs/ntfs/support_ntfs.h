// Helpers of the NTFS record tests: a disk in memory, a minimal NTFS volume
// over any disk (geometry from the boot sector, plain cluster reads, no bad
// clusters), unpacking the fixture image and reading its manifest, and a
// builder for hand-made FILE records.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "disks/disks.h"
#include "disks/imagedisk.h"
#include "foundation/byteorder.h"
#include "foundation/hashtables64.h"
#include "foundation/logging.h"
#include "fs/ntfs/ntfs_records.h"
#include "fs/ntfs/ntfsutils.h"
#include "fs/ntfs/ntfsvolume.h"
#include "support/bytes.h"
#include "support/files.h"
#include "support/logcapture.h"
#include "support/md5.h"
#include "support/tempdir.h"

namespace kvtest {

// ---- Disks and volumes --------------------------------------------------------

// A disk held in memory, of 512-byte blocks unless told otherwise.
class TVecDisk : public kv::TDisk {
public:
    explicit TVecDisk(size_t bytes, uint32_t blockSize = 512)
        : kv::TDisk("TVecDisk"), data(bytes, 0), blockBytes_(blockSize) {
        setBlockSize(blockSize);
        blockCount = bytes / blockSize;
    }
    std::vector<uint8_t> data;
    int blockReads = 0;
    // The first block of every read, in order.
    std::vector<uint64_t> readStarts;
    // Blocks whose reads fail, as a failing medium's sectors do.
    std::set<uint64_t> failing;

protected:
    bool openImpl(bool writeAccess) override {
        setOpenedForWrite(writeAccess);
        return true;
    }
    void closeImpl() override {}
    bool readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) override {
        ++blockReads;
        readStarts.push_back(startBlock);
        const auto bad = failing.lower_bound(startBlock);
        if (bad != failing.end() && *bad < startBlock + count) {
            incErrorCounter(1);
            return false;
        }
        std::memcpy(buffer, data.data() + startBlock * blockBytes_,
                    static_cast<size_t>(count) * blockBytes_);
        return true;
    }
    bool writeBlocksImpl(uint32_t count, const void* buffer, uint64_t startBlock) override {
        if (!writable) {
            return false;
        }
        std::memcpy(data.data() + startBlock * blockBytes_, buffer,
                    static_cast<size_t>(count) * blockBytes_);
        return true;
    }

public:
    // Block writes reach data only when set.
    bool writable = false;

private:
    uint32_t blockBytes_;
};

// The least NTFS volume the record layer needs: a disk, a place on it and the
// boot sector's geometry.
class TTestVolume : public kv::INTFSVolume {
public:
    TTestVolume(kv::TDisk* disk, int64_t diskOffset = 0)
        : disk_(disk), offset_(diskOffset), params(disk) {}

    kv::TDisk* ntfsDisk() const override { return disk_; }
    int64_t ntfsDiskOffset() const override { return offset_; }
    uint32_t ntfsBytesPerClus() const override { return params.BytesPerClus; }
    uint32_t ntfsBytesPerFileRecord() const override { return params.BytesPerFileRecord; }
    uint32_t ntfsBytesPerIndexBlock() const override { return params.BytesPerIndexBlock; }
    int64_t ntfsCountOfClusters() const override { return params.CountOfClusters; }
    int64_t ntfsMetaMftStartLcn() const override { return params.MetaMftStartLcn; }
    std::string ntfsVolumeName() const override { return "test"; }
    kv::TFileRecord* ntfsMFT() const override { return mft.get(); }
    kv::THashTable64* ntfsRecordPoolSMFTNo() const override { return poolOwn.get(); }
    kv::THashTable64* ntfsRecordPoolBaseMFTNo() const override { return poolBase.get(); }
    const uint8_t* ntfsClusterBitmap() const override {
        return bitmap.empty() ? nullptr : bitmap.data();
    }
    int64_t ntfsClusterBitmapSize() const override { return static_cast<int64_t>(bitmap.size()); }

    // Reads the boot sector at the volume's start and opens $MFT.
    bool mount() {
        if (!disk_->read(512, params.BootSector.data(), static_cast<uint64_t>(offset_))) {
            return false;
        }
        if (!params.CalcParamsFromBootB()) {
            return false;
        }
        mft = kv::TFileRecord::CreateFromMFTNo(this, 0, 0x13);
        return mft->isValid();
    }

    kv::TDisk* disk_;
    int64_t offset_;
    kv::TNTFSParams params;
    std::unique_ptr<kv::TFileRecord> mft;
    std::unique_ptr<kv::THashTable64> poolOwn;
    std::unique_ptr<kv::THashTable64> poolBase;
    std::vector<uint8_t> bitmap;
};

// ---- Fixture -------------------------------------------------------------------

// One "live"/"deleted" line of the fixture's MANIFEST.
struct TManifestEntry {
    bool deleted = false;
    bool directory = false;
    int64_t mft = 0;
    int64_t parent = 0;
    int64_t size = 0;
    std::string md5;
    std::string path;
    std::string name() const { return path.substr(path.rfind('/') + 1); }
};

// One allocated run of a file: first cluster and count.
struct TManifestRun {
    int64_t lcn = 0;
    int64_t length = 0;
};

struct TManifest {
    std::vector<TManifestEntry> entries;
    std::map<std::string, std::pair<int64_t, std::string>> streams;  // "path:name" -> size, md5
    std::map<std::string, std::pair<uint32_t, uint32_t>> times;      // path -> modified, accessed
    std::map<std::string, uint32_t> attributes;                      // path -> DOS attributes
    std::map<std::string, std::vector<TManifestRun>> runs;           // path -> allocated runs
    std::string label;
    int64_t linksMft = 0;
    int64_t linkCount = 0;

    const TManifestEntry& byPath(const std::string& path) const {
        for (const auto& e : entries) {
            if (e.path == path) {
                return e;
            }
        }
        throw std::runtime_error("not in manifest: " + path);
    }
};

inline TManifest ReadManifest(const std::string& fileName) {
    TManifest m;
    std::ifstream in(fileName);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "live" || kind == "deleted") {
            TManifestEntry e;
            std::string type;
            e.deleted = kind == "deleted";
            words >> type >> e.mft >> e.parent >> e.size >> e.md5;
            e.directory = type == "dir";
            std::getline(words >> std::ws, e.path);
            m.entries.push_back(e);
        } else if (kind == "links") {
            words >> m.linksMft >> m.linkCount;
        } else if (kind == "stream") {
            std::string path, name, md5;
            int64_t size = 0;
            words >> path >> name >> size >> md5;
            m.streams[path + ":" + name] = {size, md5};
        } else if (kind == "time") {
            uint32_t modified = 0, accessed = 0;
            std::string path;
            words >> modified >> accessed;
            std::getline(words >> std::ws, path);
            m.times[path] = {modified, accessed};
        } else if (kind == "attr") {
            std::string hex, path;
            words >> hex;
            std::getline(words >> std::ws, path);
            m.attributes[path] = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
        } else if (kind == "runs") {
            std::string list, path, part;
            words >> list;
            std::getline(words >> std::ws, path);
            std::istringstream parts(list);
            while (std::getline(parts, part, ',')) {
                const size_t colon = part.find(':');
                m.runs[path].push_back(
                    {std::stoll(part.substr(0, colon)), std::stoll(part.substr(colon + 1))});
            }
        } else if (kind == "label") {
            std::getline(words >> std::ws, m.label);
        }
    }
    return m;
}

// The fixture image unpacked and mounted for a test suite: "basic" (with
// MANIFEST), or "c64k" or "r4k" (with <name>.MANIFEST).
class TNtfsFixture {
public:
    // shared: the image is unpacked once for the whole program and only
    // read through the disk (an image disk never writes), for tests that
    // leave the file as it is; unpacking a larger image for each test cost
    // more than most of the tests.
    explicit TNtfsFixture(const std::string& name = "basic", bool shared = false) {
        const std::string dir = std::string(KV_FIXTURE_DIR) + "/ntfs/";
        image = shared ? sharedImage(dir, name) : temp.file(name + ".img");
        if (!shared && !UnpackXz(dir + name + ".img.xz", image)) {
            throw std::runtime_error("cannot unpack the NTFS fixture " + name);
        }
        manifest =
            ReadManifest(dir + (name == "basic" ? std::string("MANIFEST") : name + ".MANIFEST"));
        disk = std::make_unique<kv::TImageDisk>(image);
        volume = std::make_unique<TTestVolume>(disk.get());
    }
    TTempDir temp;
    std::string image;
    TManifest manifest;
    std::unique_ptr<kv::TImageDisk> disk;
    std::unique_ptr<TTestVolume> volume;

private:
    static std::string sharedImage(const std::string& dir, const std::string& name) {
        static TTempDir images;
        static std::map<std::string, std::string> unpacked;
        auto it = unpacked.find(name);
        if (it == unpacked.end()) {
            const std::string path = images.file(name + ".img");
            if (!UnpackXz(dir + name + ".img.xz", path)) {
                throw std::runtime_error("cannot unpack the NTFS fixture " + name);
            }
            it = unpacked.emplace(name, path).first;
        }
        return it->second;
    }
};

// Reads a record's whole unnamed data through readData in pieces of 'step'
// bytes, as a caller reading a file would.
inline std::vector<uint8_t> ReadAll(kv::TFileRecord& record, size_t step = 65536,
                                    bool decompress = true) {
    std::vector<uint8_t> out;
    if (record.mainData == nullptr) {
        return out;
    }
    const int64_t size = record.mainData->getDataSize();
    std::vector<uint8_t> buffer(step);
    int64_t position = 0;
    while (position < size) {
        int64_t got = 0;
        if (!record.readData(position, static_cast<int64_t>(step), buffer.data(), buffer.size(),
                             got, decompress) ||
            got <= 0) {
            break;
        }
        out.insert(out.end(), buffer.begin(), buffer.begin() + got);
    }
    return out;
}

// The whole body of any attribute.
inline std::vector<uint8_t> ReadBody(kv::TAttribute& attribute) {
    std::vector<uint8_t> out(static_cast<size_t>(attribute.getDataSize()));
    const int64_t got = attribute.ReadNonResidentBody(
        out.data(), out.size(), 0, static_cast<int64_t>(out.size()), false, true);
    out.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
    return out;
}

// ---- Checks -------------------------------------------------------------------

// Whether every byte of data inside the filled ranges (start, length) is
// fill and every byte outside them and the other allowed ranges is
// original's: compared a range at a time, before the byte loop that names
// each fault runs (only on a fault: over a whole image it took seconds).
inline bool OnlyRangesChanged(const std::vector<uint8_t>& data,
                              const std::vector<uint8_t>& original,
                              const std::vector<std::pair<int64_t, int64_t>>& filled, uint8_t fill,
                              const std::vector<std::pair<int64_t, int64_t>>& allowed) {
    const auto size = static_cast<int64_t>(original.size());
    if (static_cast<int64_t>(data.size()) < size) {
        return false;
    }
    const std::vector<uint8_t> fills(65536, fill);
    std::vector<std::pair<int64_t, int64_t>> ranges;  // [first, end) within the image
    for (const auto& [start, length] : filled) {
        const int64_t first = std::clamp<int64_t>(start, 0, size);
        const int64_t end = std::clamp<int64_t>(start + length, first, size);
        for (int64_t at = first; at < end; at += static_cast<int64_t>(fills.size())) {
            const auto n = static_cast<size_t>(
                std::min<int64_t>(end - at, static_cast<int64_t>(fills.size())));
            if (std::memcmp(data.data() + at, fills.data(), n) != 0) {
                return false;
            }
        }
        ranges.emplace_back(first, end);
    }
    for (const auto& [start, length] : allowed) {
        const int64_t first = std::clamp<int64_t>(start, 0, size);
        ranges.emplace_back(first, std::clamp<int64_t>(start + length, first, size));
    }
    std::sort(ranges.begin(), ranges.end());
    int64_t at = 0;
    for (const auto& [first, end] : ranges) {
        if (first > at && std::memcmp(data.data() + at, original.data() + at,
                                      static_cast<size_t>(first - at)) != 0) {
            return false;
        }
        at = std::max(at, end);
    }
    return at >= size ||
           std::memcmp(data.data() + at, original.data() + at, static_cast<size_t>(size - at)) == 0;
}

// ---- Hand-made records --------------------------------------------------------------

inline std::vector<uint8_t> Utf16(const std::string& ascii) {
    std::vector<uint8_t> out;
    for (char c : ascii) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

// A $FILE_NAME value.
inline std::vector<uint8_t> FileNameValue(uint64_t parent, const std::string& name,
                                          uint8_t nameSpace, uint32_t flags = 0x20,
                                          uint64_t size = 0) {
    std::vector<uint8_t> v(0x42, 0);
    Put64(v, 0, parent);
    Put64(v, 0x30, size);
    Put32(v, 0x38, flags);
    v[0x40] = static_cast<uint8_t>(name.size());
    v[0x41] = nameSpace;
    const auto n = Utf16(name);
    v.insert(v.end(), n.begin(), n.end());
    return v;
}

// One index entry with a $FILE_NAME key; subNode >= 0 appends a sub-node VCN.
inline std::vector<uint8_t> IndexEntry(uint64_t mft, uint64_t parent, const std::string& name,
                                       uint8_t nameSpace, uint32_t flags = 0,
                                       int64_t subNode = -1) {
    auto key = FileNameValue(parent, name, nameSpace);
    size_t length = (0x10 + key.size() + 7) & ~size_t{7};
    if (subNode >= 0) {
        length += 8;
        flags |= 0x01;
    }
    std::vector<uint8_t> e(length, 0);
    Put64(e, 0, mft);
    Put16(e, 8, static_cast<uint16_t>(length));
    Put16(e, 0x0A, static_cast<uint16_t>(key.size()));
    Put32(e, 0x0C, flags);
    std::copy(key.begin(), key.end(), e.begin() + 0x10);
    if (subNode >= 0) {
        Put64(e, length - 8, static_cast<uint64_t>(subNode));
    }
    return e;
}

// The closing entry of an index node (no key), optionally with a sub-node.
inline std::vector<uint8_t> LastEntry(int64_t subNode = -1) {
    std::vector<uint8_t> e(subNode >= 0 ? 0x18 : 0x10, 0);
    Put16(e, 8, static_cast<uint16_t>(e.size()));
    Put32(e, 0x0C, 0x02 | (subNode >= 0 ? 0x01 : 0));
    if (subNode >= 0) {
        Put64(e, 0x10, static_cast<uint64_t>(subNode));
    }
    return e;
}

// An "INDX" block of blockSize bytes with the given entries (fixups are not
// needed: the update sequence array is empty).
inline std::vector<uint8_t> IndxBlock(int64_t vcn, const std::vector<std::vector<uint8_t>>& list,
                                      size_t blockSize = 4096) {
    std::vector<uint8_t> b(blockSize, 0);
    std::memcpy(b.data(), "INDX", 4);
    Put16(b, 4, 0x28);
    Put16(b, 6, 0);
    Put64(b, 0x10, static_cast<uint64_t>(vcn));
    Put32(b, 0x18, 0x28);  // first entry at 0x18 + 0x28 = 0x40
    size_t at = 0x40;
    for (const auto& e : list) {
        std::copy(e.begin(), e.end(), b.begin() + at);
        at += e.size();
    }
    Put32(b, 0x1C, static_cast<uint32_t>(at - 0x18));
    Put32(b, 0x20, static_cast<uint32_t>(blockSize - 0x18));
    return b;
}

// An $INDEX_ROOT value for a file-name index.
inline std::vector<uint8_t> IndexRootValue(const std::vector<std::vector<uint8_t>>& list,
                                           bool large, uint32_t blockSize = 4096,
                                           uint32_t clustersPerBlock = 1) {
    std::vector<uint8_t> v(0x20, 0);
    Put32(v, 0, 0x30);
    Put32(v, 4, 1);
    Put32(v, 8, blockSize);
    Put32(v, 0x0C, clustersPerBlock);
    Put32(v, 0x10, 0x10);  // entries start at 0x10 + 0x10
    for (const auto& e : list) {
        v.insert(v.end(), e.begin(), e.end());
    }
    Put32(v, 0x14, static_cast<uint32_t>(v.size() - 0x10));
    Put32(v, 0x18, static_cast<uint32_t>(v.size() - 0x10));
    Put32(v, 0x1C, large ? 1 : 0);
    return v;
}

// Builds a FILE record attribute by attribute.
class TRecordBuilder {
public:
    explicit TRecordBuilder(uint32_t size = 1024, uint64_t baseReference = 0) : rec_(size, 0) {
        std::memcpy(rec_.data(), "FILE", 4);
        const uint16_t count = static_cast<uint16_t>(size / 512 + 1);
        at_ = (0x30 + 2 * count + 7) & ~size_t{7};  // attributes after the array
        Put16(rec_, 4, 0x30);                       // update sequence array
        Put16(rec_, 6, count);
        Put16(rec_, 0x14, static_cast<uint16_t>(at_));
        Put16(rec_, 0x16, 1);  // in use
        Put32(rec_, 0x1C, size);
        Put64(rec_, 0x20, baseReference);
    }

    TRecordBuilder& resident(uint32_t type, const std::vector<uint8_t>& value,
                             const std::string& name = "") {
        const auto n = Utf16(name);
        const size_t valueOffset = (0x18 + n.size() + 7) & ~size_t{7};
        const size_t length = (valueOffset + value.size() + 7) & ~size_t{7};
        std::vector<uint8_t> a(length, 0);
        Put32(a, 0, type);
        Put32(a, 4, static_cast<uint32_t>(length));
        a[8] = 0;
        a[9] = static_cast<uint8_t>(name.size());
        Put16(a, 0x0A, 0x18);
        Put16(a, 0x0E, instance_++);
        Put32(a, 0x10, static_cast<uint32_t>(value.size()));
        Put16(a, 0x14, static_cast<uint16_t>(valueOffset));
        std::copy(n.begin(), n.end(), a.begin() + 0x18);
        std::copy(value.begin(), value.end(), a.begin() + valueOffset);
        return raw(a);
    }

    TRecordBuilder& nonResident(uint32_t type, const std::vector<uint8_t>& runList, int64_t lowVcn,
                                int64_t highVcn, uint64_t allocated, uint64_t real,
                                const std::string& name = "", uint16_t flags = 0,
                                uint8_t compressionUnit = 0, int64_t initialized = -1) {
        const auto n = Utf16(name);
        const size_t runOffset = (0x40 + n.size() + 7) & ~size_t{7};
        const size_t length = (runOffset + runList.size() + 7) & ~size_t{7};
        std::vector<uint8_t> a(length, 0);
        Put32(a, 0, type);
        Put32(a, 4, static_cast<uint32_t>(length));
        a[8] = 1;
        a[9] = static_cast<uint8_t>(name.size());
        Put16(a, 0x0A, 0x40);
        Put16(a, 0x0C, flags);
        Put16(a, 0x0E, instance_++);
        Put64(a, 0x10, static_cast<uint64_t>(lowVcn));
        Put64(a, 0x18, static_cast<uint64_t>(highVcn));
        Put16(a, 0x20, static_cast<uint16_t>(runOffset));
        a[0x22] = compressionUnit;
        Put64(a, 0x28, allocated);
        Put64(a, 0x30, real);
        // The initialized (valid data) size: the data size unless told.
        Put64(a, 0x38, initialized >= 0 ? static_cast<uint64_t>(initialized) : real);
        std::copy(n.begin(), n.end(), a.begin() + 0x40);
        std::copy(runList.begin(), runList.end(), a.begin() + runOffset);
        return raw(a);
    }

    TRecordBuilder& raw(const std::vector<uint8_t>& bytes) {
        if (bytes.size() > rec_.size() - at_) {
            throw std::runtime_error("hand-made record too small for its attributes");
        }
        std::copy(bytes.begin(), bytes.end(), rec_.begin() + at_);
        at_ += bytes.size();
        return *this;
    }

    // The end marker, bytes in use, and the record as on disk (fixups
    // applied in reverse: sector ends hold the sequence number).
    std::vector<uint8_t> build(bool endMarker = true) {
        std::vector<uint8_t> r = rec_;
        size_t end = at_;
        if (endMarker) {
            Put32(r, end, 0xFFFFFFFF);
            end += 8;
        }
        Put32(r, 0x18, static_cast<uint32_t>(end));
        const uint16_t usn = 0x0042;
        Put16(r, 0x30, usn);
        for (size_t s = 0; s < r.size() / 512; ++s) {
            r[0x32 + 2 * s] = r[512 * s + 510];
            r[0x33 + 2 * s] = r[512 * s + 511];
            Put16(r, 512 * s + 510, usn);
        }
        return r;
    }

    size_t position() const { return at_; }

private:
    std::vector<uint8_t> rec_;
    size_t at_;
    uint16_t instance_ = 0;  // attributes are numbered in the order they are added
};

// Attribute list entry bytes.
inline std::vector<uint8_t> ListEntry(uint32_t type, uint64_t fileRef, int64_t lowVcn = 0,
                                      const std::string& name = "", uint16_t instance = 0) {
    const auto n = Utf16(name);
    const size_t length = (0x1A + n.size() + 7) & ~size_t{7};
    std::vector<uint8_t> e(std::max<size_t>(length, 32), 0);
    Put32(e, 0, type);
    Put16(e, 4, static_cast<uint16_t>(e.size()));
    e[6] = static_cast<uint8_t>(name.size());
    e[7] = 0x1A;
    Put64(e, 8, static_cast<uint64_t>(lowVcn));
    Put64(e, 0x10, fileRef);
    Put16(e, 0x18, instance);
    std::copy(n.begin(), n.end(), e.begin() + 0x1A);
    return e;
}

}  // namespace kvtest

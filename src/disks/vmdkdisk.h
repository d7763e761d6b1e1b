// VMDK virtual machine disks as read-only block devices of 512-byte sectors:
// the text descriptor (a file of its own or embedded in a sparse extent),
// flat and hosted-sparse extents with their grain directories and grain
// tables, and a chain of parent disks for delta disks. Compressed
// (stream-optimised) disks are refused by their create type.
//
// A VMDK comes from outside, so its extent names never choose a file outside
// the descriptor's own folder: they are taken relative to that folder, and
// names that climb out of it or are absolute are refused. A parent may lie
// elsewhere (linked clones and snapshot chains name it by an absolute path or
// one with ".."), but must be a regular file, and a chain that loops ends.
// Only regular files are opened, read-only. Every number of a
// sparse header is checked before it is divided by or allocated with, and a
// sector that cannot be read comes back as zeros with the read reported as
// failed.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "disks/disks.h"
#include "foundation/unicodestream.h"

namespace kv {

// The first 512 bytes of a hosted sparse extent, decoded (little-endian).
struct SparseExtentHeader {
    static constexpr uint32_t kMagic = 0x564D444B;  // "KDMV"

    uint32_t magicNumber = 0;
    uint32_t version = 0;
    uint32_t flags = 0;
    uint64_t capacity = 0;
    uint64_t grainSize = 0;
    uint64_t descriptorOffset = 0;
    uint64_t descriptorSize = 0;
    uint32_t numGTEsPerGT = 0;
    uint64_t rgdOffset = 0;
    uint64_t gdOffset = 0;
    uint64_t overHead = 0;
    uint8_t uncleanShutdown = 0;
    uint8_t singleEndLineChar = 0;
    uint8_t nonEndLineChar = 0;
    uint8_t doubleEndLineChar1 = 0;
    uint8_t doubleEndLineChar2 = 0;
    uint16_t compressAlgorithm = 0;

    // The decoded sector; all zero unless the magic number is valid.
    static SparseExtentHeader decode(const uint8_t* sector);
    bool valid() const { return magicNumber == kMagic; }
};

// A file of an extent, opened read-only once and kept open until closed.
class TVmdkFile {
public:
    TVmdkFile() = default;
    ~TVmdkFile() { close(); }
    TVmdkFile(const TVmdkFile&) = delete;
    TVmdkFile& operator=(const TVmdkFile&) = delete;

    // Opens a regular file for reading; false (errno kept) for anything else.
    bool open(const std::string& path);
    void close();
    bool isOpen() const { return handle_ != kInvalidHandle; }
    // Bytes read at offset (less at the end of the file); -1 on an error.
    int64_t readAt(void* buffer, size_t count, uint64_t offset) const;

private:
    THandle handle_ = kInvalidHandle;
};

class TVmdkExtent {
public:
    // Windows of a flat extent, and the most a header may ask for.
    static constexpr uint32_t kDefaultCacheSecCount = 512;
    static constexpr uint64_t kMaxGrainSize = 2048;

    explicit TVmdkExtent(std::string access) : access(std::move(access)) {}

    std::string access;
    int64_t sectors = 0;
    std::string extentType;
    // The extent's file: as the descriptor names it until the disk resolves
    // it inside its folder; fileUsable tells whether it may be opened.
    std::string fileName;
    // Where a flat extent's data start in its file, in sectors.
    int64_t ofs = 0;
    SparseExtentHeader header;
    uint32_t diskCacheSecCount = 0;
    bool fileUsable = false;
    // Reads of an extent of an unknown type are refused; said once.
    bool unsupportedLogged = false;

    // Reads and decodes the first sector of the file; zeros unless valid.
    void readSparseExtentHeader(const std::string& file, SparseExtentHeader& target);
    // One sector of the extent file; false (zeros) when it cannot be read.
    bool readExtentSector(int64_t sector, uint8_t* buffer);
    // The grain directory entry at index / the grain table entry at index of
    // the table at tableSector; ok false when it could not be read.
    uint32_t getGDE(int64_t index, bool& ok);
    uint32_t getGTE(int64_t tableSector, int64_t index, bool& ok);
    // True when the header's grain numbers allow sparse reads.
    bool sparseHeaderUsable() const;
    void dumpHeader();
    void dump();
    // Gives back the file; the next read opens it again.
    void closeFile();

private:
    bool ensureOpen();
    // Reads the 512-byte sector of the file into a one-sector cache.
    bool readCachedSector(int64_t sector, std::vector<uint8_t>& cache, int64_t& cachedSector,
                          bool& cacheValid);

    TVmdkFile file_;
    bool openFailed_ = false;  // logged once; never tried again
    bool truncationLogged_ = false;
    std::vector<uint8_t> window_;
    int64_t windowStart_ = 0;
    size_t windowBytes_ = 0;  // bytes of the window that the file held
    bool windowValid_ = false;
    // One sector each of the grain directory and of a grain table; made on
    // first use, so the many extents of a split disk cost little.
    std::vector<uint8_t> gdSector_;
    int64_t gdSectorNo_ = 0;
    bool gdValid_ = false;
    std::vector<uint8_t> gtSector_;
    int64_t gtSectorNo_ = 0;
    bool gtValid_ = false;
};

class TVmdkDescriptor {
public:
    TVmdkDescriptor() = default;

    std::string version;
    uint32_t contentID = 0;
    uint32_t parentContentID = 0;
    std::string parentFileNameHint;
    std::string createType;
    std::string adapterType;
    int64_t geometrySectors = 0;
    int64_t geometryHeads = 0;
    int64_t geometryCylinders = 0;
    std::vector<std::unique_ptr<TVmdkExtent>> extents;

    // Reads a descriptor text. A number that does not convert raises
    // EConvertError.
    void parse(const std::string& text);
    void dump() const;
};

// Takes the next token off the front of line (see the extent lines: blanks
// separate tokens, double quotes keep blanks inside a token and stay in it).
void nextToken(std::string& line, char delimiter, std::string& token);

class TVmdkDisk : public TDisk {
public:
    // Parents deeper than this are not opened.
    static constexpr int kMaxParentDepth = 16;
    static constexpr uint64_t kMaxTextDescriptor = 10000;
    // Real embedded descriptors take 20 sectors; the cap bounds what a
    // hostile header can make us read and parse.
    static constexpr uint64_t kMaxEmbeddedDescriptorSectors = 128;

    explicit TVmdkDisk(const std::string& fileName);
    ~TVmdkDisk() override;

    // "VMDKDisk_" + the file name without its folder.
    std::string getID() const override;
    void dump() override;

    void loadDescriptor();
    bool checkCreateType() const;
    int64_t getTotalSectors() const;
    // The sectors from the disk's start that its flat extents' files hold
    // before the first that one of them lacks (a sparse or zero extent
    // counts whole; a delta disk's parent fills what its child lacks).
    int64_t getHeldSectors() const;
    // "the VMDK claims 8 GiB; its files hold 1 MiB" when they hold less than
    // the descriptor claims (the disk then ends where they end); "" else.
    std::string shortfallNotice() const;
    // One 512-byte sector; false (zeros) when it could not be read.
    bool readSector(int64_t sector, uint8_t* buffer);

    // Reads count bytes at offset of a regular file; the bytes not read are
    // zeros. The number of bytes read, -1 when the file could not be opened.
    static int64_t readFileBytes(const std::string& fileName, void* buffer, uint64_t offset,
                                 size_t count);
    static int64_t readFileSector(const std::string& fileName, void* buffer, int64_t sector);

    std::string fileName;
    std::unique_ptr<TVmdkDescriptor> descriptor;
    // The parent of a delta disk; nullptr without one or when it could not
    // be opened.
    std::unique_ptr<TVmdkDisk> parentVmdk;
    // The descriptor names a parent (its data are needed for unallocated grains).
    bool hasParent() const { return descriptor && !descriptor->parentFileNameHint.empty(); }

protected:
    bool openImpl(bool writeAccess) override;
    void closeImpl() override;
    bool readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) override;
    bool writeBlocksImpl(uint32_t, const void*, uint64_t) override { return false; }

private:
    // The disks of one parent chain, by canonical path, to stop a loop.
    struct TChain {
        std::set<std::string> paths;
        int depth = 0;
    };
    TVmdkDisk(const std::string& fileName, TChain& chain);
    void build(TChain& chain);
    // The path of a name the descriptor gives, inside folder_; "" when the
    // name is refused (logged with what).
    std::string resolveName(const std::string& name, const char* what) const;
    // The path of a delta disk's parent: a relative hint is taken from
    // folder_ and may climb out of it, an absolute one stands; either must
    // name an existing regular file. "" (logged) otherwise.
    std::string resolveParentName(const std::string& hint) const;
    // A descriptor embedded in a sparse extent with that one extent line
    // describes the file that holds it, whatever name it writes: the name is
    // the one the disk was made with, and a renamed copy must not read
    // nothing, or another disk left under that name.
    bool describesItself() const;

    // The folder of fileName with its trailing "/"; "" for a bare name.
    std::string folder_;
    // The descriptor was read from inside the file (a sparse extent's).
    bool embeddedDescriptor_ = false;
};

}  // namespace kv

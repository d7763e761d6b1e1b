/*
 * Turns a VMDK file into a read-only run of 512-byte sectors. Construction reads the descriptor,
 * settles which file each extent uses, builds the parent chain recursively, and then opens the
 * disk once. A block read is split into sectors; each sector is matched to an extent by its
 * position on the disk and then read straight from a flat file or looked up through the grain
 * directory and grain table of a sparse one. Grains that a delta disk lacks are fetched from its
 * parent under the same disk sector number. Extent files are opened on first use and keep small
 * caches, which must be dropped whenever the file is closed.
 */
#include "disks/vmdkdisk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "foundation/byteorder.h"
#include "foundation/format.h"

namespace kv {

namespace {

constexpr size_t kSector = 512;
// Sector numbers of a grain directory beyond this are not believed: the
// byte offsets computed from them must stay far from 64-bit overflow.
constexpr uint64_t kMaxDirectorySector = uint64_t{1} << 50;
// A disk of more sectors would not give a byte size in 63 bits.
constexpr int64_t kMaxTotalSectors = std::numeric_limits<int64_t>::max() >> 9;

// For the free functions, the extent, the descriptor and the static readers, which have no disk
// object whose Log they could call.
template <typename... A>
void LogGlobal(TLogLevel level, std::string_view format, const A&... args) {
    globalLogger().LogFmt(level, format, args...);
}

// The cast matters where char is signed: a byte of 0x80 or more, as in a UTF-8 file name, would
// otherwise be negative and count as a blank.
bool isBlankOrControl(char c) {
    return static_cast<unsigned char>(c) <= ' ';
}

// Moves both ends inward until they meet, so a text of nothing but blanks gives an empty string.
// Since control characters count too, this also removes the carriage return of a CRLF line and
// zero bytes used as padding.
std::string vmdkTrim(std::string_view text) {
    size_t b = 0;
    size_t e = text.size();
    while (b < e && isBlankOrControl(text[b])) {
        ++b;
    }
    while (e > b && isBlankOrControl(text[e - 1])) {
        --e;
    }
    return std::string(text.substr(b, e - b));
}

// Removes each double quote wherever it stands, not just an enclosing pair: a"b"c becomes abc.
std::string vmdkWithoutQuotes(std::string text) {
    std::erase(text, '"');
    return text;
}

[[noreturn]] void notAnInteger(const std::string& text) {
    throw EConvertError(Format("'%s' is not a valid integer value", text));
}

// The whole text must be one decimal number: "12a" fails because parsing stops before the end, and
// an empty text or a lone "+" fails on b == e. The plus is skipped by hand because from_chars
// accepts a leading minus but no plus.
int64_t toInt64(const std::string& text) {
    int64_t value = 0;
    const char* b = text.data();
    const char* e = b + text.size();
    if (b != e && *b == '+') {
        ++b;
    }
    const auto [end, ec] = std::from_chars(b, e, value);
    if (b == e || ec != std::errc() || end != e) {
        notAnInteger(text);
    }
    return value;
}

// Parses into 64 bits so that a value too wide for 32, such as 1ffffffff, is seen and refused
// instead of being cut. No prefix is accepted: in "0x10" parsing stops at the x, and the text is
// rejected.
uint32_t hexToUInt32(const std::string& text) {
    uint64_t value = 0;
    const char* b = text.data();
    const char* e = b + text.size();
    const auto [end, ec] = std::from_chars(b, e, value, 16);
    if (b == e || ec != std::errc() || end != e || value > 0xFFFFFFFFu) {
        notAnInteger(text);
    }
    return static_cast<uint32_t>(value);
}

std::string baseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The canonical path of an existing file, or the path itself.
std::string canonicalPath(const std::string& path) {
    // realpath resolves symbolic links and ".." parts, so two spellings of one file compare equal
    // in the parent chain. It fails for a missing file, and then the path is used as given.
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

}  // namespace

// ---- Sparse extent header ----------------------------------------------------

SparseExtentHeader SparseExtentHeader::decode(const uint8_t* s) {
    SparseExtentHeader h;
    // On a wrong magic number the default header goes back, so valid() is false and the other
    // fields are zero.
    if (GetLE32(s) != kMagic) {
        return h;
    }
    // Fields are fetched by byte offset, not by copying the struct, because the layout on disk is
    // packed: compressAlgorithm sits at the odd offset 77, where the compiler's own padding would
    // not put it.
    h.magicNumber = GetLE32(s);
    h.version = GetLE32(s + 4);
    h.flags = GetLE32(s + 8);
    h.capacity = GetLE64(s + 12);
    h.grainSize = GetLE64(s + 20);
    h.descriptorOffset = GetLE64(s + 28);
    h.descriptorSize = GetLE64(s + 36);
    h.numGTEsPerGT = GetLE32(s + 44);
    h.rgdOffset = GetLE64(s + 48);
    h.gdOffset = GetLE64(s + 56);
    h.overHead = GetLE64(s + 64);
    h.uncleanShutdown = s[72];
    h.singleEndLineChar = s[73];
    h.nonEndLineChar = s[74];
    h.doubleEndLineChar1 = s[75];
    h.doubleEndLineChar2 = s[76];
    h.compressAlgorithm = GetLE16(s + 77);
    return h;
}

// ---- Files -------------------------------------------------------------------

bool TVmdkFile::open(const std::string& path) {
    // Gives up an earlier handle first, so opening again does not leak it. It also means a failed
    // open leaves the object closed, even if it was open before.
    close();
    // Only regular files: a device node or a pipe named by a descriptor must
    // never be opened (a pipe would even block the open).
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    handle_ = FileOpenUNC(path, fmOpenRead | fmShareDenyWrite);
    if (handle_ == kInvalidHandle) {
        return false;
    }
    // Looks again at the handle itself, since the name may have come to mean another file between
    // the stat and the open. errno is set after close(), which could change it.
    if (::fstat(handle_, &st) != 0 || !S_ISREG(st.st_mode)) {
        close();
        errno = EINVAL;
        return false;
    }
    return true;
}

// Marks the handle invalid after closing, so a second call, such as the one from the destructor,
// does nothing.
void TVmdkFile::close() {
    if (handle_ != kInvalidHandle) {
        FileCloseUNC(handle_);
        handle_ = kInvalidHandle;
    }
}

int64_t TVmdkFile::readAt(void* buffer, size_t count, uint64_t offset) const {
    // The end of the read must fit in off_t. The test subtracts count from the limit because
    // adding it to offset could wrap around before the comparison.
    if (handle_ == kInvalidHandle ||
        offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - count) {
        return -1;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    // pread may return fewer bytes than asked for, so the loop goes on until count is reached or
    // the file ends. An interrupted call is repeated; any other error gives -1 even if earlier
    // rounds already stored bytes in the buffer.
    while (done < count) {
        const ssize_t n =
            ::pread(handle_, out + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

// ---- Extent ------------------------------------------------------------------

void TVmdkExtent::readSparseExtentHeader(const std::string& file, SparseExtentHeader& target) {
    // The result of the read needs no check: after a failed read the sector is all zeros, the
    // magic number does not match, and target becomes an invalid header. The read uses a file
    // object of its own, not file_.
    uint8_t sector[kSector] = {};
    TVmdkDisk::readFileBytes(file, sector, 0, sizeof(sector));
    target = SparseExtentHeader::decode(sector);
}

// readSector divides by the grain size and by the entries per table, so neither may be 0. The
// upper bound on the grain size limits the read window to 2048 * 512 bytes = 1 MiB, and the bound
// on gdOffset keeps the byte position in getGDE below about 2^59.
bool TVmdkExtent::sparseHeaderUsable() const {
    return header.valid() && header.grainSize >= 1 && header.grainSize <= kMaxGrainSize &&
           header.numGTEsPerGT >= 1 && header.gdOffset < kMaxDirectorySector;
}

// Opens the file on first use. A name that was refused never gets as far as an open, and one
// failed open is remembered for the life of the extent; closeFile does not reset it.
bool TVmdkExtent::ensureOpen() {
    if (file_.isOpen()) {
        return true;
    }
    if (!fileUsable || openFailed_) {
        return false;
    }
    if (!file_.open(fileName)) {
        // Said once: a scan would otherwise log it for every sector.
        LogGlobal(TLogLevel::ERROR, "error opening file %s", fileName);
        openFailed_ = true;
        return false;
    }
    return true;
}

// The cache flags go with the file: what the next open finds may differ, so nothing read through
// the old handle may be served again. The buffers keep their memory for reuse.
void TVmdkExtent::closeFile() {
    file_.close();
    windowValid_ = false;
    gdValid_ = false;
    gtValid_ = false;
}

// Serves single sectors from a window of consecutive ones, so a sequential scan costs one file
// read per window. The buffer is cleared first, which is why each failing return leaves zeros in
// it.
bool TVmdkExtent::readExtentSector(int64_t sector, uint8_t* buffer) {
    std::memset(buffer, 0, kSector);
    if (sector < 0 || !ensureOpen()) {
        return false;
    }
    // The window size is chosen once, at the first read: one grain if the header gives a usable
    // size, otherwise 512 sectors. A flat extent whose file has no sparse header has a grain size
    // of 0 and so gets the default.
    if (window_.empty()) {
        const auto grain = static_cast<uint32_t>(header.grainSize);
        diskCacheSecCount = grain != 0 ? grain : kDefaultCacheSecCount;
        if (diskCacheSecCount > kMaxGrainSize) {
            diskCacheSecCount = kDefaultCacheSecCount;
        }
        LogGlobal(TLogLevel::INFO, "TVmdkExtent - diskCacheSecCount=%d", diskCacheSecCount);
        window_.assign(static_cast<size_t>(diskCacheSecCount) * kSector, 0);
        windowValid_ = false;
    }
    if (!windowValid_ || sector < windowStart_ || sector >= windowStart_ + diskCacheSecCount) {
        // Windows start at multiples of their size. With 128 sectors, a request for sector 300
        // loads 256 to 383, so neighbours on both sides are then at hand.
        windowStart_ = sector - sector % diskCacheSecCount;
        const int64_t n = file_.readAt(window_.data(), window_.size(),
                                       static_cast<uint64_t>(windowStart_) * kSector);
        // windowStart_ has already moved, so the window must be marked invalid here; otherwise old
        // bytes would pass for the new sectors.
        if (n < 0) {
            windowValid_ = false;
            return false;
        }
        windowBytes_ = static_cast<size_t>(n);
        // After a short read the rest of the buffer still holds the previous window and is
        // cleared.
        std::memset(window_.data() + windowBytes_, 0, window_.size() - windowBytes_);
        windowValid_ = true;
    }
    const auto at = static_cast<size_t>(sector - windowStart_) * kSector;
    // A sector counts only if the file holds it whole. With 1000 bytes in the window, its first
    // sector ends at 512 and is served, while the second would end at 1024 and fails.
    if (at + kSector > windowBytes_) {
        // The file ends before this sector: a truncated extent.
        if (!truncationLogged_) {
            LogGlobal(TLogLevel::WARNING, "extent file %s ends before sector %d", fileName, sector);
            truncationLogged_ = true;
        }
        return false;
    }
    std::memcpy(buffer, window_.data() + at, kSector);
    return true;
}

// Keeps one sector for runs of lookups that fall into the same 128 entries. The flag is cleared
// before the read because even a failed read may have overwritten the cache, and a sector cut
// short by the end of the file is a failure too.
bool TVmdkExtent::readCachedSector(int64_t sector, std::vector<uint8_t>& cache,
                                   int64_t& cachedSector, bool& cacheValid) {
    if (cacheValid && cachedSector == sector) {
        return true;
    }
    cacheValid = false;
    if (!ensureOpen()) {
        return false;
    }
    cache.resize(kSector);
    if (file_.readAt(cache.data(), kSector, static_cast<uint64_t>(sector) * kSector) !=
        static_cast<int64_t>(kSector)) {
        return false;
    }
    cachedSector = sector;
    cacheValid = true;
    return true;
}

// Entries are 4 bytes and the directory starts on a sector boundary, so no entry straddles two
// sectors. Example: gdOffset 26 and index 130 give byte 13312 + 520 = 13832, which is byte 8 of
// sector 27. A return of 0 is also a valid entry, so callers must look at ok.
uint32_t TVmdkExtent::getGDE(int64_t index, bool& ok) {
    const uint64_t position = header.gdOffset * kSector + static_cast<uint64_t>(index) * 4;
    ok = readCachedSector(static_cast<int64_t>(position / kSector), gdSector_, gdSectorNo_,
                          gdValid_);
    return ok ? GetLE32(gdSector_.data() + position % kSector) : 0;
}

// Works like getGDE but with a cache of its own, so that alternating directory and table lookups
// do not push each other out. A table may span several sectors: index 200 is byte 800, found at
// byte 288 of the table's second sector.
uint32_t TVmdkExtent::getGTE(int64_t tableSector, int64_t index, bool& ok) {
    const uint64_t position =
        static_cast<uint64_t>(tableSector) * kSector + static_cast<uint64_t>(index) * 4;
    ok = readCachedSector(static_cast<int64_t>(position / kSector), gtSector_, gtSectorNo_,
                          gtValid_);
    return ok ? GetLE32(gtSector_.data() + position % kSector) : 0;
}

void TVmdkExtent::dumpHeader() {
    const auto line = [](const char* field, uint64_t value) {
        LogGlobal(TLogLevel::INFO, "%-24s%d", field, value);
    };
    LogGlobal(TLogLevel::INFO, "---SparseExtentHeader---");
    line("magicNumber", header.magicNumber);
    line("version", header.version);
    // An unexpected version is only reported; it does not stop the extent from being read.
    if (header.version != 1 && header.version != 2) {
        LogGlobal(TLogLevel::WARNING, "unknown version - expected version 1 or 2");
    }
    line("flags", header.flags);
    line("capacity", header.capacity);
    line("grainSize", header.grainSize);
    line("descriptorOffset", header.descriptorOffset);
    line("descriptorSize", header.descriptorSize);
    line("numGTEsPerGT", header.numGTEsPerGT);
    line("rgdOffset", header.rgdOffset);
    line("gdOffset", header.gdOffset);
    line("overHead", header.overHead);
    line("uncleanShutdown", header.uncleanShutdown);
    line("singleEndLineChar", header.singleEndLineChar);
    line("nonEndLineChar", header.nonEndLineChar);
    line("doubleEndLineChar1", header.doubleEndLineChar1);
    line("doubleEndLineChar2", header.doubleEndLineChar2);
    line("compressAlgorithm", header.compressAlgorithm);
}

void TVmdkExtent::dump() {
    LogGlobal(TLogLevel::INFO,
              "----------------Extent  access=%10s  sectors=%10d  type=%10s  ofs=%10d  "
              "file=%s---------------",
              access, sectors, extentType, ofs, fileName);
    // An extent without a sparse header has no grain tables to show.
    if (!header.valid()) {
        return;
    }
    dumpHeader();
    if (!sparseHeaderUsable()) {
        return;
    }
    // Logs a sample, at most three directory entries with ten table entries each. These lookups
    // open the extent's file and fill its sector caches, as ordinary reads do.
    for (int64_t d = 0; d <= 2; ++d) {
        bool ok = false;
        const uint32_t gde = getGDE(d, ok);
        LogGlobal(TLogLevel::INFO, "GDE %d=%d", d, gde);
        // A directory entry of 0 has no table (sector 0 is the header).
        for (int64_t t = 0; ok && gde != 0 && t <= 9; ++t) {
            bool tableOk = false;
            const uint32_t gte = getGTE(gde, t, tableOk);
            LogGlobal(TLogLevel::INFO, "       GTE %d=%d", t, gte);
        }
    }
}

// ---- Descriptor --------------------------------------------------------------

void nextToken(std::string& line, char delimiter, std::string& token) {
    // Example with a blank as delimiter: from "my disk.vmdk" 0, with the name in quotes, the token
    // is the quoted name including its blank and its quotes, and line is left as 0.
    token.clear();
    if (line.empty()) {
        return;
    }
    // Trimming at each call drops repeated blanks between columns, which would otherwise give
    // empty tokens and shift the column count.
    line = vmdkTrim(line);
    bool quoted = false;
    size_t i = 0;
    for (; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            token += c;
            if (c == '"') {
                quoted = false;
            }
        } else if (c == delimiter) {
            // Steps over the delimiter so that the erase below removes it as well. Without a
            // delimiter i ends at line.size(), the line becomes empty, and the loop in parse
            // stops.
            ++i;
            break;
        } else {
            token += c;
            if (c == '"') {
                quoted = true;
            }
        }
    }
    line.erase(0, i);
}

// Sorts each line by form: comments and very short lines are skipped, a line with "=" sets a
// field, and one starting with an access word adds an extent. Extents are kept in the order of
// their lines, and that order fixes their positions on the disk.
void TVmdkDescriptor::parse(const std::string& text) {
    if (text.empty() || text[0] != '#') {
        LogGlobal(TLogLevel::WARNING, "not a text descriptor");
        return;
    }
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        // Trimming also turns a tail of zero padding, as may follow an embedded descriptor within
        // its sectors, into an empty line that is skipped below.
        const std::string line = vmdkTrim(std::string_view(text).substr(begin, end - begin));
        begin = end + 1;
        if (line.size() < 3 || line[0] == '#') {
            continue;
        }
        const size_t eq = line.find('=');
        if (eq != std::string::npos) {
            const std::string key = vmdkTrim(std::string_view(line).substr(0, eq));
            const std::string value =
                vmdkWithoutQuotes(vmdkTrim(std::string_view(line).substr(eq + 1)));
            // Keys are compared exactly, including case, and if one is repeated the last value
            // stays. An unknown key is logged and skipped, whereas a malformed number in a known
            // one throws.
            if (key == "version") {
                version = value;
            } else if (key == "CID") {
                contentID = hexToUInt32(value);
            } else if (key == "parentCID") {
                parentContentID = hexToUInt32(value);
            } else if (key == "parentFileNameHint") {
                parentFileNameHint = value;
            } else if (key == "createType") {
                createType = value;
            } else if (key == "ddb.adapterType") {
                adapterType = value;
            } else if (key == "ddb.geometry.sectors") {
                geometrySectors = toInt64(value);
            } else if (key == "ddb.geometry.heads") {
                geometryHeads = toInt64(value);
            } else if (key == "ddb.geometry.cylinders") {
                geometryCylinders = toInt64(value);
            } else {
                LogGlobal(TLogLevel::WARNING, "Unknown key: %10s = %s", key, value);
            }
            continue;
        }
        std::string access;
        // No word is the beginning of another, so at most one matches and the order of the list
        // does not matter.
        for (const char* word : {"RW", "RDONLY", "NOACCESS"}) {
            if (line.starts_with(word)) {
                access = word;
            }
        }
        if (access.empty()) {
            LogGlobal(TLogLevel::WARNING, "Unknown descriptor line: %s", line);
            continue;
        }
        auto extent = std::make_unique<TVmdkExtent>(access);
        std::string rest = line;
        std::string token;
        // Column 0 is the access word, already taken. In RW 2048 FLAT "disk.vmdk" 128 the columns
        // give 2048 sectors, type FLAT, file disk.vmdk without quotes, and start sector 128.
        // Missing columns keep their defaults, so a sparse line may end after the name; further
        // columns are ignored.
        for (int index = 0; !rest.empty(); ++index) {
            nextToken(rest, ' ', token);
            switch (index) {
                case 1:
                    extent->sectors = toInt64(token);
                    // A negative size would make every later extent's
                    // position wrong; no real extent has one.
                    if (extent->sectors < 0) {
                        notAnInteger(token);
                    }
                    break;
                case 2:
                    extent->extentType = token;
                    break;
                case 3:
                    extent->fileName = vmdkWithoutQuotes(token);
                    break;
                case 4:
                    extent->ofs = toInt64(token);
                    // Reads start there in the extent's file; no file has
                    // data before its first byte.
                    if (extent->ofs < 0) {
                        notAnInteger(token);
                    }
                    break;
                default:
                    break;
            }
        }
        extents.push_back(std::move(extent));
    }
}

void TVmdkDescriptor::dump() const {
    LogGlobal(TLogLevel::INFO, "---VMDK Descriptor---");
    LogGlobal(TLogLevel::INFO, "version              %s", version);
    if (version != "1") {
        LogGlobal(TLogLevel::WARNING, "unknown version - expected version 1");
    }
    LogGlobal(TLogLevel::INFO, "contentID            %x", contentID);
    LogGlobal(TLogLevel::INFO, "parentContentID      %x", parentContentID);
    LogGlobal(TLogLevel::INFO, "parentFileNameHint   %s", parentFileNameHint);
    LogGlobal(TLogLevel::INFO, "createType           %s", createType);
    LogGlobal(TLogLevel::INFO, "adapterType          %s", adapterType);
    LogGlobal(TLogLevel::INFO, "geometrySectors      %d", geometrySectors);
    LogGlobal(TLogLevel::INFO, "geometryHeads        %d", geometryHeads);
    LogGlobal(TLogLevel::INFO, "geometryCylinders    %d", geometryCylinders);
}

// ---- Disk --------------------------------------------------------------------

TVmdkDisk::TVmdkDisk(const std::string& file) : TDisk("TVmdkDisk"), fileName(file) {
    // A disk opened by a user starts a new chain. Parents come through the other constructor and
    // share it, and it is needed only while the chain is being built.
    TChain chain;
    build(chain);
}

TVmdkDisk::TVmdkDisk(const std::string& file, TChain& chain) : TDisk("TVmdkDisk"), fileName(file) {
    build(chain);
}

TVmdkDisk::~TVmdkDisk() = default;

// The order matters: the descriptor must be loaded before extents are resolved, and the headers
// and the parent must be in place before the disk is dumped and opened. A number that does not
// convert throws out of the constructor, for a parent's descriptor as well as the disk's own, so
// no partly built disk is left.
void TVmdkDisk::build(TChain& chain) {
    setDiskType(TDiskType::Unknown);
    setWholePhysicalDisk(true);
    setName("VMDK file (" + baseName(fileName) + ")");
    descriptor = std::make_unique<TVmdkDescriptor>();
    const size_t slash = fileName.find_last_of('/');
    folder_ = slash == std::string::npos ? std::string() : fileName.substr(0, slash + 1);
    if (fileName.empty()) {
        return;
    }
    if (!FileExistsUNC(fileName)) {
        Log(TLogLevel::ERROR, "VMDK file not found: %s", fileName);
        return;
    }
    // Entered before the parent is looked at, so a disk that names itself as its parent is caught
    // as well.
    chain.paths.insert(canonicalPath(fileName));

    loadDescriptor();
    // The answer is not used here: an unsupported type is logged and the extents are still
    // examined. openImpl asks again and then refuses to open.
    checkCreateType();

    for (auto& extent : descriptor->extents) {
        const bool itself = describesItself();
        if (itself && extent->fileName != baseName(fileName)) {
            Log(TLogLevel::INFO, "the embedded descriptor names its extent %s: %s itself is read",
                extent->fileName, fileName);
        }
        const std::string path = itself ? fileName : resolveName(extent->fileName, "extent");
        if (path.empty()) {
            continue;  // never opened; reads of it give zeros and fail
        }
        extent->fileName = path;
        extent->fileUsable = true;
        Log(TLogLevel::INFO, "parsing extent: %s ...", extent->fileName);
        extent->readSparseExtentHeader(extent->fileName, extent->header);
        // Only reported at this point; reads of the extent then fail sector by sector in
        // readSector.
        if (extent->extentType == "SPARSE" && !extent->sparseHeaderUsable()) {
            Log(TLogLevel::ERROR, "sparse extent without a usable header: %s", extent->fileName);
        }
    }

    if (!descriptor->parentFileNameHint.empty()) {
        const std::string path = resolveParentName(descriptor->parentFileNameHint);
        if (!path.empty()) {
            Log(TLogLevel::INFO, "parsing parents: %s ...", path);
            // If the parent is refused here, parentVmdk stays null while hasParent() remains true.
            // Reads of grains missing from this disk then fail instead of passing off zeros as
            // data.
            if (chain.paths.count(canonicalPath(path)) != 0) {
                Log(TLogLevel::ERROR, "parent chain loops back to %s - parent not used", path);
            } else if (chain.depth >= kMaxParentDepth) {
                Log(TLogLevel::ERROR, "parent chain deeper than %d - parent not used",
                    kMaxParentDepth);
            } else {
                // The count is shared along the chain. The first disk sees 0 and its sixteenth
                // parent sees 16, so that one may still be used but its own parent is not opened.
                ++chain.depth;
                parentVmdk.reset(new TVmdkDisk(path, chain));
            }
        }
    }

    dump();
    // Open for the life of the object: every user's open and close nests on
    // top of this one. A failed open is not counted, so later opens report it.
    if (TVmdkDisk::openImpl(false)) {
        setFLockCount(FLockCount() + 1);
    }
}

std::string TVmdkDisk::resolveName(const std::string& entry, const char* what) const {
    const auto refuse = [&](const char* why) {
        Log(TLogLevel::ERROR, "%s file name refused (%s): %s", what, why, entry);
        return std::string();
    };
    if (entry.empty()) {
        return refuse("empty");
    }
    // The system calls take C strings and would stop at a zero byte, so the path they use would
    // differ from the one checked here.
    if (entry.find('\0') != std::string::npos) {
        return refuse("control character");
    }
    if (entry[0] == '/') {
        return refuse("absolute path");
    }
    // Compares whole path components, so a name such as "a..b" passes. For "sub/../x" the first
    // round looks at "sub", the second at "..", and the name is refused.
    size_t begin = 0;
    while (begin <= entry.size()) {
        size_t end = entry.find('/', begin);
        if (end == std::string::npos) {
            end = entry.size();
        }
        if (entry.compare(begin, end - begin, "..") == 0) {
            return refuse("outside the descriptor's folder");
        }
        begin = end + 1;
    }
    const std::string path = folder_ + entry;
    struct stat st {};
    // A missing file is not refused here: the path is returned, and the failure shows when the
    // file is opened.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        return refuse("not a regular file");
    }
    return path;
}

std::string TVmdkDisk::resolveParentName(const std::string& hint) const {
    const auto refuse = [&](const char* why) {
        Log(TLogLevel::ERROR, "parent file name refused (%s): %s", why, hint);
        return std::string();
    };
    if (hint.empty()) {
        return refuse("empty");
    }
    if (hint.find('\0') != std::string::npos) {
        return refuse("control character");
    }
    // Linked clones and snapshot chains name their parent by an absolute
    // path or one that climbs out of the child's folder; either is fine as
    // long as it names a regular file, which is only ever read.
    const std::string path = hint[0] == '/' ? hint : folder_ + hint;
    struct stat st {};
    // Unlike resolveName, a missing file is refused at once, so no parent disk is built for it.
    if (::stat(path.c_str(), &st) != 0) {
        return refuse("not found");
    }
    if (!S_ISREG(st.st_mode)) {
        return refuse("not a regular file");
    }
    return path;
}

std::string TVmdkDisk::getID() const {
    return "VMDKDisk_" + baseName(fileName);
}

// Opens and closes the file on each call, which suits the few reads during loading; sector reads
// go through the extent's open file instead. After a read error the buffer is cleared again, since
// part of it may have been filled.
int64_t TVmdkDisk::readFileBytes(const std::string& file, void* buffer, uint64_t offset,
                                 size_t count) {
    std::memset(buffer, 0, count);
    TVmdkFile f;
    if (!f.open(file)) {
        LogGlobal(TLogLevel::ERROR, "error opening file %s", file);
        return -1;
    }
    const int64_t n = f.readAt(buffer, count, offset);
    if (n < 0) {
        std::memset(buffer, 0, count);
    }
    return n;
}

// For a negative sector the buffer is left untouched; readFileBytes, by contrast, clears it before
// anything can fail.
int64_t TVmdkDisk::readFileSector(const std::string& file, void* buffer, int64_t sector) {
    return sector < 0
               ? -1
               : readFileBytes(file, buffer, static_cast<uint64_t>(sector) * kSector, kSector);
}

// The first sector decides the form: with a valid sparse header the descriptor is looked for
// inside the file, otherwise the file itself is taken as the text.
void TVmdkDisk::loadDescriptor() {
    SparseExtentHeader header;
    TVmdkExtent probe("");
    probe.readSparseExtentHeader(fileName, header);

    std::string text;
    embeddedDescriptor_ = false;
    if (header.valid()) {
        // An offset of 0 means the sparse file carries no descriptor. One beyond the limit is
        // treated the same way, as its byte offset must not overflow.
        if (header.descriptorOffset != 0 && header.descriptorOffset < kMaxDirectorySector) {
            Log(TLogLevel::INFO, "embedded descriptor");
            embeddedDescriptor_ = true;
            // The size is capped before it is multiplied, so the product cannot overflow and at
            // most 128 * 512 = 65536 bytes are allocated.
            const uint64_t sectors = std::min(header.descriptorSize, kMaxEmbeddedDescriptorSectors);
            text.resize(static_cast<size_t>(sectors * kSector));
            const int64_t n = readFileBytes(fileName, text.data(),
                                            header.descriptorOffset * kSector, text.size());
            text.resize(n > 0 ? static_cast<size_t>(n) : 0);
        }
    } else {
        const int64_t size = GetFileSizeUNC(fileName);
        // A negative size counts as 0, and no more than the first kMaxTextDescriptor bytes are
        // read, so a large flat image opened by mistake is not loaded whole.
        text.resize(static_cast<size_t>(
            std::min<uint64_t>(size > 0 ? static_cast<uint64_t>(size) : 0, kMaxTextDescriptor)));
        const int64_t n = readFileBytes(fileName, text.data(), 0, text.size());
        text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    // The descriptor then keeps its empty createType, which checkCreateType does not accept, so
    // the disk will not open.
    if (text.empty()) {
        Log(TLogLevel::INFO, "no descriptor");
        return;
    }
    descriptor->parse(text);
}

// The size test must come before front(), which is undefined on an empty vector.
bool TVmdkDisk::describesItself() const {
    return embeddedDescriptor_ && descriptor->extents.size() == 1 &&
           descriptor->extents.front()->extentType == "SPARSE";
}

bool TVmdkDisk::checkCreateType() const {
    const std::string& type = descriptor->createType;
    for (const char* known : {"monolithicSparse", "monolithicFlat", "2GbMaxExtentSparse",
                              "2GbMaxExtentFlat", "twoGbMaxExtentSparse", "twoGbMaxExtentFlat"}) {
        if (type == known) {
            return true;
        }
    }
    Log(TLogLevel::ERROR, "createType not supported: %s", type);
    return false;
}

// The sum stops at kMaxTotalSectors instead of overflowing. This relies on parse refusing negative
// sizes, and it lets callers multiply the result by 512 within 63 bits.
int64_t TVmdkDisk::getTotalSectors() const {
    int64_t total = 0;
    for (const auto& extent : descriptor->extents) {
        total =
            extent->sectors > kMaxTotalSectors - total ? kMaxTotalSectors : total + extent->sectors;
    }
    return total;
}

// Example: two FLAT extents claim 4096 sectors each and the second file holds 1 MiB from offset 0,
// which is 2048 sectors, so the result is 6144.
int64_t TVmdkDisk::getHeldSectors() const {
    int64_t held = 0;
    for (const auto& extent : descriptor->extents) {
        int64_t has = extent->sectors;
        if (extent->extentType == "FLAT" || extent->extentType == "VMFS") {
            struct stat st {};
            // A refused name or a failed stat counts as an empty file, so the disk ends where this
            // extent begins.
            const int64_t bytes = extent->fileUsable && ::stat(extent->fileName.c_str(), &st) == 0
                                      ? static_cast<int64_t>(st.st_size)
                                      : 0;
            // Only what follows the extent's start counts: a 1 MiB file with ofs 128 offers 2048 -
            // 128 = 1920 sectors. A start beyond the end gives a negative number, which is raised
            // to 0.
            has = std::clamp<int64_t>(bytes / 512 - extent->ofs, 0, extent->sectors);
        }
        held = has > kMaxTotalSectors - held ? kMaxTotalSectors : held + has;
        // Later extents are left out even if their files are complete, because the result
        // describes an unbroken run from sector 0.
        if (has < extent->sectors) {
            break;
        }
    }
    return held;
}

namespace {

// "8 GiB", "1 MiB", "1.5 KiB".
std::string binarySize(int64_t bytes) {
    static constexpr const char* kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    size_t unit = 0;
    double value = static_cast<double>(bytes);
    // Stops at the last unit, so the index stays inside kUnits. 1536 is divided once and gives 1.5
    // KiB; 1048576 is divided twice and prints as 1 MiB without a decimal.
    while (value >= 1024 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    return value == static_cast<double>(static_cast<int64_t>(value))
               ? Format("%d %s", static_cast<int64_t>(value), std::string(kUnits[unit]))
               : Format("%.1f %s", value, std::string(kUnits[unit]));
}

}  // namespace

std::string TVmdkDisk::shortfallNotice() const {
    if (hasParent()) {
        return "";
    }
    const int64_t claimed = getTotalSectors();
    const int64_t held = getHeldSectors();
    return held < claimed ? Format("the VMDK claims %s; its files hold %s",
                                   binarySize(claimed * 512), binarySize(held * 512))
                          : "";
}

// Opens no extent file; that waits for the first read. It checks the type, checks that the
// descriptor's file is still there, and sets the geometry, so a failure leaves blockCount as it
// was.
bool TVmdkDisk::openImpl(bool /*writeAccess*/) {
    Log(TLogLevel::INFO, "TVMDKDisk.openImpl %s", fileName);
    if (!checkCreateType() || !FileExistsUNC(fileName)) {
        return false;
    }
    setOpenedForWrite(false);  // an image is only ever read
    setPhysicalBlockSize(512);
    // Sectors past what the files hold do not exist: the disk, and every
    // scan of it, ends there.
    blockCount = static_cast<uint64_t>(hasParent() ? getTotalSectors() : getHeldSectors());
    return true;
}

// Sets the count to 0, which drops the open made by build along with any nested ones. The parent
// is a disk of its own and is not closed here.
void TVmdkDisk::closeImpl() {
    Log(TLogLevel::INFO, "TVMDKDisk.closeImpl (%s)", fileName);
    for (auto& extent : descriptor->extents) {
        extent->closeFile();
    }
    setFLockCount(0);
}

// Goes on after a failed sector, so the caller gets each readable sector and zeros in place of the
// others. The error counter rises by one per call, however many sectors failed.
bool TVmdkDisk::readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) {
    auto* out = static_cast<uint8_t*>(buffer);
    bool ok = true;
    for (uint32_t i = 0; i < count; ++i) {
        if (!readSector(static_cast<int64_t>(startBlock + i),
                        out + static_cast<size_t>(i) * kSector)) {
            ok = false;
        }
    }
    if (!ok) {
        incErrorCounter(1);
    }
    return ok;
}

bool TVmdkDisk::readSector(int64_t sector, uint8_t* buffer) {
    std::memset(buffer, 0, kSector);
    TVmdkExtent* extent = nullptr;
    int64_t base = 0;
    if (sector >= 0) {
        // base never passes sector, so the difference cannot overflow where
        // a sum with a huge extent size would.
        for (auto& e : descriptor->extents) {
            // Example: with extents of 4096 and 2048 sectors, sector 5000 skips the first, base
            // becomes 4096, and the second is read at its sector 904. An extent of size 0 is never
            // chosen.
            if (e->sectors > sector - base) {
                extent = e.get();
                break;
            }
            base += e->sectors;
        }
    }
    if (!extent) {
        Log(TLogLevel::WARNING, "sector out of range: %d", sector);
        return false;
    }
    const int64_t rel = sector - base;
    if (extent->extentType == "FLAT") {
        // A flat extent's last column is where its data start in the file:
        // several extents may share one file, each at its own offset.
        if (extent->ofs > std::numeric_limits<int64_t>::max() - rel) {
            return false;
        }
        return extent->readExtentSector(extent->ofs + rel, buffer);
    }
    if (extent->extentType != "SPARSE") {
        if (!extent->unsupportedLogged) {
            Log(TLogLevel::WARNING, "extentType not supported: %s", extent->extentType);
            extent->unsupportedLogged = true;
        }
        return false;
    }
    if (!extent->sparseHeaderUsable()) {
        return false;
    }
    // Example with a grain of 128 sectors and 512 entries per table: one table covers 65536
    // sectors. Sector 70000 of the extent uses directory entry 1, leaving 4464, which is table
    // entry 34 and sector 112 within that grain.
    const auto g = static_cast<int64_t>(extent->header.grainSize);
    const auto perTable = static_cast<int64_t>(extent->header.numGTEsPerGT) * g;
    bool ok = false;
    const uint32_t gde = extent->getGDE(rel / perTable, ok);
    if (!ok) {
        return false;
    }
    // A directory entry of 0 has no grain table: its grains are unallocated.
    uint32_t gte = 0;
    if (gde != 0) {
        gte = extent->getGTE(gde, (rel % perTable) / g, ok);
        if (!ok) {
            return false;
        }
    }
    // With a directory entry of 0, gte kept its initial 0, so a missing table and an unallocated
    // grain are handled alike from here on.
    if (gte == 0) {
        if (!hasParent()) {
            return true;  // never written: zeros
        }
        // The parent's block count was set when it was built. It is 0 if that disk could not be
        // opened, so this must come before the size test below, which would otherwise report zeros
        // as a good read.
        if (!parentVmdk || parentVmdk->getBlockCount() == 0) {
            return false;  // the parent's data are not to be had
        }
        if (static_cast<uint64_t>(sector) >= parentVmdk->getBlockCount()) {
            return true;  // beyond a smaller parent nothing was ever written
        }
        // Passes the disk's sector, not rel: parent and child describe the same disk but may
        // divide it into extents differently. The parent may in turn go to its own parent.
        return parentVmdk->readSector(sector, buffer);
    }
    // An entry of 1 marks a grain that reads as zeros. Unlike 0 it does not lead to the parent,
    // whose older data must stay hidden here.
    if (gte == 1) {
        return true;
    }
    // Any other entry is the sector in the extent's file where the grain starts, and the remainder
    // picks the sector inside it.
    return extent->readExtentSector(static_cast<int64_t>(gte) + rel % g, buffer);
}

void TVmdkDisk::dump() {
    LogGlobal(TLogLevel::INFO,
              "----------------------------VMDK %s -------------------------------", fileName);
    descriptor->dump();
    LogGlobal(TLogLevel::INFO, "totalSectors %d", getTotalSectors());
    for (auto& extent : descriptor->extents) {
        extent->dump();
    }
    // Follows the chain to its end; the recursion is bounded because build refuses loops and
    // chains that are too deep.
    if (parentVmdk) {
        parentVmdk->dump();
    }
}

}  // namespace kv

// Turns the test fixtures into seeds for the fuzz targets.
//
//   kvfuzzseed sparse IMAGE OUT [BLOCKSIZE] [--from BYTES | --at HEX]
//              [--size BYTES] [--flags N] [--lead N] [--keep FILE]
//              [--trim BYTES [--reads BYTES]] [--no-fill]
//       the image as a sparse disk input (see support/fuzzdisk.h): its
//       non-zero sectors in runs. Seeds stay under 1 MiB: when the sectors
//       are more, those that look like file content (many distinct byte
//       values) go first, then the last ones.
//       --from and --size cut a window of the image (from its start, whole
//       by default) that becomes the disk; --at starts the window at the
//       first sector that begins with the bytes given in hex. --flags is
//       or-ed into the first byte (the scan targets' choices), --lead is a
//       byte put before the disk (the analyser of carving_one). --keep
//       FILE keeps only the sectors (of the window) whose numbers FILE lists,
//       one a line, as a fuzz target writes them with KV_FUZZ_READ_TRACE.
//       --trim ends the disk soon after its last sector with data: at the
//       next multiple of BYTES past it, and BYTES more (a scan reads every
//       sector, and the zeros after a fixture's files cost as much as
//       their content); --reads is the disk size the target reads at most,
//       past which a sector does not count (a seed keeps it, so that its
//       size stays what it was: some targets choose their mode by it).
//       --no-fill leaves out the sectors that repeat one byte value (they
//       read as zeros): a fixture's filler files, which only place the
//       files after them, cost a scan as much as content, and they took
//       the seed's room before the files they place.
//       One image read makes several seeds that differ in their first byte
//       only: --leads N,N,... writes OUT.N with the byte N before the disk
//       for each N; --scans K writes OUT.0 .. OUT.K-1, seed k with k << 2
//       or-ed into its first byte (a scan target's scan).
//   kvfuzzseed files OUT FILE [NAME=FILE ...] [--cut BYTES]
//       files joined as one input (see SplitFiles): the first file, then a
//       line "--kvfile NAME" before each further file; each file cut to
//       BYTES (default: whole).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr size_t kSector = 512;
constexpr size_t kMaxSeed = 1 << 20;

// Read in one piece: a fixture is tens of megabytes, and reading it a byte at
// a time cost more than all else the tool does.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : 0;
    std::vector<uint8_t> bytes(static_cast<size_t>(std::max<std::streamoff>(size, 0)));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return bytes;
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

void putLE(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

bool manyByteValues(const uint8_t* sector) {
    std::bitset<256> values;
    for (size_t i = 0; i < kSector; ++i) {
        values.set(sector[i]);
    }
    return values.count() > 160;
}

struct TSparseOptions {
    uint32_t blockSize = 512;
    uint64_t from = 0;
    std::vector<uint8_t> at;
    uint64_t size = UINT64_MAX;
    uint8_t flags = 0;
    int lead = -1;
    std::vector<int> leads;
    int scans = 0;
    std::string keep;
    uint64_t trim = 0;
    uint64_t reads = UINT64_MAX;
    bool noFill = false;
};

std::vector<int> parseList(const std::string& list) {
    std::vector<int> values;
    size_t at = 0;
    while (at < list.size()) {
        size_t end = list.find(',', at);
        end = end == std::string::npos ? list.size() : end;
        values.push_back(
            static_cast<int>(std::stoul(list.substr(at, end - at), nullptr, 0) & 0xFF));
        at = end + 1;
    }
    return values;
}

std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// The non-zero sectors of a window of an image; their bytes are read again
// for the few a seed keeps (a fixture can hold tens of megabytes of content).
class TWindow {
public:
    TWindow(const std::string& imagePath, const TSparseOptions& options);
    ~TWindow();
    TWindow(const TWindow&) = delete;
    TWindow& operator=(const TWindow&) = delete;

    uint64_t sectors() const { return sectors_; }
    const std::vector<uint64_t>& numbers() const { return numbers_; }  // ascending
    bool looksLikeContent(uint64_t number) const { return content_[indexOf(number)]; }
    bool isFill(uint64_t number) const { return fill_[indexOf(number)]; }
    std::array<uint8_t, kSector> sector(uint64_t number) const;

private:
    size_t indexOf(uint64_t number) const {
        return static_cast<size_t>(std::lower_bound(numbers_.begin(), numbers_.end(), number) -
                                   numbers_.begin());
    }

    int fd_ = -1;
    uint64_t from_ = 0;
    uint64_t to_ = 0;
    uint64_t sectors_ = 0;
    std::vector<uint64_t> numbers_;
    std::vector<bool> content_;
    std::vector<bool> fill_;  // one byte value repeated
};

// The file's pieces that hold data, [start, end) within [from, to): the
// fixtures are unpacked as sparse files of tens of megabytes that hold a
// few hundred kilobytes, and only those need reading (a file system that
// does not tell its holes gives the whole range).
std::vector<std::pair<uint64_t, uint64_t>> dataPieces(int fd, uint64_t from, uint64_t to) {
    std::vector<std::pair<uint64_t, uint64_t>> pieces;
    uint64_t at = from;
    while (at < to) {
        const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
        if (data < 0 || static_cast<uint64_t>(data) >= to) {
            break;
        }
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        const uint64_t end = hole < 0 ? to : std::min<uint64_t>(static_cast<uint64_t>(hole), to);
        pieces.emplace_back(static_cast<uint64_t>(data), end);
        at = end;
    }
    return pieces;
}

// Calls visit(offset, bytes) for each sector of [from, to) (offsets from
// `from`, 512 apart) that lies in a piece with data; bytes past `to` read
// as zeros. A sector is visited once.
template <typename Visit>
void forDataSectors(int fd, uint64_t from, uint64_t to, Visit visit) {
    constexpr uint64_t kChunk = 1 << 20;
    std::vector<uint8_t> chunk(kChunk);
    uint64_t next = 0;  // the first sector not visited yet
    for (const auto& [start, end] : dataPieces(fd, from, to)) {
        uint64_t first = std::max(next, (start - from) / kSector);
        const uint64_t last = (end - from + kSector - 1) / kSector;
        while (first < last) {
            const uint64_t count = std::min(last - first, kChunk / kSector);
            const uint64_t offset = from + first * kSector;
            const uint64_t length = std::min(count * kSector, to - offset);
            std::fill(chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(count * kSector), 0);
            if (::pread(fd, chunk.data(), length, static_cast<off_t>(offset)) !=
                static_cast<ssize_t>(length)) {
                return;
            }
            for (uint64_t k = 0; k < count; ++k) {
                visit((first + k) * kSector, chunk.data() + k * kSector);
            }
            first += count;
        }
        next = std::max(next, last);
    }
}

// Where --at finds its bytes (not all zeros: those would match in the holes,
// which are not read) at the start of a sector; the image's size when nowhere.
uint64_t findAt(int fd, uint64_t imageSize, const std::vector<uint8_t>& at) {
    uint64_t found = imageSize;
    forDataSectors(fd, 0, imageSize, [&](uint64_t offset, const uint8_t* bytes) {
        if (found == imageSize && offset + at.size() <= imageSize &&
            std::equal(at.begin(), at.end(), bytes)) {
            found = offset;
        }
    });
    return found;
}

// The window of the image the options ask for, its last sector filled up
// with zeros; no sectors when --at finds nothing.
TWindow::TWindow(const std::string& imagePath, const TSparseOptions& options)
    : fd_(::open(imagePath.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat info {};
    if (fd_ < 0 || ::fstat(fd_, &info) != 0) {
        return;
    }
    const auto imageSize = static_cast<uint64_t>(info.st_size);
    from_ = std::min<uint64_t>(options.from, imageSize);
    if (!options.at.empty()) {
        from_ = findAt(fd_, imageSize, options.at);
    }
    to_ = from_ + std::min<uint64_t>(options.size, imageSize - from_);
    sectors_ = (to_ - from_ + kSector - 1) / kSector;
    forDataSectors(fd_, from_, to_, [&](uint64_t offset, const uint8_t* bytes) {
        if (std::any_of(bytes, bytes + kSector, [](uint8_t b) { return b != 0; })) {
            numbers_.push_back(offset / kSector);
            content_.push_back(manyByteValues(bytes));
            fill_.push_back(std::all_of(bytes, bytes + kSector,
                                        [first = bytes[0]](uint8_t b) { return b == first; }));
        }
    });
}

TWindow::~TWindow() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::array<uint8_t, kSector> TWindow::sector(uint64_t number) const {
    std::array<uint8_t, kSector> bytes{};
    const uint64_t offset = from_ + number * kSector;
    const uint64_t length = std::min<uint64_t>(kSector, to_ - offset);
    if (::pread(fd_, bytes.data(), length, static_cast<off_t>(offset)) !=
        static_cast<ssize_t>(length)) {
        std::cerr << "kvfuzzseed: cannot read the image again\n";
        std::exit(1);
    }
    return bytes;
}

int sparse(const std::string& imagePath, const std::string& outPath,
           const TSparseOptions& options) {
    const TWindow image(imagePath, options);
    if (image.sectors() == 0) {
        std::cerr << "kvfuzzseed: " << imagePath << ": no such window\n";
        return 1;
    }
    uint64_t sectors = image.sectors();
    std::vector<uint64_t> kept = image.numbers();
    if (!options.keep.empty()) {
        std::ifstream list(options.keep);
        std::set<uint64_t> wanted{std::istream_iterator<uint64_t>(list),
                                  std::istream_iterator<uint64_t>()};
        std::erase_if(kept, [&](uint64_t s) { return wanted.count(s) == 0; });
    }
    if (options.noFill) {
        std::erase_if(kept, [&](uint64_t s) { return image.isFill(s); });
    }
    const size_t budget = kMaxSeed / (kSector + 8);
    if (kept.size() > budget) {
        std::erase_if(kept, [&](uint64_t s) { return image.looksLikeContent(s); });
    }
    if (kept.size() > budget) {
        kept.resize(budget);
    }
    if (options.trim >= kSector) {
        uint64_t end = 0;  // past the last sector with data the target reads
        for (const uint64_t s : kept) {
            if (s < options.reads / kSector) {
                end = s + 1;
            }
        }
        const uint64_t step = options.trim / kSector;
        sectors = std::min(sectors, (end + step - 1) / step * step + step);
    }
    int shift = 0;
    while ((kSector << shift) < options.blockSize && shift < 3) {
        ++shift;
    }
    std::vector<uint8_t> out;
    out.push_back(static_cast<uint8_t>(shift | options.flags));
    putLE(out, sectors, 4);
    for (size_t i = 0; i < kept.size();) {
        size_t j = i + 1;
        while (j < kept.size() && kept[j] == kept[j - 1] + 1 && j - i < 0xFFFF) {
            ++j;
        }
        putLE(out, kept[i], 4);
        putLE(out, j - i, 2);
        for (size_t k = i; k < j; ++k) {
            const std::array<uint8_t, kSector> bytes = image.sector(kept[k]);
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
        i = j;
    }
    for (const int lead : options.leads) {
        out.insert(out.begin(), static_cast<uint8_t>(lead));
        writeFile(outPath + "." + std::to_string(lead), out);
        out.erase(out.begin());
    }
    for (int k = 0; k < options.scans; ++k) {
        std::vector<uint8_t> seed = out;
        seed[0] = static_cast<uint8_t>(seed[0] | (k << 2));
        writeFile(outPath + "." + std::to_string(k), seed);
    }
    if (options.leads.empty() && options.scans == 0) {
        if (options.lead >= 0) {
            out.insert(out.begin(), static_cast<uint8_t>(options.lead));
        }
        writeFile(outPath, out);
    }
    return 0;
}

int files(int argc, char** argv) {
    const std::string outPath = argv[2];
    size_t cut = SIZE_MAX;
    std::vector<std::string> parts;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--cut" && i + 1 < argc) {
            cut = std::stoull(argv[++i]);
        } else {
            parts.push_back(arg);
        }
    }
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string path = parts[i];
        if (i > 0) {
            const size_t eq = path.find('=');
            out += "\n--kvfile " + path.substr(0, eq) + "\n";
            path = path.substr(eq + 1);
        }
        const std::vector<uint8_t> bytes = readFile(path);
        out.append(bytes.begin(),
                   bytes.begin() + static_cast<ptrdiff_t>(std::min(cut, bytes.size())));
    }
    std::ofstream(outPath, std::ios::binary)
        .write(out.data(), static_cast<std::streamsize>(out.size()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "sparse" && argc >= 4) {
        TSparseOptions options;
        for (int i = 4; i < argc; ++i) {
            const std::string arg = argv[i];
            const std::string value = i + 1 < argc ? argv[i + 1] : "";
            if (arg == "--from") {
                options.from = std::stoull(value);
            } else if (arg == "--at") {
                options.at = fromHex(value);
                if (std::all_of(options.at.begin(), options.at.end(),
                                [](uint8_t b) { return b == 0; })) {
                    std::cerr << "kvfuzzseed: --at needs a byte that is not zero\n";
                    return 2;
                }
            } else if (arg == "--size") {
                options.size = std::stoull(value);
            } else if (arg == "--flags") {
                options.flags = static_cast<uint8_t>(std::stoul(value, nullptr, 0));
            } else if (arg == "--keep") {
                options.keep = value;
            } else if (arg == "--lead") {
                options.lead = static_cast<int>(std::stoul(value, nullptr, 0) & 0xFF);
            } else if (arg == "--leads") {
                options.leads = parseList(value);
            } else if (arg == "--trim") {
                options.trim = std::stoull(value);
            } else if (arg == "--reads") {
                options.reads = std::stoull(value);
            } else if (arg == "--no-fill") {
                options.noFill = true;
                continue;
            } else if (arg == "--scans") {
                options.scans = std::stoi(value);
            } else {
                options.blockSize = static_cast<uint32_t>(std::stoul(arg));
                continue;
            }
            ++i;
        }
        return sparse(argv[2], argv[3], options);
    }
    if (mode == "files" && argc >= 4) {
        return files(argc, argv);
    }
    std::cerr << "usage: kvfuzzseed sparse IMAGE OUT [BLOCKSIZE] [--from BYTES | --at HEX] "
                 "[--size BYTES] [--flags N] [--lead N | --leads N,... | --scans K] [--keep FILE] "
                 "[--trim BYTES [--reads BYTES]] [--no-fill] | files OUT FILE [NAME=FILE ...] "
                 "[--cut BYTES]\n";
    return 2;
}

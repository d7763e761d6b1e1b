// Turns the test fixtures into seeds for the fuzz targets.
//
//   kvfuzzseed sparse IMAGE OUT [BLOCKSIZE] [--from BYTES | --at HEX]
//              [--size BYTES] [--flags N] [--lead N] [--keep FILE]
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
//   kvfuzzseed files OUT FILE [NAME=FILE ...] [--cut BYTES]
//       files joined as one input (see SplitFiles): the first file, then a
//       line "--kvfile NAME" before each further file; each file cut to
//       BYTES (default: whole).
#include <algorithm>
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

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void putLE(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

bool looksLikeContent(const uint8_t* sector) {
    std::set<uint8_t> values(sector, sector + kSector);
    return values.size() > 160;
}

struct TSparseOptions {
    uint32_t blockSize = 512;
    uint64_t from = 0;
    std::vector<uint8_t> at;
    uint64_t size = UINT64_MAX;
    uint8_t flags = 0;
    int lead = -1;
    std::string keep;
};

std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// The window of the image the options ask for; empty when --at finds nothing.
std::vector<uint8_t> window(const std::vector<uint8_t>& whole, const TSparseOptions& options) {
    uint64_t from = std::min<uint64_t>(options.from, whole.size());
    if (!options.at.empty()) {
        from = whole.size();
        for (uint64_t s = 0; s + options.at.size() <= whole.size(); s += kSector) {
            if (std::equal(options.at.begin(), options.at.end(), whole.begin() + s)) {
                from = s;
                break;
            }
        }
    }
    const uint64_t size = std::min<uint64_t>(options.size, whole.size() - from);
    return {whole.begin() + static_cast<ptrdiff_t>(from),
            whole.begin() + static_cast<ptrdiff_t>(from + size)};
}

int sparse(const std::string& imagePath, const std::string& outPath,
           const TSparseOptions& options) {
    std::vector<uint8_t> image = window(readFile(imagePath), options);
    if (image.empty()) {
        std::cerr << "kvfuzzseed: " << imagePath << ": no such window\n";
        return 1;
    }
    image.resize((image.size() + kSector - 1) / kSector * kSector, 0);
    const uint64_t sectors = image.size() / kSector;
    std::vector<uint64_t> kept;
    for (uint64_t s = 0; s < sectors; ++s) {
        const uint8_t* p = image.data() + s * kSector;
        if (std::any_of(p, p + kSector, [](uint8_t b) { return b != 0; })) {
            kept.push_back(s);
        }
    }
    if (!options.keep.empty()) {
        std::ifstream list(options.keep);
        std::set<uint64_t> wanted{std::istream_iterator<uint64_t>(list),
                                  std::istream_iterator<uint64_t>()};
        std::erase_if(kept, [&](uint64_t s) { return wanted.count(s) == 0; });
    }
    const size_t budget = kMaxSeed / (kSector + 8);
    if (kept.size() > budget) {
        std::erase_if(kept,
                      [&](uint64_t s) { return looksLikeContent(image.data() + s * kSector); });
    }
    if (kept.size() > budget) {
        kept.resize(budget);
    }
    int shift = 0;
    while ((kSector << shift) < options.blockSize && shift < 3) {
        ++shift;
    }
    std::vector<uint8_t> out;
    if (options.lead >= 0) {
        out.push_back(static_cast<uint8_t>(options.lead));
    }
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
            const uint8_t* p = image.data() + kept[k] * kSector;
            out.insert(out.end(), p, p + kSector);
        }
        i = j;
    }
    std::ofstream(outPath, std::ios::binary)
        .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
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
            } else if (arg == "--size") {
                options.size = std::stoull(value);
            } else if (arg == "--flags") {
                options.flags = static_cast<uint8_t>(std::stoul(value, nullptr, 0));
            } else if (arg == "--keep") {
                options.keep = value;
            } else if (arg == "--lead") {
                options.lead = static_cast<int>(std::stoul(value, nullptr, 0) & 0xFF);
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
    std::cerr
        << "usage: kvfuzzseed sparse IMAGE OUT [BLOCKSIZE] [--from BYTES | --at HEX] "
           "[--size BYTES] [--flags N] [--lead N] [--keep FILE] | files OUT FILE [NAME=FILE ...] "
           "[--cut BYTES]\n";
    return 2;
}

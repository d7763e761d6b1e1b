// VMDK disks: the text descriptor (its own file or embedded in a sparse
// extent), flat and hosted-sparse extents with their grain directories and
// tables, split disks and parent chains. The input holds the files of one
// disk: the first is "disk.vmdk", each further one starts at a line
// "--kvfile NAME" (see SplitFiles). The disk is opened as the window opens an
// image, through the disk manager, which also reads its partition table.
// Under 200 runs per CPU-second: libFuzzer's copy of each input (up to 1 MiB) is 2/5 of a run.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "disks/diskmanager.h"
#include "support/fuzzenv.h"

namespace {

// The image-loading path of the window, without a platform: an exception
// that leaves it would abort the run.
class TFuzzDiskManager : public kv::TDiskManager {
public:
    TFuzzDiskManager() : kv::TDiskManager("TFuzzDiskManager") {}
    void scanForPartitions() override {}
};

// The harness's own bookkeeping below is not instrumented for coverage (its
// branches are no path of the code under test and would make the fuzzer
// keep inputs for them) and calls no memcmp (whose fuzzer hook would take
// the two inputs' differences for hints of the code under test).
#define KV_NO_COVERAGE __attribute__((no_sanitize("coverage")))

// The length of the bytes a and b share from their start (from their ends
// with fromEnd).
KV_NO_COVERAGE size_t SharedBytes(std::string_view a, std::string_view b, bool fromEnd) {
    const size_t n = std::min(a.size(), b.size());
    const auto at = [fromEnd](std::string_view s, size_t i, size_t width) {
        return s.data() + (fromEnd ? s.size() - i - width : i);
    };
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x = 0;
        uint64_t y = 0;
        std::memcpy(&x, at(a, i, 8), 8);
        std::memcpy(&y, at(b, i, 8), 8);
        if (x != y) {
            break;
        }
    }
    while (i < n && *at(a, i, 1) == *at(b, i, 1)) {
        ++i;
    }
    return i;
}

KV_NO_COVERAGE bool SameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && SharedBytes(a, b, false) == a.size();
}

KV_NO_COVERAGE bool WriteAll(int fd, const char* data, size_t size, off_t at) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, at);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
        at += n;
    }
    return true;
}

// The files of one input in the scratch folder, which then holds them only.
// A file the last input had too keeps its place and gets only the bytes
// that differ (a mutation changes a few of up to a megabyte, whose whole
// rewriting cost more than the disk's opening); the files hold the bytes of
// this input exactly.
class TScratchFiles {
public:
    // The path of the first file, "" when it could not be written.
    KV_NO_COVERAGE std::string write(
        const std::vector<std::pair<std::string, std::string_view>>& files) {
        // The last input's files this one has not go first, for their places.
        for (TFile& file : files_) {
            bool wanted = false;
            for (const auto& named : files) {
                wanted = wanted || SameText(file.name, named.first);
            }
            if (!wanted && !file.name.empty()) {
                forget(file);
            }
        }
        bool firstWritten = false;
        for (size_t i = 0; i < files.size(); ++i) {
            // A name given twice holds the last of its contents.
            bool later = false;
            for (size_t j = i + 1; j < files.size(); ++j) {
                later = later || SameText(files[i].first, files[j].first);
            }
            if (later) {
                continue;
            }
            const bool ok = update(files[i].first, files[i].second);
            firstWritten = firstWritten || (ok && SameText(files[i].first, files[0].first));
        }
        return firstWritten ? kvfuzz::ScratchFolder() + "/" + files[0].first : std::string();
    }

private:
    struct TFile {
        std::string name;  // "" for a free place
        std::string content;
    };

    KV_NO_COVERAGE static void forget(TFile& file) {
        ::unlink((kvfuzz::ScratchFolder() + "/" + file.name).c_str());
        file.name.clear();
        file.content.clear();
    }

    KV_NO_COVERAGE bool update(const std::string& name, std::string_view content) {
        TFile* file = nullptr;
        for (TFile& f : files_) {
            file = file == nullptr && SameText(f.name, name) ? &f : file;
        }
        if (file == nullptr) {
            for (TFile& f : files_) {
                file = file == nullptr && f.name.empty() ? &f : file;
            }
            file->name = name;
            file->content.clear();
        }
        // A new file is all difference; with the size unchanged the shared
        // end stays too.
        const std::string path = kvfuzz::ScratchFolder() + "/" + name;
        const bool fresh = file->content.empty();
        const size_t from = fresh ? 0 : SharedBytes(file->content, content, false);
        size_t to = content.size();
        if (file->content.size() == content.size()) {
            to -= SharedBytes(std::string_view(file->content).substr(from), content.substr(from),
                              true);
        }
        if (!fresh && from == to && file->content.size() == content.size()) {
            return true;
        }
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        bool ok =
            fd >= 0 && WriteAll(fd, content.data() + from, to - from, static_cast<off_t>(from));
        ok = ok && (file->content.size() == content.size() ||
                    ::ftruncate(fd, static_cast<off_t>(content.size())) == 0);
        if (fd >= 0) {
            ::close(fd);
        }
        if (!ok) {
            // Unknown bytes there: written whole next time.
            forget(*file);
            return false;
        }
        file->content.resize(content.size());
        std::memcpy(file->content.data() + from, content.data() + from, to - from);
        return true;
    }

    // SplitFiles gives at most 8 files.
    std::array<TFile, 8> files_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kvfuzz::InitFuzzProcess();
    static TScratchFiles scratch;
    const std::string main = scratch.write(kvfuzz::SplitFiles(data, size, "disk.vmdk"));
    if (main.empty()) {
        return 0;
    }
    TFuzzDiskManager manager;
    // A descriptor number that does not convert gives no disk.
    kv::TDisk* disk = manager.addImageDisk(main, true, true);
    if (disk != nullptr && disk->open(false)) {
        std::vector<uint8_t> buffer(64 * 512);
        const uint64_t blocks = disk->getBlockCount();
        // The first grains, then blocks spread over the whole capacity.
        for (uint64_t block = 0; block < std::min<uint64_t>(blocks, 1024); block += 64) {
            disk->readBlocks(static_cast<uint32_t>(std::min<uint64_t>(64, blocks - block)),
                             buffer.data(), block);
        }
        for (uint64_t i = 1; i <= 64 && blocks > 0; ++i) {
            disk->readBlocks(1, buffer.data(), blocks / 64 * i - (i == 64 ? 1 : 0));
        }
        disk->close();
    }
    return 0;
}

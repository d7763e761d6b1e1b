#include "fuzzsave.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/params.h"
#include "engine/volumes.h"
#include "foundation/unicodestream.h"
#include "fs/ntfs/ntfsattributes.h"
#include "fs/ntfs/ntfsvolume.h"
#include "fuzzenv.h"

namespace kvfuzz {

namespace {

namespace fs = std::filesystem;

constexpr int64_t kBufferSize = 64 << 10;

[[noreturn]] void breach(const std::string& what) {
    std::fprintf(stderr, "fuzz save: %s\n", what.c_str());
    std::abort();
}

// Loads the tree below the items as the save would and bounds what the save
// will write: each file cut to the per-file size, and to nothing once the
// total is spent. False when the tree is too large or deep to save quickly.
class TBounder {
public:
    explicit TBounder(const TSaveLimits& limits) : limits_(limits) {}

    bool bound(kv::TVolumeItem* item, int32_t depth) {
        if (item == nullptr) {
            return true;
        }
        if (++items_ > limits_.maxItems) {
            return false;
        }
        if (!item->isContainer()) {
            const int64_t size = std::clamp<int64_t>(item->getSize(), 0, limits_.maxBytesPerFile);
            const int64_t allowed =
                std::min(size, std::max<int64_t>(limits_.maxBytesTotal - total_, 0));
            total_ += allowed;
            if (allowed != item->getSize()) {
                item->setUserSize(allowed);
            }
            return true;
        }
        if (depth >= limits_.maxDepth) {
            return false;
        }
        if (item->getChildCount(true) == 0) {
            item->addChildren(0, 0);
        }
        for (uint32_t i = 0; i < item->getChildCount(true); ++i) {
            if (!bound(item->getChild(i, true), depth + 1)) {
                return false;
            }
        }
        return true;
    }

private:
    const TSaveLimits& limits_;
    int64_t items_ = 0;
    int64_t total_ = 0;
};

// A file the save counted and the name it wrote it under.
struct TSavedFile {
    kv::TVolumeItem* item;
    std::string path;
};

// Follows the save file by file. The save names a file's target before it
// starts it (CurrentName) and, when a file is in the way, renames it to the
// first free numbered variant: the same call made here at that moment gives
// the same name. A file counts as saved when ProcessedFiles grew during it.
class TSaveWatch {
public:
    void start(kv::TVolumeItem* item, const std::string& target, int64_t processed) {
        finish(processed);
        std::string path = target;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && !kv::MakeUniqueFileName(path)) {
            path.clear();  // no free name: the save does not write it
        }
        pending_ = {item, path};
        processedAtStart_ = processed;
    }
    void finish(int64_t processed) {
        if (pending_.item != nullptr && processed > processedAtStart_ && !pending_.path.empty()) {
            saved_.push_back(pending_);
        }
        pending_ = {};
    }
    const std::vector<TSavedFile>& saved() const { return saved_; }

private:
    TSavedFile pending_{};
    int64_t processedAtStart_ = 0;
    std::vector<TSavedFile> saved_;
};

// A reader that writes the file in another form than its content: an
// encrypted NTFS file is saved as its raw export.
bool savedInAnotherForm(kv::TVolumeItem* item) {
    const auto* ntfs = dynamic_cast<const kv::TNTFSVolumeItem*>(item);
    return ntfs != nullptr && (ntfs->getFileAttributes() & kv::kFileFlagEncrypted) != 0;
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The saved file holds what the item reads, in the save's chunks, over the
// whole size the save wrote.
void checkBytes(const TSavedFile& saved, std::vector<uint8_t>& buffer) {
    struct stat st {};
    if (::lstat(saved.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        breach("a counted file is missing: " + saved.path);
    }
    if (savedInAnotherForm(saved.item)) {
        return;
    }
    const std::string bytes = fileBytes(saved.path);
    const auto length = static_cast<int64_t>(bytes.size());
    const int64_t size = saved.item->getSize();
    if (length != size && !(saved.item->hasStatus(kv::SIZE_CUT) && length < size)) {
        breach(saved.path + " holds " + std::to_string(length) + " bytes, its item " +
               std::to_string(size));
    }
    for (int64_t offset = 0; offset < length;) {
        const int64_t chunk = std::min<int64_t>(kBufferSize, length - offset);
        const int64_t got = std::min(saved.item->readFileAt(buffer.data(), chunk, offset), chunk);
        if (got <= 0 || bytes.compare(static_cast<size_t>(offset), static_cast<size_t>(got),
                                      reinterpret_cast<const char*>(buffer.data()),
                                      static_cast<size_t>(got)) != 0) {
            breach(saved.path + " does not hold its item's bytes at offset " +
                   std::to_string(offset));
        }
        offset += got;
    }
}

// The destination holds only plain files and folders; the count of files.
int64_t checkDestination(const std::string& sandbox, const std::string& destination) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(sandbox, error)) {
        if (entry.path() != fs::path(destination)) {
            breach("written outside the destination: " + entry.path().string());
        }
    }
    int64_t files = 0;
    for (auto it = fs::recursive_directory_iterator(destination, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
        const fs::file_status status = it->symlink_status(error);
        if (fs::is_regular_file(status)) {
            ++files;
        } else if (!fs::is_directory(status)) {
            breach("neither a file nor a folder: " + it->path().string());
        }
    }
    return files;
}

}  // namespace

int64_t SaveAndCheck(const std::vector<kv::TVolumeItem*>& items, const TSaveLimits& limits) {
    TBounder bounder(limits);
    kv::TVolumeItemList list;
    for (kv::TVolumeItem* item : items) {
        if (!bounder.bound(item, 0)) {
            return 0;
        }
        list.Add(item);
    }
    ClearScratchFolder();
    const std::string sandbox = ScratchFolder() + "/save";
    const std::string destination = sandbox + "/out";
    fs::create_directories(sandbox);

    static std::vector<uint8_t> buffer(kBufferSize);
    kv::TSaveParams params(buffer.data(), kBufferSize, kv::ropt_AutoRename);
    params.DestinationFolder = destination;
    TSaveWatch watch;
    params.OnItemStart = [&watch](kv::TBaseObject* sender, kv::TGeneralParams* p) {
        auto* item = dynamic_cast<kv::TVolumeItem*>(sender);
        if (item != nullptr && !item->isContainer()) {
            watch.start(item, p->CurrentName, p->ProcessedFiles);
        }
    };
    list.saveItems(params);
    watch.finish(params.ProcessedFiles);

    const int64_t files = fs::exists(destination) ? checkDestination(sandbox, destination) : 0;
    if (files < params.ProcessedFiles) {
        breach("the save counted " + std::to_string(params.ProcessedFiles) + " files, " +
               std::to_string(files) + " are there");
    }
    std::vector<uint8_t> readBack(kBufferSize);
    for (const TSavedFile& saved : watch.saved()) {
        checkBytes(saved, readBack);
    }
    ClearScratchFolder();
    return params.ProcessedFiles;
}

}  // namespace kvfuzz

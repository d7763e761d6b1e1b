#include "fuzzsave.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/params.h"
#include "engine/savefolders.h"
#include "engine/savepublisher.h"
#include "engine/volumes.h"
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

// A reader that writes the file in another form than its content: an
// encrypted NTFS file is saved as its raw export.
bool savedInAnotherForm(kv::TVolumeItem* item) {
    const auto* ntfs = dynamic_cast<const kv::TNTFSVolumeItem*>(item);
    return ntfs != nullptr && (ntfs->getFileAttributes() & kv::kFileFlagEncrypted) != 0;
}

// Follows which item the save wrote under which name, as the destination's
// operations that name the written pieces (savepublisher.h). A file's data
// goes into a piece that takes its name only once whole: at once, or where
// the destination is synced whole, with its batch, once later files have
// started (and one of them may fail); neither the count of saved files nor
// the name before the file starts tells which file it was. The save's
// progress reports name each item's chosen target (CurrentName, numbered
// when the name was taken); a piece's first name asked is that chosen
// name, and its chosen name is the piece's own until it is named or
// removed (the save numbers a name that a waiting piece holds). So the
// piece belongs to the last item that chose its name before the piece was
// first named. The naming may run on the naming step's own thread.
class TSaveWatch : public kv::TSaveDestinationOps {
public:
    void progress(kv::TVolumeItem* item, const std::string& target) {
        if (item == lastItem_ && target == lastTarget_) {
            return;
        }
        lastItem_ = item;
        lastTarget_ = target;
        const size_t slash = target.rfind('/');
        struct stat st {};
        if (slash == std::string::npos || ::stat(target.substr(0, slash + 1).c_str(), &st) != 0) {
            return;
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        choices_.push_back({{st.st_dev, st.st_ino, target.substr(slash + 1)},
                            item,
                            target.substr(0, slash + 1),
                            step_++});
    }

    bool rename(const kv::TSaveFolder& folder, const std::string& part, const std::string& name,
                bool replace) override {
        const bool named = kv::TSaveDestinationOps::rename(folder, part, name, replace);
        const std::lock_guard<std::mutex> lock(mutex_);
        renames_.push_back({{folder.device(), folder.inode(), name}, part, named, step_++});
        return named;
    }

    // A file made without a name is known by its handle until linked: the
    // handle stands for the piece name in the record of tries.
    bool link(const kv::TSaveFolder& folder, kv::THandle handle, const std::string& name) override {
        const bool named = kv::TSaveDestinationOps::link(folder, handle, name);
        const std::lock_guard<std::mutex> lock(mutex_);
        renames_.push_back(
            {{folder.device(), folder.inode(), name}, unnamedPart(handle), named, step_++});
        return named;
    }

    // Each piece that got a name, with its item and the path it has.
    std::vector<TSavedFile> named() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        // The choices of each name, in the order made.
        std::map<TKey, std::vector<const TChoice*>> choicesOf;
        for (const TChoice& choice : choices_) {
            choicesOf[choice.key].push_back(&choice);
        }
        std::map<std::tuple<dev_t, ino_t, std::string>, const TRename*> firstAsked;
        std::vector<TSavedFile> files;
        for (const TRename& rename : renames_) {
            const auto& [device, inode, name] = rename.key;
            const TRename*& first = firstAsked[{device, inode, rename.part}];
            first = first != nullptr ? first : &rename;
            if (!rename.named) {
                continue;
            }
            const TChoice* owner = lastChoiceBefore(choicesOf, first->key, first->step);
            if (owner == nullptr) {
                breach("a file named " + name + " was written for no file the save chose it for");
            }
            files.push_back({owner->item, owner->folder + name});
            // A handle is used again by a later file once closed.
            firstAsked.erase({device, inode, rename.part});
        }
        return files;
    }

    // The items started that a reader writes in another form (no piece).
    int64_t savedInAnotherFormCount() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::set<kv::TVolumeItem*> items;
        for (const TChoice& choice : choices_) {
            if (savedInAnotherForm(choice.item)) {
                items.insert(choice.item);
            }
        }
        return static_cast<int64_t>(items.size());
    }

private:
    // A name in a folder of the destination.
    using TKey = std::tuple<dev_t, ino_t, std::string>;
    struct TChoice {
        TKey key;
        kv::TVolumeItem* item;
        std::string folder;
        uint64_t step;
    };
    struct TRename {
        TKey key;
        std::string part;
        bool named;
        uint64_t step;
    };

    static std::string unnamedPart(kv::THandle handle) {
        return std::string(1, '\0') + "fd" + std::to_string(handle);
    }

    static const TChoice* lastChoiceBefore(
        const std::map<TKey, std::vector<const TChoice*>>& choicesOf, const TKey& key,
        uint64_t step) {
        const auto found = choicesOf.find(key);
        if (found == choicesOf.end()) {
            return nullptr;
        }
        const std::vector<const TChoice*>& choices = found->second;
        const auto after = std::partition_point(
            choices.begin(), choices.end(), [step](const TChoice* c) { return c->step < step; });
        return after == choices.begin() ? nullptr : *(after - 1);
    }

    kv::TVolumeItem* lastItem_ = nullptr;
    std::string lastTarget_;
    mutable std::mutex mutex_;
    uint64_t step_ = 0;
    std::vector<TChoice> choices_;
    std::vector<TRename> renames_;
};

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

// The files the save counted: the pieces named, less those it named as
// files whose bytes may not be the original's. Every count is one of them,
// or a file a reader wrote in another form.
std::vector<TSavedFile> countedFiles(const TSaveWatch& watch, const kv::TSaveParams& params) {
    std::set<std::string> doubted;
    for (const kv::TSaveFileNote& note : params.IncompleteFiles) {
        doubted.insert(note.Path);
    }
    std::vector<TSavedFile> counted;
    for (TSavedFile& file : watch.named()) {
        if (doubted.count(file.path) == 0) {
            counted.push_back(std::move(file));
        }
    }
    const auto pieces = static_cast<int64_t>(counted.size());
    if (pieces > params.ProcessedFiles ||
        params.ProcessedFiles > pieces + watch.savedInAnotherFormCount()) {
        breach("the save counted " + std::to_string(params.ProcessedFiles) + " files, " +
               std::to_string(pieces) + " were named whole");
    }
    return counted;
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
    const auto watch = std::make_shared<TSaveWatch>();
    params.Publisher->setOps(watch);
    params.OnProgress = [&watch](kv::TBaseObject* sender, kv::TGeneralParams* p) {
        auto* item = dynamic_cast<kv::TVolumeItem*>(sender);
        if (item != nullptr && !item->isContainer()) {
            watch->progress(item, p->CurrentName);
        }
    };
    list.saveItems(params);

    const int64_t files = fs::exists(destination) ? checkDestination(sandbox, destination) : 0;
    if (files < params.ProcessedFiles) {
        breach("the save counted " + std::to_string(params.ProcessedFiles) + " files, " +
               std::to_string(files) + " are there");
    }
    const std::vector<TSavedFile> counted = countedFiles(*watch, params);
    std::vector<uint8_t> readBack(kBufferSize);
    for (const TSavedFile& saved : counted) {
        checkBytes(saved, readBack);
    }
    ClearScratchFolder();
    return params.ProcessedFiles;
}

}  // namespace kvfuzz

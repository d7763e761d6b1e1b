#include "fuzztree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/recoverymounter.h"
#include "engine/volumes.h"
#include "fuzzenv.h"

namespace kvfuzz {

namespace {

class TWalker {
public:
    explicit TWalker(const TWalkLimits& limits) : limits_(limits), buffer_(chunkBuffer()) {}

    void visit(kv::TVolumeItem* item, int32_t depth) {
        if (item == nullptr || ++items_ > limits_.maxItems) {
            return;
        }
        describe(item);
        if (!item->isContainer()) {
            readContent(item);
            return;
        }
        if (depth >= limits_.maxDepth) {
            return;
        }
        if (item->getChildCount(true) == 0) {
            item->addChildren(0, 0);
        }
        const uint32_t count = item->getChildCount(true);
        for (uint32_t i = 0; i < count && items_ <= limits_.maxItems; ++i) {
            visit(item->getChild(i, true), depth + 1);
        }
    }

private:
    // One buffer for every walk of the process: made and zeroed per input,
    // it cost more than walking a small volume.
    static std::vector<uint8_t>& chunkBuffer() {
        static std::vector<uint8_t> buffer(64 * 1024);
        return buffer;
    }

    // What the views show of an item.
    static void describe(kv::TVolumeItem* item) {
        Keep(item->getName().size() + item->getFullPath().size());
        Keep(item->getStatusText().size() + item->getForksText().size());
        Keep(item->getAttributesText().size());
        // Sizes and numbers from the medium may be anything: kept apart.
        Keep(static_cast<uint64_t>(item->getID()));
        Keep(static_cast<uint64_t>(item->getSize()));
        Keep(static_cast<uint64_t>(item->getFSSize()));
        Keep(uint64_t{item->getDateModified()} + item->getDateCreated() + item->getDateLastWrite() +
             item->getDateLastAccess());
        Keep(static_cast<uint64_t>(item->getFirstDataBlock()));
        Keep(static_cast<uint64_t>(item->getFSEntryOffset()));
        // The holes the reader's map tells of, as the save counts and
        // passes them: the whole claimed size, however large.
        if (!item->isContainer()) {
            const int64_t size = item->getSize();
            Keep(static_cast<uint64_t>(item->getDataSize()));
            Keep(static_cast<uint64_t>(item->nextDataOffset(0, size)));
            Keep(static_cast<uint64_t>(item->nextDataOffset(size / 2, size)));
        }
    }

    // The save's reading: chunk after chunk from offset 0 until the size is
    // reached or the reader hands nothing more; then the post-save step.
    void readContent(kv::TVolumeItem* item) {
        // A seed cut to what the readers read keeps the metadata; file
        // contents read as zeros there.
        int64_t remaining =
            ReadTracePath() != nullptr
                ? 0
                : std::min(std::max<int64_t>(item->getSize(), 0), limits_.maxBytesPerFile);
        int64_t offset = 0;
        while (remaining > 0 && total_ < limits_.maxBytesTotal) {
            const int64_t chunk =
                std::min<int64_t>(remaining, static_cast<int64_t>(buffer_.size()));
            const int64_t got = item->readFileAt(buffer_.data(), chunk, offset);
            if (got <= 0) {
                break;
            }
            const int64_t used = std::min(got, chunk);
            offset += used;
            remaining -= used;
            total_ += used;
        }
        if (postSaves_ < limits_.maxPostSaves) {
            ++postSaves_;
            postSave(item);
        }
    }

    // The post-save step on a file of a folder of its own, which is emptied
    // afterwards: the file removed and the folder with it, listed only when
    // the step left more there (a listing per file, its buffer made and
    // cleared, cost more than a small volume's walk).
    static void postSave(kv::TVolumeItem* item) {
        const std::string folder = ScratchFolder() + "/post";
        const std::string target = folder + "/saved";
        ::mkdir(folder.c_str(), 0700);
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            const bool written = ::write(fd, "x", 1) == 1;
            (void)written;
            ::close(fd);
        }
        if (item->PreSave(target)) {
            item->PostSave(target);
        }
        ::unlink(target.c_str());
        if (::rmdir(folder.c_str()) != 0) {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    }

    const TWalkLimits& limits_;
    std::vector<uint8_t>& buffer_;
    int64_t items_ = 0;
    int64_t total_ = 0;
    int32_t postSaves_ = 0;
};

}  // namespace

void WalkTree(kv::TVolumeItem* root, const TWalkLimits& limits) {
    TWalker walker(limits);
    walker.visit(root, 0);
}

void MountAndWalk(kv::TDisk* disk, int32_t type, const TWalkLimits& limits) {
    kv::TRecoveryMounter mounter(nullptr);
    std::unique_ptr<kv::TVolume> volume;
    bool mounted = false;
    if (type >= 0) {
        mounted = mounter.mountAs(disk, true, static_cast<kv::TFileSystemType>(type), volume);
    } else {
        kv::TFileSystemType found = kv::fsNone;
        mounted = mounter.automount(disk, true, found, volume);
    }
    if (!mounted || volume == nullptr) {
        return;
    }
    Keep(volume->getFlagsText().size() + volume->getName().size());
    // As a save's count and the save: what a reader keeps from the sizes
    // asked for the reads that follow.
    volume->saveCountStarts();
    WalkTree(volume->getRootItem(), limits);
    volume->saveEnded();
}

}  // namespace kvfuzz

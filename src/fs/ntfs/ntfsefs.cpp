#include "fs/ntfs/ntfs_records.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "engine/savetarget.h"
#include "foundation/byteorder.h"

namespace kv {

// ==== EFS raw export ====================================================================

namespace {

// The raw backup file of an encrypted file, written as every saved file is:
// into a piece made new beside its name, never through a link, which takes
// the name only once whole, synced and closed (finish), so an export that
// fails or is killed midway never stays cut under its name. It is the
// program's own file: what stands under its name (a file of the user, a
// link, an export saved before), or a name taken says the save gives a file
// of the volume, keeps that name, and the export takes the first numbered
// one free.
class TEfsExportFile {
public:
    TEfsExportFile(const std::string& path, const std::function<bool(const std::string&)>& taken)
        : name_(std::filesystem::path(path).filename()),
          folderPath_(path.substr(0, path.size() - name_.size())) {
        const TSaveFolderRef folder = FolderOfSavedFile(path);
        if (!folder) {
            error_ = errno;
            return;
        }
        target_.emplace(folder, name_);
        const bool inTheWay = target_->exists() || (taken && taken(name_));
        if (!target_->made()) {
            error_ = target_->error();
            return;
        }
        if (inTheWay && !target_->chooseNumbered(name_, taken)) {
            error_ = EEXIST;
            return;
        }
        fd_ = target_->take();
        closer_.emplace(fd_);
    }
    TEfsExportFile(const TEfsExportFile&) = delete;
    TEfsExportFile& operator=(const TEfsExportFile&) = delete;

    bool isOpen() const { return fd_ != -1 && error_ == 0; }
    // Where the export goes.
    std::string path() const { return folderPath_ + name_; }
    int error() const { return error_; }
    // Puts the export on the destination, closes it and gives it its name:
    // false (errno in error) when that failed, with closeFailed set when the
    // sync or the close failed and the export may then not be on it. The
    // piece is then gone.
    bool finish(int& error, bool& closeFailed) {
        const bool done = FinishNewTarget(*target_, *closer_, std::exchange(fd_, -1), name_, false,
                                          error, closeFailed);
        return done;
    }
    // The bytes written, all of them unless the system refused.
    size_t write(const uint8_t* data, size_t size) {
        int error = 0;
        const int64_t done = WriteAllToTarget(fd_, data, static_cast<int64_t>(size), error);
        return done > 0 ? static_cast<size_t>(done) : 0;
    }
    bool writeAll(const std::vector<uint8_t>& bytes) {
        return write(bytes.data(), bytes.size()) == bytes.size();
    }

private:
    std::string name_;
    std::string folderPath_;
    // Declared before the closer: the descriptor is closed before an
    // unfinished piece is removed.
    std::optional<TNewTarget> target_;
    std::optional<TFileCloser> closer_;
    int fd_ = -1;
    int error_ = 0;
};

void appendLE16(std::vector<uint8_t>& out, uint16_t v) {
    const size_t at = out.size();
    out.resize(at + 2);
    PutLE16(out.data() + at, v);
}

void appendLE32(std::vector<uint8_t>& out, uint32_t v) {
    const size_t at = out.size();
    out.resize(at + 4);
    PutLE32(out.data() + at, v);
}

// ASCII text as UTF-16LE without terminator.
void appendUtf16(std::vector<uint8_t>& out, std::string_view text) {
    for (const char c : text) {
        appendLE16(out, static_cast<uint8_t>(c));
    }
}

void appendZeros(std::vector<uint8_t>& out, size_t count) {
    out.insert(out.end(), count, 0);
}

// A stream header: its length, "NTFS", 12 zero bytes and the stream's name.
void appendStreamHeader(std::vector<uint8_t>& out, const std::vector<uint8_t>& name) {
    appendLE32(out, static_cast<uint32_t>(4 + 8 + 12 + 4 + name.size()));
    appendUtf16(out, "NTFS");
    appendZeros(out, 12);
    appendLE32(out, static_cast<uint32_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
}

constexpr uint32_t kEfsBlockHeaderSize = 0x1D6;
constexpr int64_t kEfsBlockData = 65536;

// The header of one data block of n bytes, of which realBytes belong to the
// file.
std::vector<uint8_t> efsBlockHeader(uint32_t n, uint32_t blockNumber, uint32_t realBytes) {
    std::vector<uint8_t> h;
    h.reserve(kEfsBlockHeaderSize);
    appendLE32(h, n + kEfsBlockHeaderSize);
    appendUtf16(h, "GURE");
    appendLE32(h, 0);
    appendLE16(h, 0);
    appendLE32(h, blockNumber);
    appendLE16(h, 0);
    appendLE32(h, 0x1C6);
    appendLE32(h, realBytes);
    appendLE32(h, realBytes);
    appendLE32(h, 0x10100000);
    appendLE32(h, 0x00010109);
    appendLE32(h, n);
    appendZeros(h, kEfsBlockHeaderSize - h.size());
    return h;
}

// The data blocks: the raw, still encrypted clusters of the unnamed data up
// to its allocated size, in pieces of at most 64 KiB, each after its header.
bool writeEfsDataBlocks(const TFileRecord& record, TAttributeData& data, TEfsExportFile& file,
                        const std::string& path) {
    const int64_t allocatedSize = data.getAllocatedSize();
    const int64_t realSize = data.getDataSize();
    std::vector<uint8_t> buffer(static_cast<size_t>(kEfsBlockData));
    int64_t position = 0;
    uint32_t blockNumber = 0;
    while (position < allocatedSize) {
        // The raw clusters up to the allocated size, as stored.
        const int64_t n = data.ReadNonResidentBody(buffer.data(), buffer.size(), position,
                                                   kEfsBlockData, true, false);
        if (n <= 0) {
            record.Log(TLogLevel::ERROR,
                       "SaveEncryptedTo: Could not read source file (MFTNo=%d, MFTofs=%d, "
                       "bytePos: %d, realsize: %d, encryptedSize: %d)",
                       record.MFTNo, record.diskOffset, position, realSize, allocatedSize);
            return false;
        }
        // The file's own bytes in this block: none in a block that
        // lies wholly beyond the real size.
        const int64_t real = std::clamp<int64_t>(realSize - position, 0, n);
        const auto header =
            efsBlockHeader(static_cast<uint32_t>(n), blockNumber, static_cast<uint32_t>(real));
        const bool headerWritten = file.writeAll(header);
        if (!headerWritten) {
            record.Log(TLogLevel::ERROR, "SaveEncryptedTo: Error writing EFS data block header");
        }
        if (!headerWritten ||
            file.write(buffer.data(), static_cast<size_t>(n)) != static_cast<size_t>(n)) {
            record.Log(TLogLevel::ERROR,
                       "SaveEncryptedTo: Could not write to destination file %s, "
                       "bytesread=%d, bytescopied=%d (Source: MFTNo %d, MFTofs: %d, "
                       "realsize: %d, encryptedSize: %d",
                       path, n, position, record.MFTNo, record.diskOffset, realSize, allocatedSize);
            return false;
        }
        position += n;
        ++blockNumber;
    }
    return true;
}

}  // namespace

bool TFileRecord::SaveEncryptedTo(const std::string& destinationPath, std::string* why,
                                  int* closeError,
                                  const std::function<bool(const std::string&)>& taken,
                                  std::string* writtenPath) {
    std::string ignored;
    std::string& reason = why != nullptr ? *why : ignored;
    reason.clear();
    if (closeError != nullptr) {
        *closeError = 0;
    }
    if (!isValid() || mainName == nullptr || (mainName->fileFlags & kFileFlagEncrypted) == 0) {
        reason = "its record is not valid or its name carries no encryption flag";
        return false;
    }
    Log(TLogLevel::DEBUG, "SaveEncryptedTo: writing EFS file - FEK header...");
    std::string path = destinationPath + ".$efs";
    std::unique_ptr<TEfsExportFile> file;
    TAttributeData* data = nullptr;
    int64_t allocatedSize = 0;
    int64_t realSize = 0;
    try {
        reinitAttrList();
        data = mainData;
        if (data == nullptr) {
            Log(TLogLevel::ERROR,
                "SaveEncryptedTo: no data attribute found - file is invalid (MFTNo=%d, "
                "MFTofs=%d)",
                MFTNo, diskOffset);
            reason = "it has no data attribute";
            return false;
        }
        allocatedSize = data->getAllocatedSize();
        realSize = data->getDataSize();
        TAttribute* efs = FindAttribute(kAttrLoggedUtilityStream, 0, 0, "$EFS", false, 0);
        if (efs == nullptr) {
            Log(TLogLevel::ERROR,
                "SaveEncryptedTo: file has encryption flag, but AttributeLoggedUtilityStream not "
                "found (MFTNo=%d, MFTofs=%d)",
                MFTNo, diskOffset);
            reason = "file has encryption flag, but AttributeLoggedUtilityStream not found";
            return false;
        }
        file = std::make_unique<TEfsExportFile>(path, taken);
        if (file->isOpen() && file->path() != path) {
            Log(TLogLevel::WARNING, "SaveEncryptedTo: %s is in the way: the export is saved as %s",
                path, file->path());
            path = file->path();
        }
        if (writtenPath != nullptr) {
            *writtenPath = path;
        }
        if (!file->isOpen()) {
            Log(TLogLevel::ERROR, "SaveEncryptedTo: Createfile error %s",
                path + ": " + std::strerror(file->error()));
            reason =
                "the export file " + path + " could not be made: " + std::strerror(file->error());
            return false;
        }
        // A destination may take every write and report its error only at
        // close (network shares do): the export is then not whole on it, and
        // what it holds of it would pass for the whole export.
        const auto closeExport = [&] {
            int error = 0;
            bool closeFailed = false;
            if (file->finish(error, closeFailed)) {
                return true;
            }
            if (!closeFailed) {
                Log(TLogLevel::ERROR, "SaveEncryptedTo: %s could not be given its name: %s", path,
                    std::string(std::strerror(error)));
                reason =
                    "the export could not be given its name " + path + ": " + std::strerror(error);
                return false;
            }
            Log(TLogLevel::ERROR, "SaveEncryptedTo: closing %s failed: %s", path,
                std::string(std::strerror(error)));
            reason = std::string("the destination reported an error when it was closed: ") +
                     std::strerror(error);
            if (closeError != nullptr) {
                *closeError = error;
            }
            return false;
        };

        // The metadata body, read whole. Its sizes come from the medium: a
        // body beyond any key ring is not exported, and one that cannot be
        // read completely is not written from a half-filled buffer.
        const int64_t efsSize = efs->getDataSize();
        const int64_t efsAllocated = std::max(efs->getAllocatedSize(), efsSize);
        if (efsSize < 0 || efsAllocated > kMaxEfsBodySize) {
            Log(TLogLevel::ERROR,
                "SaveEncryptedTo: $EFS body size %d is not plausible (MFTNo=%d, MFTofs=%d)",
                efsSize, MFTNo, diskOffset);
            reason = Format("its $EFS body size %d is not plausible", efsSize);
            return false;
        }
        std::vector<uint8_t> body(static_cast<size_t>(efsAllocated), 0);
        const int64_t got = efsSize > 0 ? efs->ReadNonResidentBody(body.data(), body.size(), 0,
                                                                   efsSize, false, true)
                                        : 0;
        if (got != efsSize) {
            Log(TLogLevel::ERROR,
                "SaveEncryptedTo: $EFS body could not be read (MFTNo=%d, MFTofs=%d, "
                "bytesRead=%d, size=%d)",
                MFTNo, diskOffset, got, efsSize);
            reason = "its $EFS body could not be read";
            return false;
        }
        if (efsSize < 4 || GetLE32(body.data()) != static_cast<uint64_t>(efsSize)) {
            Log(TLogLevel::ERROR,
                "SaveEncryptedTo: FEK/body of AttributeLoggedUtilityStream not valid. MFTNo=%d, "
                "ofs=%d",
                MFTNo, diskOffset);
        }

        try {
            std::vector<uint8_t> head;
            appendLE32(head, 0x00000100);
            appendUtf16(head, "ROBS");
            appendZeros(head, 8);
            std::vector<uint8_t> metadataName;
            appendLE16(metadataName, 0x1910);
            appendStreamHeader(head, metadataName);
            appendLE32(head, static_cast<uint32_t>(efsSize + 16));
            appendUtf16(head, "GURE");
            appendLE32(head, 0);
            head.insert(head.end(), body.begin(), body.begin() + efsSize);
            std::vector<uint8_t> dataName;
            appendUtf16(dataName, "::$DATA");
            appendStreamHeader(head, dataName);
            if (!file->writeAll(head)) {
                Log(TLogLevel::ERROR,
                    "SaveEncryptedTo: Could not write to destination file %s, bytesread=%d, "
                    "bytescopied=%d (Source: MFTNo %d, MFTofs: %d, realsize: %d, "
                    "encryptedSize: %d",
                    path, efsSize, 0, MFTNo, diskOffset, realSize, allocatedSize);
                reason = "the export's header could not be written to " + path;
                return false;
            }
        } catch (const std::exception& e) {
            Log(TLogLevel::ERROR, "SaveEncryptedTo: EXCEPTION 2 occured: %s at address: %p",
                e.what(), static_cast<const void*>(&e));
            reason = e.what();
            return false;
        }

        if (realSize > 0 && allocatedSize > 0) {
            try {
                if (!writeEfsDataBlocks(*this, *data, *file, path)) {
                    reason = "its encrypted data could not be read or written to " + path;
                    return false;
                }
                return closeExport();
            } catch (const std::exception& e) {
                Log(TLogLevel::ERROR, "SaveEncryptedTo: EXCEPTION 3 occured: %s at address: %p",
                    e.what(), static_cast<const void*>(&e));
                reason = e.what();
                return false;
            }
        }
        return closeExport();
    } catch (const std::exception& e) {
        Log(TLogLevel::ERROR, "SaveEncryptedTo: EXCEPTION 4 occured: %s at address: %p", e.what(),
            static_cast<const void*>(&e));
        reason = e.what();
    }
    return false;
}

}  // namespace kv

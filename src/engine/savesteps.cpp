#include "engine/savesteps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "foundation/generalutils.h"

namespace kv {

std::string WithTrailingDelimiter(std::string path) {
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    return path;
}

// The folder part of a path, with its trailing delimiter ("" without one).
std::string FolderPart(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// What the save does after each child, each chunk and each refused file: ask
// whether to stop, then report progress (also when the answer was to stop).
// Once cancelled, neither is asked again.
void ProgressAndCancelStep(TVolumeItem* sender, TGeneralParams& params) {
    if (params.Cancelled) {
        return;
    }
    if (params.OnCheckCancel) {
        params.Cancelled = params.OnCheckCancel(sender, &params);
    }
    if (params.OnProgress) {
        params.OnProgress(sender, &params);
    }
}

// Tells when the item was saved under another name than its own: numbered
// for a clash, cut to a file name's length, or named "." or ".." (which name
// a folder's links, never a file: the whole name is replaced) is a rename,
// listed; only the characters a file name may not hold replaced is counted
// and logged.
TSavedNameFacts SavedNameFacts(const TSaveParams& params, const TVolumeItem& item) {
    TSavedNameFacts facts;
    facts.own = item.getUnnumberedName();
    facts.source = params.SourceFolder + facts.own;
    facts.madeValid = item.nameMadeValid();
    facts.container = item.isContainer();
    return facts;
}

std::shared_ptr<const TSavedFolderPaths> SharedFolderPaths(TSaveParams& params) {
    const std::shared_ptr<const TSavedFolderPaths>& last = params.WaitingFolderPaths;
    if (!last || last->folder != params.CurrentFolder || last->source != params.SourceFolder) {
        params.WaitingFolderPaths = std::make_shared<const TSavedFolderPaths>(
            TSavedFolderPaths{params.CurrentFolder, params.SourceFolder});
    }
    return params.WaitingFolderPaths;
}

void NoteSavedName(TSaveParams& params, const TSavedNameFacts& item, const std::string& savedName,
                   const std::string& savedPath) {
    const std::string& own = item.own;
    const std::string valid = MakeValidFileNameChars(own);
    if (own == "." || own == "..") {
        globalLogger().LogFmt(TLogLevel::WARNING, "renamed: %s saved as %s", item.source,
                              savedPath);
        params.noteRenamed(item.source, savedPath, item.container);
        return;
    }
    if (valid != own || item.madeValid) {
        ++params.NamesMadeValid;
        globalLogger().LogFmt(TLogLevel::INFO, "name made valid: %s saved as %s", item.source,
                              savedPath);
        // One saved under yet another name is told as a rename below.
        if (valid != own && savedName == valid &&
            params.MadeValidItems.size() < TSaveParams::kMadeValidNamed) {
            params.MadeValidItems.push_back({item.source, savedPath, item.container});
        }
    }
    if (savedName != valid) {
        globalLogger().LogFmt(TLogLevel::WARNING, "renamed: %s saved as %s", item.source,
                              savedPath);
        params.noteRenamed(item.source, savedPath, item.container);
    }
}

void NoteSavedName(TSaveParams& params, const TVolumeItem& item, const std::string& savedName,
                   const std::string& savedPath) {
    NoteSavedName(params, SavedNameFacts(params, item), savedName, savedPath);
}

void CountWholeFile(TSaveParams& params, const char* className, const std::string& target,
                    const std::string& doubt) {
    if (doubt.empty()) {
        ++params.ProcessedFiles;
        return;
    }
    // Every byte was written, but not every byte may be the file's: the user
    // is told, the file is not counted as a clean save.
    globalLogger().LogFmt(
        TLogLevel::WARNING,
        std::string(className) + " > file %s saved, but its data may not be its own: %s", target,
        doubt);
    params.noteIncomplete(target, doubt);
    ++params.DoubtfulFiles;
}

void NoteSaveLeftovers(TSaveParams& params, const TSaveFolderRef& folder, const std::string& path) {
    if (!folder || !params.LeftoverFoldersSeen.insert({folder->device(), folder->inode()}).second) {
        return;
    }
    std::vector<std::string> records;
    TSaveRecordedSizes sizes;
    for (const std::string& piece : FindSaveLeftovers(*folder, &records, &sizes)) {
        TSaveLeftover left;
        IsSavePartName(piece, &left.Wanted);
        left.Path = path + piece;
        left.Piece = piece;
        left.Folder = folder;
        if (const auto listed = sizes.find(piece); listed != sizes.end()) {
            left.RecordedSize = listed->second;
        }
        params.LeftoverFiles.push_back(std::move(left));
    }
    for (const std::string& record : records) {
        TSaveLeftover left;
        left.Path = path + record;
        left.Piece = record;
        left.Folder = folder;
        left.Kind = TSaveLeftover::TKind::record;
        params.LeftoverFiles.push_back(std::move(left));
    }
}

namespace {

// The plain file name in folder, opened for reading without following a
// link; -1 when there is none.
int openPlainFileAt(const TSaveFolder& folder, const std::string& name) {
    const int fd =
        ::openat(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the files open through a and b hold the same bytes.
bool sameBytes(int a, int b) {
    struct stat first {};
    struct stat second {};
    if (::fstat(a, &first) != 0 || ::fstat(b, &second) != 0 || first.st_size != second.st_size) {
        return false;
    }
    constexpr size_t kChunk = 65536;
    std::vector<char> left(kChunk);
    std::vector<char> right(kChunk);
    for (off_t at = 0; at < first.st_size;) {
        const ssize_t n = ::pread(a, left.data(), kChunk, at);
        if (n <= 0 || ::pread(b, right.data(), static_cast<size_t>(n), at) != n ||
            std::memcmp(left.data(), right.data(), static_cast<size_t>(n)) != 0) {
            return false;
        }
        at += n;
    }
    return true;
}

TSaveLeftover::TKind judgeLeftover(const TSaveLeftover& left) {
    const int piece = openPlainFileAt(*left.Folder, left.Piece);
    if (piece < 0) {
        return TSaveLeftover::TKind::cut;
    }
    TSaveLeftover::TKind kind = TSaveLeftover::TKind::cut;
    const int saved = openPlainFileAt(*left.Folder, left.Wanted);
    struct stat st {};
    if (saved >= 0 && sameBytes(piece, saved)) {
        kind = TSaveLeftover::TKind::sameAsSaved;
    } else if (left.RecordedSize >= 0 && ::fstat(piece, &st) == 0 &&
               st.st_size == left.RecordedSize) {
        kind = TSaveLeftover::TKind::wholeByRecord;
    }
    if (saved >= 0) {
        ::close(saved);
    }
    ::close(piece);
    return kind;
}

const char* leftoverWords(TSaveLeftover::TKind kind) {
    switch (kind) {
        case TSaveLeftover::TKind::sameAsSaved:
            return "%s holds the same bytes as %s, a whole copy that a stopped save left";
        case TSaveLeftover::TKind::wholeByRecord:
            return "%s holds %s whole (its save recorded so) but lost its name when the save "
                   "was stopped";
        case TSaveLeftover::TKind::record:
            return "%s is the record a stopped save kept of the files it wrote whole%s";
        case TSaveLeftover::TKind::cut:
            break;
    }
    return "%s is a cut piece of %s that a stopped save left: not a saved file";
}

}  // namespace

void JudgeSaveLeftovers(TSaveParams& params) {
    for (TSaveLeftover& left : params.LeftoverFiles) {
        if (!left.Folder) {
            continue;  // judged before
        }
        if (left.Kind != TSaveLeftover::TKind::record) {
            left.Kind = judgeLeftover(left);
        }
        left.Folder.reset();
        globalLogger().LogFmt(TLogLevel::WARNING, leftoverWords(left.Kind), left.Path, left.Wanted);
    }
}

// The folder path names below the destination, opened part by part without
// following a link; a path outside the destination is opened as given.
TSaveFolderRef OpenSaveFolderOfPath(const std::string& destination, const std::string& folder) {
    const std::string root = WithTrailingDelimiter(destination);
    if (!destination.empty() && folder.compare(0, root.size(), root) == 0) {
        // The destination itself is made when missing, as the save operation
        // makes it; nothing below it is made here.
        return OpenSaveSubFolder(OpenSaveDestination(root, true), folder.substr(root.size()));
    }
    return OpenSaveDestination(folder, false);
}

}  // namespace kv

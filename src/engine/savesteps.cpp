#include "engine/savesteps.h"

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

void NoteSaveLeftovers(TSaveParams& params, const TSaveFolder& folder, const std::string& path) {
    if (!params.LeftoverFoldersSeen.insert({folder.device(), folder.inode()}).second) {
        return;
    }
    for (const std::string& piece : FindSaveLeftovers(folder)) {
        std::string wanted;
        IsSavePartName(piece, &wanted);
        globalLogger().LogFmt(TLogLevel::WARNING,
                              "%s%s is a piece of %s that a save stopped before it ended left: "
                              "not a saved file",
                              path, piece, wanted);
        params.LeftoverFiles.push_back({path + piece, wanted});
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

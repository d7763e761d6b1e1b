// Steps every save of an item shares, whether it writes a file or walks a
// folder: the paths it builds, the questions it asks between pieces, and what
// it tells of names changed and of items it did not try.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/savefolders.h"
#include "engine/volumes.h"
#include "foundation/unicodestream.h"

namespace kv {

// The path with one trailing delimiter.
std::string WithTrailingDelimiter(std::string path);

// The folder part of a path, with its trailing delimiter ("" without one).
std::string FolderPart(const std::string& path);

// What the save does after each child, each chunk and each refused file: ask
// whether to stop, then report progress (also when the answer was to stop).
// Once cancelled, neither is asked again.
void ProgressAndCancelStep(TVolumeItem* sender, TGeneralParams& params);

// Notes what the stopped save leaves of the items from..count-1 the get
// function gives: a file by itself, a folder with everything in it (not
// opened), each by the path it would have had in the current folder.
template <typename TGet>
void NoteRestNotTried(TSaveParams& params, uint32_t from, uint32_t count, TGet get) {
    for (uint32_t i = from; i < count; ++i) {
        auto* item = get(i);
        if (item == nullptr || (item->isContainer() && !params.Recursive)) {
            continue;
        }
        params.noteNotTried(params.CurrentFolder + MakeValidFileName(item->getName()),
                            item->isContainer());
    }
}

// What NoteSavedName needs of an item, kept for a file whose name is given
// after the item's save returned (savepublisher.h).
struct TSavedNameFacts {
    // The item's own name, and its path from the top of the save.
    std::string own;
    std::string source;
    bool madeValid = false;
    bool container = false;
};
TSavedNameFacts SavedNameFacts(const TSaveParams& params, const TVolumeItem& item);

// The save's CurrentFolder and SourceFolder, kept for a file whose name is
// given after its save returned: one copy for the files of a folder, which
// wait for their batch by the thousand.
struct TSavedFolderPaths {
    std::string folder;
    std::string source;
};
std::shared_ptr<const TSavedFolderPaths> SharedFolderPaths(TSaveParams& params);

// Tells when the item was saved under another name than its own: numbered
// for a clash or cut to a file name's length is a rename, listed; only the
// characters a file name may not hold replaced is counted and logged.
void NoteSavedName(TSaveParams& params, const TSavedNameFacts& item, const std::string& savedName,
                   const std::string& savedPath);
void NoteSavedName(TSaveParams& params, const TVolumeItem& item, const std::string& savedName,
                   const std::string& savedPath);

// A file written whole and named: counted as saved, or, when doubt has a
// word against its bytes, listed as incomplete with it.
// The log line names the item's class (className).
void CountWholeFile(TSaveParams& params, const char* className, const std::string& target,
                    const std::string& doubt);

// Notes, once per folder, the pieces of files that a save stopped before it
// ended left in folder (path: the folder's path with its trailing
// delimiter), in the parameters' LeftoverFiles.
void NoteSaveLeftovers(TSaveParams& params, const TSaveFolderRef& folder, const std::string& path);

// Once the save's files have their names: tells what each piece noted
// holds (logged): the bytes of the file now under the name it was written
// for, a whole file by its save's record, or a cut one.
void JudgeSaveLeftovers(TSaveParams& params);

// The folder path names below the destination, opened part by part without
// following a link; a path outside the destination is opened as given.
TSaveFolderRef OpenSaveFolderOfPath(const std::string& destination, const std::string& folder);

}  // namespace kv

// Saving a folder: its own folder made or entered below the destination
// without following a link, its children saved inside it, and the way back
// to its parent's folder however its save ended.
#include <cerrno>
#include <exception>
#include <string>
#include <utility>

#include "engine/savefolders.h"
#include "engine/savepublisher.h"
#include "engine/savesteps.h"
#include "engine/volumes.h"
#include "foundation/generalutils.h"

namespace kv {

TSaveFolderRef EnterSaveSubFolder(TSaveParams& params, const TSaveFolder& parent,
                                  std::string& folder, const std::string& name) {
    bool made = false;
    std::string saved = name;
    // A file of this save may wait for that name (savepublisher.h).
    if (params.Publisher->waits(parent, name)) {
        params.Publisher->publish();
    }
    TSaveFolderRef entered = EnterSaveFolder(parent, saved, made);
    if (entered && made) {
        globalLogger().LogFmt(TLogLevel::INFO, "creating dir: %s", folder + saved);
    } else if (entered) {
        NoteSaveLeftovers(params, entered, folder + saved + "/");
    }
    if (entered && saved != name) {
        const std::string root = WithTrailingDelimiter(params.DestinationFolder);
        const std::string relative =
            folder.compare(0, root.size(), root) == 0 ? folder.substr(root.size()) : folder;
        globalLogger().LogFmt(TLogLevel::WARNING, "renamed: %s saved as %s", relative + name,
                              folder + saved);
        params.noteRenamed(relative + name, folder + saved, true);
    }
    if (!entered) {
        const int error = errno;
        folder += name + "/";
        errno = error;
        return nullptr;
    }
    folder += saved + "/";
    return entered;
}

TSaveFolderRef MakeSaveSubFolders(TSaveParams& params, const std::string& subFolders,
                                  std::string& folder) {
    folder = WithTrailingDelimiter(params.DestinationFolder);
    TSaveFolderRef current = OpenSaveDestination(folder, true);
    size_t start = 0;
    while (current && start < subFolders.size()) {
        size_t end = subFolders.find('/', start);
        end = end == std::string::npos ? subFolders.size() : end;
        const std::string name = subFolders.substr(start, end - start);
        start = end + 1;
        if (!name.empty()) {
            current = EnterSaveSubFolder(params, *current, folder, name);
        }
    }
    return current;
}

bool TVolumeItem::saveFolder(TSaveParams& params, std::string name) {
    const std::string parentFolder = params.CurrentFolder;
    const std::string parentSource = params.SourceFolder;
    const std::string wanted = name;
    bool made = false;
    // A file of this save may wait for that name (savepublisher.h).
    if (params.Publisher->waits(*params.CurrentFolderHandle, name)) {
        params.Publisher->publish();
    }
    TSaveFolderRef folder = EnterSaveFolder(*params.CurrentFolderHandle, name, made);
    if (!folder) {
        const int error = errno;
        Log(TLogLevel::ERROR, "error creating dir: %s", parentFolder + wanted);
        // Nothing of the folder is saved: the end of the save says so.
        params.noteWriteError(parentFolder + wanted, error, true);
        return false;
    }
    const std::string target = parentFolder + name;
    if (made) {
        Log(TLogLevel::INFO, "creating dir: %s", target);
    } else {
        NoteSaveLeftovers(params, folder, target + "/");
    }
    NoteSavedName(params, *this, name, target);
    params.CurrentName = target;
    // Only this folder is held open while its children are saved (a chain
    // thousands deep would otherwise hold a handle per level); its parent is
    // found again through "..", or by its path when something moved.
    const dev_t parentDevice = params.CurrentFolderHandle->device();
    const ino_t parentInode = params.CurrentFolderHandle->inode();
    params.CurrentFolderHandle = std::move(folder);
    params.CurrentFolder = WithTrailingDelimiter(target);
    params.SourceFolder = parentSource + getUnnumberedName() + "/";
    // Back to the parent's folder on every way out, so the siblings that
    // follow land beside this folder.
    struct TRestoreFolder {
        TSaveParams& params;
        const std::string& source;
        dev_t device;
        ino_t inode;
        ~TRestoreFolder() {
            params.SourceFolder = source;
            std::string folder = params.CurrentFolder;
            if (!folder.empty() && folder.back() == '/') {
                folder.pop_back();
            }
            std::string parent = FolderPart(folder);
            if (!parent.empty()) {
                params.CurrentFolder = std::move(parent);
            }
            try {
                TSaveFolderRef back =
                    params.CurrentFolderHandle
                        ? OpenSaveParent(*params.CurrentFolderHandle, device, inode)
                        : nullptr;
                params.CurrentFolderHandle =
                    back ? std::move(back)
                         : OpenSaveFolderOfPath(params.DestinationFolder, params.CurrentFolder);
            } catch (...) {
                params.CurrentFolderHandle.reset();  // opened again by the next item
            }
        }
    } restore{params, parentSource, parentDevice, parentInode};

    if (getChildCount(true) == 0) {
        addChildren(0, 0);
    }
    bool result = true;
    // Entries that could not be read leave files out without a word unless
    // the folder itself is named; the ones that were read are still saved.
    if (const std::string unread = unreadEntriesReason(); !unread.empty()) {
        Log(TLogLevel::ERROR, "%s not saved whole: %s", target, unread);
        ++params.ErrorCount;
        params.noteNotSaved(target, unread, true);
        result = false;
    } else if (const std::string doubted = doubtedEntriesReason(); !doubted.empty()) {
        Log(TLogLevel::WARNING, "%s: %s", target, doubted);
        params.noteIncomplete(target, doubted);
    }
    for (uint32_t i = 0; i < getChildCount(true); ++i) {
        ++params.RecursionDepth;
        if (params.RecursionDepth >= MaxSaveRecursionDepth) {
            Log(TLogLevel::ERROR,
                "maximum recursion depth=%d reached. Going back to next item in level 1.",
                params.RecursionDepth);
            params.Unwinding = true;
            result = false;
            break;
        }
        TVolumeItem* child = getChild(i, true);
        if (child != nullptr && (params.Recursive || !child->isContainer())) {
            try {
                child->saveItem(params);
            } catch (const std::exception& e) {
                ++params.ErrorCount;
                result = false;
                LogCaught(e);
            }
        }
        --params.RecursionDepth;
        if (params.Unwinding) {
            if (params.RecursionDepth > 1) {
                result = false;
                break;
            }
            params.Unwinding = false;
        }
        ProgressAndCancelStep(this, params);
        if (params.Cancelled) {
            // What was written whole gets its name now.
            params.Publisher->publish();
            NoteRestNotTried(params, i + 1, getChildCount(true),
                             [this](uint32_t at) { return getChild(at, true); });
            result = false;
            break;
        }
    }
    return result;
}

void TVolumeItemList::saveItems(TSaveParams& params) {
    if (params.DestinationFolder.empty()) {
        // A trailing delimiter would turn it into the file system's root.
        globalLogger().LogFmt(TLogLevel::ERROR, "saveItems: no destination folder");
        return;
    }
    params.DestinationFolder = WithTrailingDelimiter(params.DestinationFolder);
    params.CurrentFolder = params.DestinationFolder;
    // The folder the user chose, links in its path followed as given; below
    // it the save works from folder handles and follows none.
    const bool existed = DirectoryExistsUNC(params.DestinationFolder);
    if (!existed) {
        globalLogger().LogFmt(TLogLevel::INFO, "creating dir: %s", params.DestinationFolder);
    }
    params.CurrentFolderHandle = OpenSaveDestination(params.DestinationFolder, true);
    if (!params.CurrentFolderHandle) {
        const int error = errno;
        globalLogger().LogFmt(TLogLevel::ERROR, "error creating dir: %s", params.DestinationFolder);
        params.noteWriteError(params.DestinationFolder, error);
        return;
    }
    params.SourceFolder.clear();
    if (existed) {
        NoteSaveLeftovers(params, params.CurrentFolderHandle, params.DestinationFolder);
    }
    // The folders the save held open are let go when it ends.
    struct TCloseFolder {
        TSaveParams& params;
        ~TCloseFolder() { params.CurrentFolderHandle.reset(); }
    } close{params};
    {
        // The files written wait for batches of one sync each; all are
        // named before the save returns.
        const TSaveBatch batch(*params.Publisher);
        for (uint32_t i = 0; i < count(); ++i) {
            if (params.Cancelled) {
                params.Publisher->publish();
                NoteRestNotTried(params, i, count(), [this](uint32_t at) { return get(at); });
                break;
            }
            try {
                if (TVolumeItem* item = get(i)) {
                    item->saveItem(params);
                }
            } catch (const std::exception&) {
                // One item that cannot be saved does not stop the others.
            }
        }
    }
    // What an earlier save left is told once this one's files have names.
    JudgeSaveLeftovers(params);
}

}  // namespace kv

/*
 * Answers a view's questions about nodes and rows by casting the object to an item, or finding the
 * row's item, and asking that item. The tree side loads a folder on demand, before it judges or
 * counts it, and sees child folders only. The table side loads its one folder in the constructor
 * and then indexes all children, files included. Objects or rows that yield no item get empty
 * text, a zero count, a null object or the empty image.
 */
#include "engine/volumemodel.h"

#include "engine/recovery.h"
#include "engine/volumes.h"
#include "foundation/datetimeext.h"
#include "foundation/lang.h"
#include "foundation/logging.h"

namespace kv {

namespace {

// Nodes and row objects that are not items count as no item.
TVolumeItem* asItem(TBaseObject* object) {
    return dynamic_cast<TVolumeItem*>(object);
}

// Reads a folder's entries the first time they are needed and puts them in
// the order of its volume, while no other thread walks the tree.
void loadFolder(TVolumeItem* item, TRecovery* recovery) {
    if (!item->isContainer()) {
        return;
    }
    // Starts without a mutex, so that with no engine the code below simply runs unlocked. Once
    // taken, the lock is held to the end of the function and covers the sort as well as the load.
    std::unique_lock<std::recursive_mutex> tree;
    if (recovery != nullptr) {
        tree = std::unique_lock(recovery->itemTreeLock());
    }
    // No children counts as not yet read, so a folder that really is empty is asked again on each
    // call.
    if (item->getChildCount(true) == 0) {
        item->addChildren(0, 0);
    }
    // Cheap to repeat: sortChildren returns at once when the type and direction of the last sort
    // still match the volume's.
    item->sortChildren();
}

std::string translated(TRecovery* recovery, const std::string& key) {
    return recovery != nullptr ? recovery->translate(key) : key;
}

constexpr const char* kClassKeyPrefix = "class_";

// The order must match the case numbers in getCellText, which index the same columns.
constexpr const char* kColumnTitles[TVolumeTableModel::ColumnCount] = {
    "Marked", "Name", "Type", "Size", "Date Modified", "ID", "Filesystem"};

}  // namespace

// ---- TVolumeTreeModel --------------------------------------------------------------

TBaseObject* TVolumeTreeModel::getRoot() {
    return recovery_ != nullptr ? recovery_->getRootItem() : nullptr;
}

bool TVolumeTreeModel::isLeaf(TBaseObject* node) {
    TVolumeItem* item = asItem(node);
    if (item == nullptr) {
        return true;
    }
    // Loading comes before counting, since an unread folder would otherwise pass for a leaf. A
    // folder that holds only files is a leaf here.
    loadFolder(item, recovery_);
    return item->getChildCount(false) == 0;
}

void TVolumeTreeModel::getText(TBaseObject* node, std::string& text) {
    text.clear();
    TVolumeItem* item = asItem(node);
    if (item == nullptr) {
        return;
    }
    loadFolder(item, recovery_);
    const std::string count = item->hasStatus(SKIPFOREACH)
                                  ? translated(recovery_, "skip")
                                  : std::to_string(item->getChildCount(true));
    text = item->getName() + " (" + count + ")";
    // A folder whose entries could not be read is no empty folder.
    if (!item->unreadEntriesReason().empty()) {
        const std::string mark = " (" + translated(recovery_, "couldnotberead") + ")";
        // "Photos (12)" keeps its count and gains the mark, while a folder with no children shows
        // the mark in place of the count.
        text = item->getChildCount(true) == 0 ? item->getName() + mark : text + mark;
    }
}

int TVolumeTreeModel::getChildCount(TBaseObject* node) {
    TVolumeItem* item = asItem(node);
    if (item == nullptr) {
        return 0;
    }
    loadFolder(item, recovery_);
    return static_cast<int>(item->getChildCount(false));
}

TBaseObject* TVolumeTreeModel::getChild(TBaseObject* node, int index) {
    TVolumeItem* item = asItem(node);
    if (item == nullptr || index < 0) {
        return nullptr;
    }
    // A folder that already has children is not sorted again here, so the index refers to the
    // order the last sort left.
    if (item->getChildCount(true) == 0) {
        globalLogger().LogFmt(TLogLevel::DEBUG, "addchildren of %s", item->getName());
        loadFolder(item, recovery_);
    }
    // The index counts folders only: among file, folder A, file, folder B, index 1 gives B. An
    // index past the last folder gives null.
    return item->getChild(static_cast<uint32_t>(index), false);
}

int TVolumeTreeModel::getNodeTag(TBaseObject* /*node*/) {
    return 0;
}

int TVolumeTreeModel::getImageIndex(TBaseObject* node, bool expanded) {
    TVolumeItem* item = asItem(node);
    if (item == nullptr) {
        return volumeimages::None;
    }
    // Tested first, so the search folder keeps its own image whatever its status.
    if (recovery_ != nullptr && item == recovery_->SearchResultsFolder) {
        return volumeimages::SearchResults;
    }
    if (!item->isContainer()) {
        return volumeimages::None;
    }
    if (item->isDeleted()) {
        return expanded ? volumeimages::DeletedFolderOpen : volumeimages::DeletedFolder;
    }
    if (item->isLost()) {
        return expanded ? volumeimages::LostFolderOpen : volumeimages::LostFolder;
    }
    return expanded ? volumeimages::FolderOpen : volumeimages::Folder;
}

// ---- TVolumeTableModel -------------------------------------------------------------

TVolumeTableModel::TVolumeTableModel(TRecovery* recovery, TVolumeItem* folder,
                                     ISystemImageList* imageList)
    : recovery_(recovery), folder_(folder), imageList_(imageList) {
    if (folder_ != nullptr) {
        // getRowCount and rowItem never load, so without this an unread folder would show no rows.
        loadFolder(folder_, recovery_);
    }
}

TVolumeItem* TVolumeTableModel::rowItem(int row) const {
    if (folder_ == nullptr || row < 0) {
        return nullptr;
    }
    // Here the index counts files too, unlike in the tree; a row past the end gives null.
    return folder_->getChild(static_cast<uint32_t>(row), true);
}

int TVolumeTableModel::getRowCount() {
    return folder_ != nullptr ? static_cast<int>(folder_->getChildCount(true)) : 0;
}

void TVolumeTableModel::getCellText(int row, int column, std::string& text) {
    text.clear();
    TVolumeItem* item = rowItem(row);
    if (item == nullptr) {
        return;
    }
    // Column 0 has no case and, like an unknown column, leaves the text empty.
    switch (column) {
        case 1:
            text = item->getName();
            break;
        case 2:
            // The skip mark wins over the kind of item, so a skipped folder reads "skip" and not
            // "Folder".
            if (item->hasStatus(SKIPFOREACH)) {
                text = translated(recovery_, "skip");
            } else if (item->isContainer()) {
                text = translated(recovery_, "Folder");
            } else if (!item->getMimeType().empty()) {
                text = item->getMimeType();
            } else {
                text = translated(recovery_, "File");
            }
            break;
        case 3:
            if (!item->isContainer()) {
                // A negative size from a damaged medium shows as nothing
                // rather than as a negative count; no size overflows here.
                const int64_t size = item->getSize();
                // Rounds up to whole units: 1 byte gives 1, 1024 give 1 and 1025 give 2.
                const uint64_t kib = size > 0 ? (static_cast<uint64_t>(size) + 1023) / 1024 : 0;
                text = std::to_string(kib) + " KB";
            }
            break;
        case 4:
            if (item->getDateModified() == 0) {
                text = translated(recovery_, "NotAvailable");
            } else {
                text = UnixTimeToText(item->getDateModified());
            }
            break;
        case 5:
            text = std::to_string(item->getID());
            break;
        case 6: {
            // Class texts are optional in the language files: a class
            // without one shows its own name.
            const std::string className = item->ClassName();
            const std::string key = kClassKeyPrefix + className;
            text = tr(key);
            // A result that still starts with the prefix is taken to mean no text was found:
            // "class_Foo" coming back unchanged shows as "Foo".
            if (text.rfind(kClassKeyPrefix, 0) == 0) {
                text = className;
            }
            break;
        }
        default:
            break;
    }
}

void TVolumeTableModel::getColumnTitle(int column, std::string& text) {
    // The range check must come before the array access; other columns get an empty title.
    text = column >= 0 && column < ColumnCount ? kColumnTitles[column] : "";
}

int TVolumeTableModel::getImageIndex(int row) {
    TVolumeItem* item = rowItem(row);
    if (item == nullptr) {
        return volumeimages::None;
    }
    const bool folder = item->isContainer();
    // Deleted is tested before lost, and both before system icons, so an item that is both shows
    // as deleted and keeps its status image.
    if (item->isDeleted()) {
        return folder ? volumeimages::DeletedFolder : volumeimages::DeletedFile;
    }
    if (item->isLost()) {
        return folder ? volumeimages::LostFolder : volumeimages::LostFile;
    }
    if (folder) {
        return volumeimages::Folder;
    }
    if (imageList_ != nullptr && imageList_->systemIconsEnabled()) {
        const int icon = imageList_->getIconIndex(item->getName());
        // A negative index means no icon and falls through to the plain file image; icon 7 becomes
        // 57, clear of the fixed images below 50.
        if (icon >= 0) {
            return volumeimages::SystemIconBase + icon;
        }
    }
    return volumeimages::File;
}

TBaseObject* TVolumeTableModel::getRowObject(int row) {
    return rowItem(row);
}

}  // namespace kv

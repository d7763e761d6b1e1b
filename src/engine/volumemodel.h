// The result models over the engine's item tree: the tree of folders (the
// engine's root, the volumes found, their folders) and the table of one
// folder's children. Both load a folder's entries when a view first asks for
// them and keep them in the sort order of the folder's volume; they cache
// nothing themselves and read the live tree on every call, on the main
// thread (or under the main window's lock with a use count on the tree).
#pragma once

#include <string>

#include "engine/models.h"

namespace kv {

class TRecovery;
class TVolumeItem;

// Image indexes into the views' image list.
namespace volumeimages {
constexpr int None = 0;
constexpr int Folder = 1;
constexpr int FolderOpen = 2;
constexpr int File = 3;
constexpr int DeletedFile = 5;
constexpr int DeletedFolderOpen = 7;
constexpr int DeletedFolder = 8;
constexpr int SearchResults = 15;
constexpr int LostFile = 16;
constexpr int LostFolderOpen = 17;
constexpr int LostFolder = 18;
// A system icon n of the system image list is shown as SystemIconBase + n.
constexpr int SystemIconBase = 50;
}  // namespace volumeimages

// Folders only: files appear in the table. A node's text is its name and the
// number of all its children ("Photos (12)").
class TVolumeTreeModel : public TTreeModelInterface {
public:
    // The engine stays its owner's.
    explicit TVolumeTreeModel(TRecovery* recovery) : recovery_(recovery) {}

    TBaseObject* getRoot() override;
    bool isLeaf(TBaseObject* node) override;
    void getText(TBaseObject* node, std::string& text) override;
    int getChildCount(TBaseObject* node) override;
    TBaseObject* getChild(TBaseObject* node, int index) override;
    int getNodeTag(TBaseObject* node) override;
    int getImageIndex(TBaseObject* node, bool expanded) override;

private:
    TRecovery* recovery_;
};

// All children of one folder, in the folder's order, in seven columns:
// "Marked", "Name", "Type", "Size", "Date Modified", "ID", "Filesystem".
class TVolumeTableModel : public TTableModelInterface {
public:
    static constexpr int ColumnCount = 7;

    // None of the three is owned; folder and imageList may be nil. A folder
    // is loaded and sorted here.
    TVolumeTableModel(TRecovery* recovery, TVolumeItem* folder, ISystemImageList* imageList);

    TVolumeItem* getFolder() const { return folder_; }

    int getRowCount() override;
    int getColumnCount() override { return ColumnCount; }
    void getCellText(int row, int column, std::string& text) override;
    void getColumnTitle(int column, std::string& text) override;
    int getImageIndex(int row) override;
    TBaseObject* getRowObject(int row) override;

private:
    TVolumeItem* rowItem(int row) const;

    TRecovery* recovery_;
    TVolumeItem* folder_;
    ISystemImageList* imageList_;
};

}  // namespace kv

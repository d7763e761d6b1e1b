// The abstract models that the views read the engine's results through: a
// tree of opaque nodes (shared with the disk manager, which lives below the
// engine) and a table of rows and columns. Nodes and row objects are the
// program's own objects; the models know nothing of the toolkit that shows
// them, so the engine builds and tests them without a display. The user
// interface adapts them to its own view models.
#pragma once

#include <string>

#include "disks/treemodelinterface.h"
#include "foundation/common.h"

namespace kv {

class TTableModelInterface {
public:
    virtual ~TTableModelInterface() = default;

    virtual int getRowCount() = 0;
    virtual int getColumnCount() = 0;
    virtual void getCellText(int row, int column, std::string& text) = 0;
    virtual void getColumnTitle(int column, std::string& text) = 0;
    virtual int getImageIndex(int row) = 0;
    // The object shown in the row, or nil.
    virtual TBaseObject* getRowObject(int row) = 0;
};

// What a table model needs of the views' list of system file-type icons.
class ISystemImageList {
public:
    virtual ~ISystemImageList() = default;

    // Whether system icons are shown at all.
    virtual bool systemIconsEnabled() const = 0;
    // The icon for the extension of the file name, or -1 when there is none.
    virtual int getIconIndex(const std::string& fileName) = 0;
};

}  // namespace kv

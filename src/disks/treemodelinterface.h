// The abstract tree model that views and the log read trees through: a tree
// of opaque nodes. It lives here, below the engine, because the disk manager
// logs its disk tree through it and the engine links against the disks
// library; the engine's result models implement the same interface.
#pragma once

#include <string>

#include "foundation/common.h"
#include "foundation/logging.h"

namespace kv {

class TTreeModelInterface {
public:
    virtual ~TTreeModelInterface() = default;

    virtual TBaseObject* getRoot() = 0;
    virtual bool isLeaf(TBaseObject* node) = 0;
    virtual void getText(TBaseObject* node, std::string& text) = 0;
    virtual int getChildCount(TBaseObject* node) = 0;
    virtual TBaseObject* getChild(TBaseObject* node, int index) = 0;
    virtual int getNodeTag(TBaseObject* node) = 0;
    virtual int getImageIndex(TBaseObject* node, bool expanded) = 0;
};

// Writes the tree to the global log at the given level: a separator line,
// every node as "+-[path]- text" indented two blanks per level (children of
// nodes below maxDepth only), a closing separator. Nothing without a root.
void dumpTreeModel(TTreeModelInterface& model, int maxDepth, TLogLevel level);

}  // namespace kv

/*
 * Logs a tree depth first, each node before its children, by asking the model for text and
 * children. A node's path grows by its child index: the second child of the root is "0.1", and
 * that node's first child "0.1.0".
 */
#include "disks/treemodelinterface.h"

#include "foundation/format.h"

namespace kv {

namespace {

void dumpNode(TTreeModelInterface& model, TBaseObject* node, const std::string& path, int depth,
              int maxDepth, TLogLevel level) {
    std::string text;
    model.getText(node, text);
    globalLogger().LogFmt(level, "%s+-[%s]- %s", std::string(2 * static_cast<size_t>(depth), ' '),
                          path, text);
    // The node itself is already logged, so a maxDepth of 0 still shows the root. The model is not
    // asked for children beyond the limit.
    if (depth >= maxDepth) {
        return;
    }
    const int count = model.getChildCount(node);
    for (int i = 0; i < count; ++i) {
        dumpNode(model, model.getChild(node, i), Format("%s.%d", path, i), depth + 1, maxDepth,
                 level);
    }
}

}  // namespace

void dumpTreeModel(TTreeModelInterface& model, int maxDepth, TLogLevel level) {
    TBaseObject* root = model.getRoot();
    if (!root) {
        return;
    }
    globalLogger().LogFmt(level, "-----------tree model dump-----------");
    dumpNode(model, root, "0", 0, maxDepth, level);
    globalLogger().LogFmt(level, "-------------------------------------");
}

}  // namespace kv

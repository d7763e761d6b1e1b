// The header of the tree list: a header whose sections are painted with a
// two-part vertical gradient and a grey frame. Besides painting it tells its
// user when a section is being dragged to a new width (track) and when a
// width change is complete (resize).
#pragma once

#include <QHeaderView>
#include <functional>
#include <vector>

namespace kv {

class TGradientHeaderControl : public QHeaderView {
    Q_OBJECT
public:
    using TSectionEvent = std::function<void(TGradientHeaderControl* sender, int section)>;

    explicit TGradientHeaderControl(QWidget* parent = nullptr);

    // While the user drags a separator, for every new width.
    TSectionEvent OnSectionTrack;
    // After a width change: the end of a drag, or a width set by code.
    TSectionEvent OnSectionResize;

protected:
    void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void paintGradientSection(QPainter& painter, const QRect& rect, int logicalIndex) const;
    void sectionWidthChanged(int logicalIndex, int oldSize, int newSize);

    bool fMouseDown = false;
    // Sections tracked during the current drag; reported as resized at its end.
    std::vector<int> fTracked;
};

}  // namespace kv

// The legend under the disk block map: the six block kinds, each a swatch
// in its map colour followed by its translated name. Wider than tall, the
// kinds stand in rows (one row on the diagnostics page); otherwise they are
// stacked in columns. Kinds that do not fit the control are left out.
#pragma once

#include <QWidget>

namespace kv {

class TgraphmapLegend : public QWidget {
    Q_OBJECT
public:
    explicit TgraphmapLegend(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace kv

// Where a window opens: wholly on its screen, so that its menus and buttons
// can be reached on a small one (1024x768), centred where it can be.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

class QWidget;

namespace kv {

// The frame a window of the given frame size takes when centred on the
// point within the available area: no larger than the area, no smaller than
// the least frame the window can take (where that still fits), moved as
// little as needed to lie wholly inside it.
QRect FittedFrame(QSize frame, QSize leastFrame, QPoint centre, const QRect& available);

// Sizes and moves a top-level window so that its frame is centred on the
// point and lies wholly on the screen that holds the point (the available
// area, without panels).
void PlaceOnScreen(QWidget& window, QPoint centre);

}  // namespace kv

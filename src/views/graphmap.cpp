#include "views/graphmap.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <limits>

#include "disks/disks.h"
#include "foundation/lang.h"

namespace kv {

namespace {

// Partition positions come from tables read off the medium and may lie far
// outside the disk. Their pixels are clamped well inside the int range, so
// the label and table-mark arithmetic (+1, +3, +4) cannot overflow either;
// anything this far out is clipped by the painter anyway.
constexpr double MaxPixel = 1 << 28;

// Fills as the drawing code gives them: right and bottom lie just outside,
// and an empty or inverted rectangle fills nothing.
void fillArea(QPainter& painter, int left, int top, int right, int bottom, TColor color,
              const QPalette& palette) {
    if (right > left && bottom > top) {
        painter.fillRect(QRect(left, top, right - left, bottom - top), toQColor(color, palette));
    }
}

// A one-pixel outline on the border pixels of the same area.
void frameArea(QPainter& painter, int left, int top, int right, int bottom, TColor color,
               const QPalette& palette) {
    if (right <= left || bottom <= top) {
        return;
    }
    fillArea(painter, left, top, right, top + 1, color, palette);
    fillArea(painter, left, bottom - 1, right, bottom, color, palette);
    fillArea(painter, left, top, left + 1, bottom, color, palette);
    fillArea(painter, right - 1, top, right, bottom, color, palette);
}

// Text with its top-left corner at (x, y), on an opaque background when a
// background colour is given.
void textOut(QPainter& painter, int x, int y, const QString& text, TColor color,
             const TColor* background, const QPalette& palette) {
    const QFontMetrics metrics(painter.font());
    const QRect area(x, y, metrics.horizontalAdvance(text), metrics.height());
    if (background) {
        painter.fillRect(area, toQColor(*background, palette));
    }
    painter.setPen(toQColor(color, palette));
    painter.drawText(area, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text);
}

}  // namespace

TColor BlockKindColor(int32_t kind) {
    return kind >= 0 && kind < DiskBlockKindCount ? BlockKindColors[kind]
                                                  : BlockKindColors[dbkUnknown];
}

// ---- TgraphmapItem ----------------------------------------------------------

void TgraphmapItem::incCount(int32_t kind) {
    if (kind >= 0 && kind < DiskBlockKindCount) {
        ++counts_[kind];
    }
}

TDiskBlockKind TgraphmapItem::getDominantKind() const {
    int32_t best = dbkUnknown;
    uint32_t bestCount = 0;
    for (int32_t kind = 0; kind < DiskBlockKindCount; ++kind) {
        if (counts_[kind] > bestCount) {
            best = kind;
            bestCount = counts_[kind];
        }
    }
    return static_cast<TDiskBlockKind>(best);
}

TColor TgraphmapItem::getColor() const {
    for (TDiskBlockKind kind : {dbkBad, dbkPartitionTable, dbkMetadata}) {
        if (counts_[kind] > 0) {
            return BlockKindColors[kind];
        }
    }
    return BlockKindColors[getDominantKind()];
}

// ---- Tgraphmap: layout and counting -----------------------------------------

Tgraphmap::Tgraphmap(QWidget* parent) : QWidget(parent) {
    setMouseTracking(true);
    setFocusPolicy(Qt::ClickFocus);
}

// The cells go with their array; hotItem and selectedItem only point.
Tgraphmap::~Tgraphmap() = default;

void Tgraphmap::setDisk(TDisk* disk) {
    disk_ = disk;
    const uint64_t count = disk ? disk->getBlockCount() : 0;
    setBlockCount(static_cast<int64_t>(
        std::min<uint64_t>(count, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))));
}

void Tgraphmap::setBlockCount(int64_t count) {
    blockCount_ = count;
    blocksPerItem_ = 0;
    recalcLayout();
}

void Tgraphmap::recalcLayout() {
    clearItems();
    items_.clear();
    itemCount_ = 0;
    layoutInvalid_ = true;
    blocksPerItem_ = 0;
    // A negative count (a disk that claims more than 2^63 blocks is already
    // clamped) has no layout either.
    if (cellWidth_ <= 0 || cellHeight_ <= 0 || blockCount_ <= 0) {
        return;
    }
    const int available = std::max(width() - 2 * margin_, cellWidth_);
    const int64_t columns = available / cellWidth_;
    // Rounding up without forming blockCount + columns - 1, which could
    // overflow for a count near 2^63.
    blocksPerItem_ = std::max<int64_t>(1, blockCount_ / columns + (blockCount_ % columns != 0));
    const int64_t cells =
        blockCount_ / blocksPerItem_ + (blockCount_ % blocksPerItem_ != 0 ? 1 : 0);
    // At most one cell per column, so the count fits 32 bits.
    itemCount_ = static_cast<int32_t>(std::max<int64_t>(1, cells));
    // Rounded down: a last, partly filled cell may lie one cell right of the
    // band.
    mapWidth_ = static_cast<int32_t>(blockCount_ / blocksPerItem_) * cellWidth_;
    items_.resize(static_cast<size_t>(itemCount_));
    layoutInvalid_ = false;
}

void Tgraphmap::clearItems() {
    // The pointer fields must never reach a freed cell, nor make a cell
    // created later count as hot or selected.
    hotItem_ = nullptr;
    selectedItem_ = nullptr;
    for (auto& item : items_) {
        item.reset();
    }
}

void Tgraphmap::addBlockInfo(TDiskBlockKind kind, int64_t block) {
    // A negative block is refused before the division, which rounds towards
    // zero and would put blocks -1 .. -(blocksPerItem - 1) into cell 0.
    if (blocksPerItem_ <= 0 || block < 0) {
        return;
    }
    const int64_t index = block / blocksPerItem_;
    if (index >= static_cast<int64_t>(items_.size())) {
        return;
    }
    auto& slot = items_[static_cast<size_t>(index)];
    if (!slot) {
        slot = std::make_unique<TgraphmapItem>();
    }
    slot->incCount(kind);
}

TgraphmapItem* Tgraphmap::getItem(int64_t index) const {
    if (index < 0 || index >= static_cast<int64_t>(items_.size())) {
        return nullptr;
    }
    return items_[static_cast<size_t>(index)].get();
}

int32_t Tgraphmap::getItemIndexAt(int x, int /*y*/) const {
    if (layoutInvalid_) {
        return -1;
    }
    return (x - margin_) / cellWidth_;
}

// ---- Tgraphmap: painting ----------------------------------------------------

Tgraphmap::TBand Tgraphmap::bandGeometry() const {
    const int h = height();
    TBand band;
    band.left = margin_;
    band.right = margin_ + mapWidth_ - 1;
    band.top = std::max(0, h / 2 - bandHeight_ / 2 + verticalOffset_);
    band.bottom = std::min(h - 1, h / 2 + bandHeight_ / 2 + verticalOffset_ - 1);
    return band;
}

int Tgraphmap::blockX(double block) const {
    // Rounded to the nearest pixel, halves to even (the default rounding
    // mode); only called with at least two blocks.
    const double scaled = std::nearbyint(block * mapWidth_ / static_cast<double>(blockCount_ - 1));
    // fmin/fmax also turn a NaN into a bound, so the conversion is always
    // defined.
    return margin_ + static_cast<int>(std::fmax(std::fmin(scaled, MaxPixel), -MaxPixel));
}

void Tgraphmap::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    const QPalette& colours = palette();
    fillArea(painter, 0, 0, width(), height(), clSilver, colours);
    if (layoutInvalid_) {
        return;
    }
    const TBand band = bandGeometry();
    fillArea(painter, band.left, band.top, band.right, band.bottom, clSilver, colours);
    frameArea(painter, band.left - 4, band.top - 4, band.right + 4, band.bottom + 4, clBlack,
              colours);
    // Without a disk (only a block count was set) there is nothing to name.
    if (disk_) {
        if (disk_->isWholePhysicalDisk()) {
            paintPhysicalDisk(painter, band);
        } else {
            paintVolume(painter, band);
        }
    }
    paintCells(painter);
}

void Tgraphmap::paintPhysicalDisk(QPainter& painter, const TBand& band) {
    const TColor window = clWindow;
    const QString caption =
        QString::fromStdString(trFmt("diskdiag_physicalDisk", disk_->getName()));
    textOut(painter, band.left + 4, band.top - 20, caption, clBlack, &window, palette());
    // The partition scale divides by the block count less one: a disk of one
    // block has no partition positions, so its partitions are not drawn.
    if (blockCount_ >= 2) {
        paintPartitions(painter, band);
    }
}

void Tgraphmap::paintPartitions(QPainter& painter, const TBand& band) {
    const QPalette& colours = palette();
    const QFontMetrics metrics(painter.font());
    bool tableMarked = false;
    for (int i = 0; i < disk_->getPartitionCount(); ++i) {
        const auto* partition = dynamic_cast<const TPartition*>(disk_->getPartition(i));
        if (!partition) {
            continue;
        }
        const int x1 = blockX(static_cast<double>(partition->firstBlock));
        const int x2 = blockX(static_cast<double>(partition->lastBlock)) + 1;
        fillField(painter, x1, x2, band);
        QString label = QString::number(i) + ": " + QString::fromStdString(partition->getName());
        if (metrics.horizontalAdvance(label) > x2 - x1 + 4) {
            label = QString::number(i);
            if (metrics.horizontalAdvance(label) > x2 - x1 + 4) {
                label.clear();
            }
        }
        // The label stands on the partition's own fill.
        textOut(painter, x1 + 4, band.top + 4, label, clWhite, nullptr, colours);
        frameArea(painter, x1, band.top, x2, band.bottom, clBlack, colours);
        if (!tableMarked) {
            // Only the first partition's table is marked, at least four
            // pixels wide; later partitions may cover it.
            tableMarked = true;
            const double table = static_cast<double>(partition->partitionTableBlock);
            const int p1 = blockX(table);
            const int p2 = std::max(p1 + 3, blockX(table + 1)) + 1;
            fillArea(painter, p1, band.top, p2, band.bottom, BlockKindColors[dbkPartitionTable],
                     colours);
        }
    }
}

void Tgraphmap::paintVolume(QPainter& painter, const TBand& band) {
    const QPalette& colours = palette();
    const TColor window = clWindow;
    fillField(painter, band.left, band.right, band);
    const QString caption =
        QString::fromStdString(trFmt("diskdiag_logicalvolume", disk_->getName()));
    textOut(painter, band.left + 4, band.top - 20, caption, clBlack, &window, colours);
    frameArea(painter, band.left, band.top, band.right, band.bottom, clBlack, colours);
}

void Tgraphmap::fillField(QPainter& painter, int left, int right, const TBand& band) const {
    // The field is grey only where no block beneath it was read yet: over a
    // read cell it takes the cell's colour from the band's top to its bottom,
    // so a whole scan leaves no column looking unread. Runs of one colour are
    // filled at once.
    const QPalette& colours = palette();
    const int cellsEnd = margin_ + static_cast<int>(items_.size()) * cellWidth_;
    int x = std::max(left, 0);
    const int end = std::min(right, std::max(width(), 0));
    while (x < end) {
        const TColor color = fieldColorAt(x, cellsEnd);
        int runEnd = x + 1;
        while (runEnd < end && fieldColorAt(runEnd, cellsEnd) == color) {
            ++runEnd;
        }
        fillArea(painter, x, band.top, runEnd, band.bottom, color, colours);
        x = runEnd;
    }
}

TColor Tgraphmap::fieldColorAt(int x, int cellsEnd) const {
    if (x < margin_ || x >= cellsEnd) {
        return UnreadColor;
    }
    const TgraphmapItem* item = items_[static_cast<size_t>((x - margin_) / cellWidth_)].get();
    return item != nullptr ? item->getColor() : UnreadColor;
}

void Tgraphmap::paintCells(QPainter& painter) {
    const QPalette& colours = palette();
    const int top = std::max(0, height() / 2 - cellHeight_ / 2 + verticalOffset_);
    const int bottom = top + cellHeight_ - 1;
    for (size_t i = 0; i < items_.size(); ++i) {
        const TgraphmapItem* item = items_[i].get();
        if (!item) {
            continue;
        }
        const int left = margin_ + static_cast<int>(i) * cellWidth_;
        const int right = left + cellWidth_;
        fillArea(painter, left, top, right, bottom, item->getColor(), colours);
        if (item == selectedItem_) {
            frameArea(painter, left, top, right, bottom, item == hotItem_ ? clYellow : clWhite,
                      colours);
        }
    }
}

// ---- Tgraphmap: pointer -----------------------------------------------------

TgraphmapItem* Tgraphmap::itemUnder(const QPoint& point) const {
    return getItem(getItemIndexAt(point.x(), point.y()));
}

void Tgraphmap::setTracked(TgraphmapItem*& field, TgraphmapItem* item) {
    if (item == field) {
        return;
    }
    field = item;
    update();
    if (OnChange) {
        OnChange(this);
    }
}

void Tgraphmap::mousePressEvent(QMouseEvent* event) {
    // Focus comes with the click (ClickFocus). A press outside every filled
    // cell clears the selection.
    setTracked(selectedItem_, itemUnder(event->position().toPoint()));
}

void Tgraphmap::mouseMoveEvent(QMouseEvent* event) {
    setTracked(hotItem_, itemUnder(event->position().toPoint()));
}

void Tgraphmap::leaveEvent(QEvent* event) {
    if (hotItem_) {
        setTracked(hotItem_, nullptr);
    }
    QWidget::leaveEvent(event);
}

}  // namespace kv

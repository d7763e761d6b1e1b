// The disk block map of the diagnostics page: the disk as one horizontal
// band whose blocks are grouped into equal runs, one run per pixel column.
// Each column is coloured by the kinds of blocks the surface scan reported
// into it; behind the columns the band shows the disk's partitions (or, for
// a mounted volume, one field with its name). The map only counts what it is
// told and never reads the disk. Main thread only.
#pragma once

#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/recoverydiags.h"
#include "foundation_gui/drawhelpers.h"

namespace kv {

class TDisk;

// The colour of each block kind, by its ordinal ($BBGGRR).
inline constexpr std::array<TColor, DiskBlockKindCount> BlockKindColors = {
    clMaroon,  // unknown
    clGreen,   // used
    clBlue,    // file-system metadata
    clBlack,   // free
    clRed,     // bad
    clNavy,    // partition table
};

// The band's colour where no block was read yet: the kinds' colours tell
// only what the scan found.
inline constexpr TColor UnreadColor = clGray;

// The colour of a kind; that of unknown for a value outside the kinds.
TColor BlockKindColor(int32_t kind);

// One cell of the map: how many blocks of each kind were reported into it.
class TgraphmapItem {
public:
    // A kind outside the six is ignored.
    void incCount(int32_t kind);
    // The kind with the largest counter; on a tie the lower ordinal wins, and
    // a cell without counts is unknown.
    TDiskBlockKind getDominantKind() const;
    // Bad before partition table before file-system metadata before the
    // dominant kind: one bad block colours its whole cell.
    TColor getColor() const;

    const std::array<uint32_t, DiskBlockKindCount>& counts() const { return counts_; }

private:
    std::array<uint32_t, DiskBlockKindCount> counts_{};
};

class Tgraphmap : public QWidget {
    Q_OBJECT
public:
    using TNotifyEvent = std::function<void(Tgraphmap* sender)>;

    explicit Tgraphmap(QWidget* parent = nullptr);
    ~Tgraphmap() override;

    // Shows the disk (not owned; it must outlive the map or be replaced
    // first) and lays the map out for its block count.
    void setDisk(TDisk* disk);
    // Lays the map out for the count at the control's current width; all
    // counts are dropped.
    void setBlockCount(int64_t count);
    void recalcLayout();
    // Frees every cell but keeps the layout, so a scan can start over.
    void clearItems();
    // Counts one reported block. Dropped without a layout, and for a block
    // that is negative or lies beyond the last cell. The map does not
    // repaint itself: its owner does after each burst.
    void addBlockInfo(TDiskBlockKind kind, int64_t block);
    // The cell at the index; none for an empty slot or an index outside.
    TgraphmapItem* getItem(int64_t index) const;
    // The cell index under a client point (y does not matter); -1 without
    // a layout. A point left of the band answers an index getItem refuses.
    int32_t getItemIndexAt(int x, int y) const;

    TDisk* disk() const { return disk_; }
    int32_t itemCount() const { return itemCount_; }
    int32_t mapWidth() const { return mapWidth_; }
    int32_t margin() const { return margin_; }
    int32_t cellWidth() const { return cellWidth_; }
    int32_t cellHeight() const { return cellHeight_; }
    int32_t verticalOffset() const { return verticalOffset_; }
    int32_t bandHeight() const { return bandHeight_; }
    // Blocks per cell; 0 while there is no layout. The page shows it as the
    // map's block size. 64-bit: a disk of more than 2^31 blocks per pixel
    // column exists (or a disk image claims it).
    int64_t blocksPerItem() const { return blocksPerItem_; }
    int64_t blockCount() const { return blockCount_; }
    bool layoutInvalid() const { return layoutInvalid_; }
    // The cell under the pointer and the cell last clicked; they never
    // outlive the cells (a clear or a new layout drops them).
    TgraphmapItem* hotItem() const { return hotItem_; }
    TgraphmapItem* selectedItem() const { return selectedItem_; }

    // Fired when hotItem or selectedItem changes under the pointer.
    TNotifyEvent OnChange;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    struct TBand {
        int left;
        int top;
        int right;
        int bottom;
    };

    TBand bandGeometry() const;
    void paintPhysicalDisk(QPainter& painter, const TBand& band);
    void paintPartitions(QPainter& painter, const TBand& band);
    void paintVolume(QPainter& painter, const TBand& band);
    void paintCells(QPainter& painter);
    // A partition's or a volume's field over the band's height between two
    // pixel columns: each column in the colour of the cell it shows, or
    // "not read yet" where that cell has no reports.
    void fillField(QPainter& painter, int left, int right, const TBand& band) const;
    TColor fieldColorAt(int x, int cellsEnd) const;
    // The pixel column of a block on the partition scale.
    int blockX(double block) const;
    TgraphmapItem* itemUnder(const QPoint& point) const;
    void setTracked(TgraphmapItem*& field, TgraphmapItem* item);

    TDisk* disk_ = nullptr;
    std::vector<std::unique_ptr<TgraphmapItem>> items_;
    TgraphmapItem* hotItem_ = nullptr;
    TgraphmapItem* selectedItem_ = nullptr;
    int32_t itemCount_ = 0;
    int32_t mapWidth_ = 0;
    int32_t margin_ = 10;
    int32_t cellWidth_ = 1;
    int32_t cellHeight_ = 40;
    int32_t verticalOffset_ = 6;
    int32_t bandHeight_ = 80;
    int64_t blocksPerItem_ = 0;
    int64_t blockCount_ = 0;
    bool layoutInvalid_ = true;
};

}  // namespace kv

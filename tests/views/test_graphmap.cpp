// The disk block map and its legend: layout arithmetic, counting and its
// refusals, cell colours, the painted band with partitions from hostile
// tables, pointer outlines, and the legend's rows.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QMouseEvent>
#include <QPixmap>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "disks/disks.h"
#include "foundation_gui/drawhelpers.h"
#include "support/zerodisk.h"
#include "views/graphmap.h"
#include "views/graphmaplegend.h"

namespace kv {
namespace {

constexpr int64_t Int64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t TwoTo62 = int64_t{1} << 62;

TColor pixel(const QImage& image, int x, int y) {
    return fromQColor(image.pixelColor(x, y));
}

QImage render(QWidget& widget) {
    return widget.grab().toImage();
}

// ---- Layout and counting ----------------------------------------------------

struct LayoutCase {
    int width;
    int64_t blocks;
    int64_t blocksPerItem;
    int32_t itemCount;
    int32_t mapWidth;
};

TEST(GraphMapLayout, CellsFollowBlockCountAndWidth) {
    // 700 pixels less two margins of 10 give 680 columns.
    const std::vector<LayoutCase> cases = {
        {700, 1000, 2, 500, 500},
        {700, 1001, 2, 501, 500},  // the last, half-filled cell lies past the band
        {700, 680, 1, 680, 680},
        {700, 681, 2, 341, 340},
        {700, 300, 1, 300, 300},  // fewer blocks than columns: one cell per block
        {700, 1, 1, 1, 1},
        // Narrower than the margins: one column still.
        {15, 1000, 1000, 1, 1},
        // Near 2^63 the rounding up must not overflow.
        {700, Int64Max, Int64Max / 680 + 1, 680, 679},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " px, " + std::to_string(c.blocks) + " blocks");
        Tgraphmap map;
        map.resize(c.width, 200);
        map.setBlockCount(c.blocks);
        EXPECT_FALSE(map.layoutInvalid());
        EXPECT_EQ(map.blocksPerItem(), c.blocksPerItem);
        EXPECT_EQ(map.itemCount(), c.itemCount);
        EXPECT_EQ(map.mapWidth(), c.mapWidth);
        // Every slot can be filled, and the last block lands in the last one.
        map.addBlockInfo(dbkUsed, c.blocks - 1);
        EXPECT_NE(map.getItem(c.itemCount - 1), nullptr);
        EXPECT_EQ(map.getItem(c.itemCount), nullptr);
    }
}

TEST(GraphMapLayout, NoBlocksNoLayout) {
    for (int64_t blocks : {int64_t{0}, int64_t{-5}}) {
        Tgraphmap map;
        map.resize(700, 200);
        map.setBlockCount(1000);
        map.setBlockCount(blocks);
        EXPECT_TRUE(map.layoutInvalid());
        EXPECT_EQ(map.blocksPerItem(), 0);
        EXPECT_EQ(map.getItemIndexAt(100, 100), -1);
        map.addBlockInfo(dbkUsed, 0);
        EXPECT_EQ(map.getItem(0), nullptr);
        // Nothing but the control's silver.
        const QImage image = render(map);
        for (QPoint p : {QPoint(0, 0), QPoint(10, 100), QPoint(300, 100), QPoint(699, 199)}) {
            EXPECT_EQ(pixel(image, p.x(), p.y()), clSilver);
        }
    }
}

TEST(GraphMapCounting, ReportsOutsideTheCellsAreDropped) {
    Tgraphmap map;
    map.resize(700, 200);
    map.setBlockCount(1001);  // 2 blocks per cell, 501 cells
    for (int64_t block :
         {int64_t{-1}, int64_t{-2}, std::numeric_limits<int64_t>::min(), int64_t{1002}, Int64Max}) {
        map.addBlockInfo(dbkBad, block);
    }
    for (int32_t i = 0; i < map.itemCount(); ++i) {
        EXPECT_EQ(map.getItem(i), nullptr) << "cell " << i;
    }
    map.addBlockInfo(dbkUsed, 0);
    map.addBlockInfo(dbkFree, 1);
    map.addBlockInfo(dbkFree, 1000);
    ASSERT_NE(map.getItem(0), nullptr);
    EXPECT_EQ(map.getItem(0)->counts()[dbkUsed], 1u);
    EXPECT_EQ(map.getItem(0)->counts()[dbkFree], 1u);
    EXPECT_EQ(map.getItem(1), nullptr);
    ASSERT_NE(map.getItem(500), nullptr);

    // A clear keeps the layout; a new count drops the cells.
    map.clearItems();
    EXPECT_FALSE(map.layoutInvalid());
    EXPECT_EQ(map.getItem(0), nullptr);
    map.addBlockInfo(dbkUsed, 2);
    EXPECT_NE(map.getItem(1), nullptr);
    map.setBlockCount(1001);
    EXPECT_EQ(map.getItem(1), nullptr);
}

// ---- Cell colours -----------------------------------------------------------

struct ColorCase {
    const char* name;
    std::vector<std::pair<int32_t, int>> reports;  // kind, how many
    TColor color;
};

TEST(GraphMapItem, ColourPrecedenceAndTies) {
    const std::vector<ColorCase> cases = {
        {"tie goes to the lower kind", {{dbkUsed, 3}, {dbkFree, 3}}, clGreen},
        {"tie the other way round", {{dbkFree, 3}, {dbkUsed, 3}}, clGreen},
        {"free outnumbers used", {{dbkUsed, 3}, {dbkFree, 4}}, clBlack},
        {"one metadata block beats 100 free", {{dbkFree, 100}, {dbkMetadata, 1}}, clBlue},
        {"partition table beats metadata", {{dbkMetadata, 9}, {dbkPartitionTable, 1}}, clNavy},
        {"bad beats partition table", {{dbkPartitionTable, 5}, {dbkBad, 1}}, clRed},
        {"unknown blocks only", {{dbkUnknown, 2}}, clMaroon},
        {"a kind outside the six", {{7, 1}, {-1, 1}}, clMaroon},
    };
    for (const ColorCase& c : cases) {
        SCOPED_TRACE(c.name);
        Tgraphmap map;
        map.resize(700, 200);
        map.setBlockCount(10);
        for (auto [kind, n] : c.reports) {
            for (int i = 0; i < n; ++i) {
                map.addBlockInfo(static_cast<TDiskBlockKind>(kind), 3);
            }
        }
        // Even a report of no kind creates its cell.
        const TgraphmapItem* item = map.getItem(3);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->getColor(), c.color);
    }
    TgraphmapItem empty;
    EXPECT_EQ(empty.getDominantKind(), dbkUnknown);
    empty.incCount(6);
    EXPECT_EQ(empty.counts(), (std::array<uint32_t, DiskBlockKindCount>{}));
}

// ---- Painting ---------------------------------------------------------------

// The map at 700 by 200: band rows 66..144 (frame rows 62 and 148), cell
// strip rows 86..124. The partition scale of a 1000-block disk puts block b
// at 10 + round(b * 500 / 999).
constexpr int BandTop = 66;
constexpr int CellRow = 100;
constexpr int LowRow = 140;  // inside the band, below strip and labels

class GraphMapPaint : public ::testing::Test {
protected:
    void SetUp() override { map.resize(700, 200); }

    TPartition* addPartition(kv::TDisk& disk, const std::string& name, int64_t first, int64_t last,
                             int64_t table = 0) {
        auto partition = std::make_unique<TPartition>(name, &disk, first, last);
        TPartition* raw = partition.get();
        raw->partitionTableBlock = table;
        std::unique_ptr<kv::TDisk> owned = std::move(partition);
        EXPECT_TRUE(disk.addPartition(owned));
        return raw;
    }

    Tgraphmap map;
};

TEST_F(GraphMapPaint, PartitionReachingTwoTo62OnSmallDisk) {
    // A hostile table: the first partition claims blocks up to 2^62 on a
    // disk of 1000.
    kvtest::TZeroDisk disk(1000);
    disk.setWholePhysicalDisk(true);
    addPartition(disk, "Part00", 100, TwoTo62, 0);
    map.setDisk(&disk);
    map.addBlockInfo(dbkUsed, 400);  // cell 200
    map.addBlockInfo(dbkBad, 500);   // cell 250
    const QImage image = render(map);

    EXPECT_EQ(pixel(image, 210, CellRow), clGreen);
    EXPECT_EQ(pixel(image, 260, CellRow), clRed);
    // An empty cell shows the partition beneath; the partition runs from
    // x = 60 to past the control's right edge.
    EXPECT_EQ(pixel(image, 300, CellRow), UnreadColor);
    EXPECT_EQ(pixel(image, 300, LowRow), UnreadColor);
    EXPECT_EQ(pixel(image, 699, LowRow), UnreadColor);
    EXPECT_EQ(pixel(image, 60, LowRow), clBlack);  // its left frame
    EXPECT_EQ(pixel(image, 61, LowRow), UnreadColor);
    // The table mark at block 0: x = 10..13, the band's silver after it.
    for (int x = 10; x <= 13; ++x) {
        EXPECT_EQ(pixel(image, x, LowRow), clNavy) << "x " << x;
    }
    EXPECT_EQ(pixel(image, 14, LowRow), clSilver);
    EXPECT_EQ(pixel(image, 40, LowRow), clSilver);
    // The band's frame, four pixels out.
    EXPECT_EQ(pixel(image, 6, LowRow), clBlack);
    EXPECT_EQ(pixel(image, 40, BandTop - 4), clBlack);
}

TEST_F(GraphMapPaint, PartitionsAtTheEndOfAHugeDisk) {
    // A disk of 2^62 + 1 blocks, its partition the second half, the table
    // block at the very end of the 64-bit range.
    kvtest::TZeroDisk disk(static_cast<uint64_t>(TwoTo62) + 1);
    disk.setWholePhysicalDisk(true);
    addPartition(disk, "Part00", TwoTo62 / 2, TwoTo62, Int64Max);
    map.setDisk(&disk);
    const QImage image = render(map);
    const int right = 10 + map.mapWidth();
    EXPECT_EQ(pixel(image, (10 + right) / 2 - 20, LowRow), clSilver);
    EXPECT_EQ(pixel(image, (10 + right) / 2 + 20, LowRow), UnreadColor);
    EXPECT_EQ(pixel(image, right - 1, LowRow), UnreadColor);
}

TEST_F(GraphMapPaint, NothingReadShowsUnreadNotReadWithoutFileSystem) {
    // Before the scan, a partition and a volume are not yet "read, no file
    // system": that colour is for blocks the scan read and found no volume
    // using.
    kvtest::TZeroDisk disk(1000);
    disk.setWholePhysicalDisk(true);
    addPartition(disk, "Part00", 100, 999, 0);
    map.setDisk(&disk);
    QImage image = render(map);
    EXPECT_EQ(pixel(image, 300, CellRow), UnreadColor);
    EXPECT_NE(UnreadColor, BlockKindColor(dbkUnknown));
    map.addBlockInfo(dbkUnknown, 580);  // cell 290
    image = render(map);
    EXPECT_EQ(pixel(image, 300, CellRow), BlockKindColor(dbkUnknown));
    EXPECT_EQ(pixel(image, 320, CellRow), UnreadColor);

    kvtest::TZeroDisk volume(1000);
    volume.setWholePhysicalDisk(false);
    map.setDisk(&volume);
    EXPECT_EQ(pixel(render(map), 300, CellRow), UnreadColor);
}

// The band rows above and below the cell strip, where a partition's or a
// volume's field shows: they follow the cells beneath them, so a whole scan
// leaves nothing "not read yet", and a stopped one only what it did not reach.
TEST_F(GraphMapPaint, BandFollowsTheReadCells) {
    const int bandBottom = BandTop + 78;
    const auto unreadPixels = [&](const QImage& image, int from, int to) {
        int count = 0;
        for (int x = from; x < to; ++x) {
            for (int y = BandTop; y <= bandBottom; ++y) {
                count += pixel(image, x, y) == UnreadColor ? 1 : 0;
            }
        }
        return count;
    };
    kvtest::TZeroDisk disk(1000);
    disk.setWholePhysicalDisk(true);
    addPartition(disk, "Part00", 100, 999, 0);
    kvtest::TZeroDisk volume(1000);
    volume.setWholePhysicalDisk(false);
    for (kv::TDisk* shown : {static_cast<kv::TDisk*>(&disk), static_cast<kv::TDisk*>(&volume)}) {
        SCOPED_TRACE(shown->isWholePhysicalDisk() ? "partition" : "volume");
        map.setDisk(shown);
        // Half read: cells 0..249 (x 10..259); the rest waits.
        for (int64_t block = 0; block < 500; ++block) {
            map.addBlockInfo(block < 300 ? dbkFree : dbkUsed, block);
        }
        QImage image = render(map);
        EXPECT_EQ(unreadPixels(image, 10, 260), 0);
        EXPECT_EQ(pixel(image, 200, BandTop + 1), clGreen);
        EXPECT_EQ(pixel(image, 200, LowRow), clGreen);
        EXPECT_EQ(pixel(image, 120, LowRow), clBlack);
        EXPECT_EQ(pixel(image, 300, BandTop + 1), UnreadColor);
        EXPECT_EQ(pixel(image, 300, LowRow), UnreadColor);
        EXPECT_EQ(pixel(image, 300, CellRow), UnreadColor);

        for (int64_t block = 500; block < 1000; ++block) {
            map.addBlockInfo(dbkUsed, block);
        }
        image = render(map);
        EXPECT_EQ(unreadPixels(image, 0, image.width()), 0);
        EXPECT_EQ(pixel(image, 400, BandTop + 1), clGreen);
        EXPECT_EQ(pixel(image, 400, bandBottom - 1), clGreen);
    }
}

TEST_F(GraphMapPaint, DisksWithoutPartitionScale) {
    // One block: no partition positions exist, the band stays silver.
    kvtest::TZeroDisk one(1);
    one.setWholePhysicalDisk(true);
    addPartition(one, "Part00", 0, 0, 0);
    map.setDisk(&one);
    EXPECT_FALSE(map.layoutInvalid());
    EXPECT_EQ(pixel(render(map), 10, LowRow), clSilver);

    // A mounted volume: one field over the whole band.
    kvtest::TZeroDisk volume(1000);
    volume.setWholePhysicalDisk(false);
    map.setDisk(&volume);
    const QImage image = render(map);
    // Fill 10..508, framed on its border pixels.
    EXPECT_EQ(pixel(image, 11, LowRow), UnreadColor);
    EXPECT_EQ(pixel(image, 507, LowRow), UnreadColor);
    EXPECT_EQ(pixel(image, 10, LowRow), clBlack);
    EXPECT_EQ(pixel(image, 508, LowRow), clBlack);
    EXPECT_EQ(pixel(image, 509, LowRow), clSilver);
}

// White pixels of partition label text between x from and to (exclusive),
// in the label rows.
int whitePixels(const QImage& image, int from, int to, int rows) {
    int count = 0;
    for (int x = from; x < to; ++x) {
        for (int y = BandTop + 4; y < BandTop + 4 + rows; ++y) {
            const QColor c = image.pixelColor(x, y);
            count += c.red() > 200 && c.green() > 200 && c.blue() > 200 ? 1 : 0;
        }
    }
    return count;
}

TEST_F(GraphMapPaint, LabelsFallBackToNumberThenNothing) {
    const QFontMetrics metrics(map.font());
    const int numberWidth = metrics.horizontalAdvance("1");
    const int rows = metrics.height();
    kvtest::TZeroDisk disk(1000);
    disk.setWholePhysicalDisk(true);
    // Block 2p lies at pixel 10 + p on this scale (p < 500).
    addPartition(disk, "Part00", 0, 398, 998);  // x 10..210
    // Room for "1" but not for "1: Part00".
    const int medium = numberWidth + 2;
    addPartition(disk, "Part00", 500, 500 + 2 * medium);
    // Narrower than any digit (the test font's digits are wider than 4).
    ASSERT_GT(numberWidth, 4);
    addPartition(disk, "Part00", 800, 800);
    map.setDisk(&disk);
    const QImage image = render(map);

    // Wide: the name follows the number.
    EXPECT_GT(whitePixels(image, 14 + numberWidth + 4, 210, rows), 0);
    // Medium: the number only.
    EXPECT_GT(whitePixels(image, 264, 264 + numberWidth + 1, rows), 0);
    EXPECT_EQ(whitePixels(image, 264 + numberWidth + 2, 400, rows), 0);
    // Narrow: nothing.
    EXPECT_EQ(whitePixels(image, 410, 699, rows), 0);
}

// ---- Pointer ----------------------------------------------------------------

void mouse(QWidget& widget, QEvent::Type type, int x, int y) {
    const QPoint pos(x, y);
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, pos, widget.mapToGlobal(pos), button,
                      type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                      Qt::NoModifier);
    QApplication::sendEvent(&widget, &event);
}

TEST_F(GraphMapPaint, ClickOutlinesWhiteHoverTurnsItYellow) {
    int changes = 0;
    map.OnChange = [&](Tgraphmap* sender) {
        EXPECT_EQ(sender, &map);
        ++changes;
    };
    map.setBlockCount(1000);
    map.addBlockInfo(dbkUsed, 200);  // cell 100 at x 110
    map.addBlockInfo(dbkFree, 300);  // cell 150 at x 160

    mouse(map, QEvent::MouseButtonPress, 110, CellRow);
    EXPECT_EQ(map.selectedItem(), map.getItem(100));
    EXPECT_EQ(pixel(render(map), 110, CellRow), clWhite);

    mouse(map, QEvent::MouseMove, 110, 20);  // y does not matter
    EXPECT_EQ(map.hotItem(), map.getItem(100));
    EXPECT_EQ(pixel(render(map), 110, CellRow), clYellow);

    // Over another cell: the selection turns white again, the hot cell
    // gets no outline.
    mouse(map, QEvent::MouseMove, 160, CellRow);
    QImage image = render(map);
    EXPECT_EQ(pixel(image, 110, CellRow), clWhite);
    EXPECT_EQ(pixel(image, 160, CellRow), clBlack);
    EXPECT_EQ(changes, 3);

    // Moving within the same cell changes nothing; leaving clears hot.
    mouse(map, QEvent::MouseMove, 160, 10);
    EXPECT_EQ(changes, 3);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&map, &leave);
    EXPECT_EQ(map.hotItem(), nullptr);
    EXPECT_EQ(changes, 4);

    // A press beside every filled cell (also left of the band) clears the
    // selection.
    mouse(map, QEvent::MouseButtonPress, 5, CellRow);
    EXPECT_EQ(map.selectedItem(), nullptr);
    EXPECT_EQ(pixel(render(map), 110, CellRow), clGreen);
}

TEST_F(GraphMapPaint, ClearAndRelayoutForgetHotAndSelected) {
    map.setBlockCount(1000);
    map.addBlockInfo(dbkUsed, 200);
    mouse(map, QEvent::MouseButtonPress, 110, CellRow);
    mouse(map, QEvent::MouseMove, 110, CellRow);
    ASSERT_NE(map.selectedItem(), nullptr);
    ASSERT_NE(map.hotItem(), nullptr);
    map.clearItems();
    EXPECT_EQ(map.selectedItem(), nullptr);
    EXPECT_EQ(map.hotItem(), nullptr);
    // A cell made again in the same slot is neither.
    map.addBlockInfo(dbkUsed, 200);
    EXPECT_EQ(pixel(render(map), 110, CellRow), clGreen);

    mouse(map, QEvent::MouseButtonPress, 110, CellRow);
    mouse(map, QEvent::MouseMove, 110, CellRow);
    map.setBlockCount(500);
    EXPECT_EQ(map.selectedItem(), nullptr);
    EXPECT_EQ(map.hotItem(), nullptr);
}

// ---- Legend -----------------------------------------------------------------

// The swatches met along one pixel row: runs of one colour other than the
// background that are at least as wide as most of a swatch (text strokes
// are far thinner). Answers (x where the run starts, colour).
std::vector<std::pair<int, TColor>> swatchesInRow(const QImage& image, int y, int minWidth) {
    std::vector<std::pair<int, TColor>> found;
    const TColor background = fromQColor(toQColor(clWindow));
    int x = 0;
    while (x < image.width()) {
        const TColor c = pixel(image, x, y);
        int end = x + 1;
        while (end < image.width() && pixel(image, end, y) == c) {
            ++end;
        }
        if (c != background && end - x >= minWidth) {
            found.emplace_back(x, c);
        }
        x = end;
    }
    return found;
}

std::vector<TColor> colours(const std::vector<std::pair<int, TColor>>& runs) {
    std::vector<TColor> out;
    for (const auto& run : runs) {
        out.push_back(run.second);
    }
    return out;
}

TEST(GraphMapLegend, WideAndLowIsOneRow) {
    TgraphmapLegend legend;
    legend.resize(1400, 39);
    const int maxH = QFontMetrics(legend.font()).height();
    const QImage image = render(legend);
    const auto row = swatchesInRow(image, 10 + maxH / 2, maxH - 1);
    // The six kinds, then what the band shows where nothing was read yet.
    std::vector<TColor> expected(BlockKindColors.begin(), BlockKindColors.end());
    expected.push_back(UnreadColor);
    EXPECT_EQ(colours(row), expected);
    ASSERT_FALSE(row.empty());
    EXPECT_EQ(row.front().first, 10);
    EXPECT_EQ(pixel(image, 10, 10), clMaroon);
    EXPECT_EQ(pixel(image, 10 + maxH - 1, 10 + maxH - 1), clMaroon);
    EXPECT_NE(pixel(image, 10, 10 + maxH), clMaroon);
}

TEST(GraphMapLegend, NarrowWrapsAndDropsWhatDoesNotFit) {
    TgraphmapLegend legend;
    const int maxH = QFontMetrics(legend.font()).height();
    // Two rows fit, a third does not.
    legend.resize(400, 2 * maxH + 25);
    const QImage image = render(legend);
    const auto first = swatchesInRow(image, 10 + maxH / 2, maxH - 1);
    const auto second = swatchesInRow(image, 20 + maxH + maxH / 2, maxH - 1);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(first.front().first, 10);
    EXPECT_EQ(second.front().first, 10);
    std::vector<TColor> shown = colours(first);
    for (TColor c : colours(second)) {
        shown.push_back(c);
    }
    ASSERT_LT(shown.size(), BlockKindColors.size());
    EXPECT_EQ(shown,
              std::vector<TColor>(BlockKindColors.begin(), BlockKindColors.begin() + shown.size()));
}

TEST(GraphMapLegend, TallStacksDownwards) {
    TgraphmapLegend legend;
    const int maxH = QFontMetrics(legend.font()).height();
    legend.resize(300, 400);
    const QImage image = render(legend);
    for (int kind = 0; kind < DiskBlockKindCount; ++kind) {
        EXPECT_EQ(pixel(image, 10 + maxH / 2, 10 + kind * (maxH + 10) + maxH / 2),
                  BlockKindColors[kind])
            << "kind " << kind;
    }
}

}  // namespace
}  // namespace kv

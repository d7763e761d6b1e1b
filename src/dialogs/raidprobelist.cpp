#include "dialogs/raidprobelist.h"

#include <algorithm>
#include <cstdlib>

#include "disks/raiddisk.h"
#include "foundation/format.h"

namespace kv {

std::string TCombinationRow::text(int column) const {
    switch (column) {
        case 0:
            return Format("%d", number);
        case 1:
            return order;
        case 2:
            return Format("%d", firstSector);
        case 3:
            return Format("%d", stripeSectors);
        case 4:
            return ParityRotationName(rotation);
        case 5:
            return Format("%.10f", score);
        default:
            return "";
    }
}

std::vector<TCombinationRow> CombinationRows(const TRAIDDisk& disk) {
    std::vector<TCombinationRow> rows;
    for (const auto& combination : disk.combinations()) {
        if (!(combination->score() > 0)) {
            continue;
        }
        const TRAIDParameters& params = combination->params();
        TCombinationRow row;
        row.number = combination->index();
        row.order = params.getDiskOrderStr();
        row.firstSector = params.getFirstSector(0);
        row.stripeSectors = params.stripeSectors();
        row.rotation = params.parityRotation();
        row.score = combination->score();
        row.nearTie = rows.size() < 2 && disk.nearTie();
        rows.push_back(std::move(row));
    }
    return rows;
}

int CompareCombinationRows(const TCombinationRow& a, const TCombinationRow& b, int column,
                           bool descending) {
    int result = 0;
    if (column == 1 || column == 4) {
        const int c = a.text(column).compare(b.text(column));
        result = c < 0 ? -1 : (c > 0 ? 1 : 0);
    } else {
        // The shown texts, as numbers: the score compares as it is shown.
        const double x = std::strtod(a.text(column).c_str(), nullptr);
        const double y = std::strtod(b.text(column).c_str(), nullptr);
        result = x > y ? -1 : (x < y ? 1 : 0);
    }
    return descending ? -result : result;
}

void SortCombinationRows(std::vector<TCombinationRow>& rows, int column, bool descending) {
    if (column < 0) {
        return;
    }
    std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
        return CompareCombinationRows(a, b, column, descending) < 0;
    });
}

}  // namespace kv

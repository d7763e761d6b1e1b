// The layout of the RAID dialog's probe side: the fields that say what to
// try, the Start and Cancel buttons, the progress and the list of probed
// combinations. It is laid out to fit beside the member rows in a dialog of
// the design size and of the minimum width, with every column of the list
// in sight.
#include <QCheckBox>
#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <initializer_list>
#include <string>

#include "dialogs/dialoghelpers.h"
#include "dialogs/raidform.h"
#include "disks/raiddisk.h"
#include "disks/raidtypes.h"
#include "foundation/lang.h"

namespace kv {

namespace {

// Sizes the probe list's columns and the list: each column as wide as its
// caption and the widest text it shows need, never narrower than its
// design width (the order column has none), and the list wide enough for all of them and a scroll
// bar, so that the score, which ranks the rows, is never scrolled out of sight.
void fitCombinationColumns(QTreeWidget& list) {
    static constexpr int kDesignWidths[] = {30, 0, 80, 80, 100, 70};
    // The widest texts: the number of the last combination a probing can
    // make, four members' order (longer orders are cut), a start sector, a
    // stripe size, the longest rotation name, a score with its decimals.
    const QString widest[] = {QString::number(TRAIDDisk::kMaxProbeCombinations),
                              "1-2-3-4",
                              "1088",
                              "512",
                              "backwarddelay",
                              "0.0000000000"};
    const QStyle& style = *list.style();
    // The margins a caption and a cell keep on both sides (no sort mark is
    // shown), and a pixel of room.
    const int padding =
        2 * std::max(style.pixelMetric(QStyle::PM_HeaderMargin, nullptr, list.header()),
                     style.pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &list) + 1) +
        2;
    // Rows near a tie are drawn in bold.
    QFont bold = list.font();
    bold.setBold(true);
    const QFontMetrics cells(bold);
    const QFontMetrics captions(list.header()->font());
    int total = 0;
    for (int i = 0; i < static_cast<int>(std::size(kDesignWidths)); ++i) {
        const int width = std::max(
            {kDesignWidths[i], captions.horizontalAdvance(list.headerItem()->text(i)) + padding,
             cells.horizontalAdvance(widest[i]) + padding});
        list.setColumnWidth(i, width);
        total += width;
    }
    list.setMinimumWidth(total + 2 * list.frameWidth() +
                         style.pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, &list));
}

// The read-only list of probed combinations, one whole row selected at a
// time, its columns sized and its headers clickable for sorting.
QTreeWidget* combinationList(QWidget& parent) {
    auto* list = named(new QTreeWidget(&parent), "ListViewCombinations");
    list->setRootIsDecorated(false);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setHeaderLabels({"#", qs(kv::tr("raid_order")), qs(kv::tr("raid_startsector")),
                           qs(kv::tr("raid_stripesize2")), qs(kv::tr("raid_parityrotation2")),
                           qs(kv::tr("raid_score"))});
    fitCombinationColumns(*list);
    list->header()->setSectionsClickable(true);
    return list;
}

// The rotation check boxes stand in rows of this many.
constexpr int kRotationColumns = 4;

// Halves the room a group box keeps above and below its fields: with the
// list of combinations shown, the side is tall for the dialog's design
// height.
void tightenVertically(QLayout& inside) {
    const QMargins m = inside.contentsMargins();
    inside.setContentsMargins(m.left(), m.top() / 2, m.right(), m.bottom() / 2);
}

}  // namespace

QWidget* TRAIDForm::buildProbeSide() {
    PanelProbe = named(new QWidget(this), "PanelProbe");
    auto* layout = new QVBoxLayout(PanelProbe);
    layout->setContentsMargins(0, 0, 0, 0);
    LabelFindParams =
        named(new QLabel(qs(kv::tr("raid_findparams")), PanelProbe), "LabelFindParams");
    LabelFindParams->setStyleSheet("font-weight: bold; font-size: 14pt;");
    LabelScanIntro = named(new QLabel(qs(kv::tr("raid_findabout")), PanelProbe), "LabelScanIntro");
    LabelScanIntro->setWordWrap(true);
    LabelParametersToProbe =
        named(new QLabel(qs(kv::tr("raid_paramsprobe")), PanelProbe), "LabelParametersToProbe");
    EditProbeStartSectors =
        named(new QLineEdit("0 10 63 1024 1088", PanelProbe), "EditProbeStartSectors");
    EditProbeStripeSizes =
        named(new QLineEdit("16 32 64 128 256 512", PanelProbe), "EditProbeStripeSizes");
    static const char* const kBoxNames[] = {
        "CheckBoxProbeParityNone",         "CheckBoxProbeParityForward",
        "CheckBoxProbeParityBackward",     "CheckBoxProbeParityForwardDyn",
        "CheckBoxProbeParityBackwardDyn",  "CheckBoxProbeParityForwardDelay",
        "CheckBoxProbeParityBackwardDelay"};
    // Each probe field in a box captioned with what it holds.
    const auto captioned = [this](const char* name, const char* key, QWidget* field) {
        auto* box = named(new QGroupBox(qs(kv::tr(key)), PanelProbe), name);
        auto* inside = new QVBoxLayout(box);
        tightenVertically(*inside);
        field->setParent(box);
        inside->addWidget(field);
        return box;
    };
    QGroupBox* startSectorsBox =
        captioned("GroupBoxProbeStartSectos", "raid_startsectors", EditProbeStartSectors);
    QGroupBox* stripeSizesBox =
        captioned("GroupBoxProbeStripeSizes", "raid_stripesizes", EditProbeStripeSizes);
    auto* rotationsBox = named(new QGroupBox(qs(kv::tr("raid_parityrotations")), PanelProbe),
                               "GroupBoxParityRotations");
    auto* rotations = new QGridLayout(rotationsBox);
    tightenVertically(*rotations);
    for (int i = 0; i < kParityRotationCount; ++i) {
        probeRotationBoxes[i] =
            named(new QCheckBox(ParityRotationName(static_cast<TParityRotation>(i)), rotationsBox),
                  kBoxNames[i]);
        probeRotationBoxes[i]->setChecked(i != 0);
        rotations->addWidget(probeRotationBoxes[i], i / kRotationColumns, i % kRotationColumns);
    }
    CheckBoxProbeDiskOrder =
        named(new QCheckBox(qs(kv::tr("raid_diskorder")), PanelProbe), "CheckBoxProbeDiskOrder");
    LabelBestResults =
        named(new QLabel(qs(kv::tr("raid_bestresults")), PanelProbe), "LabelBestResults");
    ButtonStartScan =
        named(new QPushButton(qs(kv::tr("raid_startscan")), PanelProbe), "ButtonStartScan");
    ButtonCancelScan =
        named(new QPushButton(qs(kv::tr("raid_cancelscan")), PanelProbe), "ButtonCancelScan");
    LabelProgressStatus =
        named(new QLabel(qs(kv::tr("raid_scanning")), PanelProbe), "LabelProgressStatus");
    ProgressBar1 = named(new QProgressBar(PanelProbe), "ProgressBar1");
    ProgressBar1->setRange(0, 100);
    LabelChooseCombination = named(new QLabel(qs(kv::tr("raid_choosecombination")), PanelProbe),
                                   "LabelChooseCombination");
    LabelChooseCombination->setWordWrap(true);
    LabelProbedCombinations = named(new QLabel(qs(kv::tr("raid_probedcombinations")), PanelProbe),
                                    "LabelProbedCombinations");
    LabelNearTie = named(new QLabel(qs(kv::tr("raid_neartie")), PanelProbe), "LabelNearTie");
    LabelNearTie->setStyleSheet("color: #b35900; font-weight: bold;");
    LabelNearTie->setWordWrap(true);
    ListViewCombinations = combinationList(*PanelProbe);

    for (QWidget* w : std::initializer_list<QWidget*>{
             LabelFindParams, LabelScanIntro, LabelParametersToProbe, startSectorsBox,
             stripeSizesBox, rotationsBox, CheckBoxProbeDiskOrder, LabelBestResults}) {
        layout->addWidget(w);
    }
    // The scan buttons side by side, like the rotations in few rows, so that
    // the side with its list fits the dialog's design height.
    auto* scanButtons = new QHBoxLayout;
    scanButtons->addWidget(ButtonStartScan, 1);
    scanButtons->addWidget(ButtonCancelScan, 1);
    layout->addLayout(scanButtons);
    for (QWidget* w :
         std::initializer_list<QWidget*>{LabelProgressStatus, ProgressBar1, LabelChooseCombination,
                                         LabelNearTie, LabelProbedCombinations}) {
        layout->addWidget(w);
    }
    layout->addWidget(ListViewCombinations, 1);
    // Before a probe, with no list shown, the controls keep together at the
    // top.
    layout->addStretch(0);
    return PanelProbe;
}

}  // namespace kv

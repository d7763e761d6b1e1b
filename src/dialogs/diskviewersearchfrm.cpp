/*
 * Turns the text the user types, as a string or as hex digits, into a byte pattern and runs the
 * hex view's search for it. EditSearchChange rebuilds the pattern on each change of text, type or
 * case setting, so ButtonSearchClick only has to pass it on with the position and block offset.
 * The search runs on the calling thread: the hex view calls back for hits and progress, and those
 * callbacks process events so that the window stays alive and the search button can stop it. The
 * stop flag in the hex view and searchState_ here have to change together, which setSearchState
 * and ButtonSearchClick take care of.
 */
#include "dialogs/diskviewersearchfrm.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "dialogs/dialoghelpers.h"
#include "dialogs/dialogmessages.h"
#include "dialogs/diskviewerofsfrm.h"
#include "dialogs/hexeditor.h"
#include "dialogs/spin64.h"
#include "foundation/format.h"
#include "foundation/generalutils.h"
#include "foundation/lang.h"
#include "foundation/logging.h"
#include "foundation/stream.h"

namespace kv {

namespace {

bool isHexDigit(char c) {
    // Knows capital letters only; the caller turns small ones into capitals first.
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// ASCII folding, the same the hex view applies to the disk's bytes.
std::string foldCase(std::string text) {
    // Changes A to Z alone. The bytes of a multi-byte UTF-8 character are all above 127 and stay
    // as they are.
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + ('a' - 'A'));
        }
    }
    return text;
}

}  // namespace

// Sets the default values before any signal is connected, so they do not run the handlers. What a
// default needs from its handler is done here directly.
TFormSearch::TFormSearch(QWidget* parent) : QDialog(parent) {
    setObjectName("FormSearch");
    // A tool window of the sector viewer: above the viewer, never above the
    // dialogs it opens (the viewer makes itself the parent).
    setWindowFlags(Qt::Tool);
    resize(192, 322);
    buildLayout();

    // Creation: texts, string type with ignore-case, position 0, block
    // offset off.
    setWindowTitle(qs(kv::tr("diskviewer_searchfrm_caption")));
    widenForTitle(*this);
    LabelSearchFor->setText(qs(kv::tr("diskviewer_labelsearchfor")));
    EditSearch->setToolTip(qs(kv::tr("diskviewer_editSearchHint")));
    RadioGroupType->setTitle(qs(kv::tr("diskviewer_rgType")));
    RadioButtonHex->setText(qs(kv::tr("diskviewer_rbHex")));
    RadioButtonString->setText(qs(kv::tr("diskviewer_rbString")));
    LabelIgnoreCase->setText(qs(kv::tr("diskviewer_cbIgnoreCase")));
    LabelSearchPos->setText(qs(kv::tr("diskviewer_searchpos")));
    LabelSearchAtBlkOfs->setText(qs(kv::tr("diskviewer_cbOnlyAtBlkOfs")));
    RadioButtonString->setChecked(true);
    CheckBoxIgnoreCase->setChecked(true);
    SpinEditSearchPos->SetMaxValue(kMaxSearchPos);
    SpinEditSearchPos->SetValue(0);
    SpinEditSearchPosChange();
    CheckBoxSearchAtBlkOfs->setChecked(false);
    SpinEditBlkOfs->setValue(0);
    SpinEditBlkOfs->setEnabled(false);
    ProgressBarSearch->setRange(0, 100);
    setSearchState(ssIdle);

    connect(EditSearch, &QLineEdit::textChanged, this, [this] { EditSearchChange(); });
    // The two radio buttons share a parent and exclude each other, so a switch in either direction
    // toggles this one exactly once. Connecting both would rebuild the pattern twice.
    connect(RadioButtonHex, &QRadioButton::toggled, this, [this] { typeChanged(); });
    // Ignoring case is built into the pattern itself, so the pattern has to be made again when the
    // box changes.
    connect(CheckBoxIgnoreCase, &QCheckBox::toggled, this, [this] { EditSearchChange(); });
    connect(CheckBoxSearchAtBlkOfs, &QCheckBox::toggled, this,
            [this] { CheckBoxSearchAtBlkOfsChange(); });
    connect(SpinEditBlkOfs, &QSpinBox::valueChanged, this, [this] { SpinEditBlkOfsChange(); });
    connect(SpinEditSearchPos, &QDoubleSpinBox::valueChanged, this,
            [this] { SpinEditSearchPosChange(); });
    connect(ButtonSearch, &QPushButton::clicked, this, [this] { ButtonSearchClick(); });
}

// Creates the widgets and has to run before the constructor gives them texts and values.
void TFormSearch::buildLayout() {
    LabelSearchFor = named(new QLabel(this), "LabelSearchFor");
    EditSearch = named(new QLineEdit(this), "EditSearch");
    RadioGroupType = named(new QGroupBox(this), "RadioGroupType");
    RadioButtonHex = named(new QRadioButton(RadioGroupType), "RadioButtonHex");
    RadioButtonString = named(new QRadioButton(RadioGroupType), "RadioButtonString");
    auto* types = new QVBoxLayout(RadioGroupType);
    types->addWidget(RadioButtonHex);
    types->addWidget(RadioButtonString);
    CheckBoxIgnoreCase = named(new QCheckBox(this), "CheckBoxIgnoreCase");
    LabelIgnoreCase = named(new QLabel(this), "LabelIgnoreCase");
    LabelSearchStr = named(new QLabel(this), "LabelSearchStr");
    LabelSearchPos = named(new QLabel(this), "LabelSearchPos");
    SpinEditSearchPos = named(new TSpinEdit64(this), "SpinEditSearchPos");
    CheckBoxSearchAtBlkOfs = named(new QCheckBox(this), "CheckBoxSearchAtBlkOfs");
    LabelSearchAtBlkOfs = named(new QLabel(this), "LabelSearchAtBlkOfs");
    SpinEditBlkOfs = named(new QSpinBox(this), "SpinEditBlkOfs");
    // A fixed outer range; SpinEditBlkOfsChange narrows the value to the block size of the current
    // disk.
    SpinEditBlkOfs->setRange(0, 32768);
    ButtonSearch = named(new QPushButton(this), "ButtonSearch");
    ProgressBarSearch = named(new QProgressBar(this), "ProgressBarSearch");

    // A check box and its text are two widgets here; the stretch of 1 gives the label the rest of
    // the line.
    const auto row = [](QWidget* box, QWidget* label) {
        auto* line = new QHBoxLayout;
        line->addWidget(box);
        line->addWidget(label, 1);
        return line;
    };
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(LabelSearchFor);
    layout->addWidget(EditSearch);
    layout->addWidget(RadioGroupType);
    layout->addLayout(row(CheckBoxIgnoreCase, LabelIgnoreCase));
    layout->addWidget(LabelSearchStr);
    layout->addWidget(LabelSearchPos);
    layout->addWidget(SpinEditSearchPos);
    layout->addLayout(row(CheckBoxSearchAtBlkOfs, LabelSearchAtBlkOfs));
    layout->addWidget(SpinEditBlkOfs);
    layout->addWidget(ButtonSearch);
    layout->addWidget(ProgressBarSearch);
}

void TFormSearch::setHexEditor(THexEditor* grid) {
    hexEditor_ = grid;
    if (grid) {
        // The callbacks hold this form, so it has to live as long as the grid may call them.
        grid->OnSearchHit = [this](THexEditor*, int64_t offset, int32_t length) {
            HexEditorSearchHit(offset, length);
        };
        grid->OnSearchProgress = [this](THexEditor*, int64_t, int32_t) {
            HexEditorSearchProgress();
        };
    }
}

void TFormSearch::setSearchPos(int64_t offset) {
    if (hexEditor_) {
        hexEditor_->setSearchPos(offset);
        // Changing the field also runs SpinEditSearchPosChange, which brings the progress bar up
        // to date.
        SpinEditSearchPos->SetValue(offset);
    }
}

int64_t TFormSearch::getSearchPos() const {
    return hexEditor_ ? hexEditor_->SearchPos() : 0;
}

void TFormSearch::setSearchState(int32_t state) {
    // Leaving the searching state raises the hex view's stop flag, which is what makes a running
    // search return. The flag then stays up until ButtonSearchClick lowers it for the next search.
    if (state != ssSearching && hexEditor_) {
        hexEditor_->setStopSearch(true);
    }
    searchState_ = state;
    ButtonSearch->setText(
        qs(kv::tr(state == ssSearching ? "diskviewer_btnStopSearch" : "diskviewer_btnSearch")));
}

void TFormSearch::typeChanged() {
    const bool hex = RadioButtonHex->isChecked();
    if (hex) {
        // Without the blocker, clearing the box would run EditSearchChange here and then again
        // below, and a wrong character would bring up its message twice.
        const QSignalBlocker block(CheckBoxIgnoreCase);
        CheckBoxIgnoreCase->setChecked(false);
    }
    CheckBoxIgnoreCase->setEnabled(!hex);
    EditSearchChange();
}

// Builds the pattern anew from the text field. In hex mode two digits make one byte; in string
// mode the UTF-8 bytes of the text are the pattern.
void TFormSearch::EditSearchChange() {
    searchPattern_.clear();
    hexRefusal_.clear();
    std::string text = EditSearch->text().toStdString();
    // The cast matters where char is signed: bytes of non-ASCII characters would be negative there
    // and be dropped as control characters.
    std::erase_if(text, [](char c) { return static_cast<uint8_t>(c) < 32; });
    std::string shown;
    if (RadioButtonHex->isChecked()) {
        std::string digits;
        // Character by character, not byte by byte: a character of several
        // bytes is one wrong character and is named whole.
        for (const char32_t raw : QString::fromStdString(text).toUcs4()) {
            const char32_t c = (raw >= U'a' && raw <= U'z') ? raw - 32 : raw;
            // A colon ends the input without an error: "4A:46" gives the single byte 4A.
            if (c == U':') {
                break;
            }
            // Spaces are skipped even inside a pair, so "4 A" and "4A" give the same byte.
            if (c == U' ') {
                continue;
            }
            // The range is tested before the cast, which would cut off the upper bits: U+0141
            // would turn into 41, the letter A, and pass as a digit.
            if (c > 127 || !isHexDigit(static_cast<char>(c))) {
                // Text typed in hex mode ("JFIF") is refused whole: searching
                // for the few hex digits among its letters would look for
                // bytes the user never asked for.
                hexRefusal_ =
                    trFmt("diskviewer_msgwrongchar", QString::fromUcs4(&c, 1).toStdString());
                ShowDialogMessage(kv::tr("gui_Error"), hexRefusal_, TDialogMessageKind::Error);
                searchPattern_.clear();
                break;
            }
            digits += static_cast<char>(c);
            // A byte is added only when its second digit is there: "4A 46 4" gives the bytes 4A
            // and 46, and the last 4 adds nothing.
            if (digits.size() == 2) {
                searchPattern_ += static_cast<char>(std::stoi(digits, nullptr, 16));
                digits.clear();
            }
        }
        // Replaced for display only; the pattern keeps its control bytes.
        shown = ReplaceControlChars(searchPattern_, '?');
    } else {
        // The hex view folds the disk's bytes when case is ignored, so the pattern must be folded
        // too, or its capitals would never match.
        searchPattern_ = CheckBoxIgnoreCase->isChecked() ? foldCase(text) : text;
        shown = searchPattern_;
    }
    LabelSearchStr->setText(qs(shown.size() > 15 ? shown.substr(0, 15) + "..." : shown));
}

void TFormSearch::CheckBoxSearchAtBlkOfsChange() {
    SpinEditBlkOfs->setEnabled(CheckBoxSearchAtBlkOfs->isChecked());
    SpinEditBlkOfsChange();
}

// Limits the offset to the bytes of one block and passes it to the hex view: with 512-byte blocks
// 600 becomes 511.
void TFormSearch::SpinEditBlkOfsChange() {
    if (!hexEditor_) {
        return;
    }
    const int value =
        std::clamp(SpinEditBlkOfs->value(), 0, std::max(0, hexEditor_->BlockSize() - 1));
    if (value != SpinEditBlkOfs->value()) {
        SpinEditBlkOfs->setValue(value);  // comes back here with the clamped value
        return;
    }
    hexEditor_->setSearchBlockOffset(value);
}

void TFormSearch::SpinEditSearchPosChange() {
    // Progress is relative to the size of the stream, so without a stream or with an empty one
    // there is nothing to set or show.
    if (!hexEditor_ || !hexEditor_->Stream() || hexEditor_->Stream()->Size() <= 0) {
        return;
    }
    hexEditor_->setSearchPos(SpinEditSearchPos->Value());
    ProgressBarSearch->setValue(hexEditor_->getSearchProgress());
}

// The same button starts and stops. While searchData runs, a second click arrives as a nested call
// through processEvents, changes the state and returns; the outer call then ends by itself.
void TFormSearch::ButtonSearchClick() {
    globalLogger().Log(TLogLevel::INFO, "TFormDiskViewer.ButtonSearchClick");
    if (!hexEditor_) {
        return;
    }
    if (searchState_ == ssSearching) {
        setSearchState(ssIdle);  // the running search returns at its next check
        return;
    }
    // The pattern is empty after a refusal, so without this test the click would end silently at
    // the next one.
    if (!hexRefusal_.empty() && RadioButtonHex->isChecked()) {
        ShowDialogMessage(kv::tr("gui_Error"), hexRefusal_, TDialogMessageKind::Error);
        return;
    }
    if (searchPattern_.empty()) {
        return;
    }
    if (CheckBoxSearchAtBlkOfs->isChecked()) {
        // The value may stem from a disk with larger blocks than this one.
        SpinEditBlkOfsChange();
        hexEditor_->setSearchBlockOffset(SpinEditBlkOfs->value());
    } else {
        // SpinEditBlkOfsChange stores an offset in the hex view even when the box is not ticked,
        // so it has to be replaced by -1 here.
        hexEditor_->setSearchBlockOffset(-1);
    }
    // Case is ignored only for strings. This has to agree with EditSearchChange, which folds the
    // pattern under the same condition.
    hexEditor_->setCaseSensitive(
        !(CheckBoxIgnoreCase->isChecked() && RadioButtonString->isChecked()));
    globalLogger().LogFmt(
        TLogLevel::INFO,
        "search text=\"%s\", pattern=%s, block offset=%d, search pos=%d (%d%%), case "
        "sensitive=%d",
        EditSearch->text().toStdString(), ReplaceControlChars(searchPattern_, '?'),
        hexEditor_->SearchBlockOffset(), hexEditor_->SearchPos(), hexEditor_->getSearchProgress(),
        hexEditor_->CaseSensitive() ? 1 : 0);
    // The last setSearchState left the stop flag raised; it must be lowered before searchData
    // starts.
    hexEditor_->setStopSearch(false);
    setSearchState(ssSearching);
    // Returns only when the search has ended or was stopped; hits and progress arrive through the
    // callbacks in the meantime.
    hexEditor_->searchData(searchPattern_);
    // Tells a search that ran to its end from one that was stopped.
    setSearchState(hexEditor_->SearchDone() ? ssFinished : ssIdle);
}

// Adds the hit to the offset list and processes events, so that the list shows it at once and a
// click on stop gets through. Without a list the hit is dropped.
void TFormSearch::HexEditorSearchHit(int64_t offset, int32_t length) {
    if (offsetList_) {
        offsetList_->addOffset(offset, length);
        QCoreApplication::processEvents();
    }
}

void TFormSearch::HexEditorSearchProgress() {
    if (hexEditor_ && hexEditor_->Stream()) {
        // The changed field runs SpinEditSearchPosChange, which hands the same position back to
        // the hex view and moves the progress bar.
        SpinEditSearchPos->SetValue(hexEditor_->SearchPos());
        QCoreApplication::processEvents();
    }
}

void TFormSearch::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (diskViewer_) {
        const QRect v = diskViewer_->frameGeometry();
        // Leaves room for the offset list in the viewer's corner plus a gap of 15. With a viewer
        // at 100, 800 wide, and both forms 192 wide, this one starts at 501 and ends at 693, and
        // the list starts at 708.
        move(std::max(0, v.left() + v.width() - 2 * width() - 15),
             std::max(0, v.top() + v.height() - height()));
    }
}

}  // namespace kv

/*
 * Runs the stay-on-top window that accompanies a long operation. The caller sets texts and picture
 * and then shows it; DoShow copies them into the widgets and resets the state of the run. While it
 * is up, setProgress and addLogLine feed it, and the buttons set flags and call handlers, so
 * stopping or pausing is up to the operation. mayClose bars closing until Cancel or Close sets it,
 * and Close also ends the loop in ShowModal. Hiding for a question bypasses the reset.
 */
#include "app/progressfrm.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <utility>

#include "app/questiondlg.h"
#include "foundation/format.h"
#include "foundation/lang.h"
#include "foundation/logging.h"
#include "foundation_gui/launchers.h"
#include "foundation_gui/pictures.h"

namespace kv {

namespace {

constexpr int DesignWidth = 583;
constexpr int DesignHeight = 374;
constexpr int LogListHeight = 96;
constexpr int LogLevelRole = Qt::UserRole;

void logProgressInfo(std::string_view text) {
    globalLogger().Log(TLogLevel::INFO, text);
}

template <typename W, typename... A>
W* progressNamed(const char* name, A&&... args) {
    // The arguments passed on end with the parent, which owns the new object; that is why the form
    // deletes none of its widgets itself.
    W* widget = new W(std::forward<A>(args)...);
    widget->setObjectName(name);
    return widget;
}

// The text of a duration in seconds, in the largest unit that keeps the
// figure at 1 or more.
std::string durationText(double seconds) {
    // The first limit that fits picks the unit: 45 stays in seconds, 5400 passes two tests and
    // gives 1.5 hours, 86400 passes all three and gives 1 day. Only seconds can fall below 1.
    if (seconds < 60) {
        return trFmt("progressfrm_seconds", seconds);
    }
    if (seconds < 3600) {
        return trFmt("progressfrm_minutes", seconds / 60);
    }
    if (seconds < 86400) {
        return trFmt("progressfrm_hours", seconds / 3600);
    }
    return trFmt("progressfrm_days", seconds / 86400);
}

// The line as listed: without "|" and with every run of blanks one blank.
std::string cleanLogText(const std::string& text) {
    std::string line;
    line.reserve(text.size());
    for (const char c : text) {
        // Bars go before blanks are compared, so the blanks on both sides of one meet and merge:
        // "a | b" becomes "a b". A leading run still leaves one blank, and tabs are kept.
        if (c == '|') {
            continue;
        }
        if (c == ' ' && !line.empty() && line.back() == ' ') {
            continue;
        }
        line += c;
    }
    return line;
}

}  // namespace

TProgressForm* ProgressForm = nullptr;

TProgressForm::TProgressForm(QWidget* parent, TMicrosecondClock clock)
    : QDialog(parent), stopwatch(std::move(clock)) {
    // The order matters: resetState writes to labels and buttons that buildLayout creates, and
    // FormCreate derives both window heights from the size buildLayout sets.
    logProgressInfo("TProgressForm.Create");
    buildLayout();
    resetState();
    scrollingStopped = false;
    selectedLogLine_ = -1;
    logProgressInfo("TProgressForm.Create done");
    FormCreate();
}

TProgressForm::~TProgressForm() = default;

void TProgressForm::buildLayout() {
    setObjectName("ProgressForm");
    // CustomizeWindowHint drops the default title bar buttons, so the ones wanted are listed one
    // by one; maximise is left out, as the size is fixed.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint);
    setFixedSize(DesignWidth, DesignHeight);

    Image1 = progressNamed<QLabel>("Image1", this);
    Image1->setGeometry(8, 8, 96, 64);
    Label1 = progressNamed<QLabel>("Label1", this);
    Label1->setGeometry(112, 8, 463, 22);
    QFont titleFont = Label1->font();
    titleFont.setBold(true);
    Label1->setFont(titleFont);
    Label2 = progressNamed<QLabel>("Label2", this);
    Label2->setGeometry(112, 34, 463, 40);
    Label2->setWordWrap(true);
    Label2->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    LabelProgress = progressNamed<QLabel>("LabelProgress", this);
    LabelProgress->setGeometry(8, 84, 567, 18);
    LabelProgress->setAlignment(Qt::AlignCenter);
    ProgressBar1 = progressNamed<QProgressBar>("ProgressBar1", this);
    ProgressBar1->setGeometry(8, 104, 567, 22);
    ProgressBar1->setTextVisible(false);
    Label3 = progressNamed<QLabel>("Label3", this);
    Label3->setGeometry(8, 132, 567, 18);
    Label4 = progressNamed<QLabel>("Label4", this);
    Label4->setGeometry(8, 156, 567, 18);
    Label5 = progressNamed<QLabel>("Label5", this);
    Label5->setGeometry(8, 178, 567, 18);
    // Names of files from a damaged medium are shown, never interpreted.
    for (QLabel* label : {Label1, Label2, LabelProgress, Label3, Label4, Label5}) {
        label->setTextFormat(Qt::PlainText);
    }
    CheckBoxLog = progressNamed<QCheckBox>("CheckBoxLog", this);
    CheckBoxLog->setGeometry(8, 204, 400, 20);
    ListBoxLog = progressNamed<QListWidget>("ListBoxLog", this);
    ListBoxLog->setGeometry(8, 228, 567, LogListHeight);
    ListBoxLog->setSelectionMode(QAbstractItemView::SingleSelection);
    // One line per entry: the list need not measure every line it scrolls to.
    ListBoxLog->setUniformItemSizes(true);
    ListBoxLog->setContextMenuPolicy(Qt::CustomContextMenu);
    // Key presses reach the list itself but tooltip events reach its viewport, so eventFilter has
    // to watch both objects.
    ListBoxLog->installEventFilter(this);
    ListBoxLog->viewport()->installEventFilter(this);
    BitBtnPause = progressNamed<QPushButton>("BitBtnPause", this);
    BitBtnCancel = progressNamed<QPushButton>("BitBtnCancel", this);
    // Push buttons in a QDialog are auto-default, so Enter could otherwise press Pause or Cancel
    // by accident.
    BitBtnPause->setAutoDefault(false);
    BitBtnCancel->setAutoDefault(false);

    PopupMenu1 = progressNamed<QMenu>("PopupMenu1", this);
    MenuItemNextError = progressNamed<QAction>("MenuItemNextError", PopupMenu1);
    MenuItemCopyToClipboard = progressNamed<QAction>("MenuItemCopyToClipboard", PopupMenu1);
    MenuItemCopyToClipboard->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_C));
    MenuItemScrolling = progressNamed<QAction>("MenuItemScrolling", PopupMenu1);
    MenuItemOpenLogPath = progressNamed<QAction>("MenuItemOpenLogPath", PopupMenu1);
    MenuItemMaillog = progressNamed<QAction>("MenuItemMaillog", PopupMenu1);
    MenuItemMaillog->setVisible(false);
    PopupMenu1->addAction(MenuItemNextError);
    PopupMenu1->addAction(MenuItemCopyToClipboard);
    PopupMenu1->addAction(MenuItemScrolling);
    PopupMenu1->addAction(MenuItemOpenLogPath);
    PopupMenu1->addAction(MenuItemMaillog);

    connect(BitBtnPause, &QPushButton::clicked, this, [this] { BitBtnPauseClick(); });
    connect(BitBtnCancel, &QPushButton::clicked, this, [this] { BitBtnCancelClick(); });
    // The clicked signal comes from a user's click, not from setChecked, so code that sets the box
    // does not resize the window.
    connect(CheckBoxLog, &QCheckBox::clicked, this, [this] { CheckBoxLogClick(); });
    connect(ListBoxLog, &QListWidget::itemSelectionChanged, this,
            [this] { ListBoxLogSelectionChange(); });
    connect(ListBoxLog, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { PopupMenu1->popup(ListBoxLog->mapToGlobal(pos)); });
    connect(MenuItemNextError, &QAction::triggered, this, [this] { MenuItemNextErrorClick(); });
    connect(MenuItemCopyToClipboard, &QAction::triggered, this,
            [this] { MenuItemCopyToClipboardClick(); });
    connect(MenuItemScrolling, &QAction::triggered, this, [this] { MenuItemScrollingClick(); });
    connect(MenuItemOpenLogPath, &QAction::triggered, this, [this] { MenuItemOpenLogPathClick(); });
}

void TProgressForm::FormCreate() {
    LoadPNG5(*BitBtnCancel, "cancel");
    LoadPNG5(*BitBtnPause, "pause");
    BitBtnCancel->setText(QString::fromStdString(kv::tr("progressfrm_btncancel")));
    BitBtnPause->setText(QString::fromStdString(kv::tr("progressfrm_btnpause")));
    CheckBoxLog->setText(QString::fromStdString(kv::tr("progressfrm_checkboxlog")));
    ListBoxLog->setToolTip(QString::fromStdString(kv::tr("progressfrm_listboxloghint")));
    MenuItemNextError->setText(QString::fromStdString(kv::tr("popupmenuprogress_nexterr")));
    MenuItemOpenLogPath->setText(QString::fromStdString(kv::tr("popupmenuprogress_openlogpath")));
    MenuItemMaillog->setText(QString::fromStdString(kv::tr("popupmenuprogress_maillog")));
    MenuItemScrolling->setText(QString::fromStdString(kv::tr("popupmenuprogress_scrollstopstart")));
    MenuItemCopyToClipboard->setText(QString::fromStdString(kv::tr("popupmenuprogress_copy")));
    estimateFormat_ = kv::tr("progressfrm_estimatedelapsedtime");
    // Taken while the window still has its full design height: 374 expanded, and 374 - 96 - 10 =
    // 268 collapsed. The window starts collapsed, with the list hidden.
    expandedHeight_ = height();
    collapsedHeight_ = height() - LogListHeight - 10;
    setWindowHeight(collapsedHeight_);
    ListBoxLog->hide();
}

void TProgressForm::setWindowHeight(int newHeight) {
    // The buttons are placed from the bottom edge, so they must be moved after each change of
    // height.
    setFixedSize(DesignWidth, newHeight);
    placeButtons();
}

void TProgressForm::placeButtons() {
    if (cancelAlone_) {
        // The caller hid Pause: Cancel alone, large and centred.
        BitBtnCancel->setGeometry((width() - 200) / 2, height() - 50 - 30, 200, 50);
        return;
    }
    // Expanded, the buttons start at 374 - 40 = 334, ten pixels below the list, which ends at 324.
    // Collapsed, they start at 228, where the hidden list begins.
    const int top = height() - 40;
    BitBtnPause->setGeometry(DesignWidth / 2 - 170, top, 160, 32);
    BitBtnCancel->setGeometry(DesignWidth / 2 + 10, top, 160, 32);
}

// ---- Texts

void TProgressForm::setTitle(const std::string& text) {
    // The stored copy is what DoShow writes to the label again; resetState empties the copy but
    // leaves the label as it is. The other three text setters work the same way.
    title_ = text;
    Label1->setText(QString::fromStdString(text));
}

void TProgressForm::setDescription(const std::string& text) {
    description_ = text;
    Label2->setText(QString::fromStdString(text));
}

void TProgressForm::setFoundFilesText(const std::string& text) {
    foundFilesText_ = text;
    Label4->setText(QString::fromStdString(text));
}

void TProgressForm::setFoundVolumesText(const std::string& text) {
    foundVolumesText_ = text;
    Label5->setText(QString::fromStdString(text));
}

// ---- Progress

void TProgressForm::setProgress(double percent) {
    // Exactly -1 means that the extent is unknown: a range of 0 to 0 turns the bar into a busy
    // indicator, and no estimate is shown. Other negative values take the normal path below.
    if (percent == -1.0) {
        LabelProgress->clear();
        Label3->clear();
        ProgressBar1->setRange(0, 0);
        stopwatch.Start();
        return;
    }
    LabelProgress->setText(QString::fromStdString(Format("%.2f %%", percent)));
    ProgressBar1->setRange(0, 100);
    // The label shows the figure as given, but the bar is held within its range: 120 reads "120.00
    // %" over a bar at 100.
    ProgressBar1->setValue(static_cast<int>(std::lround(std::clamp(percent, 0.0, 100.0))));
    stopwatch.Stop();
    const double elapsed = static_cast<double>(stopwatch.ElapsedSeconds());
    double remaining = 0;
    // Assumes a steady pace: 30 seconds at 25 percent give a total of 120, so 90 remain. At 0
    // there is nothing to divide by and the remainder stays 0; above 100 the total falls below the
    // elapsed time, hence the floor at 0.
    if (percent > 0) {
        const double total = 100 * elapsed / percent;
        remaining = std::max(total - elapsed, 0.0);
    }
    std::string estimate;
    try {
        estimate = Format(estimateFormat_, durationText(remaining), durationText(elapsed));
    } catch (const EConvertError&) {
        // A translation whose directives do not fit: shown as it is.
        estimate = estimateFormat_;
    }
    Label3->setText(QString::fromStdString(estimate));
}

// ---- Log list

namespace {

QString listedLine(int32_t level, const std::string& text) {
    // The level arrives as a plain number, so its range is checked before the cast; one outside it
    // is listed with an empty name before the colon.
    const char* levelName = level >= 0 && level <= static_cast<int32_t>(TLogLevel::DEBUG2)
                                ? LogLevelName(static_cast<TLogLevel>(level))
                                : "";
    return QString::fromStdString(std::string(levelName) + ": " + cleanLogText(text));
}

}  // namespace

bool TProgressForm::hasLogLine(int32_t level, const std::string& text) const {
    // Compares with the line as addLogLine would list it, level name and cleaned text included, so
    // both must keep using listedLine. Entries already dropped from the top are no longer found.
    return !ListBoxLog->findItems(listedLine(level, text), Qt::MatchExactly).isEmpty();
}

void TProgressForm::addLogLine(int32_t level, const std::string& text) {
    // Lines that arrive while the window is hidden, or between Close and the next activation, are
    // dropped and not kept for later.
    if (text.empty() || !isVisible() || closing_) {
        return;
    }
    // The test comes before the new line is added, so the list levels off at MaxLogLines + 1
    // entries. takeItem hands over ownership, so the entry must be deleted here.
    if (ListBoxLog->count() > MaxLogLines) {
        delete ListBoxLog->takeItem(0);
        // The entries move up by one, and the held row follows its entry: row 5 becomes row 4.
        if (selectedLogLine_ >= 1) {
            --selectedLogLine_;
        }
    }
    auto* item = new QListWidgetItem(listedLine(level, text));
    item->setData(LogLevelRole, level);
    ListBoxLog->addItem(item);
    const int count = ListBoxLog->count();
    // With scrolling stopped the held row is selected again after each addition. Otherwise the
    // selection moves along with the list: with ten lines row 6 is chosen, and with fewer than
    // four nothing is selected.
    if (scrollingStopped && selectedLogLine_ >= 0 && selectedLogLine_ < count) {
        selectLogLine(selectedLogLine_);
    } else if (ListBoxLog->isVisible() && count >= 4 && !scrollingStopped) {
        // The newest lines stay in sight.
        selectLogLine(count - 4);
    }
}

void TProgressForm::selectLogLine(int row) {
    // setCurrentRow emits the selection signal before it returns; the flag keeps
    // ListBoxLogSelectionChange from taking this move for the user's choice. The row must exist,
    // which addLogLine checks first.
    selectingLine_ = true;
    ListBoxLog->setCurrentRow(row);
    ListBoxLog->scrollToItem(ListBoxLog->item(row));
    selectingLine_ = false;
}

void TProgressForm::ListBoxLogSelectionChange() {
    // Only a choice made while scrolling is stopped is held; while it runs, addLogLine moves the
    // selection anyway.
    if (selectingLine_ || !scrollingStopped) {
        return;
    }
    selectedLogLine_ = ListBoxLog->currentRow();
}

bool TProgressForm::ListBoxLogKeyDown(int key, Qt::KeyboardModifiers modifiers) {
    // Set before the list handles the key: an arrow key then changes the selection with scrolling
    // already stopped, so the new row is recorded as the held one. Returning false lets the key
    // travel on.
    scrollingStopped = true;
    if (key == Qt::Key_C && (modifiers & Qt::ControlModifier)) {
        MenuItemCopyToClipboardClick();
        return true;
    }
    return false;
}

QString TProgressForm::ListBoxLogShowHint() const {
    // The hint shows the current line in full, not the line under the mouse pointer.
    const QListWidgetItem* item = ListBoxLog->currentItem();
    if (item == nullptr || item->text().isEmpty()) {
        return QString::fromStdString(kv::tr("progressfrm_listboxloghint"));
    }
    return item->text();
}

void TProgressForm::MenuItemScrollingClick() {
    scrollingStopped = !scrollingStopped;
    // The row is captured only on stopping. With no current row it is -1, and addLogLine then
    // leaves the selection alone until the user picks a line.
    if (scrollingStopped) {
        selectedLogLine_ = ListBoxLog->currentRow();
    }
}

void TProgressForm::MenuItemNextErrorClick() {
    const int count = ListBoxLog->count();
    const int current = ListBoxLog->currentRow();
    if (!isVisible() || count == 0 || current < 0) {
        return;
    }
    const auto isError = [this](int row) {
        // Goes by the level stored with the entry, not by the listed text.
        return ListBoxLog->item(row)->data(LogLevelRole).toInt() ==
               static_cast<int>(TLogLevel::ERROR);
    };
    for (int row = current + 1; row < count; ++row) {
        if (isError(row)) {
            ListBoxLog->setCurrentRow(row);
            return;
        }
    }
    // Wraps round to the top and takes in the starting row: with errors in rows 2 and 7, a search
    // from 7 goes to 2; if 7 is the only one, it stays there.
    for (int row = 0; row < count; ++row) {
        if (isError(row)) {
            ListBoxLog->setCurrentRow(row);
            return;
        }
    }
}

void TProgressForm::MenuItemCopyToClipboardClick() {
    // Copies the whole list, whatever is selected.
    QStringList lines;
    for (int row = 0; row < ListBoxLog->count(); ++row) {
        lines << ListBoxLog->item(row)->text();
    }
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(lines.join('\n'));
}

void TProgressForm::MenuItemOpenLogPathClick() {
    logProgressInfo("TProgressForm.MenuItemOpenLogPathClick");
    // Flushed first, so that the file the user finds in the folder holds the latest lines.
    globalLogger().FlushFileSinks();
    // Without a sink of this class the cast gives null and no folder is opened.
    if (auto* sink = dynamic_cast<TTextFileLogSink*>(
            globalLogger().FindSinkByClassName("TTextFileLogSink"))) {
        OpenFolderTelling(FolderOfPath(sink->fileName()));
    }
}

void TProgressForm::CheckBoxLogClick() {
    // The window grows before the list appears and shrinks after it is gone, because the collapsed
    // window has its buttons where the list would be.
    if (CheckBoxLog->isChecked()) {
        setWindowHeight(expandedHeight_);
        ListBoxLog->show();
    } else {
        ListBoxLog->hide();
        setWindowHeight(collapsedHeight_);
    }
}

// ---- Buttons

void TProgressForm::BitBtnPauseClick() {
    if (paused) {
        resumeFromPause();
    } else {
        // The flag is set before OnPaused runs, so the handler already sees the new state.
        // description_ keeps the real text for resumeFromPause to put back.
        paused = true;
        LoadPNG5(*BitBtnPause, "play");
        BitBtnPause->setText(QString::fromStdString(kv::tr("progressfrm_btnresume")));
        // The operation stands still: the description says so, not what it
        // was doing, and Cancel stays at hand.
        Label2->setText(QString::fromStdString(kv::tr("progressfrm_paused")));
        if (OnPaused) {
            OnPaused(this);
        }
    }
}

void TProgressForm::resumeFromPause() {
    paused = false;
    LoadPNG5(*BitBtnPause, "pause");
    BitBtnPause->setText(QString::fromStdString(kv::tr("progressfrm_btnpause")));
    Label2->setText(QString::fromStdString(description_));
    if (OnResumed) {
        OnResumed(this);
    }
}

void TProgressForm::BitBtnCancelClick() {
    // Set before a pause is lifted, so that an operation released by OnResumed already finds the
    // cancel.
    cancelled = true;
    mayClose = true;
    // A paused operation waits at its next progress report: it goes on to
    // find the cancel there.
    if (paused) {
        resumeFromPause();
    }
    // A second cancel is ruled out, and reject, which tests this button, no longer asks its
    // question.
    BitBtnPause->setEnabled(false);
    BitBtnCancel->setEnabled(false);
    if (OnCancel) {
        OnCancel(this);
    }
}

// ---- State, showing, hiding and closing

void TProgressForm::resetState() {
    // Runs on construction, on showing and on hiding, so cancelled and paused do not outlast the
    // window: whoever needs them must read them before it is hidden.
    title_.clear();
    description_.clear();
    foundFilesText_.clear();
    foundVolumesText_.clear();
    operationImage.clear();
    cancelled = false;
    paused = false;
    setProgress(0);
    mayClose = false;
    BitBtnPause->setEnabled(true);
    BitBtnCancel->setEnabled(true);
    // Not paused any more: the button offers Pause again.
    BitBtnPause->setText(QString::fromStdString(kv::tr("progressfrm_btnpause")));
}

void TProgressForm::setVisible(bool visible) {
    // QDialog's show, hide and reject all end up here. A call that changes nothing, or one made
    // around a question, skips the hooks and so leaves the state of the run alone.
    if (keepStateOnVisibility_ || visible == isVisible()) {
        QDialog::setVisible(visible);
        return;
    }
    if (visible) {
        // DoShow prepares the contents before anything is on screen; FormShow follows once the
        // window is visible, since it calls OnVisible and activates the window.
        DoShow();
        QDialog::setVisible(true);
        FormShow();
    } else {
        QDialog::setVisible(false);
        DoHide();
    }
}

void TProgressForm::DoShow() {
    logProgressInfo("TProgressForm.DoShow");
    std::optional<QPixmap> picture;
    if (!operationImage.empty()) {
        picture = LoadPNG1(operationImage);
    }
    Image1->setVisible(picture.has_value());
    if (picture) {
        // Operation pictures come in several sizes; the space beside the
        // title is fixed, so a larger one is shrunk to fit, never cropped.
        if (picture->width() > Image1->width() || picture->height() > Image1->height()) {
            *picture =
                picture->scaled(Image1->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
        }
        Image1->setPixmap(*picture);
    }
    Label1->setText(QString::fromStdString(title_));
    Label2->setText(QString::fromStdString(description_));
    Label4->setText(QString::fromStdString(foundFilesText_));
    Label5->setText(QString::fromStdString(foundVolumesText_));
    ListBoxLog->clear();
    stopwatch.Start();
    // Cleared before OnVisible can run, so that ShowModal can tell a Close made during the show
    // from one of an earlier run.
    closeCalled_ = false;
    // Comes last because it empties the strings and the picture name used above; the labels keep
    // what they were given.
    resetState();
}

void TProgressForm::FormShow() {
    if (OnVisible) {
        OnVisible(this);
    }
    // Read after OnVisible, which may have hidden Pause. isHidden reports an explicit hide,
    // whereas isVisible would also depend on the window around the button.
    cancelAlone_ = BitBtnPause->isHidden();
    placeButtons();
    raise();
    activateWindow();
    // Bringing the window to the front activates it; window systems that
    // deliver no activation (offscreen) must still see it.
    FormActivate();
}

void TProgressForm::FormActivate() {
    if (QWidget* mainWindow = mainWindow_) {
        // Centres the window over the main window, 30 pixels below its top: a main window at x 100
        // and 1183 wide puts this one at 100 + (1183 - 583) / 2 = 400. This is repeated at every
        // activation.
        const QRect frame = mainWindow->frameGeometry();
        move(frame.x() + (frame.width() - width()) / 2, frame.y() + 30);
    }
    // Log lines are accepted again from here on.
    closing_ = false;
}

void TProgressForm::DoHide() {
    logProgressInfo("TProgressForm.DoHide");
    resetState();
}

bool TProgressForm::FormCloseQuery() {
    globalLogger().LogFmt(TLogLevel::INFO, "TProgressForm.FormCloseQuery - canclose=%d",
                          mayClose ? 1 : 0);
    return mayClose;
}

void TProgressForm::closeEvent(QCloseEvent* event) {
    if (!FormCloseQuery()) {
        event->ignore();
        return;
    }
    event->accept();
    // Calls the base version to set the result and hide the window without asking again. A loop in
    // ShowModal runs on, as only Close ends it.
    QDialog::reject();
}

void TProgressForm::reject() {
    // Escape while an operation runs does what Cancel does, after a
    // question: a key pressed by mistake must not stop a long run.
    if (!mayClose && BitBtnCancel->isVisible() && BitBtnCancel->isEnabled()) {
        logProgressInfo("TProgressForm: Escape pressed, asking before the operation is cancelled");
        const TModalResult answer = QuestionDlg(
            kv::tr("gui_confirmation"), kv::tr("progressfrm_askcancel"),
            TMsgDlgType::mtConfirmation, {{mrYes, kv::tr("gui_Yes")}, {mrNo, kv::tr("gui_No")}});
        // The operation may have ended, or been cancelled, meanwhile.
        if (answer == mrYes && !closeCalled_ && BitBtnCancel->isEnabled()) {
            // Clicking the button takes the same path as the mouse, including the release of a
            // paused operation.
            BitBtnCancel->click();
        }
        return;
    }
    if (FormCloseQuery()) {
        QDialog::reject();
    }
}

void TProgressForm::Close() {
    // The flags come first: close() sends a close event that is refused without mayClose, and
    // closeCalled_ keeps a pending question in reject from cancelling afterwards.
    mayClose = true;
    closing_ = true;
    closeCalled_ = true;
    logProgressInfo("TProgressForm.Close");
    // The operation has ended: a question that Escape asked is moot.
    for (QDialog* question : findChildren<QDialog*>()) {
        question->reject();
    }
    close();
    // Hiding the window does not end the modal loop, so it is stopped here. The pointer is null
    // when the window was shown without ShowModal or its loop has not started yet.
    if (modalLoop_ != nullptr) {
        modalLoop_->quit();
    }
}

int TProgressForm::ShowModal() {
    // Qt applies a change of modality only when a window is next shown, so this precedes show().
    setWindowModality(Qt::ApplicationModal);
    show();
    // OnVisible runs inside show() and may already have called Close; a loop started after that
    // would have nothing to end it.
    if (!closeCalled_) {
        // A loop of our own rather than exec(): hiding the window for a
        // question, or the user closing it after Cancel, must not end the
        // modal show while the operation still runs.
        QEventLoop loop;
        // The previous loop is remembered and put back, so that a nested call leaves the outer one
        // reachable for Close.
        QEventLoop* outer = std::exchange(modalLoop_, &loop);
        loop.exec(QEventLoop::DialogExec);
        modalLoop_ = outer;
    }
    return result();
}

void TProgressForm::hideForQuestion() {
    // Makes setVisible skip DoHide, so that progress, log lines and the cancel and pause flags
    // survive the question.
    keepStateOnVisibility_ = true;
    hide();
    keepStateOnVisibility_ = false;
}

void TProgressForm::showAfterQuestion() {
    // The operation ended while the window was hidden, so it must not come back.
    if (closeCalled_) {
        return;
    }
    // Skips DoShow and FormShow, so the log is not cleared and OnVisible is not called a second
    // time.
    keepStateOnVisibility_ = true;
    show();
    keepStateOnVisibility_ = false;
}

void TProgressForm::FormWindowStateChange() {
    QWidget* mainWindow = mainWindow_;
    if (mainWindow == nullptr) {
        return;
    }
    // The main window follows this one when it is minimised and when it is restored.
    if (windowState() & Qt::WindowMinimized) {
        mainWindow->showMinimized();
    } else {
        mainWindow->showNormal();
    }
}

void TProgressForm::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange) {
        FormWindowStateChange();
    } else if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
        FormActivate();
    }
}

bool TProgressForm::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ListBoxLog && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (ListBoxLogKeyDown(key->key(), key->modifiers())) {
            return true;
        }
    } else if (watched == ListBoxLog->viewport() && event->type() == QEvent::ToolTip) {
        // Only renews the text; the event then goes on to the list, which shows the tooltip
        // itself.
        ListBoxLog->setToolTip(ListBoxLogShowHint());
    }
    return QDialog::eventFilter(watched, event);
}

}  // namespace kv

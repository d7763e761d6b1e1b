// The progress window, shown modally while an engine operation runs: the
// operation's picture, a title and a description, the percentage with a bar
// and a time estimate, two counter lines, Pause/Resume and Cancel, and a
// collapsible log list. It starts and stops nothing itself: it keeps flags
// and fires events, which its users read and handle.
#pragma once

#include <QDialog>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/timers.h"

class QAction;
class QCheckBox;
class QEventLoop;
class QLabel;
class QListWidget;
class QMenu;
class QProgressBar;
class QPushButton;

namespace kv {

class TProgressForm : public QDialog {
    Q_OBJECT
public:
    using TNotifyEvent = std::function<void(QObject* sender)>;

    // The clock drives the stopwatch of the time estimate (tests inject
    // their own).
    explicit TProgressForm(QWidget* parent = nullptr, TMicrosecondClock clock = {});
    ~TProgressForm() override;

    // ---- Layout
    QLabel* Image1;
    QLabel* Label1;
    QLabel* Label2;
    QLabel* LabelProgress;
    QProgressBar* ProgressBar1;
    QLabel* Label3;
    QLabel* Label4;
    QLabel* Label5;
    QCheckBox* CheckBoxLog;
    QListWidget* ListBoxLog;
    QPushButton* BitBtnPause;
    QPushButton* BitBtnCancel;
    QMenu* PopupMenu1;
    QAction* MenuItemNextError;
    QAction* MenuItemCopyToClipboard;
    QAction* MenuItemScrolling;
    QAction* MenuItemOpenLogPath;
    QAction* MenuItemMaillog;

    // The window it is placed over and minimised with; none at creation.
    void setMainWindow(QWidget* window) { mainWindow_ = window; }

    // ---- State
    // Name of the picture in "images"; written directly by the callers.
    std::string operationImage;
    bool paused = false;
    bool cancelled = false;
    bool mayClose = false;
    bool scrollingStopped = false;
    TStopWatch stopwatch;
    TNotifyEvent OnPaused;
    TNotifyEvent OnResumed;
    TNotifyEvent OnCancel;
    TNotifyEvent OnVisible;

    // Lines kept in the log list beyond which the oldest goes first.
    static constexpr int MaxLogLines = 1000;

    // ---- Operations
    void setTitle(const std::string& text);
    void setDescription(const std::string& text);
    void setFoundFilesText(const std::string& text);
    void setFoundVolumesText(const std::string& text);
    // -1: no figure (the bar runs as a marquee and the stopwatch restarts).
    void setProgress(double percent);
    void addLogLine(int32_t level, const std::string& text);
    // The list holds the line as addLogLine would add it.
    bool hasLogLine(int32_t level, const std::string& text) const;
    // Allows closing and closes the window; ends its modal show.
    void Close();
    void resetState();
    // Shows the window modally and returns once Close has run. The user may
    // close the window after Cancel; the call still returns only when the
    // window's user closes it with Close, so nothing the operation works on
    // is freed while it runs.
    int ShowModal();
    // Hides the window for a question asked during the operation and shows
    // it again afterwards, keeping its state (a Cancel pressed before the
    // question, the log list, the stopwatch).
    void hideForQuestion();
    void showAfterQuestion();
    // Close has run; no log lines are taken until the window is activated.
    bool isClosing() const { return closing_; }
    // The line the user selected while scrolling was stopped, -1 for none.
    int selectedLogLine() const { return selectedLogLine_; }
    // The text of the estimate line (the translation is read at creation).
    const std::string& estimateFormat() const { return estimateFormat_; }

    // ---- Handlers
    void FormCreate();
    void FormActivate();
    void FormShow();
    bool FormCloseQuery();
    void FormWindowStateChange();
    void BitBtnPauseClick();
    // Takes the window and the operation out of the pause.
    void resumeFromPause();

    void BitBtnCancelClick();
    void CheckBoxLogClick();
    // True when the key was handled (copied).
    bool ListBoxLogKeyDown(int key, Qt::KeyboardModifiers modifiers);
    void ListBoxLogSelectionChange();
    // The hint of the list: the full text of the selected line.
    QString ListBoxLogShowHint() const;
    void MenuItemNextErrorClick();
    void MenuItemCopyToClipboardClick();
    void MenuItemOpenLogPathClick();
    void MenuItemScrollingClick();

    void setVisible(bool visible) override;

public Q_SLOTS:
    // Escape: closes only when closing is allowed.
    void reject() override;

protected:
    void DoShow();
    void DoHide();
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> mainWindow_;
    void buildLayout();
    // Places the buttons at the bottom of the current height.
    void placeButtons();
    void setWindowHeight(int height);
    // Selects a line without taking it for a choice of the user.
    void selectLogLine(int row);

    std::string title_;
    std::string description_;
    std::string foundFilesText_;
    std::string foundVolumesText_;
    std::string estimateFormat_;
    bool closing_ = false;
    bool closeCalled_ = false;
    bool keepStateOnVisibility_ = false;
    bool selectingLine_ = false;
    bool cancelAlone_ = false;
    int selectedLogLine_ = -1;
    int expandedHeight_ = 0;
    int collapsedHeight_ = 0;
    QEventLoop* modalLoop_ = nullptr;
};

extern TProgressForm* ProgressForm;

}  // namespace kv

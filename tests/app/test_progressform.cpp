// The progress window: percentage and time estimate with a fake clock, the
// log list, the buttons, and closing only when allowed.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "app/progressfrm.h"
#include "app/questiondlg.h"
#include "foundation/format.h"
#include "foundation/lang.h"

namespace kv::test_progressform {
namespace {

// Drives a progress window through its methods, buttons and keys and checks its labels, log list
// and flags. The fixture gives the form a clock that returns now_ and a question handler that
// records the text in asked_ and replies with answer_, so a test steers time and replies by
// setting members. Two ways of closing are kept apart: close() is the user's and is refused until
// mayClose is set, while Close() is the operation's and works without a Cancel. The cancelled and
// mayClose flags belong to one showing, and the next show() clears them.
class ProgressWindow : public ::testing::Test {
protected:
    void SetUp() override {
        globalLanguage = std::make_unique<TLanguage>();
        globalLanguage->setLanguageFolder(KV_SOURCE_DIR "/resources", "lang");
        form_ = std::make_unique<TProgressForm>(nullptr, [this] { return now_; });
        // Escape asks before it cancels.
        setQuestionHandler([this](const TQuestion& q) {
            asked_.push_back(q.text);
            return answer_;
        });
    }
    void TearDown() override {
        // The handler captures this fixture, so it is taken out before the fixture is destroyed.
        setQuestionHandler(nullptr);
        form_.reset();
        // A fresh object replaces the one whose language folder was set in SetUp, so later tests
        // in the same program do not inherit it.
        globalLanguage = std::make_unique<TLanguage>();
    }
    std::string text(QLabel* label) const { return label->text().toStdString(); }
    // QListWidget::item gives null for a row that does not exist, so check the count before
    // calling this.
    std::string line(int row) const { return form_->ListBoxLog->item(row)->text().toStdString(); }
    // Shown, with the log list open.
    void showWithLog() {
        form_->show();
        // A click toggles the box, so this opens the list only when it was closed; a second call
        // would close it again.
        form_->CheckBoxLog->click();
    }

    // In microseconds: tests advance it by seconds times 1000000.
    int64_t now_ = 0;
    std::unique_ptr<TProgressForm> form_;
    std::vector<std::string> asked_;
    // With No as the default, Escape leaves the operation running unless a test sets mrYes.
    TModalResult answer_ = mrNo;
};

TEST_F(ProgressWindow, PercentageAndEstimateFollowTheClock) {
    struct Case {
        double percent;
        int64_t elapsedSeconds;
        const char* percentText;
        int bar;
        const char* remaining;
        const char* elapsed;
    };
    // Remaining time is elapsed * (100 - percent) / percent: 25 % after 30 s gives 30 * 75 / 25 =
    // 90 s, shown as 1.50 minutes. At 0 % that would divide by zero, and zero seconds are shown.
    // The bar holds whole numbers, so 99.6 appears as 100 while the label keeps its decimals.
    const Case cases[] = {
        {0, 10, "0.00 %", 0, "0.00 seconds", "10.00 seconds"},
        {50, 60, "50.00 %", 50, "1.00 minutes", "1.00 minutes"},
        {25, 30, "25.00 %", 25, "1.50 minutes", "30.00 seconds"},
        {60, 90, "60.00 %", 60, "1.00 minutes", "1.50 minutes"},
        {10, 3600, "10.00 %", 10, "9.00 hours", "1.00 hours"},
        {1, 1000, "1.00 %", 1, "1.15 days", "16.67 minutes"},
        {99.6, 100, "99.60 %", 100, "0.40 seconds", "1.67 minutes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.percentText);
        now_ = 5000000;
        // A negative value empties both labels and starts the time count. The form was made at
        // now_ = 0 and the clock stands at 5 s here, yet the first case must show 10.00 seconds
        // elapsed, not 15.00.
        form_->setProgress(-1);
        EXPECT_EQ(text(form_->LabelProgress), "");
        EXPECT_EQ(text(form_->Label3), "");
        EXPECT_EQ(form_->ProgressBar1->maximum(), 0) << "a marquee";
        now_ += c.elapsedSeconds * 1000000;
        form_->setProgress(c.percent);
        EXPECT_EQ(text(form_->LabelProgress), c.percentText);
        EXPECT_EQ(form_->ProgressBar1->maximum(), 100);
        EXPECT_EQ(form_->ProgressBar1->value(), c.bar);
        EXPECT_EQ(text(form_->Label3),
                  Format("Remaining: %s    Elapsed: %s", c.remaining, c.elapsed));
    }
}

TEST_F(ProgressWindow, LogListKeepsItsLimitAndCleansLines) {
    form_->addLogLine(4, "dropped while hidden");
    showWithLog();
    EXPECT_EQ(form_->ListBoxLog->count(), 0) << "showing empties the list";

    // An empty text adds no row, so these three calls give two. In the second, the bars are
    // removed and runs of spaces shrink to one; the level picks the prefix and is also stored
    // under Qt::UserRole.
    form_->addLogLine(4, "");
    form_->addLogLine(2, "a|b  c   d |x");
    form_->addLogLine(6, "deep");
    ASSERT_EQ(form_->ListBoxLog->count(), 2);
    EXPECT_EQ(line(0), "ERROR: ab c d x");
    EXPECT_EQ(form_->ListBoxLog->item(0)->data(Qt::UserRole).toInt(), 2);
    EXPECT_EQ(line(1), "DEBUG2: deep");

    // Two rows are already there, so i is also the row each line lands in, and i = 1000 fills the
    // list to exactly 1001 without dropping one.
    for (int i = 2; i < 1001; ++i) {
        form_->addLogLine(4, Format("line %d", i));
    }
    ASSERT_EQ(form_->ListBoxLog->count(), 1001);
    EXPECT_EQ(form_->ListBoxLog->currentRow(), 1001 - 4) << "the newest lines stay in sight";

    // The user stops scrolling on line 5; the 1002nd line drops the first
    // and the chosen line moves with the list.
    form_->ListBoxLog->setCurrentRow(5);
    form_->MenuItemScrollingClick();
    ASSERT_TRUE(form_->scrollingStopped);
    ASSERT_EQ(form_->selectedLogLine(), 5);
    const std::string chosen = line(5);
    form_->addLogLine(4, "line 1001");
    ASSERT_EQ(form_->ListBoxLog->count(), 1001);
    EXPECT_EQ(line(0), "DEBUG2: deep");
    EXPECT_EQ(line(1000), "INFO: line 1001");
    EXPECT_EQ(form_->selectedLogLine(), 4);
    EXPECT_EQ(form_->ListBoxLog->currentRow(), 4);
    EXPECT_EQ(line(4), chosen);

    form_->mayClose = true;
    form_->Close();
    // A line that arrives after the end must not bring the window back.
    form_->addLogLine(4, "after close");
    EXPECT_FALSE(form_->isVisible());
}

TEST_F(ProgressWindow, NextErrorWrapsRound) {
    showWithLog();
    // Level 2 is an error, so the errors lie in rows 1 and 3. The search begins after the current
    // row: from 1 it finds 3, and from 3 it runs past the end and comes round to 1.
    for (const int level : {4, 2, 4, 2, 4}) {
        form_->addLogLine(level, "x");
    }
    form_->ListBoxLog->setCurrentRow(1);
    form_->MenuItemNextErrorClick();
    EXPECT_EQ(form_->ListBoxLog->currentRow(), 3);
    form_->MenuItemNextErrorClick();
    EXPECT_EQ(form_->ListBoxLog->currentRow(), 1);

    // With no error in the list the current row stays put; a warning, level 3, does not count as
    // one.
    form_->ListBoxLog->clear();
    form_->addLogLine(4, "no error");
    form_->addLogLine(3, "warning");
    form_->ListBoxLog->setCurrentRow(0);
    form_->MenuItemNextErrorClick();
    EXPECT_EQ(form_->ListBoxLog->currentRow(), 0);
}

TEST_F(ProgressWindow, PauseSaysSoAndCancelStaysAtHand) {
    int paused = 0;
    int resumed = 0;
    int cancelled = 0;
    form_->OnPaused = [&](QObject*) { ++paused; };
    form_->OnResumed = [&](QObject*) { ++resumed; };
    form_->OnCancel = [&](QObject*) { ++cancelled; };
    form_->show();
    form_->setDescription("Scanning");

    // Pausing replaces the description in Label2, and resuming must bring "Scanning" back, so the
    // form has to remember it apart from the label.
    form_->BitBtnPause->click();
    EXPECT_TRUE(form_->paused);
    EXPECT_TRUE(form_->BitBtnCancel->isEnabled());
    EXPECT_EQ(form_->BitBtnPause->text().toStdString(), "Resume");
    EXPECT_EQ(form_->Label2->text().toStdString(), kv::tr("progressfrm_paused"));
    form_->BitBtnPause->click();
    EXPECT_FALSE(form_->paused);
    EXPECT_TRUE(form_->BitBtnCancel->isEnabled());
    EXPECT_EQ(form_->BitBtnPause->text().toStdString(), "Pause");
    EXPECT_EQ(form_->Label2->text().toStdString(), "Scanning");
    EXPECT_EQ(paused, 1);
    EXPECT_EQ(resumed, 1);

    // Cancel while paused lets the operation go on to its stop.
    form_->BitBtnPause->click();
    form_->BitBtnCancel->click();
    EXPECT_FALSE(form_->paused);
    EXPECT_EQ(resumed, 2);
    EXPECT_TRUE(form_->cancelled);
    form_->hide();
    form_->show();
    // Zeroed so that the count of 1 below belongs to the second showing's Cancel alone.
    resumed = 0;
    cancelled = 0;

    form_->BitBtnCancel->click();
    EXPECT_TRUE(form_->cancelled);
    EXPECT_TRUE(form_->mayClose);
    // Both buttons go dead after Cancel, so a second click cannot cancel again or pause an
    // operation that is stopping.
    EXPECT_FALSE(form_->BitBtnCancel->isEnabled());
    EXPECT_FALSE(form_->BitBtnPause->isEnabled());
    EXPECT_EQ(cancelled, 1);

    // The next showing starts afresh.
    form_->hide();
    form_->show();
    EXPECT_FALSE(form_->cancelled);
    EXPECT_FALSE(form_->mayClose);
    EXPECT_TRUE(form_->BitBtnCancel->isEnabled());
}

// Escape does what Cancel does once the user says yes, as Escape closes a
// message box; a key pressed by mistake stops nothing.
TEST_F(ProgressWindow, EscapeAsksAndCancelsAndTheCloseBoxDoesNotCloseBeforeCancel) {
    int cancels = 0;
    form_->OnCancel = [&](QObject*) { ++cancels; };
    form_->show();
    QTest::keyClick(form_.get(), Qt::Key_Escape);
    EXPECT_EQ(asked_, std::vector<std::string>{kv::tr("progressfrm_askcancel")});
    EXPECT_TRUE(form_->isVisible());
    EXPECT_FALSE(form_->cancelled);
    EXPECT_EQ(cancels, 0);
    // The close box is refused without asking: asked_ counts 2 further down, one for each Escape
    // pressed before the cancel took effect.
    form_->close();
    EXPECT_TRUE(form_->isVisible());

    answer_ = mrYes;
    QTest::keyClick(form_.get(), Qt::Key_Escape);
    EXPECT_TRUE(form_->cancelled);
    EXPECT_EQ(cancels, 1);
    EXPECT_FALSE(form_->BitBtnCancel->isEnabled());
    EXPECT_TRUE(form_->isVisible()) << "open until the operation has ended";

    // After Cancel Escape closes it without a question.
    QTest::keyClick(form_.get(), Qt::Key_Escape);
    EXPECT_FALSE(form_->isVisible());
    EXPECT_EQ(asked_.size(), 2u);
    // A new showing has lost the earlier permission to close, so close() is refused until Cancel
    // is clicked again.
    form_->show();
    form_->close();
    EXPECT_TRUE(form_->isVisible());
    form_->BitBtnCancel->click();
    form_->close();
    EXPECT_FALSE(form_->isVisible());

    // The operation ends while the question is open: a yes stops nothing.
    form_->show();
    // This handler closes the window from within the question and then says yes. The form must
    // check its state again once the answer is back: cancels stays at 2, from the earlier Escape
    // and the button click.
    setQuestionHandler([this](const TQuestion&) {
        form_->Close();
        return mrYes;
    });
    QTest::keyClick(form_.get(), Qt::Key_Escape);
    EXPECT_FALSE(form_->cancelled);
    EXPECT_EQ(cancels, 2);
    EXPECT_FALSE(form_->isVisible());
}

TEST_F(ProgressWindow, ModalShowLastsUntilCloseEvenWhenTheUserClosedIt) {
    bool returned = false;
    bool stillInsideAfterUserClose = false;
    // ShowModal blocks, so the user's steps are queued first and run from its event loop.
    QTimer::singleShot(0, form_.get(), [&] {
        // answer_ is still mrNo here, so this Escape cancels nothing, and the Cancel click is what
        // lets close() succeed.
        QTest::keyClick(form_.get(), Qt::Key_Escape);
        form_->BitBtnCancel->click();
        form_->close();
        EXPECT_FALSE(form_->isVisible());
        // The operation has not ended yet: its user has not closed the window.
        QTest::qWait(50);
        stillInsideAfterUserClose = !returned;
        // The user has already hidden the window, but the operation must still report its end;
        // isClosing() is checked for that afterwards.
        form_->Close();
    });
    form_->ShowModal();
    returned = true;
    EXPECT_TRUE(stillInsideAfterUserClose);
    EXPECT_TRUE(form_->isClosing());
}

TEST_F(ProgressWindow, HiddenForAQuestionKeepsItsState) {
    form_->show();
    form_->setTitle("title");
    form_->BitBtnCancel->click();
    // A plain hide() and show() would clear cancelled and lose the user's Cancel; this pair keeps
    // it.
    form_->hideForQuestion();
    EXPECT_FALSE(form_->isVisible());
    form_->showAfterQuestion();
    EXPECT_TRUE(form_->isVisible());
    EXPECT_TRUE(form_->cancelled) << "a Cancel pressed before the question still counts";
    EXPECT_EQ(text(form_->Label1), "title");
}

TEST_F(ProgressWindow, LogCheckBoxExpandsAndCollapses) {
    form_->show();
    const int collapsed = form_->height();
    form_->CheckBoxLog->click();
    EXPECT_TRUE(form_->ListBoxLog->isVisible());
    // Opening the list adds 106 to the height and closing it must take off the same amount, or the
    // window would change size with repeated clicks.
    EXPECT_EQ(form_->height(), collapsed + 96 + 10);
    form_->CheckBoxLog->click();
    EXPECT_FALSE(form_->ListBoxLog->isVisible());
    EXPECT_EQ(form_->height(), collapsed);
}

}  // namespace
}  // namespace kv::test_progressform

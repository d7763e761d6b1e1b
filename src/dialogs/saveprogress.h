// The progress shown while the sector viewer saves a selection: the
// percentage, a log line per step, and Pause/Resume and Cancel. The viewer
// only talks to ISaveProgress, so the application can hand it its own
// progress window; TSaveProgressDialog is the small window used otherwise.
#pragma once

#include <QDialog>
#include <functional>
#include <string>

class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;

namespace kv {

class ISaveProgress {
public:
    virtual ~ISaveProgress() = default;
    // Shows the progress without blocking; caption and title are translated.
    virtual void begin(const std::string& caption, const std::string& title) = 0;
    virtual void setPercent(int percent) = 0;
    virtual void addLogLine(const std::string& text) = 0;
    // Hides the progress.
    virtual void end() = 0;

    // Set by the viewer for the time of a save.
    std::function<void()> OnCancel;
    std::function<void()> OnPause;
    std::function<void()> OnResume;
    std::function<void()> OnClose;
};

class TSaveProgressDialog : public QDialog, public ISaveProgress {
    Q_OBJECT
public:
    explicit TSaveProgressDialog(QWidget* parent = nullptr);

    void begin(const std::string& caption, const std::string& title) override;
    void setPercent(int percent) override;
    void addLogLine(const std::string& text) override;
    void end() override;

    QLabel* LabelTitle;
    QProgressBar* ProgressBar1;
    QListWidget* ListBoxLog;
    QPushButton* BitBtnPause;
    QPushButton* BitBtnCancel;

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    bool paused_ = false;
    bool ending_ = false;
};

}  // namespace kv

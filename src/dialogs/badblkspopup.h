// The notice that the disk being read has unreadable blocks, with a link to
// a help page on bad blocks. An always-on-top window with only a close box,
// shown without waiting by the main window; at most once per run of read
// errors: showing it clears showAllowed, and the main window sets it again
// while the disk reads without errors.
#pragma once

#include <QDialog>
#include <functional>
#include <string>

class QLabel;

namespace kv {

class TBadBlksFrm : public QDialog {
    Q_OBJECT
public:
    explicit TBadBlksFrm(QWidget* parent = nullptr);

    bool showAllowed = true;

    // The help page's address, from the configuration.
    const std::string& clickHereURL() const { return clickHereURL_; }
    QLabel* lblclickhere() const { return linkLabel_; }

    void lblclickhereClick();
    void lblclickhereMouseEnter();
    void lblclickhereMouseLeave();

    // Stands in for the web browser (tests).
    std::function<void(const std::string& url)> openUrlHook;

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::string clickHereURL_;
    QLabel* linkLabel_ = nullptr;
};

}  // namespace kv

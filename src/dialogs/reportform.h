// TFormReport: the scan report window. It builds the report from a log file
// (a few header lines, the lines the report filter takes, a footer), shows
// it read-only, and lets the user copy it, save it as a text file, build it
// again from another text file, print it and change the view's font.
//
// The file, font and print dialogs go through replaceable choosers, so the
// window can be driven without a modal dialog (tests, scripted use).
#pragma once

#include <QDialog>
#include <functional>
#include <string>
#include <vector>

class QAction;
class QFont;
class QMenu;
class QPlainTextEdit;
class QPrinter;
class QPushButton;

namespace kv {

class TFormReport : public QDialog {
    Q_OBJECT
public:
    // Answers the chosen file name, or "" when the user cancelled.
    using TFileChooser =
        std::function<std::string(const std::string& title, const std::string& proposedName)>;
    // Sets up the printer (destination, page, copies); false when the user
    // cancelled.
    using TPrintSetup = std::function<bool(QPrinter& printer)>;
    // Changes the font in place; false when the user cancelled.
    using TFontChooser = std::function<bool(QFont& font)>;

    explicit TFormReport(QWidget* parent = nullptr);

    QPlainTextEdit* RichMemo;
    QPushButton* ButtonSave;
    QPushButton* ButtonOpen;
    QPushButton* ButtonPrint;
    QMenu* PopupMenu1;
    QAction* MenuItemCopy;
    QAction* MenuItemSave;
    QAction* MenuItemOpen;
    QAction* MenuItemAutoUpdate;
    QAction* MenuItemChangeFont;

    void setSaveFileChooser(TFileChooser chooser) { saveChooser_ = std::move(chooser); }
    void setOpenFileChooser(TFileChooser chooser) { openChooser_ = std::move(chooser); }
    void setPrintSetup(TPrintSetup setup) { printSetup_ = std::move(setup); }
    void setFontChooser(TFontChooser chooser) { fontChooser_ = std::move(chooser); }

    // Shows the window with the report of the log file; a missing file is
    // logged and nothing else happens. The caller flushes the logger's file
    // sinks first, so the lines written so far are in the file.
    void ShowReport(const std::string& logFileName);
    // Rebuilds the view from the file last named.
    void ExtractReport();
    void SaveReport();
    void Openreport();
    void PrintReport();

    const std::string& LogFileName() const { return logFileName_; }
    // The lines of the view.
    std::vector<std::string> reportLines() const;
    // The pages the last print run began; 0 when it drew nothing.
    int printedPageCount() const { return printedPages_; }
    // The proposed name of a saved report for the moment given as text.
    static std::string defaultSaveName(const std::string& dateText);

    // ---- Handlers
    void ButtonSaveClick();
    void ButtonOpenClick();
    void ButtonPrintClick();
    void MenuItemSaveClick();
    void MenuItemOpenClick();
    void MenuItemCopyClick();
    void MenuItemChangeFontClick();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildLayout();
    void buildMenu();
    void setTexts();
    std::vector<std::string> headerLines() const;
    void printPages(QPrinter& printer, const std::vector<std::string>& lines);

    std::string logFileName_;
    int printedPages_ = 0;
    TFileChooser saveChooser_;
    TFileChooser openChooser_;
    TPrintSetup printSetup_;
    TFontChooser fontChooser_;
};

// The moment as the report shows it: the locale's short date, a blank and
// the time of day "hh:mm:ss".
std::string ReportDateTimeText();

}  // namespace kv

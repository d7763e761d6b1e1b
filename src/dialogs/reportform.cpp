/*
 * Turns a log file into a read-only text view and passes the text of that view on to the
 * clipboard, a text file or a printer. ShowReport and Openreport both set logFileName_ and then
 * run ExtractReport, which joins header lines, the filtered log lines and a footer or error line
 * into one text. Saving and printing read the lines back from the view through reportLines, so
 * they put out what is shown and do not read the log again. Buttons and menu actions end in the
 * same methods, which reach the file, font and print dialogs through the chooser members that the
 * constructor fills with defaults.
 */
#include "dialogs/reportform.h"

#include <QAction>
#include <QClipboard>
#include <QCloseEvent>
#include <QDateTime>
#include <QFileDialog>
#include <QFontDialog>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QTextBlock>
#include <QVBoxLayout>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>

#include "dialogs/dialoghelpers.h"
#include "dialogs/reportformat.h"
#include "foundation/lang.h"
#include "foundation/logging.h"
#include "foundation/textreader.h"
#include "foundation/unicodestream.h"
#include "views/datetext.h"

namespace kv {

namespace {

void logReportInfo(const char* text) {
    globalLogger().Log(TLogLevel::INFO, text);
}

std::string chooseFile(bool save, QWidget* parent, const std::string& title,
                       const std::string& proposed) {
    QFileDialog dialog(parent, qs(title));
    dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // AnyFile lets a save name a file that does not exist yet; ExistingFile limits opening to
    // files that do.
    dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    // A name typed without an extension gets ".txt" added by the dialog.
    dialog.setDefaultSuffix("txt");
    dialog.setNameFilter("Text files (*.txt)");
    if (!proposed.empty()) {
        dialog.selectFile(qs(proposed));
    }
    // Cancelling and an empty selection both come out as an empty string, which SaveReport and
    // Openreport take as "do nothing".
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return std::string();
    }
    return dialog.selectedFiles().front().toStdString();
}

}  // namespace

// Reads the clock at each call. The report header and the proposed save name call it separately,
// so the name carries the moment of saving, not the moment the report was built.
std::string ReportDateTimeText() {
    return LocaleDateTimeText(QDateTime::currentDateTime());
}

TFormReport::TFormReport(QWidget* parent) : QDialog(parent) {
    setObjectName("FormReport");
    resize(817, 441);
    // The order matters: buildMenu connects to RichMemo, which buildLayout creates, and setTexts
    // writes to the buttons and actions that the two have made.
    buildLayout();
    buildMenu();
    setTexts();
    // These defaults open modal dialogs with this window as parent. The setters in the header
    // replace them.
    saveChooser_ = [this](const std::string& title, const std::string& proposed) {
        return chooseFile(true, this, title, proposed);
    };
    openChooser_ = [this](const std::string& title, const std::string& proposed) {
        return chooseFile(false, this, title, proposed);
    };
    printSetup_ = [this](QPrinter& printer) {
        QPrintDialog dialog(&printer, this);
        return dialog.exec() == QDialog::Accepted;
    };
    fontChooser_ = [this](QFont& font) {
        bool ok = false;
        // The font passed in is only the starting choice; it is overwritten after OK alone, so a
        // cancelled dialog leaves the caller's font as it was.
        const QFont chosen = QFontDialog::getFont(&ok, font, this);
        if (ok) {
            font = chosen;
        }
        return ok;
    };
}

void TFormReport::buildLayout() {
    auto* layout = new QVBoxLayout(this);
    RichMemo = named(new QPlainTextEdit(this), "RichMemo");
    RichMemo->setReadOnly(true);
    // Without wrapping, each report line stays one row and the columns of the log keep their
    // alignment.
    RichMemo->setLineWrapMode(QPlainTextEdit::NoWrap);
    RichMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    QFont font("Courier New");
    // If Courier New is not installed, the hint steers Qt's font matching towards another
    // typewriter face.
    font.setStyleHint(QFont::TypeWriter);
    font.setPointSize(10);
    RichMemo->setFont(font);
    // Replaces the view's built-in context menu with a signal, which buildMenu connects to
    // PopupMenu1.
    RichMemo->setContextMenuPolicy(Qt::CustomContextMenu);
    RichMemo->installEventFilter(this);
    layout->addWidget(RichMemo, 1);

    auto* buttons = new QHBoxLayout;
    ButtonSave = named(new QPushButton(this), "ButtonSave");
    ButtonOpen = named(new QPushButton(this), "ButtonOpen");
    ButtonPrint = named(new QPushButton(this), "ButtonPrint");
    for (QPushButton* b : {ButtonSave, ButtonOpen, ButtonPrint}) {
        b->setFixedSize(203, 33);
        // Push buttons in a QDialog are auto-default, so Enter could otherwise press one of them.
        b->setAutoDefault(false);
        buttons->addWidget(b);
    }
    buttons->addStretch(1);
    layout->addLayout(buttons);
    connect(ButtonSave, &QPushButton::clicked, this, [this] { ButtonSaveClick(); });
    connect(ButtonOpen, &QPushButton::clicked, this, [this] { ButtonOpenClick(); });
    connect(ButtonPrint, &QPushButton::clicked, this, [this] { ButtonPrintClick(); });
}

void TFormReport::buildMenu() {
    PopupMenu1 = named(new QMenu(this), "PopupMenu1");
    // Makes one action and puts it both on the window and in the popup menu. Being on the window
    // is what lets the shortcut work while the menu is closed. A null handler leaves the action
    // unconnected.
    auto add = [this](const char* name, const QKeySequence& keys, void (TFormReport::*handler)()) {
        auto* action = named(new QAction(this), name);
        action->setShortcut(keys);
        action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        addAction(action);
        PopupMenu1->addAction(action);
        if (handler != nullptr) {
            connect(action, &QAction::triggered, this, [this, handler] { (this->*handler)(); });
        }
        return action;
    };
    MenuItemCopy =
        add("MenuItemCopy", QKeySequence(Qt::CTRL | Qt::Key_C), &TFormReport::MenuItemCopyClick);
    MenuItemSave =
        add("MenuItemSave", QKeySequence(Qt::CTRL | Qt::Key_S), &TFormReport::MenuItemSaveClick);
    MenuItemOpen =
        add("MenuItemOpen", QKeySequence(Qt::CTRL | Qt::Key_O), &TFormReport::MenuItemOpenClick);
    PopupMenu1->addSeparator()->setObjectName("MenuItem1");
    MenuItemAutoUpdate = add("MenuItemAutoUpdate", QKeySequence(), nullptr);
    MenuItemChangeFont = add("MenuItemChangeFont", QKeySequence(Qt::CTRL | Qt::Key_T),
                             &TFormReport::MenuItemChangeFontClick);
    connect(RichMemo, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { PopupMenu1->popup(RichMemo->mapToGlobal(at)); });
}

void TFormReport::setTexts() {
    setWindowTitle(qs(kv::tr("frmreport_caption")));
    ButtonSave->setText(qs(kv::tr("frmreport_btnsave")));
    ButtonOpen->setText(qs(kv::tr("frmreport_btnopen")));
    ButtonPrint->setText(qs(kv::tr("frmreport_btnprint")));
    MenuItemCopy->setText(qs(kv::tr("frmreport_popup_copy")));
    MenuItemSave->setText(qs(kv::tr("frmreport_popup_save")));
    MenuItemOpen->setText(qs(kv::tr("frmreport_popup_open")));
    MenuItemChangeFont->setText(qs(kv::tr("frmreport_popup_changefont")));
    MenuItemAutoUpdate->setText(qs(kv::tr("frmreport_popup_autoupdate")));
    MenuItemAutoUpdate->setVisible(false);
}

bool TFormReport::eventFilter(QObject* watched, QEvent* event) {
    // The view's own Ctrl+C copies only a selection; the window's copy takes
    // the whole report when nothing is selected.
    if (watched == RichMemo &&
        (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride)) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->matches(QKeySequence::Copy)) {
            // Accepting the override tells Qt to deliver Ctrl+C as an ordinary key press instead
            // of triggering the shortcut. That key press then comes through this filter and runs
            // the copy, and returning true keeps it from the view's own copy.
            if (event->type() == QEvent::ShortcutOverride) {
                event->accept();
            } else {
                MenuItemCopyClick();
            }
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

// Closing only hides the window, so the object, its text and its chosen font remain and ShowReport
// can bring it back.
void TFormReport::closeEvent(QCloseEvent* event) {
    hide();
    event->ignore();
}

// ---- Building the report ----------------------------------------------------------

void TFormReport::ShowReport(const std::string& logFileName) {
    // Stored before the check, so LogFileName() gives the new name even when the file is missing,
    // while the view keeps its earlier text.
    logFileName_ = logFileName;
    globalLogger().LogFmt(TLogLevel::INFO, "TFormReport.ShowReport: showing %s", logFileName);
    if (!FileExistsUNC(logFileName)) {
        globalLogger().LogFmt(TLogLevel::ERROR, "TFormReport.ShowReport: %s does not exist!",
                              logFileName);
        return;
    }
    show();
    raise();
    activateWindow();
    ExtractReport();
}

// The first line has a special role: printPages draws the view's first line as the title and
// treats the rest as body. Anything placed before it would become the printed title.
std::vector<std::string> TFormReport::headerLines() const {
    std::vector<std::string> lines;
    try {
        lines.push_back(kv::tr("frmreport_header1"));
        lines.push_back(kv::trFmt("frmreport_header2", ReportDateTimeText()));
        const std::string year = configText("about", "year", "");
        const std::string company = configText("about", "company", "");
        lines.push_back(kv::trFmt("about_copyright", year + " " + company));
        lines.emplace_back();
        std::error_code ec;
        // With the error code overload a path that cannot be resolved sets ec, and the name is
        // then shown as it was given.
        const std::filesystem::path full = std::filesystem::absolute(logFileName_, ec);
        lines.push_back(kv::trFmt("frmreport_header3", ec ? logFileName_ : full.string()));
    } catch (const std::exception&) {
        // The header is a courtesy: the lines made so far stay.
    }
    return lines;
}

void TFormReport::ExtractReport() {
    globalLogger().LogFmt(TLogLevel::INFO, "TFormReport.ExtractReport: LogFileName=%s",
                          logFileName_);
    // Checked here as well because Openreport and outside callers enter without going through
    // ShowReport.
    if (!FileExistsUNC(logFileName_)) {
        globalLogger().Log(TLogLevel::ERROR, "file does not exist!");
        return;
    }
    // No painting while the view is refilled.
    RichMemo->setUpdatesEnabled(false);
    RichMemo->clear();
    std::vector<std::string> lines = headerLines();
    // The filtered lines are appended behind the header. After a failed read the lines taken so
    // far remain, and the error text below follows them.
    const bool error = !ExtractReportLines(logFileName_, lines);
    if (!error) {
        lines.push_back(kv::tr("frmreport_footer1"));
        setWindowTitle(
            qs(kv::tr("frmreport_caption") + " - " + ShortenPathForDisplay(logFileName_, 40)));
    } else {
        lines.push_back(kv::tr("frmreport_error"));
        // Resets the title so that the path of an earlier report does not stay in it.
        setWindowTitle(qs(kv::tr("frmreport_caption")));
    }
    // One text for the whole report: adding line by line is slow for the
    // long reports of a verbose log.
    QStringList text;
    text.reserve(static_cast<qsizetype>(lines.size()));
    for (const std::string& line : lines) {
        text.push_back(qs(line));
    }
    // Joining puts breaks between lines but none after the last, so three lines give three text
    // blocks and reportLines gets no extra blank line at the end.
    RichMemo->setPlainText(text.join('\n'));
    RichMemo->setUpdatesEnabled(true);
    RichMemo->update();
    globalLogger().LogFmt(TLogLevel::INFO, "TFormReport.ExtractReport: done. Error=%d",
                          error ? 1 : 0);
}

std::vector<std::string> TFormReport::reportLines() const {
    std::vector<std::string> lines;
    // An empty document still has one block. Without this test the result would be a single empty
    // line, and the empty checks in SaveReport and PrintReport would not stop.
    if (RichMemo->document()->isEmpty()) {
        return lines;
    }
    for (QTextBlock b = RichMemo->document()->begin(); b.isValid(); b = b.next()) {
        lines.push_back(b.text().toStdString());
    }
    return lines;
}

// ---- Commands ---------------------------------------------------------------------------

std::string TFormReport::defaultSaveName(const std::string& dateText) {
    // The date text holds the colons of the time of day, which Windows forbids in file names, so
    // it goes through MakeValidFileName before it enters the translated pattern.
    return kv::trFmt("frmreport_savedlg_filename", MakeValidFileName(dateText)) + ".txt";
}

void TFormReport::SaveReport() {
    // Taken before the file dialog runs, so the saved text is the report as it stood when the
    // command began.
    const std::vector<std::string> lines = reportLines();
    if (lines.empty()) {
        return;
    }
    logReportInfo("TFormReport.Savereport");
    const std::string fileName =
        saveChooser_(kv::tr("frmreport_savedlg_title"), defaultSaveName(ReportDateTimeText()));
    if (fileName.empty()) {
        return;
    }
    globalLogger().LogFmt(TLogLevel::INFO, "TFormReport.SaveReport: saving to %s", fileName);
    try {
        TTextReaderWriter writer(fileName, fmCreate);
        if (writer.OpenFailed()) {
            return;
        }
        for (const std::string& line : lines) {
            writer.WriteLine(line);
        }
    } catch (const std::exception&) {
        // A report that cannot be written is not worth a message: the view
        // still holds it.
    }
}

void TFormReport::Openreport() {
    logReportInfo("TFormReport.Openreport");
    try {
        const std::string fileName = openChooser_(kv::tr("frmreport_opendlg_title"), std::string());
        // The name is stored only after this check, so cancelling or naming a missing file keeps
        // both the current report and its file name.
        if (fileName.empty() || !FileExistsUNC(fileName)) {
            return;
        }
        logFileName_ = fileName;
        ExtractReport();
    } catch (const std::exception&) {
    }
}

void TFormReport::PrintReport() {
    const std::vector<std::string> lines = reportLines();
    if (lines.empty()) {
        return;
    }
    globalLogger().LogFmt(TLogLevel::INFO, "TFormReport.PrintReport: printing %d lines",
                          static_cast<int64_t>(lines.size()));
    // Cleared before the setup dialog, so a cancelled run, a printer that does not start and a
    // page that is too small all leave 0.
    printedPages_ = 0;
    auto printer = std::make_unique<QPrinter>(QPrinter::HighResolution);
    if (printSetup_(*printer)) {
        printer->setCopyCount(std::max(1, printer->copyCount()));
        printPages(*printer, lines);
    }
    printer.reset();
    logReportInfo("TFormReport.PrintReport: done");
}

// Needs at least one line, since the first is taken as the title; PrintReport returns early on an
// empty list.
void TFormReport::printPages(QPrinter& printer, const std::vector<std::string>& lines) {
    QPainter painter;
    if (!painter.begin(&printer)) {
        globalLogger().Log(TLogLevel::ERROR, "TFormReport.PrintReport: the printer did not start");
        return;
    }
    QFont font = RichMemo->font();
    // Prints three points smaller than the view, so 10 becomes 7. Sizes of 3 or less stay, as the
    // result must be positive, and so does a font set in pixels, whose point size reads as -1.
    if (font.pointSizeF() > 3) {
        font.setPointSizeF(font.pointSizeF() - 3);
    }
    painter.setFont(font);
    // Measured through the painter after the font is set, so the values are in the printer's units
    // and not in screen pixels.
    const int lineHeight = std::abs(painter.fontMetrics().height());
    const int ascent = painter.fontMetrics().ascent();
    QFont titleFont = font;
    titleFont.setPointSize(16);
    titleFont.setBold(true);
    titleFont.setUnderline(true);
    const int titleAdvance = 2 * std::abs(QFontMetrics(titleFont, &printer).height());
    const int width = printer.width();
    const int height = printer.height();
    // The body follows the title; the date line comes first, under it.
    const auto bodyCount = static_cast<int64_t>(lines.size()) - 1;
    // Example: height 1000, line height 20, title advance 80 and 100 body lines give top 50 and
    // bottom 80. The first page takes 40 lines, a full page 44, and the remaining 16 go on a
    // third, so the page count is 3.
    const TReportPrintPlan plan =
        PlanReportPrint(width, height, lineHeight, titleAdvance, bodyCount);
    if (plan.fits) {
        int page = 1;
        auto drawPageNumber = [&] {
            // Sits in the bottom margin, one line below the body area. With height 1000, bottom 80
            // and line height 20 the box runs from 940 to 980.
            painter.drawText(
                QRect(0, height - plan.bottom + lineHeight, width - plan.right, lineHeight * 2),
                Qt::AlignRight | Qt::AlignTop, QString("%1/%2").arg(page).arg(plan.pageCount));
        };
        drawPageNumber();
        painter.setFont(titleFont);
        // drawText places the baseline, so the ascent is added to bring the top of the letters to
        // the margin.
        painter.drawText(plan.left, plan.top + QFontMetrics(titleFont, &printer).ascent(),
                         qs(lines.front()));
        painter.setFont(font);
        // y counts from the top margin: the first page starts below the title, later pages at 0.
        int y = titleAdvance;
        for (size_t i = 1; i < lines.size(); ++i) {
            // This is the same condition PlanReportPrint counts with, so the two must change
            // together or "n/N" will disagree with the pages. Testing before each line, not after
            // it, avoids an empty last page.
            if (plan.top + y + plan.bottom >= height) {
                printer.newPage();
                ++page;
                y = 0;
                drawPageNumber();
            }
            painter.drawText(plan.left, plan.top + y + ascent, qs(lines[i]));
            y += lineHeight;
        }
        printedPages_ = page;
    }
    painter.end();
}

// ---- Handlers ----------------------------------------------------------------------------

void TFormReport::ButtonSaveClick() {
    logReportInfo("TFormReport.ButtonSaveClick");
    SaveReport();
}

void TFormReport::ButtonOpenClick() {
    logReportInfo("TFormReport.ButtonOpenClick");
    Openreport();
}

void TFormReport::ButtonPrintClick() {
    logReportInfo("TFormReport.ButtonPrintClick");
    PrintReport();
}

void TFormReport::MenuItemSaveClick() {
    logReportInfo("TFormReport.MenuItemSaveClick:");
    SaveReport();
}

void TFormReport::MenuItemOpenClick() {
    logReportInfo("TFormReport.MenuItemImportClick:");
    Openreport();
}

void TFormReport::MenuItemCopyClick() {
    logReportInfo("TFormReport.MenuItemCopyClick: copying to clipboard");
    const QString selected = RichMemo->textCursor().selectedText();
    QString text;
    if (!selected.isEmpty()) {
        // The view marks its line ends in a selection with U+2029.
        text = selected;
        text.replace(QChar::ParagraphSeparator, '\n');
    } else {
        // toPlainText already separates lines with '\n', so only the selection needs its
        // separators replaced.
        text = RichMemo->toPlainText();
    }
    QGuiApplication::clipboard()->setText(text);
}

void TFormReport::MenuItemChangeFontClick() {
    logReportInfo("TFormReport.MenuItemChangeFontClick");
    QFont font = RichMemo->font();
    if (fontChooser_(font)) {
        // The new font also sets the print size, because printPages starts from the view's font:
        // choosing 12 points here prints at 9.
        RichMemo->setFont(font);
    }
}

}  // namespace kv

// The meta-object code is compiled with the window rather than with the
// library's other windows, so a program that uses this window does not pull
// in all of them.
#include "moc_reportform.cpp"

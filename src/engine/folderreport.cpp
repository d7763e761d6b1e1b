// The folder report: the content of selected folders as an HTML table or as
// plain text with fixed-width columns.
#include <exception>

#include "engine/recovery.h"
#include "engine/recoverythreads.h"
#include "engine/volumes.h"
#include "foundation/datetimeext.h"
#include "foundation/format.h"
#include "foundation/generalutils.h"
#include "foundation/logging.h"
#include "foundation/textreader.h"

namespace kv {

namespace {

// Ends with the h3 heading still open; doCreateFolderReport adds the title and closes it.
constexpr const char* HtmlHead =
    "<html><head><meta http-equiv=\"Content-type\" content=\"text/html;charset=UTF-8\" />"
    "</head><body><h3>";
constexpr const char* HtmlColumns =
    "<tr><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td></tr>";
constexpr const char* HtmlFileRow =
    "<tr> <td><small>%s</small></td><td><small>%s</small></td><td><small>%s</small></td>"
    "<td><small>%s</small></td><td><small>%d</small></td> </tr>";
constexpr const char* HtmlSeparator = "<tr><td></td><td></td><td></td><td></td><td></td></tr>";
// The ID column takes text here, so that heading and file rows can share the format; file rows
// turn the number into text first.
constexpr const char* TextRow = "%-40s,  %-10s,  %-10s,  %-14s,  %-8s";
constexpr const char* CrLf = "\r\n";

// A translated text with one "%s" for the argument. A translation that does
// not fit the argument must not end the report: the text and the argument
// are then simply joined.
std::string formatTranslated(const std::string& text, const std::string& arg) {
    try {
        return Format(text, arg);
    } catch (const std::exception&) {
        return text + " " + arg;
    }
}

}  // namespace

// Appends the item to text and calls itself for each child, so a folder's whole tree ends up in
// one string. False stands for a cancel and for an exception alike and ends the levels above it
// too. Rows added before that stay in text.
bool TRecovery::reportItem(TVolumeItem* item, std::string& text, bool html) {
    try {
        if (!item->isContainer()) {
            const uint32_t modified = item->getDateModified();
            const std::string size = FormatByteSize(static_cast<uint64_t>(item->getSize()));
            // A time of 0 means that no date is known; it must not be shown as the first day of
            // 1970.
            const std::string date =
                modified == 0 ? translate("NotAvailable") : UnixTimeToText(modified);
            if (html) {
                text += Format(HtmlFileRow, EscapeHtml(item->getName()), size, translate("File"),
                               date, item->getID());
            } else {
                text += Format(TextRow, item->getName(), size, translate("File"), date,
                               Format("%d", item->getID()));
                text += CrLf;
            }
            return true;
        }

        const std::string heading = formatTranslated(translate("ContentOfFolder"), item->getName());
        if (html) {
            // Escaped after the name has been put in, so one pass covers both the translated text
            // and the name.
            text += "<tr><td><b>" + EscapeHtml(heading) + "</b></td></tr>";
            text += Format(HtmlColumns, translate("Name"), translate("Size"), translate("Type"),
                           translate("DateModified"), translate("ID"));
        } else {
            text += CrLf + heading + CrLf;
            text += Format(TextRow, translate("Name"), translate("Size"), translate("Type"),
                           translate("DateModified"), translate("ID"));
            text += CrLf;
        }
        // A count of 0 may only mean that the children were not loaded yet, so they are asked for
        // here, before the progress base and the loops below rely on the count. A folder that is
        // really empty takes this path too.
        if (item->getChildCount(true) == 0) {
            item->addChildren(0, 0);
        }
        bool countsProgress = false;
        // The first folder met with more than one child becomes the base for the progress figure.
        // Folders below it find ReportTopCount set and leave the counters alone. With 0 or 1 child
        // the count goes back to 0, so a folder further down can take the role: a selected folder
        // that holds only a sub-folder with 40 entries counts over those 40.
        if (ReportTopCount == 0) {
            ReportTopCount = item->getChildCount(true);
            if (ReportTopCount <= 1) {
                ReportTopCount = 0;
            } else {
                countsProgress = true;
                ProcessedFiles = 0;
            }
        }
        // Files first, then the separator, then the sub-folders.
        for (int pass = 0; pass < 2; ++pass) {
            const bool folders = pass == 1;
            if (folders) {
                text += html ? HtmlSeparator : CrLf;
            }
            for (uint32_t i = 0; i < item->getChildCount(true); ++i) {
                TVolumeItem* child = item->getChild(i, true);
                if (child == nullptr || child->isContainer() != folders) {
                    continue;
                }
                // An exception inside the child also arrives here as false, so it stops the report
                // just as a cancel does.
                FCancelled = !reportItem(child, text, html);
                // Counted before the figure is worked out: the first of 4 children gives 25, the
                // last 100. Children deeper down do not count, but still report the current
                // figure, which gives the user a chance to cancel at each row.
                if (countsProgress) {
                    ++ProcessedFiles;
                }
                if (!FCancelled) {
                    // The figure is the share of the top folder's children
                    // done; the report never counts a total of its own.
                    const double percent = ReportTopCount > 0
                                               ? static_cast<double>(ProcessedFiles) * 100.0 /
                                                     static_cast<double>(ReportTopCount)
                                               : -1.0;
                    // A false answer from the progress call is the request to cancel.
                    FCancelled = !fireProgress(percent);
                }
                if (FCancelled) {
                    return false;
                }
            }
        }
        return true;
    } catch (const std::exception& e) {
        incFatalErrorCounter();
        Log(TLogLevel::ERROR, "reportItem: caught %s: %s", ExceptionClassName(e), e.what());
        return false;
    }
}

TRecoveryThread* TRecovery::startCreateFolderReport(const TVolumeItemList& items,
                                                    TTextReaderWriter& writer,
                                                    const std::string& title,
                                                    const std::string& footer, bool html) {
    // The lambda refers to this call's own parameters, so it may only run before this function
    // returns.
    return startRecoveryThread([&] {
        return TCreateFolderReportRecoveryThread::create(this, items, writer, title, footer, html);
    });
}

void TRecovery::doCreateFolderReport(const TVolumeItemList& items, TTextReaderWriter& writer,
                                     const std::string& title, const std::string& footer,
                                     bool html) {
    Log(TLogLevel::DEBUG, "doCreateFolderReport");
    fireRecoveryInfoMsg(translate("creatingreport"), 1);
    if (writer.OpenFailed()) {
        Log(TLogLevel::ERROR, "RW creation error flag set!");
        return;
    }
    try {
        if (html) {
            writer.Write(std::string(HtmlHead) + title + "</h3><small><table border='0'>" + "<br>");
        } else {
            writer.Write(title + CrLf);
        }
        // A count left from an earlier report would keep reportItem from choosing a new progress
        // base, and a leftover cancel flag would put the cancel text under an empty selection.
        ReportTopCount = 0;
        FCancelled = false;
        for (uint32_t i = 0; i < items.count(); ++i) {
            TVolumeItem* item = items.get(i);
            if (item == nullptr) {
                continue;
            }
            std::string text;
            FCancelled = !reportItem(item, text, html);
            // Written before the cancel test, so the rows gathered up to a cancel still reach the
            // report. Each selected item is built in memory as a whole and written in one go.
            writer.Write(text);
            if (FCancelled) {
                Log(TLogLevel::DEBUG, "canceled during saving report list");
                break;
            }
        }
        // The closing part follows after a cancel as well, so the HTML tags are closed and the
        // reader sees that the list is cut short. FCancelled is also set when reportItem failed,
        // and the same text then appears.
        const std::string cancelText = FCancelled ? translate("reportcancel") : std::string();
        if (html) {
            writer.Write("</table></small><br><small>" + cancelText + "<br>" + footer + "<br>" +
                         "</small></body></html>");
        } else {
            writer.Write(CrLf + cancelText + CrLf + footer + CrLf);
        }
        fireRecoveryInfoMsg(translate("done"), 1);
    } catch (const std::exception& e) {
        incFatalErrorCounter();
        Log(TLogLevel::ERROR, "doCreateFolderReport: caught %s: %s", ExceptionClassName(e),
            e.what());
    }
}

}  // namespace kv

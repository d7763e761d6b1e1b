// The actions on the found files and folders of the recover page: open (a
// private temporary copy handed to the desktop's program), view, rename,
// resize, skip, parent folder, properties, wipe, select all, the search of
// the result tree with its fuzzy option, and the folder reports (an HTML
// file, or text added to the scan report). The main window owns it; the
// actions of TMainActions run its handlers.
#pragma once

#include <QObject>
#include <functional>
#include <optional>
#include <string>

namespace kv {

class TDisk;
class TForm1;
class TTextReaderWriter;
class TVolumeItemList;

// The image file (raw or VMDK) a disk's reads reach, past read caches,
// partitions and sub-disks; "" when they reach a device.
std::string imageFileBehind(TDisk* disk);

class TItemActions : public QObject {
public:
    explicit TItemActions(TForm1& form);

    void ActionOpenItemExecute();
    void ActionViewExecute();
    void ActionRenameItemExecute();
    void ActionResizeItemExecute();
    void ActionSkipItemExecute();
    void ActionParentFolderExecute();
    void ActionPropertiesExecute();
    void ActionWipeItemExecute();
    void ActionSelectAllExecute();
    void ActionSearchExecute();
    void ActionFuzzySearchExecute();
    void ActionSaveFolderReportExecute();
    void ActionAddToScanReportExecute();
    void ActionViewScanReportExecute();
    // The report of the selection through the writer, as HTML or as text;
    // returns when it is written.
    void CreateFolderReport(TTextReaderWriter& writer, bool html);

    // After a wipe: drops the wiped items from the results and shows their
    // folder again.
    void ReInitAndUpdateSelectedItems();
    // At the end of a search: the results folder is selected and its hits
    // listed.
    void searchFinished();

    // Stands in for the file dialog of the HTML report (tests): gets the
    // proposed file name, answers the chosen path or nothing for Cancel.
    std::function<std::optional<std::string>(const std::string& proposedName)> reportFileHook;

private:
    TForm1& form_;

    // The progress window prepared for an engine operation (shown by
    // TForm1::waitForOperation).
    void prepareProgress(const char* picture, const char* titleKey);

    // The report's title line: the date, the separator and the window's
    // caption (HTML-escaped for the HTML report).
    std::string reportTitle(bool html) const;
    void editGridCell(int column, const std::string& text);
};

}  // namespace kv

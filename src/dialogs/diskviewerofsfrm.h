// TFormOfs: the list of remembered disk offsets of the sector viewer. Every
// hit of the sector search and every offset the user adds goes here, in the
// order added; choosing an entry selects its bytes in the viewer's hex view
// and brings them into sight. The list, with the search pattern, can go to
// the clipboard or to the log (as REPORT lines, so into the scan report).
#pragma once

#include <QDialog>
#include <cstdint>
#include <string>
#include <vector>

class QLabel;
class QListWidget;
class QPushButton;

namespace kv {

class THexEditor;
class TFormSearch;
class TSpinEdit64;

class TFormOfs : public QDialog {
    Q_OBJECT
public:
    static constexpr int64_t kMaxOffset = int64_t{1} << 60;

    explicit TFormOfs(QWidget* parent = nullptr);

    QLabel* LabelOffsets;
    QListWidget* ListBoxOffsets;
    TSpinEdit64* SpinEditOfs;
    QLabel* LabelHexOfs;
    QPushButton* ButtonAddToList;
    QPushButton* ButtonDeleteEntry;
    QPushButton* ButtonDeleteList;
    QPushButton* ButtonDumpToLog;
    QPushButton* ButtonDumpToClipBrd;

    void setHexEditor(THexEditor* grid) { hexEditor_ = grid; }
    THexEditor* HexEditor() const { return hexEditor_; }
    // The search window whose pattern the report shows; not owned.
    void setSearchWindow(TFormSearch* search) { search_ = search; }
    // The viewer window, used to place this one; not owned.
    void setDiskViewer(QWidget* viewer) { diskViewer_ = viewer; }
    void setDiskCaption(const std::string& caption) { diskCaption_ = caption; }
    const std::string& DiskCaption() const { return diskCaption_; }

    // Appends the offset (as decimal text) with the length attached to it.
    void addOffset(int64_t offset, int32_t length);
    void updateCount();
    int entryCount() const;
    int32_t entryLength(int index) const;
    // The lines of the report of the list.
    std::vector<std::string> reportLines() const;

    // ---- Handlers
    void ButtonAddToListClick();
    void ButtonDeleteEntryClick();
    void ButtonDeleteListClick();
    void ButtonDumpToClipBrdClick();
    void ButtonDumpToLogClick();
    // A choice made by the user.
    void ListBoxOffsetsSelectionChange(int row);
    void SpinEditOfsChange();

protected:
    void showEvent(QShowEvent* event) override;

private:
    THexEditor* hexEditor_ = nullptr;
    TFormSearch* search_ = nullptr;
    QWidget* diskViewer_ = nullptr;
    std::string diskCaption_ = "unknown disk";
    std::string listCaption_;
};

}  // namespace kv

// TFormSearch: the small tool window of the sector viewer in which the user
// enters what to look for on the disk (text or hex bytes), case sensitivity,
// an optional offset within each block and the position where the search
// starts. Its one button starts the search in the viewer's hex view, stops it
// while it runs, and continues after the last hit when pressed again. Every
// hit goes to the offset list window.
#pragma once

#include <QDialog>
#include <cstdint>
#include <string>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QSpinBox;

namespace kv {

class THexEditor;
class TFormOfs;
class TSpinEdit64;

class TFormSearch : public QDialog {
    Q_OBJECT
public:
    static constexpr int64_t kMaxSearchPos = int64_t{1} << 60;
    enum : int32_t { ssIdle = 0, ssSearching = 1, ssFinished = 2 };

    explicit TFormSearch(QWidget* parent = nullptr);

    QLabel* LabelSearchFor;
    QLineEdit* EditSearch;
    QGroupBox* RadioGroupType;
    QRadioButton* RadioButtonHex;
    QRadioButton* RadioButtonString;
    QCheckBox* CheckBoxIgnoreCase;
    QLabel* LabelIgnoreCase;
    QLabel* LabelSearchStr;
    QLabel* LabelSearchPos;
    TSpinEdit64* SpinEditSearchPos;
    QCheckBox* CheckBoxSearchAtBlkOfs;
    QLabel* LabelSearchAtBlkOfs;
    QSpinBox* SpinEditBlkOfs;
    QPushButton* ButtonSearch;
    QProgressBar* ProgressBarSearch;

    // Points the grid's hit and progress events at this window.
    void setHexEditor(THexEditor* grid);
    THexEditor* HexEditor() const { return hexEditor_; }
    // The offset list that receives the hits; not owned.
    void setOffsetList(TFormOfs* list) { offsetList_ = list; }
    // The viewer window, used to place this one; not owned.
    void setDiskViewer(QWidget* viewer) { diskViewer_ = viewer; }

    const std::string& SearchPattern() const { return searchPattern_; }
    int32_t SearchState() const { return searchState_; }
    void setSearchState(int32_t state);
    void setSearchPos(int64_t offset);
    int64_t getSearchPos() const;

    // ---- Handlers
    void ButtonSearchClick();
    void EditSearchChange();
    void CheckBoxSearchAtBlkOfsChange();
    void SpinEditBlkOfsChange();
    void SpinEditSearchPosChange();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void buildLayout();
    void typeChanged();
    void HexEditorSearchHit(int64_t offset, int32_t length);
    void HexEditorSearchProgress();

    THexEditor* hexEditor_ = nullptr;
    TFormOfs* offsetList_ = nullptr;
    QWidget* diskViewer_ = nullptr;
    std::string searchPattern_;
    // Why the hex text cannot be searched; empty when it can.
    std::string hexRefusal_;
    int32_t searchState_ = ssIdle;
};

}  // namespace kv

// The RAID dialog: the user describes a broken RAID set (preset, member
// count, member disks with their start sectors, stripe size, parity rotation
// and disk order) and the dialog writes it into a virtual RAID disk, so the
// program can read the set without its controller. On its right side a probe
// tries candidate layouts on the members and lists them by score; choosing a
// row copies its layout into the controls.
//
// The probe runs on a thread of its own while the dialog stays usable: every
// control that feeds it stays disabled until the probe has returned, also
// after Cancel scan, and the dialog cannot be closed meanwhile.
#pragma once

#include <QDialog>
#include <array>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dialogs/raidprobelist.h"
#include "disks/raidmembers.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QTreeWidget;
class QWidget;

namespace kv {

class TDisk;
class TDiskManager;
class TRAIDDisk;
class TRAIDProduct;

class TRAIDForm : public QDialog {
    Q_OBJECT
public:
    static constexpr int kMemberRows = 14;
    // The member rows scroll; this many show at the least.
    static constexpr int kMinMemberRowsShown = 4;

    explicit TRAIDForm(QWidget* parent = nullptr);
    // Waits for a probe that still runs (it is told to stop first).
    ~TRAIDForm() override;

    // The disk manager whose disks are the members to choose from; not owned.
    void setDiskManager(TDiskManager* manager) { diskManager_ = manager; }
    // Makes the dialog edit the disk (not owned; nullptr: none) and fills the
    // controls from its parameters.
    void SetRaidDisk(TRAIDDisk* disk, bool isNew);
    TRAIDDisk* raidDisk() const { return raidDisk_; }
    // Shows the dialog modally; true when it was closed with OK.
    bool execute(bool canCancel);

    // Writes the controls into the RAID disk. A start sector or stripe size
    // that is no whole number, or out of range, stops it: the error display
    // says which, and false is answered.
    bool UpdateRAIDParams();
    void updateGUIControls();
    void updateAvailableComponents();

    // Handlers.
    void FormShow();
    void ComboBoxTypeChange();
    void SpinEditComponentCountChange();
    void ComboBoxDisk1Change();
    void ButtonOKClick();
    void ButtonProbeOptionsClick();
    void ButtonStartScanClick();
    void ButtonCancelScanClick();
    void ListViewCombinationsColumnClick(int column);
    void ListViewCombinationsSelectItem();

    // The probe runs (from Start until the probing has returned).
    bool probing() const { return probing_; }
    bool probeDone() const { return probeDone_; }
    const std::vector<TCombinationRow>& shownRows() const { return rows_; }

    // Run by the Help button (the main window's help action).
    std::function<void()> OnHelp;

    // Left side.
    QLabel* LabelIntro;
    QLabel* LabelType;
    QComboBox* ComboBoxType;
    QLabel* LabelNumberDisks;
    QSpinBox* SpinEditComponentCount;
    QLabel* LabelChooseDisks;
    QLabel* LabelStartSectors;
    std::array<QComboBox*, kMemberRows> diskCombos{};
    std::array<QLineEdit*, kMemberRows> startSectorEdits{};
    QLabel* LabelDiskOrder;
    QLineEdit* EditDiskOrder;
    QLabel* LabelStripeSize;
    QLineEdit* EditStripeSize;
    QLabel* LabelParityRotation;
    QComboBox* ComboBoxParity;
    QLabel* ImageError;
    QLabel* LabelError;
    QLabel* LabelErrorText;
    // A member shorter than the others: the set is read, cut.
    QLabel* LabelWarningText;
    QLabel* LabelEndInfo;
    QPushButton* ButtonHelp;
    QPushButton* ButtonCancel;
    QPushButton* ButtonOK;
    QPushButton* ButtonProbeOptions;

    // Probe side.
    QWidget* PanelProbe;
    QLabel* LabelFindParams;
    QLabel* LabelScanIntro;
    QLabel* LabelParametersToProbe;
    QLineEdit* EditProbeStartSectors;
    QLineEdit* EditProbeStripeSizes;
    std::array<QCheckBox*, 7> probeRotationBoxes{};  // index = rotation
    QCheckBox* CheckBoxProbeDiskOrder;
    QPushButton* ButtonStartScan;
    QPushButton* ButtonCancelScan;
    QLabel* LabelProgressStatus;
    QProgressBar* ProgressBar1;
    QLabel* LabelChooseCombination;
    QLabel* LabelProbedCombinations;
    QLabel* LabelBestResults;
    // Shown when the first two combinations score within the probe's noise
    // (their rows are marked).
    QLabel* LabelNearTie;
    QTreeWidget* ListViewCombinations;

Q_SIGNALS:
    // The probe has returned and its last rows are shown.
    void probeFinished();

protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

public Q_SLOTS:
    void reject() override;

private:
    void buildLayout();
    QWidget* buildMemberRows();
    QWidget* buildProbeSide();
    void connectHandlers();
    const TRAIDProduct* selectedPreset() const;
    // Gives a new disk the values of the preset the Type list shows, so the
    // controls filled from the disk hold what that preset says.
    void takePresetDefaults(TRAIDDisk& disk) const;
    // The member rows whose entry carries a disk.
    int chosenMembers() const;
    void updateProbeControls(bool isJBOD, int chosen, const TRAIDProduct* preset);
    // Called on the probe's thread.
    void ProbeProgress(const TRAIDDisk& disk, bool& cancel, double percent);
    void showRows(std::vector<TCombinationRow> rows, int percent);
    void probeReturned(std::vector<TCombinationRow> rows, const std::string& error);
    void joinProbe();
    // The height the controls need in the width, wrapped texts with all
    // their lines; the minimum height is kept at it for the present width.
    int minimumHeightAt(int width) const;
    void fitMinimumHeight();
    // Shows the text in the error display; "" clears it.
    void setInputError(const std::string& text);
    // The first error of the chosen members (the same disk twice, a disk of
    // no sectors, a start sector past a disk's end), and the notice of a
    // disk shorter than the others; "" for none.
    std::string memberError() const;
    std::string memberWarning() const;
    // The members and layout the parity warning was made for.
    std::string setKey() const;
    // Marks missing the member a RAID 5 set reads better without (stale or
    // of another array, every other member current) and tells it; false
    // when there is none, or the user chose it again after it was left out.
    bool leaveOutMember(std::vector<TRAIDMemberIssue>& issues);

    TDiskManager* diskManager_ = nullptr;
    TRAIDDisk* raidDisk_ = nullptr;
    bool canCancel_ = true;
    bool showPrepared_ = true;
    int expandedWidth_ = 983;
    int collapsedWidth_ = 800;
    // The options button's animation sets the size constraints itself.
    bool animating_ = false;
    int lastTypeIndex_ = -1;
    int sortColumn_ = -1;
    bool sortDescending_ = false;
    int lastCombinationIndex_ = -1;
    bool probing_ = false;
    bool probeDone_ = false;
    std::atomic<bool> cancelProbe_{false};
    std::thread probeThread_;
    // Progress reports are shown at most this often.
    std::atomic<int64_t> lastRowsShownMs_{0};
    std::vector<TCombinationRow> rows_;
    std::string inputError_;
    std::string probeError_;
    std::string probeNotice_;
    // What the parity check of the members said when OK was pressed, and for
    // which set: OK reads the set once the warning has been seen.
    std::string parityWarning_;
    std::string parityWarnedFor_;
    // The members that warning named (slot numbers from 1): the set reads
    // their data in doubt.
    std::vector<int> doubtedMembers_;
    // The disk last left out; chosen again, it is read.
    TDisk* leftOutDisk_ = nullptr;
};

}  // namespace kv

// The media and volume pages: the kind of medium that holds the lost data,
// the machine's disks and volumes of that kind, and the pick of the disk to
// work on (or, for a disk copy, of the disk to copy onto). The pick becomes
// the engine's disk, which decides the scenarios that apply. Also the list
// of items selected in the result views that the item actions work on. The
// main window owns it.
#pragma once

#include <QObject>
#include <string>
#include <vector>

class QFrame;
class QLabel;
class QPushButton;
class QWidget;

namespace kv {

class TChooser;
class TDisk;
class TForm1;
class TTreeListItem;
class TTreeListView;
class TVolumeItemList;

class TMediaSelection : public QObject {
public:
    explicit TMediaSelection(TForm1& form);

    // Makes the controls of the media page and of the volume page.
    void buildLayout(QWidget* mediaPage, QWidget* volumePage);
    // The media and volume pages' part of the wizard's one-time set-up.
    void initMediaAndVolumePages();
    // A list of disks and volumes as the volume and save-volume pages show
    // them, filling the panel.
    TTreeListView* createDiskList(QWidget* panel, const char* name);
    // The chosen disk (or, while a copy destination is chosen, a destination
    // that fits) lets the volume page continue.
    bool volumeChoiceComplete() const;
    void ChooseMediaTypeChange(QObject* sender);
    // The disk type (a TDiskType value) is listed for the selected medium.
    bool isDiskTypeOfMediaType(int diskType) const;
    // Chooses the first medium that lists the disk's type when the chosen
    // one does not; true when the medium changed.
    bool showMediumOfDisk(const TDisk* disk);
    // Forgets the chosen disks and reads the machine's disks again.
    void refreshdiskTreeSelVol();
    // Fills the list again from the disk manager's current list.
    void updateDiskTreeSelVol();
    void SelectVolumeTreeListViewClick(QObject* sender, TTreeListItem* item);
    // The note under the list for the chosen disk: for a whole disk the
    // volumes below it, or why none is and what can help; else the warning
    // not to save onto the volume recovered.
    void showVolumeNote();
    // The RAID set's parameters in the RAID window; afterwards its
    // partitions are read again and the list shows them.
    void WizardSelectVolumeDetailsClick();
    // Appends the items selected in the result views.
    void GetSelectionItemList(TVolumeItemList& list);
    // A disk the user brought into the list (an image, a RAID set): a
    // refresh, which reads the machine's disks again, drops it.
    void noteAddedDisk(const TDisk* disk);
    // The disks the user added that are still listed, each by its image
    // file or its name, in the order they were added.
    std::vector<std::string> addedDisksListed() const;

    TChooser* mediaTypeChooser() const { return mediaTypeChooser_; }
    TTreeListView* selectVolumeTree() const { return selectVolumeTree_; }
    QFrame* PanelWizardMediaType() const { return PanelWizardMediaType_; }
    QFrame* PanelWizardSelectVolumeTreeListView() const {
        return PanelWizardSelectVolumeTreeListView_;
    }
    QLabel* ImageSelectVolume() const { return ImageSelectVolume_; }
    QLabel* ImageSelectVolumeHint() const { return ImageSelectVolumeHint_; }
    QLabel* ImageSelectVolumeHintBack() const { return ImageSelectVolumeHintBack_; }
    QLabel* LabelWizardSelectVolumeImportant() const { return LabelWizardSelectVolumeImportant_; }
    QLabel* LabelWizardChooseMediaInfo() const { return LabelWizardChooseMediaInfo_; }

private:
    TForm1& form_;

    // Media page.
    QFrame* Panel3_ = nullptr;
    QFrame* PanelWizardMediaType_ = nullptr;
    QLabel* LabelWizardChooseMediaInfo_ = nullptr;
    // Volume page.
    QFrame* PanelWizardSelectVolume_ = nullptr;
    QLabel* ImageSelectVolume_ = nullptr;
    QLabel* LabelWizardSelectVolumeAvailableDisks_ = nullptr;
    QLabel* LabelWizardSelectVolumeImportant_ = nullptr;
    QFrame* PanelWizardSelectVolumeTreeListView_ = nullptr;
    QPushButton* WizardSelectVolumeDetails_ = nullptr;
    QLabel* ImageSelectVolumeHintBack_ = nullptr;
    QLabel* ImageSelectVolumeHint_ = nullptr;

    // Reads the partition table of a picked device that the system lists
    // without partitions and shows the partitions found below its row.
    void readUnlistedPartitions(TDisk* disk);

    TChooser* mediaTypeChooser_ = nullptr;
    TTreeListView* selectVolumeTree_ = nullptr;
    // The disk of the volume list that could not be opened when picked last;
    // only compared, never used (the list may have freed it).
    const TDisk* unopenedDisk_ = nullptr;
    // Identities of the disks the user added since the last refresh.
    std::vector<std::string> addedDiskIDs_;
};

}  // namespace kv

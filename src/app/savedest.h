// The main window's side of saving: the tests of a destination path, the
// temporary folder at shut-down, the save-volume page with the disks and
// volumes offered as a destination, the proposed folder, its checks and
// creation, the destination dialog and the Save actions. The main window
// owns it.
#pragma once

#include <QObject>
#include <functional>
#include <optional>
#include <string>

#include "engine/savepath.h"

class QAction;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace kv {

class TDisk;
class TForm1;
class TTreeListItem;
class TTreeListView;

class TSaveDestination : public QObject {
public:
    explicit TSaveDestination(TForm1& form);

    // Makes the controls of the save-volume page and the Save actions.
    void buildLayout(QWidget* saveVolumePage);
    // The save-volume page's part of the wizard's one-time set-up.
    void initSaveVolumePage();

    // ---- Save-path safety
    // False when a save to the path would write onto the medium being
    // recovered: its file system lies on the medium's disk (for an image,
    // when the path is the image file). Falls back to comparing the path
    // with the medium's mount point when the devices cannot be told.
    bool isSavingPathSafe(const std::string& path);
    // Whether the path lies on the running system's volume, and on any
    // volume of the running system's disk (the disk manager's system flags).
    bool isSavingPathOnOSVol(const std::string& path);
    bool isSavingPathOnOSDisk(const std::string& path);
    // Removes the engine's temporary folder when "main"/"deleteTempPath" is
    // true. Called once while the window is destroyed, before the engine.
    void DeleteTempPath();
    // What the three tests read from the system; tests point it at fixtures.
    TSavePathProbe savePathProbe;

    // ---- Save destination and saving
    // Stands in for the folder dialogs (tests): gets the title and the
    // folder the dialog opens in; answers the chosen folder (which may not
    // exist yet), or nothing for Cancel.
    struct TSaveDialogRequest {
        std::string title;
        std::string folder;
    };
    using TSaveDialogHook = std::function<std::optional<std::string>(const TSaveDialogRequest&)>;
    TSaveDialogHook saveDialogHook;
    // Replaces chooseSaveDestination as a whole when set (tests of callers).
    std::function<bool()> chooseSaveDestinationHook;

    // ToolButtonSave and ToolButtonRefreshDiskList run ActionSave and
    // ActionRefreshDiskTree unless they have an action already. Runs by
    // itself once the event loop starts; calling it again changes nothing.
    void bindSaveActions();
    // Refills saveVolumeTree with the disks and volumes a save may go to.
    void updateDiskTreeSaveVol();
    // OnSelect of saveVolumeTree: the row's disk becomes saveDisk and a
    // folder on it is proposed in EditSaveVolPath.
    void SaveVolTreeListViewClick(QObject* sender, TTreeListItem* item);
    void SaveVolTreeListViewDblkClick(QObject* sender);
    // The proposed destination below the base folder, with a trailing "/".
    std::string buildDefaultSavePath(const std::string& base);
    void ButtonUserDefinedSavePathClick(QObject* sender);
    // Empties EditSaveVolPath when its file system has less room than
    // "save"/"minFreeSpaceInSavingPath".
    void CheckFreeSpaceForSavingPath();
    // On the save-volume page: checks, creates and applies the folder of
    // EditSaveVolPath as the engine's save folder; empties the box when it
    // cannot be used.
    void ForcePathesAndApplyToEngine(bool saveVolPageUsed);
    // The destination folder dialog; true when the user accepted a folder,
    // which is made when it is new and becomes the engine's save folder. The
    // items saved keep their names.
    bool chooseSaveDestination();
    void ActionSaveExecute(QObject* sender);
    void ActionSaveOpenFPExecute(QObject* sender);
    // Re-reads the disks for the volume and save-volume pages; asks first
    // when a scan's lost disks or volumes are listed.
    void ActionrefreshdiskTreeExecute(QObject* sender = nullptr);
    // saveDisk while the disk manager still lists it; nullptr once a refresh
    // has freed it.
    TDisk* liveSaveDisk() const;

    QAction* ActionSave() const { return ActionSave_; }
    QAction* ActionSaveOpenFP() const { return ActionSaveOpenFP_; }
    QAction* ActionRefreshDiskTree() const { return ActionRefreshDiskTree_; }
    QLineEdit* EditSaveVolPath() const { return EditSaveVolPath_; }
    QFrame* PanelWizardSelectSaveVol() const { return PanelWizardSelectSaveVol_; }
    TTreeListView* saveVolumeTree() const { return saveVolumeTree_; }

private:
    TForm1& form_;

    // The folder dialog, or the tests' stand-in; the answer without a
    // trailing "/".
    std::optional<std::string> askFolder(const TSaveDialogRequest& request);
    QAction* makeSaveAction(const char* name, void (TSaveDestination::*handler)(QObject*));
    // The message that refuses a destination: on the medium being
    // recovered, on the system's volume or disk where the settings forbid
    // it, or where written is (the folder saved into, or the name the item
    // takes there) a link to nothing; "" when the destination may be used.
    std::string destinationRefusal(const std::string& path, const std::string& written);

    // Save-volume page.
    QFrame* Panel5_ = nullptr;
    QLabel* ImageSelectSaveVol_ = nullptr;
    QLabel* LabelWizardSelectSaveVolAvailDisks_ = nullptr;
    QFrame* PanelWizardSelectSaveVol_ = nullptr;
    QLabel* LabelWizardSelectSaveVolPath_ = nullptr;
    QLineEdit* EditSaveVolPath_ = nullptr;
    QPushButton* ButtonUserDefinedSavePath_ = nullptr;
    TTreeListView* saveVolumeTree_ = nullptr;

    QAction* ActionSave_ = nullptr;
    QAction* ActionSaveOpenFP_ = nullptr;
    QAction* ActionRefreshDiskTree_ = nullptr;
};

}  // namespace kv

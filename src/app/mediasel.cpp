// The media and volume pages: the kind of medium that holds the lost data,
// the machine's disks and volumes of that kind, and the pick of the disk to
// work on (or, for a disk copy, of the disk to copy onto). The pick becomes
// the engine's disk, which decides the scenarios that apply. Also the list
// of items selected in the result views that the item actions work on.
#include <fcntl.h>
#include <unistd.h>

#include <QAction>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string_view>

#include "app/chooser.h"
#include "app/main.h"
#include "app/questiondlg.h"
#include "app/resulttree.h"
#include "app/toolwindows.h"
#include "app/wizardhelpers.h"
#include "disks/diskmanager.h"
#include "disks/disks.h"
#include "engine/savepath.h"
#include "engine/volumes.h"
#include "foundation/format.h"
#include "foundation/generalutils.h"
#include "foundation/lang.h"
#include "foundation/logging.h"
#include "views/tablebrowser.h"
#include "views/treelistview.h"

namespace kv {

using namespace wizard;

namespace {

// Why a disk could not be opened, as the user can act on it: the device or
// image is gone, reading it is not permitted, or the system's own reason.
std::string diskOpenFailureText(TDisk* disk) {
    std::string path = disk->getDevicePath();
    if (path.empty()) {
        path = SaveSourceOfDisk(disk).imageFile;
    }
    const std::string name = disk->getName();
    if (path.empty()) {
        return trFmt("other_diskopen_failed", name, kv::tr("other_seelog"));
    }
    if (::access(path.c_str(), F_OK) != 0) {
        return trFmt("other_diskopen_missing", name, path);
    }
    if (::access(path.c_str(), R_OK) != 0 && errno == EACCES) {
        return trFmt("other_diskopen_permission", name, path);
    }
    std::string reason = kv::tr("other_seelog");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        reason = std::strerror(errno);
    } else {
        ::close(fd);
    }
    return trFmt("other_diskopen_failed", name, reason);
}

// Pictures of ImageListVolumeTypes, in this order.
constexpr const char* kVolumePictures[] = {"disk_volume", "disk_harddisk",  "disk_volume_lost",
                                           "disk_cd",     "disk_removable", "disk_harddisk_lost"};
constexpr int kPictureVolume = 0;
constexpr int kPictureHarddisk = 1;
constexpr int kPictureVolumeLost = 2;
constexpr int kPictureCd = 3;
constexpr int kPictureRemovable = 4;
constexpr int kPictureHarddiskLost = 5;

// The picture of a disk by its type: optical, removable or any other.
int diskPicture(const TDisk* disk) {
    switch (disk->getDiskType()) {
        case TDiskType::CD_DVD:
            return kPictureCd;
        case TDiskType::Removable:
            return kPictureRemovable;
        default:
            return kPictureHarddisk;
    }
}

// Type text, picture and size of a row of the volume list.
void fillDiskRow(TTreeListItem* row, TDisk* disk, bool partition) {
    row->Data = disk;
    std::string type;
    int image = kPictureVolume;
    if (partition) {
        type = kv::tr("vol_volume");
        image = disk->isLost() ? kPictureVolumeLost : kPictureVolume;
    } else if (disk->isWholePhysicalDisk()) {
        type = kv::tr("vol_disk");
        image = diskPicture(disk);
        if (image == kPictureHarddisk && disk->isLost()) {
            image = kPictureHarddiskLost;
        }
    } else if (disk->isLost()) {
        type = kv::tr("vol_lostvolume");
        image = kPictureVolumeLost;
    } else {
        type = kv::tr("vol_volume");
        image = diskPicture(disk);
    }
    row->ImageIndex = image;
    row->SetRecordItemText(1, type);
    row->SetRecordItemText(
        2, FormatByteSize(static_cast<uint64_t>(std::max<int64_t>(disk->getSize(), 0))));
}

// The disk is (still) one of the disk manager's disks or partitions: a
// pointer kept from an earlier list may belong to a disk freed since.
bool diskIsListed(const TDiskManager* manager, const TDisk* disk) {
    if (manager == nullptr || disk == nullptr) {
        return false;
    }
    for (int i = 0; i < manager->getDiskCount(); ++i) {
        const TDisk* listed = manager->getDisk(i);
        if (listed == disk) {
            return true;
        }
        for (int p = 0; listed != nullptr && p < listed->getPartitionCount(); ++p) {
            if (listed->getPartition(p) == disk) {
                return true;
            }
        }
    }
    return false;
}

// Where a disk's bytes lie: the outermost disk that holds them, and the byte
// range there.
struct TDiskExtent {
    const TDisk* root;
    uint64_t start;
    uint64_t size;
};

TDiskExtent diskExtent(TDisk* disk) {
    uint64_t start = 0;
    TDisk* holder = disk;
    // A partition lies on its parent from the parent's block parentBaseBlock.
    for (int depth = 0;
         depth < 64 && holder->parentDisk() != nullptr && holder->parentDisk() != holder; ++depth) {
        start += static_cast<uint64_t>(std::max<int64_t>(holder->parentBaseBlock(), 0)) *
                 holder->parentDisk()->getBlockSize();
        holder = holder->parentDisk();
    }
    return {holder->getInnermostDisk(), start,
            static_cast<uint64_t>(std::max<int64_t>(disk->getSize(), 0))};
}

// A copy from one disk onto the other would overwrite what it reads: the
// same disk, a partition of it, or the disk that holds it.
bool disksOverlap(TDisk* a, TDisk* b) {
    if (a == b) {
        return true;
    }
    const TDiskExtent x = diskExtent(a);
    const TDiskExtent y = diskExtent(b);
    return x.root == y.root && x.start < y.start + y.size && y.start < x.start + x.size;
}

QString labelTextOf(const char* key) {
    return labelText(kv::tr(key));
}

}  // namespace

// ---- Set-up ------------------------------------------------------------------------

void TForm1::initMediaAndVolumePages() {
    for (const char* name : kVolumePictures) {
        appendPicture(*ImageListVolumeTypes, name);
    }
    for (const TMediaChoice& medium : kMedia) {
        appendPicture(*ImageListMediaTypes, medium.picture);
    }

    mediaTypeChooser = createChooser(PanelWizardMediaType, ImageListMediaTypes, "mediaTypeChooser");
    mediaTypeChooser->OnItemDblClick = [this](TChooser& sender) { WizardContinue(&sender); };
    for (int tag = 0; tag < static_cast<int>(std::size(kMedia)); ++tag) {
        TChooserItem* item = mediaTypeChooser->addItem();
        item->Caption = kv::tr(kMedia[tag].name);
        item->ImageIndex = tag;
        item->Tag = tag;
    }
    mediaTypeChooser->OnChange = [this](TChooser& sender) { ChooseMediaTypeChange(&sender); };
    mediaTypeChooser->OnHotChange = [this](TChooser& sender) { ChooseMediaTypeChange(&sender); };
    mediaTypeChooser->setSelected(mediaTypeChooser->getItem(0));
    ChooseMediaTypeChange(mediaTypeChooser);

    selectVolumeTree = createDiskList(PanelWizardSelectVolumeTreeListView, "selectVolumeTree");
    selectVolumeTree->OnSelect = [this](TTreeListView* sender, TTreeListItem* item) {
        SelectVolumeTreeListViewClick(sender, item);
    };
    selectVolumeTree->PopupMenu = PopupMenuDiskSel;
}

TTreeListView* TForm1::createDiskList(QWidget* panel, const char* name) {
    auto* list = new TTreeListView(panel);
    list->setObjectName(name);
    if (panel->layout() != nullptr) {
        panel->layout()->addWidget(list);
    }
    list->SetImages(ImageListVolumeTypes);
    list->SetRowHeight(32);
    list->SetHorizontalLineMode(lmNone);
    list->SetVerticalLineMode(lmNone);
    list->setFrameShape(QFrame::Box);
    list->setLineWidth(1);
    list->Columns().Clear();
    const int nameColumn = list->Columns().Add(kv::tr("vol_volumes"), 300);
    list->Columns().SetImageIndex(nameColumn, 0);
    list->Columns().Add(kv::tr("vol_type"), 120);
    list->Columns().Add(kv::tr("vol_size"), 100);
    return list;
}

// ---- Media -----------------------------------------------------------------------------

void TForm1::ChooseMediaTypeChange(QObject* /*sender*/) {
    if (mediaTypeChooser == nullptr) {
        return;
    }
    if (mediaTypeChooser->Selected != nullptr) {
        ActionContinue->setEnabled(mediaTypeChooser->Selected->Enabled);
    }
    const TChooserItem* shown = mediaTypeChooser->HotItem != nullptr ? mediaTypeChooser->HotItem
                                                                     : mediaTypeChooser->Selected;
    if (shown == nullptr) {
        return;
    }
    globalLogger().LogFmt(TLogLevel::INFO, "TForm1.ChooseMediaTypeChange tag=%d", shown->Tag);
    if (const TMediaChoice* medium = choiceAt(kMedia, shown->Tag)) {
        LabelWizardChooseMediaInfo->setText(labelText(kv::tr(medium->hintKey)));
    }
}

bool TForm1::isDiskTypeOfMediaType(int diskType) const {
    if (diskType < 0 || diskType > 31) {
        return false;
    }
    const TChooserItem* selected =
        mediaTypeChooser != nullptr ? mediaTypeChooser->Selected : nullptr;
    const TMediaChoice* medium = selected != nullptr ? choiceAt(kMedia, selected->Tag) : nullptr;
    const uint32_t listed = medium != nullptr ? medium->diskTypes : kUnknownBit;
    return (listed & (1u << diskType)) != 0;
}

// ---- The volume list -------------------------------------------------------------------

void TForm1::refreshdiskTreeSelVol() {
    globalLogger().Log(TLogLevel::INFO, "TForm1.refreshdiskTreeSelVol");
    selectedDisk = nullptr;
    unopenedDisk_ = nullptr;
    destinationDisk = nullptr;
    // The disks are read again and the old ones freed: nothing may keep one.
    saveDisk = nullptr;
    if (recovery) {
        recovery->setDisk(nullptr);
        recovery->setDestDisk(nullptr);
    }
    updateCaption();
    if (PageControlWizardContent->currentWidget() == TabSheetWizardSelectVolume) {
        ActionContinue->setEnabled(false);
    }
    updateWizardNavControls();

    const TWaitCursor hourglass;
    for (TTreeListView* list : {selectVolumeTree, saveVolumeTree}) {
        if (list != nullptr) {
            list->BeginUpdate();
            list->Items().Clear();
            list->EndUpdate();
        }
    }
    if (diskManager_) {
        diskManager_->scanForDisks();
        diskManager_->scanForPartitions();
        diskManager_->removeSystemDisks();
        diskManager_->dumpDiskTree();
    }
    updateDiskTreeSelVol();
}

void TForm1::updateDiskTreeSelVol() {
    globalLogger().Log(TLogLevel::INFO, "TForm1.updateDiskTreeSelVol");
    scanCompleted = false;
    if (selectVolumeTree == nullptr) {
        return;
    }

    // The focused row's disk, by identity, to select it again.
    std::string rememberedID;
    bool remembered = false;
    if (const TTreeListItem* focused = selectVolumeTree->Focused()) {
        const auto* disk = static_cast<const TDisk*>(focused->Data);
        if (diskIsListed(diskManager_.get(), disk)) {
            rememberedID = disk->getID();
            remembered = true;
        }
    }

    selectVolumeTree->BeginUpdate();
    selectVolumeTree->Items().Clear();
    TTreeListItem* toSelect = nullptr;
    const bool showFixed = cfgBool("media", "showFixed", true);
    for (int i = 0; diskManager_ && i < diskManager_->getDiskCount(); ++i) {
        TDisk* disk = diskManager_->getDisk(i);
        if (disk == nullptr || !isDiskTypeOfMediaType(static_cast<int>(disk->getDiskType()))) {
            continue;
        }
        if (disk->getDiskType() == TDiskType::Fixed) {
            globalLogger().LogFmt(TLogLevel::INFO, "showFixed=%d", showFixed ? 1 : 0);
            if (!showFixed) {
                continue;
            }
        }
        TTreeListItem* row = selectVolumeTree->Items().Add(disk->getName());
        fillDiskRow(row, disk, false);
        if (remembered && disk->getID() == rememberedID) {
            toSelect = row;
        }
        for (int p = 0; p < disk->getPartitionCount(); ++p) {
            TDisk* partition = disk->getPartition(p);
            if (partition == nullptr) {
                continue;
            }
            TTreeListItem* child = row->SubItems().Add(partition->getName());
            fillDiskRow(child, partition, true);
            if (remembered && partition->getID() == rememberedID) {
                toSelect = child;
            }
        }
    }
    if (toSelect != nullptr) {
        selectVolumeTree->SetSelected(toSelect);
    }
    selectVolumeTree->EndUpdate();
}

bool TForm1::volumeChoiceComplete() const {
    if (!fCopyDiskSelected) {
        return selectedDisk != nullptr;
    }
    return selectedDisk != nullptr && destinationDisk != nullptr &&
           !disksOverlap(destinationDisk, selectedDisk) &&
           static_cast<uint64_t>(destinationDisk->getSize()) >=
               static_cast<uint64_t>(selectedDisk->getSize());
}

void TForm1::SelectVolumeTreeListViewClick(QObject* /*sender*/, TTreeListItem* item) {
    globalLogger().LogFmt(TLogLevel::INFO,
                          "TForm1.SelectVolumeTreeListViewClick, fCopyDiskSelected=%d",
                          fCopyDiskSelected ? 1 : 0);
    if (item == nullptr || !item->Selected() || item->Data == nullptr) {
        return;
    }
    auto* disk = static_cast<TDisk*>(item->Data);
    scanCompleted = false;

    if (fCopyDiskSelected) {
        ActionContinue->setEnabled(false);
        destinationDisk = disk;
        if (destinationDisk != nullptr && selectedDisk != nullptr) {
            // A destination that holds the source, or lies inside it, is the
            // same disk for a copy.
            if (disksOverlap(destinationDisk, selectedDisk)) {
                LabelWizardSelectVolumeImportant->setText(
                    labelTextOf("wiz_destdisk_sameDiskError"));
            } else {
                const bool fits = static_cast<uint64_t>(destinationDisk->getSize()) >=
                                  static_cast<uint64_t>(selectedDisk->getSize());
                ActionContinue->setEnabled(fits && deviceRefreshCountdown == 0);
                if (ActionContinue->isEnabled()) {
                    LabelWizardSelectVolumeImportant->setText(labelTextOf("wiz_destdisk_suitable"));
                    destinationDisk->dump();
                    globalLogger().Log(
                        TLogLevel::INFO,
                        "TForm1.SelectVolumeTreeListViewClick: destination disk selected: " +
                            destinationDisk->getName());
                    if (recovery) {
                        recovery->setDestDisk(destinationDisk);
                    }
                } else {
                    LabelWizardSelectVolumeImportant->setText(labelTextOf("wiz_destdisk_tosmall"));
                }
            }
        }
    } else {
        // The list reports a pick more than once; a disk that just failed
        // to open is not tried (and reported) again until another is picked.
        if (disk == selectedDisk || disk == unopenedDisk_) {
            return;
        }
        unopenedDisk_ = nullptr;
        setTreeModel(nullptr);
        setTableModel(nullptr);
        selectedDisk = disk;
        selectedDisk->dump();
        globalLogger().Log(
            TLogLevel::INFO,
            "TForm1.SelectVolumeTreeListViewClick: selected disk: " + selectedDisk->getName());
        if (recovery && !recovery->setDisk(selectedDisk)) {
            // Nothing stays chosen, so no scan can start on a disk that is
            // not open; picking the row again tries again.
            const std::string text = diskOpenFailureText(selectedDisk);
            globalLogger().Log(
                TLogLevel::ERROR,
                "TForm1.SelectVolumeTreeListViewClick: cannot open the disk: " + text);
            recovery->setDisk(nullptr);
            unopenedDisk_ = selectedDisk;
            selectedDisk = nullptr;
            updateCaption();
            ActionContinue->setEnabled(false);
            LabelWizardSelectVolumeImportant->setText(labelText(text));
            updateWizardNavControls();
            updateToolbar();
            QuestionDlg(kv::tr("gui_Error"), text, TMsgDlgType::mtError,
                        {{mrOk, kv::tr("gui_OK")}});
            return;
        }
        updateCaption();
        ActionContinue->setEnabled(deviceRefreshCountdown == 0);
        const bool raid = std::string_view(selectedDisk->diskClassName()) == "TRAIDDisk";
        WizardSelectVolumeDetails->setVisible(raid);
        WizardSelectVolumeDetails->setEnabled(raid);
        LabelWizardSelectVolumeImportant->setText(labelTextOf(
            selectedDisk->isWholePhysicalDisk() ? "wiz_volume_hintdisk" : "wiz_volume_important"));
        TimerVolumeHint->start();
    }

    updateWizardNavControls();
    updateToolbar();
}

// ---- Items selected in the result views ---------------------------------------------

void TForm1::GetSelectionItemList(TVolumeItemList& list) {
    globalLogger().Log(TLogLevel::INFO, "TForm1.GetSelectionItemList");
    QWidget* const tab = PageControlRecover->currentWidget();
    // The thumbnails' selection comes first once the program has a thumbnail
    // browser; until then the list's and the tree's.
    if (tab == TabSheetTable && NewFileListGrid != nullptr && tableModel &&
        NewFileListGrid->getFirstSelected() >= 0) {
        for (int i = NewFileListGrid->getFirstSelected(); i >= 0;
             i = NewFileListGrid->getNextSelected(i)) {
            if (auto* item = dynamic_cast<TVolumeItem*>(tableModel->getRowObject(i))) {
                list.Add(item);
            }
        }
    } else if (resultTree != nullptr) {
        if (TVolumeItem* item = getNodeItem(resultTree->getFirstSelected())) {
            list.Add(item);
        }
    }
    globalLogger().LogFmt(TLogLevel::INFO, "items selected: %d",
                          static_cast<int64_t>(list.count()));
}

}  // namespace kv

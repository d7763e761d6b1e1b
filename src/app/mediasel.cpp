// The media and volume pages: the kind of medium that holds the lost data,
// the machine's disks and volumes of that kind, and the pick of the disk to
// work on (or, for a disk copy, of the disk to copy onto). The pick becomes
// the engine's disk, which decides the scenarios that apply. Also the list
// of items selected in the result views that the item actions work on.
#include "app/mediasel.h"

#include <fcntl.h>
#include <unistd.h>

#include <QAction>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <set>

#include "app/chooser.h"
#include "app/endadvice.h"
#include "app/layouthelpers.h"
#include "app/main.h"
#include "app/mainactions.h"
#include "app/questiondlg.h"
#include "app/resulttree.h"
#include "app/resultviews.h"
#include "app/savedest.h"
#include "app/scenarios.h"
#include "app/toolwindows.h"
#include "app/wizard.h"
#include "app/wizardhelpers.h"
#include "dialogs/raidform.h"
#include "disks/blockdevice.h"
#include "disks/diskmanager.h"
#include "disks/disks.h"
#include "disks/imagedisk.h"
#include "disks/raiddisk.h"
#include "disks/vmdkdisk.h"
#include "engine/recoverydiags.h"
#include "engine/savepath.h"
#include "engine/volumes.h"
#include "foundation/format.h"
#include "foundation/generalutils.h"
#include "foundation/lang.h"
#include "foundation/logging.h"
#include "views/tablebrowser.h"
#include "views/thumbbrowser.h"
#include "views/treelistview.h"

namespace kv {

using namespace layout;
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
        // An image in a folder the user may not enter is there all the
        // same: only a medium that is gone is called missing.
        if (errno == ENOENT) {
            return trFmt("other_diskopen_missing", name, path);
        }
        return trFmt("other_diskopen_permission", name, path);
    }
    if (::access(path.c_str(), R_OK) != 0 && errno == EACCES) {
        // Read access was asked for and could not be had: why (no polkit
        // agent to ask, the dialog closed) decides what to do next.
        const std::string refusal = disk->openRefusal();
        const size_t lead = refusal.find(kAccessRefusalLead);
        if (lead != std::string::npos) {
            return trFmt("other_diskopen_access", name, path,
                         refusal.substr(lead + std::strlen(kAccessRefusalLead)));
        }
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
// The side of the volume page's picture, in pixels.
constexpr int kVolumePictureSize = 48;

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

// ---- Layout ------------------------------------------------------------------------

TMediaSelection::TMediaSelection(TForm1& form) : form_(form) {}

void TMediaSelection::buildLayout(QWidget* mediaPage, QWidget* volumePage) {
    // Media: the choice of the kind of medium and its explanation.
    Panel3_ = panelOn(mediaPage, "Panel3");
    {
        auto* column = new QVBoxLayout(Panel3_);
        column->setContentsMargins(20, 20, 20, 20);
        PanelWizardMediaType_ = named<QFrame>("PanelWizardMediaType", Panel3_);
        PanelWizardMediaType_->setFixedHeight(layout::kChooserHeight);
        columnOf(PanelWizardMediaType_);
        LabelWizardChooseMediaInfo_ = wrappingLabel("LabelWizardChooseMediaInfo", Panel3_);
        column->addWidget(PanelWizardMediaType_);
        column->addWidget(LabelWizardChooseMediaInfo_);
        column->addStretch(1);
    }

    // Volume: the list of disks and volumes with the note below it.
    PanelWizardSelectVolume_ = panelOn(volumePage, "PanelWizardSelectVolume");
    {
        auto* column = new QVBoxLayout(PanelWizardSelectVolume_);
        column->setContentsMargins(10, 10, 10, 10);
        auto* top = new QHBoxLayout;
        ImageSelectVolume_ = named<QLabel>("ImageSelectVolume", PanelWizardSelectVolume_);
        // The list takes the page's height: the picture beside its caption
        // stays small, so that on a window of 1024 x 768 fitted into a small
        // screen a disk and its partitions are seen without scrolling.
        ImageSelectVolume_->setFixedSize(kVolumePictureSize, kVolumePictureSize);
        ImageSelectVolume_->setScaledContents(true);
        LabelWizardSelectVolumeAvailableDisks_ =
            named<QLabel>("LabelWizardSelectVolumeAvailableDisks", PanelWizardSelectVolume_);
        setBold(LabelWizardSelectVolumeAvailableDisks_, 12);
        top->addWidget(ImageSelectVolume_);
        top->addWidget(LabelWizardSelectVolumeAvailableDisks_, 1);
        PanelWizardSelectVolumeTreeListView_ =
            named<QFrame>("PanelWizardSelectVolumeTreeListView", PanelWizardSelectVolume_);
        columnOf(PanelWizardSelectVolumeTreeListView_);
        auto* bottom = new QHBoxLayout;
        // The hint picture swings over its background: placed by hand.
        auto* hintBox = named<QWidget>("PanelSelectVolumeHint", PanelWizardSelectVolume_);
        hintBox->setFixedSize(100, 52);
        ImageSelectVolumeHintBack_ = named<QLabel>("ImageSelectVolumeHintBack", hintBox);
        ImageSelectVolumeHintBack_->setGeometry(0, 2, 48, 48);
        // The background is drawn whole at the badge's size, not cut to it.
        ImageSelectVolumeHintBack_->setScaledContents(true);
        // The badge stands centred on the picture: the swing of the volume
        // hint ends 11 pixels right of the picture's left edge (5 and the
        // last amplitude, 6), so the badge is 2 x 11 pixels narrower than
        // the picture, and starts where the swing ends.
        constexpr int hintRest = 11;
        ImageSelectVolumeHint_ = named<QLabel>("ImageSelectVolumeHint", hintBox);
        ImageSelectVolumeHint_->setGeometry(hintRest, 2 + hintRest, 48 - 2 * hintRest,
                                            48 - 2 * hintRest);
        ImageSelectVolumeHint_->setScaledContents(true);
        LabelWizardSelectVolumeImportant_ =
            wrappingLabel("LabelWizardSelectVolumeImportant", PanelWizardSelectVolume_);
        WizardSelectVolumeDetails_ =
            named<QPushButton>("WizardSelectVolumeDetails", PanelWizardSelectVolume_);
        WizardSelectVolumeDetails_->hide();
        QObject::connect(WizardSelectVolumeDetails_, &QPushButton::clicked,
                         WizardSelectVolumeDetails_, [this] { WizardSelectVolumeDetailsClick(); });
        bottom->addWidget(hintBox);
        bottom->addWidget(LabelWizardSelectVolumeImportant_, 1);
        bottom->addWidget(WizardSelectVolumeDetails_);
        column->addLayout(top);
        column->addWidget(PanelWizardSelectVolumeTreeListView_, 1);
        column->addLayout(bottom);
    }
}

// ---- Set-up ------------------------------------------------------------------------

void TMediaSelection::initMediaAndVolumePages() {
    for (const char* name : kVolumePictures) {
        appendPicture(*form_.ImageListVolumeTypes, name);
    }
    for (const TMediaChoice& medium : kMedia) {
        appendPicture(*form_.ImageListMediaTypes, medium.picture);
    }

    mediaTypeChooser_ =
        createChooser(PanelWizardMediaType_, form_.ImageListMediaTypes, "mediaTypeChooser");
    mediaTypeChooser_->OnItemDblClick = [this](TChooser& sender) {
        form_.wizard().WizardContinue(&sender);
    };
    for (int tag = 0; tag < static_cast<int>(std::size(kMedia)); ++tag) {
        TChooserItem* item = mediaTypeChooser_->addItem();
        item->Caption = kv::tr(kMedia[tag].name);
        item->ImageIndex = tag;
        item->Tag = tag;
    }
    mediaTypeChooser_->OnChange = [this](TChooser& sender) { ChooseMediaTypeChange(&sender); };
    mediaTypeChooser_->OnHotChange = [this](TChooser& sender) { ChooseMediaTypeChange(&sender); };
    mediaTypeChooser_->setSelected(mediaTypeChooser_->getItem(0));
    ChooseMediaTypeChange(mediaTypeChooser_);

    selectVolumeTree_ = createDiskList(PanelWizardSelectVolumeTreeListView_, "selectVolumeTree");
    selectVolumeTree_->OnSelect = [this](TTreeListView* sender, TTreeListItem* item) {
        SelectVolumeTreeListViewClick(sender, item);
    };
    selectVolumeTree_->PopupMenu = form_.PopupMenuDiskSel;

    picture(ImageSelectVolume_, "wiz_SelectVolume");
    picture(ImageSelectVolumeHint_, "wiz_important");
    picture(ImageSelectVolumeHintBack_, "wiz_hdr");
    LabelWizardSelectVolumeAvailableDisks_->setText(qtr("wiz_volume_header"));
    LabelWizardSelectVolumeImportant_->setText(qtr("wiz_volume_important"));
    // The RAID set's details open its description in the RAID window.
    WizardSelectVolumeDetails_->setText(qtr("wiz_details"));
}

TTreeListView* TMediaSelection::createDiskList(QWidget* panel, const char* name) {
    auto* list = new TTreeListView(panel);
    list->setObjectName(name);
    if (panel->layout() != nullptr) {
        panel->layout()->addWidget(list);
    }
    list->SetImages(form_.ImageListVolumeTypes);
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

void TMediaSelection::ChooseMediaTypeChange(QObject* /*sender*/) {
    if (mediaTypeChooser_ == nullptr) {
        return;
    }
    if (mediaTypeChooser_->Selected != nullptr) {
        form_.wizard().ActionContinue()->setEnabled(mediaTypeChooser_->Selected->Enabled);
    }
    const TChooserItem* shown = mediaTypeChooser_->HotItem != nullptr ? mediaTypeChooser_->HotItem
                                                                      : mediaTypeChooser_->Selected;
    if (shown == nullptr) {
        return;
    }
    globalLogger().LogFmt(TLogLevel::INFO, "TForm1.ChooseMediaTypeChange tag=%d", shown->Tag);
    if (const TMediaChoice* medium = choiceAt(kMedia, shown->Tag)) {
        LabelWizardChooseMediaInfo_->setText(labelText(kv::tr(medium->hintKey)));
    }
}

bool TMediaSelection::isDiskTypeOfMediaType(int diskType) const {
    if (diskType < 0 || diskType > 31) {
        return false;
    }
    const TChooserItem* selected =
        mediaTypeChooser_ != nullptr ? mediaTypeChooser_->Selected : nullptr;
    const TMediaChoice* medium = selected != nullptr ? choiceAt(kMedia, selected->Tag) : nullptr;
    const uint32_t listed = medium != nullptr ? medium->diskTypes : kUnknownBit;
    return (listed & (1u << diskType)) != 0;
}

bool TMediaSelection::showMediumOfDisk(const TDisk* disk) {
    if (disk == nullptr || mediaTypeChooser_ == nullptr) {
        return false;
    }
    const int type = static_cast<int>(disk->getDiskType());
    if (isDiskTypeOfMediaType(type)) {
        return false;
    }
    for (int tag = 0; tag < static_cast<int>(std::size(kMedia)); ++tag) {
        TChooserItem* item = mediaTypeChooser_->getItem(tag);
        if ((kMedia[tag].diskTypes & (1u << type)) != 0 && item != nullptr && item->Enabled) {
            globalLogger().LogFmt(TLogLevel::INFO, "medium %s chosen for disk %s", kMedia[tag].name,
                                  disk->getName());
            mediaTypeChooser_->setSelected(item);
            ChooseMediaTypeChange(mediaTypeChooser_);
            return true;
        }
    }
    return false;
}

// ---- The volume list -------------------------------------------------------------------

void TMediaSelection::refreshdiskTreeSelVol() {
    globalLogger().Log(TLogLevel::INFO, "TForm1.refreshdiskTreeSelVol");
    // The diagnostics scan lets the window's events run between its reads;
    // the disk it reads must not be freed under it.
    if (form_.diskDiags && form_.diskDiags->isRunning()) {
        globalLogger().Log(TLogLevel::WARNING,
                           "Disk list not refreshed: a disk diagnostics scan is running");
        return;
    }
    form_.selectedDisk = nullptr;
    unopenedDisk_ = nullptr;
    form_.destinationDisk = nullptr;
    // The disks are read again and the old ones freed: nothing may keep one.
    form_.saveDisk = nullptr;
    if (form_.recovery) {
        form_.recovery->setDisk(nullptr);
        form_.recovery->setDestDisk(nullptr);
    }
    form_.updateCaption();
    if (form_.wizard().PageControlWizardContent()->currentWidget() ==
        form_.wizard().TabSheetWizardSelectVolume()) {
        form_.wizard().ActionContinue()->setEnabled(false);
        // The note spoke of the disk chosen, which is no more.
        if (!form_.fCopyDiskSelected) {
            showVolumeNote();
        }
    }
    form_.wizard().updateWizardNavControls();
    // The disk tools act on the chosen disk, which is gone now.
    form_.wizard().updateToolbar();

    const TWaitCursor hourglass;
    for (TTreeListView* list : {selectVolumeTree_, form_.saveDestination().saveVolumeTree()}) {
        if (list != nullptr) {
            list->BeginUpdate();
            list->Items().Clear();
            list->EndUpdate();
        }
    }
    form_.actions().releaseDiskWindows();
    // The fresh list holds the machine's disks only.
    addedDiskIDs_.clear();
    if (form_.disks()) {
        form_.disks()->scanForDisks();
        form_.disks()->scanForPartitions();
        form_.disks()->removeSystemDisks();
        form_.disks()->dumpDiskTree();
    }
    updateDiskTreeSelVol();
}

void TMediaSelection::updateDiskTreeSelVol() {
    globalLogger().Log(TLogLevel::INFO, "TForm1.updateDiskTreeSelVol");
    form_.scanCompleted = false;
    if (selectVolumeTree_ == nullptr) {
        return;
    }

    // The focused row's disk, by identity, to select it again; on the page
    // that chooses the disk to read, the chosen disk's: the row last clicked
    // may be a copy's destination, which must not become the disk to read.
    const TTreeListItem* focused = selectVolumeTree_->Focused();
    const TDisk* chosen = !form_.fCopyDiskSelected && form_.selectedDisk != nullptr
                              ? form_.selectedDisk
                          : focused != nullptr ? static_cast<const TDisk*>(focused->Data)
                                               : nullptr;
    std::string rememberedID;
    bool remembered = false;
    if (diskIsListed(form_.disks(), chosen)) {
        rememberedID = chosen->getID();
        remembered = true;
    }

    selectVolumeTree_->BeginUpdate();
    selectVolumeTree_->Items().Clear();
    TTreeListItem* toSelect = nullptr;
    const bool showFixed = cfgBool("media", "showFixed", true);
    for (int i = 0; form_.disks() && i < form_.disks()->getDiskCount(); ++i) {
        TDisk* disk = form_.disks()->getDisk(i);
        if (disk == nullptr || !isDiskTypeOfMediaType(static_cast<int>(disk->getDiskType()))) {
            continue;
        }
        if (disk->getDiskType() == TDiskType::Fixed) {
            globalLogger().LogFmt(TLogLevel::INFO, "showFixed=%d", showFixed ? 1 : 0);
            if (!showFixed) {
                continue;
            }
        }
        TTreeListItem* row = selectVolumeTree_->Items().Add(disk->getName());
        fillDiskRow(row, disk, false);
        if (remembered && disk->getID() == rememberedID) {
            toSelect = row;
        }
        for (int p = 0; p < disk->getPartitionCount(); ++p) {
            TDisk* partition = disk->getPartition(p);
            if (partition == nullptr) {
                continue;
            }
            TTreeListItem* child = row->SubItems().Add(VolumeRowCaption(partition));
            fillDiskRow(child, partition, true);
            if (remembered && partition->getID() == rememberedID) {
                toSelect = child;
            }
        }
    }
    if (toSelect != nullptr) {
        selectVolumeTree_->SetSelected(toSelect);
    }
    selectVolumeTree_->EndUpdate();
    // Volumes a scan found on the chosen disk are listed below it now.
    if (!form_.fCopyDiskSelected && form_.selectedDisk != nullptr &&
        form_.selectedDisk->isWholePhysicalDisk()) {
        showVolumeNote();
    }
}

bool TMediaSelection::volumeChoiceComplete() const {
    if (!form_.fCopyDiskSelected) {
        return form_.selectedDisk != nullptr;
    }
    return form_.selectedDisk != nullptr && form_.destinationDisk != nullptr &&
           !disksOverlap(form_.destinationDisk, form_.selectedDisk) &&
           static_cast<uint64_t>(form_.destinationDisk->getSize()) >=
               static_cast<uint64_t>(form_.selectedDisk->getSize());
}

void TMediaSelection::SelectVolumeTreeListViewClick(QObject* /*sender*/, TTreeListItem* item) {
    globalLogger().LogFmt(TLogLevel::INFO,
                          "TForm1.SelectVolumeTreeListViewClick, fCopyDiskSelected=%d",
                          form_.fCopyDiskSelected ? 1 : 0);
    if (item == nullptr || !item->Selected() || item->Data == nullptr) {
        return;
    }
    auto* disk = static_cast<TDisk*>(item->Data);
    form_.scanCompleted = false;

    if (form_.fCopyDiskSelected) {
        form_.wizard().ActionContinue()->setEnabled(false);
        form_.destinationDisk = disk;
        if (form_.destinationDisk != nullptr && form_.selectedDisk != nullptr) {
            // A destination that holds the source, or lies inside it, is the
            // same disk for a copy.
            if (disksOverlap(form_.destinationDisk, form_.selectedDisk)) {
                LabelWizardSelectVolumeImportant_->setText(
                    labelTextOf("wiz_destdisk_sameDiskError"));
            } else {
                const bool fits = static_cast<uint64_t>(form_.destinationDisk->getSize()) >=
                                  static_cast<uint64_t>(form_.selectedDisk->getSize());
                form_.wizard().ActionContinue()->setEnabled(fits &&
                                                            form_.deviceRefreshCountdown == 0);
                if (form_.wizard().ActionContinue()->isEnabled()) {
                    LabelWizardSelectVolumeImportant_->setText(
                        labelTextOf("wiz_destdisk_suitable"));
                    form_.destinationDisk->dump();
                    globalLogger().Log(
                        TLogLevel::INFO,
                        "TForm1.SelectVolumeTreeListViewClick: destination disk selected: " +
                            form_.destinationDisk->getName());
                    if (form_.recovery) {
                        form_.recovery->setDestDisk(form_.destinationDisk);
                    }
                } else {
                    LabelWizardSelectVolumeImportant_->setText(labelTextOf("wiz_destdisk_tosmall"));
                }
            }
        }
    } else {
        // The list reports a pick more than once; a disk that just failed
        // to open is not tried (and reported) again until another is picked.
        if (disk == form_.selectedDisk || disk == unopenedDisk_) {
            return;
        }
        unopenedDisk_ = nullptr;
        form_.setTreeModel(nullptr);
        form_.setTableModel(nullptr);
        form_.selectedDisk = disk;
        form_.selectedDisk->dump();
        globalLogger().Log(TLogLevel::INFO,
                           "TForm1.SelectVolumeTreeListViewClick: selected disk: " +
                               form_.selectedDisk->getName());
        if (form_.recovery && !form_.recovery->setDisk(form_.selectedDisk)) {
            // Nothing stays chosen, so no scan can start on a disk that is
            // not open; picking the row again tries again.
            const std::string text = diskOpenFailureText(form_.selectedDisk);
            globalLogger().Log(
                TLogLevel::ERROR,
                "TForm1.SelectVolumeTreeListViewClick: cannot open the disk: " + text);
            form_.recovery->setDisk(nullptr);
            unopenedDisk_ = form_.selectedDisk;
            form_.selectedDisk = nullptr;
            form_.updateCaption();
            form_.wizard().ActionContinue()->setEnabled(false);
            LabelWizardSelectVolumeImportant_->setText(labelText(text));
            form_.wizard().updateWizardNavControls();
            form_.wizard().updateToolbar();
            QuestionDlg(kv::tr("gui_Error"), text, TMsgDlgType::mtError,
                        {{mrOk, kv::tr("gui_OK")}});
            return;
        }
        form_.updateCaption();
        readUnlistedPartitions(form_.selectedDisk);
        form_.wizard().ActionContinue()->setEnabled(form_.deviceRefreshCountdown == 0);
        const bool raid = dynamic_cast<TRAIDDisk*>(form_.selectedDisk) != nullptr;
        WizardSelectVolumeDetails_->setVisible(raid);
        WizardSelectVolumeDetails_->setEnabled(raid);
        showVolumeNote();
        form_.TimerVolumeHint->start();
    }

    form_.wizard().updateWizardNavControls();
    form_.wizard().updateToolbar();
    // An open disk information window follows the pick.
    TFormDiskInfo* diskInfo = form_.toolWindows().diskInfo;
    if (diskInfo != nullptr && diskInfo->isVisible() && form_.selectedDisk != nullptr) {
        diskInfo->SetDisk(form_.selectedDisk);
    }
}

void TMediaSelection::showVolumeNote() {
    std::string hint;
    if (form_.selectedDisk != nullptr && form_.selectedDisk->isWholePhysicalDisk()) {
        std::vector<std::string> below;
        for (int p = 0; p < form_.selectedDisk->getPartitionCount(); ++p) {
            if (const TDisk* partition = form_.selectedDisk->getPartition(p)) {
                below.push_back(VolumeRowCaption(partition));
            }
        }
        // The disk as the engine opened it, whose reads the mount tries.
        TDisk* opened = form_.recovery ? form_.recovery->getDisk() : nullptr;
        hint = WholeDiskHintText(opened != nullptr ? *opened : *form_.selectedDisk, below);
    }
    LabelWizardSelectVolumeImportant_->setText(hint.empty() ? labelTextOf("wiz_volume_important")
                                                            : labelText(hint));
}

void TMediaSelection::readUnlistedPartitions(TDisk* disk) {
    // A device the system lists without partitions (a loop device attached
    // without partition nodes) may still hold a partition table. Its
    // volumes are read, and written by the disk tools, through the device
    // at their offsets, as an image's are; without them only carved files
    // could be found there.
    if (dynamic_cast<TMacDisk*>(disk) == nullptr || !disk->isWholePhysicalDisk() ||
        disk->getPartitionCount() > 0) {
        return;
    }
    disk->scanPartitionTable();
    if (disk->getPartitionCount() == 0) {
        return;
    }
    globalLogger().LogFmt(TLogLevel::INFO,
                          "%s: %d partitions read from its partition table (the system lists "
                          "no device nodes for them)",
                          disk->getName(), static_cast<int64_t>(disk->getPartitionCount()));
    // The list is filled again once the click that picked the row is over.
    QTimer::singleShot(0, this, [this] { updateDiskTreeSelVol(); });
}

void TMediaSelection::WizardSelectVolumeDetailsClick() {
    globalLogger().Log(TLogLevel::INFO, "TForm1.WizardSelectVolumeDetailsClick");
    auto* raid = dynamic_cast<TRAIDDisk*>(form_.selectedDisk);
    TRAIDForm* dialog = form_.toolWindows().raid;
    if (raid == nullptr || dialog == nullptr) {
        return;
    }
    dialog->setDiskManager(form_.disks());
    dialog->SetRaidDisk(raid, false);
    dialog->execute(true);
    // The dialog must not keep the disk once it is closed.
    dialog->SetRaidDisk(nullptr, false);
    // The set's partitions are freed and read again: nothing may keep one.
    form_.actions().releaseDiskWindows();
    raid->clearPartitionList();
    raid->scanPartitionTable();
    raid->dump();
    updateDiskTreeSelVol();
    if (form_.recovery && form_.recovery->getDisk() != nullptr) {
        form_.recovery->getDisk()->invalidate();
    }
}

// ---- Items selected in the result views ---------------------------------------------

namespace {

// The marked items below item, in tree order: a marked item stands for
// everything below it; a partly marked folder (or an unmarked one, whose
// rows may be marked in the list) is looked into. Only what is loaded is
// walked: a mark can only be set on something shown. An item reached twice
// (the search results folder refers to items of the tree) is taken once.
void collectCheckedItems(TVolumeItem* item, TVolumeItemList& list,
                         std::set<const TVolumeItem*>& taken, int depth) {
    if (item == nullptr || depth > 64) {
        return;
    }
    if (item->isChecked() && !item->isCheckedMixed()) {
        if (taken.insert(item).second) {
            list.Add(item);
        }
        return;
    }
    for (uint32_t i = 0; i < item->getChildCount(true); ++i) {
        collectCheckedItems(item->getChild(i, true), list, taken, depth + 1);
    }
}

}  // namespace

void TMediaSelection::GetSelectionItemList(TVolumeItemList& list) {
    globalLogger().Log(TLogLevel::INFO, "TForm1.GetSelectionItemList");
    if (form_.resultViews().usesCheckBoxes() && form_.recovery) {
        std::set<const TVolumeItem*> taken;
        collectCheckedItems(form_.recovery->getRootItem(), list, taken, 0);
        if (list.count() > 0) {
            globalLogger().LogFmt(TLogLevel::INFO, "items checked: %d",
                                  static_cast<int64_t>(list.count()));
            return;
        }
    }
    QWidget* const tab = form_.resultViews().PageControlRecover()->currentWidget();
    // The view the user looks at gives the selection: the thumbnails or the
    // list, and without a selection there the folder chosen in the tree.
    const auto appendRow = [this, &list](int row) {
        if (auto* item = dynamic_cast<TVolumeItem*>(form_.tableModel->getRowObject(row))) {
            list.Add(item);
        }
    };
    TThumbBrowser* const thumbs = form_.resultViews().thumbBrowser();
    if (tab == form_.resultViews().TabSheetThumbnails() && thumbs != nullptr && form_.tableModel &&
        thumbs->getFirstSelected() >= 0) {
        for (int i = thumbs->getFirstSelected(); i >= 0; i = thumbs->getNextSelected(i)) {
            appendRow(i);
        }
    } else if (tab == form_.resultViews().TabSheetTable() &&
               form_.resultViews().NewFileListGrid() != nullptr && form_.tableModel &&
               form_.resultViews().NewFileListGrid()->getFirstSelected() >= 0) {
        for (int i = form_.resultViews().NewFileListGrid()->getFirstSelected(); i >= 0;
             i = form_.resultViews().NewFileListGrid()->getNextSelected(i)) {
            appendRow(i);
        }
    } else if (form_.resultViews().resultTree() != nullptr) {
        if (TVolumeItem* item = form_.resultViews().getNodeItem(
                form_.resultViews().resultTree()->getFirstSelected())) {
            list.Add(item);
        }
    }
    globalLogger().LogFmt(TLogLevel::INFO, "items selected: %d",
                          static_cast<int64_t>(list.count()));
}

void TMediaSelection::noteAddedDisk(const TDisk* disk) {
    if (disk != nullptr) {
        addedDiskIDs_.push_back(disk->getID());
    }
}

std::vector<std::string> TMediaSelection::addedDisksListed() const {
    std::vector<std::string> names;
    if (!form_.disks()) {
        return names;
    }
    std::set<const TDisk*> named;
    for (const std::string& id : addedDiskIDs_) {
        const TDisk* disk = form_.disks()->findDiskByID(id);
        if (disk == nullptr || !named.insert(disk).second) {
            continue;
        }
        if (const auto* image = dynamic_cast<const TImageDisk*>(disk)) {
            names.push_back(image->fileName);
        } else if (const auto* vmdk = dynamic_cast<const TVmdkDisk*>(disk)) {
            names.push_back(vmdk->fileName);
        } else {
            names.push_back(disk->getName());
        }
    }
    return names;
}

}  // namespace kv

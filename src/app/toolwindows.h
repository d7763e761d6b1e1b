// The tool windows that the main block creates once at start-up, after the
// main window and the language window, in this order. The application keeps
// them for the whole run and shows and hides them; each is filled in by its
// own module. The main window is handed all of them and is the way to reach
// them.
#pragma once

#include <QDialog>
#include <QWidget>
#include <memory>
#include <string>

#include "dialogs/diskviewer.h"
#include "dialogs/diskviewerofsfrm.h"
#include "dialogs/diskviewersearchfrm.h"
#include "dialogs/remoterec.h"
#include "foundation/stream.h"

namespace kv {

class TDisk;
class TDiskManager;
class TRecovery;
class TStream;
class TVolumeItem;

// Options of the engine and the views.
class TOptionsForm : public QDialog {
    Q_OBJECT
public:
    explicit TOptionsForm(QWidget* parent = nullptr);
    // The engine whose options the window shows and sets; not owned.
    void setRecovery(TRecovery* engine) { recovery_ = engine; }

private:
    TRecovery* recovery_ = nullptr;
};

// Reconstruction of RAID sets.
class TRAIDForm : public QDialog {
    Q_OBJECT
public:
    explicit TRAIDForm(QWidget* parent = nullptr);
    // The disk manager whose disks are the members to choose from; not owned.
    void setDiskManager(TDiskManager* manager) { diskManager_ = manager; }

private:
    TDiskManager* diskManager_ = nullptr;
};

class TViewerForm : public QDialog {
    Q_OBJECT
public:
    explicit TViewerForm(QWidget* parent = nullptr);

    // ---- Entry point the main window calls (until the window is built):
    // the stream of the item to show, which the window keeps and frees.
    void setStream(std::unique_ptr<TStream> stream);

private:
    std::unique_ptr<TStream> stream_;
};

class TFormWipeReport : public QDialog {
    Q_OBJECT
public:
    explicit TFormWipeReport(QWidget* parent = nullptr);

    // ---- Entry point the main window calls (until the window is built):
    // shows the report held in the stream; the stream stays the caller's.
    void ShowModalReport(TStream& stream, const std::string& wipeDate);
};

class TFormDiskInfo : public QDialog {
    Q_OBJECT
public:
    explicit TFormDiskInfo(QWidget* parent = nullptr);

    // ---- Entry point the main window calls (until the window is built):
    // the disk to show; not owned.
    void SetDisk(TDisk* disk);
};

class TFormProperties : public QDialog {
    Q_OBJECT
public:
    explicit TFormProperties(QWidget* parent = nullptr);

    // ---- Entry point the main window calls (until the window is built):
    // the item to show; not owned.
    void SetItem(TVolumeItem* item);
};

class TFormReport : public QDialog {
    Q_OBJECT
public:
    explicit TFormReport(QWidget* parent = nullptr);

    // ---- Entry point the main window calls (until the window is built):
    // shows the scan report of the log file.
    void ShowReport(const std::string& logFileName);
};

class TFormSMART : public QDialog {
    Q_OBJECT
public:
    explicit TFormSMART(QWidget* parent = nullptr);
};

// The notice that the disk being read has unreadable blocks. It is shown at
// most once per run of read errors: showing it clears showAllowed, and the
// main window sets it again while the disk reads without errors.
class TBadBlksFrm : public QDialog {
    Q_OBJECT
public:
    explicit TBadBlksFrm(QWidget* parent = nullptr);
    bool showAllowed = true;

protected:
    void showEvent(QShowEvent* event) override;
};

// The application's windows, one variable each, set while the window
// exists (the main block creates and frees them).
extern TOptionsForm* OptionsForm;
extern TRAIDForm* RAIDForm;
extern TremoteRecFrm* remoteRecFrm;
extern TViewerForm* ViewerForm;
extern TFormSearch* FormSearch;
extern TFormOfs* FormOfs;
extern TFormDiskViewer* FormDiskViewer;
extern TFormWipeReport* FormWipeReport;
extern TFormDiskInfo* FormDiskInfo;
extern TFormProperties* FormProperties;
extern TFormReport* FormReport;
extern TFormSMART* FormSMART;
extern TBadBlksFrm* BadBlksFrm;

}  // namespace kv

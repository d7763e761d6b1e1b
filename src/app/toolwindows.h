// The tool windows that the main block creates once at start-up, after the
// main window and the language window, in this order. The application keeps
// them for the whole run and shows and hides them; each is filled in by its
// own module. The main window is handed all of them and is the way to reach
// them.
#pragma once

#include <QDialog>
#include <QWidget>

#include "dialogs/raidform.h"

namespace kv {

class TDiskManager;
class TRecovery;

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

class TremoteRecFrm : public QDialog {
    Q_OBJECT
public:
    explicit TremoteRecFrm(QWidget* parent = nullptr);
};

class TViewerForm : public QDialog {
    Q_OBJECT
public:
    explicit TViewerForm(QWidget* parent = nullptr);
};

class TFormSearch : public QDialog {
    Q_OBJECT
public:
    explicit TFormSearch(QWidget* parent = nullptr);
};

class TFormOfs : public QDialog {
    Q_OBJECT
public:
    explicit TFormOfs(QWidget* parent = nullptr);
};

class TFormDiskViewer : public QDialog {
    Q_OBJECT
public:
    explicit TFormDiskViewer(QWidget* parent = nullptr);
};

class TFormWipeReport : public QDialog {
    Q_OBJECT
public:
    explicit TFormWipeReport(QWidget* parent = nullptr);
};

class TFormDiskInfo : public QDialog {
    Q_OBJECT
public:
    explicit TFormDiskInfo(QWidget* parent = nullptr);
};

class TFormProperties : public QDialog {
    Q_OBJECT
public:
    explicit TFormProperties(QWidget* parent = nullptr);
};

class TFormReport : public QDialog {
    Q_OBJECT
public:
    explicit TFormReport(QWidget* parent = nullptr);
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

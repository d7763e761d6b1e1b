#include "app/toolwindows.h"

namespace kv {

TOptionsForm* OptionsForm = nullptr;
TRAIDForm* RAIDForm = nullptr;
TremoteRecFrm* remoteRecFrm = nullptr;
TViewerForm* ViewerForm = nullptr;
TFormSearch* FormSearch = nullptr;
TFormOfs* FormOfs = nullptr;
TFormDiskViewer* FormDiskViewer = nullptr;
TFormWipeReport* FormWipeReport = nullptr;
TFormDiskInfo* FormDiskInfo = nullptr;
TFormProperties* FormProperties = nullptr;
TFormReport* FormReport = nullptr;
TFormSMART* FormSMART = nullptr;
TBadBlksFrm* BadBlksFrm = nullptr;

TRAIDForm::TRAIDForm(QWidget* parent) : QDialog(parent) {
    setObjectName("RAIDForm");
}

TremoteRecFrm::TremoteRecFrm(QWidget* parent) : QDialog(parent) {
    setObjectName("remoteRecFrm");
}

TFormSearch::TFormSearch(QWidget* parent) : QDialog(parent) {
    setObjectName("FormSearch");
}

TFormOfs::TFormOfs(QWidget* parent) : QDialog(parent) {
    setObjectName("FormOfs");
}

TFormDiskViewer::TFormDiskViewer(QWidget* parent) : QDialog(parent) {
    setObjectName("FormDiskViewer");
}

TFormWipeReport::TFormWipeReport(QWidget* parent) : QDialog(parent) {
    setObjectName("FormWipeReport");
}

TBadBlksFrm::TBadBlksFrm(QWidget* parent) : QDialog(parent) {
    setObjectName("BadBlksFrm");
}

void TBadBlksFrm::showEvent(QShowEvent* event) {
    showAllowed = false;
    QDialog::showEvent(event);
}

}  // namespace kv

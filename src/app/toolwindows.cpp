#include "app/toolwindows.h"

#include "foundation/logging.h"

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

TBadBlksFrm::TBadBlksFrm(QWidget* parent) : QDialog(parent) {
    setObjectName("BadBlksFrm");
}

void TBadBlksFrm::showEvent(QShowEvent* event) {
    showAllowed = false;
    QDialog::showEvent(event);
}

}  // namespace kv

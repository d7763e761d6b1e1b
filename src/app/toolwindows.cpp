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

TOptionsForm::TOptionsForm(QWidget* parent) : QDialog(parent) {
    setObjectName("OptionsForm");
}

TremoteRecFrm::TremoteRecFrm(QWidget* parent) : QDialog(parent) {
    setObjectName("remoteRecFrm");
}

TViewerForm::TViewerForm(QWidget* parent) : QDialog(parent) {
    setObjectName("ViewerForm");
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

TFormDiskInfo::TFormDiskInfo(QWidget* parent) : QDialog(parent) {
    setObjectName("FormDiskInfo");
}

TFormProperties::TFormProperties(QWidget* parent) : QDialog(parent) {
    setObjectName("FormProperties");
}

TFormReport::TFormReport(QWidget* parent) : QDialog(parent) {
    setObjectName("FormReport");
}

TFormSMART::TFormSMART(QWidget* parent) : QDialog(parent) {
    setObjectName("FormSMART");
}

TBadBlksFrm::TBadBlksFrm(QWidget* parent) : QDialog(parent) {
    setObjectName("BadBlksFrm");
}

void TBadBlksFrm::showEvent(QShowEvent* event) {
    showAllowed = false;
    QDialog::showEvent(event);
}

}  // namespace kv

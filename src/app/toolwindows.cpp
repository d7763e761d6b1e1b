#include "app/toolwindows.h"

#include "foundation/logging.h"
#include "foundation/stream.h"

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

TRAIDForm::TRAIDForm(QWidget* parent) : QDialog(parent) {
    setObjectName("RAIDForm");
}

TViewerForm::TViewerForm(QWidget* parent) : QDialog(parent) {
    setObjectName("ViewerForm");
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

// ---- Entry points the main window calls, until their windows are built ----------

void TViewerForm::setStream(std::unique_ptr<TStream> stream) {
    globalLogger().Log(TLogLevel::INFO, "TViewerForm.setStream");
    stream_ = std::move(stream);
}

void TFormWipeReport::ShowModalReport(TStream& stream, const std::string& wipeDate) {
    globalLogger().LogFmt(TLogLevel::INFO,
                          "TFormWipeReport.ShowModalReport: Stream.size=%d; wipeDate=%s",
                          stream.Size(), wipeDate);
}

void TFormDiskInfo::SetDisk(TDisk* /*disk*/) {
    globalLogger().Log(TLogLevel::INFO, "TFormDiskInfo.SetDisk");
}

void TFormProperties::SetItem(TVolumeItem* /*item*/) {
    globalLogger().Log(TLogLevel::INFO, "TFormProperties.SetItem");
}

void TFormReport::ShowReport(const std::string& logFileName) {
    globalLogger().LogFmt(TLogLevel::INFO, "TFormReport.ShowReport: %s", logFileName);
}

void TBadBlksFrm::showEvent(QShowEvent* event) {
    showAllowed = false;
    QDialog::showEvent(event);
}

}  // namespace kv

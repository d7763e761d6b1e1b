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

TFormWipeReport::TFormWipeReport(QWidget* parent) : QDialog(parent) {
    setObjectName("FormWipeReport");
}

TBadBlksFrm::TBadBlksFrm(QWidget* parent) : QDialog(parent) {
    setObjectName("BadBlksFrm");
}

// ---- Entry points the main window calls, until their windows are built ----------

void TFormWipeReport::ShowModalReport(TStream& stream, const std::string& wipeDate) {
    globalLogger().LogFmt(TLogLevel::INFO,
                          "TFormWipeReport.ShowModalReport: Stream.size=%d; wipeDate=%s",
                          stream.Size(), wipeDate);
}

void TBadBlksFrm::showEvent(QShowEvent* event) {
    showAllowed = false;
    QDialog::showEvent(event);
}

}  // namespace kv

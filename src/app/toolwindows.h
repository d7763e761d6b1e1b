// The tool windows that the main block creates once at start-up, after the
// main window and the language window, in this order. The application keeps
// them for the whole run and shows and hides them; each is filled in by its
// own module. The main window is handed all of them and is the way to reach
// them.
#pragma once

#include "dialogs/badblkspopup.h"
#include "dialogs/diskinfofrm.h"
#include "dialogs/diskviewer.h"
#include "dialogs/diskviewerofsfrm.h"
#include "dialogs/diskviewersearchfrm.h"
#include "dialogs/optionsform.h"
#include "dialogs/propertiesform.h"
#include "dialogs/raidform.h"
#include "dialogs/remoterec.h"
#include "dialogs/reportform.h"
#include "dialogs/smartfrm.h"
#include "dialogs/viewerform.h"
#include "dialogs/wipereportfrm.h"

namespace kv {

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

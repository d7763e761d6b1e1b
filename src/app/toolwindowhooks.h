// The entries of the item properties window and the scan report window in
// the main window: the properties of the current item from the browse popup
// (Alt+Enter) and the scan report of the current log file from the Extras
// menu. An action of the same name that the main window has made already is
// only connected, so these entries never appear twice.
#pragma once

namespace kv {

class TForm1;
class TFormReport;

// Needs the tool windows handed to the main window.
void AddToolWindowHooks(TForm1& form);

// Flushes the logger's file sinks and shows the report of the log file.
void ShowScanReport(TFormReport& report);

}  // namespace kv

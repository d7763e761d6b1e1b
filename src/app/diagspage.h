// The disk diagnostics page: a read-only surface scan of the selected disk
// drawn into the block map while it runs. The scan runs on the main thread;
// between bursts it calls back here, and the window's events are processed
// from those calls, so the buttons' handlers run nested inside the scan and
// only ask it to pause or stop.
#pragma once

#include <QObject>
#include <atomic>
#include <cstdint>
#include <string>

#include "engine/recoverydiags.h"
#include "foundation/logging.h"

class QPushButton;

namespace kv {

class TDisk;
class TForm1;

class TDiagnosticsPage : public QObject {
public:
    // Made as a child of the window, named "DiagnosticsPage"; connects the
    // page's buttons and the diagnosis's events to the handlers here.
    explicit TDiagnosticsPage(TForm1& form);

    // The scenario's start on the page: the disk for the map and the
    // diagnosis, the burst sizes, the listed bad blocks and partition
    // tables in the map, idle buttons and empty texts.
    void setUpForDisk(TDisk* disk);
    // The disk list is about to be read again and its disks freed: the
    // diagnosis and the map let go of theirs.
    void releaseDisk();

    // The buttons' captions, each with an access key of its own.
    void initCaptions();

    void ButtonStartStopScanClick();
    void ButtonPauseResumeScanClick();
    void ButtonBadBlocksListClick();
    void ButtonSMARTClick();

    void OnDiagsBlockInfo(TDiskBlockKind kind, int64_t block);
    void OnDiagsStateChanged();
    void OnDiagsProgress(int32_t speedMB, int64_t scanBlock, int64_t blockCount);
    void OnDiagsFinished();
    void OnDiagsIdle();
    // What a try to mount the disk or partition under the scan found, told
    // in the log view in words.
    void OnDiagsVolumeMount(TDisk* disk, bool mounted);

    // A log line for the page's log view, from any thread: a warning or an
    // error is shown while a scan runs. The program's own trace, and what a
    // reader that did not take the disk said, stay in the log file.
    void logLine(TLogLevel level, const std::string& text);
    // The words a mount's end is told in: the file system, its name, size
    // and place on the scanned disk, or that none was found there and why.
    static std::string VolumeMountText(const TRecoveryDiags& diags, TDisk& disk, bool mounted);
    // Where on the scanned disk a volume starts, as those texts say it.
    static std::string PlaceText(int64_t offset);

    // The percentage of a progress report: the last block counts as 100.
    static int64_t ProgressPercent(int64_t scanBlock, int64_t blockCount);
    // The percentage of the paused and stopped texts.
    static int64_t PositionPercent(int64_t scanBlock, int64_t blockCount);
    // The map's scale above it ("8 blocks per column", "1 block per column").
    static std::string BlocksPerColumnText(int64_t blocks);
    // The end of a whole scan: the disk's size and how many blocks were read.
    static std::string ScanFinishedText(uint64_t size, uint64_t blocks);

private:
    TForm1& form_;
    // Set while the scan runs; read by threads that log.
    std::atomic<bool> scanning_{false};

    void connectEvents();
    void setCaption(QPushButton* button, const char* key);
    // The scan from its current block; returns when it ends, pauses or stops.
    void runScan();
    void setStatus(const std::string& inner);
    // The paused or stopped text: the scan position and its percentage.
    void setPositionStatus(const char* key);
    // Start shown, Pause off, Back on: no scan runs or waits.
    void showIdleButtons();
    void showLogLine(const QString& line);
    void appendLine(TLogLevel level, const std::string& text);
    void repaintMap();
};

}  // namespace kv

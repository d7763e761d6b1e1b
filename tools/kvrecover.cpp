// kvrecover: the program's recovery and disk tools from the command line,
// driven through the engine's public interface the way the window drives it.
//
// A recovery opens the medium (an image file, a block device, or a RAID set
// assembled from member images, see kvrecover_raid.h) as a disk,
// mounts it through the engine, optionally scans it, saves every item found
// (or the mounted volume's tree) into a folder with the engine's save
// thread, and prints one summary line per medium recovered:
//
//   kvrecover: items=N folders=N files_saved=N bytes=N errors=N
//              scan_seconds=S save_seconds=S MB/s=R fs=KEY partition=P
//              save_errors=N carved_left_out=N incomplete=N side_files=N
//              end_unknown=N
//
// (on one line), where items and folders are what the save counted in the
// selection; files_saved the files written whole whose bytes are not in
// doubt (a file kept but named on an "incomplete:" line is counted in
// incomplete, not here); bytes every byte the destination holds from the
// save, those of the incomplete files included; errors the fatal errors of
// the engine's threads, save_errors the files that could not be written,
// carved_left_out the carved files the scan's output limit left out,
// side_files the side files written beside the files (resource forks),
// end_unknown the carved files among files_saved of a type without a known
// end that ran on to the next file found (a line after it says so too), and
// MB/s the bytes written per second of saving (1 MB = 1,000,000 bytes); a
// lost-files scan that only carves saves as it scans, and its save_seconds
// is the time the writing took beside the scan, which scan_seconds includes;
// fs
// is the key of the file system mounted, as --fs names it ("none" when none
// was: the medium is read raw); P is the partition's number, 0 for the
// whole medium.
//
// After a scan it also prints one line per lost partition the scan added to
// the disk and one per volume it found (rebuilt or mounted):
//
//   kvrecover: lost_volume first_block=N last_block=N name=NAME
//   kvrecover: volume kind=KIND reconstructed=0|1 name=NAME
//
// (KIND the file system: FAT, exFAT, NTFS, HFS+, ext2/3, ISO9660, or
// mounted for a volume read through the system's own mount)
// and, with --list, one line per item of the result tree, folders loaded:
//
//   kvrecover: item F|D live|deleted|lost SIZE PATH
//
// (lost: no folder lists the item; it was found through its own structures,
// as the files of a rebuilt volume are).
//
// A disk tool prints one result line,
//
//   kvrecover: tool=NAME disk=NAME result=success|incomplete|failed|cancelled
//              bytes=N disk_errors=N
//
// (a copy adds target_errors=N, the failed writes to the disk copied onto,
// and tells the blocks not written as error lines; a restore or copy that
// was stopped adds written_bytes=N; a tool that writes refused before its
// first write prints no counts after result=failed; the diagnostics scan
// prints its block counts and one line per bad-block range;
// image creation before it the lines of its side file, the unreadable
// sectors last), and a progress line on standard error while it runs; the
// errors the engine logs are shown as "kvrecover: error: " lines. Names and
// labels read from a medium are printed escaped (PrintableName), one item
// to a line. --help lists every
// option, --version prints the version; the exit status is 0 on success, 1 when no volume was
// recognised (without a scan), a file could not be saved, an engine thread or a disk tool failed or
// the medium or destination cannot be used, 2 on a usage error, 128 + the signal's number when
// SIGINT, SIGTERM or SIGHUP stopped the work (see kvrecover_interrupt.h).
#include <iostream>
#include <memory>

#include "foundation/generalutils.h"
#include "kvrecover_disktools.h"
#include "kvrecover_interrupt.h"
#include "kvrecover_media.h"
#include "kvrecover_options.h"
#include "kvrecover_raid.h"
#include "kvrecover_recover.h"
#include "kvversion.h"
#include "readers/registerall.h"

namespace {

// The work the options ask for; the exit status.
int run(const kvtool::TOptions& options) {
    try {
        kv::RegisterAllReaders();
        std::string problem;
        kvtool::TMedia media;
        media.setSectorSize(options.sectorSize);
        std::unique_ptr<kv::TDisk> raid;
        kv::TDisk* disk = nullptr;
        if (options.raid.given()) {
            // Assembled (and probed when asked), with the reason printed when
            // it cannot be.
            raid = kvrecover::openMedium("", options.raid);
            if (raid == nullptr) {
                return 1;
            }
            raid->scanPartitionTable();
            disk = raid.get();
        } else {
            // A medium a disk tool writes to is not kept open for reading:
            // read access is no use to it.
            const bool written = options.tool == kvtool::TTool::restoreImage ||
                                 options.tool == kvtool::TTool::refreshDisk ||
                                 options.tool == kvtool::TTool::wipeDisk;
            disk = media.open(options.medium, problem, !written);
            if (disk == nullptr) {
                std::cerr << "kvrecover: " << problem << "\n";
                return 1;
            }
        }
        kvtool::NamePartitionsByNumber(*disk);
        if (options.tool != kvtool::TTool::none) {
            return kvtool::RunDiskTool(*disk, media, options);
        }
        return kvtool::RunRecovery(*disk, options);
    } catch (const std::exception& e) {
        std::cerr << "kvrecover: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    kvtool::TOptions options;
    std::string problem;
    if (!kvtool::ParseArguments(argc, argv, options, problem)) {
        std::cerr << "kvrecover: " << problem << "\n" << kvtool::UsageText();
        return 2;
    }
    if (options.help) {
        std::cout << kvtool::UsageText();
        return 0;
    }
    if (options.version) {
        std::cout << "kvrecover " KV_VERSION_TEXT "\n";
        return 0;
    }
    const kvtool::TOutputAfterHangup output;
    kvtool::CatchInterrupts();
    kv::RaiseOpenFileLimit();
    const int status = run(options);
    if (const int signal = kvtool::InterruptSignal(); signal != 0) {
        std::cerr << "kvrecover: stopped by " << kvtool::InterruptName(signal)
                  << "; what was done is told above\n";
        return kvtool::InterruptedStatus();
    }
    return status;
}

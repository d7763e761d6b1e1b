// The messages at the end of each operation: what a scan found, what a save
// saved and where, what a disk tool wrote, and, whatever the switches say,
// what went wrong or was left undone.
#include <QCoreApplication>
#include <QCursor>
#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "app/appconfig.h"
#include "app/dispatcher.h"
#include "app/endadvice.h"
#include "app/itemactions.h"
#include "app/main.h"
#include "app/mediasel.h"
#include "app/progressfrm.h"
#include "app/questiondlg.h"
#include "app/resultviews.h"
#include "app/savedest.h"
#include "app/scenarios.h"
#include "app/toolwindows.h"
#include "app/wizard.h"
#include "disks/disks.h"
#include "engine/foreignkinds.h"
#include "engine/mountrefusals.h"
#include "engine/params.h"
#include "engine/recoveryutils.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"
#include "foundation/environment.h"
#include "foundation/format.h"
#include "foundation/generalutils.h"
#include "foundation/lang.h"
#include "foundation/soundplayer.h"
#include "foundation/unicodestream.h"
#include "foundation_gui/drawhelpers.h"

namespace kv {

namespace {

void showInformation(const std::string& text) {
    QuestionDlg(kv::tr("gui_Information"), text, TMsgDlgType::mtInformation,
                {{mrOk, kv::tr("gui_OK")}});
}

// The end of a save: what was saved and where, with a button that opens the
// destination folder.
void showSaveEnd(const std::string& text, const std::string& folder) {
    if (folder.empty()) {
        showInformation(text);
        return;
    }
    const TModalResult answer =
        QuestionDlg(kv::tr("gui_Information"), text, TMsgDlgType::mtInformation,
                    {{mrYes, kv::tr("gui_OpenFolder")}, {mrOk, kv::tr("gui_OK")}});
    if (answer == mrYes) {
        OpenFolderTelling(folder);
    }
}

// What the readers told of the volumes' structures (a catalog read along its
// leaves, one not read at all), a paragraph to add to an end message; empty
// when they told nothing.
std::string volumeNoticesText(const TRecovery* recovery) {
    const std::vector<TVolumeNotice> notices =
        recovery != nullptr ? recovery->volumeNotices() : std::vector<TVolumeNotice>();
    if (notices.empty()) {
        return "";
    }
    std::string text = "\n\n" + kv::tr("other_volumenotices");
    for (const TVolumeNotice& notice : notices) {
        text += "\n    " + kv::tr(notice.error ? "gui_Error" : "gui_Warning") + ": " + notice.text;
    }
    return text;
}

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// What a scan could not read, in the user's words: where the medium stopped
// answering and how to go on, the sectors it did not see and the folders it
// could not list; "" when it read everything.
std::string scanUnreadText(const TRecovery& recovery) {
    const TScanUnread& unread = recovery.scanUnread();
    std::vector<std::string> parts;
    if (unread.stoppedAt >= 0) {
        parts.push_back(trFmt("other_scan_mediumstopped", std::to_string(unread.stoppedAt)));
    }
    if (unread.sectors > 0) {
        parts.push_back(trFmt(CountKey("other_scan_unreadsectors", unread.sectors),
                              std::to_string(unread.sectors)));
    }
    const std::vector<std::string>& folders = recovery.scanUnreadFolders();
    if (!folders.empty()) {
        constexpr size_t kNamedFolders = 10;
        std::string text = kv::tr("other_scan_unreadfolders");
        for (size_t i = 0; i < folders.size() && i < kNamedFolders; ++i) {
            text += "\n    " + folders[i];
        }
        if (folders.size() > kNamedFolders) {
            text += "\n    " + trFmt("other_scan_unreadfoldersmore",
                                     std::to_string(folders.size() - kNamedFolders));
        }
        parts.push_back(text);
    }
    std::string text;
    for (const std::string& part : parts) {
        text += (text.empty() ? "" : "\n\n") + part;
    }
    return text;
}

// The text of a count ("%d files", "1 file").
std::string countText(const std::string& key, int64_t count) {
    const std::string chosen = CountKey(key, count);
    return chosen == key ? Format(kv::tr(key), count) : kv::tr(chosen);
}

// The files the carving scan's output limit left out.
std::string carvedLeftOutText(const TRecoveryStatistic& statistic) {
    // The first by name, type, place and size, so that they can be carved
    // by hand; the log names every one.
    std::string text = trFmt(CountKey("other_scan_carvedleftout", statistic.CarvedFilesLeftOut),
                             std::to_string(statistic.CarvedFilesLeftOut),
                             FormatByteSize(static_cast<uint64_t>(statistic.CarvedBytesLeftOut)));
    for (const TCarvedLeftOut& file : statistic.CarvedLeftOutFirst) {
        text += "\n    " + trFmt("other_scan_carvedleftout_file", file.Name, file.MimeType,
                                 std::to_string(file.Offset),
                                 FormatByteSize(static_cast<uint64_t>(file.Size)));
    }
    const int64_t unnamed =
        statistic.CarvedFilesLeftOut - static_cast<int64_t>(statistic.CarvedLeftOutFirst.size());
    if (unnamed > 0) {
        text += "\n    " + trFmt("other_savethread_more", std::to_string(unnamed));
    }
    return text;
}

}  // namespace

// The message at the end of an operation, by the kind of its thread; the
// disk tools tell whether they succeeded.
void TForm1::showFinishedMessage(const std::string& kind, bool succeeded) {
    const int64_t processed = recovery ? recovery->ProcessedFiles : 0;
    const auto outcome = [succeeded](const std::string& key) {
        return kv::tr(key + (succeeded ? "_success" : "_error"));
    };
    const auto message = [](const char* switchKey, const std::string& text) {
        if (cfgBool("main", switchKey, true)) {
            showInformation(text);
        }
    };
    // The disk written holds other volumes now: they are read again, and
    // the page is entered as Back enters it (its step, header and note say
    // nothing of the choice the refresh dropped).
    const auto showVolumePage = [this] {
        wizard().setWizardContentPage(wizard().TabSheetWizardSelectVolume());
        mediaSelection().refreshdiskTreeSelVol();
        wizard().updateWizardNavControls();
        wizard().updateWizardPageContents();
        wizard().updateToolbar();
    };
    if (kind == "TSaveRecoveryThread") {
        // A cancelled save and one with failed files are told in
        // reportSaveFailures, whatever the switch says.
        // What the readers told of the volume is said whatever the switch
        // says: files may be missing that no list names.
        const std::string notices = volumeNoticesText(recovery.get());
        if (!saveCancelled() && !saveHadFailures()) {
            // Names changed on saving are said whatever the switch says too:
            // the files are not where the user looks for them.
            // Where the files are, with the way to open it.
            std::string folder = recovery ? recovery->FSaveFolder : std::string();
            while (folder.size() > 1 && folder.back() == '/') {
                folder.pop_back();
            }
            const std::string where =
                folder.empty() ? std::string() : " " + trFmt("other_savethread_where", folder);
            const std::string renames = SaveRenamesText(recovery.get());
            const std::string text =
                countText("other_savethread_finishedmsg", processed) + where + renames;
            if (!notices.empty() || !renames.empty() ||
                cfgBool("main", "show_SaveThread_FinishedMsg", true)) {
                showSaveEnd(text + notices, folder);
            }
        }
    } else if (kind == "TCreateFolderReportRecoveryThread") {
        message("show_CreateFolderReportThread_FinishedMsg",
                kv::tr("other_CreateFolderReportThread_finishedmsg"));
    } else if (kind == "TWipeRecoveryThread") {
        // An item left unwiped is said with its reason, whatever the switch
        // says: "0 items were wiped" alone hides why. The window's own
        // reason, known before the wipe, says it in the user's words.
        const std::string text = countText("other_wipeThread_finishedmsg", processed);
        const std::string note = wipeNote_;
        wipeNote_.clear();
        if (!note.empty()) {
            showInformation(text + "\n\n" + note);
        } else if (!firstOperationError_.empty()) {
            showInformation(text + " " + trFmt("other_wipethread_failedmsg", firstOperationError_));
        } else if (processed == 0 && !operationCancelled_) {
            // "Wiped already" only where the wipe read the disk and found
            // nothing of the items left; otherwise it cannot be told.
            const TWipeParams* params = recovery ? recovery->getWipeParams() : nullptr;
            const bool foundWiped = params != nullptr && params->ItemsFoundWiped > 0;
            showInformation(text + " " +
                            kv::tr(foundWiped ? "other_wipe_nothingleft" : "other_wipe_nonewiped"));
        } else {
            message("show_WipeThread_FinishedMsg", text);
        }
    } else if (kind == "TWipeDiskRecoveryThread") {
        const int64_t failedBlock = recovery ? recovery->diskWipeFailedBlock() : -1;
        const std::string written = FormatByteSize(
            static_cast<uint64_t>(std::max<int64_t>(recovery ? recovery->ProcessedBytes : 0, 0)));
        // Not "has finished" after a cancel: the rest of the disk keeps its
        // data.
        if (failedBlock < 0 && (operationCancelled_ || (recovery && recovery->isCancelled()))) {
            showInformation(trFmt("other_wipediskThread_cancelled", written));
        } else {
            message("show_WipeDiskThread_FinishedMsg",
                    failedBlock >= 0 ? Format(kv::tr("other_wipediskThread_finishedmsg_error"),
                                              failedBlock, recovery->diskWipeUnwipedBlocks())
                                     : trFmt("other_wipediskThread_finishedmsg", written));
        }
        showVolumePage();
    } else if (kind == "TScanRecoveryThread") {
        const std::string scenario =
            recovery ? lowerCase(ScanTypeName(recovery->FScanType)) : std::string();
        const std::string unread = recovery ? scanUnreadText(*recovery) : std::string();
        if (recovery && recovery->scanUnread().stoppedAt >= 0) {
            // Not "has finished": the scan stopped where the medium did.
            QuestionDlg(kv::tr("gui_Warning"), unread, TMsgDlgType::mtWarning,
                        {{mrOk, kv::tr("gui_OK")}});
        } else if (operationCancelled_) {
            // Not "has finished": what is shown is what was found until then.
            showInformation(kv::tr("other_scan_cancelledmsg"));
        } else if (!scenario.empty()) {
            const std::string switchKey = "show_" + scenario + "_finishedmsg";
            // Not "has finished" where a reader could not search the medium
            // chosen: the deleted files it holds are not in the result.
            const std::string notRun = recovery->FScanType == scanDeletedFiles
                                           ? DeletedScanNotRunText(*recovery)
                                           : std::string();
            std::string text =
                notRun.empty() ? kv::tr("other_" + scenario + "_finishedmsg") : notRun;
            // A scan for lost volumes looks for volumes: they are what its end
            // names (the files of a volume are read once it is opened).
            const std::string volumesFound = LostVolumesFoundText(*recovery);
            if (!volumesFound.empty()) {
                text += "\n\n" + volumesFound;
            }
            // How many were found, as the progress window counted them.
            if (const TRecoveryStatistic* statistic = recovery->getStatistic();
                statistic != nullptr && notRun.empty() && volumesFound.empty()) {
                text += "\n\n" + trFmt("other_scan_foundcount",
                                       std::to_string(statistic->filesFoundSoFar()),
                                       std::to_string(statistic->TotalFoldersFound));
            }
            // Carved files that run on to the next one found are counted
            // here; the save names each of them.
            if (const TRecoveryStatistic* statistic = recovery->getStatistic();
                statistic != nullptr && statistic->CarvedFilesEndUnknown > 0) {
                text += "\n\n" + trFmt(CountKey("other_scan_carvedendunknown",
                                                statistic->CarvedFilesEndUnknown),
                                       std::to_string(statistic->CarvedFilesEndUnknown));
            }
            const std::string notices = volumeNoticesText(recovery.get());
            if (!unread.empty() || !notRun.empty()) {
                // What the scan did not see is told whatever the switch says.
                QuestionDlg(kv::tr("gui_Warning"),
                            text + (unread.empty() ? "" : "\n\n" + unread) + notices,
                            TMsgDlgType::mtWarning, {{mrOk, kv::tr("gui_OK")}});
            } else if (notices.empty()) {
                message(switchKey.c_str(), text);
            } else {
                showInformation(text + notices);
            }
            // The partitions to pick are named already.
            if (recovery->FScanType == scanDeletedFiles && notRun.empty()) {
                explainEmptyResult();
            }
        }
        // The carving scan's output limit cut the result: told whatever the
        // switches say, since files are missing from it.
        if (const TRecoveryStatistic* statistic = recovery ? recovery->getStatistic() : nullptr;
            statistic != nullptr && statistic->CarvedFilesLeftOut > 0) {
            showInformation(carvedLeftOutText(*statistic));
        }
    } else if (kind == "TCreateImageKESTRALVINOXThread" &&
               (operationCancelled_ || (recovery && recovery->isCancelled()))) {
        // Not "could not be created": the user stopped it, and what is left
        // on the destination is theirs to keep or delete.
        showInformation(cancelledImageText());
    } else if (kind == "TCreateImageKESTRALVINOXThread") {
        std::string text = outcome("other_CreateImageThread_finishedmsg");
        // Where the image is, as the user may not remember the name typed.
        if (succeeded && !imageFileName_.empty()) {
            text += "\n" + trFmt("other_CreateImageThread_where", imageFileName_);
        }
        // The digest the side file keeps, where the user can compare it.
        if (succeeded && recovery && !recovery->imageDigest().empty()) {
            text += "\n" + trFmt("other_CreateImageThread_md5", recovery->imageDigest());
        }
        // Sectors the image holds as zeros are told whatever the switch says:
        // the image is not the whole disk.
        const int64_t unreadable = succeeded && recovery ? recovery->imageUnreadableSectors() : 0;
        if (unreadable > 0) {
            text += "\n\n" + trFmt(CountKey("other_CreateImageThread_unreadable", unreadable),
                                   std::to_string(unreadable));
            QuestionDlg(kv::tr("gui_Warning"), text, TMsgDlgType::mtWarning,
                        {{mrOk, kv::tr("gui_OK")}});
        } else {
            message("show_CreateImageThread_FinishedMsg", text);
        }
    } else if (kind == "TRestoreImageKESTRALVINOXThread") {
        // An image that did not fit is told whatever the switch says: the
        // disk holds its beginning only.
        const std::string tooLarge =
            recovery && selectedDisk != nullptr
                ? RestoreTooLargeText(imageFileName_, *selectedDisk, recovery->ProcessedBytes)
                : std::string();
        if (!tooLarge.empty() && !operationCancelled_ && !recovery->isCancelled()) {
            QuestionDlg(kv::tr("gui_Warning"), tooLarge, TMsgDlgType::mtWarning,
                        {{mrOk, kv::tr("gui_OK")}});
        } else if (operationCancelled_ || (recovery && recovery->isCancelled())) {
            showInformation(diskWrittenText("other_RestoreImageThread", succeeded));
        } else {
            message("show_RestoreImageThread_FinishedMsg",
                    diskWrittenText("other_RestoreImageThread", succeeded));
        }
        showVolumePage();
    } else if (kind == "TCopyDiskRecoveryThread") {
        // A cancelled copy is told whatever the switch says: the destination
        // holds part of the copy over what it held.
        if (operationCancelled_ || (recovery && recovery->isCancelled())) {
            showInformation(diskWrittenText("other_CopyDiskThread", succeeded));
        } else {
            message("show_CopyDiskThread_FinishedMsg",
                    diskWrittenText("other_CopyDiskThread", succeeded));
        }
        fCopyDiskSelected = false;
        showVolumePage();
    } else if (kind == "TCleanupDiskRecoveryThread") {
        message("show_CleanupDiskThread_FinishedMsg",
                outcome("other_CleanupDiskThread_finishedmsg"));
    } else if (kind == "TRefreshDiskRecoveryThread") {
        message("show_RefreshDiskThread_FinishedMsg",
                outcome("other_RefreshDiskThread_finishedmsg"));
    }
}

std::string TForm1::diskWrittenText(const std::string& outcomeKey, bool succeeded) const {
    const int64_t bytes = recovery ? std::max<int64_t>(recovery->ProcessedBytes, 0) : 0;
    const std::string written = FormatByteSize(static_cast<uint64_t>(bytes));
    if (operationCancelled_ || (recovery && recovery->isCancelled())) {
        return trFmt(outcomeKey + "_cancelled", written);
    }
    const std::string text =
        kv::tr(outcomeKey + (succeeded ? "_finishedmsg_success" : "_finishedmsg_error"));
    // A failed operation that wrote nothing left the disk as it was.
    return succeeded || bytes > 0 ? text + " " + trFmt("other_disktool_written", written) : text;
}

std::string TForm1::cancelledImageText() const {
    const std::string image = imageFileName_;
    const std::string info = StripFileExt(image) + "_info.txt";
    if (image.empty() || !FileExistsUNC(image)) {
        return kv::tr("other_CreateImageThread_cancelled_nothing");
    }
    const std::string copied = FormatByteSize(static_cast<uint64_t>(GetFileSizeUNC(image)));
    return FileExistsUNC(info) ? trFmt("other_CreateImageThread_cancelled", copied, image, info)
                               : trFmt("other_CreateImageThread_cancelled_noinfo", copied, image);
}

bool TForm1::saveCancelled() const {
    // In the progress window, or by the answer to a full destination.
    return operationCancelled_ || (recovery && recovery->getSaveParams() != nullptr &&
                                   recovery->getSaveParams()->Cancelled);
}

bool TForm1::saveHadFailures() const {
    // A file kept only in part is told too, whatever the error count says.
    const TSaveParams* save = recovery ? recovery->getSaveParams() : nullptr;
    return save != nullptr && (save->ErrorCount > 0 || !save->IncompleteFiles.empty() ||
                               !save->NotSavedFiles.empty() || save->MediumStopped);
}

namespace {

// The files of a list, one a line with its reason: the first ten, then how
// many more the log names.
std::string listedFiles(const std::vector<TSaveFileNote>& files) {
    constexpr size_t kListed = 10;
    std::string text;
    for (size_t i = 0; i < files.size() && i < kListed; ++i) {
        text +=
            "\n    " + (files[i].WholeFolder ? trFmt("other_savethread_wholefolder", files[i].Path)
                                             : files[i].Path);
        if (!files[i].Reason.empty()) {
            text += ": " + files[i].Reason;
        }
    }
    if (files.size() > kListed) {
        text += "\n    " + trFmt("other_savethread_more", std::to_string(files.size() - kListed));
    }
    return text;
}

// The rest of the selection a stopped save left, named (empty when none);
// notTried is how many files it holds by the count before the save.
std::string notTriedText(const TSaveParams& save, int64_t notTried) {
    const std::vector<TSaveFileNote>& rest = save.NotTriedFiles;
    const auto files = std::count_if(rest.begin(), rest.end(),
                                     [](const TSaveFileNote& note) { return !note.WholeFolder; });
    const bool folders = static_cast<size_t>(files) < rest.size();
    // Without the count before the save, a folder not opened holds files
    // nobody counted: the list says what was left, without a number.
    const int64_t count = std::max<int64_t>(notTried, files);
    std::string heading;
    if (count > 0 && (notTried > 0 || !folders)) {
        heading = trFmt(CountKey("other_savethread_nottried", count), std::to_string(count));
    } else if (!rest.empty()) {
        heading = kv::tr("other_savethread_nottried_uncounted");
    } else {
        return "";
    }
    return "\n\n" + heading + listedFiles(rest);
}

// A medium that stopped answering stopped the save: said on a line of its
// own, so the files not tried are not taken for the user's cancel.
std::string mediumStoppedText(const TSaveParams& save) {
    if (!save.MediumStopped) {
        return "";
    }
    return "\n\n" + (save.MediumStoppedAt >= 0 ? trFmt("other_savethread_mediumstopped",
                                                       std::to_string(save.MediumStoppedAt))
                                               : kv::tr("other_savethread_mediumstopped_noblock"));
}

int64_t notTriedCount(TRecovery& recovery) {
    const TSaveParams& save = *recovery.getSaveParams();
    const TCalcOverAllSizeParams* calc = recovery.getCalcParams();
    // The files the count before the save found that were neither saved,
    // kept at the user's word, kept in doubt, failed nor removed unfinished:
    // never tried, the save stopped.
    const int64_t counted = calc != nullptr ? calc->FileCount : 0;
    return std::max<int64_t>(0, counted - recovery.ProcessedFiles - save.SkippedFiles -
                                    save.ErrorCount - save.DoubtfulFiles -
                                    static_cast<int64_t>(save.RemovedFiles.size()));
}

// "3 files", "1 folder", "2 files and 1 folder".
std::string itemsText(int64_t files, int64_t folders) {
    if (folders == 0) {
        return countText("other_files", files);
    }
    if (files == 0) {
        return countText("other_folders", folders);
    }
    return trFmt("other_filesandfolders", countText("other_files", files),
                 countText("other_folders", folders));
}

// The files kept, those kept with doubts among them.
std::string savedText(const TRecovery& recovery) {
    const TSaveParams* params = recovery.getSaveParams();
    if (params == nullptr) {
        return countText("other_files", recovery.ProcessedFiles);
    }
    const TSaveParams& save = *params;
    const std::string kept = countText("other_files", recovery.ProcessedFiles + save.DoubtfulFiles);
    return save.DoubtfulFiles > 0
               ? trFmt("other_savethread_withdoubts", kept, std::to_string(save.DoubtfulFiles))
               : kept;
}

// The file being written when the save was cancelled, and removed.
std::string removedText(const TSaveParams& save) {
    return save.RemovedFiles.empty()
               ? std::string()
               : "\n\n" + kv::tr("other_savethread_removed") + listedFiles(save.RemovedFiles);
}

int64_t folderNotes(const std::vector<TSaveFileNote>& notes) {
    return std::count_if(notes.begin(), notes.end(),
                         [](const TSaveFileNote& note) { return note.Folder; });
}

}  // namespace

void TForm1::reportSaveFailures() {
    const int64_t saved = recovery ? recovery->ProcessedFiles : 0;
    // A file left unwritten (a destination that filled up and the answer to
    // stop) is a failure, also when the save stopped there.
    if (saveCancelled() && !saveHadFailures()) {
        const TSaveParams* save = recovery ? recovery->getSaveParams() : nullptr;
        showInformation(
            (save != nullptr
                 ? trFmt("other_savethread_cancelledmsg", savedText(*recovery)) +
                       removedText(*save) + notTriedText(*save, notTriedCount(*recovery))
                 : trFmt("other_savethread_cancelledmsg", countText("other_files", saved))) +
            SaveRenamesText(recovery.get()) + volumeNoticesText(recovery.get()));
    } else if (saveHadFailures()) {
        QuestionDlg(kv::tr("gui_Error"), saveFailureText(), TMsgDlgType::mtError,
                    {{mrOk, kv::tr("gui_OK")}});
    }
}

std::string TForm1::saveFailureText() const {
    const TSaveParams& save = *recovery->getSaveParams();
    const int64_t notTried = notTriedCount(*recovery);
    // A folder not made, or not read whole, is one of the errors: told as a
    // folder.
    const int64_t folders = folderNotes(save.NotSavedFiles);
    const int64_t files =
        save.ErrorCount - folders + notTried + static_cast<int64_t>(save.RemovedFiles.size());
    std::string text =
        trFmt("other_savethread_failedmsg", savedText(*recovery), itemsText(files, folders));
    if (save.ReadErrorCount > 0) {
        TDisk* disk = recovery->getDisk();
        text += "\n\n" + trFmt(CountKey("other_savethread_readerrors", save.ReadErrorCount),
                               std::to_string(save.ReadErrorCount),
                               disk != nullptr ? disk->getName() : std::string(),
                               std::to_string(disk != nullptr ? disk->getErrorCounter() : 0));
        // Imaging a failing disk spares it further reads; an image file is
        // one already.
        if (imageFileBehind(disk).empty()) {
            text += " " + kv::tr("other_savethread_imageadvice");
        }
    }
    if (const int64_t notSaved = static_cast<int64_t>(save.NotSavedFiles.size()); notSaved > 0) {
        const int64_t notSavedFolders = folderNotes(save.NotSavedFiles);
        text +=
            "\n\n" +
            (notSavedFolders == 0
                 ? trFmt(CountKey("other_savethread_notsaved", notSaved), std::to_string(notSaved))
                 : trFmt(CountKey("other_savethread_notsaveditems", notSaved),
                         itemsText(notSaved - notSavedFolders, notSavedFolders))) +
            listedFiles(save.NotSavedFiles);
    }
    if (!save.IncompleteFiles.empty()) {
        text += "\n\n" +
                trFmt(CountKey("other_savethread_incomplete",
                               static_cast<int64_t>(save.IncompleteFiles.size())),
                      std::to_string(save.IncompleteFiles.size())) +
                listedFiles(save.IncompleteFiles);
    }
    if (save.WriteErrorCount > 0) {
        const std::string why =
            save.FirstWriteErrorText.empty() ? kv::tr("other_seelog") : save.FirstWriteErrorText;
        text += "\n\n" + trFmt(CountKey("other_savethread_writeerrors", save.WriteErrorCount),
                               std::to_string(save.WriteErrorCount), save.FirstWriteErrorPath, why);
    }
    text += removedText(save) + mediumStoppedText(save) + notTriedText(save, notTried);
    if (save.ErrorCount > save.ReadErrorCount + save.WriteErrorCount + save.StructureErrorCount &&
        save.NotSavedFiles.empty()) {
        text += "\n\n" + kv::tr("other_savethread_otherfailures");
    }
    return text + SaveRenamesText(recovery.get()) + volumeNoticesText(recovery.get());
}

namespace {

// No file system recognised: the medium's kind or a reader's refusal where
// they tell why, else that nothing known was found.
std::string noFileSystemText(TDisk& disk) {
    const std::string why = NotReadKindText(disk);
    return why.empty() ? trFmt("other_nofilesystem", disk.getName()) : why;
}

}  // namespace

void TForm1::explainEmptyResult() {
    TDisk* disk = recovery ? recovery->getDisk() : nullptr;
    // The medium as a whole need not hold a file system: the scan may have
    // found a volume inside it (a partition of a disk), and listed its files.
    if (disk == nullptr || recovery->getAnalyseVolumeFSType() != fsNone ||
        recovery->getVolumeCount() > 0) {
        return;
    }
    const int64_t errors = disk->getErrorCounter();
    globalLogger().LogFmt(TLogLevel::WARNING, "no file system recognised on %s (%d read errors)",
                          disk->getName(), errors);
    // A disk whose volumes lie in partitions (a RAID set's, a partitioned
    // image's) holds no file system as a whole: its partitions, listed under
    // it on the volume page, are what to explore.
    std::string partitions;
    for (int p = 0; p < disk->getPartitionCount(); ++p) {
        if (const TDisk* partition = disk->getPartition(p)) {
            partitions += (partitions.empty() ? "" : ", ") + partition->getName();
        }
    }
    if (errors == 0 && !partitions.empty()) {
        showInformation(trFmt("other_nofilesystem_partitions", disk->getName(), partitions));
        return;
    }
    // A partition table not read whole may hide the volume the user looks for.
    std::string tableNote;
    const std::vector<std::string>& notices = disk->partitionTableNotices();
    if (!notices.empty()) {
        std::string joined;
        for (const std::string& notice : notices) {
            joined += (joined.empty() ? "" : "; ") + notice;
        }
        tableNote = "\n\n" + trFmt("other_partitiontablenotices", disk->getName(), joined);
    }
    if (errors > 0) {
        QuestionDlg(
            kv::tr("gui_Error"),
            trFmt("other_mediumunreadable", disk->getName(), std::to_string(errors)) + tableNote,
            TMsgDlgType::mtError, {{mrOk, kv::tr("gui_OK")}});
    } else {
        showInformation(noFileSystemText(*disk) + tableNote);
    }
}

}  // namespace kv

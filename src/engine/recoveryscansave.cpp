// Saving carved files while the lost-files scan goes on.
#include "engine/recovery.h"
#include "engine/savefolders.h"
#include "engine/scansaver.h"
#include "engine/volumes.h"
#include "foundation/unicodestream.h"

namespace kv {

void TRecovery::beginSaveWhileScanning(bool carving) {
    FScanSaver.reset();
    FScanSaveSeconds = 0.0;
    if (!FSaveWhileScanning || FScanType != scanLostFiles || !carving) {
        return;
    }
    Log(TLogLevel::INFO, "saving carved files while scanning to %s", FSaveFolder);
    ProcessedFiles = 0;
    ProcessedBytes = 0;
    FCalcParams->reset();
    FSaveParams->reset();
    FSaveParams->Options = FOptions;
    wireSaveEvents(*FSaveParams);
    // The writer reports neither the start nor the end of each file: the
    // listener hears of the scan's progress, not the save's.
    FSaveParams->OnItemStart = nullptr;
    FSaveParams->OnItemDone = nullptr;
    FSaveParams->DestinationFolder = FSaveFolder;
    if (FSaveFolder.empty()) {
        Log(TLogLevel::ERROR, "saving while scanning: no destination folder");
        ++FSaveParams->ErrorCount;
        return;
    }
    if (FSaveParams->DestinationFolder.back() != '/') {
        FSaveParams->DestinationFolder += '/';
    }
    if (!DirectoryExistsUNC(FSaveParams->DestinationFolder)) {
        Log(TLogLevel::INFO, "creating dir: %s", FSaveParams->DestinationFolder);
        // Made as every save makes its destination: run as root on a
        // user's behalf, the folders made are that user's.
        if (!OpenSaveDestination(FSaveParams->DestinationFolder, true)) {
            Log(TLogLevel::ERROR, "error creating dir: %s", FSaveParams->DestinationFolder);
            ++FSaveParams->ErrorCount;
            return;
        }
    }
    FScanSaver = std::make_unique<TScanSaver>(*FSaveParams);
}

void TRecovery::saveWhileScanning(TVolumeItem& item, bool mayDoubtLater) {
    // The file lands where a save of the result tree's folders puts it: the
    // path of its folders below the root.
    std::string folder;
    for (const TVolumeItem* parent = item.getParent();
         parent != nullptr && parent->getParent() != nullptr; parent = parent->getParent()) {
        folder.insert(0, MakeValidFileName(parent->getName()) + "/");
    }
    FScanSaver->add(item, folder, mayDoubtLater);
}

void TRecovery::doubtFoundItem(TVolumeItem& item) {
    if (FScanSaver) {
        FScanSaver->doubtLater(item, item.savedDataDoubt());
    }
}

void TRecovery::endSaveWhileScanning() {
    if (!FScanSaver) {
        return;
    }
    FScanSaver->finish(FCancelled);
    if (int64_t block = -1; FScanSaver->foundMediumStopped(block) && FScanUnread.stoppedAt < 0) {
        // The scan had read every block when the body of a file found, read
        // at its end, found the medium no longer answering: the save stopped
        // there, and says so as a save after the scan does.
        FSaveParams->MediumStopped = true;
        FSaveParams->MediumStoppedAt = block;
    }
    FScanSaveSeconds = FScanSaver->writeSeconds();
    ProcessedFiles = FSaveParams->ProcessedFiles;
    ProcessedBytes = FSaveParams->ProcessedBytes;
    if (FScanSaver->droppedFiles() > 0) {
        Log(TLogLevel::ERROR, "%d carved file(s) not saved: the save was stopped",
            FScanSaver->droppedFiles());
    }
    Log(TLogLevel::INFO, "saving while scanning done: %d file(s), %d bytes, %d error(s)",
        ProcessedFiles, ProcessedBytes, static_cast<int64_t>(FSaveParams->ErrorCount));
    FScanSaver.reset();
}

}  // namespace kv

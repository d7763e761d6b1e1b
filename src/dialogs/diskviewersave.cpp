// The sector viewer's binary save of a selection: the selected bytes, lowest
// offset first, exactly as many as selected, read block by block from the
// disk in 1 MiB chunks while the message loop keeps the window alive.
#include <QCoreApplication>
#include <QEventLoop>
#include <QFileDialog>
#include <QLabel>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <exception>
#include <vector>

#include "dialogs/dialogmessages.h"
#include "dialogs/diskviewer.h"
#include "dialogs/hexeditor.h"
#include "dialogs/saveprogress.h"
#include "disks/disks.h"
#include "foundation/format.h"
#include "foundation/lang.h"
#include "foundation/logging.h"
#include "foundation/unicodestream.h"

namespace kv {

namespace {

// Upper size of one read, and so also the distance between two progress reports. With 512-byte
// blocks it makes 2048 blocks.
constexpr uint32_t kSaveChunkBytes = 1048576;

// Clears a flag however the scope ends.
class TFlagScope {
public:
    // Keeps a reference, so the flag must outlive the scope. Scopes on the same flag must not be
    // nested, since the inner one would clear it while the outer one still runs.
    explicit TFlagScope(bool& flag) : flag_(flag) { flag_ = true; }
    ~TFlagScope() { flag_ = false; }
    // A copy would clear the flag when it is destroyed, while the first scope is still active.
    TFlagScope(const TFlagScope&) = delete;
    TFlagScope& operator=(const TFlagScope&) = delete;

private:
    bool& flag_;
};

}  // namespace

// Only the panel text goes through MakeValidFileName; the part added here holds just letters,
// digits and underscores. A selection from 512 to 1023 ends in "_offset_512_to_1023.img".
std::string TFormDiskViewer::proposedFileName() const {
    return MakeValidFileName(Panel3->text().toStdString()) +
           Format("_offset_%d_to_%d.img", HexEditor->SelStart(), HexEditor->SelEnd());
}

void TFormDiskViewer::PMenuItemSaveSelToFileClick() {
    globalLogger().Log(TLogLevel::INFO, "TFormDiskViewer.PMenuItemSaveSelToFileClick");
    // The save handles events while it runs, so this menu item can be clicked again in the middle
    // of it; saving_ turns that second call away.
    if (!disk_ || saving_) {
        return;
    }
    const std::string proposed = proposedFileName();
    std::string fileName;
    // chooseFile_, when set, takes the place of the file dialog. In both cases an empty name means
    // that nothing was chosen.
    if (chooseFile_) {
        fileName = chooseFile_(proposed);
    } else {
        QFileDialog dialog(this);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setDefaultSuffix("img");
        dialog.selectFile(QString::fromStdString(proposed));
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
            fileName = dialog.selectedFiles().front().toStdString();
        }
    }
    if (fileName.empty()) {
        return;
    }
    globalLogger().LogFmt(TLogLevel::INFO, "savedialog1.filename=%s", fileName);

    std::unique_ptr<TFileStreamUNC> file;
    try {
        // The file is created before the progress window opens, so a bad path ends here with a
        // message and nothing to undo.
        file = std::make_unique<TFileStreamUNC>(fileName, fmCreate);
    } catch (const std::exception& e) {
        const std::string text = trFmt("diskviewer_fileCreationError", fileName);
        ShowDialogMessage(kv::tr("gui_Error"), text, TDialogMessageKind::Error);
        globalLogger().Log(TLogLevel::ERROR, std::string(e.what()) + ": " + text);
        return;
    }

    // A progress window that is already set is used as it is. Otherwise the form creates its own
    // once and keeps it for later saves.
    if (!progress_) {
        if (!ownProgress_) {
            ownProgress_ = std::make_unique<TSaveProgressDialog>(this);
        }
        progress_ = ownProgress_.get();
    }
    // The buttons only act through these callbacks, which run inside processEvents on the same
    // thread as the copy. They are cleared again after the save, so the window keeps no link to
    // this form.
    progress_->OnCancel = [this] { SaveSelCancel(); };
    progress_->OnPause = [this] { SaveSelPause(); };
    progress_->OnResume = [this] { SaveSelResume(); };
    progress_->OnClose = [this] { SaveSelClose(); };
    progress_->begin(kv::tr("gui_progress"), kv::tr("gui_pleasewait"));
    // Lets the progress window paint itself before the first read blocks the thread.
    QCoreApplication::processEvents();
    // Set just for this save: SaveSelToStream reports only if the callback is there, so it can
    // also run without any progress window.
    OnSaveProgress = [this](QObject*, int64_t done, int64_t total) {
        SaveSelProgress(done, total);
    };

    const bool ok = SaveSelToStream(*file);
    if (ok) {
        ShowDialogMessage(kv::tr("gui_Information"), kv::tr("other_operationsuccess"),
                          TDialogMessageKind::Information);
    } else {
        ShowDialogMessage(kv::tr("gui_Error"), trFmt("other_operationerror", 10),
                          TDialogMessageKind::Error);
    }
    progress_->end();
    progress_->OnCancel = nullptr;
    progress_->OnPause = nullptr;
    progress_->OnResume = nullptr;
    progress_->OnClose = nullptr;
    OnSaveProgress = nullptr;
    file.reset();
    globalLogger().Log(TLogLevel::INFO, "TFormDiskViewer.PMenuItemSaveSelToFileClick: Done");
}

// The state can change only through the handlers that processEvents runs here. It returns for a
// resume and for a stop alike, so the caller has to look at the state again.
void TFormDiskViewer::waitWhilePaused() {
    while (saveState_ == ssPaused) {
        // Sleeps until the user acts (or 50 ms pass), instead of spinning.
        QTimer wake;
        wake.setSingleShot(true);
        wake.start(50);
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

// Copies the selected range to the stream and returns true only if all its bytes were written. A
// stop, a failed read or a failed write leaves the loop early and shows up as bytes remaining. A
// missing disk or an empty range returns false before anything is read.
bool TFormDiskViewer::SaveSelToStream(TStream& stream) {
    saveState_ = ssRunning;
    int64_t lo = 0;
    int64_t hi = 0;
    if (!disk_ || !selectedRange(lo, hi)) {
        return false;
    }
    // Both ends belong to the selection, hence the + 1.
    const int64_t count = hi - lo + 1;
    globalLogger().LogFmt(TLogLevel::INFO,
                          "TFormDiskViewer.SaveSelToStream: start=%d, end=%d, count=%d", lo, hi,
                          count);
    if (count < 1) {
        return false;
    }
    const TFlagScope savingScope(saving_);
    const uint32_t blockSize = disk_->getBlockSize();
    const uint32_t blockShift = disk_->getBlockShift();
    // At least one block per read, even if a block is larger than the chunk size.
    const uint32_t chunkBlocks = std::max<uint32_t>(1, kSaveChunkBytes / blockSize);
    const int64_t chunkBytes = static_cast<int64_t>(chunkBlocks) * blockSize;
    std::vector<uint8_t> buffer;
    uint64_t block = static_cast<uint64_t>(lo) / blockSize;
    // The disk is read in whole blocks, so a start inside a block is kept as a distance. With
    // 512-byte blocks and a selection from 700 to 2000, block is 1, offsetInBlock 188 and
    // remaining 1301.
    int64_t offsetInBlock = lo - static_cast<int64_t>(block * blockSize);
    int64_t remaining = count;
    try {
        // Inside the try, so that a failed allocation is logged and ends as a failed save instead
        // of leaving the method.
        buffer.resize(static_cast<size_t>(chunkBytes));
        // At the top of each pass block is the next block to read and remaining the bytes still to
        // write; offsetInBlock can be other than 0 in the first pass only.
        while (remaining > 0) {
            if (saveState_ == ssPaused) {
                waitWhilePaused();
            }
            // A resume clicked after a close does not bring a released disk
            // back.
            if (saveState_ == ssStopRequested || !disk_) {
                break;
            }
            uint32_t blocks = 0;
            int64_t bytes = 0;
            const uint8_t* from = buffer.data();
            if (offsetInBlock != 0) {
                blocks = 1;
                // The first, partial block is read alone so that later reads start on a block
                // boundary. For 700 to 2000 it yields 512 - 188 = 324 bytes; min covers a
                // selection that ends in this same block.
                bytes = std::min<int64_t>(blockSize - offsetInBlock, remaining);
                from += offsetInBlock;
                offsetInBlock = 0;
            } else {
                bytes = std::min(remaining, chunkBytes);
                // Rounds up to whole blocks: the 977 bytes left in the example give (977 + 511) >>
                // 9 = 2 blocks. The shift has to match the block size.
                blocks = static_cast<uint32_t>((bytes + blockSize - 1) >> blockShift);
            }
            if (!disk_->readBlocks(blocks, buffer.data(), block)) {
                const std::string text =
                    Format("Fatal error occured while trying to read blocks %d to %d", block,
                           block + blocks);
                globalLogger().Log(TLogLevel::ERROR, text);
                ShowDialogMessage(kv::tr("gui_Error"), text, TDialogMessageKind::Error);
                break;
            }
            // Only the selected part of the buffer goes out, although whole blocks were read. A
            // short write counts as a failure.
            if (stream.Write(from, bytes) != bytes) {
                const std::string text =
                    Format("Fatal error occured while trying to write at stream position %d",
                           stream.Position());
                globalLogger().Log(TLogLevel::ERROR, text);
                ShowDialogMessage(kv::tr("gui_Error"), text, TDialogMessageKind::Error);
                break;
            }
            // Moved on only after the write succeeded, so remaining never counts bytes that did
            // not reach the stream.
            block += blocks;
            remaining -= bytes;
            if (OnSaveProgress) {
                OnSaveProgress(this, count - remaining, count);
            }
        }
    } catch (const std::exception& e) {
        globalLogger().LogFmt(TLogLevel::ERROR, "Exception: %s at blk=%d, totalBytesRemaining=%d",
                              e.what(), block, remaining);
    }
    const bool ok = remaining == 0;
    globalLogger().LogFmt(TLogLevel::INFO,
                          "TFormDiskViewer.SaveSelToStream: stopped with %d bytes remaining, "
                          "result=%d",
                          remaining, ok ? 1 : 0);
    return ok;
}

void TFormDiskViewer::SaveSelProgress(int64_t done, int64_t total) {
    // Needs a total above 0, which SaveSelToStream ensures by refusing an empty range. The result
    // is rounded to the nearest whole number: 1 of 3 gives 33, 2 of 3 gives 67.
    const auto percent = static_cast<int>(
        std::nearbyint(static_cast<long double>(done) * 100 / static_cast<long double>(total)));
    if (progress_) {
        progress_->setPercent(percent);
        progress_->addLogLine(Format("%d%%", percent));
    }
    globalLogger().LogFmt(TLogLevel::INFO, "TFormDiskViewer.SaveSelProgress: %d%%", percent);
    // Runs once per chunk and is where clicks on the progress window come in during the copy;
    // without it a pause or cancel would not be noticed.
    QCoreApplication::processEvents();
}

}  // namespace kv

// Saving found files beside the scan: the writer thread's files, a full
// destination, a cancel in the middle of a file.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "engine/extents.h"
#include "engine/params.h"
#include "engine/scansaver.h"
#include "engine/volumes.h"
#include "foundation/unicodestream.h"
#include "support/logcapture.h"
#include "support/savepieces.h"
#include "support_engine.h"
#include "support_fakes.h"
#include "support_save.h"

using namespace kv;
using kvtest::Pattern;
using kvtest::TSaveFake;

namespace {

constexpr int64_t kPiece = TScanSaver::kBufferSize;

class ScanSaverTest : public ::testing::Test {
protected:
    ScanSaverTest() { params.DestinationFolder = tmp.file("out") + "/"; }

    TSaveFake& item(const std::string& name, int64_t size) {
        owned.push_back(std::make_unique<TSaveFake>(name, &volume, false, size));
        return *owned.back();
    }
    std::string out(const std::string& relative) const {
        return params.DestinationFolder + relative;
    }

    kvtest::TLogCapture log{TLogLevel::DEBUG};
    kvtest::TTempDir tmp;
    kvtest::TPatternDisk disk{16};
    kvtest::TFakeVolume volume{&disk};
    std::vector<std::unique_ptr<TSaveFake>> owned;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(64 * 1024);
    TSaveParams params{buffer.data(), static_cast<int64_t>(buffer.size()), 0};
};

// A file whose bytes past its first piece are read only once the test lets
// them: the writer is then in the middle of the file.
class TGatedItem : public TSaveFake {
public:
    using TSaveFake::TSaveFake;
    int64_t readFileAt(void* buffer, int64_t count, int64_t offset) override {
        if (offset >= kPiece) {
            std::unique_lock<std::mutex> guard(lock_);
            opened_.wait(guard, [this] { return open_; });
        }
        return TSaveFake::readFileAt(buffer, count, offset);
    }
    void open() {
        {
            const std::lock_guard<std::mutex> guard(lock_);
            open_ = true;
        }
        opened_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable opened_;
    bool open_ = false;
};

// A reader that fails with an exception past its first piece.
class TThrowingItem : public TSaveFake {
public:
    using TSaveFake::TSaveFake;
    int64_t readFileAt(void* buffer, int64_t count, int64_t offset) override {
        if (offset >= kPiece) {
            throw std::runtime_error("medium gone");
        }
        return TSaveFake::readFileAt(buffer, count, offset);
    }
};

bool waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

}  // namespace

TEST_F(ScanSaverTest, WritesEveryFileIntoItsFolderWhole) {
    // Sizes around the piece size, and one file larger than every buffer
    // of the queue together, so that the scan side waits for the writer.
    std::vector<std::pair<std::string, int64_t>> files = {
        {"", 0},
        {"image/", 1},
        {"image/", kPiece - 1},
        {"image/jpeg/", kPiece},
        {"image/jpeg/", kPiece + 1},
        {"application/", static_cast<int64_t>(TScanSaver::kBufferCount + 3) * kPiece + 5},
    };
    // More small files than buffers, each holding one: the scan side waits
    // for buffers the writer hands back a few at a time, and between
    // folders the writer goes back to one it made before.
    for (size_t i = 0; i < 3 * TScanSaver::kBufferCount; ++i) {
        files.emplace_back(i % 2 == 0 ? "text/" : "image/", 7);
    }
    {
        TScanSaver saver(params);
        int n = 0;
        for (const auto& [folder, size] : files) {
            saver.add(item(std::to_string(n++) + ".bin", size), folder);
        }
        saver.finish(false);
        EXPECT_FALSE(saver.stopped());
        EXPECT_EQ(saver.droppedFiles(), 0);
    }
    int n = 0;
    int64_t total = 0;
    for (const auto& [folder, size] : files) {
        SCOPED_TRACE(size);
        EXPECT_EQ(kvtest::FileBytes(out(folder + std::to_string(n++) + ".bin")), Pattern(size));
        total += size;
    }
    EXPECT_EQ(params.ProcessedFiles, static_cast<int64_t>(files.size()));
    EXPECT_EQ(params.ProcessedBytes, total);
    EXPECT_EQ(params.ErrorCount, 0);
}

TEST_F(ScanSaverTest, AFileThatCannotBeReadWholeIsReportedIncomplete) {
    TSaveFake& cut = item("cut.bin", 3 * kPiece);
    cut.readLimit = kPiece + 10;
    TScanSaver saver(params);
    saver.add(cut, "");
    saver.add(item("next.bin", 5), "");
    saver.finish(false);
    EXPECT_EQ(kvtest::FileBytes(out("cut.bin")), Pattern(kPiece + 10));
    EXPECT_EQ(kvtest::FileBytes(out("next.bin")), Pattern(5));
    EXPECT_EQ(params.ProcessedFiles, 1);
    EXPECT_EQ(params.ErrorCount, 1);
    EXPECT_TRUE(log.sink().Has(TLogLevel::WARNING, "saved incomplete"));
}

// A reader that hands back zeros in doubt in its second piece, as one does
// for sectors that could not be read.
class TDoubtingItem : public TSaveFake {
public:
    using TSaveFake::TSaveFake;
    int64_t readFileAt(void* buffer, int64_t count, int64_t offset) override {
        const int64_t got = TSaveFake::readFileAt(buffer, count, offset);
        if (offset <= kPiece + 512 && kPiece + 1024 <= offset + got) {
            TExtentReadResult result;
            result.doubts.add({kPiece + 512, 512, 1, "sectors could not be read", "are zeros"});
            noteRead(result);
        }
        return got;
    }
};

// The scan reads the file on its own thread, the writer saves it on another:
// the doubts of the reads go with the bytes.
TEST_F(ScanSaverTest, TheDoubtsOfTheScansReadsReachTheWriter) {
    owned.push_back(std::make_unique<TDoubtingItem>("doubt.bin", &volume, false, 3 * kPiece));
    TScanSaver saver(params);
    saver.add(*owned.back(), "");
    saver.add(item("next.bin", 5), "");
    saver.finish(false);
    EXPECT_EQ(kvtest::FileBytes(out("doubt.bin")), Pattern(3 * kPiece));
    ASSERT_EQ(params.IncompleteFiles.size(), 1u);
    EXPECT_EQ(params.IncompleteFiles[0].Path, out("doubt.bin"));
    EXPECT_EQ(params.IncompleteFiles[0].Reason, "1 sector could not be read: bytes " +
                                                    std::to_string(kPiece + 512) + "-" +
                                                    std::to_string(kPiece + 1023) + " are zeros");
    EXPECT_EQ(params.ProcessedFiles, 1);
    EXPECT_EQ(params.ErrorCount, 0);
}

TEST_F(ScanSaverTest, AReaderThatThrowsEndsItsFileIncompleteAndTheSaveGoesOn) {
    owned.push_back(std::make_unique<TThrowingItem>("thrown.bin", &volume, false, 3 * kPiece));
    TSaveFake& thrown = *owned.back();
    TScanSaver saver(params);
    EXPECT_THROW(saver.add(thrown, ""), std::runtime_error);
    saver.add(item("next.bin", 5), "");
    saver.finish(false);
    EXPECT_EQ(kvtest::FileBytes(out("thrown.bin")), Pattern(kPiece));
    EXPECT_EQ(kvtest::FileBytes(out("next.bin")), Pattern(5));
    EXPECT_EQ(params.ProcessedFiles, 1);
    EXPECT_EQ(params.ErrorCount, 1);
}

TEST_F(ScanSaverTest, AFullDestinationAnsweredWithStopEndsTheSave) {
    kvtest::TFileSizeLimit limit(64 * 1024);
    TSaveFake& big = item("big.bin", 0);
    big.hugeSize = true;  // more than the destination holds
    std::vector<std::string> asked;
    params.OnCheckDiskSpace = [&](TBaseObject*, TGeneralParams* p) {
        asked.push_back(p->CurrentName);
        return 1;  // stop
    };
    TScanSaver saver(params);
    saver.add(big, "sub/");
    // The answer reaches the scan side before the next file at the latest.
    ASSERT_TRUE(waitFor([&] { return saver.stopped(); }));
    saver.add(item("later.bin", 3), "sub/");
    saver.finish(false);
    limit.lift();

    EXPECT_EQ(asked, std::vector<std::string>{out("sub/big.bin")});
    EXPECT_FALSE(FileExistsUNC(out("sub/big.bin")));
    EXPECT_FALSE(FileExistsUNC(out("sub/later.bin")));
    EXPECT_EQ(saver.droppedFiles(), 1);
    EXPECT_EQ(params.ProcessedFiles, 0);
    EXPECT_EQ(params.ErrorCount, 1);
    EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR, "Write error occured saving file"));
}

TEST_F(ScanSaverTest, CancelInTheMiddleOfAFileRemovesIt) {
    owned.push_back(std::make_unique<TGatedItem>("long.bin", &volume, false, 3 * kPiece));
    auto& gated = static_cast<TGatedItem&>(*owned.back());
    TScanSaver saver(params);
    saver.add(item("done.bin", 100), "");
    std::thread scan([&] { saver.add(gated, ""); });
    // The writer has written the first piece and waits for the next, into
    // the file's piece beside its name or a file made unnamed: the name
    // holds nothing yet.
    const auto piece = [&] {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(out(""), error)) {
            if (entry.path().filename().string().rfind(".long.bin.kvpart-", 0) == 0) {
                return entry.path().string();
            }
        }
        // done.bin, whole, waits unnamed for its batch beside it.
        for (const std::string& unnamed : kvtest::UnnamedFilesIn(out(""))) {
            if (std::filesystem::file_size(unnamed, error) != 100) {
                return unnamed;
            }
        }
        return std::string();
    };
    ASSERT_TRUE(waitFor([&] {
        std::error_code error;
        return std::filesystem::file_size(piece(), error) == static_cast<uintmax_t>(kPiece);
    }));
    EXPECT_FALSE(FileExistsUNC(out("long.bin")));
    saver.cancel();
    gated.open();
    scan.join();
    saver.add(item("after.bin", 5), "");
    saver.finish(true);

    EXPECT_EQ(kvtest::FileBytes(out("done.bin")), Pattern(100));
    EXPECT_FALSE(FileExistsUNC(out("long.bin")));
    EXPECT_EQ(piece(), "");
    EXPECT_FALSE(FileExistsUNC(out("after.bin")));
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "the incomplete file"));
    EXPECT_EQ(params.ProcessedFiles, 1);
    EXPECT_EQ(saver.droppedFiles(), 1);
}

// The writer's time leaves out the time it waited for the scan: a writer
// that waits a while for its only file worked less than that while.
TEST_F(ScanSaverTest, TheWritingIsTimedApartFromTheWaitForTheScan) {
    const auto wait = std::chrono::milliseconds(300);
    const auto from = std::chrono::steady_clock::now();
    TScanSaver saver(params);
    std::this_thread::sleep_for(wait);
    saver.add(item("only.bin", kPiece + 1), "");
    saver.finish(false);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - from;
    EXPECT_EQ(kvtest::FileBytes(out("only.bin")), Pattern(kPiece + 1));
    EXPECT_GT(saver.writeSeconds(), 0.0);
    EXPECT_LE(saver.writeSeconds(), elapsed.count() - std::chrono::duration<double>(wait).count());
}

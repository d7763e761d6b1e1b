// A save or an image killed in the middle of a file, as the out-of-memory
// killer or a power cut ends a run: nothing under a real name may then be
// other than the original. The kill comes from the system at a chosen
// point: a file size limit whose signal (SIGXFSZ) ends the process when a
// write passes it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/filesizelimit.h"
#include "support/fixtures.h"
#include "support/md5.h"
#include "support/savepieces.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace test_kvrecover_killed {

namespace {

std::string FileMd5(const std::string& path) {
    return kvtest::Md5Hex(kvtest::ReadWholeFile(path));
}

int RunDriver(const std::vector<std::string>& arguments, const kvtest::TTempDir& dir,
              std::string& output) {
    return kvtest::RunToolOutput(KV_KVRECOVER, arguments, dir.file("driver.out"), output);
}

bool IsPiece(const fs::path& path) {
    return path.filename().string().find(".kvpart-") != std::string::npos;
}

// The files below folder that are no pieces, by path relative to it.
std::vector<std::string> SavedFiles(const std::string& folder) {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && !IsPiece(entry.path())) {
            files.push_back(fs::relative(entry.path(), folder).string());
        }
    }
    return files;
}

std::vector<std::string> Pieces(const std::string& folder) {
    std::vector<std::string> pieces;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (IsPiece(entry.path())) {
            pieces.push_back(entry.path().string());
        }
    }
    return pieces;
}

// The demonstration card: its deleted photos are each larger than the
// limit, so the run is killed inside the first of them it writes.
TEST(KvRecoverKilled, ASaveKilledInAFileLeavesOnlyWholeFilesUnderRealNames) {
    kvtest::TTempDir dir;
    const std::string card = KV_SOURCE_DIR "/resources/demo/images/demo.img";
    std::string output;
    ASSERT_EQ(RunDriver({card, "--scan", "deleted", "--save", dir.file("whole"), "--no-progress"},
                        dir, output),
              0)
        << output;
    const std::string out = dir.file("out");
    int killed = 0;
    {
        kvtest::TFileSizeLimit limit(4096, SIG_DFL);
        killed =
            RunDriver({card, "--scan", "deleted", "--save", out, "--no-progress"}, dir, output);
    }
    // Killed, not ended: RunTool gives -1 for a process ended by a signal.
    ASSERT_EQ(killed, -1) << output;
    // The file being written, and those written whole that still waited for
    // their names, are pieces; a destination that takes files unnamed keeps
    // nothing of them under any name.
    const std::vector<std::string> pieces = Pieces(out);
    const bool unnamed = kvtest::SavesUnnamed(out);
    if (unnamed) {
        EXPECT_TRUE(pieces.empty()) << pieces.front();
    } else {
        ASSERT_GE(pieces.size(), 1u) << output;
    }
    EXPECT_LT(SavedFiles(out).size(), SavedFiles(dir.file("whole")).size());
    for (const std::string& file : SavedFiles(out)) {
        EXPECT_EQ(FileMd5(out + "/" + file), FileMd5(dir.file("whole") + "/" + file))
            << file << " under its real name is not the original";
    }

    // The next run into the same folder saves the files whole beside the
    // pieces, and tells each for what it holds: the one being written is
    // cut; one written whole that still waited for its name holds the bytes
    // of the file saved now, and is never called cut (it may be the user's
    // only whole copy).
    ASSERT_EQ(RunDriver({card, "--scan", "deleted", "--save", out, "--no-progress"}, dir, output),
              0)
        << output;
    int cut = 0;
    for (const std::string& piece : pieces) {
        std::string wanted = fs::path(piece).filename().string().substr(1);
        wanted = wanted.substr(0, wanted.rfind(".kvpart-"));
        const std::string saved = (fs::path(piece).parent_path() / wanted).string();
        if (FileMd5(piece) == FileMd5(saved)) {
            EXPECT_NE(output.find("kvrecover: " + piece + " holds the same bytes as " + wanted +
                                  " beside it"),
                      std::string::npos)
                << output;
        } else {
            ++cut;
            EXPECT_NE(output.find("kvrecover: warning: " + piece + " is a cut piece of " + wanted),
                      std::string::npos)
                << output;
        }
        EXPECT_TRUE(fs::exists(piece));
    }
    EXPECT_EQ(cut, unnamed ? 0 : 1) << output;
    if (unnamed) {
        EXPECT_EQ(output.find("a stopped save left"), std::string::npos) << output;
    }
    for (const std::string& file : SavedFiles(dir.file("whole"))) {
        EXPECT_EQ(FileMd5(out + "/" + file), FileMd5(dir.file("whole") + "/" + file)) << file;
    }
}

// An image killed midway does not keep the image's name: only a piece
// beside it, named by the next image of that name.
TEST(KvRecoverKilled, AnImageKilledMidwayHasNoImageName) {
    kvtest::TTempDir dir;
    const std::string card = KV_SOURCE_DIR "/resources/demo/images/demo.img";
    const std::string image = dir.file("card.img");
    std::string output;
    int killed = 0;
    {
        kvtest::TFileSizeLimit limit(65536, SIG_DFL);
        killed = RunDriver({card, "--make-image", image, "--no-progress"}, dir, output);
    }
    ASSERT_EQ(killed, -1) << output;
    EXPECT_FALSE(fs::exists(image));
    EXPECT_FALSE(fs::exists(dir.file("card_info.txt")));
    ASSERT_EQ(Pieces(dir.path()).size(), 1u);

    ASSERT_EQ(RunDriver({card, "--make-image", image, "--no-progress"}, dir, output), 0) << output;
    EXPECT_NE(output.find("is a cut piece of an image whose run was stopped before it ended"),
              std::string::npos)
        << output;
    EXPECT_EQ(FileMd5(image), FileMd5(card));
}

}  // namespace

}  // namespace test_kvrecover_killed

// The recovery driver on a medium with unreadable sectors: a FUSE file whose
// reads fail over a chosen range, read as an image file. Needs root (or a
// FUSE that lets other users in), /dev/fuse and the FUSE test tool; skipped
// elsewhere.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fs/fat/support_fat.h"
#include "support/files.h"
#include "support/fixtures.h"
#include "support/loopdevice.h"
#include "support/savepieces.h"

namespace fs = std::filesystem;

namespace test_kvrecover_failing {

namespace {

// The FUSE file over a backing file, mounted for the life of the object.
class TFailingFile {
public:
    TFailingFile(const kvtest::TTempDir& dir, const std::string& backing,
                 const std::string& badRanges)
        : mountPoint_(dir.file("mnt")), size_(fs::file_size(backing)) {
#ifdef KV_FAILING_FUSE
        fs::create_directory(mountPoint_);
        std::vector<std::string> args{KV_FAILING_FUSE, mountPoint_, backing, badRanges};
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        if (::geteuid() != 0 || !fs::exists("/dev/fuse") ||
            posix_spawn(&helper_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            helper_ = -1;
            return;
        }
        for (int i = 0; i < 100 && !mounted(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (mounted()) {
            file = mountPoint_ + "/disk.img";
        }
#else
        (void)dir;
        (void)backing;
        (void)badRanges;
#endif
    }
    ~TFailingFile() {
        if (helper_ <= 0) {
            return;
        }
        std::string output;
        kvtest::RunToolOutput("fusermount3", {"-u", mountPoint_}, mountPoint_ + ".out", output);
        for (int i = 0; i < 100; ++i) {
            int status = 0;
            if (::waitpid(helper_, &status, WNOHANG) == helper_) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(helper_, SIGKILL);
        ::waitpid(helper_, nullptr, 0);
    }
    TFailingFile(const TFailingFile&) = delete;
    TFailingFile& operator=(const TFailingFile&) = delete;

    // The failing file; "" when it could not be mounted.
    std::string file;

private:
    bool mounted() const {
        struct stat st {};
        const std::string path = mountPoint_ + "/disk.img";
        return ::stat(path.c_str(), &st) == 0 && static_cast<uintmax_t>(st.st_size) == size_;
    }

    std::string mountPoint_;
    uintmax_t size_;
    pid_t helper_ = -1;
};

// The "key=value" fields of the first output line that starts with prefix.
std::map<std::string, std::string> FieldsOf(const std::string& output, const std::string& prefix) {
    std::map<std::string, std::string> fields;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(prefix, 0) == 0) {
            std::istringstream words(line);
            for (std::string word; words >> word;) {
                const size_t eq = word.find('=');
                if (eq != std::string::npos) {
                    fields[word.substr(0, eq)] = word.substr(eq + 1);
                }
            }
            break;
        }
    }
    return fields;
}

// Runs kvrecover with its output on a terminal (a pseudo-terminal), as a
// user at a terminal sees it; its exit code and all it wrote.
int RunOnTerminal(const std::vector<std::string>& arguments, std::string& output) {
    std::vector<std::string> args{KV_KVRECOVER};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    // Raw: line ends arrive as written, not as CR LF.
    termios mode{};
    ::cfmakeraw(&mode);
    int terminal = -1;
    const pid_t child = ::forkpty(&terminal, nullptr, &mode, nullptr);
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    char buffer[4096];
    for (ssize_t n; (n = ::read(terminal, buffer, sizeof buffer)) > 0;) {
        output.append(buffer, static_cast<size_t>(n));
    }
    ::close(terminal);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The progress lines a terminal was shown (each report begins with a
// carriage return).
std::vector<std::string> ProgressLines(const std::string& output) {
    std::vector<std::string> lines;
    for (size_t at = output.find("\rkvrecover: "); at != std::string::npos;
         at = output.find("\rkvrecover: ", at + 1)) {
        const size_t end = output.find_first_of("\r\n", at + 1);
        lines.push_back(output.substr(at + 1, end == std::string::npos ? end : end - at - 1));
    }
    return lines;
}

// Whether the file at path is being written by the process writer: a file
// is written into a piece of its own beside its name
// (".<name>.kvpart-XXXXXX"), or unnamed where the destination takes it, and
// gets the name once whole.
bool BeingWritten(const std::string& path, pid_t writer) {
    const fs::path wanted(path);
    std::error_code error;
    if (fs::exists(wanted.parent_path()) &&
        !kvtest::UnnamedFilesIn(wanted.parent_path().string(), writer).empty()) {
        return true;
    }
    for (const auto& entry : fs::directory_iterator(wanted.parent_path(), error)) {
        if (entry.path().filename().string().rfind("." + wanted.filename().string() + ".kvpart-",
                                                   0) == 0) {
            return true;
        }
    }
    return fs::exists(path);
}

// Runs kvrecover with its output in a file, sends it the signal once the
// path is being written (the work has begun writing; "": after a second), and waits
// for its end: its exit status as a shell shows it (128 + the number of a
// signal that ended it) and all it wrote.
int RunInterrupted(const std::vector<std::string>& arguments, int signal,
                   const std::string& writing, const std::string& outputFile, std::string& output) {
    std::vector<std::string> args{KV_KVRECOVER};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, outputFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, argv[0], &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    bool ended = false;
    for (int i = 0; i < (writing.empty() ? 50 : 1500) && !ended; ++i) {
        if (!writing.empty() && BeingWritten(writing, child)) {
            break;
        }
        ended = ::waitpid(child, &status, WNOHANG) == child;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
        ::kill(child, signal);
        ::waitpid(child, &status, 0);
    }
    output = kvtest::ReadTextFile(outputFile);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// An image stopped part-way holds less than the disk, and its side file
// says it is not whole and gives its size and the digest of what it holds;
// the bytes it holds.
int64_t ExpectStoppedImage(const std::string& copy, const std::string& info,
                           const std::string& disk) {
    const auto held = static_cast<int64_t>(fs::file_size(copy));
    EXPECT_GT(held, 0);
    EXPECT_LT(held, static_cast<int64_t>(fs::file_size(disk)));
    const std::string text = kvtest::ReadTextFile(info);
    EXPECT_NE(text.find("Disk completely written to image: 0 "), std::string::npos) << text;
    EXPECT_NE(text.find("Image size: " + std::to_string(held) + " bytes"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Image md5 hash: " + kvtest::Md5Hex(kvtest::ReadWholeFile(copy))),
              std::string::npos)
        << text;
    return held;
}

}  // namespace

// On a medium whose sectors answer slowly, a save, a deleted-files scan
// and a carving scan each show on a terminal what they have done so far,
// with the current item where there is one; what a script reads is left
// without those lines.
TEST(KvRecoverFailingMedium, ASlowMediumShowsProgressOnATerminal) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackImage("fat16.img", dir);
    ASSERT_FALSE(image.empty());
    // Every read waits 150 ms, as a disk that retries its sectors does.
    TFailingFile slow(dir, image, "0-" + std::to_string(fs::file_size(image)) + "~150");
    if (slow.file.empty()) {
        GTEST_SKIP() << "no failing FUSE file here (needs root, /dev/fuse and libfuse3)";
    }
    const struct {
        std::vector<std::string> arguments;
        std::string told;
    } cases[] = {
        {{slow.file, "--save", dir.file("saved")}, "saved, "},
        {{slow.file, "--scan", "deleted"}, " files found"},
        {{slow.file, "--scan", "lost", "--fs", "raw", "--save", dir.file("carved")},
         " files found"},
    };
    for (const auto& c : cases) {
        std::string output;
        EXPECT_EQ(RunOnTerminal(c.arguments, output), 0) << output;
        const std::vector<std::string> progress = ProgressLines(output);
        ASSERT_FALSE(progress.empty()) << c.arguments[1] << "\n" << output;
        EXPECT_NE(progress.back().find(c.told), std::string::npos) << output;
        // The summary starts a line of its own.
        EXPECT_NE(output.find("\nkvrecover: items="), std::string::npos) << output;
    }
    // The save's line names the file being saved.
    std::string output;
    RunOnTerminal({slow.file, "--save", dir.file("again")}, output);
    bool namesAFile = false;
    for (const std::string& line : ProgressLines(output)) {
        namesAFile = namesAFile || line.find("; now /") != std::string::npos;
    }
    EXPECT_TRUE(namesAFile) << output;
    // Not on a pipe: the output is for scripts.
    std::string piped;
    kvtest::RunToolOutput(KV_KVRECOVER, {slow.file, "--scan", "deleted"}, dir.file("piped.out"),
                          piped);
    EXPECT_EQ(piped.find(" files found"), std::string::npos) << piped;
}

// A file found by its content is counted from its detection on: a lone
// JPEG stays open until the scan ends (nothing follows to close it), and
// the lines before the end must not say that nothing was found.
TEST(KvRecoverFailingMedium, ACarvingScanCountsAnOpenFileWhileItRuns) {
    kvtest::TTempDir dir;
    const std::string jpeg = kvtest::UnpackFixture("carving", "a.jpg", dir);
    ASSERT_FALSE(jpeg.empty());
    const std::string image = dir.file("card.img");
    {
        std::ofstream out(image, std::ios::binary);
        std::ifstream in(jpeg, std::ios::binary);
        out.seekp(4096);
        out << in.rdbuf();
    }
    fs::resize_file(image, 8 << 20);
    TFailingFile slow(dir, image, "0-" + std::to_string(fs::file_size(image)) + "~150");
    if (slow.file.empty()) {
        GTEST_SKIP() << "no failing FUSE file here (needs root, /dev/fuse and libfuse3)";
    }
    std::string output;
    ASSERT_EQ(RunOnTerminal({slow.file, "--scan", "lost", "--fs", "raw"}, output), 0) << output;
    bool countedWhileScanning = false;
    for (const std::string& line : ProgressLines(output)) {
        countedWhileScanning =
            countedWhileScanning || (line.find("% scanned") != std::string::npos &&
                                     line.find("100.0%") == std::string::npos &&
                                     line.find(", 1 files found") != std::string::npos);
    }
    EXPECT_TRUE(countedWhileScanning) << output;
}

// An image made of a disk with unreadable sectors is made, but is no plain
// success: the result line says how many sectors the image holds as zeros.
TEST(KvRecoverFailingMedium, AnImageWithUnreadableSectorsIsIncomplete) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackImage("fat16.img", dir);
    ASSERT_FALSE(image.empty());
    // 128 sectors from sector 2000.
    TFailingFile failing(dir, image, std::to_string(2000 * 512) + "-" + std::to_string(2128 * 512));
    if (failing.file.empty()) {
        GTEST_SKIP() << "no failing FUSE file here (needs root, /dev/fuse and libfuse3)";
    }
    const std::string copy = dir.file("copy.img");
    std::string output;
    const int exitCode =
        kvtest::RunToolOutput(KV_KVRECOVER, {failing.file, "--make-image", copy, "--no-progress"},
                              dir.file("driver.out"), output);

    EXPECT_EQ(exitCode, 0) << output;
    auto fields = FieldsOf(output, "kvrecover: tool=make-image");
    EXPECT_EQ(fields["result"], "incomplete") << output;
    EXPECT_EQ(fields["unreadable_sectors"], "128") << output;
    const std::string info = kvtest::ReadTextFile(dir.file("copy_info.txt"));
    EXPECT_NE(info.find("Unreadable sectors: 128 (written to the image as zeros; listed below)\n"
                        "Unreadable sectors 2000..2127\n"),
              std::string::npos)
        << info;
}

// An unreadable area of half an imaging chunk or more stops the image. The
// advice names what kvrecover offers, not the window's bad-sector options.
TEST(KvRecoverFailingMedium, AnImageStoppedByAnUnreadableAreaSaysWhatKvrecoverOffers) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackImage("fat16.img", dir);
    ASSERT_FALSE(image.empty());
    // Sectors 8192 to 16383: half of the first 8 MiB chunk.
    TFailingFile failing(dir, image, std::to_string(4 << 20) + "-" + std::to_string(8 << 20));
    if (failing.file.empty()) {
        GTEST_SKIP() << "no failing FUSE file here (needs root, /dev/fuse and libfuse3)";
    }
    std::string output;
    const int exitCode = kvtest::RunToolOutput(
        KV_KVRECOVER, {failing.file, "--make-image", dir.file("copy.img"), "--no-progress"},
        dir.file("driver.out"), output);

    EXPECT_EQ(exitCode, 1) << output;
    EXPECT_EQ(FieldsOf(output, "kvrecover: tool=make-image")["result"], "failed") << output;
    EXPECT_EQ(output.find("in the options"), std::string::npos) << output;
    EXPECT_NE(output.find("kvrecover: error: the disk could not be read at block 0: of the 16384 "
                          "sectors from there, half or more are unreadable"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("--diagnose lists the disk's unreadable areas; --save DIR"),
              std::string::npos)
        << output;
}

// Sector 0 unreadable: the run says so and names the scan that finds the
// volumes behind it, which finds the partition the table listed.
TEST(KvRecoverFailingMedium, AnUnreadableSector0IsToldWithTheScanThatFindsTheVolumes) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackFixture("wizard", "disk.img", dir);
    ASSERT_FALSE(image.empty());
    TFailingFile failing(dir, image, "0-512");
    if (failing.file.empty()) {
        GTEST_SKIP() << "no failing FUSE file here (needs root, /dev/fuse and libfuse3)";
    }
    std::string output;
    int exitCode = kvtest::RunToolOutput(
        KV_KVRECOVER, {failing.file, "--save", dir.file("saved"), "--no-progress"},
        dir.file("driver.out"), output);
    EXPECT_EQ(exitCode, 1) << output;
    EXPECT_NE(output.find("kvrecover: error: sector 0 of "), std::string::npos) << output;
    EXPECT_NE(output.find("--scan lostvolumes looks for the volumes on it\n"), std::string::npos)
        << output;
    exitCode = kvtest::RunToolOutput(KV_KVRECOVER,
                                     {failing.file, "--scan", "lostvolumes", "--no-progress"},
                                     dir.file("scan.out"), output);
    EXPECT_EQ(exitCode, 0) << output;
    EXPECT_NE(output.find("kvrecover: lost_volume first_block=2048 last_block=8191"),
              std::string::npos)
        << output;
}

// A file none of whose sectors can be read is no file of zeros under its
// name: it is named not saved and the run fails.
TEST(KvRecoverFailingMedium, AFileOfWhichNothingCouldBeReadIsNotSaved) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackImage("fat16.img", dir);
    ASSERT_FALSE(image.empty());
    // MIDDLE.BIN's one cluster: sectors 92 to 97.
    TFailingFile failing(dir, image, std::to_string(92 * 512) + "-" + std::to_string(98 * 512));
    if (failing.file.empty()) {
        GTEST_SKIP() << "no failing FUSE file here (needs root, /dev/fuse and libfuse3)";
    }
    std::string output;
    const int exitCode = kvtest::RunToolOutput(
        KV_KVRECOVER, {failing.file, "--save", dir.file("saved"), "--no-progress"},
        dir.file("driver.out"), output);
    EXPECT_EQ(exitCode, 1) << output;
    EXPECT_NE(output.find("kvrecover: not saved: " + dir.file("saved") +
                          "/MIDDLE.BIN: nothing of it could be read from the source\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("MIDDLE.BIN: 6 sectors"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(dir.file("saved") + "/MIDDLE.BIN"));
}

// A medium whose second half fails on every read: the scan stops where it
// stopped answering, says so and how many sectors it did not see, and the run
// exits 1; a few bad sectors are counted and do not stop the scan.
TEST(KvRecoverFailingMedium, AScanTellsWhatItCouldNotRead) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackImage("fat16.img", dir);
    ASSERT_FALSE(image.empty());
    constexpr uint64_t kSectors = 9437184 / 512;
    struct Case {
        const char* name;
        uint64_t first;
        uint64_t end;
        const char* lines;
        int exitCode;
    };
    const Case cases[] = {
        {"second half", kSectors / 2, kSectors,
         "kvrecover: warning: 9216 sectors could not be read; the scan did not see them\n"
         "kvrecover: error: the medium stopped answering at block 9216, so the scan stopped "
         "there",
         1},
        {"eight sectors", 4000, 4008,
         "kvrecover: warning: 8 sectors could not be read; the scan did not see them\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TFailingFile failing(dir, image,
                             std::to_string(c.first * 512) + "-" + std::to_string(c.end * 512));
        if (failing.file.empty()) {
            GTEST_SKIP() << "no failing FUSE file here (needs root, /dev/fuse and libfuse3)";
        }
        std::string output;
        const int exitCode = kvtest::RunToolOutput(
            KV_KVRECOVER, {failing.file, "--scan", "lost", "--fs", "raw", "--no-progress"},
            dir.file("driver.out"), output);

        EXPECT_EQ(exitCode, c.exitCode) << output;
        EXPECT_NE(output.find(c.lines), std::string::npos) << output;
    }
}

// An ext3 volume whose journal (blocks 338 to 1366, right behind the empty
// lost+found and in the same cache line) cannot be read: the folders whose
// own blocks read are listed, none named unreadable, and the run succeeds.
TEST(KvRecoverFailingMedium, AFolderBesideAnUnreadableJournalIsRead) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackFixture("ext2", "ext3-1k.img", dir);
    ASSERT_FALSE(image.empty());
    TFailingFile failing(dir, image,
                         std::to_string(338 * 1024) + "-" + std::to_string(1367 * 1024));
    if (failing.file.empty()) {
        GTEST_SKIP() << "no failing FUSE file here (needs root, /dev/fuse and libfuse3)";
    }
    std::string output;
    const int exitCode = kvtest::RunToolOutput(
        KV_KVRECOVER, {failing.file, "--list", "--no-progress"}, dir.file("driver.out"), output);
    EXPECT_EQ(exitCode, 0) << output;
    EXPECT_NE(output.find("kvrecover: item D live 0 /lost+found\n"), std::string::npos) << output;
    EXPECT_NE(output.find("kvrecover: item F live 300 /readme.txt\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("could not be read"), std::string::npos) << output;
}

// A carving scan that saves what it finds, on a medium that stops answering
// while the body of a picture found is read (its end unknown, it runs to the
// next file found or to the disk's end): the picture keeps only the bytes
// read from the medium before it stopped, none of the zeros put in after,
// and is named for it, or is not kept when nothing of it was read; where
// the medium stopped is said once, also when the scan had read every block
// before (the body of the open picture is read at the scan's end).
TEST(KvRecoverFailingMedium, ACarvingScanKeepsOnlyTheBytesReadBeforeTheMediumStopped) {
    kvtest::TTempDir dir;
    const std::string a = kvtest::UnpackFixture("carving", "a.jpg", dir);
    const std::string b = kvtest::UnpackFixture("carving", "b.jpg", dir);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    // The picture's beginning only, without its end marker, at byte 4096 of
    // 88 MiB, and the next picture at 80 MiB: more than a carving scan's
    // read cache (64 MiB) holds, so its body is read from the medium again
    // when the picture is saved (were it still cached, the medium would not
    // stop and the checks below fail). The rest holds bytes that no file
    // type starts with and that are not zeros, so zeros written in place of
    // bytes not read would show.
    constexpr int64_t kStart = 4096;
    constexpr int64_t kDisk = int64_t{88} << 20;
    constexpr int64_t kNext = int64_t{80} << 20;
    std::vector<uint8_t> picture = kvtest::ReadWholeFile(a);
    picture.resize(2000);
    const std::vector<uint8_t> whole = kvtest::ReadWholeFile(b);
    struct TCase {
        const char* name;
        bool next;            // a whole picture at kNext closes the first one
        int64_t stopsAt;      // the sector whose second read stops the medium
        const char* stopped;  // what stopped, on the line that says where
        bool kept;            // a piece of the picture was read
    };
    const TCase cases[] = {
        {"closed by the next file found", true, 1032, "scan", true},
        {"open at the scan's end", false, 1032, "save", true},
        {"nothing of it read", false, 16, "save", false},
    };
    // The disk is written once, a megabyte at a time; each case writes what
    // lies at kNext. Its first megabyte is kept: what is saved of the
    // picture is compared with it.
    const std::string image = dir.file("card.img");
    std::vector<uint8_t> head(1 << 20, 0x55);
    std::copy(picture.begin(), picture.end(), head.begin() + kStart);
    {
        std::ofstream out(image, std::ios::binary);
        const std::vector<uint8_t> fill(head.size(), 0x55);
        for (int64_t at = 0; at < kDisk; at += static_cast<int64_t>(fill.size())) {
            const std::vector<uint8_t>& piece = at == 0 ? head : fill;
            out.write(reinterpret_cast<const char*>(piece.data()),
                      static_cast<std::streamsize>(piece.size()));
        }
        ASSERT_TRUE(out.good());
    }
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LE(c.stopsAt * 512, static_cast<int64_t>(head.size()));
        {
            std::fstream out(image, std::ios::binary | std::ios::in | std::ios::out);
            const std::vector<uint8_t> there =
                c.next ? whole : std::vector<uint8_t>(whole.size(), 0x55);
            out.seekp(kNext);
            out.write(reinterpret_cast<const char*>(there.data()),
                      static_cast<std::streamsize>(there.size()));
            ASSERT_TRUE(out.good());
        }
        // The scan reads the sector once; the next read of it, by the save
        // of the picture's body, finds the medium gone silent.
        TFailingFile dying(
            dir, image,
            std::to_string(c.stopsAt * 512) + "-" + std::to_string(c.stopsAt * 512 + 512) + "!1");
        if (dying.file.empty()) {
            GTEST_SKIP() << "no failing FUSE file here (needs root, /dev/fuse and libfuse3)";
        }
        const std::string out =
            dir.file(std::string("out-") + (c.next ? "1" : "0") + std::to_string(c.stopsAt));
        std::string output;
        const int exitCode = kvtest::RunToolOutput(
            KV_KVRECOVER,
            {dying.file, "--scan", "lost", "--fs", "raw", "--save", out, "--no-progress"},
            dir.file("driver.out"), output);

        EXPECT_EQ(exitCode, 1) << output;
        // Said once, with the block where the medium no longer answered.
        std::smatch stop;
        ASSERT_TRUE(std::regex_search(
            output, stop,
            std::regex("kvrecover: error: the medium stopped answering at block ([0-9]+), so the " +
                       std::string(c.stopped) + " stopped there")))
            << output;
        if (c.next) {
            // The scan saw every block up to the file that closed the
            // picture, read before the medium stopped: it did not see what
            // lies after it (and the few sectors the picture's body could
            // not be read from count too), not the whole disk.
            EXPECT_GT(std::stoll(stop[1]), kNext / 512) << output;
            std::smatch unseen;
            ASSERT_TRUE(std::regex_search(
                output, unseen,
                std::regex("warning: ([0-9]+) sectors could not be read; the scan did not see "
                           "them")))
                << output;
            EXPECT_LT(std::stoll(unseen[1]), (kDisk - kNext) / 512 * 2) << output;
        }
        const std::string told = "the medium stopped answering";
        const size_t first = output.find(told);
        EXPECT_EQ(output.find(told, first + 1), std::string::npos) << output;
        const std::string saved = out + "/image/jpeg/8.jpg";
        const int64_t size = (c.next ? kNext : kDisk) - kStart;
        if (!c.kept) {
            EXPECT_FALSE(fs::exists(saved));
            EXPECT_NE(output.find("kvrecover: not saved: " + saved +
                                  ": nothing of it could be read from the source\n"),
                      std::string::npos)
                << output;
        } else {
            // A piece of the picture as the medium holds it, up to the
            // stopping sector at most, and told as read in part.
            ASSERT_TRUE(fs::exists(saved)) << output;
            const std::vector<uint8_t> bytes = kvtest::ReadWholeFile(saved);
            EXPECT_GT(bytes.size(), 0u);
            EXPECT_LE(static_cast<int64_t>(bytes.size()), c.stopsAt * 512 - kStart);
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), head.begin() + kStart));
            EXPECT_NE(output.find("kvrecover: incomplete: " + saved +
                                  ": read error: " + std::to_string(bytes.size()) + " of " +
                                  std::to_string(size) + " bytes could be read\n"),
                      std::string::npos)
                << output;
        }
        if (c.next) {
            // Read by the scan before the medium stopped: saved whole.
            EXPECT_EQ(kvtest::Md5Hex(kvtest::ReadWholeFile(out + "/image/jpeg/" +
                                                           std::to_string(kNext / 512) + ".jpg")),
                      kvtest::Md5Hex(whole))
                << output;
        }
    }
}

// SIGTERM, and SIGHUP (the terminal closed), during a save stop it as the
// window's Cancel does: the file being written is removed, every file left
// in the destination holds its own bytes, and the summary and the files not
// saved are told before the run ends with 128 + the signal's number.
TEST(KvRecoverFailingMedium, AnInterruptedSaveLeavesOnlyWholeFilesAndSaysWhatItDid) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackImage("fat16.img", dir);
    ASSERT_FALSE(image.empty());
    TFailingFile slow(dir, image, "0-" + std::to_string(fs::file_size(image)) + "~100");
    if (slow.file.empty()) {
        GTEST_SKIP() << "no failing FUSE file here (needs root, /dev/fuse and libfuse3)";
    }
    std::map<std::string, std::string> truth;
    for (const kvtest::TFixtureEntry& entry : kvtest::FixtureFiles("fat16.img")) {
        if (!entry.folder) {
            truth[kvtest::ShownPath(entry.path)] = entry.md5;
        }
    }
    for (const auto& [signal, name] :
         {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGHUP, "SIGHUP"}}) {
        SCOPED_TRACE(name);
        const std::string saved = dir.file(std::string("saved-") + name);
        std::string output;
        // Once the large file is being written.
        const int status = RunInterrupted({slow.file, "--save", saved, "--no-progress"}, signal,
                                          saved + "/FILLER.BIN", dir.file("run.out"), output);
        EXPECT_EQ(status, 128 + signal) << output;
        auto summary = FieldsOf(output, "kvrecover: items=");
        ASSERT_FALSE(summary.empty()) << output;
        EXPECT_LT(std::stoll(summary["files_saved"]), static_cast<long long>(truth.size()))
            << output;
        EXPECT_NE(output.find(" files were not saved\n"), std::string::npos) << output;
        EXPECT_NE(output.find(std::string("kvrecover: stopped by ") + name), std::string::npos)
            << output;
        int64_t files = 0;
        for (const auto& entry : fs::recursive_directory_iterator(saved)) {
            if (entry.is_regular_file()) {
                ++files;
                const std::string path = fs::relative(entry.path(), saved).string();
                ASSERT_EQ(truth.count(path), 1u) << path;
                if (truth[path] != "-") {  // "-": a deleted file whose clusters were reused
                    EXPECT_EQ(kvtest::Md5Hex(kvtest::ReadWholeFile(entry.path().string())),
                              truth[path])
                        << path;
                }
            }
        }
        EXPECT_EQ(files, std::stoll(summary["files_saved"]) + std::stoll(summary["incomplete"]))
            << output;
    }
}

// SIGINT during --make-image ends it as a cancel does: the image stays with
// its side file, which says the disk was not written whole and gives the
// digest of the bytes written; kvrecover says the image is partial, and the
// next run's refusal to replace it says so too.
TEST(KvRecoverFailingMedium, AnInterruptedImageIsPartialAndItsSideFileSaysSo) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackImage("fat16.img", dir);
    ASSERT_FALSE(image.empty());
    // Four chunks of the image's 8 MiB, each a second or more to read.
    fs::resize_file(image, 32u << 20);
    TFailingFile slow(dir, image, "0-" + std::to_string(fs::file_size(image)) + "~20");
    if (slow.file.empty()) {
        GTEST_SKIP() << "no failing FUSE file here (needs root, /dev/fuse and libfuse3)";
    }
    const std::string copy = dir.file("copy.img");
    std::string output;
    const int status = RunInterrupted({slow.file, "--make-image", copy, "--no-progress"}, SIGINT,
                                      copy, dir.file("run.out"), output);
    EXPECT_EQ(status, 128 + SIGINT) << output;
    EXPECT_EQ(FieldsOf(output, "kvrecover: tool=make-image")["result"], "cancelled") << output;
    ASSERT_TRUE(fs::exists(copy)) << output;
    const int64_t held = ExpectStoppedImage(copy, dir.file("copy_info.txt"), image);
    EXPECT_NE(output.find(" is a partial image: it holds " + std::to_string(held) + " of "),
              std::string::npos)
        << output;

    std::string again;
    EXPECT_EQ(kvtest::RunToolOutput(KV_KVRECOVER, {image, "--make-image", copy, "--no-progress"},
                                    dir.file("again.out"), again),
              1);
    EXPECT_NE(again.find("exists, a partial image: its side file"), std::string::npos) << again;
}

// The terminal kvrecover runs on goes away (its window closed) during
// --make-image: the hangup ends the image as a cancel does, with its side
// file, although nothing can be shown any more.
TEST(KvRecoverFailingMedium, AClosedTerminalEndsAnImageAsACancelDoes) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackImage("fat16.img", dir);
    ASSERT_FALSE(image.empty());
    fs::resize_file(image, 32u << 20);
    TFailingFile slow(dir, image, "0-" + std::to_string(fs::file_size(image)) + "~20");
    if (slow.file.empty()) {
        GTEST_SKIP() << "no failing FUSE file here (needs root, /dev/fuse and libfuse3)";
    }
    const std::string copy = dir.file("copy.img");
    std::vector<std::string> args{KV_KVRECOVER, slow.file, "--make-image", copy};
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    int terminal = -1;
    const pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    for (int i = 0; i < 1500 && !BeingWritten(copy, child); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(terminal);  // the terminal hangs up
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGHUP);
    ASSERT_TRUE(fs::exists(copy));
    ExpectStoppedImage(copy, dir.file("copy_info.txt"), image);
}

// SIGHUP during a restore stops it as a cancel does, and the run says that
// the disk was written in part and how far: it holds the image's bytes that
// far and its own after them.
TEST(KvRecoverFailingMedium, AnInterruptedRestoreSaysTheDiskIsWrittenInPart) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackImage("fat16.img", dir);
    ASSERT_FALSE(image.empty());
    fs::resize_file(image, 32u << 20);
    const std::string backing = dir.file("target.bin");
    {
        std::ofstream out(backing, std::ios::binary);
        const std::string ones(1u << 20, '\x5a');
        for (int i = 0; i < 32; ++i) {
            out << ones;
        }
    }
    TFailingFile slow(dir, image, "0-" + std::to_string(fs::file_size(image)) + "~150");
    kvtest::TLoopDevice target(backing, dir);
    if (slow.file.empty() || target.device.empty()) {
        GTEST_SKIP() << "no failing FUSE file or loop device here (needs root, /dev/fuse, "
                        "libfuse3 and the loop driver)";
    }
    std::string output;
    const int status =
        RunInterrupted({target.device, "--restore-image", slow.file, "--yes", "--no-progress"},
                       SIGHUP, "", dir.file("run.out"), output);
    EXPECT_EQ(status, 128 + SIGHUP) << output;
    auto result = FieldsOf(output, "kvrecover: tool=restore-image");
    EXPECT_EQ(result["result"], "cancelled") << output;
    ASSERT_EQ(result.count("written_bytes"), 1u) << output;
    const auto written = static_cast<size_t>(std::stoll(result["written_bytes"]));
    EXPECT_GT(written, 0u) << output;
    EXPECT_LT(written, 32u << 20) << output;
    EXPECT_NE(output.find("kvrecover: warning: " + target.device + " was written in part: " +
                          std::to_string(written) + " of the 33554432 bytes to write"),
              std::string::npos)
        << output;
    const std::vector<uint8_t> onDisk = kvtest::ReadWholeFile(backing);
    const std::vector<uint8_t> wanted = kvtest::ReadWholeFile(image);
    ASSERT_EQ(onDisk.size(), wanted.size());
    EXPECT_TRUE(std::equal(wanted.begin(), wanted.begin() + static_cast<std::ptrdiff_t>(written),
                           onDisk.begin()));
    EXPECT_TRUE(std::all_of(onDisk.begin() + static_cast<std::ptrdiff_t>(written), onDisk.end(),
                            [](uint8_t b) { return b == 0x5a; }));
}

// The diagnostics scan stops too, and says it was cancelled.
TEST(KvRecoverFailingMedium, AnInterruptedDiagnosisSaysItWasCancelled) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackImage("fat16.img", dir);
    ASSERT_FALSE(image.empty());
    TFailingFile slow(dir, image, "0-" + std::to_string(fs::file_size(image)) + "~100");
    if (slow.file.empty()) {
        GTEST_SKIP() << "no failing FUSE file here (needs root, /dev/fuse and libfuse3)";
    }
    std::string output;
    const int status = RunInterrupted({slow.file, "--diagnose", "--no-progress"}, SIGINT, "",
                                      dir.file("run.out"), output);
    EXPECT_EQ(status, 128 + SIGINT) << output;
    EXPECT_EQ(FieldsOf(output, "kvrecover: tool=diagnose")["result"], "cancelled") << output;
}

// A destination that takes every write of the image and reports the error
// only when the file is closed, as network shares do: the image is a failed
// one, and the run says why.
TEST(KvRecoverFailingMedium, AnImageWhoseCloseFailsIsAFailedImage) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackImage("fat16.img", dir);
    ASSERT_FALSE(image.empty());
    const std::string backing = dir.file("destination.bin");
    std::ofstream(backing).close();
    TFailingFile destination(dir, backing, "close");
    if (destination.file.empty()) {
        GTEST_SKIP() << "no failing FUSE file here (needs root, /dev/fuse and libfuse3)";
    }
    std::string output;
    const int exitCode = kvtest::RunToolOutput(
        KV_KVRECOVER, {image, "--make-image", destination.file, "--yes", "--no-progress"},
        dir.file("driver.out"), output);
    EXPECT_EQ(exitCode, 1) << output;
    EXPECT_EQ(FieldsOf(output, "kvrecover: tool=make-image")["result"], "failed") << output;
    EXPECT_NE(output.find("Error closing image file " + destination.file + ": Input/output error"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("Disk completely written to image"), std::string::npos) << output;
}

}  // namespace test_kvrecover_failing

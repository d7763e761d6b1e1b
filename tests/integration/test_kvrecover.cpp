// The recovery driver tools/kvrecover on small fixtures: its summary counts
// match what the tools put on each image, and the files it saved are there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "fs/fat/support_fat.h"
#include "support/files.h"
#include "support/filesizelimit.h"
#include "support/fixtures.h"
#include "support/loopdevice.h"
#include "support/md5.h"

namespace fs = std::filesystem;

namespace {

struct TRun {
    int exitCode = -1;
    std::string output;
    std::map<std::string, std::string> summary;  // key=value pairs of the summary line

    int64_t number(const std::string& key) const {
        auto it = summary.find(key);
        return it == summary.end() ? -1 : std::stoll(it->second);
    }
};

TRun RunDriver(const std::vector<std::string>& arguments, const kvtest::TTempDir& dir) {
    std::vector<std::string> args{KV_KVRECOVER};
    args.insert(args.end(), arguments.begin(), arguments.end());
    TRun run;
    const std::string outputFile = dir.file("driver.out");
    run.exitCode = kvtest::RunTool(args, outputFile);
    std::ifstream in(outputFile);
    std::string line;
    while (std::getline(in, line)) {
        run.output += line + "\n";
        if (line.rfind("kvrecover: items=", 0) == 0) {
            std::istringstream fields(line.substr(std::string("kvrecover: ").size()));
            std::string field;
            while (fields >> field) {
                const size_t eq = field.find('=');
                if (eq != std::string::npos) {
                    run.summary[field.substr(0, eq)] = field.substr(eq + 1);
                }
            }
        }
    }
    return run;
}

using kvtest::TFileSizeLimit;

int64_t FilesBelow(const std::string& folder) {
    int64_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        count += entry.is_regular_file() ? 1 : 0;
    }
    return count;
}

// What the tools put on an image: its files and their bytes.
struct TExpected {
    int64_t files = 0;
    int64_t bytes = 0;
    int64_t overwritten = 0;  // deleted files whose clusters live files took
};

TExpected FatExpected(const std::string& image) {
    TExpected e;
    for (const kvtest::TFixtureEntry& entry : kvtest::FixtureFiles(image)) {
        if (!entry.folder) {
            ++e.files;
            e.bytes += entry.size;
            e.overwritten += entry.deleted && entry.md5 == "-" ? 1 : 0;
        }
    }
    return e;
}

// ext2 listings: "<kind> <inode> <mode> <uid> <gid> <size> ..." per entry;
// links are saved as files holding their target.
TExpected Ext2Expected(const std::string& image) {
    TExpected e;
    std::istringstream lines(kvtest::FixtureText("ext2", image + ".list"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string kind, inode, mode, uid, gid;
        int64_t size = 0;
        if (fields >> kind >> inode >> mode >> uid >> gid >> size && kind != "dir") {
            ++e.files;
            e.bytes += size;
        }
    }
    return e;
}

// HFS+ listing: "<path>\t<size>\t<md5>\t<mtime>" per file.
TExpected HfsExpected() {
    TExpected e;
    std::istringstream lines(kvtest::FixtureText("hfsplus", "tree.manifest"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string path;
        std::string size;
        if (std::getline(fields, path, '\t') && std::getline(fields, size, '\t')) {
            ++e.files;
            e.bytes += std::stoll(size);
        }
    }
    return e;
}

}  // namespace

TEST(KvRecover, SavesTheVolumeTreeOfEachReader) {
    struct Case {
        const char* folder;
        const char* image;
        const char* fileSystems;
        TExpected expected;
    };
    const Case cases[] = {
        {"fat", "fat12.img", "fat", FatExpected("fat12.img")},
        {"ext2", "ext3-1k.img", "ext2", Ext2Expected("ext3-1k.img")},
        {"hfsplus", "hfsx.img", "hfs", HfsExpected()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        kvtest::TTempDir dir;
        const std::string image = kvtest::UnpackFixture(c.folder, c.image, dir);
        ASSERT_FALSE(image.empty());
        ASSERT_GT(c.expected.files, 0);
        const std::string saved = dir.file("saved");

        const TRun run = RunDriver({image, "--fs", c.fileSystems, "--save", saved}, dir);

        ASSERT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(run.number("items"), c.expected.files) << run.output;
        // A deleted file whose clusters live files hold is kept, but told.
        EXPECT_EQ(run.number("files_saved"), c.expected.files - c.expected.overwritten)
            << run.output;
        EXPECT_EQ(run.number("incomplete"), c.expected.overwritten) << run.output;
        EXPECT_EQ(run.number("bytes"), c.expected.bytes) << run.output;
        EXPECT_EQ(run.number("errors"), 0);
        EXPECT_EQ(FilesBelow(saved), c.expected.files);
        EXPECT_EQ(run.summary.count("MB/s"), 1u);
        EXPECT_EQ(run.summary.count("save_seconds"), 1u);
    }
}

TEST(KvRecover, CarvesAndSavesWhatALostFileScanFinds) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackFixture("carving", "jpegs.img", dir);
    ASSERT_FALSE(image.empty());
    const std::string saved = dir.file("saved");

    const TRun run = RunDriver({image, "--scan", "lost", "--fs", "raw", "--save", saved}, dir);

    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.number("items"), 2) << run.output;
    EXPECT_EQ(run.number("files_saved"), 2);
    EXPECT_EQ(run.number("bytes"),
              kvtest::ManifestSize("carving", "a.jpg") + kvtest::ManifestSize("carving", "b.jpg"));
    // The pictures placed at blocks 100 and 200, byte for byte.
    std::multiset<std::string> digests;
    for (const auto& entry : fs::recursive_directory_iterator(saved)) {
        if (entry.is_regular_file()) {
            digests.insert(kvtest::Md5Hex(kvtest::ReadWholeFile(entry.path().string())));
        }
    }
    std::multiset<std::string> expected;
    std::istringstream manifest(kvtest::FixtureText("carving", "MANIFEST"));
    std::string name, size, md5;
    while (manifest >> name >> size >> md5) {
        if (name == "a.jpg" || name == "b.jpg") {
            expected.insert(md5);
        }
    }
    EXPECT_EQ(digests, expected);
}

namespace {

// Pictures nested in each other's APP1 segments, each one beginning at a
// sector of its own: every level is a whole JPEG, and together they are
// many times the bytes they lie in (a forged layout). copies of the nest
// lie one after another.
std::vector<uint8_t> NestedJpegs(const std::vector<uint8_t>& jpeg, int copies) {
    std::vector<uint8_t> nest = jpeg;
    while (true) {
        std::vector<uint8_t> outer{0xFF, 0xD8, 0xFF, 0xE1, 0, 0};
        outer.resize(512, 0);  // the inner picture begins at the next sector
        outer.insert(outer.end(), nest.begin(), nest.end());
        const size_t segment = outer.size() - 4;
        if (segment > 0xFFFF) {
            break;
        }
        outer[4] = static_cast<uint8_t>(segment >> 8);
        outer[5] = static_cast<uint8_t>(segment);
        outer.insert(outer.end(), jpeg.begin() + 2, jpeg.end());
        nest = std::move(outer);
    }
    nest.resize((nest.size() + 511) / 512 * 512, 0);
    std::vector<uint8_t> image;
    for (int i = 0; i < copies; ++i) {
        image.insert(image.end(), nest.begin(), nest.end());
    }
    return image;
}

}  // namespace

// The files found past the output limit (twice the scanned size) cannot be
// saved: the first are named with their type, place and size, the rest
// counted, and the run is no success.
TEST(KvRecover, FilesLeftOutByTheOutputLimitAreNamedAndFailTheRun) {
    kvtest::TTempDir dir;
    const std::string jpeg = kvtest::UnpackFixture("carving", "a.jpg", dir);
    ASSERT_FALSE(jpeg.empty());
    kvtest::WriteFile(dir.file("nests.img"), NestedJpegs(kvtest::ReadWholeFile(jpeg), 3));
    for (const bool save : {true, false}) {
        SCOPED_TRACE(save ? "--save" : "--list");
        std::vector<std::string> arguments{dir.file("nests.img"), "--scan", "lost", "--fs", "raw",
                                           "--no-progress",       "--list"};
        if (save) {
            arguments.back() = "--save";
            arguments.push_back(dir.file("out"));
        }
        const TRun run = RunDriver(arguments, dir);
        EXPECT_EQ(run.exitCode, 1) << run.output;
        const int64_t leftOut = run.number("carved_left_out");
        ASSERT_GT(leftOut, 10) << run.output;
        std::istringstream lines(run.output);
        std::string line;
        int named = 0;
        while (std::getline(lines, line)) {
            if (line.rfind("kvrecover: left out: ", 0) == 0) {
                ++named;
                EXPECT_NE(line.find(".jpg: image/jpeg at byte "), std::string::npos) << line;
            }
        }
        EXPECT_EQ(named, 10);
        EXPECT_NE(run.output.find("kvrecover: " + std::to_string(leftOut) +
                                  " file(s) found by their content ("),
                  std::string::npos)
            << run.output;
        EXPECT_NE(run.output.find("; " + std::to_string(leftOut - 10) +
                                  " more than those named above, the log names each\n"),
                  std::string::npos)
            << run.output;
        fs::remove_all(dir.file("out"));
    }
}

// Sound files cut short whose stated lengths, once the files found whole
// inside them are passed over, would reach past the disk's end (the sound
// files' image with its program text zeroed, so that the sounds after them
// are found whole as well): each is listed, and saved with its reason, as
// every other file found is; none is dropped at the scan's end without a
// line or a count.
TEST(KvRecover, FilesWhosePiecesWouldReachPastTheDisksEndAreListedAndNamed) {
    kvtest::TTempDir dir;
    const std::string folder = "carving/auquiet";
    const std::string image = kvtest::UnpackFixture(folder, "sounds.img", dir);
    ASSERT_FALSE(image.empty());
    const auto placed = kvtest::FixtureLayout(folder, "layout.txt");
    std::vector<uint8_t> bytes = kvtest::ReadWholeFile(image);
    for (const char* text : {"kv.c", "kv2.c"}) {
        const auto [first, size] = placed.at(text);
        std::fill_n(bytes.begin() + first, size, 0);
    }
    kvtest::WriteFile(image, bytes);
    const std::vector<std::string> scan{image, "--scan", "lost", "--fs", "raw", "--no-progress"};
    std::vector<std::string> list = scan;
    list.push_back("--list");
    const TRun listed = RunDriver(list, dir);
    std::vector<std::string> save = scan;
    save.insert(save.end(), {"--save", dir.file("out")});
    const TRun saved = RunDriver(save, dir);
    ASSERT_EQ(saved.exitCode, 0) << saved.output;
    // Every sound and the picture, at its place.
    for (const auto& [file, where] : placed) {
        const std::string type = file.ends_with(".au")    ? "/audio/x-au/"
                                 : file.ends_with(".wav") ? "/audio/wav/"
                                 : file.ends_with(".png") ? "/image/png/"
                                                          : "";
        if (type.empty()) {
            continue;
        }
        SCOPED_TRACE(file);
        const std::string name =
            type + std::to_string(where.first / 512) + file.substr(file.find('.'));
        EXPECT_NE(listed.output.find(name + "\n"), std::string::npos) << listed.output;
    }
    for (const char* cut : {"cut.au", "cut2.au"}) {
        SCOPED_TRACE(cut);
        const std::string name =
            "/audio/x-au/" + std::to_string(placed.at(cut).first / 512) + ".au: ";
        EXPECT_NE(saved.output.find("kvrecover: incomplete: " + dir.file("out") + name),
                  std::string::npos)
            << saved.output;
    }
    EXPECT_EQ(saved.number("items"), listed.number("items"));
    EXPECT_EQ(saved.number("files_saved") + saved.number("incomplete"), saved.number("items"));
}

// A lost-files scan that recognises nothing, neither a volume nor a file by
// its content, ends with status 1: a medium of zeros, and one of three MP3
// pieces too short to be told from chance (fewer frames than carving asks).
TEST(KvRecover, AScanThatRecognisesNothingFails) {
    kvtest::TTempDir dir;
    const std::string mp3 = kvtest::UnpackFixture("carving/audio", "tone22.mp3", dir);
    ASSERT_FALSE(mp3.empty());
    const std::vector<uint8_t> tone = kvtest::ReadWholeFile(mp3);
    std::vector<uint8_t> pieces(32768, 0);
    for (const size_t at : {0, 8192, 16384}) {
        std::copy_n(tone.begin(), 4096, pieces.begin() + static_cast<std::ptrdiff_t>(at));
    }
    kvtest::WriteFile(dir.file("zeros.img"), std::vector<uint8_t>(1 << 20, 0));
    kvtest::WriteFile(dir.file("pieces.img"), pieces);
    for (const char* image : {"zeros.img", "pieces.img"}) {
        SCOPED_TRACE(image);
        const TRun carved =
            RunDriver({dir.file(image), "--scan", "lost", "--fs", "raw", "--list"}, dir);
        EXPECT_EQ(carved.exitCode, 1) << carved.output;
        EXPECT_NE(carved.output.find("kvrecover: nothing recognised on Image file (" +
                                     std::string(image) +
                                     "): no file system, and no file by its content\n"),
                  std::string::npos)
            << carved.output;
        EXPECT_EQ(RunDriver({dir.file(image), "--scan", "lost", "--list"}, dir).exitCode, 1);
    }
    // A volume recognised is no failure, whatever was found on it.
    const std::string fat = kvtest::UnpackImage("fat12.img", dir);
    ASSERT_FALSE(fat.empty());
    EXPECT_EQ(RunDriver({fat, "--scan", "lost", "--list"}, dir).exitCode, 0);
}

TEST(KvRecover, RecoversThePartitionsOfAPartitionedImage) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackFixture("wizard", "disk.img", dir);
    ASSERT_FALSE(image.empty());

    // Each partition in turn (the image has one FAT partition), saved into a
    // folder per partition.
    const TRun each = RunDriver({image, "--save", dir.file("each")}, dir);
    ASSERT_EQ(each.exitCode, 0) << each.output;
    EXPECT_EQ(each.summary.at("fs"), "fat");
    EXPECT_EQ(each.number("partition"), 1);
    EXPECT_EQ(each.number("files_saved"), 3) << each.output;  // with the deleted photo
    EXPECT_TRUE(fs::exists(dir.file("each/partition1/Letters/Note.txt")));

    const TRun named = RunDriver({image, "--partition", "1", "--save", dir.file("one")}, dir);
    ASSERT_EQ(named.exitCode, 0) << named.output;
    EXPECT_TRUE(fs::exists(dir.file("one/KEEP.TXT")));

    // The whole image holds a partition table, not a file system.
    const TRun whole = RunDriver({image, "--partition", "0"}, dir);
    EXPECT_EQ(whole.exitCode, 1);
    EXPECT_EQ(whole.summary.at("fs"), "none");

    const TRun missing = RunDriver({image, "--partition", "2"}, dir);
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.output.find("has no partition 2"), std::string::npos) << missing.output;
    EXPECT_EQ(RunDriver({image, "--partition", "x"}, dir).exitCode, 2);
}

TEST(KvRecover, RefusesADestinationOnTheMedium) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackFixture("wizard", "disk.img", dir);
    ASSERT_FALSE(image.empty());
    const TRun run = RunDriver({image, "--partition", "1", "--save", image}, dir);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("lies on the medium being recovered"), std::string::npos)
        << run.output;
    EXPECT_TRUE(run.summary.empty());
}

// A lost-volumes scan reports the FAT partition whose table entry was
// zeroed; a deleted-files scan lists the mounted volume's deleted files in
// their folders.
TEST(KvRecover, ReportsLostFATVolumesAndDeletedFiles) {
    kvtest::TTempDir dir;
    const std::string mbr = kvtest::UnpackFixture("fatlost", "mbr16.img", dir);
    ASSERT_FALSE(mbr.empty());
    const TRun lost = RunDriver({mbr, "--scan", "lostvolumes", "--fs", "fat"}, dir);
    ASSERT_EQ(lost.exitCode, 0) << lost.output;
    EXPECT_NE(lost.output.find("kvrecover: lost_volume first_block=2048 last_block=32767 "
                               "name=LOST16\n"),
              std::string::npos)
        << lost.output;

    const std::string image = kvtest::UnpackImage("fat16.img", dir);
    ASSERT_FALSE(image.empty());
    const TRun deleted = RunDriver({image, "--scan", "deleted", "--fs", "fat", "--list"}, dir);
    ASSERT_EQ(deleted.exitCode, 0) << deleted.output;
    EXPECT_NE(deleted.output.find("kvrecover: volume kind=FAT reconstructed=0 "
                                  "name=KVFAT16\n"),
              std::string::npos);
    for (const kvtest::TFixtureEntry& e : kvtest::FixtureFiles("fat16.img")) {
        if (e.deleted && !e.folder) {
            const std::string line = "kvrecover: item F deleted " + std::to_string(e.size) +
                                     " /KVFAT16/" + kvtest::ShownPath(e.path) + "\n";
            EXPECT_NE(deleted.output.find(line), std::string::npos) << line;
        }
    }
}

// exFAT is one of the file systems a scan can be asked for, and one the
// default scans look for (the volume of 2 MiB: each scan reads it whole).
TEST(KvRecover, ReachesTheExFATReader) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackFixture("exfat", "small.img", dir);
    ASSERT_FALSE(image.empty());
    const TRun chosen = RunDriver({image, "--scan", "lostvolumes", "--fs", "exfat"}, dir);
    EXPECT_EQ(chosen.exitCode, 0) << chosen.output;
    for (const std::vector<std::string>& fileSystems :
         {std::vector<std::string>{"--fs", "exfat"}, std::vector<std::string>{}}) {
        std::vector<std::string> args{image, "--scan", "lost"};
        args.insert(args.end(), fileSystems.begin(), fileSystems.end());
        const TRun run = RunDriver(args, dir);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_NE(run.output.find("kvrecover: volume kind=exFAT "), std::string::npos)
            << run.output;
    }
}

// A partition that a lost-volumes scan found is mounted and saved when asked
// for by its number in the scan's report.
TEST(KvRecover, RecoversALostPartitionByItsNumber) {
    kvtest::TTempDir dir;
    const std::string mbr = kvtest::UnpackFixture("fatlost", "mbr16.img", dir);
    ASSERT_FALSE(mbr.empty());
    const std::string saved = dir.file("saved");
    const TRun run = RunDriver(
        {mbr, "--scan", "lostvolumes", "--fs", "fat", "--lost", "1", "--save", saved}, dir);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.summary.at("fs"), "fat") << run.output;
    EXPECT_GT(run.number("files_saved"), 0) << run.output;
    EXPECT_EQ(run.number("files_saved"), run.number("items")) << run.output;
    EXPECT_EQ(FilesBelow(saved), run.number("files_saved"));

    const TRun none = RunDriver({mbr, "--scan", "lostvolumes", "--fs", "fat", "--lost", "2"}, dir);
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_NE(none.output.find("found no lost partition 2"), std::string::npos) << none.output;
    EXPECT_EQ(RunDriver({mbr, "--lost", "1"}, dir).exitCode, 2);
    EXPECT_EQ(RunDriver({mbr, "--scan", "lostvolumes", "--lost", "0"}, dir).exitCode, 2);
}

namespace {

// The "lost_volume" lines of a run, in their order: name, first and last block.
struct TLostLine {
    std::string name;
    int64_t first = -1;
    int64_t last = -1;
    bool operator==(const TLostLine&) const = default;
};

std::vector<TLostLine> LostLines(const TRun& run) {
    std::vector<TLostLine> lines;
    std::istringstream output(run.output);
    std::string line;
    const std::string prefix = "kvrecover: lost_volume ";
    while (std::getline(output, line)) {
        if (line.rfind(prefix, 0) != 0) {
            continue;
        }
        TLostLine lost;
        std::istringstream fields(line.substr(prefix.size()));
        std::string field;
        while (fields >> field) {
            const size_t eq = field.find('=');
            const std::string key = field.substr(0, eq);
            const std::string value = eq == std::string::npos ? "" : field.substr(eq + 1);
            if (key == "name") {
                lost.name = value;
            } else if (key == "first_block") {
                lost.first = std::stoll(value);
            } else if (key == "last_block") {
                lost.last = std::stoll(value);
            }
        }
        lines.push_back(lost);
    }
    return lines;
}

}  // namespace

// A logical partition whose EBR was zeroed lies outside every partition the
// table still lists: the lost-volumes scan of the disk covers the whole disk,
// lists each volume once with its blocks counted from the disk's start, and
// "--lost N" recovers the volume of the N-th line. Naming a partition scans
// that partition alone.
TEST(KvRecover, ALostVolumesScanOfAPartitionedDiskCoversTheWholeDisk) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackFixture("savetold", "ebrlost.img", dir);
    ASSERT_FALSE(image.empty());
    const auto info = kvtest::FixtureKeyValues("savetold", "ebrlost.img.info");

    const TRun scan = RunDriver({image, "--scan", "lostvolumes", "--fs", "fat"}, dir);
    ASSERT_EQ(scan.exitCode, 0) << scan.output;
    EXPECT_EQ(scan.number("partition"), 0) << scan.output;
    const std::vector<TLostLine> lines = LostLines(scan);
    const auto unlinked = std::find_if(lines.begin(), lines.end(),
                                       [](const TLostLine& l) { return l.name == "LOGICAL2"; });
    ASSERT_TRUE(unlinked != lines.end()) << "LOGICAL2 not listed\n" << scan.output;
    EXPECT_EQ(unlinked->first, std::stoll(info.at("lost_first"))) << scan.output;
    EXPECT_EQ(unlinked->last, std::stoll(info.at("lost_last"))) << scan.output;
    std::set<std::string> names;
    std::set<int64_t> firsts;
    for (const TLostLine& line : lines) {
        EXPECT_TRUE(names.insert(line.name).second) << "listed twice: " << line.name;
        EXPECT_TRUE(firsts.insert(line.first).second) << scan.output;
    }

    // Each line's number recovers that line's volume, whose one file bears
    // its name; the lines themselves are the same in every run.
    for (size_t n = 1; n <= lines.size(); ++n) {
        const std::string saved = dir.file("saved" + std::to_string(n));
        const TRun one = RunDriver({image, "--scan", "lostvolumes", "--fs", "fat", "--lost",
                                    std::to_string(n), "--save", saved},
                                   dir);
        ASSERT_EQ(one.exitCode, 0) << one.output;
        EXPECT_TRUE(LostLines(one) == lines) << one.output;
        const std::string name = lines[n - 1].name;
        EXPECT_EQ(kvtest::ReadTextFile(saved + "/" + name + ".TXT"), "file of " + name + "\n")
            << "--lost " << n << "\n"
            << one.output;
        EXPECT_EQ(FilesBelow(saved), 1) << one.output;
    }
    const TRun beyond = RunDriver(
        {image, "--scan", "lostvolumes", "--fs", "fat", "--lost", std::to_string(lines.size() + 1)},
        dir);
    EXPECT_EQ(beyond.exitCode, 1);
    EXPECT_NE(beyond.output.find("found no lost partition"), std::string::npos) << beyond.output;

    // The first logical partition alone: its volume, counted from its start.
    const TRun named =
        RunDriver({image, "--scan", "lostvolumes", "--fs", "fat", "--partition", "2"}, dir);
    ASSERT_EQ(named.exitCode, 0) << named.output;
    const std::vector<TLostLine> inside = LostLines(named);
    ASSERT_EQ(inside.size(), 1u) << named.output;
    EXPECT_EQ(inside[0].name, "LOGICAL1");
    EXPECT_EQ(inside[0].first, 0);
}

// Partition tables cut by a loop or by the entries the reader takes: every
// partition the chain reaches is recovered, and the user is told in words
// what was left and how to look for it.
TEST(KvRecover, TablesNotReadWholeAreToldAndTheirReachedPartitionsRecovered) {
    struct Case {
        const char* image;
        std::vector<std::string> files;  // saved, below the destination
        const char* warning;
    };
    const std::string advice = "; --scan lostvolumes looks for their volumes\n";
    const std::string loop =
        "kvrecover: warning: a link between extended boot records leads back to sector 2048, "
        "already read; the chain ends there";
    const Case cases[] = {
        {"mbr_ebrloop.img", {"partition1/LOGONE.TXT", "partition2/LOGTWO.TXT"}, loop.c_str()},
        {"mbr_ebrself.img", {"partition1/LOGONE.TXT"}, loop.c_str()},
        {"gpt256.img",
         {},
         "kvrecover: warning: the GPT lists 256 entries; entries past 128 were not read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        kvtest::TTempDir dir;
        const std::string image = kvtest::UnpackFixture("partitions", c.image, dir);
        ASSERT_FALSE(image.empty());
        const std::string saved = dir.file("saved");
        const TRun run = RunDriver({image, "--save", saved}, dir);
        EXPECT_NE(run.output.find(c.warning + advice), std::string::npos) << run.output;
        EXPECT_EQ(run.exitCode, c.files.empty() ? 1 : 0) << run.output;
        EXPECT_EQ(fs::exists(saved) ? FilesBelow(saved) : 0, static_cast<int64_t>(c.files.size()))
            << run.output;
        for (const std::string& file : c.files) {
            EXPECT_TRUE(fs::exists(saved + "/" + file)) << file << "\n" << run.output;
        }
    }
    // The volume past the entries read is found as a lost volume.
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackFixture("partitions", "gpt256.img", dir);
    const TRun lost = RunDriver({image, "--scan", "lostvolumes", "--fs", "fat"}, dir);
    EXPECT_NE(lost.output.find("kvrecover: lost_volume first_block=2048 last_block=4095"),
              std::string::npos)
        << lost.output;
}

// A volume whose root holds no folder recovers nothing: the run says so and
// fails; a freshly made volume's empty root is no failure.
TEST(KvRecover, AVolumeWhoseRootCannotBeReadIsNoSuccess) {
    struct Case {
        const char* image;
        const char* fileSystem;  // in the error line; none for a sound root
    };
    for (const Case& c : {Case{"badroot-ext2.img", "EXT2/3"}, Case{"badroot-ntfs.img", "NTFS"},
                          Case{"fresh-fat.img", nullptr}}) {
        SCOPED_TRACE(c.image);
        kvtest::TTempDir dir;
        const std::string image = kvtest::UnpackFixture("savetold", c.image, dir);
        ASSERT_FALSE(image.empty());
        for (const bool save : {false, true}) {
            std::vector<std::string> args{image, "--list"};
            if (save) {
                args = {image, "--save", dir.file("saved")};
            }
            const TRun run = RunDriver(args, dir);
            const std::string error = std::string("kvrecover: error: a ") +
                                      (c.fileSystem ? c.fileSystem : "") +
                                      " volume was found but its root folder cannot be read\n";
            EXPECT_EQ(run.output.find(error) != std::string::npos, c.fileSystem != nullptr)
                << run.output;
            EXPECT_EQ(run.exitCode, c.fileSystem ? 1 : 0) << run.output;
        }
    }
}

// A destination that fills up: the files that did not fit are errors of the
// run, which does not end as a success.
TEST(KvRecover, AFullDestinationEndsWithErrors) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackFixture("fat", "fat12.img", dir);
    ASSERT_FALSE(image.empty());
    int64_t larger = 0;
    for (const kvtest::TFixtureEntry& e : kvtest::FixtureFiles("fat12.img")) {
        larger += !e.folder && !e.deleted && e.size > 4096 ? 1 : 0;
    }
    ASSERT_GT(larger, 0);
    TRun run;
    {
        TFileSizeLimit limit(4096);
        run = RunDriver({image, "--fs", "fat", "--save", dir.file("saved")}, dir);
    }
    EXPECT_EQ(run.exitCode, 1) << run.output;
    // The files not written are errors of the run (counted with the fatal
    // ones, or on their own where the summary has a field for them).
    const int64_t errors = std::max<int64_t>(run.number("errors"), 0) +
                           std::max<int64_t>(run.number("save_errors"), 0);
    EXPECT_GE(errors, 1) << run.output;
}

TEST(KvRecover, RefusesArgumentsItCannotUse) {
    kvtest::TTempDir dir;
    const TRun unknown = RunDriver({"image.img", "--fs", "fat,zfs"}, dir);
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_NE(unknown.output.find("unknown file system \"zfs\""), std::string::npos);
    EXPECT_EQ(RunDriver({"image.img", "--scan", "everything"}, dir).exitCode, 2);
    EXPECT_EQ(RunDriver({}, dir).exitCode, 2);
}

namespace {

// The "key=value" fields of the first output line that starts with prefix.
std::map<std::string, std::string> FieldsOf(const std::string& output, const std::string& prefix) {
    std::map<std::string, std::string> fields;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(prefix, 0) == 0) {
            std::istringstream words(line);
            std::string word;
            while (words >> word) {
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

std::string FileMd5(const std::string& path) {
    return kvtest::Md5Hex(kvtest::ReadWholeFile(path));
}

// The first size bytes of a file or device.
std::string Md5OfPrefix(const std::string& path, size_t size) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes(size);
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    return in.gcount() == static_cast<std::streamsize>(size) ? kvtest::Md5Hex(bytes.data(), size)
                                                             : "short";
}

}  // namespace

TEST(KvRecover, HelpListsTheOptionsAndBadOptionsAreUsageErrors) {
    kvtest::TTempDir dir;
    for (const char* help : {"--help", "-h"}) {
        const TRun run = RunDriver({help}, dir);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        for (const char* option : {"--scan", "--types", "--min-size", "--max-size", "--text",
                                   "--join-video", "--make-image", "--restore-image", "--copy-to",
                                   "--refresh", "--wipe-disk", "--diagnose", "--yes"}) {
            EXPECT_NE(run.output.find(option), std::string::npos) << option;
        }
    }
    const struct {
        std::vector<std::string> arguments;
        const char* problem;
    } bad[] = {
        {{"image.img", "--frobnicate"}, "unexpected argument \"--frobnicate\""},
        {{"image.img", "--types", "image/*&"}, "bad file-type filter"},
        {{"image.img", "--min-size", "12X"}, "bad value \"12X\" for --min-size"},
        {{"image.img", "--max-size", "99999999999999999999G"}, "for --max-size"},
        {{"image.img", "--make-image", "a.img", "--scan", "lost"}, "runs on its own"},
        {{"image.img", "--refresh", "--wipe-disk"}, "one disk tool at a time"},
        {{"image.img", "--save"}, "--save needs DIR"},
    };
    for (const auto& c : bad) {
        const TRun run = RunDriver(c.arguments, dir);
        EXPECT_EQ(run.exitCode, 2) << c.problem;
        EXPECT_NE(run.output.find(c.problem), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("usage: kvrecover"), std::string::npos);
    }
    const TRun missing = RunDriver({dir.file("absent.img")}, dir);
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.output.find("does not exist"), std::string::npos) << missing.output;
    // A file that holds less than a sector is told so, with its size.
    for (const auto& [size, line] :
         {std::pair{83,
                    "small.img is shorter than one sector (83 bytes, where a sector holds "
                    "512): it holds no disk image\n"},
          std::pair{0, "small.img is empty: it holds no disk image\n"}}) {
        kvtest::WriteFile(dir.file("small.img"), std::vector<uint8_t>(size, 0xAB));
        const TRun small = RunDriver({dir.file("small.img"), "--list"}, dir);
        EXPECT_EQ(small.exitCode, 1);
        EXPECT_NE(small.output.find(line), std::string::npos) << small.output;
    }
}

// The type filter chooses what is carved; carved files are cut at the
// largest size and named as cut.
TEST(KvRecover, CarvingOptionsChooseTypesAndSizes) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackFixture("carving", "jpegs.img", dir);
    ASSERT_FALSE(image.empty());
    const int64_t sizeA = kvtest::ManifestSize("carving", "a.jpg");
    const int64_t sizeB = kvtest::ManifestSize("carving", "b.jpg");
    const int64_t smaller = std::min(sizeA, sizeB);
    ASSERT_LT(smaller, std::max(sizeA, sizeB));
    // items: saved whole; cut: saved, but named incomplete.
    const struct {
        std::vector<std::string> options;
        int64_t items;
        int64_t bytes;
        int64_t cut;
    } cases[] = {
        {{"--types", "image/jpeg"}, 2, sizeA + sizeB, 0},
        {{"--types", "image/png"}, 0, 0, 0},
        {{"--types", "!image/jpeg"}, 0, 0, 0},
        {{"--max-size", std::to_string(smaller)}, 1, 2 * smaller, 1},
    };
    int folder = 0;
    for (const auto& c : cases) {
        const std::string saved = dir.file("saved" + std::to_string(++folder));
        std::vector<std::string> arguments{image, "--scan", "lost", "--fs", "raw", "--save", saved};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        SCOPED_TRACE(c.options[0] + " " + c.options[1]);
        const TRun run = RunDriver(arguments, dir);
        // A scan that recognises nothing of the types chosen is no success.
        ASSERT_EQ(run.exitCode, c.items == 0 ? 1 : 0) << run.output;
        EXPECT_EQ(run.number("files_saved"), c.items) << run.output;
        EXPECT_EQ(run.number("bytes"), c.bytes) << run.output;
        EXPECT_EQ(run.number("incomplete"), c.cut) << run.output;
    }
}

TEST(KvRecover, MakesAnImageWithItsMd5SideFile) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackImage("fat16.img", dir);
    ASSERT_FALSE(image.empty());
    const std::string copy = dir.file("copy.img");

    const TRun made = RunDriver({image, "--make-image", copy, "--no-progress"}, dir);
    ASSERT_EQ(made.exitCode, 0) << made.output;
    EXPECT_EQ(FieldsOf(made.output, "kvrecover: tool=")["result"], "success");
    EXPECT_EQ(FileMd5(copy), FileMd5(image));
    EXPECT_NE(kvtest::ReadTextFile(dir.file("copy_info.txt")).find(FileMd5(image)),
              std::string::npos);
    // The side file's lines are the tool's report, not errors; the program
    // finds its resources (the signature file) from the build tree.
    const auto reportLine = [&made](const std::string& end) {
        std::istringstream lines(made.output);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("kvrecover: ", 0) == 0 && line.size() >= end.size() &&
                line.compare(line.size() - end.size(), end.size(), end) == 0) {
                return line;
            }
        }
        return std::string();
    };
    EXPECT_NE(reportLine("Image md5 hash: " + FileMd5(image)), "") << made.output;
    EXPECT_NE(reportLine("Unreadable sectors: 0"), "") << made.output;
    EXPECT_EQ(made.output.find("error:"), std::string::npos) << made.output;
}

// An image stopped by a full destination stays where it is, without a side
// file; the run says why (the system's own words) and what the image holds.
TEST(KvRecover, AnImageIntoAFullDestinationSaysWhyAndWhatItHolds) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackImage("fat16.img", dir);
    ASSERT_FALSE(image.empty());
    const std::string copy = dir.file("copy.img");
    TRun run;
    {
        TFileSizeLimit limit(1 << 20);
        run = RunDriver({image, "--make-image", copy, "--no-progress"}, dir);
    }
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_EQ(FieldsOf(run.output, "kvrecover: tool=")["result"], "failed") << run.output;
    EXPECT_NE(run.output.find("to image file at position 0: File too large"), std::string::npos)
        << run.output;
    ASSERT_TRUE(fs::exists(copy));
    EXPECT_EQ(fs::file_size(copy), 1u << 20);
    EXPECT_NE(run.output.find("is a partial image: it holds 1048576 of the disk's " +
                              std::to_string(fs::file_size(image)) + " bytes\n"),
              std::string::npos)
        << run.output;
    EXPECT_FALSE(fs::exists(dir.file("copy_info.txt")));
}

// The image is whole but its side file cannot be written (a folder stands
// under its name): the image fails with the system's reason, no side file
// piece is left, and the digest is still printed.
TEST(KvRecover, AnImageWhoseSideFileCannotBeWrittenFailsAndTellsItsDigest) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackImage("fat16.img", dir);
    ASSERT_FALSE(image.empty());
    const std::string copy = dir.file("copy.img");
    fs::create_directory(dir.file("copy_info.txt"));

    const TRun run = RunDriver({image, "--make-image", copy, "--no-progress"}, dir);
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_EQ(FieldsOf(run.output, "kvrecover: tool=")["result"], "failed") << run.output;
    EXPECT_NE(run.output.find("kvrecover: error: error writing image info file \"" +
                              dir.file("copy_info.txt") + "\": Is a directory"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("kvrecover: Image md5 hash: " + FileMd5(image) + "\n"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(FileMd5(copy), FileMd5(image));
    EXPECT_TRUE(fs::is_empty(dir.file("copy_info.txt")));
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".kvpart-"), std::string::npos)
            << entry.path();
    }
    EXPECT_EQ(run.output.find(" > "), std::string::npos) << run.output;
}

// The side file is written as the image is: into a piece that then takes
// its name, so a power cut never leaves it empty under its name, and a link
// standing there is replaced, never written through to a file outside.
TEST(KvRecover, AnImagesSideFileTakesItsNameWholeAndNeverWritesThroughALink) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackImage("fat16.img", dir);
    ASSERT_FALSE(image.empty());
    const std::string copy = dir.file("copy.img");
    kvtest::WriteTextFile(dir.file("users.txt"), "the user's own");
    fs::create_symlink(dir.file("users.txt"), dir.file("copy_info.txt"));

    const TRun run = RunDriver({image, "--make-image", copy, "--no-progress", "--yes"}, dir);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(kvtest::ReadTextFile(dir.file("users.txt")), "the user's own");
    ASSERT_FALSE(fs::is_symlink(dir.file("copy_info.txt")));
    EXPECT_NE(kvtest::ReadTextFile(dir.file("copy_info.txt")).find(FileMd5(image)),
              std::string::npos);
}

// The driver reads the presets file the program reads, without being told
// where it is: the generic RAID 0 preset's stripe of 128 sectors.
TEST(KvRecover, FindsTheProgramsRaidPresets) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackImage("fat16.img", dir);
    ASSERT_FALSE(image.empty());
    const std::vector<uint8_t> bytes = kvtest::ReadWholeFile(image);
    constexpr size_t kStripe = 128 * 512;
    std::vector<uint8_t> members[2];
    for (size_t at = 0; at < bytes.size(); at += kStripe) {
        std::vector<uint8_t>& member = members[(at / kStripe) % 2];
        const size_t end = std::min(at + kStripe, bytes.size());
        member.insert(member.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                      bytes.begin() + static_cast<std::ptrdiff_t>(end));
    }
    kvtest::WriteFile(dir.file("a.img"), members[0]);
    kvtest::WriteFile(dir.file("b.img"), members[1]);

    const TRun plain = RunDriver({image, "--save", dir.file("plain")}, dir);
    ASSERT_EQ(plain.exitCode, 0) << plain.output;
    const TRun joined = RunDriver({"--raid-preset", "raid0", "--raid-member", dir.file("a.img"),
                                   "--raid-member", dir.file("b.img"), "--save", dir.file("raid")},
                                  dir);
    ASSERT_EQ(joined.exitCode, 0) << joined.output;
    EXPECT_GT(plain.number("files_saved"), 0);
    EXPECT_EQ(joined.number("files_saved"), plain.number("files_saved"));
    EXPECT_EQ(joined.number("bytes"), plain.number("bytes"));
}

// A ".vmdk" medium is read as the VMware disk it is: its image is the raw
// disk qemu made it from.
TEST(KvRecover, ReadsAVmdkMediumAsTheDiskItHolds) {
    kvtest::TTempDir dir;
    const std::string vmdk = kvtest::UnpackFixture("vmdk", "sparse.vmdk", dir);
    const std::string raw = kvtest::UnpackFixture("vmdk", "raw.img", dir);
    ASSERT_FALSE(vmdk.empty());
    ASSERT_FALSE(raw.empty());
    const std::string copy = dir.file("copy.img");
    const TRun made = RunDriver({vmdk, "--make-image", copy, "--no-progress"}, dir);
    ASSERT_EQ(made.exitCode, 0) << made.output;
    EXPECT_EQ(FileMd5(copy), FileMd5(raw));
}

// A stream-optimised VMDK (compressed grains) is not read: the run names the
// kind and the conversion that makes it readable.
TEST(KvRecover, AStreamOptimizedVmdkIsNamedWithItsConversion) {
    kvtest::TTempDir dir;
    const std::string vmdk = kvtest::UnpackFixture("vmdk", "stream.vmdk", dir);
    ASSERT_FALSE(vmdk.empty());
    const TRun run = RunDriver({vmdk, "--list"}, dir);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.output, "kvrecover: " + vmdk +
                              " is a stream-optimised VMDK (its grains are compressed), a kind of "
                              "VMDK this program does not read; qemu-img convert -O raw " +
                              vmdk + " " + dir.file("stream.img") +
                              " makes a raw image of it, which it reads\n");
}

// A disk none of whose blocks can be read (a VMDK whose extent file is gone)
// was not diagnosed: the run fails and says so.
TEST(KvRecover, ADiagnosisThatReadNoBlockFails) {
    kvtest::TTempDir dir;
    const std::string text =
        "# Disk DescriptorFile\nversion=1\ncreateType=\"monolithicSparse\"\n"
        "RW 2048 SPARSE \"gone.vmdk\"\n";
    kvtest::WriteFile(dir.file("lost.vmdk"), std::vector<uint8_t>(text.begin(), text.end()));
    const TRun run = RunDriver({dir.file("lost.vmdk"), "--diagnose", "--no-progress"}, dir);
    EXPECT_EQ(run.exitCode, 1) << run.output;
    auto counts = FieldsOf(run.output, "kvrecover: tool=diagnose");
    EXPECT_EQ(counts["result"], "failed") << run.output;
    EXPECT_EQ(counts["bad"], "2048") << run.output;
    EXPECT_NE(
        run.output.find("kvrecover: error: no block of VMDK file (lost.vmdk) could be read\n"),
        std::string::npos)
        << run.output;
}

namespace {

// The diagnostics' counts of every kind, which together are the disk's
// blocks: each block is counted once.
int64_t SumOfKinds(std::map<std::string, std::string>& counts) {
    int64_t sum = 0;
    for (const char* kind : {"used", "free", "metadata", "bad", "unknown", "partition_table"}) {
        sum += std::stoll(counts[kind]);
    }
    return sum;
}

}  // namespace

// A disk without a partition table that is one volume: its blocks are the
// volume's, as a partition's would be. Its boot sector (ending with the
// table signature on FAT and NTFS) is no partition table, and the readers
// tried before the right one are no errors.
TEST(KvRecover, DiagnosesABareVolume) {
    struct Case {
        const char* folder;
        const char* image;
    };
    for (const Case c : {Case{"ext2", "ext2-1k.img"}, Case{"ntfs", "basic.img"},
                         Case{"exfat", "exfat.img"}, Case{"", "fat16.img"}}) {
        SCOPED_TRACE(c.image);
        kvtest::TTempDir dir;
        // The NTFS fixtures' MANIFEST lists their files, not their sizes.
        const std::string image =
            *c.folder == 0 ? kvtest::UnpackImage(c.image, dir) : dir.file(c.image);
        ASSERT_TRUE(
            *c.folder == 0 ||
            kvtest::UnpackXz(kvtest::FixturePath(c.folder, std::string(c.image) + ".xz"), image));
        const TRun diagnosed = RunDriver({image, "--diagnose", "--no-progress"}, dir);
        ASSERT_EQ(diagnosed.exitCode, 0) << diagnosed.output;
        auto counts = FieldsOf(diagnosed.output, "kvrecover: tool=diagnose");
        ASSERT_EQ(counts["result"], "success") << diagnosed.output;
        EXPECT_GT(std::stoll(counts["used"]), 0) << diagnosed.output;
        EXPECT_GT(std::stoll(counts["free"]), 0) << diagnosed.output;
        EXPECT_EQ(std::stoll(counts["unknown"]), 0) << diagnosed.output;
        EXPECT_EQ(std::stoll(counts["partition_table"]), 0) << diagnosed.output;
        EXPECT_EQ(SumOfKinds(counts), std::stoll(counts["blocks"])) << diagnosed.output;
        EXPECT_EQ(diagnosed.output.find("error:"), std::string::npos) << diagnosed.output;
    }
}

// Every block of a partitioned image is classified once; the FAT partition's
// blocks are used, free or metadata.
TEST(KvRecover, DiagnosesAPartitionedImage) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackFixture("wizard", "disk.img", dir);
    ASSERT_FALSE(image.empty());
    const TRun diagnosed = RunDriver({image, "--diagnose", "--no-progress"}, dir);
    ASSERT_EQ(diagnosed.exitCode, 0) << diagnosed.output;
    auto counts = FieldsOf(diagnosed.output, "kvrecover: tool=diagnose");
    ASSERT_EQ(counts["result"], "success") << diagnosed.output;
    EXPECT_GT(std::stoll(counts["partition_table"]), 0);
    EXPECT_GT(std::stoll(counts["metadata"]), 0);
    EXPECT_EQ(SumOfKinds(counts), std::stoll(counts["blocks"])) << diagnosed.output;
    EXPECT_GT(std::stoll(counts["used"]), 0);
    EXPECT_GT(std::stoll(counts["free"]), 0);
    EXPECT_EQ(std::stoll(counts["bad"]), 0);
}

// A disk of ten partitions, as an image and as a loop device the system
// lists without partitions: the run tells the table and each partition with
// what it holds, and a partition without a volume it reads is a note, no
// error.
TEST(KvRecover, DiagnosesADiskOfTenPartitionsAndTellsWhatEachHolds) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackFixture("manyparts", "ten.img", dir);
    ASSERT_FALSE(image.empty());
    kvtest::TLoopDevice loop(image, dir);
    const std::string holds[] = {"FAT", "none", "FAT", "FAT",  "none",
                                 "FAT", "none", "FAT", "none", "FAT"};
    for (const std::string& medium : {image, loop.device}) {
        if (medium.empty()) {
            continue;  // no loop device here
        }
        SCOPED_TRACE(medium);
        const TRun run = RunDriver({medium, "--diagnose", "--no-progress"}, dir);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(FieldsOf(run.output, "kvrecover: tool=diagnose")["partition_table"], "8")
            << run.output;
        EXPECT_EQ(run.output.find("error"), std::string::npos) << run.output;
        for (int n = 1; n <= 10; ++n) {
            const auto fields =
                FieldsOf(run.output, "kvrecover: partition n=" + std::to_string(n) + " ");
            EXPECT_EQ(fields.count("fs") ? fields.at("fs") : "", holds[n - 1]) << n;
        }
        EXPECT_NE(run.output.find("kvrecover: note: partition 2 (Linux_Data): no file system this "
                                  "program reads was found; its blocks are counted unknown (it "
                                  "is an ext4 volume that uses extents and 64-bit block "
                                  "numbers)\n"),
                  std::string::npos)
            << run.output;
    }
}

// A FAT32 volume whose sectors-per-FAT field (with its sector count, as in
// a volume cut short) states tables far larger than the medium: it is named
// and not used, so the run takes the medium's time, not the stated
// tables', and counts no block beyond the medium's.
TEST(KvRecover, ADiagnosisDoesNotUseAFatStatedPastTheMediumEnd) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackFixture("engine", "fat32.img", dir);
    ASSERT_FALSE(image.empty());
    {
        std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
        for (const std::streamoff sector : {0, 6}) {  // the boot sector and its backup
            const uint8_t total[4] = {0xFF, 0xFF, 0xFF, 0xFF};
            const uint8_t fatSectors[4] = {0x00, 0x00, 0x10, 0x00};  // 2^20
            file.seekp(sector * 512 + 32);
            file.write(reinterpret_cast<const char*>(total), 4);
            file.write(reinterpret_cast<const char*>(fatSectors), 4);
        }
    }
    const TRun run = RunDriver({image, "--diagnose", "--no-progress"}, dir);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    auto counts = FieldsOf(run.output, "kvrecover: tool=diagnose");
    EXPECT_EQ(counts["result"], "success") << run.output;
    EXPECT_EQ(counts["metadata"], "0") << run.output;
    EXPECT_EQ(counts["unknown"], counts["blocks"]) << run.output;
    EXPECT_EQ(SumOfKinds(counts), std::stoll(counts["blocks"])) << run.output;
    EXPECT_NE(run.output.find("kvrecover: warning: Image file (fat32.img): a FAT volume lies here, "
                              "but its stated FAT (1048576 sectors, 2 copies) runs past the "
                              "medium's end"),
              std::string::npos)
        << run.output;
}

TEST(KvRecover, ToolsThatWriteNeedConfirmationAndABlockDevice) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackImage("fat16.img", dir);
    ASSERT_FALSE(image.empty());
    const std::string before = FileMd5(image);
    const TRun unconfirmed = RunDriver({image, "--wipe-disk"}, dir);
    EXPECT_EQ(unconfirmed.exitCode, 1);
    EXPECT_NE(unconfirmed.output.find("add --yes to confirm"), std::string::npos);
    const TRun onImage = RunDriver({image, "--wipe-disk", "--yes"}, dir);
    EXPECT_EQ(onImage.exitCode, 1);
    EXPECT_NE(onImage.output.find("is not a block device"), std::string::npos) << onImage.output;
    EXPECT_EQ(FileMd5(image), before);
}

// Restore, copy, refresh and wipe on a loop device, as on a disk.
TEST(KvRecover, RestoresCopiesRefreshesAndWipesABlockDevice) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackImage("fat16.img", dir);
    ASSERT_FALSE(image.empty());
    const size_t size = static_cast<size_t>(fs::file_size(image));
    const std::string backing = dir.file("backing.bin");
    {
        std::ofstream out(backing, std::ios::binary);
        out.seekp(static_cast<std::streamoff>(size + 1024 * 1024 - 1));
        out.put('\0');
    }
    kvtest::TLoopDevice loop(backing, dir);
    if (loop.device.empty()) {
        GTEST_SKIP() << "no loop device can be attached here (needs root and the loop driver)";
    }
    const std::string digest = FileMd5(image);

    const TRun restored =
        RunDriver({loop.device, "--restore-image", image, "--yes", "--no-progress"}, dir);
    ASSERT_EQ(restored.exitCode, 0) << restored.output;
    EXPECT_EQ(Md5OfPrefix(loop.device, size), digest);

    const TRun refreshed = RunDriver({loop.device, "--refresh", "--yes", "--no-progress"}, dir);
    ASSERT_EQ(refreshed.exitCode, 0) << refreshed.output;
    EXPECT_EQ(Md5OfPrefix(loop.device, size), digest);

    const TRun wiped = RunDriver({loop.device, "--wipe-disk", "--yes", "--no-progress"}, dir);
    ASSERT_EQ(wiped.exitCode, 0) << wiped.output;
    EXPECT_EQ(Md5OfPrefix(loop.device, size), kvtest::Md5Hex(std::vector<uint8_t>(size, 0)));

    const TRun copied = RunDriver({image, "--copy-to", loop.device, "--yes", "--no-progress"}, dir);
    ASSERT_EQ(copied.exitCode, 0) << copied.output;
    EXPECT_EQ(Md5OfPrefix(loop.device, size), digest);
    EXPECT_EQ(FileMd5(image), digest);
}

// A copy or restore whose target is its own source is refused before a
// byte is written: the same device, or a loop device over the image file
// (from its start, or from further in, so that the image does not fit: the
// refusal is no restore that wrote what fitted). The result line counts no
// work that was not done.
TEST(KvRecover, ACopyOrRestoreOntoItsOwnSourceIsRefused) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackImage("fat16.img", dir);
    ASSERT_FALSE(image.empty());
    kvtest::TLoopDevice loop(image, dir);
    kvtest::TLoopDevice inside(image, dir, {"-o", "1048576"});
    if (loop.device.empty() || inside.device.empty()) {
        GTEST_SKIP() << "no loop device can be attached here (needs root and the loop driver)";
    }
    const struct {
        std::vector<std::string> arguments;
        const char* reason;
    } cases[] = {
        {{image, "--copy-to", loop.device}, "the destination is the source disk or shares its"},
        {{loop.device, "--copy-to", loop.device}, "the destination is the source disk or shares"},
        {{loop.device, "--restore-image", image}, "the disk is that image file or holds it"},
        {{inside.device, "--restore-image", image}, "the disk is that image file or holds it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments[1]);
        struct stat before {};
        ASSERT_EQ(::stat(image.c_str(), &before), 0);
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.end(), {"--yes", "--no-progress"});
        const TRun run = RunDriver(arguments, dir);
        EXPECT_EQ(run.exitCode, 1) << run.output;
        EXPECT_NE(run.output.find(c.reason), std::string::npos) << run.output;
        auto result = FieldsOf(run.output, "kvrecover: tool=");
        EXPECT_EQ(result["result"], "failed") << run.output;
        EXPECT_EQ(result.count("bytes"), 0u) << run.output;
        EXPECT_EQ(run.output.find("did not fit"), std::string::npos) << run.output;
        // Not written, not even with its own bytes.
        struct stat after {};
        ASSERT_EQ(::stat(image.c_str(), &after), 0);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
}

// An image larger than the disk: the line says how much was written and
// how much did not fit, and the run fails; the disk holds the beginning. A
// copy onto that disk is refused as too small.
TEST(KvRecover, RestoreOfAnImageLargerThanTheDiskSaysWhatDidNotFit) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackImage("fat16.img", dir);
    ASSERT_FALSE(image.empty());
    const auto size = static_cast<int64_t>(fs::file_size(image));
    const int64_t diskSize = size / 2 / 512 * 512;
    const std::string backing = dir.file("backing.bin");
    std::ofstream(backing, std::ios::binary).close();
    fs::resize_file(fs::path(backing), static_cast<uintmax_t>(diskSize));
    kvtest::TLoopDevice loop(backing, dir);
    if (loop.device.empty()) {
        GTEST_SKIP() << "no loop device can be attached here (needs root and the loop driver)";
    }
    const TRun run =
        RunDriver({loop.device, "--restore-image", image, "--yes", "--no-progress"}, dir);
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("result=incomplete"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(" written_bytes=" + std::to_string(diskSize) + " "),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find(" not_fitted_bytes=" + std::to_string(size - diskSize) + " "),
              std::string::npos)
        << run.output;
    // Told once, as the disk's end, not as write errors.
    const size_t told = run.output.find("did not fit");
    EXPECT_NE(told, std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("did not fit", told + 1), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("error:"), std::string::npos) << run.output;
    EXPECT_EQ(Md5OfPrefix(loop.device, static_cast<size_t>(diskSize)),
              Md5OfPrefix(image, static_cast<size_t>(diskSize)));

    // A copy onto it is refused, and says which disk is too small.
    const TRun copied = RunDriver({image, "--copy-to", loop.device, "--yes", "--no-progress"}, dir);
    EXPECT_EQ(copied.exitCode, 1) << copied.output;
    EXPECT_NE(
        copied.output.find("the disk to copy onto is too small: it holds " +
                           std::to_string(diskSize) + " bytes, the source " + std::to_string(size)),
        std::string::npos)
        << copied.output;
}

// A target that takes no writes is refused before the first block, once,
// with the system's reason in plain words and no class of the program in
// front: a device attached read-only, and one another program holds open
// exclusively. Nothing on it changes.
TEST(KvRecover, ATargetThatCannotBeWrittenIsRefusedOnceInPlainWords) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackImage("fat16.img", dir);
    ASSERT_FALSE(image.empty());
    const std::string backing = dir.file("target.bin");
    std::ofstream(backing, std::ios::binary).close();
    fs::resize_file(backing, fs::file_size(image));
    const std::string digest = FileMd5(backing);
    kvtest::TLoopDevice readOnly(backing, dir, {"-r"});
    kvtest::TLoopDevice held(backing, dir);
    if (readOnly.device.empty() || held.device.empty()) {
        GTEST_SKIP() << "no loop device can be attached here (needs root and the loop driver)";
    }
    const int holder = ::open(held.device.c_str(), O_RDONLY | O_EXCL);
    ASSERT_GE(holder, 0);
    const struct {
        std::vector<std::string> arguments;
        std::string said;
    } cases[] = {
        {{image, "--copy-to", readOnly.device},
         "kvrecover: cannot write to " + readOnly.device + ": it is read-only"},
        {{readOnly.device, "--restore-image", image},
         "kvrecover: cannot write to " + readOnly.device + ": it is read-only"},
        {{image, "--copy-to", held.device},
         "kvrecover: cannot write to " + held.device +
             ": it is in use: another program holds it open (Device or resource busy)"},
        {{held.device, "--restore-image", image}, "another program holds it open"},
        {{held.device, "--wipe-disk"}, "another program holds it open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1]);
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.end(), {"--yes", "--no-progress"});
        const TRun run = RunDriver(arguments, dir);
        EXPECT_EQ(run.exitCode, 1) << run.output;
        EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
        const size_t said = run.output.find("cannot write to");
        EXPECT_EQ(run.output.find("cannot write to", said + 1), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("error"), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find(" > "), std::string::npos) << run.output;
        auto result = FieldsOf(run.output, "kvrecover: tool=");
        EXPECT_EQ(result["result"], "failed") << run.output;
        EXPECT_EQ(result.count("bytes"), 0u) << run.output;
    }
    ::close(holder);
    EXPECT_EQ(FileMd5(backing), digest);
}

// A save that a full destination stopped ends with a failure, whatever the
// engine counted as errors.
TEST(KvRecover, ASaveThatCouldNotWriteEveryFileFails) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackImage("fat16.img", dir);
    ASSERT_FALSE(image.empty());
    const std::string small = dir.file("small");
    fs::create_directory(small);
    std::string output;
    if (::geteuid() != 0 ||
        kvtest::RunToolOutput("mount", {"-t", "tmpfs", "-o", "size=64k", "tmpfs", small},
                              dir.file("mount.out"), output) != 0) {
        GTEST_SKIP() << "no small file system can be mounted here (needs root)";
    }
    const TRun run = RunDriver({image, "--save", small + "/saved"}, dir);
    kvtest::RunToolOutput("umount", {small}, dir.file("mount.out"), output);
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_LT(run.number("files_saved"), run.number("items")) << run.output;
    EXPECT_NE(run.output.find("files were not saved"), std::string::npos) << run.output;
}

// ---- Files the save tells of by name -------------------------------------------------

namespace {

// The files a run named on standard error: path in the destination ->
// "incomplete" or "not saved".
std::map<std::string, std::string> ToldFiles(const TRun& run) {
    std::map<std::string, std::string> told;
    std::istringstream lines(run.output);
    std::string line;
    for (const char* kind : {"incomplete", "not saved"}) {
        lines.clear();
        lines.seekg(0);
        const std::string head = std::string("kvrecover: ") + kind + ": ";
        while (std::getline(lines, line)) {
            if (line.rfind(head, 0) != 0) {
                continue;
            }
            // "PATH: reason"; the reason has words, the path no ": ".
            const size_t end = line.find(": ", head.size());
            EXPECT_NE(end, std::string::npos) << line;
            EXPECT_GT(line.size(), end + 2) << line;
            told[line.substr(head.size(), end - head.size())] = kind;
        }
    }
    return told;
}

// A file of a fixture's ".files" list, where a run saved it.
struct TSavedFile {
    std::string state;  // live or deleted
    std::string md5;
    std::string saved;  // its path below the destination; empty when absent
};

// The fixture's files and where they landed below folder: found by path,
// a deleted FAT file's first letter being free.
std::vector<TSavedFile> SavedFiles(const std::string& fixture, const std::string& list,
                                   const std::string& folder) {
    std::vector<std::string> present;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            present.push_back(entry.path().string());
        }
    }
    std::vector<TSavedFile> files;
    for (const std::vector<std::string>& row : kvtest::FixtureRows(fixture, list, 4)) {
        TSavedFile file{row[0], row[2], ""};
        const std::string& path = row[3];
        // A deleted FAT entry has lost the first letter of its name.
        const size_t slash = path.rfind('/');
        const size_t free = file.state == "deleted" ? (slash == std::string::npos ? 0 : slash + 1)
                                                    : std::string::npos;
        for (const std::string& candidate : present) {
            if (candidate.size() <= path.size() ||
                candidate[candidate.size() - path.size() - 1] != '/') {
                continue;
            }
            std::string tail = candidate.substr(candidate.size() - path.size());
            if (free != std::string::npos) {
                tail[free] = path[free];
            }
            if (tail == path) {
                file.saved = candidate;
            }
        }
        files.push_back(file);
    }
    return files;
}

}  // namespace

// A save on an image cut short, one of whose files also has its chain cut:
// each file not saved whole is named with its reason, the one kept in part
// counts as incomplete, and the counts say what the destination holds.
TEST(KvRecover, NamesEachFileNotSavedWholeAndCountsWhatTheDestinationHolds) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackFixture("savetold", "damaged16.img", dir);
    ASSERT_FALSE(image.empty());
    const std::string saved = dir.file("saved");
    const TRun run = RunDriver({image, "--fs", "fat", "--save", saved}, dir);
    EXPECT_EQ(run.exitCode, 1) << run.output;

    const std::map<std::string, std::string> told = ToldFiles(run);
    int64_t bytes = 0;
    for (const TSavedFile& file : SavedFiles("savetold", "damaged16.img.files", saved)) {
        SCOPED_TRACE(file.md5);
        if (file.saved.empty()) {
            EXPECT_EQ(std::count_if(told.begin(), told.end(),
                                    [](const auto& t) { return t.second == "not saved"; }),
                      1)
                << run.output;
            continue;
        }
        bytes += static_cast<int64_t>(fs::file_size(file.saved));
        const bool exact = kvtest::Md5Hex(kvtest::ReadWholeFile(file.saved)) == file.md5;
        const auto it = told.find(file.saved);
        EXPECT_EQ(it == told.end() ? "" : it->second, exact ? "" : "incomplete") << file.saved;
    }
    EXPECT_EQ(run.number("files_saved"), 1) << run.output;
    EXPECT_EQ(run.number("incomplete"), 2) << run.output;
    EXPECT_EQ(FilesBelow(saved), run.number("files_saved") + run.number("incomplete"));
    EXPECT_EQ(run.number("bytes"), bytes) << run.output;
    EXPECT_NE(run.output.find("incomplete: " + saved + "/CUT.BIN: size cut"), std::string::npos)
        << run.output;
    // What lies on the image of it is kept and named, with where the rest is.
    EXPECT_NE(run.output.find("incomplete: " + saved +
                              "/TAIL.BIN: only 4999680 of 6000000 bytes could be read: the rest "
                              "of its data lies past the end of the medium"),
              std::string::npos)
        << run.output;
    // Wholly past the end: named for where its data lies, not as a read that
    // failed.
    EXPECT_NE(run.output.find("not saved: " + saved +
                              "/GONE.BIN: its data lies past the end of the medium"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("1 of 4 files were not saved"), std::string::npos) << run.output;
}

// Deleted files whose clusters new files took are saved as the reading rules
// find them, and each whose bytes are not its own is named as incomplete;
// those left alone are saved exact and not named.
TEST(KvRecover, NamesEachDeletedFileReadFromClustersALiveFileHolds) {
    struct TCase {
        const char* image;
        const char* fileSystem;
    } cases[] = {{"reuse16.img", "fat"}, {"reuseexfat.img", "exfat"}, {"reusentfs.img", "ntfs"}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.image);
        kvtest::TTempDir dir;
        const std::string image = kvtest::UnpackFixture("savetold", c.image, dir);
        ASSERT_FALSE(image.empty());
        const std::string saved = dir.file("saved");
        const TRun run =
            RunDriver({image, "--scan", "deleted", "--fs", c.fileSystem, "--save", saved}, dir);
        const std::map<std::string, std::string> told = ToldFiles(run);
        int exact = 0;
        int other = 0;
        for (const TSavedFile& file :
             SavedFiles("savetold", std::string(c.image) + ".files", saved)) {
            // NTFS: a record that a new file took is no deleted file any more.
            if (file.state != "deleted" || file.saved.empty()) {
                continue;
            }
            const bool same = kvtest::Md5Hex(kvtest::ReadWholeFile(file.saved)) == file.md5;
            (same ? exact : other) += 1;
            const auto it = told.find(file.saved);
            EXPECT_EQ(it == told.end() ? "" : it->second, same ? "" : "incomplete") << file.saved;
        }
        // The fixture has both kinds.
        EXPECT_GT(exact, 0);
        EXPECT_GT(other, 0);
        EXPECT_EQ(run.number("incomplete"), other) << run.output;
        // Every file was kept: the run is no failure, but says which.
        EXPECT_EQ(run.exitCode, 0) << run.output;
    }
}

// An HFS+ resource fork is written beside its file and counted as such.
TEST(KvRecover, CountsTheSideFilesOfResourceForks) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackFixture("hfsplus", "extents.img", dir);
    ASSERT_FALSE(image.empty());
    const std::string saved = dir.file("saved");
    const TRun run = RunDriver({image, "--fs", "hfs", "--save", saved}, dir);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.number("side_files"), 1) << run.output;
    EXPECT_TRUE(fs::exists(saved + "/._rsrc.txt"));
    EXPECT_EQ(FilesBelow(saved), run.number("files_saved") + run.number("side_files"));
}

// A medium of a kind the program does not read is named, with what to do
// instead, by the save and by the deleted-files scan: ext4 with extents, a
// LUKS volume in a disk's partition, and a .dmg image (whose size, as real
// ones have, is not a whole number of sectors).
TEST(KvRecover, AVolumeOfAKindNotReadIsNamedByTheSaveAndTheDeletedFilesScan) {
    kvtest::TTempDir dir;
    const struct {
        const char* folder;
        const char* image;
        const char* line;
    } cases[] = {
        {"ext2", "ext4.img",
         "kvrecover: no file system recognised on Image file (ext4.img): it is an ext4 volume "
         "that uses extents and 64-bit block numbers, which this program does not read; its "
         "files can still be found by their content (--scan lost)\n"},
        {"foreign", "luks-part.img",
         "kvrecover: no file system recognised on partition 1 (Linux_Data): it is a LUKS encrypted "
         "volume, which this program does not read; its contents are encrypted: open it with "
         "cryptsetup open and recover from the device that gives\n"},
        {"foreign", "udif.dmg",
         "kvrecover: no file system recognised on Image file (udif.dmg): it is a UDIF disk "
         "image (.dmg), which this program does not read; qemu-img convert -O raw makes a raw "
         "image of it, which this program reads\n"},
    };
    for (const auto& c : cases) {
        const std::string image = kvtest::UnpackFixture(c.folder, c.image, dir);
        ASSERT_FALSE(image.empty());
        for (const bool scan : {false, true}) {
            SCOPED_TRACE(std::string(c.image) + (scan ? ", deleted-files scan" : ", save"));
            std::vector<std::string> args{image, "--save",
                                          dir.file(std::string(c.image) + (scan ? ".s" : ".v"))};
            if (scan) {
                args.insert(args.end(), {"--scan", "deleted"});
            }
            const TRun run = RunDriver(args, dir);
            EXPECT_EQ(run.exitCode, 1) << run.output;
            EXPECT_NE(run.output.find(c.line), std::string::npos) << run.output;
        }
    }
}

// A FAT boot sector in front of random bytes mounts as an empty volume: the
// run tells that its tables do not look like a FAT's and, nothing found,
// fails.
TEST(KvRecover, AFatWhoseTablesLookLikeNoFatIsToldAndNothingFoundFails) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackImage("fat16.img", dir);
    ASSERT_FALSE(image.empty());
    {
        std::vector<uint8_t> bytes = kvtest::ReadWholeFile(image);
        std::mt19937 generator(90);
        for (size_t i = 512; i < bytes.size(); ++i) {
            bytes[i] = static_cast<uint8_t>(generator());
        }
        std::ofstream out(image, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(out.good());
    }
    const TRun run = RunDriver({image, "--save", dir.file("saved")}, dir);
    EXPECT_NE(run.output.find("kvrecover: warning: the FAT volume's tables do not look like a "
                              "FAT: the volume may be damaged or read at the wrong place\n"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.number("items"), 0) << run.output;
    EXPECT_EQ(run.exitCode, 1) << run.output;
}

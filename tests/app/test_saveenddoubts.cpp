// The end message of a save names every file the save has a doubt about,
// with its reason, whatever kind of doubt it is: sectors that could not be
// read, a broken or looping FAT chain, a carved file cut before its end, a
// RAID set whose parity does not hold or with a member that does not belong.
// What the readers told of the volume (an HFS+ catalog read along its
// leaves) is said there too. Each save is the user's: the medium chosen in
// the wizard, explored or scanned, its whole result saved with Save.
#include <QCheckBox>
#include <QTest>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "app/resulttree.h"
#include "app/wizardtest.h"
#include "disks/diskmanager.h"
#include "disks/imagedisk.h"
#include "disks/raiddisk.h"
#include "disks/raidmembers.h"
#include "disks/support_disks.h"
#include "engine/recovery.h"
#include "engine/volumes.h"
#include "foundation/format.h"
#include "support/items.h"

namespace kv::test::test_saveenddoubts {
namespace {

namespace fs = std::filesystem;

using TBytes = std::vector<uint8_t>;

// The reason an end message gives for the file whose path ends in path
// ("" when it names no such file): the message lists each file on a line of
// its own, "    <destination path>: <reason>".
std::string reasonGiven(const std::string& message, const std::string& path) {
    std::istringstream lines(message);
    const std::string tail = "/" + path + ": ";
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(tail);
        if (line.rfind("    ", 0) == 0 && at != std::string::npos) {
            return line.substr(at + tail.size());
        }
    }
    return "";
}

// Relative path -> content of every file below the folder.
std::map<std::string, TBytes> filesBelow(const std::string& folder) {
    std::map<std::string, TBytes> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            files[fs::relative(entry.path(), folder).string()] =
                kvtest::ReadWholeFile(entry.path().string());
        }
    }
    return files;
}

class SaveEndDoubts : public WizardTest {
protected:
    // Opens a fresh window, lets list put the medium where the window lists
    // it (it names the medium's row), goes through the wizard with the
    // scenario and saves the whole result into folder: the messages the
    // save ended with.
    std::vector<std::string> saveAll(const std::function<std::string()>& list, int scenario,
                                     const std::string& folder) {
        openWindow();
        const std::string row = list();
        pressContinue();
        pressContinue();
        EXPECT_EQ(page(), w().wizard().TabSheetWizardSelectVolume());
        clickRow(volumeRow(row));
        pressContinue();
        EXPECT_EQ(page(), w().wizard().TabSheetWizardScenario());
        clickChoice(w().scenarios().scenarioChooser(), scenario);
        // The search by signatures, which finds the carved files.
        QCheckBox* signatures = w().scenarios().CheckBoxScenarioRAW();
        if (scenario == scanLostFiles && !signatures->isChecked()) {
            QTest::mouseClick(signatures, Qt::LeftButton, Qt::NoModifier,
                              QPoint(8, signatures->height() / 2));
        }
        pressContinue();
        if (page() == w().wizard().TabSheetWizardCheck()) {
            pressContinue();
        }
        EXPECT_EQ(page(), w().wizard().TabSheetWizardRecover());

        // The whole result: its top node chosen in the tree.
        TResultViews& views = w().resultViews();
        TResultTreeNode* top = views.resultTree()->model()->getFirstTopNode();
        EXPECT_NE(top, nullptr);
        if (top == nullptr) {
            return {};
        }
        views.resultTree()->selectNode(top);
        views.resultTreeChange(top);
        w().activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&w()));
        views.resultTree()->setFocus();
        QCoreApplication::processEvents();
        w().UpdateActionStatus();
        fs::create_directories(folder);
        w().saveDestination().saveDialogHook =
            [folder](const TSaveDestination::TSaveDialogRequest&) {
                return std::optional<std::string>(folder);
            };
        questions_.clear();
        w().saveDestination().ActionSave()->trigger();
        QCoreApplication::processEvents();
        std::vector<std::string> texts;
        for (const TQuestion& q : questions_) {
            texts.push_back(q.text);
        }
        return texts;
    }

    // Lists an image file as the user's refresh of the list finds it.
    std::string listImage(const std::string& folder, const std::string& name) {
        const std::string target = images() + "/" + name;
        EXPECT_TRUE(kvtest::UnpackXz(kvtest::FixturePath(folder, name + ".xz"), target)) << name;
        w().mediaSelection().refreshdiskTreeSelVol();
        return name;
    }
    // Lists a disk the test made, as the window lists one it was given.
    std::string listDisk(std::unique_ptr<TDisk> disk) {
        const std::string name = disk->getName();
        w().mediaSelection().noteAddedDisk(disk.get());
        EXPECT_TRUE(w().disks()->addDisk(disk));
        w().mediaSelection().updateDiskTreeSelVol();
        return name;
    }

    // Lists the RAID set of the listed image files, with the members that
    // may not belong doubted as the RAID window's OK does.
    std::string listRAID(const TRAIDParameters& layout, const std::vector<std::string>& members) {
        w().mediaSelection().refreshdiskTreeSelVol();
        auto raid = std::make_unique<TRAIDDisk>("md");
        raid->setParameters(layout);
        for (size_t i = 0; i < members.size(); ++i) {
            for (int d = 0; d < w().disks()->getDiskCount(); ++d) {
                TDisk* disk = w().disks()->getDisk(d);
                if (disk->getName() == "Image file (" + members[i] + ")") {
                    raid->setMember(static_cast<int>(i), disk);
                }
            }
        }
        std::vector<int> doubted;
        for (const TRAIDMemberIssue& issue : CheckRAIDMemberContents(*raid)) {
            for (const int member : issue.doubtedMembers()) {
                doubted.push_back(member);
            }
        }
        raid->setDoubtedMembers(doubted);
        const std::string name = raid->getName();
        w().mediaSelection().noteAddedDisk(raid.get());
        w().disks()->addRAIDDisk(std::move(raid), true);
        w().mediaSelection().updateDiskTreeSelVol();
        return name;
    }

    kvtest::TTempDir out_;
};

// The bytes of a file of a FAT image, read through the engine.
TBytes fileOf(const std::string& image, const std::string& path) {
    TImageDisk disk(image);
    TRecovery engine;
    TBytes bytes;
    if (engine.setDisk(&disk)) {
        engine.openDiskAsVolume(true);
        TVolumeItem* item = kvtest::FindItem(engine.getRootItem(), path);
        if (item != nullptr) {
            kvtest::ReadAll(item, bytes);
        }
        engine.setDisk(nullptr);
    }
    return bytes;
}

// An MP3 stream that fills the disk to its last byte: its last frame is cut.
TBytes mp3ToTheDisksEnd(size_t diskBytes) {
    // MPEG-1 Layer III, 128 kbit/s, 48000 Hz: frames of 384 bytes.
    TBytes frame = {0xFF, 0xFB, 0x94, 0x44};
    frame.resize(384, 0x55);
    TBytes stream;
    while (stream.size() < diskBytes) {
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    stream.resize(diskBytes);
    return stream;
}

TEST_F(SaveEndDoubts, EachDoubtfulFileIsNamedWithItsReason) {
    const auto chains = kvtest::FixtureKeyValues("fat", "chains.img.info");
    struct TKind {
        const char* name;
        std::function<std::string()> list;
        int scenario;
        // Files by the end of their path, with the reason the message gives.
        std::vector<std::pair<std::string, std::string>> named;
        std::string notice;  // a line the message carries besides
        // The medium reads well: neither the message nor its error count
        // blames it.
        bool healthy;
    };
    const std::vector<TKind> kinds = {
        {"unreadable sectors",
         [this] {
             // The card's MIDDLE.BIN with its bytes 1024-2047 on two sectors
             // that fail, found by their content.
             const std::string image = kvtest::UnpackFixture("fat", "fat16.img", out_);
             const TBytes bytes = kvtest::ReadWholeFile(image);
             const TBytes file = fileOf(image, "MIDDLE.BIN");
             auto disk = std::make_unique<kvtest::TMemDisk>(bytes.size() / 512);
             disk->data = bytes;
             disk->setName("Failing card");
             for (size_t at = 0; file.size() >= 2048 && at + 1024 <= bytes.size(); at += 512) {
                 if (std::equal(file.begin() + 1024, file.begin() + 2048, bytes.begin() + at)) {
                     disk->failing = {at / 512, at / 512 + 1};
                 }
             }
             EXPECT_EQ(disk->failing.size(), 2u);
             return listDisk(std::move(disk));
         },
         scanBrowse,
         {{"MIDDLE.BIN", "2 sectors could not be read: bytes 1024-2047 are zeros"}},
         "",
         false},
        {"FAT chains",
         [this] { return listImage("fat", "chains.img"); },
         scanBrowse,
         {{"LOOP.BIN", "its cluster chain loops at cluster " + chains.at("loop_at")},
          {"A.BIN", "shares cluster " + chains.at("shared") + " with /B.BIN"},
          {"B.BIN", "shares cluster " + chains.at("shared") + " with /A.BIN"},
          {"FREE.BIN", "its chain breaks at cluster " + chains.at("free_at") +
                           "; the rest is guessed as contiguous"},
          {"BAD.BIN", "its chain breaks at cluster " + chains.at("bad_at") +
                          "; the rest is guessed as contiguous"},
          {"END.BIN", "its chain breaks at cluster " + chains.at("end_at")}},
         "",
         true},
        {"carved file cut by the disk's end",
         [this] {
             kvtest::WriteFile(images() + "/cut.img", mp3ToTheDisksEnd(256 * 1024));
             w().mediaSelection().refreshdiskTreeSelVol();
             return std::string("cut.img");
         },
         scanLostFiles,
         {{"0.mp3", "its last frame runs past the disk's end"}},
         "",
         true},
        {"HFS+ catalog index that loops",
         [this] { return listImage("hfsplus", "indexloop.img"); },
         scanBrowse,
         {},
         "The file system was not read as it should be:\n    Warning: the catalog's index loops "
         "at node 1; its leaves were read in order",
         true},
    };
    for (const TKind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const std::vector<std::string> messages =
            saveAll(kind.list, kind.scenario, out_.file(kind.name));
        ASSERT_EQ(messages.size(), 1u) << testing::PrintToString(messages);
        const std::string& message = messages[0];
        for (const auto& [path, reason] : kind.named) {
            // A file read in part says first how much of it could be read.
            const std::string given = reasonGiven(message, path);
            EXPECT_TRUE(given.size() >= reason.size() &&
                        given.compare(given.size() - reason.size(), reason.size(), reason) == 0)
                << path << "\n"
                << message;
        }
        if (!kind.notice.empty()) {
            EXPECT_NE(message.find(kind.notice), std::string::npos) << message;
        }
        if (kind.healthy) {
            EXPECT_EQ(w().recovery->getDisk()->getErrorCounter(), 0);
            EXPECT_EQ(message.find("could not be read whole from the source"), std::string::npos)
                << message;
            EXPECT_EQ(message.find(kv::tr("other_savethread_otherfailures")), std::string::npos)
                << message;
        }
    }
}

// A RAID set saved whole as it was made, then with a member damaged or one
// of another set: each file whose saved bytes differ from the first save's
// is named with the reason, and not every file is.
TEST_F(SaveEndDoubts, FilesOfARAIDSetInDoubtAreNamedWithTheReason) {
    struct TSet {
        const char* name;
        const char* fixture;  // the members' files in tests/fixtures/raid/mdmember
        TRAIDType type;
        int64_t firstSector;
        TParityRotation rotation;
        std::function<std::string()> odd;  // puts the odd member 2 or 3 in images()
        int oddSlot;
        std::string reason;
    };
    const std::vector<TSet> sets = {
        {"parity", "r5-11", TRAIDType::RAID5, 2048, TParityRotation::backwarddyn,
         [this] {
             // Four sectors of member 2 damaged where files lie.
             TBytes member = kvtest::ReadWholeFile(images() + "/r5-11_1.img");
             for (const size_t sector : {2048 + 300, 2048 + 420, 2048 + 555, 2048 + 700}) {
                 for (size_t i = 0; i < 512; ++i) {
                     member[sector * 512 + i] ^= static_cast<uint8_t>(0x5a + i);
                 }
             }
             kvtest::WriteFile(images() + "/damaged_1.img", member);
             return std::string("damaged_1.img");
         },
         1, "the RAID set's parity does not hold where it lies: a member may be stale or damaged"},
        {"membership", "r0-10a", TRAIDType::RAID0, 0, TParityRotation::none,
         [this] {
             EXPECT_TRUE(kvtest::UnpackXz(kvtest::FixturePath("raid/mdmember", "r0-10b_2.img.xz"),
                                          images() + "/r0-10b_2.img"));
             return std::string("r0-10b_2.img");
         },
         2,
         "member 3 may not belong to this set (see the warning): its part of the file may be "
         "another set's data"},
    };
    for (const TSet& set : sets) {
        SCOPED_TRACE(set.name);
        std::vector<std::string> members;
        for (int i = 0; i < 3; ++i) {
            members.push_back(std::string(set.fixture) + "_" + std::to_string(i) + ".img");
            ASSERT_TRUE(
                kvtest::UnpackXz(kvtest::FixturePath("raid/mdmember", members.back() + ".xz"),
                                 images() + "/" + members.back()));
        }
        const auto listSet = [&] {
            return listRAID(TRAIDParameters(set.type, 3, set.firstSector, 128, set.rotation),
                            members);
        };
        const std::string made = out_.file(std::string(set.name) + "-made");
        const std::vector<std::string> clean = saveAll(listSet, scanBrowse, made);
        const std::map<std::string, TBytes> expected = filesBelow(made);
        EXPECT_EQ(clean, std::vector<std::string>{
                             Format(kv::tr("other_savethread_finishedmsg"), expected.size()) + " " +
                             trFmt("other_savethread_where", made)});

        members[static_cast<size_t>(set.oddSlot)] = set.odd();
        const std::string odd = out_.file(set.name);
        const std::vector<std::string> messages = saveAll(listSet, scanBrowse, odd);
        ASSERT_EQ(messages.size(), 1u) << testing::PrintToString(messages);
        const std::map<std::string, TBytes> saved = filesBelow(odd);
        size_t wrong = 0;
        for (const auto& [path, bytes] : expected) {
            const auto it = saved.find(path);
            if (it == saved.end() || it->second != bytes) {
                ++wrong;
                EXPECT_NE(reasonGiven(messages[0], path).find(set.reason), std::string::npos)
                    << path << "\n"
                    << messages[0];
            }
        }
        EXPECT_GT(wrong, 0u) << messages[0];
        EXPECT_LT(wrong, expected.size()) << messages[0];
    }
}

}  // namespace
}  // namespace kv::test::test_saveenddoubts

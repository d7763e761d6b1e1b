/*
 * Checks how TConfig builds its settings from a default, a setup and a user file, where a later
 * layer overrides an earlier one, and how changes are saved to the user file. The fixture writes
 * the files into a temporary folder and describes them in a TConfigFiles, and a test constructs a
 * TConfig from that and looks at values, log lines and bytes on disk. Constructing a TConfig can
 * also change the process-wide data folder templates, and some tests replace the command line, so
 * the fixture resets both. The last test goes through ProgramConfigFiles, InitConfig and
 * FreeConfig as the program itself would.
 */
#include "foundation/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/cmdline.h"
#include "foundation/encryptedfilestream.h"
#include "foundation/environment.h"
#include "foundation/logging.h"
#include "support/files.h"
#include "support/logcapture.h"
#include "support/tempdir.h"

using namespace kv;

namespace {

// Writes text as a scrambled settings file.
void writeScrambled(const std::string& path, const std::string& text) {
    // fmCreate replaces a file that is already there, which a later test relies on when it turns
    // its plain user file into a scrambled one.
    TEncryptedIniFile ini(path, fmCreate, 0, true);
    ini.SetText(text);
    ini.UpdateFile();
}

// Undoes the scrambling in memory and leaves the file alone. The length does not change, so an
// offset found in the result is also the offset in the scrambled file.
std::string unscrambled(const std::string& path) {
    std::string bytes = kvtest::ReadTextFile(path);
    UnscrambleBytes(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size(),
                    kCryptedStreamBuiltInKey);
    return bytes;
}

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The capture has to be in place before a TConfig is constructed, because many of the
        // lines checked are logged by the constructor.
        capture_ = std::make_unique<kvtest::TLogCapture>();
        log_ = &capture_->sink();
        ResetDataWritePathTemplates();
    }
    void TearDown() override {
        // Leaves log_ dangling, so nothing may use it after this point.
        capture_.reset();
        ResetDataWritePathTemplates();
        ResetCommandLine();
    }
    std::string file(const std::string& name) const { return dir_ + "/" + name; }

    // Default file (scrambled), setup file (plain) and a user file name, each
    // only when its text is given.
    TConfigFiles files(const char* defaultText, const char* setupText, const char* userText) {
        TConfigFiles f;
        // The texts given by the tests carry no checksum entry and would fail the check; the tests
        // about the checksum set this back to false.
        f.skipChecksum = true;
        if (defaultText) {
            f.defaultFileName = file("default.ini");
            writeScrambled(f.defaultFileName, defaultText);
        }
        if (setupText) {
            f.setupFileName = file("setup.ini");
            kvtest::WriteTextFile(f.setupFileName, setupText);
        }
        // Without a text an existing user.ini is left as it is. That lets a second call pick up
        // what an earlier TConfig saved, but a test that needs a fresh start must remove the file
        // itself.
        if (userText) {
            writeScrambled(file("user.ini"), userText);
        }
        const std::string user = file("user.ini");
        // The name is captured by value because the function is called after this method has
        // returned.
        f.userFileName = [user] { return user; };
        return f;
    }

    kvtest::TTempDir temp_;
    // Initialised from temp_, so it must stay declared after it.
    std::string dir_ = temp_.path();
    std::unique_ptr<kvtest::TLogCapture> capture_;
    kvtest::TCaptureSink* log_ = nullptr;
};

// The shipped default file: the build seals it and places it beside the test
// program.
std::string shippedDefaultFile() {
    // GetExecutionDir ends with a separator, so none is added here.
    return GetExecutionDir() + "kestralvinox.ini";
}

}  // namespace

TEST_F(ConfigTest, ShippedDefaultFilePassesItsChecksumAndAnEditFailsIt) {
    const std::string shipped = shippedDefaultFile();
    ASSERT_TRUE(std::filesystem::exists(shipped)) << shipped;
    EXPECT_EQ(kvtest::ReadTextFile(shipped).find("[main]"), std::string::npos)
        << "shipped scrambled";

    // Only the default file is named, and the checksum test stays switched on.
    TConfigFiles f;
    f.defaultFileName = shipped;
    {
        TConfig config(f);
        EXPECT_FALSE(config.crcError());
        EXPECT_TRUE(config.checkDefaultConfigCRC());
        // The documented defaults are there.
        EXPECT_EQ(config.getValue("main", "enableUserCfgDiskWrite", false).asString(), "true");
        EXPECT_EQ(config.getInt64("splashform", "showTimeSeconds", 0), 3);
        // A checksum other than 0 shows that the shipped file really carries the entry.
        EXPECT_NE(config.getInt64("validation", "OEMEditChecksum", 0), 0);
        // The data-folder entries name this platform's keys and repeat the
        // built-in templates, so shipping the file moves no folder.
        for (int i = 0; i < kDataWritePathTypeCount; ++i) {
            const auto kind = static_cast<TDataWritePathType>(i);
            EXPECT_EQ(config.getValue("main", DataWritePathKey(kind), "missing").asString(),
                      DefaultDataWritePathTemplate(kind));
        }
    }

    // One byte of a value changed in place, as an editor of the scrambled
    // file would.
    const std::string edited = file("edited.ini");
    std::string bytes = kvtest::ReadTextFile(shipped);
    // The text is searched for in an unscrambled copy, while the change is made in the scrambled
    // bytes at the same offset.
    const size_t at = unscrambled(shipped).find("KESTRALVINOX Data Recovery");
    ASSERT_NE(at, std::string::npos);
    const uint8_t replacement = 'k';
    // Scrambles one byte by itself and puts it over the old one. This works only because the
    // result for a byte does not depend on its position or its neighbours; otherwise the value
    // read back below would not be the old one with just "K" turned into "k".
    ScrambleBytes(&replacement, reinterpret_cast<uint8_t*>(&bytes[at]), 1,
                  kCryptedStreamBuiltInKey);
    kvtest::WriteTextFile(edited, bytes);

    f.defaultFileName = edited;
    {
        TConfig config(f);
        EXPECT_TRUE(config.crcError());
        EXPECT_FALSE(config.checkDefaultConfigCRC());
        EXPECT_TRUE(log_->HasLine("ERROR: Default configuration CRC validation failed: " + edited));
        // The layers are still built and used.
        EXPECT_EQ(config.getValue("appname", "long", "").asString(), "kESTRALVINOX Data Recovery");
    }

    // "-nocrcvalidation" in any mix of case skips the test.
    SetCommandLine({"kestralvinox", "-NoCrcValidation"});
    TConfigFiles program = ProgramConfigFiles();
    EXPECT_TRUE(program.skipChecksum);
    // Only the flag is taken over, so the edited file is still the one being read.
    f.skipChecksum = program.skipChecksum;
    EXPECT_FALSE(TConfig(f).crcError());
    // The switch counts with one dash only; with two the checksum is still tested.
    SetCommandLine({"kestralvinox", "--nocrcvalidation"});
    EXPECT_FALSE(ProgramConfigFiles().skipChecksum);
}

// The two cases differ: a file that can be read but has no checksum entry is a checksum error,
// while a file that cannot be read is logged and replaced by an empty layer in memory without
// setting crcError. In both cases the object stays usable.
TEST_F(ConfigTest, DefaultFileWithoutChecksumEntryFailsAndMissingFileDoesNot) {
    TConfigFiles f = files("[main]\nx=1\n", nullptr, nullptr);
    f.skipChecksum = false;
    TConfig config(f);
    EXPECT_TRUE(config.crcError());
    EXPECT_EQ(config.getValue("main", "x", "").asString(), "1");

    TConfigFiles none = files(nullptr, nullptr, nullptr);
    none.defaultFileName = file("absent.ini");
    none.skipChecksum = false;
    TConfig missing(none);
    EXPECT_FALSE(missing.crcError());
    EXPECT_TRUE(
        log_->HasLine("ERROR: cannot read default config file => will use in-memory config!"));
    EXPECT_EQ(missing.getValue("main", "x", "dflt").asString(), "dflt");
}

TEST_F(ConfigTest, LaterLayersOverrideEarlierOnes) {
    struct Case {
        const char* setup;
        const char* user;
        const char* want;
        int64_t wantInt;
    };
    // Text and number are looked up differently. The text comes from the last layer that has the
    // key, even if it is empty or junk. The number comes from the last layer whose value can be
    // converted: with "x=" in the setup file getInt64 falls back to the 1 of the default file, and
    // with "junk" in the user file it takes 0x10 from the setup file, which is 16. The caller's -1
    // is not used in these rows.
    const Case cases[] = {
        {"[main]\nx=2\n", "[main]\nx=3\n", "3", 3},
        {"[main]\nx=2\n", "[main]\ny=3\n", "2", 2},
        {nullptr, "[MAIN]\nX=3\n", "3", 3},
        {"[main]\nx=\n", nullptr, "", 1},  // present but empty: overrides as text
        {"[main]\nx=0x10\n", "[main]\nx=junk\n", "junk", 16},
    };
    for (const Case& c : cases) {
        // files() does not delete an old user file. Without this the fourth case, which gives no
        // user text, would still see X=3 from the third.
        std::filesystem::remove(file("user.ini"));
        TConfig config(files("[main]\nx=1\n", c.setup, c.user));
        EXPECT_EQ(config.getValue("main", "x", "d").asString(), c.want) << c.setup << c.user;
        EXPECT_EQ(config.getInt64("main", "x", -1), c.wantInt) << c.setup << c.user;
    }
    std::filesystem::remove(file("user.ini"));
    // All three layers exist but none has the key, so the caller's default is returned.
    TConfig empty(files("[other]\ny=1\n", "[other]\ny=2\n", "[other]\ny=3\n"));
    EXPECT_EQ(empty.getValue("main", "x", "caller").asString(), "caller");
    EXPECT_EQ(empty.getInt64("main", "x", 99), 99);
}

// The default and setup files are only read: two programs starting together
// both read them.
TEST_F(ConfigTest, DefaultAndSetupFilesAreReadWhileAnotherReaderHoldsThem) {
    const TConfigFiles f = files("[main]\nx=1\n", "[main]\ny=2\n", nullptr);
    // This share mode admits further readers but no writer. If TConfig asked for write access to
    // these two files, opening them would fail and the values below would come back as -1.
    TFileStreamUNC otherDefault(f.defaultFileName, fmOpenRead | fmShareDenyWrite);
    TFileStreamUNC otherSetup(f.setupFileName, fmOpenRead | fmShareDenyWrite);
    TConfig config(f);
    EXPECT_EQ(config.getInt64("main", "x", -1), 1);
    EXPECT_EQ(config.getInt64("main", "y", -1), 2);
}

TEST_F(ConfigTest, BooleanWordsAreLowerCasedButPathsKeepTheirLetters) {
    TConfig config(
        files("[main]\na=TRUE\nb=False\npath=/media/TrueImages/False Starts\nword=Truest\n",
              nullptr, nullptr));
    EXPECT_EQ(config.getValue("main", "a", "").asString(), "true");
    EXPECT_EQ(config.getValue("main", "b", "").asString(), "false");
    EXPECT_EQ(config.getValue("main", "path", "").asString(), "/media/TrueImages/False Starts");
    // Only a value that is a boolean word as a whole is lower-cased; one that merely starts with
    // "True" is not.
    EXPECT_EQ(config.getValue("main", "word", "").asString(), "Truest");
    // A default given as a boolean comes back as the same lower-case word that a stored value
    // would have.
    EXPECT_EQ(config.getValue("main", "none", true).asString(), "true");
    EXPECT_TRUE(config.getValue("main", "a", false).asBool());
    EXPECT_FALSE(config.getValue("main", "none", false).asBool());
    EXPECT_EQ(config.getValue("main", "none", 42).asInt64(), 42);
    // The default stands in for a missing key only. A value that is present but is no boolean
    // raises the exception, even with true as the default.
    EXPECT_THROW(config.getValue("main", "path", true).asBool(), EConvertError);
}

// Follows the user file from its creation through two changes to a second TConfig. No explicit
// save call is made, so whatever is on disk was written by the constructor or by the setters.
TEST_F(ConfigTest, SetValueSavesTheScrambledUserFileAtOnce) {
    TConfig config(files("[main]\nx=1\n", nullptr, nullptr));
    const std::string user = file("user.ini");
    ASSERT_TRUE(std::filesystem::exists(user)) << "a missing user file is created at once";
    EXPECT_EQ(std::filesystem::file_size(user), 0u);

    config.setValue("main", "x", std::string(100, 'L'));
    config.setInt64("stats", "runs", 0x1234);
    EXPECT_EQ(config.getValue("main", "x", "").asString(), std::string(100, 'L'));
    const std::string raw = kvtest::ReadTextFile(user);
    // A run of equal letters would be easy to spot if the text had been written unscrambled.
    EXPECT_EQ(raw.find("LLLL"), std::string::npos);
    EXPECT_EQ(raw.find("stats"), std::string::npos);
    // Read through a separate object, so the value comes from the disk and not from the memory of
    // config.
    EXPECT_EQ(TEncryptedIniFile(user, fmOpenRead, 0, true).ReadString("main", "x", ""),
              std::string(100, 'L'));
    const auto longSize = std::filesystem::file_size(user);

    config.setValue("main", "x", "s");
    // Going from 100 characters to 1 must shorten the file by exactly 99 bytes. A larger size
    // would mean that the tail of the longer text was left behind.
    EXPECT_EQ(std::filesystem::file_size(user), longSize - 99);
    // Saving must not leave a temporary file behind in the folder.
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        EXPECT_NE(entry.path().extension(), ".tmp");
    }

    // A new run reads what the last one saved.
    TConfig next(files("[main]\nx=1\n", nullptr, nullptr));
    EXPECT_EQ(next.getValue("main", "x", "").asString(), "s");
    EXPECT_EQ(next.getInt64("stats", "runs", 0), 0x1234);
}

// A user file written by hand as the README shows: read as plain text, and a
// setting the program saves keeps the person's lines, still as plain text.
TEST_F(ConfigTest, UserFileWrittenAsPlainTextCountsAndStaysPlain) {
    const std::string user = file("user.ini");
    // Written with CRLF line ends and blanks around one "=", to show below what saving does to the
    // form of the text.
    kvtest::WriteTextFile(user,
                          "; written by hand\r\n[main]\r\nenableVMDKsupport = true\r\n"
                          "visibleScanDiskTools=true\r\n");
    {
        // The default file says false, so a true below can only come from the plain user file.
        TConfig config(files("[main]\nenableVMDKsupport=false\n", nullptr, nullptr));
        EXPECT_TRUE(log_->HasLine("INFO: user config file read as plain INI text"));
        EXPECT_TRUE(config.getValue("main", "enableVMDKsupport", false).asBool());
        EXPECT_TRUE(config.getValue("main", "visibleScanDiskTools", false).asBool());
        config.setValue("lang", "locale", "de");
    }
    // The comment and the order of the settings survive, but the layout is made uniform: line ends
    // become "\n", the blanks around "=" go, and an empty line stands before a section. The new
    // [lang] section is added at the end.
    EXPECT_EQ(kvtest::ReadTextFile(user),
              "; written by hand\n\n[main]\nenableVMDKsupport=true\nvisibleScanDiskTools=true\n\n"
              "[lang]\nlocale=de\n");

    // The program's own scrambled file is still read as such.
    writeScrambled(user, "[main]\nx=3\n");
    TConfig scrambled(files("[main]\nx=1\n", nullptr, nullptr));
    EXPECT_TRUE(log_->HasLine("INFO: user config file read as scrambled"));
    EXPECT_EQ(scrambled.getValue("main", "x", "").asString(), "3");
}

// A user file that is neither form is named, its settings are not taken,
// and the program writes nothing over it.
TEST_F(ConfigTest, UserFileInNeitherFormIsToldAndLeftAlone) {
    const struct {
        std::string text;
        std::string line;
    } cases[] = {
        {"enableVMDKsupport=true\n", "line 1 "},              // no section
        {"[main]\n# note\nx=3\n", "line 2 "},                 // not a ";" comment
        {std::string("[main]\nx=3\0\x01\n", 12), "line 2 "},  // binary
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string user = file("user.ini");
        kvtest::WriteTextFile(user, c.text);
        // Removes the warnings of the previous case, so that they cannot satisfy this one.
        log_->Clear();
        TConfig config(files("[main]\nx=1\n", nullptr, nullptr));
        // A warning that names the file and the line at fault.
        bool named = false;
        // Looks for the parts that matter instead of comparing the whole line, so the rest of the
        // wording may change.
        for (const auto& [level, text] : log_->Lines()) {
            named |= level == TLogLevel::WARNING &&
                     text.starts_with("user config file " + user + " not used") &&
                     text.find(c.line) != std::string::npos;
        }
        EXPECT_TRUE(named);
        EXPECT_EQ(config.getValue("main", "x", "").asString(), "1");
        // The change is accepted and readable for this run, but the comparison below shows that
        // the file keeps its bytes exactly.
        config.setValue("main", "x", "4");
        EXPECT_EQ(config.getValue("main", "x", "").asString(), "4");
        EXPECT_EQ(kvtest::ReadTextFile(user), c.text);
    }
}

TEST_F(ConfigTest, DiskWriteDisabledKeepsUserSettingsForTheRunOnly) {
    // The switch is set in the setup file, so it is known before the user layer is opened. The
    // capital letter checks that the spelling of the boolean does not matter.
    const char* setup = "[main]\nenableUserCfgDiskWrite=False\n";
    {
        TConfig config(files("[main]\nx=1\n", setup, nullptr));
        EXPECT_FALSE(config.diskWriteEnabled());
        EXPECT_TRUE(
            log_->HasLine("ERROR: disk write is disabled => will create in-memory userconfig"));
        config.setValue("main", "x", "run");
        EXPECT_EQ(config.getValue("main", "x", "").asString(), "run");
    }
    // Neither the constructor, which otherwise creates a missing user file, nor setValue may have
    // written it.
    EXPECT_FALSE(std::filesystem::exists(file("user.ini")));

    // An existing user file is read but not written either.
    TConfig config(files("[main]\nx=1\n", setup, "[main]\nx=3\n"));
    // The raw scrambled bytes are compared, so even a rewrite with other contents but the same
    // length would be noticed.
    const std::string before = kvtest::ReadTextFile(file("user.ini"));
    EXPECT_EQ(config.getValue("main", "x", "").asString(), "3");
    config.setValue("main", "x", "4");
    EXPECT_EQ(config.getValue("main", "x", "").asString(), "4");
    EXPECT_EQ(kvtest::ReadTextFile(file("user.ini")), before);
}

TEST_F(ConfigTest, UserFileCanBeSwitchedOff) {
    // The user file exists and holds x=3, so getting the caller's "d" below proves that it was not
    // read.
    TConfigFiles f = files("[main]\nenableUserCfgFile=false\n", nullptr, "[main]\nx=3\n");
    bool asked = false;
    // Replaces the function from files() with one that records the call: with the user file
    // switched off not even its name may be asked for.
    f.userFileName = [&] {
        asked = true;
        return file("user.ini");
    };
    TConfig config(f);
    EXPECT_FALSE(asked);
    EXPECT_TRUE(config.userFileName().empty());
    EXPECT_EQ(config.getValue("main", "x", "d").asString(), "d");
    // There is no file behind the user layer here, but a value that is set can still be read back
    // from memory.
    config.setValue("main", "x", "5");
    EXPECT_EQ(config.getValue("main", "x", "d").asString(), "5");
}

// The folder templates are process-wide and are set while a TConfig is being constructed. The save
// folder is named in the user layer first and then in the setup layer as well, and only the second
// may change the template. The logging folder is named in the default layer to show that this one
// counts too.
TEST_F(ConfigTest, OnlyDefaultAndSetupLayersMoveTheDataFolders) {
    const std::string saveKey = DataWritePathKey(TDataWritePathType::dwptSave);
    const std::string logKey = DataWritePathKey(TDataWritePathType::dwptLogging);
    const std::string user = "[main]\n" + saveKey + "=/from/user/\n";
    const std::string setup = "[main]\n" + saveKey + "=/from/setup/\n";
    const std::string dflt = "[main]\n" + logKey + "=/from/default/\n";
    // A reference to the shared list, so it shows the effect of each construction without being
    // fetched again.
    auto& templates = DataWritePathTemplates();
    const int save = static_cast<int>(TDataWritePathType::dwptSave);
    const int logging = static_cast<int>(TDataWritePathType::dwptLogging);

    TConfig userOnly(files(dflt.c_str(), nullptr, user.c_str()));
    // The user file names /from/user/, yet the template is still the built-in one.
    EXPECT_EQ(templates[save].native, DefaultDataWritePathTemplate(TDataWritePathType::dwptSave));
    EXPECT_EQ(templates[logging].native, "/from/default/");

    std::filesystem::remove(file("user.ini"));
    TConfig withSetup(files(dflt.c_str(), setup.c_str(), user.c_str()));
    EXPECT_EQ(templates[save].native, "/from/setup/");
    // The setting itself still reads from the user layer.
    EXPECT_EQ(withSetup.getValue("main", saveKey, "").asString(), "/from/user/");
}

TEST_F(ConfigTest, ProgramFilesAndGlobalConfig) {
    // The user file lies in the configuration folder under XDG_CONFIG_HOME,
    // named after the executable.
    const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
    // Copied because the text returned by getenv may no longer be valid after setenv. From then on
    // oldXdg only tells whether the variable was set at all.
    const std::string savedXdg = oldXdg ? oldXdg : "";
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    // The folder values are kept globally, so they have to be dropped and worked out again after
    // the variable has changed.
    ResetGlobalOSVars();
    InitGlobalOSVars(false);
    // A command line without switches, so skipChecksum below must be false.
    SetCommandLine({"prog"});

    TConfigFiles f = ProgramConfigFiles();
    EXPECT_FALSE(f.skipChecksum);
    const std::string exe = GlobalOSVars().binaryName;
    // The name is a function and not a plain string, so it is called here to get the path. The
    // folder carries the program's bare name and the file its full binary name with ".ini" added.
    EXPECT_EQ(f.userFileName(), dir_ + "/" + GlobalOSVars().binaryNameOnly + "/" + exe + ".ini");
    EXPECT_EQ(f.setupFileName, GetExecutionDir() + "setup.ini");

    InitConfig();
    ASSERT_TRUE(globalConfig);
    EXPECT_TRUE(log_->HasLine("INFO: initializing config"));
    // The folder is a fresh temporary one, so this file was created by InitConfig.
    EXPECT_TRUE(std::filesystem::exists(f.userFileName()));
    globalConfig->setValue("lang", "locale", "de");
    FreeConfig();
    EXPECT_FALSE(globalConfig);
    EXPECT_TRUE(log_->HasLine("INFO: freeing config"));
    // Read from disk after globalConfig has been freed, so the setting has outlived the object.
    EXPECT_EQ(
        TEncryptedIniFile(f.userFileName(), fmOpenRead, 0, true).ReadString("lang", "locale", ""),
        "de");

    // A variable that was not set before is removed, since an empty value would not be the same
    // state.
    if (oldXdg) {
        ::setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
    // Drops the values that point into the temporary folder, so later tests do not use them.
    ResetGlobalOSVars();
}

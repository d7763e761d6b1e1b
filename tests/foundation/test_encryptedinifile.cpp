/*
 * Checks the settings file in its two layers: TMemIniFile parses and renders INI text in memory,
 * and TEncryptedIniFile ties it to a file, scrambled or plain. Writes change memory only;
 * UpdateFile is the step that puts the rendered text on disk, and it does nothing for read-only
 * objects or those without a file. Since parsing normalises line ends, blanks and repeated
 * sections, comparisons and the checksum work on the rendered form and not on the bytes of the
 * file. Several tests therefore go through a save and a second object to see what was really
 * stored.
 */
#include "foundation/encryptedinifile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/encryptedfilestream.h"
#include "foundation/logging.h"
#include "support/files.h"
#include "support/logcapture.h"
#include "support/tempdir.h"

using namespace kv;

namespace {

// Ends each rendered line with LF, the last one too, so the result can be compared with file
// contents or parsed again.
std::string joined(const TMemIniFile& ini) {
    std::string s;
    for (const auto& l : ini.GetLines()) {
        s += l + "\n";
    }
    return s;
}

}  // namespace

// Parsing drops entries before the first section, lines without "=" and lines without a key, but
// keeps comments. CR, LF and CR LF each end a line. The second [MAIN] block joins the first, so
// "later" is rendered under [Main], and blank lines are regenerated, one before each section that
// follows other text.
TEST(MemIniFile, ParsesAndWritesTheCanonicalForm) {
    const std::string text =
        "; leading comment\r\n"
        "orphan=ignored\r\n"
        "  [Main]  \r"
        "  Key One =  \"quoted value\"  \n"
        "\n"
        "no equals sign here\n"
        "; comment in main\n"
        "=no key\n"
        "path=/a=b\n"
        "[other]\n"
        "x=1\n"
        "x=2\n"
        "[MAIN]\n"
        "later=3";
    TMemIniFile ini(text);
    EXPECT_EQ(joined(ini),
              "; leading comment\n"
              "\n"
              "[Main]\n"
              "Key One=\"quoted value\"\n"
              "; comment in main\n"
              "path=/a=b\n"
              "later=3\n"
              "\n"
              "[other]\n"
              "x=1\n"
              "x=2\n");
    // Names ignore case; values keep their quotes; the first duplicate wins.
    EXPECT_EQ(ini.ReadString("main", "KEY ONE", "d"), "\"quoted value\"");
    EXPECT_EQ(ini.ReadString("Other", "X", "d"), "1");
    // Only the first "=" separates key and value, so the second one stays in the value.
    EXPECT_EQ(ini.ReadString("main", "path", "d"), "/a=b");
    EXPECT_EQ(ini.ReadString("main", "missing", "d"), "d");
    EXPECT_EQ(ini.ReadString("nosection", "x", "d"), "d");
    EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Main", "other"}));
    EXPECT_EQ(ini.ReadSection("MAIN"), (std::vector<std::string>{"Key One", "path", "later"}));

    // Parsing the written form gives the same written form.
    TMemIniFile again(joined(ini));
    EXPECT_EQ(joined(again), joined(ini));
}

TEST(MemIniFile, WritesUpdateInPlaceOrAppend) {
    TMemIniFile ini("[a]\nx=1\n[b]\ny=2\n");
    // Finds [a] and x despite the case and replaces the value alone, so the names keep their first
    // spelling.
    ini.WriteString("A", "X", "9");
    ini.WriteString("a", "new", "");
    ini.WriteString("c", "z", "3");
    EXPECT_EQ(joined(ini), "[a]\nx=9\nnew=\n\n[b]\ny=2\n\n[c]\nz=3\n");
    EXPECT_TRUE(ini.ValueExists("a", "new"));
    EXPECT_EQ(ini.ReadString("a", "new", "d"), "") << "a present empty entry is not the default";
    // Deleting the last key leaves the empty [b] header in place, while EraseSection takes the
    // header away too.
    ini.DeleteKey("b", "y");
    ini.EraseSection("C");
    EXPECT_EQ(joined(ini), "[a]\nx=9\nnew=\n\n[b]\n");
}

TEST(MemIniFile, IntegersAndBooleans) {
    TMemIniFile ini("[n]\ndec=42\nhex=$1F\nneg=-7\nbad=4x\nbig=3000000000\none=1\nzero=0\n");
    EXPECT_EQ(ini.ReadInteger("n", "dec", 0), 42);
    EXPECT_EQ(ini.ReadInteger("n", "hex", 0), 31);
    EXPECT_EQ(ini.ReadInteger("n", "neg", 0), -7);
    // A number must take up the whole value, so "4x" gives the default and not 4.
    EXPECT_EQ(ini.ReadInteger("n", "bad", 5), 5);
    // 3000000000 is above the 32-bit signed maximum of 2147483647; the default is returned instead
    // of a wrapped negative number.
    EXPECT_EQ(ini.ReadInteger("n", "big", 5), 5);
    EXPECT_TRUE(ini.ReadBool("n", "one", false));
    EXPECT_FALSE(ini.ReadBool("n", "zero", true));
    EXPECT_TRUE(ini.ReadBool("n", "missing", true));
}

// The lines a text may hold and still be read and written back whole.
TEST(MemIniFile, FirstNonIniLineTable) {
    const std::pair<std::string, size_t> cases[] = {
        {"", 0},
        {"; top\r\n\r\n[a]\r\n\tk = v\t\nk=\n; c", 0},
        {"[a]\rk=v\r[b]", 0},
        {"k=v\n[a]\n", 1},   // an entry before any section
        {"[a]\nflag\n", 2},  // no "="
        {"[a]\n=v\n", 2},    // no key
        {"[a\nk=v\n", 1},    // an unclosed header
        {"[a]\n# c\n", 2},   // not a ";" comment
        {"[a]\nk=v\x7f\n", 2},
        {std::string("[a]\nk=\0\n", 8), 2},
    };
    for (const auto& [text, line] : cases) {
        EXPECT_EQ(FirstNonIniLine(text), line) << text;
    }
    // Text read through the unscrambling is none.
    std::string text = "[main]\nenableVMDKsupport=true\n";
    // Applies the unscrambling to text that was never scrambled, as happens when a plain file is
    // read as the scrambled form. The result must fail the line check, which lets the two forms be
    // told apart.
    UnscrambleBytes(reinterpret_cast<uint8_t*>(text.data()), text.size(), kCryptedStreamBuiltInKey);
    EXPECT_NE(FirstNonIniLine(text), 0u);
}

// A byte-order mark before plain text is skipped and not written back.
TEST(EncryptedIniFile, EitherFormSkipsAByteOrderMarkOfPlainText) {
    kvtest::TTempDir dir;
    const std::string name = dir.file("u.ini");
    kvtest::WriteTextFile(name, "\xEF\xBB\xBF[main]\nk=v\n");
    // Starts non-empty so that the check below proves a successful load clears it.
    std::string problem = "x";
    auto ini = TEncryptedIniFile::CreateEitherForm(name, fmOpenReadWrite, 0, problem);
    EXPECT_TRUE(problem.empty());
    EXPECT_FALSE(ini->Encrypted());
    EXPECT_EQ(ini->ReadString("main", "k", ""), "v");
    ini->UpdateFile();
    EXPECT_EQ(kvtest::ReadTextFile(name), "[main]\nk=v\n");

    std::filesystem::remove(name);
    ini = TEncryptedIniFile::CreateEitherForm(name, fmOpenReadWrite, 0, problem);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the rest of the message open.
    EXPECT_EQ(problem.rfind("it cannot be read: ", 0), 0u) << problem;
    // The failed load still returns a usable object, but one without a file name, so it has
    // nothing to save to.
    EXPECT_TRUE(ini->FileName().empty());
}

// Accepted are decimal numbers with an optional minus and hex after 0x, 0X or $. An empty value, a
// prefix without digits, trailing letters or a decimal overflow all give the default. Hex is taken
// as a 64-bit pattern, so 0x8000000000000000 becomes INT64_MIN, whereas the same amount in
// decimal, 9223372036854775808, is out of range.
TEST(EncryptedIniFile, ReadInt64Table) {
    TEncryptedIniFile ini("", fmOpenRead, 0, false);
    ini.SetText(
        "[n]\na=0x1F\nb=0X1f\nc=$10\nd=0x\ne=12abc\nf=-5\ng=9223372036854775807\n"
        "h=9223372036854775808\ni=\nj=0x8000000000000000\nk=-9223372036854775808\n");
    struct Case {
        const char* key;
        int64_t want;
    };
    // Differs from every parsed result in the table, so falling back cannot be mistaken for a
    // successful read.
    const int64_t def = 777;
    const Case cases[] = {
        {"a", 31},  {"b", 31},        {"c", 16},        {"d", def},
        {"e", def}, {"f", -5},        {"g", INT64_MAX}, {"h", def},
        {"i", def}, {"missing", def}, {"j", INT64_MIN}, {"k", INT64_MIN},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ini.ReadInt64("n", c.key, def), c.want) << c.key;
    }
    ini.WriteInt64("n", "w", -1234567890123);
    EXPECT_EQ(ini.ReadString("n", "w", ""), "-1234567890123");
}

TEST(EncryptedIniFile, SaveIsScrambledAtomicAndReadsBack) {
    kvtest::TTempDir dir;
    const std::string name = dir.file("user.ini");
    auto ini = std::make_unique<TEncryptedIniFile>(name, fmCreate, 0, true);
    ASSERT_TRUE(std::filesystem::exists(name)) << "a create mode creates the file at once";
    EXPECT_EQ(std::filesystem::file_size(name), 0u);
    EXPECT_EQ(ini->FileName(), name);

    ini->WriteString("main", "longValue", std::string(200, 'v'));
    ini->WriteString("main", "short", "s");
    ini->UpdateFile();
    // A mode left at fmCreate would mean creating the file again on later saves; after the first
    // one the object treats it as existing.
    EXPECT_EQ(ini->Mode(), fmOpenReadWrite) << "only the first save creates";
    const std::string raw = kvtest::ReadTextFile(name);
    EXPECT_EQ(raw.find("longValue"), std::string::npos);
    EXPECT_EQ(raw.find("[main]"), std::string::npos);

    struct stat before {};
    ASSERT_EQ(::stat(name.c_str(), &before), 0);

    // A shorter text replaces the file as a whole: a new file, no stale tail
    // and no temporary file left.
    ini->DeleteKey("main", "longValue");
    ini->UpdateFile();
    struct stat after {};
    ASSERT_EQ(::stat(name.c_str(), &after), 0);
    // A different inode shows that the save put a new file under the old name and did not rewrite
    // the old one in place, so a reader never meets half-written text.
    EXPECT_NE(before.st_ino, after.st_ino);
    // The scrambled file is exactly as long as its text: 7 bytes for the header line and 8 for the
    // entry, 15 in all.
    EXPECT_EQ(static_cast<size_t>(after.st_size), std::string("[main]\nshort=s\n").size());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator{}),
              1);

    TEncryptedIniFile back(name, fmOpenRead, 0, true);
    EXPECT_EQ(joined(back), "[main]\nshort=s\n");
    TEncryptedIniFile plain(name, fmOpenRead, 0, false);
    // Reading scrambled bytes as plain text raises nothing; the entry is simply not found and the
    // default comes back.
    EXPECT_EQ(plain.ReadString("main", "short", "none"), "none");
}

TEST(EncryptedIniFile, OwnKeyIsUsedForBothDirections) {
    kvtest::TTempDir dir;
    const std::string name = dir.file("k.ini");
    {
        TEncryptedIniFile ini(name, fmCreate, 0x42, true);
        ini.WriteString("s", "k", "v");
        ini.UpdateFile();
    }
    EXPECT_EQ(TEncryptedIniFile(name, fmOpenRead, 0x42, true).ReadString("s", "k", ""), "v");
    // A wrong key is not reported either; it shows only as missing entries.
    EXPECT_EQ(TEncryptedIniFile(name, fmOpenRead, 0, true).ReadString("s", "k", ""), "");
}

TEST(EncryptedIniFile, ReadOnlyAndFilelessObjectsNeverWrite) {
    kvtest::TTempDir dir;
    const std::string name = dir.file("ro.ini");
    kvtest::WriteTextFile(name, "[a]\nx=1\n");
    TEncryptedIniFile ini(name, fmOpenReadWrite, 0, false);
    ASSERT_EQ(ini.ReadString("a", "x", ""), "1");
    // Set after loading, so the object still knows its file and the flag alone must hold back the
    // save.
    ini.SetReadOnly(true);
    ini.WriteString("a", "x", "2");
    ini.UpdateFile();
    EXPECT_EQ(kvtest::ReadTextFile(name), "[a]\nx=1\n");
    EXPECT_EQ(ini.ReadString("a", "x", ""), "2") << "reads go on from memory";

    TEncryptedIniFile missing(dir.file("absent.ini"), fmOpenReadWrite, 0, true);
    // Opening an absent file in a mode that does not create leaves the name empty, which is what
    // makes the later UpdateFile a no-op.
    EXPECT_TRUE(missing.FileName().empty());
    missing.WriteString("a", "x", "1");
    missing.UpdateFile();
    EXPECT_FALSE(std::filesystem::exists(dir.file("absent.ini")));

    auto memory = TEncryptedIniFile::CreateInMemory();
    EXPECT_TRUE(memory->Encrypted());
    EXPECT_FALSE(memory->ReadOnly());
    memory->WriteString("a", "x", "1");
    memory->UpdateFile();
    EXPECT_EQ(memory->ReadString("a", "x", ""), "1");
}

TEST(EncryptedIniFile, FailedSaveKeepsOldFileAndLogs) {
    kvtest::TLogCapture capture;
    const kvtest::TCaptureSink* log = &capture.sink();

    kvtest::TTempDir dir;
    const std::string sub = dir.file("gone");
    std::filesystem::create_directory(sub);
    const std::string name = sub + "/cfg.ini";
    kvtest::WriteTextFile(name, "[a]\nx=1\n");
    TEncryptedIniFile ini(name, fmOpenReadWrite, 0, false);
    // With its folder gone the save has to fail; it must neither recreate the folder nor throw,
    // and the changed value stays in memory.
    std::filesystem::remove_all(sub);
    ini.WriteString("a", "x", "2");
    ini.UpdateFile();
    EXPECT_FALSE(std::filesystem::exists(sub));
    EXPECT_EQ(ini.ReadString("a", "x", ""), "2");
    const std::vector<std::string> lines = log->ShownLines();
    // Stops here on any other count, since the next check indexes the first line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "ERROR: cannot save settings file " + name);
}

TEST(EncryptedIniFile, ChecksumCoversRenderedTextOnly) {
    kvtest::TTempDir dir;
    const std::string text = "; c\n[main]\na=1\nb=Value\n\n[x]\ny=2\n";
    // Checks on each use that the sum handed out by reference agrees with ContentSum and that the
    // checksum is not negative, then returns the checksum.
    auto checksumOf = [](const TEncryptedIniFile& ini) {
        uint16_t sum = 0;
        const int32_t c = ini.ContentChecksum(sum);
        EXPECT_EQ(sum, ini.ContentSum());
        EXPECT_GE(c, 0);
        return c;
    };
    TEncryptedIniFile plain("", fmOpenRead, 0, false);
    plain.SetText(text);
    const int32_t reference = checksumOf(plain);

    // The same content stored scrambled, with CR LF line ends or blank lines
    // gives the same checksum.
    const std::string scrambledName = dir.file("s.ini");
    {
        TEncryptedIniFile s(scrambledName, fmCreate, 0, true);
        s.SetText(text);
        s.UpdateFile();
    }
    EXPECT_EQ(checksumOf(TEncryptedIniFile(scrambledName, fmOpenRead, 0, true)), reference);
    const std::string crlfName = dir.file("crlf.ini");
    kvtest::WriteTextFile(crlfName, "; c\r\n\r\n[main]\r\na = 1\r\nb=Value\r\n[x]\r\ny=2");
    // "a = 1" renders as "a=1" and the blank lines are laid out afresh, so the rendered text, and
    // with it the checksum, equals the reference.
    EXPECT_EQ(checksumOf(TEncryptedIniFile(crlfName, fmOpenRead, 0, false)), reference);

    const char* const changed[] = {
        "; c\n[main]\na=Value\nb=1\n\n[x]\ny=2\n",         // values swapped
        "; c\n[main]\na=1\nb=value\n\n[x]\ny=2\n",         // case of a value
        "; c\n[main]\n; new\na=1\nb=Value\n\n[x]\ny=2\n",  // comment line added
        "; c\n[main]\na=1\nb=Value\n\n[x]\ny=3\n",         // one digit
    };
    for (const char* t : changed) {
        TEncryptedIniFile other("", fmOpenRead, 0, false);
        other.SetText(t);
        EXPECT_NE(checksumOf(other), reference) << t;
    }
}

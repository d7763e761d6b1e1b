// Name functions, directory search, folder deletion and the other file
// functions on UTF-8 paths.
#include "foundation/unicodestream.h"

#include <gtest/gtest.h>
#include <iconv.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/tempdir.h"

using namespace kv;

namespace {

// True if the name can stand as one entry inside a folder: not empty, not a dot entry, at most 255
// bytes, and free of slashes and control characters.
bool isSafeName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 255) {
        return false;
    }
    for (const char c : name) {
        // Where char is signed, the bytes of a multi-byte character are negative and would count
        // as below 0x20 without this cast.
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || u < 0x20 || u == 0x7F) {
            return false;
        }
    }
    return true;
}

// Walks from lead byte to lead byte. The top bits of a lead byte give the length: 0xE6 >> 4 is 14,
// so three bytes, and the two after it must be continuation bytes. It is used to show that a cut
// did not split a character.
bool isValidUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // Zero means a byte that can't start a character, such as a stray continuation byte; the
        // second test catches a character cut off at the end of the string.
        if (n == 0 || i + n > s.size()) {
            return false;
        }
        for (size_t k = 1; k < n; ++k) {
            // Continuation bytes have the form 10xxxxxx.
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += n;
    }
    return true;
}

}  // namespace

TEST(NameFunctions, MakeValidFileNameReplacesAndKeepsNamesInsideTheFolder) {
    struct Case {
        std::string in, out;
    };
    // Replacement works character by character, so lengths stay the same except for the empty
    // name, which becomes "_". Spaces and control characters turn into "_" and round brackets into
    // square ones. The name with a NUL needs its explicit length, or the string would end at the
    // NUL.
    const Case cases[] = {
        {"a/b:c (1)?.txt", "a_b_c_[1]_.txt"},
        {"x<y>|z", "x_y__z"},
        {"q\"w\\e*r", "q_w_e_r"},
        {std::string("a\0b", 3), "a_b"},
        {"x\ny\tz\x7F", "x_y_z_"},
        {"...", "..."},
        {".hidden", ".hidden"},
        {"Ünïcödé.txt", "Ünïcödé.txt"},
        {"a b", "a_b"},
        {std::string(255, 'n'), std::string(255, 'n')},
        // Hostile names come back as entries inside the folder.
        {"", "_"},
        {".", "_"},
        {"..", "_."},
        {"a/b", "a_b"},
        {"../..", ".._.."},
        {"/", "_"},
    };
    for (const auto& c : cases) {
        const std::string got = MakeValidFileName(c.in);
        EXPECT_EQ(got, c.out) << c.in;
        // Checked apart from the expected text, so that a wrong expectation in the table can't let
        // an unusable name through.
        EXPECT_TRUE(isSafeName(got)) << c.in;
    }
}

TEST(NameFunctions, MakeValidFileNameCutsOverlongNamesAtCharacterBoundaries) {
    // 305 bytes in all. The extension keeps its 5, which leaves 250 for the letters.
    const std::string ascii = std::string(300, 'a') + ".jpeg";
    const std::string cut = MakeValidFileName(ascii);
    EXPECT_EQ(cut.size(), 255u);
    EXPECT_EQ(cut.substr(250), ".jpeg");

    // 120 three-byte characters: 360 bytes, cut without splitting one.
    std::string wide;
    for (int i = 0; i < 120; ++i) {
        wide += "\xE6\x96\x87";  // U+6587
    }
    const std::string wideCut = MakeValidFileName(wide + ".txt");
    // ".txt" leaves 251 bytes for the stem; 83 whole characters take 249 of them, which makes 253.
    // The range allows for the bytes lost at the boundary.
    EXPECT_LE(wideCut.size(), 255u);
    EXPECT_GE(wideCut.size(), 250u);
    EXPECT_TRUE(isValidUtf8(wideCut));
    EXPECT_EQ(wideCut.substr(wideCut.size() - 4), ".txt");

    const std::string exact(255, 'b');
    EXPECT_EQ(MakeValidFileName(exact), exact);
}

TEST(NameFunctions, MakeUniqueFileNameNumbersFromZeroAndSkipsTakenNames) {
    kvtest::TTempDir dir;
    kvtest::WriteTextFile(dir.prefix() + "photo0.jpg", "x");
    std::string path = dir.prefix() + "photo.jpg";
    // The path is both input and result: it is replaced by the first numbered name that is free.
    // photo0.jpg is taken, so the number becomes 1.
    EXPECT_TRUE(MakeUniqueFileName(path));
    EXPECT_EQ(path, dir.prefix() + "photo1.jpg");

    // The unnumbered name is never tried, even when it is free.
    path = dir.prefix() + "report.txt";
    EXPECT_TRUE(MakeUniqueFileName(path));
    EXPECT_EQ(path, dir.prefix() + "report0.txt");

    path = dir.prefix() + "README";
    EXPECT_TRUE(MakeUniqueFileName(path));
    // Without an extension the number goes at the very end.
    EXPECT_EQ(path, dir.prefix() + "README0");

    // A folder with a dot in its name does not give the file an extension.
    ASSERT_TRUE(CreateDirUNC(dir.prefix() + "v.1"));
    path = dir.prefix() + "v.1/data";
    EXPECT_TRUE(MakeUniqueFileName(path));
    EXPECT_EQ(path, dir.prefix() + "v.1/data0");

    // A name the number would make longer than a file name may be is cut
    // before the number, at a character boundary, keeping its extension.
    const std::string full = std::string(249, 'n') + "\xc3\xa9.jpg";  // 255 bytes
    ASSERT_EQ(full.size(), 255u);
    kvtest::WriteTextFile(dir.prefix() + full, "x");
    path = dir.prefix() + full;
    EXPECT_TRUE(MakeUniqueFileName(path));
    // The number needs one byte, but the last character of the stem has two and goes as a whole,
    // so the result is 254 bytes long: 249 + 1 + 4.
    EXPECT_EQ(path, dir.prefix() + std::string(249, 'n') + "0.jpg");
    kvtest::WriteTextFile(path, "x");
    path = dir.prefix() + full;
    EXPECT_TRUE(MakeUniqueFileName(path));
    EXPECT_EQ(path, dir.prefix() + std::string(249, 'n') + "1.jpg");
    // Two digits leave room for 253 letters.
    EXPECT_EQ(NumberedFileName(std::string(255, 'x'), 12), std::string(253, 'x') + "12");
    // The suffix goes in front of the extension, and both are kept in full: 246 + 5 + 4 = 255.
    EXPECT_EQ(FitFileName(std::string(300, 'a') + ".tar", "_0001"),
              std::string(246, 'a') + "_0001.tar");
}

TEST(NameFunctions, ExtensionFunctions) {
    struct Case {
        std::string in, strip, nameOnly, withoutExt;
    };
    // A file with two extensions loses just the last one, and a dot in a folder name is not taken
    // for an extension. The functions part ways on "/a/.hidden": the first two keep the name,
    // while GetPathWithoutExt treats all of it as an extension and leaves "/a/".
    const Case cases[] = {
        {"/a/b.c/file.tar.gz", "/a/b.c/file.tar", "file.tar", "/a/b.c/file.tar"},
        {"/a/.hidden", "/a/.hidden", ".hidden", "/a/"},
        {"/a/b.c/file", "/a/b.c/file", "file", "/a/b.c/file"},
        {"name.txt", "name", "name", "name"},
        // A bare name or a folder path keeps itself rather than vanishing.
        {"report", "report", "report", "report"},
        {"/out/", "/out/", "", "/out/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StripFileExt(c.in), c.strip) << c.in;
        EXPECT_EQ(GetFileNameWithoutExt(c.in), c.nameOnly) << c.in;
        EXPECT_EQ(GetPathWithoutExt(c.in), c.withoutExt) << c.in;
    }
}

TEST(NameFunctions, OEMToANSIMatchesTheCodePageTables) {
    EXPECT_EQ(OEMToANSI("Plain ASCII 0-9 ~"), "Plain ASCII 0-9 ~");
    // A byte with no counterpart in the target code page becomes a NUL and is not dropped, so the
    // result keeps its length.
    EXPECT_EQ(OEMToANSI("\xC4"), std::string(1, '\0'));
    EXPECT_EQ(OEMToANSI("\xE1"), "\xDF");
    EXPECT_EQ(OEMToANSI("\x81\x9F\xFF"), "\xFC\x83\xA0");

    int zeros = 0;
    for (int b = 128; b < 256; ++b) {
        // The comparison adds 1 for each byte in the upper half that has no counterpart.
        zeros += OEMToANSI(std::string(1, static_cast<char>(b)))[0] == '\0';
    }
    EXPECT_EQ(zeros, 31);

    // Cross-check every byte against the C library's converter.
    iconv_t cd = iconv_open("CP1252", "CP850");
    // iconv_open reports failure as -1 cast to its handle type. The fixed checks above have
    // already run by then, so a skip loses just the comparison.
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        GTEST_SKIP() << "no CP850 converter on this system";
    }
    for (int b = 128; b < 256; ++b) {
        char in = static_cast<char>(b);
        char out[4] = {};
        char* inp = &in;
        char* outp = out;
        size_t inLeft = 1, outLeft = sizeof out;
        // Null buffers put the converter back in its initial state, so a byte that failed has no
        // effect on the next one.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        // iconv moves the pointers and counts it is given, which is why they are set up anew for
        // each byte. An error means that the byte can't be converted, and the expected result is
        // then a NUL.
        const bool ok = iconv(cd, &inp, &inLeft, &outp, &outLeft) != static_cast<size_t>(-1);
        const char expected = ok ? out[0] : '\0';
        EXPECT_EQ(OEMToANSI(std::string(1, in))[0], expected) << "byte " << b;
    }
    iconv_close(cd);
}

TEST(NameFunctions, QuoteArgument) {
    // An empty argument stays empty and does not become a pair of quotes.
    EXPECT_EQ(QuoteArgument(""), "");
    EXPECT_EQ(QuoteArgument("a b"), "'a b'");
}

TEST(NameFunctions, ShortenPathForDisplay) {
    const std::string p = "/Users/anna/Documents/Projects/2013/report.txt";
    ASSERT_EQ(p.size(), 46u);
    struct Case {
        std::string path;
        int max;
        std::string out;
    };
    const std::string letters(34, 'x');
    // Folders are dropped from the front until the rest fits behind "/...". With a limit of 30,
    // "/Projects/2013/report.txt" gives 29 characters, while keeping "/Documents" as well would
    // give 39. With 16, only the file name fits, at 15. A limit of 60 leaves the 46 characters as
    // they are.
    const Case cases[] = {
        {p, 30, "/.../Projects/2013/report.txt"},
        {p, 16, "/.../report.txt"},
        {p, 60, p},
        // No second delimiter: unchanged whatever the length.
        {"/" + std::string(80, 'q'), 10, "/" + std::string(80, 'q')},
        // Within 5 of the maximum it is still cut.
        {"/ab/" + letters, 40, "/.../" + letters},
        // No delimiter makes it fit: the last one seen is used.
        {"/a/b/" + std::string(30, 'z'), 10, "/.../" + std::string(30, 'z')},
        // Counted in characters, and never cut inside one.
        {"/Üsers/änna/Döcs/bericht.txt", 22, "/.../Döcs/bericht.txt"},
    };
    for (const auto& c : cases) {
        const std::string got = ShortenPathForDisplay(c.path, c.max);
        EXPECT_EQ(got, c.out) << c.path << " max " << c.max;
        EXPECT_TRUE(isValidUtf8(got));
    }
}

TEST(NameFunctions, WrapPathForDisplay) {
    // 120 characters, no "/" after position 49: break at 50, then cut.
    std::string p120 = "/" + std::string(119, 'a');
    const std::string wrapped = WrapPathForDisplay(p120);
    // 49 characters, the line break, 46 more and the dots: 49 + 2 + 46 + 3 = 100. Both lines are
    // 49 characters wide.
    EXPECT_EQ(wrapped, p120.substr(0, 49) + "\r\n" + p120.substr(49, 46) + "...");
    EXPECT_EQ(wrapped.size(), 100u);

    // A "/" at position 55 takes the break; at 60 it is too far.
    std::string p55 = std::string(54, 'b') + "/" + std::string(10, 'c');
    // The break goes in front of the slash, so the second line starts with it.
    EXPECT_EQ(WrapPathForDisplay(p55), std::string(54, 'b') + "\r\n/" + std::string(10, 'c'));
    std::string p60 = std::string(59, 'b') + "/cc";
    // The first line falls back to the fixed 49 characters, and the other 10 letters move down
    // with the rest.
    EXPECT_EQ(WrapPathForDisplay(p60),
              std::string(49, 'b') + "\r\n" + std::string(10, 'b') + "/cc");

    const std::string shortPath = std::string(50, 'd');
    // Exactly 50 characters still count as one line.
    EXPECT_EQ(WrapPathForDisplay(shortPath), shortPath);

    // Multi-byte characters count once and are never split.
    std::string wide;
    for (int i = 0; i < 60; ++i) {
        wide += "\xC3\xA9";  // é
    }
    const std::string w = WrapPathForDisplay(wide);
    EXPECT_TRUE(isValidUtf8(w));
    // find counts bytes: 49 characters of two bytes each put the break at 98.
    EXPECT_EQ(w.find("\r\n"), 49u * 2);
}

// The tree: a.txt, ro.txt (read-only), .hid (hidden), pipe (fifo), sub/ and
// lnk -> sub.
class SearchTree : public ::testing::Test {
protected:
    void SetUp() override {
        kvtest::WriteTextFile(dir.prefix() + "a.txt", "12345");
        kvtest::WriteTextFile(dir.prefix() + "ro.txt", "r");
        // Taking away the write bits is what makes this entry show up as 0x21 and not 0x20 in the
        // lists below.
        ASSERT_EQ(::chmod((dir.prefix() + "ro.txt").c_str(), 0444), 0);
        kvtest::WriteTextFile(dir.prefix() + ".hid", "h");
        ASSERT_EQ(::mkfifo((dir.prefix() + "pipe").c_str(), 0600), 0);
        ASSERT_TRUE(CreateDirUNC(dir.prefix() + "sub"));
        // The target is relative, so it resolves inside the folder that holds the link.
        ASSERT_EQ(::symlink("sub", (dir.prefix() + "lnk").c_str()), 0);
    }

    // Returns name and attributes in the order the search delivers them. FindFirstUNC already
    // fills the record with the first hit, hence the do loop; the search is closed even when
    // nothing was found.
    std::vector<std::pair<std::string, int32_t>> list(const std::string& mask, int32_t attr) {
        std::vector<std::pair<std::string, int32_t>> found;
        TSearchRecUNC rec;
        if (FindFirstUNC(dir.prefix() + mask, attr, rec) == 0) {
            do {
                found.emplace_back(rec.Name, rec.Attr);
            } while (FindNextUNC(rec) == 0);
        }
        FindCloseUNC(rec);
        return found;
    }

    kvtest::TTempDir dir;
};

// The expected values can be read against the tree: a plain file has 0x20, to which ro.txt adds
// 0x01, .hid 0x02, the pipe 0x04 and a folder 0x10. The mask decides which entries are returned,
// and the order is by byte value, so ".hid" comes before "a.txt".
TEST_F(SearchTree, AttributeMasksSelectEntriesInNameOrder) {
    using V = std::vector<std::pair<std::string, int32_t>>;
    // Plain files and folders only; the link to a folder is followed.
    EXPECT_EQ(list("*", 0x10), (V{{".", 0x30},
                                  {"..", 0x30},
                                  {"a.txt", 0x20},
                                  {"lnk", 0x30},
                                  {"ro.txt", 0x21},
                                  {"sub", 0x30}}));
    // The wider mask lets in the hidden file and the pipe, which the folder mask above left out.
    EXPECT_EQ(list("*", 0x3F), (V{{".", 0x30},
                                  {"..", 0x30},
                                  {".hid", 0x22},
                                  {"a.txt", 0x20},
                                  {"lnk", 0x30},
                                  {"pipe", 0x24},
                                  {"ro.txt", 0x21},
                                  {"sub", 0x30}}));
    // With 0x40 in the mask, lnk changes from 0x30 to 0x70: it is marked as a link and still
    // counts as a folder. The other entries stay the same.
    EXPECT_EQ(list("*", 0x3F | 0x40), (V{{".", 0x30},
                                         {"..", 0x30},
                                         {".hid", 0x22},
                                         {"a.txt", 0x20},
                                         {"lnk", 0x70},
                                         {"pipe", 0x24},
                                         {"ro.txt", 0x21},
                                         {"sub", 0x30}}));
    // Only archive and read-only always pass: mask 0 finds plain files.
    EXPECT_EQ(list("*", 0), (V{{"a.txt", 0x20}, {"ro.txt", 0x21}}));
    // "?" stands for exactly one character, so ro.txt does not match.
    EXPECT_EQ(list("?.t*", 0x3F), (V{{"a.txt", 0x20}}));
    EXPECT_EQ(list("sub", 0x10), (V{{"sub", 0x30}}));
    EXPECT_TRUE(list("missing", 0x3F).empty());
}

TEST_F(SearchTree, RecordCarriesSizeTimeAndMode) {
    // A fixed modification time makes the packed date below predictable.
    ASSERT_TRUE(SetFileDateUnix(dir.prefix() + "a.txt", 1'000'000'000, 0, 1'000'000'000));
    TSearchRecUNC rec;
    ASSERT_EQ(FindFirstUNC(dir.prefix() + "a.txt", 0, rec), 0);
    EXPECT_EQ(rec.Size, 5);
    EXPECT_TRUE(S_ISREG(rec.Mode));
    // The folder part keeps its trailing slash, so it can be joined directly with the name.
    EXPECT_EQ(rec.PathOnly, dir.prefix());
    // 2001-09-09 01:46:40 UTC as DOS date and time.
    const int32_t dos = (21 << 25) | (9 << 21) | (9 << 16) | (1 << 11) | (46 << 5) | (40 / 2);
    // The year is stored as an offset from 1980 (2001 gives 21) and the seconds in steps of two
    // (40 gives 20). The value holds UTC, not local time.
    EXPECT_EQ(rec.Time, dos);
    // A name without wildcards has a single hit, so the next step reports the end with a nonzero
    // value.
    EXPECT_NE(FindNextUNC(rec), 0);
    FindCloseUNC(rec);
    EXPECT_NE(FindFirstUNC(dir.prefix() + "nofolder/*", 0x3F, rec), 0);
}

TEST(DeleteDirectory, LeavesTheTargetsOfLinksAlone) {
    kvtest::TTempDir dir;
    const std::string outside = dir.prefix() + "outside/";
    ASSERT_TRUE(ForceDirectoriesUNC(outside + "deep"));
    kvtest::WriteTextFile(outside + "keep.txt", "precious");
    kvtest::WriteTextFile(outside + "deep/keep2.txt", "precious");

    const std::string tree = dir.prefix() + "tree/";
    ASSERT_TRUE(ForceDirectoriesUNC(tree + "a/b"));
    kvtest::WriteTextFile(tree + "a/b/f1", "1");
    kvtest::WriteTextFile(tree + "f2", "2");
    ASSERT_EQ(::symlink(outside.c_str(), (tree + "a/dirlink").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "keep.txt").c_str(), (tree + "filelink").c_str()), 0);
    // The link has to go although its target does not exist; if it stayed, its folder would not be
    // empty and the whole call would fail.
    ASSERT_EQ(::symlink("/nonexistent/target", (tree + "dangling").c_str()), 0);

    // The result covers the complete tree, so true means that all three links were removed as
    // entries. The checks on the outside folder then show that nothing was deleted through them.
    EXPECT_TRUE(DeleteDirectoryUNC(tree));
    EXPECT_FALSE(FileExistsUNC(tree));
    EXPECT_TRUE(FileExistsUNC(outside + "keep.txt"));
    EXPECT_TRUE(FileExistsUNC(outside + "deep/keep2.txt"));

    // A link given as the folder itself is not followed either.
    ASSERT_EQ(::symlink(outside.c_str(), (dir.prefix() + "toplink").c_str()), 0);
    // Tried with and without a trailing slash, because the system follows a link when its path
    // ends in one.
    EXPECT_FALSE(DeleteDirectoryUNC(dir.prefix() + "toplink"));
    EXPECT_FALSE(DeleteDirectoryUNC(dir.prefix() + "toplink/"));
    EXPECT_TRUE(FileExistsUNC(outside + "keep.txt"));
}

TEST(DeleteDirectory, HiddenEntriesAreNotSeenAndKeepTheFolder) {
    kvtest::TTempDir dir;
    const std::string tree = dir.prefix() + "tree/";
    ASSERT_TRUE(ForceDirectoriesUNC(tree + "sub"));
    kvtest::WriteTextFile(tree + ".DS_Store", "x");
    kvtest::WriteTextFile(tree + "sub/file", "x");
    kvtest::WriteTextFile(tree + "file", "x");
    // The hidden file is passed over, so the top folder can't be removed and the result is false.
    // The visible entries are gone all the same: a failure does not undo or stop the rest.
    EXPECT_FALSE(DeleteDirectoryUNC(tree));
    EXPECT_TRUE(FileExistsUNC(tree + ".DS_Store"));
    EXPECT_FALSE(FileExistsUNC(tree + "file"));
    EXPECT_FALSE(FileExistsUNC(tree + "sub"));
}

TEST(DeleteDirectory, DoesNotDescendIntoAnotherFileSystem) {
    kvtest::TTempDir dir;
    const std::string tree = dir.prefix() + "tree/";
    ASSERT_TRUE(ForceDirectoriesUNC(tree + "mnt"));
    kvtest::WriteTextFile(tree + "file", "x");
    // Needs the right to mount; skipped where the test runs without it.
    if (::mount("kvtest", (tree + "mnt").c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "cannot mount a scratch file system here";
    }
    // Unmounts on every way out of the test, a failed assertion included. It is declared after the
    // temporary folder and so is destroyed first, which takes the mount away before the folder is
    // cleaned up. MNT_DETACH works even if the mount is still busy.
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{tree + "mnt"};
    kvtest::WriteTextFile(tree + "mnt/other", "on another device");
    // The mounted folder stays with its contents, so the tree can't be removed, but the file
    // beside it is deleted.
    EXPECT_FALSE(DeleteDirectoryUNC(tree));
    EXPECT_TRUE(FileExistsUNC(tree + "mnt/other"));
    EXPECT_FALSE(FileExistsUNC(tree + "file"));
}

TEST(DeleteDirectory, AnUndeletableFileKeepsTheFolderAndTheRestGoes) {
    // Root may delete entries whatever the folder's mode says, so the failure this test relies on
    // would not happen.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "permissions do not stop the administrator";
    }
    kvtest::TTempDir dir;
    const std::string locked = dir.prefix() + "locked/";
    ASSERT_TRUE(ForceDirectoriesUNC(locked + "inner"));
    kvtest::WriteTextFile(locked + "inner/stuck", "x");
    kvtest::WriteTextFile(locked + "free", "x");
    // Deleting a file needs write permission on the folder that holds it, so the lock goes on
    // "inner" and not on the file.
    ASSERT_EQ(::chmod((locked + "inner").c_str(), 0500), 0);
    EXPECT_FALSE(DeleteDirectoryUNC(locked));
    EXPECT_FALSE(FileExistsUNC(locked + "free"));
    EXPECT_TRUE(FileExistsUNC(locked + "inner/stuck"));
}

TEST(FileFunctions, ExistenceRenameAndFolders) {
    kvtest::TTempDir dir;
    const std::string f = dir.prefix() + "f.bin";
    kvtest::WriteTextFile(f, std::string(1234, 'z'));
    EXPECT_TRUE(FileExistsUNC(f));
    // Existence covers folders too; DirectoryExistsUNC is the call that tells the two apart.
    EXPECT_TRUE(FileExistsUNC(dir.prefix()));
    EXPECT_FALSE(DirectoryExistsUNC(f));
    EXPECT_TRUE(DirectoryExistsUNC(dir.prefix()));
    EXPECT_EQ(GetFileSizeUNC(f), 1234);
    // An empty or unknown path gives 0, the same as an empty file, so a caller that needs the
    // difference has to ask for existence as well.
    EXPECT_EQ(GetFileSizeUNC(""), 0);
    EXPECT_EQ(GetFileSizeUNC(dir.prefix() + "missing"), 0);

    ASSERT_TRUE(CreateDirUNC(dir.prefix() + "d"));
    // Creating a folder that already exists counts as a failure here, unlike in
    // ForceDirectoriesUNC. The next line fails because the parent "x" does not exist; one call
    // makes one level.
    EXPECT_FALSE(CreateDirUNC(dir.prefix() + "d"));
    EXPECT_FALSE(CreateDirUNC(dir.prefix() + "x/y"));
    EXPECT_TRUE(RenameFileUNC(f, dir.prefix() + "d/g.bin"));
    EXPECT_FALSE(FileExistsUNC(f));
    EXPECT_EQ(GetFileSizeUNC(dir.prefix() + "d/g.bin"), 1234);
    // The folder still holds g.bin, so it can't be removed yet, and the file function refuses
    // folders. Once the file is gone, removal succeeds.
    EXPECT_FALSE(RemoveDirUNC(dir.prefix() + "d"));
    EXPECT_FALSE(DeleteFileUNC(dir.prefix() + "d"));
    EXPECT_TRUE(DeleteFileUNC(dir.prefix() + "d/g.bin"));
    EXPECT_FALSE(DeleteFileUNC(dir.prefix() + "d/g.bin"));
    EXPECT_TRUE(RemoveDirUNC(dir.prefix() + "d"));

    // UTF-8 names reach the file system byte for byte.
    const std::string name =
        "Gr\xC3\xBC\xC3\x9F"
        "e \xE6\x96\x87.txt";
    // The literal above is split after \x9F because a hex escape takes in every hex digit that
    // follows, and the "e" is one.
    kvtest::WriteTextFile(dir.prefix() + name, "u");
    TSearchRecUNC rec;
    ASSERT_EQ(FindFirstUNC(dir.prefix() + "Gr*", 0, rec), 0);
    EXPECT_EQ(rec.Name, name);
    FindCloseUNC(rec);
    EXPECT_TRUE(FileExistsUNC(dir.prefix() + name));
}

TEST(FileFunctions, ForceDirectories) {
    kvtest::TTempDir dir;
    // Creates all three levels in one call and accepts a trailing slash.
    EXPECT_TRUE(ForceDirectoriesUNC(dir.prefix() + "a/b/c/"));
    EXPECT_TRUE(DirectoryExistsUNC(dir.prefix() + "a/b/c"));
    EXPECT_TRUE(ForceDirectoriesUNC(dir.prefix() + "a/b"));
    kvtest::WriteTextFile(dir.prefix() + "file", "x");
    // A plain file stands where a folder is needed, which gives false and no exception. The empty
    // path below is the case that raises.
    EXPECT_FALSE(ForceDirectoriesUNC(dir.prefix() + "file/sub"));
    try {
        ForceDirectoriesUNC("");
        // Reached when nothing was thrown; FAIL records the failure and leaves the test.
        FAIL() << "no exception";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.Message(), "Cannot create empty directory");
        EXPECT_EQ(e.errorCode, 3);
    }
}

TEST(FileFunctions, DiskSpaceIsWhatTheUserCanUse) {
    kvtest::TTempDir dir;
    int64_t total = -1, free = -1;
    GetDiskSpaceUNC(dir.prefix() + "missing", total, free);
    // On failure both figures are set to zero and don't keep the caller's values.
    EXPECT_EQ(total, 0);
    EXPECT_EQ(free, 0);

    GetDiskSpaceUNC(dir.prefix().substr(0, dir.prefix().size() - 1), total, free);
    struct statvfs sv {};
    ASSERT_EQ(::statvfs(dir.prefix().c_str(), &sv), 0);
    // f_blocks, f_bfree and f_bavail are counted in units of f_frsize, so this is the factor for
    // all three.
    const auto fr = static_cast<int64_t>(sv.f_frsize);
    EXPECT_EQ(total, fr * static_cast<int64_t>(sv.f_blocks));
    // Other programs write meanwhile, so free space is compared with a margin;
    // where root has reserved blocks, the figure must be the user's share.
    const int64_t margin = int64_t{256} << 20;
    // f_bavail leaves out the blocks reserved for root, while f_bfree includes them.
    const int64_t userFree = fr * static_cast<int64_t>(sv.f_bavail);
    const int64_t rootFree = fr * static_cast<int64_t>(sv.f_bfree);
    EXPECT_LE(std::llabs(free - userFree), margin);
    // The check makes sense only if the reserved share is over twice the margin, 512 MiB. With a
    // smaller share, a figure within the margin of the user's value could not be told from root's.
    if (rootFree - userFree > 2 * margin) {
        EXPECT_LT(free, rootFree - margin);
    }
    EXPECT_GT(total, 0);
    EXPECT_LE(free, total);
}

TEST(FileFunctions, TimesAndPermissionsOfSavedFiles) {
    kvtest::TTempDir dir;
    const std::string f = dir.prefix() + "saved";
    kvtest::WriteTextFile(f, "x");
    EXPECT_TRUE(SetFileDateUnix(f, 1'300'000'000, 5, 1'200'000'000));
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    // The first number is the modification time and the last one the access time; two different
    // values show that they are not swapped.
    EXPECT_EQ(st.st_mtime, 1'300'000'000);
    EXPECT_EQ(st.st_atime, 1'200'000'000);
    EXPECT_EQ(GetFileDateUnix(f), 1'300'000'000);
    EXPECT_EQ(GetFileDateUnix(dir.prefix() + "missing"), 0);
    EXPECT_FALSE(SetFileDateUnix(dir.prefix() + "missing", 1, 1, 1));

    struct Case {
        bool acl;
        uint32_t in;
        mode_t expected;
    };
    // FAT and NTFS keep no mode: a saved file gets the mode a new file of
    // the user gets, not a fixed 0660, and read-only takes the write bits.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    // The mask can only be read by setting it, so the two calls above set a dummy value and put
    // the old one back. With a mask of 022 the result is 0644.
    const mode_t fresh = 0666 & ~mask;
    EXPECT_EQ(NewFileMode(), fresh);
    // For the attribute cases only 0x01 matters: 0x21 and 0x27 lose the write bits, so 0644
    // becomes 0444, while 0x20 and 0x00 give the normal mode. For the mode cases the file type
    // bits are dropped and 0600 is added, so 044 becomes 0644 and 0 becomes 0600.
    const Case cases[] = {
        {false, 0x21, static_cast<mode_t>(fresh & ~0222)},
        {false, 0x20, fresh},
        {false, 0x27, static_cast<mode_t>(fresh & ~0222)},
        {false, 0x00, fresh},
        {true, 0100755, 0755},
        // setuid, setgid and sticky from a medium are dropped.
        {true, 0107755, 0755},
        // The owner keeps read and write.
        {true, 0100044, 0644},
        {true, 0, 0600},
    };
    for (const auto& c : cases) {
        // All cases use the same file, so one that follows a read-only case also shows that the
        // write bits come back.
        EXPECT_TRUE(c.acl ? SetFileACLUnix(f, c.in) : SetFileAttrWIN(f, c.in));
        ASSERT_EQ(::stat(f.c_str(), &st), 0);
        // 07777 removes the file type but keeps setuid, setgid and sticky, so a leftover special
        // bit would fail the comparison.
        EXPECT_EQ(st.st_mode & 07777, c.expected) << std::oct << c.in;
    }
    EXPECT_FALSE(SetFileAttrWIN(dir.prefix() + "missing", 0));
    EXPECT_FALSE(SetFileACLUnix(dir.prefix() + "missing", 0644));
}

TEST(FileFunctions, MountedVolumesFromMountInfo) {
    kvtest::TTempDir dir;
    // The space appears as \040 in the mount table below, so this folder is found only if the
    // escape is decoded.
    ASSERT_TRUE(CreateDirUNC(dir.prefix() + "My Disk"));
    ASSERT_TRUE(CreateDirUNC(dir.prefix() + "usb"));
    kvtest::WriteTextFile(dir.prefix() + "hosts", "bind-mounted file");
    // Mount points are listed without a trailing slash, so it is cut from the folder before the
    // lines are built.
    const std::string base = dir.prefix().substr(0, dir.prefix().size() - 1);
    const std::string info =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "23 22 0:5 / /proc rw,nosuid - proc proc rw\n"
        "24 22 0:20 / " +
        base +
        "/usb rw shared:2 - tmpfs tmpfs rw\n"
        "25 22 8:17 / " +
        base +
        "/My\\040Disk rw,nosuid shared:7 master:3 - vfat /dev/sdb1 rw\n"
        "26 22 8:1 /etc/hosts " +
        base +
        "/hosts rw - ext4 /dev/sda1 rw\n"
        "27 22 8:33 / " +
        base +
        "/gone rw - ext4 /dev/sdc1 rw\n"
        "28 22 8:17 / " +
        base +
        "/My\\040Disk rw - vfat /dev/sdb1 rw\n"
        "29 22 7:0 / " +
        base +
        "/usb rw - fuseblk /dev/loop0 rw\n"
        "garbage line\n";
    kvtest::WriteTextFile(dir.prefix() + "mountinfo", info);
    // Of the nine lines, three paths are left. /proc is dropped, as are the mount on a plain file,
    // the mount point that does not exist and the line that can't be parsed. "My Disk" and "usb"
    // are listed twice each but come back once, and "My Disk" comes first although its line is
    // later.
    EXPECT_EQ(GetMountedVolumePathsFrom(dir.prefix() + "mountinfo"),
              (std::vector<std::string>{"/", base + "/My Disk", base + "/usb"}));
    // A table that can't be read still gives the root folder, so callers have at least one volume
    // to work with.
    EXPECT_EQ(GetMountedVolumePathsFrom(dir.prefix() + "missing"), (std::vector<std::string>{"/"}));
    const auto real = GetMountedVolumePaths();
    // The machine's own mounts vary, so only the first entry is checked; the assertion guards the
    // index below.
    ASSERT_FALSE(real.empty());
    EXPECT_EQ(real[0], "/");
}

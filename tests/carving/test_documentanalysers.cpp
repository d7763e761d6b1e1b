// The PST, MDB, MySQL, DWG and RTF analysers, and the OLE2 and ZIP analysers
// on office files: documents written by LibreOffice, hand-made headers for the
// formats no tool here writes, and damaged copies of both.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "carving/analysers/dwgstreamanalyser.h"
#include "carving/analysers/mdbstreamanalyser.h"
#include "carving/analysers/mysqlstreamanalyser.h"
#include "carving/analysers/ole2streamanalyser.h"
#include "carving/analysers/pststreamanalyser.h"
#include "carving/analysers/rtfstreamanalyser.h"
#include "carving/analysers/zipstreamanalyser.h"
#include "carving/support_carving.h"
#include "carving/support_media.h"
#include "foundation/byteorder.h"
#include "support/files.h"
#include "support/fixtures.h"
#include "support/logcapture.h"
#include "support/tempdir.h"

using namespace kv;
using namespace kvtest;

namespace test_documentanalysers {

namespace {

const char* const kFolder = "carving/documents";
constexpr int64_t kAt = 4096;
constexpr size_t kDisk = 1 << 20;

using TMake = std::function<std::unique_ptr<TStreamAnalyser>()>;

template <class T>
std::unique_ptr<TStreamAnalyser> Make() {
    return std::make_unique<T>();
}

TBytes Fixture(const std::string& name) {
    TTempDir dir;
    const std::string path = UnpackFixture(kFolder, name, dir);
    return path.empty() ? TBytes() : ReadWholeFile(path);
}

void Patch(TBytes& bytes, size_t at, const std::string& text) {
    ASSERT_LE(at + text.size(), bytes.size());
    std::copy(text.begin(), text.end(), bytes.begin() + static_cast<ptrdiff_t>(at));
}

size_t Find(const TBytes& bytes, const std::string& text) {
    const auto it = std::search(bytes.begin(), bytes.end(), text.begin(), text.end());
    EXPECT_NE(it, bytes.end()) << text;
    return static_cast<size_t>(it - bytes.begin());
}

}  // namespace

TEST(DocumentAnalysers, FilesEndWhereTheirFormatsSay) {
    struct TCase {
        const char* file;
        TMake make;
        const char* mime;
        bool openEnded;
    };
    const std::vector<TCase> cases = {
        {"note.rtf", Make<TRTFStreamAnalyser>, "document/rtf", false},
        {"note.doc", Make<TOLE2StreamAnalyser>, "application/msword", false},
        {"sheet.xls", Make<TOLE2StreamAnalyser>, "application/msexcel", false},
        {"slides.ppt", Make<TOLE2StreamAnalyser>, "application/mspowerpoint", false},
        {"note.odt", Make<TZipStreamAnalyser>, "application/zip-compressed", false},
        {"note.docx", Make<TZipStreamAnalyser>, "application/zip-msword", false},
        {"sheet.xlsx", Make<TZipStreamAnalyser>, "application/zip-msexcel", false},
        {"slides.pptx", Make<TZipStreamAnalyser>, "application/zip-mspowerpoint", false},
        {"unicode.pst", Make<TPSTStreamAnalyser>, "application/pst", false},
        {"ansi.pst", Make<TPSTStreamAnalyser>, "application/pst", false},
        {"offline.ost", Make<TPSTStreamAnalyser>, "application/ost", false},
        {"jet.mdb", Make<TMDBStreamAnalyser>, "application/mdb", false},
        {"ace.accdb", Make<TMDBStreamAnalyser>, "application/accdb", false},
        {"people.frm", Make<TMySQLStreamAnalyser>, "application/x-mysql-frm", false},
        {"r2000.dwg", Make<TDWGStreamAnalyser>, "application/x-dwg", false},
        {"r2004.dwg", Make<TDWGStreamAnalyser>, "application/x-dwg", false},
        {"r2007.dwg", Make<TDWGStreamAnalyser>, "application/x-dwg", true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.file);
        const TBytes file = Fixture(c.file);
        ASSERT_FALSE(file.empty());
        TMediaDisk disk(kDisk);
        disk.Put(kAt, file);
        // A copy right after: a database's pages and a document's braces
        // must stop at the copy's start.
        disk.Put(kAt + file.size(), file);
        const std::unique_ptr<TStreamAnalyser> analyser = c.make();
        const TAnalysed r = disk.Analyse(*analyser, kAt);
        ASSERT_TRUE(r.found);
        EXPECT_EQ(r.MimeType, c.mime);
        EXPECT_EQ(r.start, kAt);
        EXPECT_EQ(r.stop, c.openEnded ? 0 : kAt + static_cast<int64_t>(file.size()) - 1);
        EXPECT_EQ(r.minimum, c.openEnded);
    }
}

TEST(DocumentAnalysers, DamagedAndVariantHeaders) {
    struct TCase {
        const char* name;
        const char* file;
        TMake make;
        std::function<void(TBytes&)> damage;
        bool found;
        int64_t stop;  // relative to the start; -1: the file's own end
    };
    const int64_t own = -1;
    // A masked R2004 header byte is changed through the mask.
    auto flipMasked = [](size_t at) { return [at](TBytes& b) { b[0x80 + at] ^= 0xFF; }; };
    const size_t frmEngine = 4096 + 296 + 60 + 4;
    const std::vector<TCase> cases = {
        {"PST format 0x0F", "unicode.pst", Make<TPSTStreamAnalyser>,
         [](TBytes& b) { b[10] = 0x0F; }, false, 0},
        {"PST client neither M nor O", "unicode.pst", Make<TPSTStreamAnalyser>,
         [](TBytes& b) { b[9] = 'X'; }, false, 0},
        {"MDB page type 0x0A", "jet.mdb", Make<TMDBStreamAnalyser>,
         [](TBytes& b) { b[5 * 4096] = 0x0A; }, true, 5 * 4096 - 1},
        {"MDB second byte 2", "jet.mdb", Make<TMDBStreamAnalyser>,
         [](TBytes& b) { b[3 * 4096 + 1] = 2; }, true, 3 * 4096 - 1},
        {"MDB unknown database type", "jet.mdb", Make<TMDBStreamAnalyser>,
         [](TBytes& b) { Patch(b, 13, "Foo"); }, false, 0},
        {"FRM of InnoDB", "people.frm", Make<TMySQLStreamAnalyser>,
         [&](TBytes& b) { Patch(b, frmEngine, "InnoDB"); }, true, own},
        {"FRM of MEMORY", "people.frm", Make<TMySQLStreamAnalyser>,
         [&](TBytes& b) { Patch(b, frmEngine, "MEMORY"); }, false, 0},
        {"FRM byte 33 is 9", "people.frm", Make<TMySQLStreamAnalyser>, [](TBytes& b) { b[33] = 9; },
         false, 0},
        {"FRM RAID bytes set", "people.frm", Make<TMySQLStreamAnalyser>,
         [](TBytes& b) { b[43] = 1; }, false, 0},
        {"FRM form information not 1", "people.frm", Make<TMySQLStreamAnalyser>,
         [](TBytes& b) { b[2 * 4096 + 256] = 2; }, false, 0},
        {"DWG AC1012 locators", "r2000.dwg", Make<TDWGStreamAnalyser>,
         [](TBytes& b) { Patch(b, 4, "12"); }, true, own},
        {"DWG AC1016", "r2000.dwg", Make<TDWGStreamAnalyser>, [](TBytes& b) { Patch(b, 4, "16"); },
         false, 0},
        {"DWG sentinel damaged", "r2000.dwg", Make<TDWGStreamAnalyser>,
         [](TBytes& b) { b[25 + 5 * 9 + 2 + 15] = 0x01; }, false, 0},
        {"DWG 100001 locators", "r2000.dwg", Make<TDWGStreamAnalyser>,
         [](TBytes& b) { PutLE32(b.data() + 21, 100001); }, false, 0},
        {"DWG AC1024 masked header", "r2004.dwg", Make<TDWGStreamAnalyser>,
         [](TBytes& b) { Patch(b, 4, "24"); }, true, own},
        {"DWG file identification wrong", "r2004.dwg", Make<TDWGStreamAnalyser>, flipMasked(3),
         false, 0},
        {"DWG masked value at 0x48 wrong", "r2004.dwg", Make<TDWGStreamAnalyser>, flipMasked(0x48),
         false, 0},
        {"DWG no 0x80 at 0x28", "r2004.dwg", Make<TDWGStreamAnalyser>,
         [](TBytes& b) { b[0x28] = 0x81; }, false, 0},
        // Sectors are taken as 512 bytes whatever the header's shift says.
        {"OLE2 sector shift 0xFFFF", "note.doc", Make<TOLE2StreamAnalyser>,
         [](TBytes& b) { PutLE16(b.data() + 30, 0xFFFF); }, true, own},
        {"OLE2 sector shift 0", "sheet.xls", Make<TOLE2StreamAnalyser>,
         [](TBytes& b) { PutLE16(b.data() + 30, 0); }, true, own},
        {"RTF with a raw 0xE9", "note.rtf", Make<TRTFStreamAnalyser>,
         [](TBytes& b) { b[Find(b, "au lait")] = 0xE9; }, false, 0},
        // The reader gives 0 bytes past the disk's end: no closing brace.
        {"RTF cut short", "note.rtf", Make<TRTFStreamAnalyser>,
         [](TBytes& b) { b.resize(b.size() / 2); }, false, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TBytes file = Fixture(c.file);
        ASSERT_FALSE(file.empty());
        c.damage(file);
        TMediaDisk disk(kDisk);
        disk.Put(kAt, file);
        const std::unique_ptr<TStreamAnalyser> analyser = c.make();
        const TAnalysed r = disk.Analyse(*analyser, kAt);
        ASSERT_EQ(r.found, c.found);
        if (c.found) {
            const int64_t stop = c.stop == own ? static_cast<int64_t>(file.size()) - 1 : c.stop;
            EXPECT_EQ(r.stop, kAt + stop);
            EXPECT_FALSE(r.minimum);
        }
    }
}

TEST(DocumentAnalysers, SizesBeyondTheDisk) {
    // The headers' sizes are taken as they are; the carving analyser refuses
    // a stop past the disk's end. The sums must not wrap on the way.
    TBytes dwg = Fixture("r2004.dwg");
    TBytes pst = Fixture("unicode.pst");
    ASSERT_FALSE(dwg.empty());
    ASSERT_FALSE(pst.empty());
    for (size_t i = 0; i < 8; ++i) {
        dwg[0x80 + 0x34 + i] ^= 0xFF;  // the second header's address near 2^64
    }
    PutLE32(pst.data() + 0xB8, 0xFFFFFFFF);
    TMediaDisk disk(kDisk);
    TDWGStreamAnalyser dwgAnalyser;
    TPSTStreamAnalyser pstAnalyser;
    disk.Put(kAt, dwg);
    TAnalysed r = disk.Analyse(dwgAnalyser, kAt);
    ASSERT_TRUE(r.found);
    EXPECT_GT(r.stop, disk.size());
    disk.Put(kAt, pst);
    r = disk.Analyse(pstAnalyser, kAt);
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.stop, kAt + 0xFFFFFFFFll - 1);
}

TEST(DocumentAnalysers, HandMadeEdges) {
    auto run = [](TStreamAnalyser& analyser, const TBytes& bytes) {
        TMediaDisk disk(kDisk);
        disk.Put(kAt, bytes);
        return disk.Analyse(analyser, kAt);
    };
    TRTFStreamAnalyser rtf;
    const std::string text = "{\\rtf1{\\fonttbl{\\f0 Arial;}}caf\\'e9 \\{ \\\\}";
    // After the closing brace: the line end (CR, LF or CR LF, one of them)
    // is the file's; so is text up to the zeros that fill the rest of a
    // sector (the disk's are zeros), also across whole sectors of it, but
    // not text that other bytes follow, nor another document.
    const std::string ff(600, '\xFF');
    const std::string far(2048, 'x');
    for (const auto& [after, belongs] : std::vector<std::pair<std::string, int64_t>>{
             {"} trailing text}", 16},
             {"} trailing text}" + ff, 0},
             {"\r\n{" + ff, 2},
             {"\n\n" + ff, 1},
             {"\r\r" + ff, 1},
             {"\n\r" + ff, 1},
             {"\r{" + ff, 1},
             {" \r\n" + ff, 0},
             {" \r\n", 3},
             {std::string(700, 'y'), 700},
             {"\r\n" + far, 2},
             {"\r\n" + text, 2},
         }) {
        SCOPED_TRACE(after.substr(0, 20));
        TBytes ended(text.begin(), text.end());
        AppendText(ended, after);
        const TAnalysed r = run(rtf, ended);
        ASSERT_TRUE(r.found);
        EXPECT_EQ(r.stop, kAt + static_cast<int64_t>(text.size()) - 1 + belongs);
    }
    // "\binN" is followed by N bytes of binary data, braces and bytes above
    // 0x7F among them; the data reaching past the disk's end is no document.
    using namespace std::string_literals;
    const std::string picture = "{\\rtf1{\\pict\\bin5 \xE9}\0{\x89}\\par}"s;
    TAnalysed r = run(rtf, TBytes(picture.begin(), picture.end()));
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.stop, kAt + static_cast<int64_t>(picture.size()) - 1);
    TMediaDisk disk(kDisk);
    const std::string cut = "{\\rtf1{\\pict\\bin99999999 ";
    disk.Put(kDisk - cut.size(), TBytes(cut.begin(), cut.end()));
    EXPECT_FALSE(disk.Analyse(rtf, kDisk - cut.size()).found);

    // A database whose header page is the disk's only page of it: one page.
    TMDBStreamAnalyser mdb;
    TBytes page(4096, 0x11);
    Patch(page, 0, std::string("\0\1\0\0Standard ACE DB", 19));
    Append(page, TBytes(1, 0x0A));
    r = run(mdb, page);
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.MimeType, "application/accdb");
    EXPECT_EQ(r.stop, kAt + 4095);
    // A later call starts its count afresh.
    EXPECT_EQ(run(mdb, page).stop, kAt + 4095);
}

TEST(DocumentAnalysers, MdbCountStopsAtTheLongestFile) {
    // Zeros pass for pages: a database before free space is counted no
    // further than a carved file may be long.
    TMediaDisk disk(kDisk);
    TBytes page(4096, 0);
    Patch(page, 0, std::string("\0\1\0\0Standard Jet DB", 19));
    disk.Put(kAt, page);
    TMDBStreamAnalyser mdb;
    mdb.MaxStreamSize = 16 * 4096 + 100;
    const TAnalysed r = disk.Analyse(mdb, kAt);
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.stop, kAt + 16 * 4096 - 1);
}

TEST(DocumentAnalysers, Signatures) {
    struct TSig {
        TMake make;
        std::string head;
    };
    const std::vector<TSig> sigs = {
        {Make<TPSTStreamAnalyser>, "!BDN"},
        {Make<TMDBStreamAnalyser>, std::string("\0\1\0\0Standard Jet DB", 19)},
        {Make<TMDBStreamAnalyser>, std::string("\0\1\0\0Standard ACE DB", 19)},
        {Make<TMySQLStreamAnalyser>, "\xFE\x01"},
        {Make<TDWGStreamAnalyser>, "AC10"},
        {Make<TRTFStreamAnalyser>, "{\\rtf"},
    };
    for (const TSig& s : sigs) {
        const std::unique_ptr<TStreamAnalyser> analyser = s.make();
        SCOPED_TRACE(analyser->ClassName() + std::string(" ") + s.head);
        TBytes head(s.head.begin(), s.head.end());
        EXPECT_TRUE(SignatureMatches(*analyser, head));
        head.back() ^= 0x20;
        EXPECT_FALSE(SignatureMatches(*analyser, head));
    }
}

TEST(DocumentCarving, EveryKindFromARawImage) {
    // Each file at a block start with a few blocks of zeros after it, but
    // the databases: pages of zeros would pass for theirs, so another file
    // follows each right away. The scan runs every analyser of the program.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"note.rtf", "document/rtf"},         {"note.doc", "application/msword"},
        {"sheet.xls", "application/msexcel"}, {"unicode.pst", "application/pst"},
        {"offline.ost", "application/ost"},   {"jet.mdb", "application/mdb"},
        {"ace.accdb", "application/accdb"},   {"people.frm", "application/x-mysql-frm"},
        {"r2000.dwg", "application/x-dwg"},   {"r2004.dwg", "application/x-dwg"},
    };
    std::vector<TBytes> contents;
    std::vector<int64_t> blocks;
    int64_t block = 8;
    for (const auto& f : files) {
        contents.push_back(Fixture(f.first));
        ASSERT_FALSE(contents.back().empty());
        blocks.push_back(block);
        const bool database = f.first == "jet.mdb" || f.first == "ace.accdb";
        block += static_cast<int64_t>(contents.back().size() + 511) / 512 + (database ? 0 : 4);
    }
    TMemDisk disk(static_cast<uint64_t>(block + 8));
    std::fill(disk.data.begin(), disk.data.end(), 0x00);
    for (size_t i = 0; i < files.size(); ++i) {
        std::copy(contents[i].begin(), contents[i].end(), disk.data.begin() + blocks[i] * 512);
    }
    TCarvingHarness h(&disk);
    h.Scan();
    std::vector<std::string> carved;
    for (const TCarved& c : h.Carved()) {
        carved.push_back(c.path + " " + std::to_string(c.item->getSize()));
    }
    std::vector<std::string> expected;
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string& mime = files[i].second;
        expected.push_back(mime + "/" + std::to_string(blocks[i]) + "." +
                           h.raw().getMimeTypes().getExtension(mime) + " " +
                           std::to_string(contents[i].size()));
    }
    EXPECT_EQ(carved, expected);
}

TEST(DocumentAnalysers, DebugLines) {
    TLogCapture log(TLogLevel::DEBUG);
    TMediaDisk disk(kDisk);
    TBytes frm = Fixture("people.frm");
    ASSERT_FALSE(frm.empty());
    // The engine's name comes from the medium: control characters become
    // blanks, and the lines before it are logged even though it fails.
    Patch(frm, 4096 + 296 + 60 + 4, "MEM\nRY");
    disk.Put(kAt, frm);
    TMySQLStreamAnalyser mysql;
    EXPECT_FALSE(disk.Analyse(mysql, kAt).found);
    const TCaptureSink& lines = log.sink();
    EXPECT_TRUE(lines.Has(TLogLevel::DEBUG, "MySQL forms file found!"));
    EXPECT_TRUE(lines.Has(TLogLevel::DEBUG, "MySQL io_size        = 4096"));
    EXPECT_TRUE(lines.Has(TLogLevel::DEBUG, "MySQL key_length     = 296"));
    EXPECT_TRUE(lines.Has(TLogLevel::DEBUG, "MySQL Database Driver= MEM RY"));

    const TBytes mdb = Fixture("jet.mdb");
    disk.Put(kAt, mdb);
    disk.Put(kAt + mdb.size(), TBytes{0xFF});
    TMDBStreamAnalyser jet;
    ASSERT_TRUE(disk.Analyse(jet, kAt).found);
    EXPECT_EQ(lines.Count(TLogLevel::DEBUG, "< page - ID1="), 10);
    EXPECT_TRUE(lines.Has(TLogLevel::DEBUG, "< page - ID1=5, ID2=0 >"));
}

}  // namespace test_documentanalysers

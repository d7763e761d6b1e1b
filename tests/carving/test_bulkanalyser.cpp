// The bulk analyser: its built-in records, each found by the analyser and
// by a scan with its MIME type, and the user's signature file, which is
// outside input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "carving/analysers/bulkstreamanalyser.h"
#include "carving/analysers/documentblocks.h"
#include "carving/analysers/documentend.h"
#include "carving/support_carving.h"
#include "disks/imagedisk.h"
#include "foundation/byteorder.h"
#include "foundation/stream.h"
#include "support/files.h"
#include "support/fixtures.h"
#include "support/tempdir.h"

using namespace kv;
using namespace kvtest;

namespace {

using Bytes = std::vector<uint8_t>;

// MIME type and extension of each built-in record, by index.
const std::vector<std::pair<std::string, std::string>> kBuiltinTypes = {
    {"image/eps", "eps"},
    {"image/eps", "eps"},
    {"image/x-psp", "psp"},
    {"image/wmf", "wmf"},
    {"image/x-img", "img"},
    {"document/pdf", "pdf"},
    {"document/xml", "xml"},
    {"document/html", "html"},
    {"audio/dss", "dss"},
    {"audio/x-au", "au"},
    {"audio/x-voc", "voc"},
    {"audio/x-msv", "msv"},
    {"audio/mid", "mid"},
    {"audio/x-amr", "amr"},
    {"text/html", "htm"},
    {"text/html", "htm"},
    {"application/x-zip-compressed", "zip"},
    {"application/x-zoo", "zoo"},
    {"application/x-tar", "tar"},
    {"application/x-tar.z", "tar.z"},
    {"application/msword", "doc"},
    {"application/msword", "doc"},
    {"application/msword", "doc"},
    {"application/msword", "doc"},
    {"application/msword", "doc"},
    {"application/x-msexcel", "xls"},
    {"application/x-msexcel", "xls"},
    {"application/x-msexcel", "xls"},
    {"application/x-msexcel", "xls"},
    {"application/x-msexcel", "xls"},
    {"application/x-mspowerpoint", "ppt"},
    {"application/x-mspowerpoint", "ppt"},
    {"application/x-mspowerpoint", "ppt"},
    {"application/x-mspowerpoint", "ppt"},
    {"application/x-wri", "wri"},
    {"application/x-wri", "wri"},
    {"application/x-pif", "pif"},
    {"application/x-scd", "scd"},
    {"application/x-ldb", "ldb"},
    {"application/x-ldb", "ldb"},
    {"application/x-idf", "idf"},
    {"application/x-ttf", "ttf"},
    {"application/x-icw", "icw"},
    {"application/x-icw", "icw"},
    {"application/x-fmt", "fmt"},
    {"application/x-mdb", "mdb"},
    {"application/x-edb", "edb"},
    {"application/x-dll", "dll"},
    {"application/x-dll", "dll"},
    {"application/x-lib", "lib"},
    {"application/x-aw", "aw"},
    {"application/x-icw", "icw"},
    {"application/x-icw", "icw"},
    {"application/x-cnt", "cnt"},
    {"application/x-hlp", "hlp"},
    {"application/x-adm", "adm"},
    {"application/x-cabinet", "cab"},
    {"application/x-chm", "chm"},
    {"application/x-oe-mbx", "mbx"},
    {"application/x-oe-idx", "idx"},
    {"application/x-lnk", "lnk"},
    {"application/x-cabinet", "cab"},
    {"application/x-tlb", "tlb"},
    {"application/x-ffx", "ffx"},
    {"application/x-pdb", "pdb"},
    {"application/x-ilk", "ilk"},
    {"application/x-grp", "grp"},
    {"application/x-reg", "reg"},
    {"application/x-scc", "scc"},
    {"application/x-mif", "mif"},
    {"application/x-mpd", "mpd"},
    {"application/x-mif", "mif"},
    {"application/x-fts", "fts"},
    {"application/x-vsd", "vsd"},
    {"application/x-bdr", "bdr"},
    {"application/x-url", "url"},
    {"application/x-ecf", "ecf"},
    {"application/x-url", "url"},
    {"application/x-dsn", "dsn"},
    {"application/x-dun", "dun"},
    {"application/x-isu", "isu"},
    {"application/x-dat", "dat"},
    {"application/x-fts", "fts"},
    {"application/x-pwd", "pwd"},
    {"application/x-pwl", "pwl"},
    {"application/x-ind", "ind"},
    {"application/x-cpi", "cpi"},
    {"application/msentourage", ""},
    {"application/msentourage", ""},
    {"application/x-mbd", "mbd"},
    {"application/x-mbw", "mbw"},
    {"application/x-fh3", "fh3"},
    {"application/x-fh8", "fh8"},
    {"application/x-fh9", "fh9"},
    {"application/x-cgg", "cgg"},
    {"application/x-cgt", "cgt"},
    {"application/x-sfw", "sfw"},
    {"application/x-pwp", "pwp"},
    {"application/x-tlx", "tlx"},
    {"application/x-clx", "clx"},
    {"application/x-qda", "qda"},
    {"application/x-pie", "pie"},
    {"application/x-cvi", "cvi"},
    {"application/x-skr", "skr"},
    {"application/x-pkr", "pkr"},
    {"application/x-icm", "icm"},
    {"application/x-pt", "pt"},
    {"application/x-cv5", "cv5"},
    {"application/x-qbw", "qbw"},
    {"application/x-qxd", "qxd"},
    {"application/x-drw", "drw"},
    {"application/x-ebx", "ebx"},
    {"application/x-anm", "anm"},
    {"application/x-bqy", "bqy"},
    {"application/x-p3c", "p3c"},
    {"application/x-mcd", "mcd"},
    {"application/x-nlm", "nlm"},
    {"application/x-otp", "otp"},
    {"application/x-btr", "btr"},
    {"application/x-cgd", "cgd"},
    {"application/x-pbd", "pbd"},
    {"application/x-pp5", "pp5"},
    {"application/x-spa", "spa"},
    {"application/x-upi", "upi"},
    {"application/x-dca", "dca"},
    {"application/x-hlb", "hlb"},
    {"application/x-class", "class"},
    {"application/x-toc", "toc"},
    {"application/x-toc", "toc"},
    {"application/x-mbx", "mbx"},
    {"application/x-wk4", "wk4"},
    {"application/x-123", "123"},
    {"application/x-12m", "12m"},
    {"application/x-scm", "scm"},
    {"application/x-sam", "sam"},
    {"application/x-lwp", "lwp"},
    {"application/x-prz", "prz"},
    {"application/x-pre", "pre"},
    {"application/x-ntf", "ntf"},
    {"application/x-nsf", "nsf"},
    {"application/x-smi", "smi"},
    {"application/x-apd", "apd"},
    {"application/x-pic", "pic"},
    {"application/x-pic", "pic"},
    {"application/x-3dm", "3dm"},
    {"application/x-hqx", "hqx"},
    {"application/x-mac", "mac"},
    {"application/x-68k", "68k"},
    {"application/x-ppc", "ppc"},
    {"application/x-sit", "sit"},
    {"application/x-sit", "sit"},
    {"application/x-cwl", "cwl"},
    {"application/x-pfb", "pfb"},
    {"application/x-ppd", "ppd"},
    {"application/x-ppd", "ppd"},
    {"application/x-boo", "boo"},
    {"application/x-mif", "mif"},
    {"application/x-mif", "mif"},
    {"application/x-fm", "fm"},
    {"application/x-fm", "fm"},
    {"application/x-afm", "afm"},
    {"application/x-cdd", "cdd"},
    {"application/x-usr", "usr"},
    {"application/x-crv", "crv"},
    {"application/x-tex", "tex"},
    {"application/x-pat", "pat"},
    {"application/x-cdr", "cdr"},
    {"application/x-dxf", "dxf"},
    {"application/x-dxf", "dxf"},
    {"application/x-ccp", "ccp"},
    {"application/x-sld", "sld"},
    {"application/x-slb", "slb"},
    {"application/x-shx", "shx"},
    {"application/x-dat", "dat"},
    {"application/x-pdb", "pdb"},
    {"application/x-mg-pdb", "pdb"},
    {"application/x-pdb", "pdb"},
    {"application/x-prc", "prc"},
    {"application/x-prc", "prc"},
    {"application/x-prc", "prc"},
    {"application/x-prc", "prc"},
    {"application/x-pqa", "pqa"},
    {"application/x-frx", "frx"},
    {"application/x-frt", "frt"},
    {"application/x-frt", "frt"},
    {"application/x-flc", "flc"},
    {"application/x-flc", "flc"},
    {"application/x-cur", "cur"},
    {"application/x-wk-", "wk-"},
    {"application/x-pfm", "pfm"},
    {"image/x-pcx", "pcx"},
    {"application/x-pab", "pab"},
    {"image/x-ai", "ai"},
    {"image/eps", "eps"},
    {"application/x-cpt", "cpt"},
    {"application/x-exe", "exe"},
    {"application/x-wpd", "wpd"},
    {"application/x-wpg", "wpg"},
    {"application/x-wpg", "wpg"},
    {"application/x-tar", "tar"},
    {"image/svg+xml", "svg"},
    {"image/svg+xml", "svg"},
    {"image/svg+xml", "svg"},
    {"text/html", "htm"},
    {"text/html", "htm"},
    {"text/html", "htm"},
    {"text/html", "htm"},
    {"text/html", "htm"}};

const size_t kBuiltins = kBuiltinTypes.size();

// The window size of the bulk analyser.
constexpr size_t kWindow = 1024;

bool PartAt(const Bytes& window, const std::string& part, int32_t offset) {
    return !part.empty() && offset >= 0 && offset + part.size() <= window.size() &&
           std::equal(part.begin(), part.end(), window.begin() + offset,
                      [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
}

// The lowest record whose parts are all in the window, compared byte by byte;
// -1 for none.
int LowestMatch(const TBulkStreamAnalyser& bulk, const Bytes& window) {
    for (size_t i = 0; i < bulk.getSignatureCount(); ++i) {
        const TFileSignature& r = bulk.getSignature(i);
        if (PartAt(window, r.getSignature1(), r.getOffset1()) &&
            (!r.hasSecondPart() || PartAt(window, r.getSignature2(), r.getOffset2()))) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// "<!DOCTYPE svg" holds the HTML record's "<!DOCTYPE " too; that record
// yields to it. A comment before an HTML page holds the SVG record's
// "<!--", which yields to the page's.
const std::string kSvgDocumentType = "<!DOCTYPE svg";

// The record whose type a window of the record's bytes is detected as.
int DetectedRecord(const TBulkStreamAnalyser& bulk, size_t index, const Bytes& window) {
    const TFileSignature& r = bulk.getSignature(index);
    const bool yieldedTo = r.getSignature1() == kSvgDocumentType ||
                           (r.getSignature1() == "<!--" && r.getMimeType() == "text/html");
    return yieldedTo ? static_cast<int>(index) : LowestMatch(bulk, window);
}

// A window of 0xA5 bytes with the record's parts planted (and, for an SVG
// picture, the rest of its prolog and a root that declares its namespace;
// for a page that opens with a comment, its document type).
Bytes Planted(const TFileSignature& r) {
    Bytes window(kWindow, 0xA5);
    if (r.getMimeType() == "text/html" && r.getSignature1() == "<!--") {
        const std::string rest = " a licence -->\n<!DOCTYPE html>";
        std::copy(rest.begin(), rest.end(), window.begin() + 4);
    }
    if (r.getMimeType() == "image/svg+xml") {
        const std::string& signature = r.getSignature1();
        const std::string tag =
            (signature == "<svg"   ? ""
             : signature == "<!--" ? " a licence -->\n<svg"
                                   : " PUBLIC \"-//W3C//DTD SVG 1.1//EN\">\n<svg") +
            std::string(" xmlns=\"http://www.w3.org/2000/svg\">");
        std::copy(tag.begin(), tag.end(), window.begin() + signature.size());
    }
    if (r.getOffset1() == 60) {
        // A Palm database opens with its name, ended by a NUL byte.
        const std::string name("MemoDB", 7);
        std::copy(name.begin(), name.end(), window.begin());
    }
    std::copy(r.getSignature1().begin(), r.getSignature1().end(), window.begin() + r.getOffset1());
    if (r.hasSecondPart()) {
        std::copy(r.getSignature2().begin(), r.getSignature2().end(),
                  window.begin() + r.getOffset2());
    }
    return window;
}

// The analyser over a memory disk.
class BulkTest : public ::testing::Test {
protected:
    void SetUp() override {
        cache_ = std::make_unique<TCachedDisk>(&disk_, 65536, 0);
        ASSERT_TRUE(cache_->open(false));
        diskStream_ = std::make_unique<TDiskDataStream>(cache_.get());
        stream_ = std::make_unique<TComfortDataStream>(diskStream_.get());
    }
    // The MIME type Analyse gives the bytes at offset 0; "" for none.
    std::string Detect(TBulkStreamAnalyser& bulk, const Bytes& window) {
        std::fill(disk_.data.begin(), disk_.data.end(), 0xA5);
        std::copy(window.begin(), window.end(), disk_.data.begin());
        cache_->invalidate();
        stream_->SetPosition(0);
        TAnalyseResult result;
        if (!bulk.Analyse(*stream_, result)) {
            return "";
        }
        EXPECT_EQ(result.start, 0);
        EXPECT_EQ(result.stop, 0);
        EXPECT_TRUE(result.IsMinimumStop);
        EXPECT_EQ(result.analyser, &bulk);
        return result.MimeType;
    }

    TLogCapture log_{TLogLevel::DEBUG};
    TMemDisk disk_{8};
    std::unique_ptr<TCachedDisk> cache_;
    std::unique_ptr<TDiskDataStream> diskStream_;
    std::unique_ptr<TComfortDataStream> stream_;
};

// Builds signature files.
class TSigFile {
public:
    TSigFile& Record(const std::string& extension, const std::string& mime, const std::string& sig1,
                     int16_t offset1, const std::string& sig2 = "", int16_t offset2 = -1,
                     uint16_t flags = 0) {
        bytes_.push_back(0xCC);
        Text(extension);
        Text(mime);
        Text(sig1);
        Text(sig2);
        Word(static_cast<uint16_t>(offset1));
        Word(static_cast<uint16_t>(offset2));
        Word(flags);
        return *this;
    }
    TSigFile& Raw(const Bytes& bytes) {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    TSigFile& Length(int32_t length) {
        uint8_t raw[4];
        PutLE32(raw, static_cast<uint32_t>(length));
        bytes_.insert(bytes_.end(), raw, raw + 4);
        return *this;
    }
    TSigFile& Cut(size_t count) {
        bytes_.resize(bytes_.size() - count);
        return *this;
    }
    std::string Write(const TTempDir& dir, const std::string& name = "kvsig.dat") const {
        const std::string path = dir.file(name);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes_.data()),
                   static_cast<std::streamsize>(bytes_.size()));
        return path;
    }

private:
    void Text(const std::string& text) {
        Length(static_cast<int32_t>(text.size()));
        bytes_.insert(bytes_.end(), text.begin(), text.end());
    }
    void Word(uint16_t value) {
        bytes_.push_back(static_cast<uint8_t>(value));
        bytes_.push_back(static_cast<uint8_t>(value >> 8));
    }
    Bytes bytes_;
};

const std::string kOneRecordMime = "application/x-kvtest";

TSigFile OneRecord() {
    return TSigFile().Record("kvt", kOneRecordMime, "KVTEST", 0, "\x01\x02", 100);
}

}  // namespace

TEST_F(BulkTest, BuiltinRecordsInIndexOrder) {
    TBulkStreamAnalyser bulk("");
    EXPECT_TRUE(log_.sink().Has(TLogLevel::WARNING, "No external signature filename defined."));
    ASSERT_EQ(bulk.getSignatureCount(), kBuiltinTypes.size());
    ASSERT_EQ(bulk.getMimeEntryCount(), kBuiltinTypes.size());
    for (size_t i = 0; i < kBuiltinTypes.size(); ++i) {
        SCOPED_TRACE(i);
        const TFileSignature& r = bulk.getSignature(i);
        EXPECT_EQ(r.getMimeType(), kBuiltinTypes[i].first);
        EXPECT_EQ(r.getExtension(), kBuiltinTypes[i].second);
        EXPECT_EQ(r.hasSecondPart(), i >= 181 && i <= 198);
        EXPECT_EQ(bulk.getMimeEntry(i).MimeType, kBuiltinTypes[i].first);
        EXPECT_EQ(bulk.getMimeEntry(i).Icon, "ico_photoicon");
        EXPECT_EQ(bulk.getMimeEntry(i).Description, "Bulk format: " + kBuiltinTypes[i].second);
        // Inside the carving analyser's window.
        EXPECT_LE(r.getOffset1() + r.getSignature1().size(), 600u);
        EXPECT_TRUE(r.Problem().empty()) << r.Problem();
    }
}

TEST_F(BulkTest, EveryRecordIsDetectedWithItsType) {
    TBulkStreamAnalyser bulk("");
    for (size_t i = 0; i < bulk.getSignatureCount(); ++i) {
        SCOPED_TRACE(i);
        // On this filler no record holds another's bytes: each is found as
        // itself (the overlaps are in the next test).
        const Bytes window = Planted(bulk.getSignature(i));
        ASSERT_EQ(DetectedRecord(bulk, i, window), static_cast<int>(i));
        EXPECT_EQ(Detect(bulk, window), kBuiltinTypes[i].first);
    }
    EXPECT_EQ(Detect(bulk, Bytes(kWindow, 0xA5)), "");
}

TEST_F(BulkTest, KnownMagicsAndTheLowestIndexWins) {
    TBulkStreamAnalyser bulk("");
    const auto window = [](std::initializer_list<std::pair<size_t, std::string>> parts) {
        Bytes w(kWindow, 0xA5);
        for (const auto& [offset, bytes] : parts) {
            std::copy(bytes.begin(), bytes.end(), w.begin() + static_cast<long>(offset));
        }
        return w;
    };
    using namespace std::string_literals;
    EXPECT_EQ(Detect(bulk, window({{0, "%PDF-1.4"}})), "document/pdf");
    EXPECT_EQ(Detect(bulk, window({{257, "ustar\0"s}})), "application/x-tar");
    EXPECT_EQ(Detect(bulk, window({{257, "ustar  \0"s}})), "application/x-tar");  // GNU tar
    EXPECT_EQ(Detect(bulk, window({{0, "PK\x01\x02"}})), "application/x-zip-compressed");
    EXPECT_EQ(Detect(bulk, window({{0, "\xCA\xFE\xBA\xBE"}})), "application/x-class");
    EXPECT_EQ(Detect(bulk, window({{0, "MSCF"}})), "application/x-cabinet");
    EXPECT_EQ(Detect(bulk, window({{0, "MThd\0\0\0\x06"s}})), "audio/mid");
    EXPECT_EQ(Detect(bulk, window({{0, "MZ"}, {24, "\x40\0\0\0"s}})), "application/x-exe");
    EXPECT_EQ(Detect(bulk, window({{0, "\x0A\x05\x01"}, {74, "\0\0\0\0"s}})), "image/x-pcx");
    EXPECT_EQ(Detect(bulk, window({{0, "\x0A\x05\x01"}})), "");
    // An SVG without a declaration declares its namespace in its start tag;
    // one inside a web page need not, and is no file of its own.
    EXPECT_EQ(
        Detect(bulk, window({{0, "<svg width=\"16\"\n xmlns=\"http://www.w3.org/2000/svg\">"}})),
        "image/svg+xml");
    EXPECT_EQ(Detect(bulk, window({{0, "<svg width=\"16\"><g xmlns=\"\"/>"}})), "");
    EXPECT_EQ(Detect(bulk, window({{0, "<!-- licence -->\n<svg xmlns=\"a\">"}})), "image/svg+xml");
    // A page may open with comments (a licence) before its document type
    // or html element, in either case; other markup after them is no page.
    EXPECT_EQ(Detect(bulk, window({{0, "<!-- licence -->\n<html>"}})), "text/html");
    EXPECT_EQ(Detect(bulk, window({{0, "<!-- a -->\n<!--\nb\n-->\r\n<!doctype HTML>"}})),
              "text/html");
    EXPECT_EQ(Detect(bulk, window({{0, "<!-- licence -->\n<HTML lang=\"en\">"}})), "text/html");
    EXPECT_EQ(Detect(bulk, window({{0, "<!-- licence -->\n<html5>"}})), "");
    EXPECT_EQ(Detect(bulk, window({{0, "<!-- licence -->\n<div class=\"x\">"}})), "");
    EXPECT_EQ(Detect(bulk, window({{0, "<!-- a licence that never ends"}})), "");
    EXPECT_EQ(Detect(bulk, window({{0, "<!DOCTYPE svg PUBLIC \"x\">\n<svg xmlns=\"a\">"}})),
              "image/svg+xml");
    EXPECT_EQ(Detect(bulk, window({{0, "<!DOCTYPE html>\n<svg xmlns=\"a\">"}})), "text/html");
    EXPECT_EQ(Detect(bulk, window({{0, "\n<!DOCTYPE html>"}})), "text/html");
    EXPECT_EQ(Detect(bulk, window({{0, "\r\n<!DOCTYPE html>"}})), "text/html");
    // A Palm database's type at 60 follows its name, which a NUL byte ends
    // within its 32 bytes: a C header with "PyAPI_DATA" there is none.
    EXPECT_EQ(Detect(bulk, window({{0, "AddressDB\0"s}, {60, "DATAaddr"}})), "application/x-pdb");
    EXPECT_EQ(Detect(bulk, window({{0, "Launcher\0"s}, {60, "applLnch"}})), "application/x-prc");
    EXPECT_EQ(Detect(bulk, window({{0,
                                    "xc_Warning;\nPyAPI_DATA(PyObject *) PyExc_UserWarning;\n"
                                    "PyAPI_DATA(PyObject *) PyE"}})),
              "");
    EXPECT_EQ(Detect(bulk, window({{0, std::string(32, 'n')}, {60, "DATAaddr"}})), "");
    EXPECT_EQ(Detect(bulk, window({{0, "\0"s}, {60, "DATAaddr"}})), "");
    EXPECT_EQ(Detect(bulk, window({{0, "Addr\x01\x02\0"s}, {60, "DATAaddr"}})), "");
    // "%!PS-Adobe" with "EPSF" at 15 is record 193; the whole
    // "%!PS-Adobe-3.0 EPSF" is record 0 as well, which wins.
    EXPECT_EQ(Detect(bulk, window({{0, "%!PS-Adobe-2.0 EPSF"}})), "image/eps");
    const Bytes both = window({{0, "%!PS-Adobe-3.0 EPSF"}});
    EXPECT_EQ(LowestMatch(bulk, both), 0);
    EXPECT_EQ(Detect(bulk, both), "image/eps");
    // Fewer than 1024 bytes left on the disk: no window, no detection.
    std::fill(disk_.data.begin(), disk_.data.end(), 0xA5);
    std::copy_n("%PDF", 4, disk_.data.end() - 1000);
    cache_->invalidate();
    stream_->SetPosition(static_cast<int64_t>(disk_.data.size()) - 1000);
    TAnalyseResult result;
    EXPECT_FALSE(bulk.Analyse(*stream_, result));
}

TEST(BulkScan, EveryRecordIsCarvedWithItsType) {
    TLogCapture log(TLogLevel::INFO);
    TBulkStreamAnalyser reference("");
    const size_t count = reference.getSignatureCount();
    // One record every 4 blocks: the windows of two records never overlap.
    TSparseDisk disk((count * 4 + 8) * 512);
    std::vector<std::string> expected;
    for (size_t i = 0; i < count; ++i) {
        const Bytes window = Planted(reference.getSignature(i));
        disk.Plant(i * 4 * 512, window);
        const int lowest = DetectedRecord(reference, i, window);
        expected.push_back(reference.getSignature(static_cast<size_t>(lowest)).getMimeType() + "/" +
                           std::to_string(i * 4));
    }
    TCarvingHarness h(&disk, {bulkStreamAnalyserRow()});
    h.Scan();
    std::vector<std::string> found;
    for (const TCarved& c : h.Carved()) {
        found.push_back(c.item->getMimeType() + "/" + std::to_string(c.item->getStartBlock()));
    }
    EXPECT_EQ(found, expected);
}

// A sound file (.au) whose header states its length ends there: ffmpeg's
// file exact, where it ran on to the next file. A header that states no
// length runs to the next file as before, and one that states more than
// lies before the next file never reaches over it.
TEST(BulkScan, ASoundFileEndsAfterTheLengthItsHeaderStates) {
    TTempDir dir;
    const Bytes tone = ReadWholeFile(UnpackFixture("carving/audio", "tone.au", dir));
    ASSERT_EQ(tone.size(), 16032u);
    Bytes unknown = tone;
    PutBE32(unknown.data() + 8, 0xFFFFFFFF);
    Bytes tooLong = tone;
    PutBE32(tooLong.data() + 8, 1000000);
    const Bytes next = {0xD7, 0xCD, 0xC6, 0x9A};  // a WMF picture's magic
    constexpr uint64_t kSlot = 24576;
    TSparseDisk disk(6 * kSlot);
    const std::vector<std::pair<Bytes, int64_t>> rows = {
        {tone, 16032}, {unknown, static_cast<int64_t>(kSlot)}, {tooLong, kSlot}};
    for (size_t i = 0; i < rows.size(); ++i) {
        disk.Plant(2 * i * kSlot, rows[i].first);
        disk.Plant((2 * i + 1) * kSlot, next);
    }
    TCarvingHarness h(&disk, {bulkStreamAnalyserRow()});
    h.Scan();
    std::vector<int64_t> sizes;
    for (const TCarved& c : h.Carved()) {
        if (c.item->getMimeType() == "audio/x-au") {
            sizes.push_back(c.item->getSize());
        }
    }
    EXPECT_EQ(sizes, (std::vector<int64_t>{16032, kSlot, kSlot}));
}

// Quiet 16-bit samples read as other files' starts (-40, -80: FF D8 FF B0,
// a JPEG's): a sound file whose header is one ends at its stated length
// over them, exact and unnamed, and so do a quiet mu-law one and a WAV. One
// cut short (its header states more than lies before a whole picture or
// sound file) is named; what follows it is exact. One whose stated length
// runs on over program text (an .au, a WAV), or a mu-law one over zeros,
// nothing found in them, is named where they begin.
TEST(BulkScan, ASoundFileKeepsItsStatedLengthOverSamplesThatLookLikeAFile) {
    TTempDir dir;
    const std::string folder = "carving/auquiet";
    const std::string image = UnpackFixture(folder, "sounds.img", dir);
    ASSERT_FALSE(image.empty());
    const Bytes disk = ReadWholeFile(image);
    // first byte, size
    std::map<std::string, std::pair<int64_t, int64_t>> placed = FixtureLayout(folder, "layout.txt");
    TImageDisk source(image);
    TCarvingHarness h(&source);
    h.Scan();
    std::vector<std::string> carved;
    for (const TCarved& c : h.Carved()) {
        carved.push_back(c.path + " " + std::to_string(c.item->getSize()));
    }
    const auto item = [&](const std::string& file, const std::string& type) {
        return h.Find(type + std::to_string(placed.at(file).first / 512) +
                      file.substr(file.find('.')));
    };
    const auto bytesOf = [&](const std::string& file) {
        const auto [first, bytes] = placed.at(file);
        return Bytes(disk.begin() + first, disk.begin() + first + bytes);
    };
    const auto typeOf = [](const std::string& file) {
        return file.ends_with(".au")    ? "audio/x-au/"
               : file.ends_with(".wav") ? "audio/wav/"
                                        : "image/png/";
    };
    for (const std::string whole : {"quiet.au", "dot.png", "next.au", "mu.au", "quiet.wav"}) {
        SCOPED_TRACE(whole);
        TRawVolumeItem* found = item(whole, typeOf(whole));
        ASSERT_NE(found, nullptr) << ::testing::PrintToString(carved);
        EXPECT_EQ(found->getSize(), placed.at(whole).second);
        EXPECT_TRUE(ItemBytes(*found) == bytesOf(whole));
        EXPECT_EQ(found->savedDataDoubt(), "");
    }
    for (const char* cutShort : {"cut.au", "cut2.au"}) {
        SCOPED_TRACE(cutShort);
        TRawVolumeItem* cut = item(cutShort, "audio/x-au/");
        ASSERT_NE(cut, nullptr) << ::testing::PrintToString(carved);
        EXPECT_NE(cut->savedDataDoubt(), "");
    }
    const std::vector<std::pair<std::string, std::string>> overOtherBytes = {
        {"cut3.au", "its samples from byte 12288 are plain text, no sound of its encoding"},
        {"cutmu.au", "its samples from byte 4096 are zeros, no sound of its encoding"},
        {"cut.wav", "its samples from byte 8192 are plain text, no sound of its encoding"},
    };
    for (const auto& [file, why] : overOtherBytes) {
        SCOPED_TRACE(file);
        TRawVolumeItem* cut = item(file, typeOf(file));
        ASSERT_NE(cut, nullptr) << ::testing::PrintToString(carved);
        EXPECT_EQ(cut->savedDataDoubt().rfind(why, 0), 0u) << cut->savedDataDoubt();
    }
}

// The same sounds with the program text zeroed: the sounds after the cut
// ones are found whole as well, and the cut ones' pieces, the files found
// whole inside them passed over, would reach past the disk's end. Each is
// still found and named at the scan's end, where it was dropped unseen.
TEST(BulkScan, ACutSoundFileWhosePiecesWouldReachPastTheDisksEndIsNamed) {
    TTempDir dir;
    const std::string folder = "carving/auquiet";
    const std::string image = UnpackFixture(folder, "sounds.img", dir);
    ASSERT_FALSE(image.empty());
    Bytes zeroed = ReadWholeFile(image);
    const std::map<std::string, std::pair<int64_t, int64_t>> placed =
        FixtureLayout(folder, "layout.txt");
    for (const char* text : {"kv.c", "kv2.c"}) {
        const auto [first, bytes] = placed.at(text);
        std::fill_n(zeroed.begin() + first, bytes, 0);
    }
    TSparseDisk disk(zeroed.size());
    disk.Plant(0, zeroed);
    TCarvingHarness h(&disk);
    h.Scan();
    for (const char* cutShort : {"cut.au", "cut2.au"}) {
        SCOPED_TRACE(cutShort);
        TRawVolumeItem* cut =
            h.Find("audio/x-au/" + std::to_string(placed.at(cutShort).first / 512) + ".au");
        ASSERT_NE(cut, nullptr);
        EXPECT_NE(cut->savedDataDoubt(), "");
    }
}

TEST(SignatureFile, AValidRecordBecomesTheNextIndexAndIsActive) {
    TLogCapture log(TLogLevel::DEBUG);
    TTempDir dir;
    const std::string path = OneRecord().Write(dir);
    TBulkStreamAnalyser bulk(path);
    ASSERT_EQ(bulk.getSignatureCount(), kBuiltins + 1);
    EXPECT_EQ(bulk.getSignature(kBuiltins).getMimeType(), kOneRecordMime);
    EXPECT_EQ(bulk.getMimeEntry(kBuiltins).Extension, "kvt");
    EXPECT_TRUE(
        log.sink().Has(TLogLevel::INFO, "TBulkStreamAnalyser.LoadExtFileSignatures: " + path));
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "Processing entry at pos=0 "));
    EXPECT_TRUE(
        log.sink().Has(TLogLevel::INFO,
                       "Adding external signature: kvt, application/x-kvtest, 0, sig1:        ofs "
                       "0: KVTEST @ofs=0, sig2:        ofs 0: #x01#x02 @ofs=100"));
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "TBulkStreamAnalyser.LoadExtFileSignatures: done"));

    // Carved by a scan, in its own folder, under its own extension.
    TSparseDisk disk(64 * 512);
    Bytes file(2048, 0x77);
    std::copy_n("KVTEST", 6, file.begin());
    file[100] = 1;
    file[101] = 2;
    disk.Plant(10 * 512, file);
    TCarvingHarness h(&disk, {{"TBulkStreamAnalyser", {}, [path](TRecovery*, const std::string&) {
                                   return std::make_unique<TBulkStreamAnalyser>(path);
                               }}});
    h.Scan();
    const std::vector<TCarved> carved = h.Carved();
    ASSERT_EQ(carved.size(), 1u);
    EXPECT_EQ(carved[0].path, "application/x-kvtest/10.kvt");
    EXPECT_EQ(carved[0].item->getSize(), 54 * 512);  // to the disk's end

    // Saved with its folders: the type's halves and the extension make the
    // path below the destination.
    TVolumeItemList list;
    list.Add(carved[0].item->getParent()->getParent());
    h.engine().FSaveFolder = dir.file("out");
    h.engine().doSave(list);
    std::vector<std::string> saved;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
        if (entry.is_regular_file()) {
            saved.push_back(std::filesystem::relative(entry.path(), dir.path()).string());
        }
    }
    std::sort(saved.begin(), saved.end());
    EXPECT_EQ(saved, (std::vector<std::string>{"kvsig.dat", "out/application/x-kvtest/10.kvt"}));
}

TEST(SignatureFile, TheShippedFileLoadsWithoutErrors) {
    TLogCapture log(TLogLevel::DEBUG);
    TBulkStreamAnalyser bulk(std::string(KV_SOURCE_DIR) + "/resources/kvsig.dat");
    EXPECT_EQ(bulk.getSignatureCount(), kBuiltins);
    EXPECT_EQ(log.sink().Count(TLogLevel::ERROR, ""), 0);
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "TBulkStreamAnalyser.LoadExtFileSignatures: done"));
}

TEST(SignatureFile, GarbageBetweenRecordsGivesSyncErrors) {
    TLogCapture log(TLogLevel::DEBUG);
    TTempDir dir;
    {
        TSigFile file;
        file.Raw({0x00, 0x41});
        file.Record("kvt", kOneRecordMime, "KVTEST", 0);
        TBulkStreamAnalyser bulk(file.Write(dir));
        ASSERT_EQ(bulk.getSignatureCount(), kBuiltins + 1);
        EXPECT_EQ(bulk.getSyncErrorCount(), 2);
        EXPECT_EQ(log.sink().Count(TLogLevel::ERROR, "Sync byte $CC at stream pos"), 2);
        EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR,
                                   "TFileSignature.LoadFromStream: Sync byte $CC at stream pos 1 "
                                   "not found."));
        EXPECT_EQ(log.sink().Count(TLogLevel::ERROR, "External signature invalid: "), 2);
    }
    // A megabyte of garbage before a record: every byte counted, few lines.
    log.sink().Clear();
    TSigFile noisy;
    noisy.Raw(Bytes(1 << 20, 0x5A));
    noisy.Record("kvt", kOneRecordMime, "KVTEST", 0);
    TBulkStreamAnalyser bulk(noisy.Write(dir));
    EXPECT_EQ(bulk.getSignatureCount(), kBuiltins + 1);
    EXPECT_EQ(bulk.getSyncErrorCount(), 1 << 20);
    EXPECT_LE(log.sink().Count(TLogLevel::ERROR, ""), 3 * TBulkStreamAnalyser::LoggedFailures);
    EXPECT_TRUE(
        log.sink().Has(TLogLevel::ERROR, "1048576 records of the signature file were invalid"));
}

TEST(SignatureFile, ACutOrImpossibleRecordEndsTheFileKeepingEarlierRecords) {
    TLogCapture log(TLogLevel::DEBUG);
    TTempDir dir;
    struct Case {
        const char* why;
        TSigFile file;
    };
    std::vector<Case> cases;
    cases.push_back({"cut short", OneRecord().Record("a", "a/b", "XYZ", 0).Cut(3)});
    cases.push_back({"negative length", OneRecord().Raw({0xCC}).Length(-5)});
    cases.push_back(
        {"huge length", OneRecord().Raw({0xCC}).Length(3).Raw({'a', 'b', 'c'}).Length(0x7FFFFFFF)});
    cases.push_back({"cut in a length", OneRecord().Raw({0xCC, 0x01, 0x00})});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        log.sink().Clear();
        TBulkStreamAnalyser bulk(c.file.Write(dir));
        ASSERT_EQ(bulk.getSignatureCount(), kBuiltins + 1);
        EXPECT_EQ(bulk.getSignature(kBuiltins).getMimeType(), kOneRecordMime);
        EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR,
                                   "TBulkStreamAnalyser.LoadExtFileSignatures: Exception "));
        EXPECT_TRUE(
            log.sink().Has(TLogLevel::INFO, "TBulkStreamAnalyser.LoadExtFileSignatures: done"));
    }
    log.sink().Clear();
    TBulkStreamAnalyser missing(dir.file("none.dat"));
    EXPECT_EQ(missing.getSignatureCount(), kBuiltins);
    EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR, "occured loading " + dir.file("none.dat")));
}

TEST(SignatureFile, UnsafeRecordsAreRefusedAndTheNextOneIsRead) {
    TLogCapture log(TLogLevel::DEBUG);
    TTempDir dir;
    struct Case {
        std::string extension, mime, sig1;
        int16_t offset1;
        std::string sig2;
        int16_t offset2;
    };
    const std::vector<Case> refused = {
        {"x", "../../etc/passwd", "AB", 0, "", -1},
        {"x", "application/../x", "AB", 0, "", -1},
        {"x", "application/..", "AB", 0, "", -1},
        {"x", "image/png|image/*", "AB", 0, "", -1},
        {"x", "image/(x)", "AB", 0, "", -1},
        {"x", "a/b/c", "AB", 0, "", -1},
        {"x", "noslash", "AB", 0, "", -1},
        {"x", "a/b\nc", "AB", 0, "", -1},
        {"x", "/b", "AB", 0, "", -1},
        {"../x", "a/b", "AB", 0, "", -1},
        {"x/y", "a/b", "AB", 0, "", -1},
        {"x", "a/b", "", 0, "", -1},
        {"x", "a/b", "AB", -1, "", -1},
        {"x", "a/b", "AB", 599, "", -1},
        {"x", "a/b", "AB", 0, "CD", 32000},
        {"x", "a/b", "AB", 0, "CD", -2},
        {"x", "a/b", "AB", 0, "", 10},
    };
    // Each refused record between two good ones (failures beyond the first
    // few are counted, not logged, so one file per case).
    for (const Case& c : refused) {
        SCOPED_TRACE(c.mime + " " + c.extension);
        log.sink().Clear();
        TSigFile file;
        file.Record(c.extension, c.mime, c.sig1, c.offset1, c.sig2, c.offset2);
        // Accepted: the last byte of the carving window, and a second part.
        file.Record("x", "a/b", "AB", 598);
        file.Record("k.v", "application/x-k.v+1", "AB", 0, "CD", 580);
        TBulkStreamAnalyser bulk(file.Write(dir));
        ASSERT_EQ(bulk.getSignatureCount(), kBuiltins + 2);
        EXPECT_EQ(bulk.getSignature(kBuiltins).getOffset1(), 598);
        EXPECT_EQ(bulk.getSignature(kBuiltins + 1).getMimeType(), "application/x-k.v+1");
        EXPECT_EQ(log.sink().Count(TLogLevel::ERROR, "External signature refused: "), 1);
        EXPECT_EQ(bulk.getSyncErrorCount(), 0);
    }
}

TEST(SignatureFile, RecordsBeyondIndex255AreRefused) {
    TLogCapture log(TLogLevel::INFO);
    TTempDir dir;
    TSigFile file;
    for (int i = 0; i < 100; ++i) {
        const std::string number = std::to_string(1000 + i).substr(1);
        file.Record("x", "a/b" + number, "REC" + number, 0);
    }
    TBulkStreamAnalyser bulk(file.Write(dir));
    ASSERT_EQ(bulk.getSignatureCount(), TBulkStreamAnalyser::MaxSignatures);
    // The record that got index 255, the last the matchers answer.
    const std::string last = std::to_string(1000 + 255 - kBuiltins).substr(1);
    EXPECT_EQ(bulk.getSignature(255).getMimeType(), "a/b" + last);
    EXPECT_EQ(log.sink().Count(TLogLevel::ERROR, "256 records are the most the matchers answer"),
              1);
    // The last one is still found: its index is the matchers' last.
    TMemDisk disk(8);
    std::copy_n(("REC" + last).c_str(), 6, disk.data.begin());
    TCachedDisk cache(&disk, 65536, 0);
    ASSERT_TRUE(cache.open(false));
    TDiskDataStream diskStream(&cache);
    TComfortDataStream stream(&diskStream);
    TAnalyseResult result;
    ASSERT_TRUE(bulk.Analyse(stream, result));
    EXPECT_EQ(result.MimeType, "a/b" + last);
}

TEST(SignatureFile, SavedRecordsReadBackEqual) {
    TFileSignature record("a/b", "ab", "SIG", 3, "TWO", 40);
    TMemoryStream stream;
    record.SaveToStream(&stream);
    EXPECT_EQ(stream.Size(), 0);  // written only with the save flag

    TSigFile file;
    file.Record("ab", "a/b", std::string("S\0G", 3), 3, "TWO", 40, TFileSignature::FlagSave);
    TTempDir dir;
    std::ifstream in(file.Write(dir), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    TMemoryStream source;
    source.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    source.SetPosition(0);
    TFileSignature loaded;
    ASSERT_TRUE(loaded.LoadFromStream(&source));
    EXPECT_EQ(loaded.getSignature1(), std::string("S\0G", 3));
    EXPECT_EQ(loaded.getOffset2(), 40);
    TMemoryStream saved;
    loaded.SaveToStream(&saved);
    ASSERT_EQ(saved.Size(), static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(saved.Memory()), bytes.size()), bytes);
    EXPECT_FALSE(loaded.LoadFromStream(nullptr));
    EXPECT_EQ(TFileSignature::ToText(7, std::string("A \x7E\x1F}", 5)),
              "       ofs 7: A #x7E#x1F}");
}

// Where a document without a length ends: one line end after its end mark.
// An update after a PDF's "%%EOF" continues it (past blanks, NUL bytes and
// comment lines, not past another PDF's start; past binary bytes when its
// "startxref" points at its own cross-reference), and the last "%%EOF" whose
// "startxref" points at a cross-reference ends it, not one inside a stream; an HTML end tag in
// either case ends it (blanks may come before its ">"), and an XML file ends with its root's end
// tag found past its prolog (declaration, comment, document type with an internal subset). A mark
// that does not lie wholly within the limit is not found. Blanks and tabs before the line end are
// the line's. Blank lines after an HTML or XML file's last line are its when only zeros or its
// sector's end follow them, not when text does.
TEST(DocumentEnd, EndsOneLineEndAfterTheEndMark) {
    struct Case {
        std::string text;
        TDocumentKind kind;
        int64_t limit;
        int64_t end;
    };
    const std::string pdf =
        "%PDF-1.4\n1 0 obj\n<<>>\nendobj\n%%EOF\n2 0 obj\n<<>>\nendobj\n"
        "xref\n%%EOF\n\nnext";
    const std::string pdfThenText = "%PDF-1.4\n%%EOF\r\nDear reader,\n";
    // An update after NUL bytes; a later "%%EOF" without a cross-reference
    // after one with it; another PDF after a comment line.
    const std::string pdfNuls =
        "%PDF-1.4\n%%EOF\n" + std::string(64, '\0') + "2 0 obj\n<<>>\nendobj\n%%EOF\n";
    const std::string pdfXref =
        "%PDF-1.4\nxref\n0 1\n0000000000 65535 f \ntrailer\n<<>>\nstartxref\n9\n%%EOF\n\n"
        "7 0 obj\n<<>>\nendobj\n%%EOF\n";
    const std::string pdfThenPdf = "%PDF-1.4\n%%EOF\n% a comment\n%PDF-1.5\n1 0 obj\n%%EOF\n";
    // A "%%EOF" line in a stream whose length is another object's; binary
    // bytes after a "%%EOF" line, before an update whose "startxref" points
    // at its table, at a mere object, or back at the first table.
    const auto startxref = [](const std::string& text, const std::string& target) {
        return text + "startxref\n" + std::to_string(text.rfind(target)) + "\n%%EOF\n";
    };
    const std::string pdfStream = startxref(
        "%PDF-1.4\n1 0 obj\n<</Length 2 0 R>>\nstream\n%!PS\n%%EOF\nendstream\nendobj\n"
        "2 0 obj\n12\nendobj\nxref\n0 1\n0000000000 65535 f \ntrailer\n<<>>\n",
        "xref");
    const std::string binary = pdfXref.substr(0, pdfXref.find("7 0 obj")) + "\x80\x81 data\n";
    const std::string binaryUpdate =
        startxref(binary +
                      "7 0 obj\n<<>>\nendobj\nxref\n0 1\n0000000000 65535 f \ntrailer\n"
                      "<</Prev 9>>\n",
                  "xref");
    const std::string binaryObject = startxref(binary + "7 0 obj\n<<>>\nendobj\n", "7 0 obj");
    const std::string binaryBack = binary + "startxref\n9\n%%EOF\n";
    const std::string html = "<!DOCTYPE html>\n<HTML><BODY>text</BODY></HTML>\n\n";
    const std::string xml =
        "<?xml version=\"1.0\"?>\n<!-- made by hand -->\n"
        "<!DOCTYPE stock [ <!ELEMENT stock (item*)> <!ENTITY a \"<stock>\"> ]>\n"
        "<stock><item>&a;</item></stock>\rmore";
    // Elements of the root's name inside it (a flat OpenDocument file's
    // embedded chart, an empty one, a longer name that begins the same);
    // comments and processing instructions after the root, but not another
    // document's declaration, nor a comment that opens in a later block.
    const std::string nested =
        "<?xml version=\"1.0\"?>\n<office:document a=\"1\"><office:body>"
        "<office:document\n b=\"2\"><c/></office:document><office:document/>"
        "<office:documents>x</office:documents></office:body></office:document>\nnext";
    const std::string svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\"><svg x=\"1\"><rect/></svg></svg>\n";
    const std::string tail =
        "<?xml version=\"1.0\"?><root><a/></root>\n<!-- written by hand -->\n"
        "<?stylesheet href=\"a.css\"?>\r\n<?xml version=\"1.0\"?><next/>";
    const std::string farTail =
        "<?xml version=\"1.0\"?><root/>" + std::string(500, ' ') + "\n<!-- the next file -->\n";
    // Several elements at the top level after a declaration (an event log,
    // a page written as XML with a stray end tag): the document ends after
    // the last, before zeros (the rest of its last sector), another
    // document's declaration, or an HTML page that begins a block; text
    // after them leaves the end untold.
    const std::string zeros(16, '\0');
    // The text and zeros to the end of its sector.
    const auto sector = [](std::string text) {
        text.resize(512, '\0');
        return text;
    };
    const std::string log =
        "<?xml version=\"1.0\"?>\n<event id=\"1\">a</event>\n<event id=\"2\"/>\n"
        "<!-- rotated --><event><event>b</event></event>\n";
    const std::string page =
        "<?xml version=\"1.0\"?><link href=\"a.css\" />\n<title>t</title>\n"
        "</head>\n<body><p>x</p></body>\n";
    const std::string logThenXml = log + "<?xml version=\"1.0\"?><next/>\n";
    const std::string logThenPage = log + std::string(512 - log.size(), '\n') + "<html></html>\n";
    const std::string logThenText = log + "plain words\n";
    // Text that runs on past its sector with no markup line is another
    // file's (a program's text right after the log); a later line of
    // markup, or zeros in its sector, may make it the log's own.
    std::string program;
    while (program.size() < 700) {
        program += "    if (count > limit) {\n        return flush(buffer);\n    }\n";
    }
    const std::string logThenProgram = log + program;
    const std::string logThenStrayText = log + program + "<event>c</event>\n";
    const auto at = [](const std::string& text, const std::string& mark) {
        return static_cast<int64_t>(text.find(mark) + mark.size());
    };
    constexpr int64_t kAll = 4096;
    const std::vector<Case> cases = {
        {pdf, TDocumentKind::PDF, kAll, at(pdf, "xref\n%%EOF\n")},
        {pdf, TDocumentKind::PDF, at(pdf, "%%EOF\n2"), kDocumentEndNotFound},
        {pdfThenText, TDocumentKind::PDF, kAll, at(pdfThenText, "%%EOF\r\n")},
        {pdfThenText, TDocumentKind::PDF, at(pdfThenText, "%%EO"), kDocumentEndNotFound},
        {"%PDF-1.4\n%%EOF", TDocumentKind::PDF, kAll, 14},
        {pdfNuls, TDocumentKind::PDF, kAll, static_cast<int64_t>(pdfNuls.size())},
        {pdfXref, TDocumentKind::PDF, kAll, at(pdfXref, "%%EOF\n")},
        {pdfThenPdf, TDocumentKind::PDF, kAll, at(pdfThenPdf, "%%EOF\n")},
        {pdfStream, TDocumentKind::PDF, kAll, static_cast<int64_t>(pdfStream.size())},
        {pdfStream, TDocumentKind::PDF, at(pdfStream, "endstrea"), kDocumentEndNotFound},
        {binaryUpdate, TDocumentKind::PDF, kAll, static_cast<int64_t>(binaryUpdate.size())},
        {binaryObject, TDocumentKind::PDF, kAll, at(binaryObject, "%%EOF\n")},
        {binaryBack, TDocumentKind::PDF, kAll, at(binaryBack, "%%EOF\n")},
        {html, TDocumentKind::HTML, kAll, at(html, "</HTML>\n")},
        {"<html><p>x</p></html>\r\r", TDocumentKind::HTML, kAll, 22},
        {"<html><p>x</p></html>\n\n\r\n" + std::string(4, '\0'), TDocumentKind::HTML, kAll, 25},
        {"<html><p>x</p></html>\n\n\nnext", TDocumentKind::HTML, kAll, 22},
        // Empty lines after the end tag's line are the page's also where
        // lines of text (another file's) follow them in its sector.
        {sector("<html><p>x</p></html>\n\n\nnext\n"), TDocumentKind::HTML, kAll, 24},
        {sector("<html><p>x</p></html>\n\n \nnext\n"), TDocumentKind::HTML, kAll, 23},
        {sector("<svg><rect/></svg>\n\n<b>next</b>"), TDocumentKind::XML, kAll, 20},
        {"<html></html>\r\n" + std::string(496, '\n') + "\n\nnext sector", TDocumentKind::HTML,
         kAll, 512},
        {html, TDocumentKind::HTML, at(html, "</HTML>") - 1, kDocumentEndNotFound},
        {xml, TDocumentKind::XML, kAll, at(xml, "</stock>\r")},
        {xml, TDocumentKind::XML, at(xml, "</item>"), kDocumentEndNotFound},
        {"<?xml version=\"1.0\"?><empty/>\n\n", TDocumentKind::XML, kAll, 30},
        {"<?xml version=\"1.0\"?><empty/>\n\n" + std::string(4, '\0'), TDocumentKind::XML, kAll,
         31},
        {"<?xml version=\"1.0\"?> no root", TDocumentKind::XML, kAll, kDocumentEndUnknown},
        {nested, TDocumentKind::XML, kAll, at(nested, "</office:body></office:document>\n")},
        {nested, TDocumentKind::XML, at(nested, "</office:body>"), kDocumentEndNotFound},
        {svg, TDocumentKind::XML, kAll, static_cast<int64_t>(svg.size())},
        // Blanks after the end tag on its line are the file's, with the line
        // end after them; blanks before other text are not.
        {"<svg><rect/></svg> \n" + zeros, TDocumentKind::XML, kAll, 20},
        {"<svg><rect/></svg> \t\r\n\nnext", TDocumentKind::XML, kAll, 22},
        {"<svg><rect/></svg>  next", TDocumentKind::XML, kAll, 18},
        // So are the blank lines after it, blanks and tabs on them, where
        // zeros follow.
        {"<svg><rect/></svg>\n\n \n\t" + zeros, TDocumentKind::XML, kAll, 23},
        {"<svg><rect/></svg>\n \nnext", TDocumentKind::XML, kAll, 19},
        {"<html></html>\t\n" + zeros, TDocumentKind::HTML, kAll, 15},
        {"<html></html> </p>\n", TDocumentKind::HTML, kAll, 13},
        // Blanks and line ends before the end tag's ">" (DocBook's pages);
        // a longer name is no end tag; a tag not closed within the limit is
        // not found.
        {"<HTML\n><P\n>x</P\n></HTML\n>" + zeros, TDocumentKind::HTML, kAll, 25},
        {"<html><p>x</p></html \t>\nnext", TDocumentKind::HTML, kAll, 24},
        {"<html></htmlx></html>\n", TDocumentKind::HTML, kAll, 22},
        {"<HTML\n></HTML\n>", TDocumentKind::HTML, 14, kDocumentEndNotFound},
        {tail, TDocumentKind::XML, kAll, at(tail, "?>\r\n")},
        {tail, TDocumentKind::XML, at(tail, "by hand --"), at(tail, "</root>\n")},
        {farTail, TDocumentKind::XML, kAll, at(farTail, "<root/>")},
        {log + zeros, TDocumentKind::XML, kAll, static_cast<int64_t>(log.size())},
        {log, TDocumentKind::XML, at(log, "<event>b</ev"), kDocumentEndNotFound},
        {log, TDocumentKind::XML, at(log, "a</event>\n<"), kDocumentEndNotFound},
        {log, TDocumentKind::XML, at(log, "a</event>\n"), at(log, "a</event>\n")},
        {page + zeros, TDocumentKind::XML, kAll, static_cast<int64_t>(page.size())},
        {logThenXml, TDocumentKind::XML, kAll, static_cast<int64_t>(log.size())},
        {logThenPage, TDocumentKind::XML, kAll, 512},
        {logThenText, TDocumentKind::XML, kAll, kDocumentEndUnknown},
        {logThenProgram, TDocumentKind::XML, kAll, static_cast<int64_t>(log.size())},
        {logThenStrayText, TDocumentKind::XML, kAll, kDocumentEndUnknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " within " + std::to_string(c.limit));
        TMemDisk disk(8);
        std::copy(c.text.begin(), c.text.end(), disk.data.begin());
        TCachedDisk cache(&disk, 65536, 0);
        ASSERT_TRUE(cache.open(false));
        TDiskDataStream diskStream(&cache);
        TComfortDataStream stream(&diskStream);
        EXPECT_EQ(documentEnd(stream, c.kind, 0, c.limit), c.end);
    }
}

// The walk of a text document's blocks, made once, answers for each end
// what a walk of its blocks to that end does: the block read only up to
// the end (text there, binary after it), a text end in an earlier block,
// another document's start, zeros; whether the walk went on past the end
// first (to the text's end, or to its last block) or not at all.
TEST(TextDocumentWalk, AnswersForEachEndAsAWalkToIt) {
    constexpr int64_t kStart = 1024;
    constexpr int64_t kBlock = kDocumentBlockSize;
    const auto text = [](size_t count, char seed) {
        std::string line;
        for (size_t i = 0; i < count; ++i) {
            line += i % 61 == 60 ? '\n' : static_cast<char>('a' + (seed + i) % 26);
        }
        return line;
    };
    std::string binary;
    for (int i = 0; i < kBlock; ++i) {
        binary += static_cast<char>(i % 7 == 0 ? 0 : (i * 37) % 256);
    }
    // Each layout: one entry per block; "T" text, "E" text that stops
    // before zeros, "B" text for 100 bytes then binary bytes, "D" another
    // document's start, "Z" zeros.
    for (const std::string layout : {"TTETBZT", "TETTDT", "ETTT", "TTTTTT"}) {
        TSparseDisk disk(64 * kBlock);
        for (size_t b = 0; b < layout.size(); ++b) {
            std::string bytes;
            switch (layout[b]) {
                case 'T':
                    bytes = text(kBlock, static_cast<char>(b));
                    break;
                case 'E':
                    bytes = text(300, static_cast<char>(b));
                    break;
                case 'B':
                    bytes = text(100, 1) + binary.substr(100);
                    break;
                case 'D':
                    bytes = "<?xml version=\"1.0\"?>\n" + text(200, 2);
                    break;
                default:
                    break;
            }
            disk.Plant(static_cast<uint64_t>(kStart + kBlock * static_cast<int64_t>(b)),
                       Bytes(bytes.begin(), bytes.end()));
        }
        TDiskStreams streams(&disk);
        const TStartsDocument startsXml = [](const uint8_t* window) {
            return std::memcmp(window, "<?xml", 5) == 0;
        };
        const int64_t last = kStart + kBlock * static_cast<int64_t>(layout.size() + 1);
        for (int64_t end = kStart + 2; end <= last; end += 37) {
            // The walk made for this end alone.
            TTextDocumentWalk toEnd(streams.stream(), kStart, end, 16, startsXml);
            toEnd.walk(false);
            const TTextDocumentStop expected = toEnd.stopSoFar();
            for (int first : {0, 1, 2}) {
                TTextDocumentWalk walk(streams.stream(), kStart, last, 16, startsXml);
                if (first > 0) {
                    walk.walk(first == 1);
                }
                const TTextDocumentStop stop = walk.stopAt(end);
                EXPECT_EQ(stop.otherBytes, expected.otherBytes)
                    << layout << " end " << end << " walked " << first;
                EXPECT_EQ(stop.textEnd, expected.textEnd)
                    << layout << " end " << end << " walked " << first;
            }
        }
    }
}

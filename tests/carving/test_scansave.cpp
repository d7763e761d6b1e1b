// The lost-files scan that saves the carved files as it finds them: the same
// folders, names and bytes as a save of the result tree after the scan.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "carving/analysers/arstreamanalyser.h"
#include "carving/analysers/bulkstreamanalyser.h"
#include "carving/analysers/zipstreamanalyser.h"
#include "carving/datastream.h"
#include "carving/runsdatastream.h"
#include "carving/support_carving.h"
#include "carving/support_media.h"
#include "carving/support_scandisks.h"
#include "disks/imagedisk.h"
#include "disks/support_disks.h"
#include "support/append.h"
#include "support/logcapture.h"
#include "support/md5.h"

using namespace kv;
using namespace kvtest;

namespace {

// Every file below the folder by its path relative to it.
std::map<std::string, std::vector<uint8_t>> Tree(const std::string& folder) {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            files[std::filesystem::relative(entry.path(), folder).string()] =
                ReadWholeFile(entry.path().string());
        }
    }
    return files;
}

// The read cache of the scans below that show what a scan does at its
// cache's reach: a quarter of the one a carving scan runs with, so that a
// disk of a quarter the size shows the same (each byte scanned costs).
constexpr uint64_t kSmallScanCache = uint64_t{16} << 20;

// Scans the harness's disk, saving each file into folder as it is found.
void ScanSavingAsFound(TCarvingHarness& h, const std::string& folder) {
    TRecovery& engine = h.engine();
    engine.FSaveFolder = folder;
    engine.FSaveWhileScanning = true;
    h.Scan();
    engine.FSaveWhileScanning = false;
}

}  // namespace

TEST(CarvingScanSave, SavesWhatASaveAfterTheScanSaves) {
    TTempDir dir;
    const std::string path = UnpackFixture("carving/pictures", "pictures.img", dir);
    ASSERT_FALSE(path.empty());
    TImageDisk disk(path);
    TCarvingHarness h(&disk);
    TRecovery& engine = h.engine();

    engine.FSaveFolder = dir.file("during");
    engine.FSaveWhileScanning = true;
    h.Scan();
    const size_t carved = h.Carved().size();
    ASSERT_GT(carved, 10u);
    EXPECT_EQ(engine.ProcessedFiles, static_cast<int64_t>(carved));
    EXPECT_EQ(engine.getSaveParams()->ErrorCount, 0);

    engine.FSaveWhileScanning = false;
    engine.FSaveFolder = dir.file("after");
    TVolumeItemList everything;
    TVolumeItem* root = engine.getRootItem();
    for (uint32_t i = 0; i < root->getChildCount(true); ++i) {
        everything.Add(root->getChild(i, true));
    }
    engine.doSave(everything);
    ASSERT_EQ(engine.ProcessedFiles, static_cast<int64_t>(carved));

    const auto during = Tree(dir.file("during"));
    EXPECT_EQ(during.size(), carved);
    EXPECT_TRUE(during == Tree(dir.file("after")));
}

// A medium that stops answering under a carving scan that saves what it
// finds: the scan stops where it stopped answering, and the picture open
// then, which runs to the disk's end, keeps only the bytes read from the
// medium and is named for it, instead of being read on for nothing and
// written out as zeros to the disk's end.
TEST(CarvingScanSave, AMediumThatStopsAnsweringEndsTheOpenFileWhereItStopped) {
    TTempDir dir;
    const std::string picture = dir.file("a.jpg");
    ASSERT_TRUE(UnpackXz(FixturePath("carving", "a.jpg.xz"), picture));
    std::vector<uint8_t> jpeg = ReadWholeFile(picture);
    // Its beginning only: no end-of-image marker, so it runs on.
    jpeg.resize(2000);
    constexpr uint64_t kSectors = 32768;
    constexpr uint64_t kStart = 100;
    constexpr uint64_t kGoneFrom = 4000;
    kvtest::TMemDisk disk(0);
    disk.data.assign(kSectors * 512, 0);
    disk.setCount(kSectors);
    std::copy(jpeg.begin(), jpeg.end(), disk.data.begin() + kStart * 512);
    for (uint64_t sector = kGoneFrom; sector < kSectors; ++sector) {
        disk.failing.insert(sector);
    }
    TCarvingHarness h(&disk);
    ScanSavingAsFound(h, dir.file("out"));
    TRecovery& engine = h.engine();

    EXPECT_EQ(engine.scanUnread().stoppedAt, static_cast<int64_t>(kGoneFrom));
    const std::string saved = dir.file("out") + "/image/jpeg/100.jpg";
    const std::vector<uint8_t> bytes = ReadWholeFile(saved);
    EXPECT_EQ(bytes.size(), (kGoneFrom - kStart) * 512);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), disk.data.begin() + kStart * 512));
    const TSaveParams& save = *engine.getSaveParams();
    ASSERT_EQ(save.IncompleteFiles.size(), 1u);
    EXPECT_EQ(save.IncompleteFiles[0].Path, saved);
    EXPECT_NE(
        save.IncompleteFiles[0].Reason.find(std::to_string((kGoneFrom - kStart) * 512) + " of "),
        std::string::npos)
        << save.IncompleteFiles[0].Reason;
    EXPECT_EQ(save.IncompleteFiles[0].Reason.find("are zeros"), std::string::npos)
        << save.IncompleteFiles[0].Reason;
}

namespace {

// A small whole PDF: its "startxref" points at its cross-reference table.
std::string SmallPdf(int n) {
    std::string pdf = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
    const size_t pages = pdf.size();
    pdf += "2 0 obj\n<< /Type /Pages /Kids [] /Count 0 /N " + std::to_string(n) + " >>\nendobj\n";
    const size_t xref = pdf.size();
    char entries[64];
    std::snprintf(entries, sizeof entries, "%010zu 00000 n \n%010zu 00000 n \n", size_t{9}, pages);
    pdf += "xref\n0 3\n0000000000 65535 f \n" + std::string(entries);
    pdf += "trailer\n<< /Size 3 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

}  // namespace

// A carving scan that saves what it finds reads each byte of the disk once:
// after each PDF here other bytes follow, so its end is looked for past
// them up to the next PDF's "%%EOF", 12 MiB on; with a read cache of a few
// MiB the scan and the save then read those bytes from the disk again.
TEST(CarvingScanSave, EachByteOfTheDiskIsReadOnce) {
    TTempDir dir;
    constexpr uint64_t kSpacing = uint64_t{12} << 20;
    constexpr int kPdfs = 4;
    TCountingDisk disk(kSpacing * kPdfs);
    std::vector<std::string> pdfs;
    for (int i = 0; i < kPdfs; ++i) {
        pdfs.push_back(SmallPdf(i));
        disk.Plant(i * kSpacing, std::vector<uint8_t>(pdfs.back().begin(), pdfs.back().end()));
        const std::string other = "other bytes, no update of the PDF before them\n";
        disk.Plant(i * kSpacing + 4096, std::vector<uint8_t>(other.begin(), other.end()));
    }
    TCarvingHarness h(&disk);
    ScanSavingAsFound(h, dir.file("out"));

    for (int i = 0; i < kPdfs; ++i) {
        const std::string saved =
            dir.file("out") + "/document/pdf/" + std::to_string(i * kSpacing / 512) + ".pdf";
        const std::vector<uint8_t> bytes = ReadWholeFile(saved);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), pdfs[i]) << saved;
    }
    const auto size = static_cast<double>(disk.getSize());
    EXPECT_LE(static_cast<double>(disk.bytesRead), 1.1 * size)
        << disk.bytesRead << " bytes read of a disk of " << disk.getSize();
}

namespace {

// The bytes the end search of the document at the disk's start reads from
// the disk, through a cache of 64 KiB (much less than the span searched);
// the analyser's end: one past the document's last byte.
int64_t DocumentEndSearch(TCountingDisk& disk, int64_t& bytesRead) {
    TDiskStreams streams(&disk);
    TBulkStreamAnalyser bulk("");
    TAnalyseResult result;
    streams.stream().SetPosition(0);
    disk.bytesRead = 0;
    EXPECT_TRUE(bulk.Analyse(streams.stream(), result));
    bytesRead = disk.bytesRead;
    return result.IsMinimumStop ? -1 : result.stop + 1;
}

void PlantText(TSparseDisk& disk, uint64_t at, const std::string& text) {
    disk.Plant(at, std::vector<uint8_t>(text.begin(), text.end()));
}

}  // namespace

// A page whose own end mark is lost (its piece with the mark lies
// elsewhere) is searched for its mark in either case in one pass over the
// bytes after it, where a search for each case read them twice: here an
// upper-case mark 8 MiB on. The page then ends where its text does, before
// the rest of its sector.
TEST(CarvingScanSave, AnEndSearchForAMarkInEitherCaseReadsTheBytesOnce) {
    constexpr uint64_t kMark = uint64_t{8} << 20;
    TCountingDisk disk(2 * kMark);
    const std::string page = "<html>\n<body>a page whose own end mark is lost\n";
    PlantText(disk, 0, page);
    PlantText(disk, kMark, "</HTML>\n");
    int64_t bytesRead = 0;
    EXPECT_EQ(DocumentEndSearch(disk, bytesRead), static_cast<int64_t>(page.size()));
    EXPECT_LE(bytesRead, static_cast<int64_t>(kMark + (1 << 20))) << bytesRead;
}

// A PDF followed, from a later sector, by another file ends at its "%%EOF"
// line without a search through the files after it for an update's end (an
// update is appended right after that line): here another PDF's "%%EOF"
// 24 MiB on.
TEST(CarvingScanSave, APdfFollowedByAnotherFileIsNotSearchedPastIt) {
    constexpr uint64_t kNext = uint64_t{24} << 20;
    TCountingDisk disk(2 * kNext);
    const std::string pdf = SmallPdf(0);
    PlantText(disk, 0, pdf);
    PlantText(disk, 4096, "other bytes, no update of the PDF before them\n");
    PlantText(disk, kNext, SmallPdf(1));
    int64_t bytesRead = 0;
    EXPECT_EQ(DocumentEndSearch(disk, bytesRead), static_cast<int64_t>(pdf.size()));
    EXPECT_LE(bytesRead, int64_t{1} << 20) << bytesRead;
}

// A text document whose end mark is lost is searched for it only within
// the blocks that may be its text, not through the files after it: a page
// cut short where no mark follows on the disk, and an XML file whose root's
// end tag is lost among whole files of the same root, whose elements a
// search on would count as nested in it, to the disk's end. Each ends
// where its text does, before the zeros that end its sector; a document
// whose text goes on after zeros that end a sector is searched on to its
// end tag.
TEST(CarvingScanSave, ATextDocumentWithoutItsEndMarkIsNotSearchedPastItsText) {
    constexpr uint64_t kDisk = uint64_t{16} << 20;
    constexpr uint64_t kSpacing = uint64_t{64} << 10;
    const std::string wholeXml =
        "<?xml version=\"1.0\"?>\n<mime-type type=\"a/b\">\n  <comment>whole</comment>\n"
        "</mime-type>\n";
    struct Case {
        const char* name;
        std::string cut;
        std::string later;  // planted every 64 KiB after it
        int64_t end;
    };
    const std::string page = "<html>\n<body>\n<p>a page cut short\n";
    const std::string cutXml =
        "<?xml version=\"1.0\"?>\n<mime-type type=\"a/c\">\n  <comment>cut</comment>\n";
    // Zeros end its first sector; its end tag lies two sectors on.
    std::string gapped = "<?xml version=\"1.0\"?>\n<root>\n<a>first sector</a>\n";
    gapped.resize(512, '\0');
    while (gapped.size() < 1024) {
        gapped += "<a>line</a>\n";
    }
    gapped.resize(1024);
    gapped += "<a>last</a>\n</root>\n";
    const Case cases[] = {
        {"HTML page, no mark on the disk", page, "", static_cast<int64_t>(page.size())},
        {"XML root among files of its name", cutXml, wholeXml, static_cast<int64_t>(cutXml.size())},
        {"XML with zeros in its text, whole", gapped, "", static_cast<int64_t>(gapped.size())},
    };
    for (const Case& c : cases) {
        TCountingDisk disk(kDisk);
        PlantText(disk, 0, c.cut);
        for (uint64_t at = kSpacing; !c.later.empty() && at < kDisk; at += kSpacing) {
            PlantText(disk, at, c.later);
        }
        int64_t bytesRead = 0;
        EXPECT_EQ(DocumentEndSearch(disk, bytesRead), c.end) << c.name;
        EXPECT_LE(bytesRead, int64_t{256} << 10) << c.name << ": " << bytesRead << " bytes read";
    }
}

namespace {

// A bitmap picture of the length its header states, its pixels zeros.
std::vector<uint8_t> BitmapHeader(uint32_t length) {
    std::vector<uint8_t> b = {'B', 'M'};
    AppendLE32(b, length);
    AppendLE32(b, 0);
    AppendLE32(b, 54);
    AppendLE32(b, 40);
    AppendLE32(b, 512);
    AppendLE32(b, 512);
    AppendLE16(b, 1);
    AppendLE16(b, 32);
    AppendLE32(b, 0);
    AppendLE32(b, length - 54);
    b.resize(54, 0);
    return b;
}

}  // namespace

// Files on an ext3 volume longer than 12 blocks whose block map is nowhere
// the scan has read wait for it, as the kernel may have put it further on;
// it puts a file's map near its data, so one the scan has not met well past
// the file is not met later either. Saved then, their bytes still come from
// the scan's cache: saved at the scan's end, far on, they were read from
// the disk again.
TEST(CarvingScanSave, FilesWaitingForTheirBlockMapsAreSavedFromTheScansCache) {
    TTempDir dir;
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    constexpr uint64_t kDisk = 48 * kMiB;
    constexpr int kPictures = 12;
    TCountingDisk disk(kDisk);
    disk.Plant(1024, Ext3Superblock(kDisk));
    for (int i = 1; i <= kPictures; ++i) {
        disk.Plant(i * kMiB, BitmapHeader(static_cast<uint32_t>(kMiB)));
    }
    TCarvingHarness h(&disk);
    // Twice the small cache: the half of it behind the scan holds the 12 MiB
    // of pictures.
    h.engine().FCarvingScanCacheSize = 2 * kSmallScanCache;
    ScanSavingAsFound(h, dir.file("out"));

    int saved = 0;
    for (int i = 1; i <= kPictures; ++i) {
        const std::string path =
            dir.file("out") + "/image/bitmap/" + std::to_string(i * kMiB / 512) + ".bmp";
        saved += ReadWholeFile(path).size() == kMiB ? 1 : 0;
    }
    EXPECT_EQ(saved, kPictures);
    EXPECT_LE(static_cast<double>(disk.bytesRead), 1.05 * static_cast<double>(kDisk))
        << disk.bytesRead << " bytes read of a disk of " << kDisk;
}

// The kernel puts the block maps of the files it writes apart from their
// data, where the scan may have passed long before: a walk of such a map
// reads its block alone, where it read a whole line of the read cache for
// it, again for each file, and pushed out lines the scan still wanted.
TEST(CarvingScanSave, BlockMapsFarBehindTheScanAreReadAlone) {
    TTempDir dir;
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    constexpr uint64_t kKiB = 1024;
    constexpr uint64_t kDisk = 48 * kMiB;
    constexpr uint64_t kGroup = 2 * kMiB;
    constexpr int kFiles = 16;
    constexpr int kPerGroup = 8;
    constexpr uint32_t kBlocks = 200;  // 12 direct blocks and 188 the map lists
    TCountingDisk disk(kDisk);
    disk.Plant(kKiB, Ext3Superblock(kDisk, kGroup / kKiB));
    std::vector<uint64_t> starts;
    for (int i = 0; i < kFiles; ++i) {
        // 8 files in each of two block groups of 2 MiB, none across a
        // group's start; each map in a cache line of its own, 22 MiB
        // before: further back than the scan's cache holds.
        const uint64_t start =
            (12 + i / kPerGroup) * kGroup + 2 * kKiB + (i % kPerGroup) * 256 * kKiB;
        starts.push_back(start);
        disk.Plant(start, BitmapHeader(kBlocks * kKiB));
        std::vector<uint8_t> map(kKiB, 0);
        for (uint32_t k = 0; k < kBlocks - 12; ++k) {
            const uint32_t number = static_cast<uint32_t>(start / kKiB) + 12 + k;
            for (size_t b = 0; b < 4; ++b) {
                map[4 * k + b] = static_cast<uint8_t>(number >> (8 * b));
            }
        }
        disk.Plant(kMiB + 2 * kKiB + i * 256 * kKiB, map);
    }
    TCarvingHarness h(&disk);
    h.engine().FCarvingScanCacheSize = kSmallScanCache;
    ScanSavingAsFound(h, dir.file("out"));

    int saved = 0;
    for (const uint64_t start : starts) {
        const std::string path =
            dir.file("out") + "/image/bitmap/" + std::to_string(start / 512) + ".bmp";
        saved += ReadWholeFile(path).size() == kBlocks * kKiB ? 1 : 0;
    }
    EXPECT_EQ(saved, kFiles);
    EXPECT_LE(static_cast<double>(disk.bytesRead), 1.05 * static_cast<double>(kDisk))
        << disk.bytesRead << " bytes read of a disk of " << kDisk;
}

// An ext3 volume of 1 KiB blocks made anew over a picture, on a disk with
// free space after it: each of its descriptor tables begins with group 0's
// block bitmap number, 260, which reads as a short signature of a type with
// no known end. Such files ran from each superblock copy to the next, the
// last to the disk's end, and were saved from the disk again, far behind
// the scan. The volume wrote its superblock copies and descriptor tables:
// nothing is carved there, the picture comes back exact, and the disk is
// read once.
TEST(CarvingScanSave, AnExt3VolumesDescriptorTablesAreNoFiles) {
    TTempDir dir;
    const std::string folder = "carving/ext3descriptors";
    const std::vector<uint8_t> volume = ReadWholeFile(UnpackFixture(folder, "ext3-1k.img", dir));
    ASSERT_FALSE(volume.empty());
    // 34 MiB of volume, then more free space than the scan's cache holds.
    constexpr uint64_t kDisk = uint64_t{56} << 20;
    TCountingDisk disk(kDisk);
    disk.Plant(0, volume);
    TCarvingHarness h(&disk);
    h.engine().FCarvingScanCacheSize = kSmallScanCache;
    ScanSavingAsFound(h, dir.file("out"));

    EXPECT_LE(static_cast<double>(disk.bytesRead), 1.05 * static_cast<double>(kDisk))
        << disk.bytesRead << " bytes read of a disk of " << kDisk;
    const std::vector<TCarved> carved = h.Carved();
    ASSERT_EQ(carved.size(), 1u) << carved.back().path;
    std::istringstream manifest(FixtureText(folder, "MANIFEST"));
    std::string name, size, md5;
    while (manifest >> name >> size >> md5 && name != "noise.png") {
    }
    EXPECT_EQ(Md5Hex(ReadWholeFile(dir.file("out") + "/" + carved[0].path)), md5);
}

// The same volume where a newer file took group 3's superblock copy (a
// volume made anew with other groups, or files written over an old one):
// the bytes there no longer hold the volume's superblock, and the file that
// begins there is carved like any other.
TEST(CarvingScanSave, AFileOverAnExt3SuperblockCopyIsCarved) {
    TTempDir dir;
    const std::vector<uint8_t> volume =
        ReadWholeFile(UnpackFixture("carving/ext3descriptors", "ext3-1k.img", dir));
    ASSERT_FALSE(volume.empty());
    constexpr uint64_t kGroup3 = (1 + 3 * 1024) * 1024;
    constexpr uint32_t kPicture = 8192;
    TCountingDisk disk(uint64_t{40} << 20);
    disk.Plant(0, volume);
    disk.Plant(kGroup3, BitmapHeader(kPicture));
    TCarvingHarness h(&disk);
    h.Scan();

    const std::vector<TCarved> carved = h.Carved();
    const auto over = std::find_if(carved.begin(), carved.end(), [](const TCarved& c) {
        return c.item->getStartByte() == static_cast<int64_t>(kGroup3);
    });
    ASSERT_NE(over, carved.end());
    EXPECT_EQ(over->item->getSize(), kPicture);
    EXPECT_EQ(carved.size(), 2u) << carved.back().path;
}

namespace {

// A PNG of the length given, one IDAT chunk of bytes after its header: its
// first bytes (signature, header chunk, the IDAT's length and type) and its
// last (the IDAT's CRC and the end chunk), as a pair.
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> PngEnds(uint32_t length) {
    std::vector<uint8_t> head = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const auto chunk = [](std::vector<uint8_t>& b, const char* type, uint32_t size) {
        AppendBE32(b, size);
        b.insert(b.end(), type, type + 4);
    };
    chunk(head, "IHDR", 13);
    AppendBE32(head, 512);
    AppendBE32(head, 512);
    head.insert(head.end(), {8, 2, 0, 0, 0});
    AppendBE32(head, 0);  // its CRC, not checked
    chunk(head, "IDAT", length - static_cast<uint32_t>(head.size()) - 8 - 16);
    std::vector<uint8_t> tail;
    AppendBE32(tail, 0);
    chunk(tail, "IEND", 0);
    AppendBE32(tail, 0xAE426082);
    return {head, tail};
}

}  // namespace

// The kernel puts the blocks a file's map lists where it finds room: on a
// volume whose deleted files left holes, far on from its first ones. Saved
// when found, those blocks were read from the disk then, ahead of the
// scan, and again by the scan when it got there; the save now waits until
// the scan has them in its cache, and reads from the disk again only the
// first blocks, far behind by then. So does the look for text in the
// blocks of a PNG (text there would be another file's, written into its
// blocks after it was deleted): made at its completion, it read them from
// the disk, far ahead of the scan.
TEST(CarvingScanSave, FilesWhoseMappedBlocksLieFarOnAreSavedWhenTheScanHasThem) {
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    constexpr uint64_t kKiB = 1024;
    constexpr uint64_t kDisk = 48 * kMiB;
    constexpr uint64_t kGroup = 2 * kMiB;
    constexpr int kFiles = 24;
    constexpr int kPerGroup = 4;
    constexpr uint32_t kNear = 16;     // mapped blocks right after the map
    constexpr uint32_t kMapped = 256;  // the blocks one map block lists
    constexpr uint32_t kBlocks = 12 + kMapped;
    struct TKind {
        const char* folder;
        const char* extension;
        std::vector<uint8_t> head;
        std::vector<uint8_t> tail;
    };
    const auto [pngHead, pngTail] = PngEnds(kBlocks * kKiB);
    const std::vector<TKind> kinds = {
        {"image/bitmap", ".bmp", BitmapHeader(kBlocks * kKiB), {}},
        {"image/png", ".png", pngHead, pngTail},
    };
    for (const TKind& kind : kinds) {
        SCOPED_TRACE(kind.extension);
        TTempDir dir;
        TCountingDisk disk(kDisk);
        disk.Plant(kKiB, Ext3Superblock(kDisk, kGroup / kKiB));
        std::vector<uint64_t> starts;
        std::vector<std::vector<uint8_t>> expected;
        for (int i = 0; i < kFiles; ++i) {
            // 4 files in each of six block groups from 4 MiB, most of their
            // mapped blocks in six groups from 28 MiB: 24 MiB on, further
            // than the scan's cache reaches. No block is text.
            const uint64_t slot =
                (i / kPerGroup) * kGroup + 2 * kKiB + (i % kPerGroup) * 512 * kKiB;
            const uint64_t start = 2 * kGroup + slot;
            const uint64_t far = 14 * kGroup + slot;
            starts.push_back(start);
            std::vector<uint8_t> file(12 * kKiB, static_cast<uint8_t>(0x80 + i % 64));
            file.resize((12 + kNear) * kKiB, static_cast<uint8_t>(0xC0 + i % 64));
            file.resize(kBlocks * kKiB, static_cast<uint8_t>(0x81 + i));
            std::copy(kind.head.begin(), kind.head.end(), file.begin());
            std::copy(kind.tail.begin(), kind.tail.end(), file.end() - kind.tail.size());
            if (!kind.tail.empty()) {
                // The PNG's picture chunk with its CRC, which its save checks.
                const size_t idat = kind.head.size() - 4;
                const size_t crcAt = file.size() - kind.tail.size();
                const uint32_t crc = Crc32(file.data() + idat, crcAt - idat);
                for (size_t b = 0; b < 4; ++b) {
                    file[crcAt + b] = static_cast<uint8_t>(crc >> (24 - 8 * b));
                }
            }
            disk.Plant(start, std::vector<uint8_t>(file.begin(), file.begin() + 12 * kKiB));
            std::vector<uint8_t> map(kKiB, 0);
            for (uint32_t k = 0; k < kMapped; ++k) {
                const uint32_t number = k < kNear ? static_cast<uint32_t>(start / kKiB) + 13 + k
                                                  : static_cast<uint32_t>(far / kKiB) + k - kNear;
                for (size_t b = 0; b < 4; ++b) {
                    map[4 * k + b] = static_cast<uint8_t>(number >> (8 * b));
                }
            }
            disk.Plant(start + 12 * kKiB, map);
            disk.Plant(start + 13 * kKiB, std::vector<uint8_t>(file.begin() + 12 * kKiB,
                                                               file.begin() + (12 + kNear) * kKiB));
            disk.Plant(far, std::vector<uint8_t>(file.begin() + (12 + kNear) * kKiB, file.end()));
            expected.push_back(std::move(file));
        }
        TCarvingHarness h(&disk);
        h.engine().FCarvingScanCacheSize = kSmallScanCache;
        ScanSavingAsFound(h, dir.file("out"));

        int saved = 0;
        for (int i = 0; i < kFiles; ++i) {
            const std::string path = dir.file("out") + "/" + kind.folder + "/" +
                                     std::to_string(starts[i] / 512) + kind.extension;
            saved += ReadWholeFile(path) == expected[i] ? 1 : 0;
        }
        EXPECT_EQ(saved, kFiles);
        EXPECT_EQ(h.engine().getSaveParams()->IncompleteFiles.size(), 0u);
        EXPECT_LE(static_cast<double>(disk.bytesRead), 1.05 * static_cast<double>(kDisk))
            << disk.bytesRead << " bytes read of a disk of " << kDisk;
    }
}

// An ar archive's walk reads each member's header and steps over its data:
// where the archive lies far from the scan's place (in the runs of a file
// the kernel wrote into a volume's holes), each header is read alone, in a
// small piece, where it read a whole line of the scan's cache, which the
// scan pushed out before it got there and read again.
TEST(CarvingScanSave, AnArchivesMemberHeadersFarFromTheScanAreReadAlone) {
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    constexpr uint64_t kAt = 64 * kMiB;
    constexpr int kMembers = 100;
    constexpr size_t kData = 64 << 10;
    std::string archive = "!<arch>\n";
    for (int i = 0; i < kMembers; ++i) {
        char header[61];
        std::snprintf(header, sizeof header, "m%03d.o/         %-12s%-6s%-6s%-8s%-10zu`\n", i, "0",
                      "0", "0", "644", kData);
        archive += std::string(header, 60) + std::string(kData, 'x');
    }
    TCountingDisk disk(128 * kMiB);
    PlantText(disk, kAt, archive);
    TCachedDisk cache(&disk, 4 << 20, 256 << 10);
    ASSERT_TRUE(cache.open(false));
    TDiskDataStream diskStream(&cache);
    TComfortDataStream stream(&diskStream);
    TARStreamAnalyser ar;
    TAnalyseResult result;
    // The scan reads at the disk's start.
    cache.setSequentialPlace(0);
    stream.SetPosition(static_cast<int64_t>(kAt));
    ASSERT_TRUE(ar.Analyse(stream, result));
    EXPECT_EQ(result.stop, static_cast<int64_t>(kAt + archive.size() - 1));
    EXPECT_TRUE(result.Broken.empty()) << result.Broken;
    EXPECT_LE(disk.bytesRead, static_cast<int64_t>(archive.size() / 8)) << disk.bytesRead;
}

namespace {

// A file's bytes read apart from the cache's lines, as the scan reads a
// file far from where it stands.
TRunsDataStream::TApartReader ReadsApartThrough(TCachedDisk& cache) {
    return [&cache](int64_t offset, int64_t count, std::vector<uint8_t>& bytes) {
        bytes.resize(static_cast<size_t>(count));
        return cache.readWithoutLine(bytes.size(), bytes.data(), static_cast<uint64_t>(offset));
    };
}

}  // namespace

// A ZIP archive read through its ext2/3 block map whose runs lie far from
// where the scan reads (the kernel wrote it into the blocks of deleted
// files): its end record, in its runs' last bytes, leads to its directory,
// and each entry's local header is checked read alone, where the walk of its
// entries read a whole line of the read cache at each one, far ahead of the
// scan, and pushed out lines the scan still wanted. The map's last block
// may list no blocks after the archive's last one, which leaves a hole at
// the runs' end of up to that block's reach (4 MiB of 4 KiB blocks): the
// hole is passed unread, however long.
TEST(CarvingScanSave, AZipArchiveFarFromTheScanIsMeasuredFromItsLastBytes) {
    constexpr int64_t kMiB = int64_t{1} << 20;
    constexpr int64_t kFirst = 12 * 1024;  // its direct blocks, where it is found
    const std::vector<uint8_t> zip = StoredZip(64, 60000);
    const auto size = static_cast<int64_t>(zip.size());
    for (const int64_t hole : {int64_t{0}, 5 * kMiB}) {
        SCOPED_TRACE(hole);
        TCountingDisk disk(64 * kMiB);
        disk.Plant(kMiB, std::vector<uint8_t>(zip.begin(), zip.begin() + kFirst));
        disk.Plant(32 * kMiB, std::vector<uint8_t>(zip.begin() + kFirst, zip.end()));
        TCachedDisk cache(&disk, 16 * kMiB, 256 * 1024);
        ASSERT_TRUE(cache.open(false));
        TDiskDataStream diskStream(&cache);
        TComfortDataStream stream(&diskStream);
        std::vector<TDiskRun> runs{{kMiB, kFirst}, {32 * kMiB, size - kFirst}};
        if (hole > 0) {
            runs.push_back({kHoleRun, hole});
        }
        TRunsDataStream file(&stream, runs);
        file.setApartReader(ReadsApartThrough(cache));
        TComfortDataStream through(&file);
        through.SetPosition(kMiB);
        TZipStreamAnalyser analyser;
        analyser.ScanBegin();
        TAnalyseResult result;
        disk.bytesRead = 0;
        ASSERT_TRUE(analyser.Analyse(through, result));
        EXPECT_EQ(result.start, kMiB);
        EXPECT_EQ(result.stop - result.start + 1, size);
        EXPECT_FALSE(result.IsMinimumStop);
        EXPECT_EQ(result.Broken, "");
        EXPECT_LE(disk.bytesRead, 1024 * 1024)
            << disk.bytesRead << " bytes read of an archive of " << size;
    }
}

// The same far from the scan, an archive of small members (a jar's classes)
// on a volume of 4 KiB blocks: its directory leads to a local header in
// almost every sector. One header read in a block shows the block is still
// the archive's (another file takes a deleted file's blocks whole), so the
// other headers whole in it are not read again: the look reads less than
// the archive holds, where reading each header alone read one and a half
// times as much (a sector or two for each). A block that another file took, in the
// middle of the archive, still shows: the archive is not measured from its
// end record (its entries are walked).
TEST(CarvingScanSave, AnArchivesHeadersAreCheckedOncePerBlockOfItsVolume) {
    constexpr int64_t kMiB = int64_t{1} << 20;
    constexpr int64_t kBlock = 4096;
    // The volume's blocks do not start at the disk's.
    constexpr int64_t kVolume = 1024;
    constexpr int64_t kFirst = 12 * kBlock;
    const std::vector<uint8_t> zip = StoredZip(2000, 400);
    const auto size = static_cast<int64_t>(zip.size());
    for (const bool taken : {false, true}) {
        SCOPED_TRACE(taken ? "a block taken" : "whole");
        TLogCapture log;
        TCountingDisk disk(64 * kMiB);
        const int64_t at = kVolume + kMiB;
        const int64_t rest = kVolume + 32 * kMiB;
        disk.Plant(at, std::vector<uint8_t>(zip.begin(), zip.begin() + kFirst));
        disk.Plant(rest, std::vector<uint8_t>(zip.begin() + kFirst, zip.end()));
        if (taken) {
            disk.Plant(rest + 40 * kBlock, std::vector<uint8_t>(kBlock, 'z'));
        }
        TCachedDisk cache(&disk, 16 * kMiB, 256 * 1024);
        ASSERT_TRUE(cache.open(false));
        TDiskDataStream diskStream(&cache);
        TComfortDataStream stream(&diskStream);
        TRunsDataStream file(&stream, {{at, kFirst}, {rest, size - kFirst}});
        file.setBlocks(kVolume, kBlock);
        file.setApartReader(ReadsApartThrough(cache));
        TComfortDataStream through(&file);
        through.SetPosition(at);
        TZipStreamAnalyser analyser;
        analyser.ScanBegin();
        TAnalyseResult result;
        disk.bytesRead = 0;
        ASSERT_TRUE(analyser.Analyse(through, result));
        EXPECT_EQ(log.sink().Has(TLogLevel::DEBUG, "before its runs end"), !taken);
        if (!taken) {
            EXPECT_EQ(result.stop - result.start + 1, size);
            EXPECT_EQ(result.Broken, "");
            EXPECT_LE(disk.bytesRead, size)
                << disk.bytesRead << " bytes read of an archive of " << size;
        }
    }
}

// windowslike.img: an exFAT volume laid out and filled as a small test
// volume made on Windows (512-byte clusters, the heap at sector 256, a root
// whose clusters lie apart among many folders and files, every file holding
// its own number as text), scanned for lost files. Windows writes the label
// entry of a volume without a label as one not in use (type 0x03), so the
// scan does not see a root directory; the volume is rebuilt from the boot
// sector that agrees with itself, as the plain mount reads it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <utility>

#include "engine/recovery.h"
#include "engine/recoverymounter.h"
#include "fs/exfat/support_exfat.h"
#include "support/files.h"

using namespace kv;
using namespace kvtest;

namespace {

constexpr int64_t kRootOfs = 256 * 512 + 15 * 512;

struct TVariant {
    const char* what;
    // Byte ranges zeroed after the label entry is made one not in use.
    std::vector<std::pair<int64_t, int64_t>> zeroed;
    // Whether the root directory survives: every file is then at its path.
    bool rootKept;
};

struct TFoundFile {
    std::string path;
    std::string content;
    std::string doubt;
};

void CollectFiles(TVolumeItem* folder, const std::string& prefix, std::vector<TFoundFile>& out) {
    if (folder->getChildCount(true) == 0) {
        folder->addChildren(0, 0);
    }
    for (uint32_t i = 0; i < folder->getChildCount(true); ++i) {
        TVolumeItem* child = folder->getChild(i, true);
        const std::string path =
            prefix.empty() ? child->getName() : prefix + "/" + child->getName();
        if (child->isContainer()) {
            CollectFiles(child, path, out);
            continue;
        }
        // The files hold a few digits; more is someone else's bytes anyway.
        const int64_t size = std::min<int64_t>(child->getSize(), 64);
        std::string content(static_cast<size_t>(size), '\0');
        content.resize(
            static_cast<size_t>(std::max<int64_t>(child->readFileAt(content.data(), size, 0), 0)));
        // Asked after the read, as the save does.
        out.push_back({path, content, child->savedDataDoubt()});
    }
}

// Every file (duplicate names too) of every exFAT volume the scan rebuilt.
std::vector<TFoundFile> ScanLostFiles(const std::string& image) {
    TFileSystemRegistrySnapshot registry;
    registerExFATFileSystem();
    TImageDisk disk(image);
    TRecovery engine;
    std::vector<TFoundFile> found;
    if (!engine.setDisk(&disk)) {
        return found;
    }
    engine.FScanType = scanLostFiles;
    engine.FFileSystems = fileSystemBit(fsExFAT);
    engine.doScan();
    for (size_t i = 0; i < engine.getVolumeCount(); ++i) {
        TVolume* v = engine.getVolume(i);
        if (v != nullptr && v->getRootItem() != nullptr) {
            CollectFiles(v->getRootItem(), "", found);
        }
    }
    engine.setDisk(nullptr);
    return found;
}

}  // namespace

// As made (but the label entry), with the main boot sector zeroed (the
// backup region's copy, read as a main boot sector twelve sectors on, puts
// every cluster twelve clusters off), with the root's first cluster zeroed
// as well, and with both boot regions zeroed (no geometry found anchors the
// runs; a few found folders fit the volume's default one by chance).
// Whatever the scan rebuilds, no file is read from another file's clusters
// unnamed: before, 86 files (6 without boot regions) held another number
// with no word said. Where the root survives, every file is found at its
// path with its own bytes, as the plain mount gives them.
TEST(ExFATWindowsLike, LostFilesScanTakesTheBootSectorThatAgreesWithItself) {
    const std::vector<TVariant> variants = {
        {"label entry not in use", {}, true},
        {"main boot sector zeroed", {{0, 512}}, true},
        {"main boot sector and root cluster zeroed", {{0, 512}, {kRootOfs, 512}}, false},
        {"both boot regions zeroed", {{0, 24 * 512}}, false},
    };
    for (const TVariant& variant : variants) {
        SCOPED_TRACE(variant.what);
        TTempDir dir;
        const std::string image = UnpackFixture(kExFATFixtures, "windowslike.img", dir);
        ASSERT_FALSE(image.empty());
        {
            std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
            file.seekg(kRootOfs);
            ASSERT_EQ(file.get(), 0x83);
            file.seekp(kRootOfs);
            file.put(0x03);
            for (const auto& [at, n] : variant.zeroed) {
                file.seekp(at);
                file.write(std::string(static_cast<size_t>(n), '\0').data(), n);
            }
        }
        const std::vector<TFoundFile> found = ScanLostFiles(image);
        ASSERT_FALSE(found.empty());
        std::set<std::string> exact;
        int64_t wrongUnnamed = 0;
        for (const TFoundFile& f : found) {
            const std::string name = f.path.substr(f.path.rfind('/') + 1);
            const std::string number = name.substr(0, name.find('.'));
            if (f.content.empty()) {
                // Not read: nothing anchors its volume's geometry.
                continue;
            }
            const bool own = f.content == number;
            if (own && f.doubt.empty()) {
                exact.insert(f.path);
            }
            if (!own && f.doubt.empty()) {
                ++wrongUnnamed;
                ADD_FAILURE() << f.path << " holds \"" << f.content << "\" unnamed";
            }
        }
        EXPECT_EQ(wrongUnnamed, 0);
        if (!variant.rootKept) {
            continue;
        }
        for (int i = 1; i <= 599; i += 2) {
            EXPECT_EQ(exact.count(std::to_string(i) + ".bin"), 1u) << i;
        }
        for (int i = 0; i <= 99; ++i) {
            EXPECT_EQ(exact.count("598/" + std::to_string(i) + ".bin"), 1u) << i;
        }
    }
}

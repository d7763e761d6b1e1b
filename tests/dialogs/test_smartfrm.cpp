// The SMART window over pages answered by a fake SG_IO pass-through: the
// rows, their colours and the report, the description of the selected
// attribute, copying the whole grid, the plain message when no data can be
// read, and the log sink after the window is gone.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QPlainTextEdit>
#include <QTableWidget>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <thread>

#include "dialogs/smartfrm.h"
#include "disks/atasmart.h"
#include "disks/smartdb.h"
#include "foundation/lang.h"
#include "platform/fake_sgio.h"
#include "support/logcapture.h"
#include "support/tempdir.h"
#include "support/zerodisk.h"

namespace kvtest::test_smartfrm {
namespace {

using kv::TFormSMART;

void PutEntry(std::array<uint8_t, 512>& page, size_t slot, std::vector<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), page.begin() + 2 + slot * 12);
}

class SmartWindow : public ::testing::Test {
protected:
    void SetUp() override {
        io = std::make_shared<TFakeScsiPassThrough>();
        TFakeScsiPassThrough::Device& sda = io->devices["/dev/sda"];
        sda.identify = TFakeScsiPassThrough::SmartIdentify();
        sda.data[0] = 0x10;
        sda.thresholds[0] = 0x11;
        PutEntry(sda.data, 0, {5, 0x33, 0, 100, 100, 1, 0, 0, 0, 0, 0});
        PutEntry(sda.thresholds, 0, {5, 36});
        PutEntry(sda.data, 1, {9, 0x32, 0, 90, 80, 0, 0, 0, 0, 1, 0});
        PutEntry(sda.thresholds, 1, {9, 90});
        PutEntry(sda.data, 3, {194, 0x22, 0, 40, 30, 35, 0, 0, 0, 0, 0});
        PutEntry(sda.data, 4, {200, 0x22, 0, 100, 100, 0, 0, 0, 0, 0, 0});
        std::filesystem::create_directories(sysfs.file("class/block/sda1"));
        std::ofstream(sysfs.file("class/block/sda1/partition")) << "1\n";
        io->devices["/dev/sda1"] = sda;

        form = std::make_unique<TFormSMART>(nullptr,
                                            std::make_unique<kv::TMacSMART>(io, sysfs.path()));
        std::ofstream(sysfs.file("smart.db"))
            << "(v: 1; n: 'Raw Read Error Rate'; b: h; d: 'Rate of read errors')\n"
               "(v: 5; n: 'Reallocated Sectors Count'; b: l; fi: 1; d: 'Remapped sectors')\n"
               "(v: 9; n: 'Power-On Hours'; d: 'Hours powered on')\n"
               "(v: 194; n: 'Temperature'; d: 'Degrees')\n";
        kv::ReadsmartAttrsListFromFile(sysfs.file("smart.db"));
        disk.setDevicePath("/dev/sda");
        disk.setName("Test disk");
    }
    void TearDown() override { kv::ClearSmartAttrsList(); }

    std::string cell(int row, int column) const {
        const QTableWidgetItem* item = form->StringGrid1->item(row, column);
        return item ? item->text().toStdString() : "<none>";
    }
    std::string memo() const { return form->MemoDiskInfo->toPlainText().toStdString(); }

    TLogCapture log{kv::TLogLevel::INFO};
    TTempDir sysfs;
    std::shared_ptr<TFakeScsiPassThrough> io;
    std::unique_ptr<TFormSMART> form;
    TZeroDisk disk{2048};
};

TEST_F(SmartWindow, ShowsRowsColoursAndReport) {
    form->SetDisk(&disk);
    ASSERT_EQ(form->StringGrid1->rowCount(), 4);  // the empty slot 2 makes no row
    const std::vector<std::string> first = {
        "0x05/  5", "Reallocated Sectors Count", "100", "100", "36", "Good", "1"};
    for (int c = 0; c < TFormSMART::colCount; ++c) {
        EXPECT_EQ(cell(0, c), first[static_cast<size_t>(c)]) << c;
    }
    EXPECT_EQ(cell(1, TFormSMART::colRaw), "4294967296");
    EXPECT_EQ(cell(1, TFormSMART::colStatus), "Bad");  // current equal to the threshold
    EXPECT_EQ(cell(2, TFormSMART::colId), "0xC2/194");
    EXPECT_EQ(cell(2, TFormSMART::colName), "Temperature");
    EXPECT_EQ(cell(2, TFormSMART::colThreshold), "0");
    // An attribute the database does not list takes its first record.
    EXPECT_EQ(cell(3, TFormSMART::colName), "Raw Read Error Rate");

    // Critical (fi > 0) on red; bad in red text; others as the grid draws.
    const QTableWidgetItem* critical = form->StringGrid1->item(0, TFormSMART::colName);
    EXPECT_EQ(critical->background().color(), QColor(0xFF, 0x80, 0x80));
    EXPECT_EQ(critical->foreground().style(), Qt::NoBrush);
    const QTableWidgetItem* bad = form->StringGrid1->item(1, TFormSMART::colRaw);
    EXPECT_EQ(bad->foreground().color(), QColor(Qt::red));
    EXPECT_EQ(bad->background().style(), Qt::NoBrush);
    EXPECT_EQ(form->StringGrid1->item(0, 0)->data(Qt::UserRole).toInt(), 5);
    EXPECT_EQ(form->StringGrid1->item(1, TFormSMART::colStatus)->data(Qt::UserRole).toInt(), 0);

    const std::string text = memo();
    // The user reads the disk's name and device, not the window's own steps
    // (the log keeps those).
    EXPECT_EQ(text.find(kv::trFmt("smart_disk", "Test disk", "/dev/sda") + "\n"), 0u) << text;
    EXPECT_EQ(text.find("TFormSMART"), std::string::npos) << text;
    EXPECT_EQ(text.find("ParentBaseBlock"), std::string::npos) << text;
    EXPECT_TRUE(
        log.sink().HasAny("TFormSMART.SetDisk: disk.name=Test disk ; devicePath=/dev/sda; "
                          "disk.ParentBaseBlock=0"));
    EXPECT_NE(text.find("SMART information for drive \"sda\""), std::string::npos);
    EXPECT_NE(
        text.find("Attribute Structure Revision:    16   Threshold Structure Revision:    17"),
        std::string::npos);
    EXPECT_NE(text.find("Attribute Structure Length:   512     Threshold Structure Length:   512"),
              std::string::npos);
    EXPECT_NE(text.find("0x05/  5  Reallocated Sectors Count           100            100" +
                        std::string(23, ' ') + "36            Good       1"),
              std::string::npos)
        << text;
    EXPECT_EQ(form->MemoDiskInfo->textCursor().position(), 0);

    // The selected row's description.
    form->StringGrid1->setCurrentCell(1, 3);
    EXPECT_EQ(form->MemoDescr->toPlainText().toStdString(), "Hours powered on");
}

TEST_F(SmartWindow, CopiesTheWholeGrid) {
    form->SetDisk(&disk);
    form->StringGrid1->selectRow(2);
    form->MenuItemCopyClick();
    const QStringList lines = QGuiApplication::clipboard()->text().split('\n');
    ASSERT_EQ(lines.size(), 6);  // title, four rows, the last line end
    EXPECT_EQ(lines[0],
              "smart_idvalue\tsmart_name\tsmart_currentvalue\tsmart_worstvalue\tsmart_treshold\t"
              "smart_status\tsmart_rawvalue");
    EXPECT_EQ(lines[1], "0x05/  5\tReallocated Sectors Count\t100\t100\t36\tGood\t1");
    EXPECT_EQ(lines[4].left(9), "0xC8/200\t");
}

TEST_F(SmartWindow, FullPageAndNoDatabase) {
    for (size_t slot = 0; slot < 30; ++slot) {
        PutEntry(io->devices["/dev/sda"].data, slot, {static_cast<uint8_t>(slot + 1), 0, 0, 9});
    }
    kv::ClearSmartAttrsList();
    form->SetDisk(&disk);
    ASSERT_EQ(form->StringGrid1->rowCount(), 30);
    EXPECT_EQ(cell(4, TFormSMART::colName), "");
    EXPECT_EQ(form->StringGrid1->item(4, 0)->background().style(), Qt::NoBrush);
    form->StringGrid1->setCurrentCell(4, 0);
    EXPECT_EQ(form->MemoDescr->toPlainText(), "");
}

TEST_F(SmartWindow, SaysPlainlyWhyNothingCanBeShown) {
    form->SetDisk(&disk);
    ASSERT_EQ(form->StringGrid1->rowCount(), 4);
    struct Case {
        const char* path;
        int ioctlError;
        const char* says;
    };
    const Case cases[] = {{"/dev/sda1", 0, "is a partition"},
                          {"/dev/nvme0n1", 0, "not SMART-capable"},
                          {"/dev/sda", EPERM, "needs administrator rights"}};
    for (const Case& c : cases) {
        io->devices["/dev/sda"].ioctlError = c.ioctlError;
        disk.setDevicePath(c.path);
        form->SetDisk(&disk);
        EXPECT_EQ(form->StringGrid1->rowCount(), 0) << c.path;
        EXPECT_NE(memo().find(c.says), std::string::npos) << c.path << ": " << memo();
        EXPECT_EQ(memo().find("SMART information for drive"), std::string::npos) << c.path;
    }
    // Even when the log level holds the error lines back.
    kv::globalLogger().SetLogLevel(kv::TLogLevel::NONE);
    form->SetDisk(&disk);
    EXPECT_NE(memo().find("needs administrator rights"), std::string::npos) << memo();
    // An image file has no device: the first line says so, once, also in
    // the window shown, which shows the log's lines for the user.
    kv::globalLogger().SetLogLevel(kv::TLogLevel::INFO);
    form->show();
    disk.setDevicePath("");
    form->SetDisk(&disk);
    QCoreApplication::processEvents();
    EXPECT_EQ(form->StringGrid1->rowCount(), 0);
    EXPECT_EQ(memo(), kv::trFmt("smart_nodevice", "Test disk"));
    form->SetDisk(nullptr);
    EXPECT_EQ(form->disk(), nullptr);
}

TEST_F(SmartWindow, LogSinkFollowsTheWindowAndOutlivesIt) {
    form->show();
    form->SetDisk(&disk);
    // A line logged by another thread reaches the memo through the window's
    // thread.
    std::thread([] { kv::globalLogger().Log(kv::TLogLevel::INFO, "from a worker"); }).join();
    EXPECT_EQ(memo().find("from a worker"), std::string::npos);
    QCoreApplication::processEvents();
    EXPECT_NE(memo().find("from a worker"), std::string::npos);

    form->hide();
    kv::globalLogger().Log(kv::TLogLevel::INFO, "while hidden");
    EXPECT_EQ(memo().find("while hidden"), std::string::npos);

    // Gone while shown and with a line queued: later lines and the queued
    // one go nowhere (the sanitizers watch).
    form->show();
    form->SetDisk(&disk);
    std::thread([] { kv::globalLogger().Log(kv::TLogLevel::INFO, "queued"); }).join();
    form.reset();
    kv::globalLogger().Log(kv::TLogLevel::INFO, "after the window");
    QCoreApplication::processEvents();
    EXPECT_TRUE(log.sink().Has(kv::TLogLevel::INFO, "after the window"));
}

}  // namespace
}  // namespace kvtest::test_smartfrm

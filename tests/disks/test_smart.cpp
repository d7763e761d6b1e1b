// The SMART attribute database, the decoding of the attribute pages and the
// reading of the pages through a fake SG_IO pass-through: the commands sent,
// and the plain refusals for partitions, NVMe drives, missing rights and
// bridges or drives that cannot answer.
#include <gtest/gtest.h>

#include <fstream>

#include "disks/smartattrs.h"
#include "disks/smartdb.h"
#include "disks/atasmart.h"
#include "platform/fake_sgio.h"
#include "support/logcapture.h"
#include "support/tempdir.h"

namespace kvtest {
namespace {

using kv::TSmartAttr;
using kv::TSmartOutcome;

const char* const kDatabase =
    "; SMART attributes\r\n"
    "\r\n"
    "  (v: 1; n: 'Raw Read Error Rate'; b: h; d: 'Rate of read errors')  \r\n"
    "(v: 5; n: 'Reallocated Sectors Count'; d: 'Count of; remapped sectors'; b: l; fi: 1)\n"
    "   ; an indented comment\n"
    "colour: blue; size: 3\n"
    "v: 5; n: Second five\n"
    "V: 194; N: \"Temperature; Celsius\"; B: Neither; fi: x1";

TEST(SmartDatabase, ParsesRecordLines) {
    const std::vector<TSmartAttr> records = kv::ParseSmartAttrText(kDatabase);
    ASSERT_EQ(records.size(), 5u);  // comments and the blank line are no records
    EXPECT_EQ(records[0].v, 1);
    EXPECT_EQ(records[0].n, "Raw Read Error Rate");
    EXPECT_EQ(records[0].b, 1);
    // In parentheses, quoted texts, a quoted ";" that does not split.
    EXPECT_EQ(records[1].v, 5);
    EXPECT_EQ(records[1].n, "Reallocated Sectors Count");
    EXPECT_EQ(records[1].d, "Count of; remapped sectors");
    EXPECT_EQ(records[1].b, 2);
    EXPECT_EQ(records[1].fi, 1);
    // Only unknown keys: still a record, all fields at their defaults.
    EXPECT_EQ(records[2].v, 0);
    EXPECT_EQ(records[2].n, "");
    // Keys in capitals; double quotes are kept; a bad number leaves fi alone.
    EXPECT_EQ(records[4].v, 194);
    EXPECT_EQ(records[4].n, "\"Temperature; Celsius\"");
    EXPECT_EQ(records[4].b, 0);
    EXPECT_EQ(records[4].fi, 0);
}

TEST(SmartDatabase, IgnoresFieldsWithoutKeyOrValue) {
    TSmartAttr attr;
    ASSERT_TRUE(kv::ParseSmartAttrLine("v 7; : 9; n: ; fi: 3; d:'x'", attr));
    EXPECT_EQ(attr.v, 0);
    EXPECT_EQ(attr.n, "");
    EXPECT_EQ(attr.fi, 3);
    EXPECT_EQ(attr.d, "x");
    EXPECT_FALSE(kv::ParseSmartAttrLine(" \t\r", attr));
    EXPECT_FALSE(kv::ParseSmartAttrLine(";v: 1", attr));
}

TEST(SmartDatabase, LoadsLooksUpAndKeepsOnMissingFile) {
    TLogCapture log(kv::TLogLevel::INFO);
    TTempDir dir;
    kv::ClearSmartAttrsList();
    EXPECT_EQ(kv::findSmartAttr(5), nullptr);

    const std::string file = dir.file("smart.db");
    std::ofstream(file) << kDatabase;
    kv::ReadsmartAttrsListFromFile(file);
    ASSERT_EQ(kv::SmartAttrsCount(), 5u);
    EXPECT_EQ(kv::findSmartAttr(5)->n, "Reallocated Sectors Count");  // first of two
    EXPECT_EQ(kv::findSmartAttr(194)->v, 194);
    // An unlisted number answers with the first record of the file.
    EXPECT_EQ(kv::findSmartAttr(999)->n, "Raw Read Error Rate");

    kv::ReadsmartAttrsListFromFile(dir.file("absent.db"));
    EXPECT_TRUE(log.sink().Has(kv::TLogLevel::ERROR, "ReadsmartAttrsListFromFile: file " +
                                                         dir.file("absent.db") + " not found"));
    EXPECT_EQ(kv::SmartAttrsCount(), 5u);

    // A second load replaces the first.
    std::ofstream(file, std::ios::trunc) << "v: 9; n: Power-On Hours\n";
    kv::ReadsmartAttrsListFromFile(file);
    ASSERT_EQ(kv::SmartAttrsCount(), 1u);
    EXPECT_EQ(kv::findSmartAttr(5)->n, "Power-On Hours");
    kv::ClearSmartAttrsList();
}

// ---- Pages ---------------------------------------------------------------------------

void PutEntry(std::array<uint8_t, 512>& page, size_t slot, std::vector<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), page.begin() + 2 + slot * 12);
}

TEST(SmartPages, DecodeEntriesWithThresholds) {
    std::array<uint8_t, 512> data{};
    std::array<uint8_t, 512> limits{};
    data[0] = 0x10;
    limits[0] = 0x11;
    PutEntry(data, 0, {5, 0x33, 0, 100, 100, 1, 0, 0, 0, 0, 0});
    PutEntry(limits, 0, {5, 36});
    PutEntry(data, 2, {9, 0x32, 0, 90, 80, 0, 0, 0, 0, 1, 0});  // slot 1 empty
    PutEntry(limits, 2, {9, 90});
    PutEntry(data, 29, {194, 0x22, 0, 40, 30, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    const auto values = kv::DecodeSmartAttributes(data.data(), 512, limits.data(), 512);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0].id, 5);
    EXPECT_EQ(values[0].flags, 0x33);
    EXPECT_EQ(values[0].current, 100);
    EXPECT_EQ(values[0].worst, 100);
    EXPECT_EQ(values[0].threshold, 36);
    EXPECT_EQ(values[0].raw, 1u);
    EXPECT_TRUE(values[0].good());
    EXPECT_EQ(values[1].raw, 4294967296u);
    EXPECT_FALSE(values[1].good());  // current equal to the threshold
    EXPECT_EQ(values[2].raw, 0xFFFFFFFFFFFFu);
    EXPECT_EQ(kv::SmartPageRevision(data.data(), 512), 0x10);

    // Every slot used: 30 values; a short threshold page gives threshold 0;
    // a short data page stops at the last whole slot.
    for (size_t slot = 0; slot < 30; ++slot) {
        PutEntry(data, slot, {static_cast<uint8_t>(slot + 1), 0, 0, 50, 50});
    }
    EXPECT_EQ(kv::DecodeSmartAttributes(data.data(), 512, limits.data(), 512).size(), 30u);
    EXPECT_EQ(kv::DecodeSmartAttributes(data.data(), 512, nullptr, 0)[0].threshold, 0);
    EXPECT_EQ(kv::DecodeSmartAttributes(data.data(), 2 + 12 * 3 - 1, nullptr, 0).size(), 2u);
}

// ---- Reading the pages ---------------------------------------------------------------

class SmartRead : public ::testing::Test {
protected:
    void SetUp() override {
        io = std::make_shared<TFakeScsiPassThrough>();
        std::filesystem::create_directories(sysfs.file("class/block/sda"));
        std::filesystem::create_directories(sysfs.file("class/block/sda1"));
        std::ofstream(sysfs.file("class/block/sda1/partition")) << "1\n";
        TFakeScsiPassThrough::Device& sda = io->devices["/dev/sda"];
        sda.identify = TFakeScsiPassThrough::SmartIdentify();
        sda.data[0] = 0x10;
        PutEntry(sda.data, 0, {5, 0x33, 0, 100, 100, 1});
        PutEntry(sda.thresholds, 0, {5, 36});
        io->devices["/dev/sda1"] = sda;
        io->devices["/dev/nvme0n1"] = sda;
        smart = std::make_unique<kv::TMacSMART>(io, sysfs.path());
    }

    TLogCapture log{kv::TLogLevel::INFO};
    TTempDir sysfs;
    std::shared_ptr<TFakeScsiPassThrough> io;
    std::unique_ptr<kv::TMacSMART> smart;
};

TEST_F(SmartRead, ReadsBothPagesOfAnAtaDisk) {
    smart->setDevice("/DEV/SDA");
    EXPECT_EQ(smart->BSDName, "sda");
    ASSERT_TRUE(smart->Valid) << smart->Message();
    EXPECT_EQ(smart->DevicePath, "/dev/sda");
    EXPECT_EQ(smart->Data, io->devices["/dev/sda"].data);
    EXPECT_EQ(smart->Thresholds, io->devices["/dev/sda"].thresholds);
    EXPECT_EQ(smart->Message(), "");
    // IDENTIFY, enable SMART, autosave on, READ DATA, READ THRESHOLDS.
    EXPECT_EQ(io->sentKeys(), (std::vector<uint8_t>{0xEC, 0xD8, 0xD2, 0xD0, 0xD1}));
    const std::vector<uint8_t>& readData = io->commands[3];
    EXPECT_EQ(readData[0], 0x85);   // ATA PASS-THROUGH(16)
    EXPECT_EQ(readData[1], 0x08);   // PIO data in
    EXPECT_EQ(readData[2], 0x0E);   // one block from the device
    EXPECT_EQ(readData[10], 0x4F);  // SMART signature
    EXPECT_EQ(readData[12], 0xC2);
    EXPECT_EQ(io->commands[2][6], 0xF1);  // autosave on
    EXPECT_EQ(io->commands[1][1], 0x06);  // enabling moves no data
    EXPECT_EQ(io->openCount, 0);
    EXPECT_TRUE(log.sink().Has(kv::TLogLevel::INFO, "Getting SMART data for \"sda\"..."));
    EXPECT_TRUE(log.sink().Has(kv::TLogLevel::INFO, "...done"));

    // A later failure clears the pages' validity.
    io->devices["/dev/sda"].ioctlError = EPERM;
    smart->setDevice("/dev/sda");
    EXPECT_FALSE(smart->Valid);
}

TEST_F(SmartRead, RefusesPlainlyAndOnce) {
    struct Case {
        const char* name;
        std::string path;
        std::function<void(TFakeScsiPassThrough::Device&)> set;
        TSmartOutcome outcome;
        const char* says;
        size_t maxCommands;
    };
    using D = TFakeScsiPassThrough::Device;
    const Case cases[] = {
        {"partition", "/dev/sda1", [](D&) {}, TSmartOutcome::Partition, "is a partition", 0},
        {"nvme", "/dev/nvme0n1", [](D&) {}, TSmartOutcome::NotCapable, "not SMART-capable", 0},
        {"no node", "/dev/sdq", [](D&) {}, TSmartOutcome::NoDevice, "/dev/sdq", 0},
        {"image file", "", [](D&) {}, TSmartOutcome::NotCapable, "not a drive", 0},
        {"open refused", "/dev/sda", [](D& d) { d.openError = EACCES; },
         TSmartOutcome::NoPermission, "administrator rights", 0},
        {"no CAP_SYS_RAWIO", "/dev/sda", [](D& d) { d.ioctlError = EPERM; },
         TSmartOutcome::NoPermission, "sudo", 1},
        {"no SG_IO", "/dev/sda", [](D& d) { d.ioctlError = ENOTTY; }, TSmartOutcome::NotCapable,
         "not SMART-capable", 1},
        {"bridge without SAT", "/dev/sda",
         [](D& d) { d.answers[0xEC] = TFakeScsiPassThrough::CheckCondition(0x05); },
         TSmartOutcome::NotCapable, "USB bridge", 1},
        {"packet device", "/dev/sda",
         [](D& d) { d.answers[0xEC] = TFakeScsiPassThrough::CheckCondition(0x0B); },
         TSmartOutcome::NotCapable, "not SMART-capable", 1},
        {"no SMART feature", "/dev/sda", [](D& d) { d.identify.fill(0); },
         TSmartOutcome::NotCapable, "does not support SMART", 1},
        {"data aborted", "/dev/sda",
         [](D& d) { d.answers[0xD0] = TFakeScsiPassThrough::CheckCondition(0x0B); },
         TSmartOutcome::Failed, "SMART READ DATA failed", 4},
        {"thresholds lost", "/dev/sda",
         [](D& d) {
             kv::TScsiCommandResult lost;
             lost.hostStatus = 0x03;  // time out
             d.answers[0xD1] = lost;
         },
         TSmartOutcome::Failed, "SMART READ THRESHOLDS failed", 5},
    };
    for (const Case& c : cases) {
        SetUp();
        log.sink().Clear();
        if (auto it = io->devices.find(c.path); it != io->devices.end()) {
            c.set(it->second);
        }
        smart->setDevice(c.path);
        EXPECT_FALSE(smart->Valid) << c.name;
        EXPECT_EQ(smart->outcome(), c.outcome) << c.name;
        EXPECT_NE(smart->Message().find(c.says), std::string::npos)
            << c.name << ": " << smart->Message();
        EXPECT_TRUE(log.sink().Has(kv::TLogLevel::ERROR, smart->Message())) << c.name;
        EXPECT_LE(io->commands.size(), c.maxCommands) << c.name;
        EXPECT_EQ(io->openCount, 0) << c.name;
        if (c.outcome != TSmartOutcome::Failed) {
            EXPECT_EQ(smart->DevicePath, "") << c.name;
        }
    }
    EXPECT_TRUE(log.sink().Has(kv::TLogLevel::ERROR, "SMARTReadTresholds failed"));
}

}  // namespace
}  // namespace kvtest

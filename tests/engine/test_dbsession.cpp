// The session schema and the session object.
#include <gtest/gtest.h>

#include "engine/dbsession.h"
#include "engine/dbutil.h"
#include "engine/volumes.h"
#include "support/logcapture.h"
#include "support_fakes.h"

using namespace kv;

namespace {

// Turns a schema into plain pairs that compare with ==, so one EXPECT_EQ checks the names, the
// field types and their order together.
std::vector<std::pair<std::string, int32_t>> entries(const TSchemaType& schema) {
    std::vector<std::pair<std::string, int32_t>> out;
    for (const auto& e : schema) {
        out.emplace_back(e.name, e.fieldType);
    }
    return out;
}

// The columns of an item's table in order. The dummy item must give just these, and the reader's
// item must give them as its first eight.
const std::vector<std::pair<std::string, int32_t>> kItemSchema = {
    {"volume_id", 1}, {"parent_id", 1}, {"name", 3},      {"user_size", 1},
    {"sort_type", 0}, {"sort_dir", 0},  {"mime_type", 3}, {"status", 1}};

// A reader's item appends its own fields after those of the base.
class TReaderItem : public kvtest::TFakeItem {
public:
    using TFakeItem::TFakeItem;
    void getDBSchema(TSchemaType& schema) override {
        // The base must fill the schema first: the test expects the base columns at 0 to 7 and
        // "cluster" at index 8.
        TFakeItem::getDBSchema(schema);
        AddSchemaEntries(schema, {{"cluster", sftUInt32}});
    }
};

}  // namespace

TEST(SessionSchema, ItemAndVolumeTables) {
    TSchemaType schema;
    TDummyVolumeItem dummy("d", nullptr, true);
    dummy.getDBSchema(schema);
    EXPECT_EQ(entries(schema), kItemSchema);

    TSchemaType readerSchema;
    TReaderItem reader("r", nullptr, false);
    reader.getDBSchema(readerSchema);
    // Eight base columns and one added make 9. This is an ASSERT because begin() + 8 and index 8
    // below would run past the end of a shorter schema.
    ASSERT_EQ(readerSchema.size(), 9u);
    EXPECT_EQ(entries(TSchemaType(readerSchema.begin(), readerSchema.begin() + 8)), kItemSchema);
    EXPECT_EQ(readerSchema[8].name, "cluster");

    kvtest::TLogCapture log;
    kvtest::TPatternDisk disk(10);
    kvtest::TFakeVolume volume(&disk);
    TSchemaType volumeSchema;
    volume.getDBSchema(volumeSchema);
    const std::vector<std::pair<std::string, int32_t>> want = {
        {"voldb_id", 1},       {"rootitem_id", 1}, {"sort_type", 0}, {"sort_dir", 0},
        {"disk_ofs", 2},       {"disk_id", 3},     {"name", 3},      {"firstallocblockofs", 1},
        {"allocblocksize", 6}, {"volstatus", 1}};
    EXPECT_EQ(entries(volumeSchema), want);

    // AddSchemaEntries appends in order.
    TSchemaType s = {{"a", 0}};
    AddSchemaEntries(s, {{"b", 1}, {"c", 3}});
    EXPECT_EQ(entries(s),
              (std::vector<std::pair<std::string, int32_t>>{{"a", 0}, {"b", 1}, {"c", 3}}));
}

// Pins down what the record calls do with no data behind them: a read leaves the value at
// monostate, an append returns id 0, and no id is found, neither 1 nor 0.
TEST(SessionSchema, RecordOperationsHaveNoStore) {
    TDBRecordSet rs;
    TDBValue value;
    DBGetFieldValue(rs, "name", value);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(value));
    DBSetFieldValue(rs, "name", TDBValue(std::string("x")));
    EXPECT_EQ(DBAppendRecord(rs), 0);
    EXPECT_FALSE(DBHasRecord(rs, 1));
    EXPECT_FALSE(DBHasRecord(rs, 0));

    kvtest::TLogCapture log;
    kvtest::TPatternDisk disk(10);
    kvtest::TFakeVolume volume(&disk);
    // The name and the offset start out non-empty, so the "" and 0 after loadFromDB show that
    // loading overwrote them and did not just leave defaults in place.
    volume.setName("Vol");
    volume.setDiskOffset(512);
    volume.saveToDB(rs);
    // Loading gives the empty values, and no disk is found for an empty id.
    volume.loadFromDB(rs);
    EXPECT_EQ(volume.getName(), "");
    EXPECT_EQ(volume.getDiskOffset(), 0);
    EXPECT_EQ(volume.getSortType(), 0);
    EXPECT_EQ(volume.getFlags(), 0u);
    EXPECT_EQ(volume.getAllocBlockSize(), 0u);
    EXPECT_EQ(volume.getDiskId(), "");
    EXPECT_EQ(volume.getDisk(), nullptr);

    // A plain item reads the empty values; a dummy item only reads a record
    // that exists, which none does.
    kvtest::TFakeItem item("item", nullptr, true, 5);
    item.setUserSize(10);
    item.setMimeType("image/png");
    item.loadFromDB(rs);
    EXPECT_EQ(item.getName(), "");
    EXPECT_EQ(item.getUserSize(), 0);
    EXPECT_EQ(item.getMimeType(), "");
    EXPECT_EQ(item.getStatus(), 0u);

    TDummyVolumeItem dummy("dummy", nullptr, true);
    // Id 5 names a record that does not exist, so the load below must leave the name and the
    // container flag as the constructor set them.
    dummy.setDBId(5);
    dummy.loadFromDB(rs);
    EXPECT_EQ(dummy.getName(), "dummy");
    EXPECT_TRUE(dummy.isContainer());
    // Saving without a new record must keep id 5. This call comes before the one with true, which
    // replaces the id.
    dummy.saveToDB(rs, false);
    EXPECT_EQ(dummy.getDBId(), 5);
    dummy.saveToDB(rs, true);  // a new record gets the store's id: 0
    EXPECT_EQ(dummy.getDBId(), 0);
}

TEST(DBSession, PathGetsATrailingDelimiter) {
    kvtest::TLogCapture log;
    // Checked before the local session is constructed, so it shows the global pointer is null when
    // no session has been made here.
    EXPECT_EQ(globalDBSession, nullptr);
    TDBSession session;
    EXPECT_FALSE(session.getUseDB());
    session.setDBPath("/home/u/db");
    EXPECT_EQ(session.getDBPath(), "/home/u/db/");
    EXPECT_TRUE(
        log.sink().Has(TLogLevel::INFO, "TDBSession.setDBPath: setting dbpath=/home/u/db/"));
    // A path that already ends in the delimiter must not get a second one.
    session.setDBPath("/home/u/db2/");
    EXPECT_EQ(session.getDBPath(), "/home/u/db2/");
    // An empty path stays empty. With a delimiter added it would become "/", the root folder.
    session.setDBPath("");
    EXPECT_EQ(session.getDBPath(), "");
    // Asking for the database does not switch it on: the getter answers false before and after
    // this call.
    session.setUseDB(true);
    EXPECT_FALSE(session.getUseDB());
}

// The session-store schema: each class that can be kept between runs lists its
// fields as a schema and reads and writes itself through five record
// operations. This system keeps no store behind them: the operations store
// nothing and find nothing, so a schema is a fixed description that the
// readers extend.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

namespace kv {

// Field-type codes of a schema entry.
enum TSchemaFieldType : int32_t {
    sftInt32 = 0,
    sftInt64 = 1,
    sftUInt64 = 2,
    sftString = 3,
    sftUInt32 = 6,
};

struct TSchemaEntry {
    std::string name;
    int32_t fieldType = sftInt32;
};

// The field list of one table, in order.
using TSchemaType = std::vector<TSchemaEntry>;

// Appends the entries, in order, to the end of the schema.
void AddSchemaEntries(TSchemaType& schema, std::initializer_list<TSchemaEntry> entries);

// A record set of the store. There is no store, so it holds nothing.
class TDBRecordSet {};

// A field value; std::monostate is the empty value a lookup leaves untouched.
using TDBValue = std::variant<std::monostate, int32_t, int64_t, uint64_t, uint32_t, std::string>;

// The value as a number or text, the empty value giving 0 or "".
int64_t DBValueAsInt64(const TDBValue& value);
uint64_t DBValueAsUInt64(const TDBValue& value);
std::string DBValueAsString(const TDBValue& value);

// The five record operations; without a store they have no effect.
// The output stays as the caller initialised it.
void DBGetFieldValue(TDBRecordSet& recordSet, const std::string& fieldName, TDBValue& value);
// Nothing is stored.
void DBSetFieldValue(TDBRecordSet& recordSet, const std::string& fieldName, const TDBValue& value);
// The id of the new record: 0, as nothing is stored.
int64_t DBAppendRecord(TDBRecordSet& recordSet);
void DBEditRecord(TDBRecordSet& recordSet);
// False: no record exists.
bool DBHasRecord(TDBRecordSet& recordSet, int64_t recordId);

}  // namespace kv

/*
 * Turns variant field values into plain numbers or text, and gives the record operations bodies
 * that do nothing, so code that loads or saves through them runs without changing its values.
 */
#include "engine/dbutil.h"

#include <type_traits>

namespace kv {

void AddSchemaEntries(TSchemaType& schema, std::initializer_list<TSchemaEntry> entries) {
    schema.insert(schema.end(), entries.begin(), entries.end());
}

int64_t DBValueAsInt64(const TDBValue& value) {
    return std::visit(
        [](const auto& v) -> int64_t {
            using V = std::decay_t<decltype(v)>;
            // Text is not parsed, so "12" gives 0. The branch must be constexpr, as the cast below
            // would not compile for a string.
            if constexpr (std::is_same_v<V, std::monostate> || std::is_same_v<V, std::string>) {
                return 0;
            } else {
                return static_cast<int64_t>(v);
            }
        },
        value);
}

uint64_t DBValueAsUInt64(const TDBValue& value) {
    // The detour through the signed type keeps all 64 bits: the largest uint64_t becomes -1 and
    // comes back unchanged.
    return static_cast<uint64_t>(DBValueAsInt64(value));
}

std::string DBValueAsString(const TDBValue& value) {
    if (const auto* s = std::get_if<std::string>(&value)) {
        return *s;
    }
    // Numbers are not formatted; they give an empty string too.
    return std::string();
}

void DBGetFieldValue(TDBRecordSet& /*recordSet*/, const std::string& /*fieldName*/,
                     TDBValue& /*value*/) {}

void DBSetFieldValue(TDBRecordSet& /*recordSet*/, const std::string& /*fieldName*/,
                     const TDBValue& /*value*/) {}

int64_t DBAppendRecord(TDBRecordSet& /*recordSet*/) {
    return 0;
}

void DBEditRecord(TDBRecordSet& /*recordSet*/) {}

bool DBHasRecord(TDBRecordSet& /*recordSet*/, int64_t /*recordId*/) {
    return false;
}

}  // namespace kv

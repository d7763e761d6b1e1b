// The SMART attribute database "smart.db": one record per attribute number
// with its name, which direction of the value is better, a description and a
// marker for attributes that foretell a failure. The SMART window looks the
// attributes it shows up here.
//
// The file is plain text, one record a line:
//     (v: 5; n: 'Reallocated Sectors Count'; b: l; fi: 1; d: 'Count of ...')
// Fields are "key: value" split at ";" (not inside quotes), in any order;
// lines starting with ";" are comments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

struct TSmartAttr {
    int32_t fi = 0;  // above 0: the attribute foretells a failure
    int32_t v = 0;   // the SMART attribute number
    std::string n;   // name
    int32_t b = 0;   // better: 1 higher, 2 lower, 0 neither
    std::string d;   // description
};

// Fills a record from one line. False for a line that is no record (empty
// after trimming, or a comment); true otherwise, even when no field of the
// line was recognised.
bool ParseSmartAttrLine(std::string_view line, TSmartAttr& attr);

// The records of a whole text, in line order.
std::vector<TSmartAttr> ParseSmartAttrText(std::string_view text);

// ---- The program's database (main thread only) ---------------------------------

// The file the database is read from: configuration section "smart", key
// "dbfile" with its path macros expanded, else the resource "smart/smart.db".
std::string SmartAttrsFileName();
// (Re)loads the database from SmartAttrsFileName().
void ReadsmartAttrsListFromFile();
// (Re)loads it from the named file. A missing file keeps what was loaded; an
// unreadable one empties the database.
void ReadsmartAttrsListFromFile(const std::string& fileName);
void ClearSmartAttrsList();
size_t SmartAttrsCount();
// The record of the attribute number (the first when several match); the
// first record of the file when none matches; nil when nothing is loaded.
const TSmartAttr* findSmartAttr(int32_t number);

}  // namespace kv

/*
 * Recognises a MySQL table definition by fixed header bytes and the storage engine's name, then
 * works out its length from the column list. Analyse reads the 64-byte header at the stream's
 * position and runs checkHeader, checkEngine and measure in that order; the first to fail rejects
 * the candidate. The last two seek relative to start_, so it must be set before they run. measure
 * leaves the length in size_, from which Analyse derives the inclusive stop.
 */
#include "carving/analysers/mysqlstreamanalyser.h"

#include <string>
#include <string_view>

#include "carving/datastream.h"
#include "carving/sigmatcher.h"
#include "foundation/byteorder.h"
#include "foundation/generalutils.h"

namespace kv {

namespace {

constexpr std::string_view kMysqlMagic{"\xFE\x01", 2};
// Header offsets of the values used.
constexpr size_t kIoSizeAt = 6;
constexpr size_t kRecLengthAt = 16;
constexpr size_t kKeyLengthAt = 47;
// The engine's name follows the lengths of the connect string (empty) and
// of the name itself.
constexpr int64_t kEngineNameAfter = 4;
// Both accepted names, MyISAM and InnoDB, have six characters, so checkEngine reads this fixed
// length instead of the stored one.
constexpr uint16_t kEngineNameLength = 6;
// The form information block lies 256 bytes after the second I/O block's
// start; the column names 338 bytes after it.
constexpr int64_t kFormInfoAt = 256;
constexpr int64_t kColumnNamesAt = 0x152;
constexpr int32_t kFormInfoSize = 20;
// Each column takes 17 bytes of field information besides its name.
constexpr int64_t kColumnInfoSize = 17;

struct TByteCheck {
    size_t at;
    uint8_t value;
};
// Each offset must stay below kHeaderSize, as checkHeader indexes the header without a bounds
// check.
constexpr TByteCheck kByteChecks[] = {{4, 3}, {5, 0}, {27, 2}, {26, 0}, {32, 0}, {33, 5}, {39, 0}};

}  // namespace

const TStreamAnalyserRow& mysqlStreamAnalyserRow() {
    static const TStreamAnalyserRow row{
        "TMySQLStreamAnalyser",
        {{"application/x-mysql-frm", "frm", "ico_access", "MySQL form"},
         {"application/x-mysql", "myd", "ico_access", "MySQL DB"}},
        [](TRecovery*, const std::string&) { return std::make_unique<TMySQLStreamAnalyser>(); }};
    return row;
}

TMySQLStreamAnalyser::TMySQLStreamAnalyser() : TStreamAnalyser("TMySQLStreamAnalyser") {
    AddMimeEntries(mysqlStreamAnalyserRow().mimeEntries);
}

void TMySQLStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) {
    // Two bytes match often by chance, so a hit only proposes a place and Analyse has to do the
    // rejecting.
    matcher.AddSignature(analyserIndex, kMysqlMagic, 0);
}

void TMySQLStreamAnalyser::logHeader(const THeader& h) const {
    Log(TLogLevel::DEBUG, "MySQL Form Version   = %d", h[2]);
    Log(TLogLevel::DEBUG, "MySQL DB Type        = %d", h[3]);
    Log(TLogLevel::DEBUG, "MySQL io_size        = %d", GetLE16(&h[kIoSizeAt]));
    Log(TLogLevel::DEBUG, "MySQL tmp_key_length = %d", GetLE16(&h[14]));
    Log(TLogLevel::DEBUG, "MySQL rec_length     = %d", GetLE16(&h[kRecLengthAt]));
    Log(TLogLevel::DEBUG, "MySQL key_info_len   = %d", GetLE16(&h[28]));
    Log(TLogLevel::DEBUG, "MySQL key_length     = %d", GetLE32(&h[kKeyLengthAt]));
    Log(TLogLevel::DEBUG, "MySQL extra          = %d", GetLE32(&h[55]));
}

bool TMySQLStreamAnalyser::checkHeader(const THeader& h) {
    for (const TByteCheck& c : kByteChecks) {
        if (h[c.at] != c.value) {
            return false;
        }
    }
    return GetLE32(&h[41]) == 0 && GetLE16(&h[45]) == 0;
}

bool TMySQLStreamAnalyser::checkEngine(TComfortDataStream& stream, const THeader& h) const {
    // With an I/O size of 4096, a key length of 1024 and a record length of 20, the name is read
    // at start_ + 5144.
    const int64_t at = start_ + GetLE16(&h[kIoSizeAt]) + int64_t{GetLE32(&h[kKeyLengthAt])} +
                       GetLE16(&h[kRecLengthAt]) + kEngineNameAfter;
    if (stream.SetPosition(at) < 0) {
        return false;
    }
    std::string engine;
    stream.readString(kEngineNameLength, engine);
    // The bytes are still unverified here, so control characters are blanked for the log; the
    // comparison below uses them unchanged.
    Log(TLogLevel::DEBUG, "MySQL Database Driver= %s", ReplaceControlChars(engine, ' '));
    return engine == "MyISAM" || engine == "InnoDB";
}

bool TMySQLStreamAnalyser::measure(TComfortDataStream& stream, uint16_t ioSize) {
    std::array<uint8_t, kFormInfoSize> info{};
    if (stream.SetPosition(start_ + 2 * int64_t{ioSize} + kFormInfoAt) < 0 ||
        stream.Read(kFormInfoSize, info.data()) != kFormInfoSize || GetLE16(&info[0]) != 1) {
        return false;
    }
    const uint16_t columns = GetLE16(&info[2]);
    // A failed seek leaves the walk where it is; the size then counts what
    // was reached.
    stream.SetPosition(start_ + 2 * int64_t{ioSize} + kColumnNamesAt);
    int64_t nameBytes = 0;
    // At most 65535 rounds, so even a false column count comes to an end.
    for (uint16_t i = 0; i < columns; ++i) {
        const uint8_t length = stream.readByte();
        stream.Seek(int64_t{length} + 2, TSeekOrigin::soCurrent);
        nameBytes += length;
    }
    // Name lengths count twice, once in the position reached and once in nameBytes. With an I/O
    // size of 4096 and two columns of lengths 3 and 5, the walk goes from 8530 to 8544; 34 for the
    // columns, 8 for the names and a zero at info[18] make 8586.
    size_ =
        (stream.Position() - start_) + kColumnInfoSize * columns + nameBytes + GetLE16(&info[18]);
    return true;
}

bool TMySQLStreamAnalyser::Analyse(TComfortDataStream& stream, TAnalyseResult& result) {
    start_ = stream.Position();
    THeader header{};
    if (stream.Read(2, header.data()) != 2 || header[0] != 0xFE || header[1] != 0x01) {
        return false;
    }
    size_ = 0;
    Log(TLogLevel::DEBUG, "MySQL forms file found!");
    constexpr int32_t rest = kHeaderSize - 2;
    if (stream.Read(rest, header.data() + 2) != rest) {
        return false;
    }
    logHeader(header);
    if (!checkHeader(header) || !checkEngine(stream, header) ||
        !measure(stream, GetLE16(&header[kIoSizeAt]))) {
        return false;
    }
    result.MimeType = "application/x-mysql-frm";
    result.analyser = this;
    result.start = start_;
    result.stop = size_ != 0 ? start_ + size_ - 1 : 0;
    result.IsMinimumStop = size_ == 0;
    return true;
}

}  // namespace kv

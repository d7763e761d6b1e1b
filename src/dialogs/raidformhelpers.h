// Helpers the files of the RAID dialog share.
#pragma once

#include <QComboBox>
#include <QString>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>

#include "disks/raidtypes.h"
#include "foundation/logging.h"

namespace kv {

class TDisk;

namespace raidform {

inline void logInfo(const std::string& text) {
    globalLogger().Log(TLogLevel::INFO, text);
}

// The whole text as a signed 32-bit number; false when it is not one.
inline bool parseInt32(const QString& text, int32_t& value) {
    const std::string s = text.trimmed().toStdString();
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// The order the preset gives count members (1-2-...-count without one).
inline std::string defaultDiskOrderText(const TRAIDProduct* preset, int count) {
    return preset != nullptr ? preset->defaultDiskOrderText(count)
                             : TRAIDProduct().defaultDiskOrderText(count);
}

inline TDisk* entryDisk(const QComboBox* combo, int index) {
    return reinterpret_cast<TDisk*>(combo->itemData(index).value<quintptr>());
}

inline int indexOfItemObject(const QComboBox* combo, const TDisk* disk) {
    for (int i = 0; i < combo->count(); ++i) {
        if (entryDisk(combo, i) == disk) {
            return i;
        }
    }
    return -1;
}

inline int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline constexpr int64_t kRowsRefreshMs = 250;

}  // namespace raidform

}  // namespace kv

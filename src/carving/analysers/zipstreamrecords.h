// The records of a ZIP archive, as both the archive's walk and its reading
// from the end of a file's runs meet them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace kv {

inline constexpr std::string_view kLocalSignature{"PK\x03\x04", 4};
inline constexpr std::string_view kCentralSignature{"PK\x01\x02", 4};
inline constexpr std::string_view kEndSignature{"PK\x05\x06", 4};
inline constexpr std::string_view kDescriptorSignature{"PK\x07\x08", 4};
inline constexpr std::string_view kZip64EndSignature{"PK\x06\x06", 4};
inline constexpr std::string_view kZip64LocatorSignature{"PK\x06\x07", 4};

inline constexpr int32_t kLocalHeaderSize = 30;
inline constexpr int32_t kCentralHeaderSize = 46;
inline constexpr int32_t kEndRecordSize = 22;
inline constexpr int64_t kLongestComment = 65535;
// The ZIP64 end record's fixed part up to its directory's offset, and its
// locator. The record's size field counts what follows its first 12 bytes.
inline constexpr int32_t kZip64EndSize = 56;
inline constexpr int64_t kZip64EndLead = 12;
inline constexpr int32_t kZip64LocatorSize = 20;
// A 32-bit field that says its value is in the ZIP64 extra field.
inline constexpr uint32_t kInZip64Extra = 0xFFFFFFFFu;
// A data descriptor without its optional signature.
inline constexpr int64_t kDataDescriptorSize = 12;
// The compression method whose stream marks its own end.
inline constexpr uint16_t kDeflated = 8;
// A fragment of a file, and a file, end on a sector boundary: the smallest
// sector a medium has.
inline constexpr int64_t kZipSectorSize = 512;

inline bool startsWith(const uint8_t* bytes, std::string_view signature) {
    return std::memcmp(bytes, signature.data(), signature.size()) == 0;
}

}  // namespace kv

/*
 * Decodes and checks raw 32-byte FAT directory entries, with no state kept between calls. The
 * small tests judge one field each; checkDirCluster chains them over a buffer to tell directory
 * data from other data, and noEntryIsValid applies it entry by entry. For names, LFNEntryToText
 * yields the UTF-16 bytes of one part, which the caller joins and hands to FATLongName, while
 * FATShortEntryName goes from the 11 raw bytes through the OEM and ANSI code pages. Both end in
 * UTF-8 made valid as a file name.
 */
#include "fs/fat/fatentries.h"

#include <cstring>

#include "foundation/byteorder.h"
#include "foundation/datetimeext.h"
#include "foundation/generalutils.h"
#include "foundation/unicodestream.h"

namespace kv {

namespace {

// The characters a short name may not hold.
bool isForbiddenShortNameChar(uint8_t c) {
    switch (c) {
        case '"':
        case '*':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '\\':
        case '|':
            return true;
        default:
            return false;
    }
}

// Windows code page 1252 (what OEMToANSI gives) to UTF-8. The five positions
// the code page leaves empty become "_".
std::string ANSIToUTF8(std::string_view text) {
    static constexpr uint16_t kHigh[32] = {
        0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
    // Every character of the code page is one UTF-16 unit.
    std::string utf16;
    utf16.reserve(text.size() * 2);
    for (const char ch : text) {
        const auto c = static_cast<uint8_t>(ch);
        uint16_t unit = c;
        if (c >= 0x80 && c < 0xA0) {
            // Only bytes 0x80 to 0x9F differ from their Unicode numbers: 0x80 becomes 0x20AC,
            // while 0x81 has a 0 in the table and becomes "_".
            unit = kHigh[c - 0x80] != 0 ? kHigh[c - 0x80] : uint16_t{'_'};
        }
        // The low byte goes first, the same order as in long-name entries, as UTF16StringToUTF8
        // serves both.
        utf16 += static_cast<char>(unit & 0xFF);
        utf16 += static_cast<char>(unit >> 8);
    }
    return UTF16StringToUTF8(utf16);
}

// The 13 UTF-16 units of a long-name entry, in order.
std::array<uint16_t, 13> lfnUnits(const uint8_t* entry) {
    // The units lie in three runs of 5, 6 and 2, because the bytes between them hold the
    // attribute, checksum and cluster fields that a short entry has at the same place.
    std::array<uint16_t, 13> units{};
    for (int i = 0; i < 5; ++i) {
        units[i] = GetLE16(entry + 1 + 2 * i);
    }
    for (int i = 0; i < 6; ++i) {
        units[5 + i] = GetLE16(entry + 14 + 2 * i);
    }
    for (int i = 0; i < 2; ++i) {
        units[11 + i] = GetLE16(entry + 28 + 2 * i);
    }
    return units;
}

}  // namespace

// ---- Directory entries ----------------------------------------------------------------

bool hasNoReservedAttributes(const uint8_t* entry) {
    return (entry[11] & faFATReserved) == 0;
}

bool isLFNEntry(const uint8_t* entry) {
    // A long-name entry also has the volume label bit set, so callers must make this test before
    // they take that bit for a label.
    return (entry[11] & 0x0F) == faFATLongName;
}

bool isDeletedEntry(const uint8_t* entry) {
    return entry[0] == 0xE5;
}

// Expects the raw 11 bytes, padded with blanks. The value in blanks is the full count only when
// the result is true; a refused name leaves it at what was counted so far.
bool isValidShortName(const uint8_t* entry, uint32_t& blanks) {
    blanks = 0;
    if (entry[0] == '.') {
        // Only "." and ".." may begin with a dot, and blanks must fill the rest: 10 of them after
        // one dot, 9 after two.
        const int dots = entry[1] == '.' ? 2 : 1;
        for (int i = dots; i < 11; ++i) {
            if (entry[i] != ' ') {
                return false;
            }
        }
        blanks = static_cast<uint32_t>(11 - dots);
        return true;
    }
    if (entry[0] == ' ') {
        return false;
    }
    bool inBlanks = false;
    for (int i = 0; i < 11; ++i) {
        if (i == 8) {
            inBlanks = false;  // the extension is a part of its own
        }
        const uint8_t c = entry[i];
        if (c == ' ') {
            inBlanks = true;
            ++blanks;
            continue;
        }
        // Blanks may only pad the end of the base or of the extension, so "AB C" is refused.
        if (inBlanks) {
            return false;
        }
        // At the first place 0xE5 marks a deleted entry and 0x05 stands for a real 0xE5 character.
        // Without this exception 0x05 would fail as a control character.
        if (i == 0 && (c == 0xE5 || c == 0x05)) {
            continue;
        }
        if (c < 0x20 || isForbiddenShortNameChar(c)) {
            return false;
        }
    }
    return true;
}

// Returns 0 or the code of the first fault met, each field having its own base: 1 and 4 for the
// modified time and date, 7 and 10 for the created ones, 12 for the last access date. A modified
// time of 0xC000 has hour 24 and gives 3. A word of 0 means not set and passes.
uint32_t checkEntryDateTime(const uint8_t* entry) {
    auto timeFault = [](uint16_t time, uint32_t base) -> uint32_t {
        if (time == 0) {
            return 0;
        }
        // Seconds are stored in steps of two, so 29 is second 58 and the highest allowed.
        if ((time & 0x1F) > 29) {
            return base;
        }
        if (((time >> 5) & 0x3F) > 59) {
            return base + 1;
        }
        if ((time >> 11) > 23) {
            return base + 2;
        }
        return 0;
    };
    auto dateFault = [](uint16_t date, uint32_t base) -> uint32_t {
        if (date == 0) {
            return 0;
        }
        // Five bits cannot exceed 31, so only day 0 needs a test; the length of the month is not
        // checked.
        if ((date & 0x1F) == 0) {
            return base;
        }
        const uint16_t month = (date >> 5) & 0x0F;
        if (month == 0 || month > 12) {
            return base + 1;
        }
        return 0;
    };
    if (const uint32_t f = timeFault(GetLE16(entry + 22), 1)) {
        return f;
    }
    if (const uint32_t f = dateFault(GetLE16(entry + 24), 4)) {
        return f;
    }
    if (const uint32_t f = timeFault(GetLE16(entry + 14), 7)) {
        return f;
    }
    if (const uint32_t f = dateFault(GetLE16(entry + 16), 10)) {
        return f;
    }
    return dateFault(GetLE16(entry + 18), 12);
}

uint32_t entryFirstCluster(const uint8_t* entry) {
    // The two halves lie apart in the entry: a high word of 1 and a low word of 5 give 65541.
    return (static_cast<uint32_t>(GetLE16(entry + 20)) << 16) | GetLE16(entry + 26);
}

bool isClusterInRange(const uint8_t* entry, int64_t maxCluster) {
    // maxCluster is one past the last cluster, and 0 means unknown and refuses everything. Cluster
    // 0 passes, as empty files have it.
    return maxCluster != 0 && static_cast<int64_t>(entryFirstCluster(entry)) < maxCluster;
}

bool isValidLFNEntry(const uint8_t* entry) {
    const std::array<uint16_t, 13> units = lfnUnits(entry);
    size_t n = 0;
    // Only units before the first 0 are judged; the padding after it is not part of the name.
    while (n < units.size() && units[n] != 0) {
        ++n;
    }
    for (size_t i = 0; i < n; ++i) {
        const uint16_t u = units[i];
        if (u == '?') {
            return false;
        }
        if (u >= 0xD800 && u <= 0xDBFF) {
            // A high surrogate needs its low half next, unless the pair is
            // split between this entry and the next part of the name.
            if (i + 1 < n) {
                if (units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) {
                    return false;
                }
                ++i;
            } else if (n < units.size()) {
                return false;
            }
        } else if (u >= 0xDC00 && u <= 0xDFFF && i != 0) {
            return false;
        }
    }
    return true;
}

std::string ShortNameToText(const uint8_t* name11, bool withDot) {
    std::string text;
    for (int i = 0; i < 11; ++i) {
        const uint8_t c = name11[i];
        // Skipping blanks before the dot is considered means that a name with an empty extension
        // gets no dot.
        if (c == ' ' || c == 0) {
            continue;
        }
        if (i == 8 && withDot) {
            text += '.';
        }
        text += c < 0x20 ? '_' : static_cast<char>(c);
    }
    if (!text.empty() &&
        (static_cast<uint8_t>(text[0]) == 0xE5 || static_cast<uint8_t>(text[0]) == 0x05)) {
        text[0] = '_';
    }
    return text;
}

std::string LFNEntryToText(const uint8_t* entry) {
    std::string text;
    bool ended = false;
    auto group = [&](int offset, int count) {
        for (int i = 0; i < count && !ended; ++i) {
            const uint16_t u = GetLE16(entry + offset + 2 * i);
            // This unit is padding; leaving one run is enough, as the runs after it hold padding
            // too.
            if (u == 0xFFFF) {
                return;
            }
            text += static_cast<char>(u & 0xFF);
            text += static_cast<char>(u >> 8);
            // The name ends at its first 0 character; the unit stays in the
            // text, so that the parts gathered after this one are cut off too.
            ended = u == 0x0000;
        }
    };
    group(1, 5);
    group(14, 6);
    group(28, 2);
    return text;
}

uint8_t LFNChecksum(const uint8_t* name11) {
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i) {
        // The sum is rotated right by one bit and the next byte added, modulo 256: after "A" it is
        // 0x41, which rotates to 0xA0, and adding "B" gives 0xE2. It needs the raw name bytes,
        // before any change of case or code page.
        sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
    }
    return sum;
}

std::string FATShortEntryName(const uint8_t* entry, bool* madeValid) {
    const bool label = (entry[11] & faFATVolume) != 0;
    std::array<uint8_t, 11> name{};
    std::memcpy(name.data(), entry, name.size());
    if (!label) {
        // Only the letters A to Z: the flags say nothing of which code page
        // letters the writer would have lowered, and the systems that set
        // them only do so for names that need no other change.
        auto lower = [&name](size_t from, size_t to) {
            for (size_t i = from; i < to; ++i) {
                if (name[i] >= 'A' && name[i] <= 'Z') {
                    name[i] = static_cast<uint8_t>(name[i] - 'A' + 'a');
                }
            }
        };
        // The case flags are applied while base and extension still lie at fixed places, before
        // blanks are dropped: "README  TXT" with only the base flag becomes "readme.TXT".
        if (entry[12] & FATLowerCaseBase) {
            lower(0, 8);
        }
        if (entry[12] & FATLowerCaseExtension) {
            lower(8, 11);
        }
    }
    return FATNameFromOEM(ShortNameToText(name.data(), !label), madeValid);
}

namespace {

std::string validName(const std::string& text, bool* madeValid) {
    std::string valid = MakeValidFileName(text);
    if (madeValid != nullptr) {
        *madeValid = valid != text;
    }
    return valid;
}

}  // namespace

std::string FATNameFromOEM(const std::string& oemText, bool* madeValid) {
    return validName(ANSIToUTF8(OEMToANSI(oemText)), madeValid);
}

std::string FATLongName(std::string_view utf16, bool* madeValid) {
    size_t end = 0;
    // Both bytes of a unit must be 0 to end the name, since a plain letter such as "A" has one
    // zero byte itself.
    while (end + 1 < utf16.size() && (utf16[end] != 0 || utf16[end + 1] != 0)) {
        end += 2;
    }
    // An empty result means there is no long name; madeValid is then left untouched, and the
    // caller keeps the short name.
    if (end == 0) {
        return std::string();
    }
    return validName(UTF16StringToUTF8(utf16.substr(0, end)), madeValid);
}

uint32_t FATDateTimeToUnix(uint16_t date, uint16_t time) {
    // A date word 0 is no date at all, not the day before 1980-01-01.
    return date == 0 ? 0 : DosLocalDateTimeToUnix(date, time);
}

namespace {

bool isDotEntry(const uint8_t* entry, int dots) {
    if ((entry[11] & faFATDirectory) == 0 || isLFNEntry(entry)) {
        return false;
    }
    for (int i = 0; i < 11; ++i) {
        const uint8_t expected = i < dots ? '.' : ' ';
        if (entry[i] != expected) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Reads two whole entries, so the buffer must hold at least 64 bytes.
bool isDotDirStart(const uint8_t* buffer) {
    return isDotEntry(buffer, 1) && isDotEntry(buffer + FATDirEntrySize, 2);
}

// On false both outputs keep the values they had.
bool getDotEntryClusters(const uint8_t* buffer, uint32_t& dotCluster, uint32_t& dotDotCluster) {
    if (!isDotDirStart(buffer)) {
        return false;
    }
    dotCluster = entryFirstCluster(buffer);
    dotDotCluster = entryFirstCluster(buffer + FATDirEntrySize);
    return true;
}

// Returns 0 when the entries up to the end entry pass, 7 when there are none to judge, else the
// first fault with the entry's index above the low byte: a bad date at entry 3 gives 4 + 3 * 256 =
// 772.
uint32_t checkDirCluster(const uint8_t* buffer, uint32_t size, int64_t maxCluster) {
    const uint32_t count = size / FATDirEntrySize;
    // The leading dot pair is neither checked nor counted, so a directory holding nothing else
    // gives 7.
    uint32_t i = (count >= 2 && isDotDirStart(buffer)) ? 2 : 0;
    uint32_t examined = 0;
    for (; i < count; ++i) {
        const uint8_t* e = buffer + static_cast<size_t>(i) * FATDirEntrySize;
        if (e[0] == 0) {
            break;
        }
        ++examined;
        uint32_t code = 0;
        uint32_t blanks = 0;
        if (isLFNEntry(e)) {
            if (GetLE16(e + 26) != 0) {
                code = 1;
            } else if (!isValidLFNEntry(e)) {
                code = 2;
            }
        } else if (!isValidShortName(e, blanks)) {
            code = 3;
        } else if (checkEntryDateTime(e) != 0) {
            code = 4;
        } else if (!isClusterInRange(e, maxCluster)) {
            code = 5;
        }
        if (code == 0 && !hasNoReservedAttributes(e)) {
            code = 6;
        }
        if (code != 0) {
            return code | (i << 8);
        }
    }
    return examined == 0 ? 7 : 0;
}

// One acceptable entry is enough for false, and so is a buffer that begins with an end entry,
// since nothing in it was found bad. Each entry is passed to checkDirCluster alone, so the dot
// pair gets no special treatment here.
bool noEntryIsValid(const uint8_t* buffer, uint32_t size, int64_t maxCluster) {
    uint32_t examined = 0;
    for (uint32_t at = 0; at + FATDirEntrySize <= size; at += FATDirEntrySize) {
        const uint8_t* e = buffer + at;
        if (e[0] == 0) {
            break;
        }
        ++examined;
        // A volume label may hold blanks between its words.
        const bool label = !isLFNEntry(e) && (e[11] & faFATVolume) != 0;
        if ((label && hasNoReservedAttributes(e)) ||
            (checkDirCluster(e, FATDirEntrySize, maxCluster) & 0xFF) == 0) {
            return false;
        }
    }
    return examined > 0;
}

// For media byte 0xF8 the first three bytes must be F8 FF FF. Byte 3 is not tested, as it holds
// the flag bits on FAT16 and reserved bits on FAT32, where entry 1 starts at byte 4.
bool fatHeadLooksRight(const uint8_t* head8, uint8_t media, bool fat32) {
    // Entry 0 is the media byte with every other bit set; entry 1 an end
    // mark (its top bits may hold the volume's dirty and error flags).
    return head8[0] == media && head8[1] == 0xFF && head8[2] == 0xFF &&
           (!fat32 || head8[4] == 0xFF);
}

}  // namespace kv

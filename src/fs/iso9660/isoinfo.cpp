/*
 * Appends a volume's descriptor fields to a list of key and text rows, reading them at fixed byte
 * offsets. Numbers go out in decimal, text fields as UTF-8, and dates pass through
 * ISOVolumeDateToUnix before they become text. Rows already in the list stay, and the new ones
 * follow in the order of the calls.
 */
#include "fs/iso9660/isoinfo.h"

#include "foundation/byteorder.h"
#include "foundation/datetimeext.h"
#include "fs/iso9660/isodates.h"
#include "fs/iso9660/isovolume.h"

namespace kv {

namespace {

// The stored characters of a whole field, trailing blanks included. The
// descriptor's character sets are single bytes; bytes above 127 are read as
// Latin-1 so that the text is valid UTF-8.
std::string fieldText(const uint8_t* d, size_t from, size_t length) {
    std::string text;
    text.reserve(length);
    for (size_t i = from; i < from + length; ++i) {
        const uint8_t c = d[i];
        // A byte from 0x80 up becomes two UTF-8 bytes: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29
        // = 0xA9. The text can therefore be longer than the length reserved.
        if (c < 0x80) {
            text += static_cast<char>(c);
        } else {
            text += static_cast<char>(0xC0 | (c >> 6));
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return text;
}

std::string dateText(const uint8_t* d, size_t from) {
    // Digits that make no date arrive here as 0, so UnixTimeToText decides how a missing date
    // looks.
    return UnixTimeToText(ISOVolumeDateToUnix(d + from));
}

}  // namespace

void AddISOVolumeInfo(const TISOVolume& volume,
                      std::vector<std::pair<std::string, std::string>>& rows) {
    // The pointer leads into the volume's own descriptor, which has to hold at least 1042 bytes:
    // the furthest field read is 8 bytes at 1034.
    const uint8_t* d = volume.getDescriptor().data();
    auto number = [&rows](const char* key, uint64_t value) {
        rows.emplace_back(key, std::to_string(value));
    };
    auto text = [&rows, d](const char* key, size_t from, size_t length) {
        rows.emplace_back(key, fieldText(d, from, length));
    };
    // Fields stored in both byte orders are read from their little-endian half.
    number("diskinfo_ISOVD_typ", d[0]);
    text("diskinfo_ISOstd_id", 1, 5);
    number("diskinfo_ISOvd_vers", d[6]);
    text("diskinfo_ISOsys_id", 8, 32);
    text("diskinfo_ISOvol_id", 40, 32);
    number("diskinfo_ISOvol_spc_size", GetLE32(d + 80));
    number("diskinfo_ISOvol_set_size", GetLE16(d + 120));
    number("diskinfo_ISOvol_seq_nr", GetLE16(d + 124));
    number("diskinfo_ISOlog_blc_size", GetLE16(d + 128));
    number("diskinfo_ISOpth_tb_size", GetLE32(d + 132));
    number("diskinfo_ISOtyp_path_tb", GetLE32(d + 140));
    number("diskinfo_ISOopt_path_tb", GetLE32(d + 144));
    text("diskinfo_ISOvol_set_id", 190, 128);
    text("diskinfo_ISOpubl_id", 318, 128);
    text("diskinfo_ISOdata_prep_id", 446, 128);
    text("diskinfo_ISOappl_id", 574, 128);
    text("diskinfo_ISOc_file_id", 702, 37);
    text("diskinfo_ISOabstr_file_id", 739, 37);
    text("diskinfo_ISObibl_file_id", 776, 37);
    // Each date field takes 17 bytes, 16 digits and the offset byte, so the four start at 813,
    // 830, 847 and 864 and end just before the version byte at 881.
    rows.emplace_back("diskinfo_ISOvol_creat_datime", dateText(d, 813));
    rows.emplace_back("diskinfo_ISOvol_mod_datime", dateText(d, 830));
    rows.emplace_back("diskinfo_ISOvol_expi_datime", dateText(d, 847));
    rows.emplace_back("diskinfo_ISOvol_eff_datime", dateText(d, 864));
    number("diskinfo_ISOfile_struct_ver", d[881]);
    text("diskinfo_ISOxa_sign", 1024, 8);
    number("diskinfo_ISOxa_flags", GetLE16(d + 1032));
    text("diskinfo_ISOstartup_dir", 1034, 8);
}

}  // namespace kv

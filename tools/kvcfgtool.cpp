// kvcfgtool: seals the default configuration at build time.
//
//   kvcfgtool seal <plain source> <sealed output>
//
// Reads the plain INI source, stores the content checksum in
// [validation] OEMEditChecksum (computed with the entry at 0, as the program
// checks it) and writes the result scrambled with the built-in key. The
// sealed file is read back and checked before the tool reports success, so a
// build never ships a default file that the program would reject.
#include <cstdio>
#include <string>
#include <string_view>

#include "foundation/encryptedinifile.h"
#include "foundation/unicodestream.h"

namespace {

int fail(const std::string& message) {
    std::fprintf(stderr, "kvcfgtool: %s\n", message.c_str());
    return 1;
}

std::string joinLines(const kv::TMemIniFile& ini) {
    std::string text;
    for (const std::string& line : ini.GetLines()) {
        text += line;
        text += '\n';
    }
    return text;
}

bool checksumMatches(const kv::TEncryptedIniFile& sealed, std::string_view expectedText) {
    kv::TEncryptedIniFile copy("", kv::fmOpenRead, 0, false);
    copy.SetText(joinLines(sealed));
    const int64_t stored = copy.ReadInt64("validation", "OEMEditChecksum", -1);
    copy.WriteInt64("validation", "OEMEditChecksum", 0);
    uint16_t sum = 0;
    return stored == copy.ContentChecksum(sum) && joinLines(sealed) == expectedText;
}

int seal(const std::string& input, const std::string& output) {
    if (!kv::FileExistsUNC(input)) {
        return fail("cannot find " + input);
    }
    kv::TEncryptedIniFile source(input, kv::fmOpenRead, 0, false);
    if (source.FileName().empty()) {
        return fail("cannot read " + input);
    }
    source.WriteInt64("validation", "OEMEditChecksum", 0);
    uint16_t sum = 0;
    const int32_t checksum = source.ContentChecksum(sum);
    source.WriteInt64("validation", "OEMEditChecksum", checksum);
    const std::string text = joinLines(source);

    {
        kv::TEncryptedIniFile target(output, kv::fmCreate, 0, true);
        if (target.FileName().empty()) {
            return fail("cannot create " + output);
        }
        target.SetText(text);
        target.UpdateFile();
    }
    kv::TEncryptedIniFile check(output, kv::fmOpenRead, 0, true);
    if (check.FileName().empty() || !checksumMatches(check, text)) {
        return fail("the sealed file " + output + " does not read back as sealed");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "seal") {
        return seal(argv[2], argv[3]);
    }
    return fail("usage: kvcfgtool seal <plain source> <sealed output>");
}

// Settings files. TMemIniFile holds a whole INI text in memory: sections of
// "key=value" entries and ";" comment lines, names compared without regard to
// case, values kept exactly as written (quotes included). TEncryptedIniFile
// adds its backing file, read and written either as plain text or through the
// scrambling stream of encryptedfilestream, a read-only switch, 64-bit number
// entries and the content checksum with which the configuration recognises an
// edited default file.
//
// Reading rules the INI text follows (the same for settings and language
// files): lines end in CR LF, LF or CR; blanks around a line, a key and a
// value are dropped; empty lines are dropped; a line that begins with ";" is a
// comment and stays where it is; "[name]" opens a section, and a section named
// twice continues the first one; any other line of a section is an entry when
// it holds "=" and a non-empty key, and is dropped otherwise, as are entries
// before the first section. Two entries with the same key are both kept; the
// first one is read and written.
//
// Written form (also what the checksum covers): each section's header, its
// entries and comments in order, one empty line between sections, lines ended
// by LF and no empty line after the last section. Comments before the first
// section are written first, without a header.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/unicodestream.h"

namespace kv {

// Reads a signed 64-bit number written in decimal, or in hexadecimal after
// "$" (either after an optional sign). False when the text is empty, holds
// anything else or does not fit.
bool TryStrToInt64(std::string_view text, int64_t& value);

// True when both texts are equal, letters A-Z and a-z taken as the same.
bool SameText(std::string_view a, std::string_view b);

class TMemIniFile {
public:
    TMemIniFile() = default;
    // Parses the text (see the reading rules above).
    explicit TMemIniFile(std::string_view text);
    virtual ~TMemIniFile() = default;
    TMemIniFile(const TMemIniFile&) = delete;
    TMemIniFile& operator=(const TMemIniFile&) = delete;

    // Replaces the whole content by the parsed text.
    void SetText(std::string_view text);
    void Clear();
    // The content as written, line by line without line ends.
    std::vector<std::string> GetLines() const;

    std::string ReadString(std::string_view section, std::string_view key,
                           std::string_view defaultValue) const;
    // Adds the section (at the end) and the entry (at the section's end) when
    // they are missing.
    void WriteString(std::string_view section, std::string_view key, std::string_view value);
    int32_t ReadInteger(std::string_view section, std::string_view key, int32_t defaultValue) const;
    void WriteInteger(std::string_view section, std::string_view key, int32_t value);
    // A number other than 0 is true; a missing entry or one that is no number
    // gives the default.
    bool ReadBool(std::string_view section, std::string_view key, bool defaultValue) const;
    void WriteBool(std::string_view section, std::string_view key, bool value);

    bool SectionExists(std::string_view section) const;
    bool ValueExists(std::string_view section, std::string_view key) const;
    std::vector<std::string> ReadSections() const;
    // The keys of the section's entries, in order.
    std::vector<std::string> ReadSection(std::string_view section) const;
    void EraseSection(std::string_view section);
    void DeleteKey(std::string_view section, std::string_view key);

    // Writes the memory copy to the backing file; the plain in-memory INI has
    // none, so this does nothing.
    virtual void UpdateFile() {}

private:
    struct Line {
        bool comment = false;
        std::string key;  // the whole comment line for a comment
        std::string value;
    };
    struct Section {
        std::string name;
        bool headerless = false;  // the comments before the first section
        std::vector<Line> lines;
    };

    const Section* findSection(std::string_view name) const;
    Section* findSection(std::string_view name);
    static const Line* findEntry(const Section& section, std::string_view key);

    std::vector<Section> sections_;
};

// The number (from 1) of the first line of the text that is not an INI line
// this class keeps as it stands: a blank line, a ";" comment, a "[section]"
// header or a "key=value" entry inside a section, with no control character
// but tabs. 0 when every line is one: such a text is read and written back
// without losing anything but blank lines and blanks around names.
size_t FirstNonIniLine(std::string_view text);

// Hash of one line of text for the content checksum.
uint32_t ContentLineHash(std::string_view text);

class TEncryptedIniFile : public TMemIniFile {
public:
    // The mode is one of the file layer's (fmOpenRead, fmOpenReadWrite,
    // fmCreate). Loads the file through the stream that OpenStream gives. A file that
    // cannot be opened or read leaves an empty object without file name, which
    // is never written; a create mode creates (or empties) the file at once.
    TEncryptedIniFile(std::string fileName, uint16_t mode, uint8_t key, bool encrypted);
    // No file name, writable, encrypted, built-in key, read-write mode: an
    // empty object that is never saved.
    static std::unique_ptr<TEncryptedIniFile> CreateInMemory();
    // Loads a settings file that a person may have written: in the scrambled
    // form (with the key, 0 for the built-in one), or else as plain INI text.
    // The form found is kept for later saves, so a plain file stays plain and
    // readable. A file that cannot be read or is in neither form gives an
    // empty object without file name, which never overwrites it; `problem`
    // then says why, and is empty otherwise.
    static std::unique_ptr<TEncryptedIniFile> CreateEitherForm(const std::string& fileName,
                                                               uint16_t mode, uint8_t key,
                                                               std::string& problem);

    void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }
    void SetFileName(std::string fileName) { fileName_ = std::move(fileName); }
    bool ReadOnly() const { return readOnly_; }
    const std::string& FileName() const { return fileName_; }
    bool Encrypted() const { return encrypted_; }
    uint8_t Key() const { return key_; }
    uint16_t Mode() const { return mode_; }

    // The backing file opened in the stored mode: scrambled when encrypted,
    // plain otherwise; none when it cannot be opened.
    std::unique_ptr<TFileStreamUNC> OpenStream() const;

    // Saves the whole text unless read-only or without file name. The new
    // text goes to a temporary file beside the backing file, is forced to the
    // disk and then renamed over it, so a crash or a full disk never leaves a
    // half-written settings file. A failed save keeps the old file, logs an
    // ERROR line and otherwise changes nothing: reads go on from memory.
    void UpdateFile() override;

    // The entry as a number ("0x"/"0X" is taken for "$"); the default when it
    // is missing or no number.
    int64_t ReadInt64(std::string_view section, std::string_view key, int64_t defaultValue) const;
    virtual void WriteInt64(std::string_view section, std::string_view key, int64_t value);

    // Sum of the line hashes of the written form, each line followed by CR LF.
    // Being a sum, it does not change when whole lines trade places: it
    // notices edits of names, values and comments, which is what it is for.
    uint16_t ContentSum() const;
    // Returns the checksum of the content and passes the content sum out.
    int32_t ContentChecksum(uint16_t& sum) const;

private:
    // An object over a text already read from the file.
    TEncryptedIniFile(std::string fileName, uint16_t mode, uint8_t key, bool encrypted,
                      std::string_view text);

    std::unique_ptr<TFileStreamUNC> openStreamAs(const std::string& fileName, uint16_t mode) const;

    std::string fileName_;
    bool readOnly_ = false;
    bool encrypted_ = false;
    uint8_t key_ = 0;
    uint16_t mode_ = fmOpenRead;
};

}  // namespace kv

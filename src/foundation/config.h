// The program's layered configuration. Every tunable value is read by
// (section, key, default) from three INI layers, a later one overriding the
// earlier ones:
//   1. the default configuration shipped among the resources: scrambled,
//      read-only, guarded by a content checksum (the build seals it);
//   2. the optional plain setup configuration among the resources;
//   3. the user configuration in the user's configuration folder, the only
//      layer the program writes, saved at once after every write. It is read
//      scrambled or, when a person wrote it, as plain INI text, and saved in
//      the form it was read in (a new file scrambled).
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/encryptedinifile.h"

namespace kv {

// A setting's value as the configuration hands it out: always held as text,
// converted by the caller. A Boolean is held as "True" or "False", a number
// as its decimal text.
class TConfigValue {
public:
    TConfigValue(const char* text) : text_(text ? text : "") {}
    TConfigValue(std::string text) : text_(std::move(text)) {}
    TConfigValue(std::string_view text) : text_(text) {}
    TConfigValue(bool value) : text_(value ? "True" : "False") {}
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>) TConfigValue(T value)
        : text_(std::to_string(value)) {}

    const std::string& asString() const { return text_; }
    // "true" or "false" in any case, or a number (other than 0 is true);
    // anything else raises EConvertError.
    bool asBool() const;
    // Decimal, or hexadecimal after "$" or "0x"; anything else raises
    // EConvertError.
    int64_t asInt64() const;

private:
    std::string text_;
};

// Where the layers come from. The program's configuration finds them among
// its resources and data folders (TConfig()); tests name their own files.
struct TConfigFiles {
    std::string defaultFileName;  // empty: there is no default file
    std::string setupFileName;    // empty: there is no setup file
    // The user file's name; asked only when a user file is to be used, after
    // the data-folder templates were read from the first two layers.
    std::function<std::string()> userFileName;
    bool skipChecksum = false;  // "-nocrcvalidation"
    // The shipped defaults' text, built into the program: the default layer
    // when there is no default file ("" leaves that layer empty).
    std::string builtInDefaults;
};

// The text of the shipped defaults that the program carries within itself;
// ProgramConfigFiles hands it on. Set once, before the configuration is made.
void SetBuiltInDefaultConfig(std::string text);

// The files of the running program: the default "<executable>.ini" and
// "setup.ini" among the resources, the user file "<executable>.ini" in the
// user configuration folder, and "-nocrcvalidation" from the command line.
TConfigFiles ProgramConfigFiles();

class TConfig {
public:
    // Builds the layers from the program's own files.
    TConfig();
    explicit TConfig(const TConfigFiles& files);
    ~TConfig();
    TConfig(const TConfig&) = delete;
    TConfig& operator=(const TConfig&) = delete;

    // The entry of the last layer that has it (an entry that is present
    // overrides, even when empty), else the default. A value that is "true"
    // or "false" in any mix of case comes back in lower case; other texts,
    // such as paths, keep their letters.
    TConfigValue getValue(std::string_view section, std::string_view key,
                          const TConfigValue& defaultValue) const;
    // Writes to the user layer and saves it at once; nothing without one.
    void setValue(std::string_view section, std::string_view key, const TConfigValue& value);
    // The entry as a number from each layer in turn; a layer whose entry is
    // missing or no number keeps the value of the layers before it.
    int64_t getInt64(std::string_view section, std::string_view key, int64_t defaultValue) const;
    void setInt64(std::string_view section, std::string_view key, int64_t value);

    // True when the default file's checksum entry matches its content.
    bool checkDefaultConfigCRC();

    // Set when the default file failed its checksum; the main window ends the
    // program when it finds it set.
    bool crcError() const { return crcError_; }
    bool diskWriteEnabled() const { return diskWriteEnabled_; }
    const std::string& defaultFileName() const { return defaultFileName_; }
    const std::string& setupFileName() const { return setupFileName_; }
    const std::string& userFileName() const { return userFileName_; }
    bool hasSetupLayer() const { return setupLayer_ != nullptr; }
    bool hasUserLayer() const { return userLayer_ != nullptr; }
    // No default file was found: its layer holds the built-in defaults.
    bool usesBuiltInDefaults() const { return usesBuiltInDefaults_; }
    // Why the user file that exists is not used (it cannot be read, or is
    // neither scrambled nor INI text); empty when it is used or missing.
    const std::string& userFileProblem() const { return userFileProblem_; }

private:
    void build(const TConfigFiles& files);
    void readUserFile();

    std::unique_ptr<TEncryptedIniFile> defaultLayer_;
    std::unique_ptr<TEncryptedIniFile> setupLayer_;
    std::unique_ptr<TEncryptedIniFile> userLayer_;
    std::string defaultFileName_;
    std::string setupFileName_;
    std::string userFileName_;
    std::string userFileProblem_;
    bool diskWriteEnabled_ = true;
    bool crcError_ = false;
    bool usesBuiltInDefaults_ = false;
};

// The program's one configuration; none before InitConfig and after FreeConfig.
extern std::unique_ptr<TConfig> globalConfig;

// Creates globalConfig from the program's files. The start-up calls it after
// the OS variables are computed and before anything reads a setting.
void InitConfig();
void FreeConfig();

}  // namespace kv

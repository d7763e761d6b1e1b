#include "foundation/config.h"

#include <string>
#include <utility>

#include "foundation/cmdline.h"
#include "foundation/environment.h"
#include "foundation/exceptions.h"
#include "foundation/logging.h"
#include "foundation/unicodestream.h"

namespace kv {

std::unique_ptr<TConfig> globalConfig;

namespace {

template <typename... A>
void logLine(TLogLevel level, std::string_view format, const A&... args) {
    globalLogger().LogFmt(level, format, args...);
}

// A switch that holds no Boolean keeps its default rather than stopping the
// start-up.
bool switchValue(const TConfig& config, std::string_view key) {
    try {
        return config.getValue("main", key, true).asBool();
    } catch (const EConvertError&) {
        return true;
    }
}

// Every data folder's template may be moved by the default and the setup
// layer. The Windows twin is read and kept like the others; nothing on this
// platform expands it.
void applyDataFolderTemplates(const TConfig& config) {
    auto& templates = DataWritePathTemplates();
    for (int i = 0; i < kDataWritePathTypeCount; ++i) {
        const auto kind = static_cast<TDataWritePathType>(i);
        templates[i].windows =
            config.getValue("main", DataWritePathWinKey(kind), templates[i].windows).asString();
        templates[i].native =
            config.getValue("main", DataWritePathKey(kind), templates[i].native).asString();
    }
}

std::string& builtInDefaultConfig() {
    static std::string text;
    return text;
}

}  // namespace

void SetBuiltInDefaultConfig(std::string text) {
    builtInDefaultConfig() = std::move(text);
}

TConfigFiles ProgramConfigFiles() {
    if (GlobalOSVars().exeDir.empty()) {
        InitGlobalOSVars(false);
    }
    TConfigFiles files;
    files.skipChecksum = ParamExists("-nocrcvalidation");
    files.defaultFileName = GetResourceFilePath(GlobalOSVars().binaryNameOnly, "ini", "");
    files.setupFileName = GetResourceFilePath("setup", "ini", "");
    files.builtInDefaults = builtInDefaultConfig();
    files.userFileName = [] {
        return GetAllowedDataWritePath(TDataWritePathType::dwptUserConfig) +
               GlobalOSVars().binaryName + ".ini";
    };
    return files;
}

// ---- TConfigValue -----------------------------------------------------------

bool TConfigValue::asBool() const {
    if (SameText(text_, "true")) {
        return true;
    }
    if (SameText(text_, "false")) {
        return false;
    }
    int64_t n = 0;
    if (TryStrToInt64(text_, n)) {
        return n != 0;
    }
    throw EConvertError("\"" + text_ + "\" is not a valid boolean value");
}

int64_t TConfigValue::asInt64() const {
    std::string text = text_;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.replace(0, 2, "$");
    }
    int64_t n = 0;
    if (!TryStrToInt64(text, n)) {
        throw EConvertError("\"" + text_ + "\" is not a valid integer value");
    }
    return n;
}

// ---- TConfig ----------------------------------------------------------------

TConfig::TConfig() {
    build(ProgramConfigFiles());
}

TConfig::TConfig(const TConfigFiles& files) {
    build(files);
}

TConfig::~TConfig() = default;

void TConfig::build(const TConfigFiles& files) {
    // 1. Default layer.
    defaultFileName_ = files.defaultFileName;
    try {
        if (!defaultFileName_.empty() && FileExistsUNC(defaultFileName_)) {
            logLine(TLogLevel::INFO, "reading default config file: %s", defaultFileName_);
            defaultLayer_ = std::make_unique<TEncryptedIniFile>(
                defaultFileName_, fmOpenRead | fmShareDenyWrite, 0, true);
            defaultLayer_->SetReadOnly(true);
            if (!files.skipChecksum && !checkDefaultConfigCRC()) {
                logLine(TLogLevel::ERROR, "Default configuration CRC validation failed: %s",
                        defaultFileName_);
                crcError_ = true;
            }
        }
    } catch (const std::exception&) {
        defaultLayer_.reset();
    }
    if (!defaultLayer_) {
        logLine(TLogLevel::ERROR, "cannot read default config file => will use in-memory config!");
        defaultLayer_ = TEncryptedIniFile::CreateInMemory();
        // A copy of the program away from its files still names itself and
        // keeps the shipped settings, rather than showing bare keys.
        if (!files.builtInDefaults.empty()) {
            logLine(TLogLevel::INFO, "using the built-in default config");
            defaultLayer_->SetText(files.builtInDefaults);
            defaultLayer_->SetReadOnly(true);
            usesBuiltInDefaults_ = true;
        }
    }

    // 2. Setup layer.
    setupFileName_ = files.setupFileName;
    try {
        if (!setupFileName_.empty() && FileExistsUNC(setupFileName_)) {
            logLine(TLogLevel::INFO, "reading setup config file: %s", setupFileName_);
            setupLayer_ = std::make_unique<TEncryptedIniFile>(
                setupFileName_, fmOpenRead | fmShareDenyWrite, 0, false);
        }
    } catch (const std::exception&) {
        setupLayer_.reset();
    }

    // 3. Data-folder templates: read before the user layer exists, so the
    // user's own file cannot move the data folders.
    applyDataFolderTemplates(*this);

    // 4. User layer.
    diskWriteEnabled_ = switchValue(*this, "enableUserCfgDiskWrite");
    try {
        if (switchValue(*this, "enableUserCfgFile")) {
            userFileName_ = files.userFileName ? files.userFileName() : std::string();
            if (!userFileName_.empty() && FileExistsUNC(userFileName_)) {
                logLine(TLogLevel::INFO, "reading user config file: %s", userFileName_);
                readUserFile();
                // Without disk write the user's settings last for the run only.
                userLayer_->SetReadOnly(!diskWriteEnabled_);
            }
        }
        if (!userLayer_) {
            if (diskWriteEnabled_) {
                logLine(TLogLevel::ERROR,
                        "cannot read user config file => will create new userconfig file %s",
                        userFileName_);
                userLayer_ = std::make_unique<TEncryptedIniFile>(userFileName_, fmCreate, 0, true);
            } else {
                logLine(TLogLevel::ERROR,
                        "disk write is disabled => will create in-memory userconfig");
                userLayer_ = TEncryptedIniFile::CreateInMemory();
            }
        }
    } catch (const std::exception& e) {
        logLine(TLogLevel::ERROR, "TConfig.create: EXCEPTION occured: %s at address: %p ", e.what(),
                static_cast<const void*>(&e));
        userLayer_.reset();
    }
}

void TConfig::readUserFile() {
    // People write this file by hand as the plain INI text the README shows;
    // the program's own saves are scrambled. A file in neither form is told
    // and left alone: its settings are not used, and nothing is written over
    // it during the run.
    userLayer_ =
        TEncryptedIniFile::CreateEitherForm(userFileName_, fmOpenReadWrite, 0, userFileProblem_);
    if (!userFileProblem_.empty()) {
        logLine(TLogLevel::WARNING, "user config file %s not used, %s; it is left as it is",
                userFileName_, userFileProblem_);
    } else {
        logLine(TLogLevel::INFO, "user config file read as %s",
                userLayer_->Encrypted() ? "scrambled" : "plain INI text");
    }
}

TConfigValue TConfig::getValue(std::string_view section, std::string_view key,
                               const TConfigValue& defaultValue) const {
    std::string value = defaultValue.asString();
    for (const TEncryptedIniFile* layer :
         {defaultLayer_.get(), setupLayer_.get(), userLayer_.get()}) {
        if (layer) {
            value = layer->ReadString(section, key, value);
        }
    }
    // Callers turn Boolean settings into Booleans from this text. Only a value
    // that is a Boolean word as a whole is rewritten: a path such as
    // ".../TrueImages" names another folder on a case-sensitive file system.
    if (SameText(value, "true")) {
        value = "true";
    } else if (SameText(value, "false")) {
        value = "false";
    }
    return TConfigValue(std::move(value));
}

void TConfig::setValue(std::string_view section, std::string_view key, const TConfigValue& value) {
    if (userLayer_) {
        userLayer_->WriteString(section, key, value.asString());
        userLayer_->UpdateFile();
    }
}

int64_t TConfig::getInt64(std::string_view section, std::string_view key,
                          int64_t defaultValue) const {
    int64_t value = defaultValue;
    for (const TEncryptedIniFile* layer :
         {defaultLayer_.get(), setupLayer_.get(), userLayer_.get()}) {
        if (layer) {
            value = layer->ReadInt64(section, key, value);
        }
    }
    return value;
}

void TConfig::setInt64(std::string_view section, std::string_view key, int64_t value) {
    if (userLayer_) {
        userLayer_->WriteInt64(section, key, value);
        userLayer_->UpdateFile();
    }
}

bool TConfig::checkDefaultConfigCRC() {
    if (!defaultLayer_) {
        return false;
    }
    TEncryptedIniFile& layer = *defaultLayer_;
    const bool wasReadOnly = layer.ReadOnly();
    layer.SetReadOnly(true);
    bool ok = false;
    try {
        const int64_t stored = layer.ReadInt64("validation", "OEMEditChecksum", 0);
        layer.WriteInt64("validation", "OEMEditChecksum", 0);
        uint16_t sum = 0;
        const int64_t computed = layer.ContentChecksum(sum);
        layer.WriteInt64("validation", "OEMEditChecksum", stored);
        ok = computed == stored;
    } catch (const std::exception&) {
        ok = false;
    }
    layer.SetReadOnly(wasReadOnly);
    return ok;
}

void InitConfig() {
    globalLogger().Log(TLogLevel::INFO, "initializing config");
    globalConfig = std::make_unique<TConfig>();
}

void FreeConfig() {
    globalLogger().Log(TLogLevel::INFO, "freeing config");
    globalConfig.reset();
}

}  // namespace kv

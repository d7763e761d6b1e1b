#include "dialogs/dialoghelpers.h"

#include <exception>

#include "foundation/config.h"

namespace kv {

std::string configText(const char* section, const char* key, const char* defaultValue) {
    return globalConfig ? globalConfig->getValue(section, key, defaultValue).asString()
                        : std::string(defaultValue);
}

bool configBool(const char* section, const char* key, bool defaultValue) {
    try {
        return globalConfig ? globalConfig->getValue(section, key, defaultValue).asBool()
                            : defaultValue;
    } catch (const std::exception&) {
        return defaultValue;
    }
}

int64_t configInt(const char* section, const char* key, int64_t defaultValue) {
    return globalConfig ? globalConfig->getInt64(section, key, defaultValue) : defaultValue;
}

}  // namespace kv

/*
 * Gives objects logging under their class name and an allocation that either succeeds or raises.
 * Constructor and destructor both trace the object's address, so the two lines can be paired in a
 * log.
 */
#include "foundation/common.h"

#include <new>

namespace kv {

TBaseObject::TBaseObject(const char* className) : className_(className) {
    // Checked here as well so that the address is not formatted when DEBUG2 is off.
    if (globalLogger().IsEnabled(TLogLevel::DEBUG2)) {
        Log(TLogLevel::DEBUG2, "Created (%s)", Format("%p", static_cast<const void*>(this)));
    }
}

TBaseObject::~TBaseObject() {
    if (globalLogger().IsEnabled(TLogLevel::DEBUG2)) {
        Log(TLogLevel::DEBUG2, "Destroyed (%s)", Format("%p", static_cast<const void*>(this)));
    }
}

std::string TBaseObject::prefixed(std::string_view format) const {
    std::string s(className_);
    s += " > ";
    s += format;
    return s;
}

void TBaseObject::LogCaught(const std::exception& e) const {
    if (!globalLogger().IsEnabled(TLogLevel::ERROR)) {
        return;
    }
    LogText(TLogLevel::ERROR, ExceptionClassName(e) + "(" + e.what() + ") caught!");
}

std::unique_ptr<uint8_t[]> TBaseObject::AllocMemLogged(int64_t size) const {
    Log(TLogLevel::DEBUG2, "Allocating memory (%d bytes)", size);
    std::unique_ptr<uint8_t[]> block;
    if (size >= 0) {
        // With nothrow a failed allocation gives null, so it shares the error path below with a
        // negative size.
        block.reset(new (std::nothrow) uint8_t[static_cast<size_t>(size)]);
    }
    if (!block) {
        Log(TLogLevel::ERROR, "Memory allocation failed (%d bytes)!", size);
        RaiseError(EOutOfMemory(Format("Memory allocation failed (%d bytes)!", size)));
    }
    return block;
}

}  // namespace kv

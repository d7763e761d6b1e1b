// TBaseObject: the root of the program's own non-visual classes. It logs with
// the object's class name as prefix, traces creation and destruction at
// DEBUG2, and raises and reports exceptions with the class name stamped in.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/exceptions.h"
#include "foundation/logging.h"

namespace kv {

class TBaseObject {
public:
    virtual ~TBaseObject();
    TBaseObject(const TBaseObject&) = delete;
    TBaseObject& operator=(const TBaseObject&) = delete;

    // The class name of the most derived class, as given to the constructor.
    const char* ClassName() const { return className_; }

    template <typename... A>
    void Log(TLogLevel level, std::string_view format, const A&... args) const {
        TLogger& logger = globalLogger();
        if (!logger.IsEnabled(level)) {
            return;
        }
        logger.LogFmt(level, prefixed(format), args...);
    }
    // The text passes the format step like any other, so a text holding a
    // directive is logged as the logger's "Badly formatted" warning.
    void LogText(TLogLevel level, std::string_view text) const { Log(level, text); }

    // Logs E as raised, puts the class name in front of its message, raises it.
    // E is thrown as the type given here, so pass the concrete exception.
    template <typename E>
    requires std::derived_from<E, Exception>
    [[noreturn]] void RaiseError(E e) const {
        if (globalLogger().IsEnabled(TLogLevel::DEBUG)) {
            LogText(TLogLevel::DEBUG, std::string(e.ClassName()) + " raised!");
        }
        e.SetMessage(std::string(className_) + " > " + e.Message());
        throw e;
    }
    // Logs a caught exception at ERROR as "<class>(<message>) caught!"; the
    // exception stays the caller's, untouched.
    void LogCaught(const std::exception& e) const;

    // An uninitialised block of the given size; a negative size or a failed
    // allocation raises EOutOfMemory.
    std::unique_ptr<uint8_t[]> AllocMemLogged(int64_t size) const;

protected:
    // Every class passes its own name up so that the creation line, written
    // before the derived part exists, already names it.
    explicit TBaseObject(const char* className);

private:
    std::string prefixed(std::string_view format) const;
    const char* className_;
};

}  // namespace kv

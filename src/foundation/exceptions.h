// The exception family of the program. Every exception carries a message that
// can be changed after construction (TBaseObject::RaiseError stamps the class
// name of the raising object into it) and reports its own class name, which
// log lines show.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace kv {

class Exception : public std::exception {
public:
    explicit Exception(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& Message() const noexcept { return message_; }
    void SetMessage(std::string message) { message_ = std::move(message); }
    virtual const char* ClassName() const noexcept { return "Exception"; }

private:
    std::string message_;
};

#define KV_DECLARE_EXCEPTION(Name, Parent)                                  \
    class Name : public Parent {                                            \
    public:                                                                 \
        using Parent::Parent;                                               \
        const char* ClassName() const noexcept override { return #Name; } \
    };

// An error after which the current operation cannot go on.
KV_DECLARE_EXCEPTION(EFatalError, Exception)
// An index outside a container's bounds.
KV_DECLARE_EXCEPTION(EBadIndex, Exception)
// An operation that is not allowed in the object's state (an abstract method, a locked list).
KV_DECLARE_EXCEPTION(EInvalidOperation, Exception)
KV_DECLARE_EXCEPTION(EHashTableError, Exception)
// A bad format directive or argument, a text that is not a number.
KV_DECLARE_EXCEPTION(EConvertError, Exception)
KV_DECLARE_EXCEPTION(EOutOfMemory, Exception)
KV_DECLARE_EXCEPTION(EStreamError, Exception)
KV_DECLARE_EXCEPTION(EFCreateError, EStreamError)
KV_DECLARE_EXCEPTION(EFOpenError, EStreamError)
KV_DECLARE_EXCEPTION(EReadError, EStreamError)
KV_DECLARE_EXCEPTION(EWriteError, EStreamError)

// An input/output error with the operating system's error code.
class EInOutError : public Exception {
public:
    EInOutError(std::string message, int code) : Exception(std::move(message)), errorCode(code) {}
    const char* ClassName() const noexcept override { return "EInOutError"; }
    int errorCode;
};

}  // namespace kv

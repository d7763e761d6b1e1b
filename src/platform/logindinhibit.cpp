/*
 * Takes a sleep and idle lock from logind and wraps it in an object whose destruction gives it
 * back. Inhibit opens a bus connection for each call, sends one request and copies the lock's
 * descriptor out of the reply; the connection and messages are freed when it returns, and the lock
 * object is what remains. Each failure goes through one local function that returns null, so
 * callers get either a held lock or nothing.
 */
#include "platform/logindinhibit.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/logging.h"

namespace kv {

namespace {

struct TBusUnref {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct TMessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
// Frees the strings a failed call may have put in the error, on each way out.
struct TBusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~TBusError() { sd_bus_error_free(&error); }
};

class TLogindInhibitor : public TSleepInhibitor {
public:
    // Takes ownership of fd, which the destructor closes.
    explicit TLogindInhibitor(int fd) : fd_(fd) {}
    ~TLogindInhibitor() override { ::close(fd_); }

private:
    int fd_;
};

std::string errorText(const TBusError& error, int r) {
    // An error reply carries its own text; otherwise r is a negative errno, so -r is the number
    // strerror expects.
    if (error.error.message != nullptr) {
        return error.error.message;
    }
    return std::strerror(-r);
}

}  // namespace

std::unique_ptr<TSleepInhibitor> TLogindInhibitorBackend::Inhibit(const std::string& who,
                                                                  const std::string& why) {
    // failureLogged_ is never reset, so a later failure stays silent even if a lock was taken in
    // between.
    auto fail = [this](const std::string& reason) -> std::unique_ptr<TSleepInhibitor> {
        if (!failureLogged_) {
            failureLogged_ = true;
            globalLogger().LogFmt(TLogLevel::INFO,
                                  "powerManagement: cannot keep the machine awake (%s)", reason);
        }
        return nullptr;
    };

    sd_bus* rawBus = nullptr;
    int r = sd_bus_open_system(&rawBus);
    std::unique_ptr<sd_bus, TBusUnref> bus(rawBus);
    if (r < 0) {
        return fail(std::string("no system bus: ") + std::strerror(-r));
    }
    sd_bus_message* rawCall = nullptr;
    r = sd_bus_message_new_method_call(bus.get(), &rawCall, "org.freedesktop.login1",
                                       "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                       "Inhibit");
    // Declared after bus, so the message is released before the connection it was made for.
    std::unique_ptr<sd_bus_message, TMessageUnref> call(rawCall);
    if (r >= 0) {
        r = sd_bus_message_append(call.get(), "ssss", "sleep:idle", who.c_str(), why.c_str(),
                                  "block");
    }
    if (r < 0) {
        return fail(std::string("cannot build the logind call: ") + std::strerror(-r));
    }
    TBusError error;
    sd_bus_message* rawReply = nullptr;
    r = sd_bus_call(bus.get(), call.get(), kCallTimeoutMicroseconds, &error.error, &rawReply);
    std::unique_ptr<sd_bus_message, TMessageUnref> reply(rawReply);
    if (r < 0) {
        return fail("logind: " + errorText(error, r));
    }
    int fd = -1;
    r = sd_bus_message_read(reply.get(), "h", &fd);
    if (r < 0) {
        return fail(std::string("logind sent no lock: ") + std::strerror(-r));
    }
    // The descriptor belongs to the reply; the lock lives on in our own copy.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) {
        return fail(std::string("cannot keep the lock: ") + std::strerror(errno));
    }
    globalLogger().Log(TLogLevel::DEBUG, "powerManagement: logind inhibitor taken");
    return std::make_unique<TLogindInhibitor>(own);
}

void registerLogindInhibitor() {
    powerManagement.setBackend(std::make_unique<TLogindInhibitorBackend>());
}

}  // namespace kv

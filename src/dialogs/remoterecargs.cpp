/*
 * Turns configured texts and the typed address into what the process calls need, and finds out
 * whether programs and a usable display are there. The functions share no state. Callers check the
 * address with IsValidRemoteAddress before BuildServerArguments puts it into the template, since
 * the building itself checks nothing.
 */
#include "dialogs/remoterecargs.h"

#include <unistd.h>

#include <QHostAddress>
#include <QStandardPaths>
#include <QString>
#include <QtGlobal>
#include <algorithm>

#include "foundation_gui/launchers.h"

namespace kv {

namespace {

// The search goes on behind the inserted text, so a value that contains the pattern is not
// replaced again and the loop ends. The pattern must not be empty.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

bool isHostName(const std::string& name) {
    if (name.empty() || name.size() > 253 || name.front() == '-' || name.front() == '.') {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '-';
    });
}

}  // namespace

bool IsValidRemoteAddress(const std::string& address) {
    QHostAddress literal;
    if (literal.setAddress(QString::fromStdString(address))) {
        // An IPv6 literal must not carry a scope or anything else beyond
        // hex digits, colons and points.
        return address.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos;
    }
    // Any text that is not a literal lands here; "-once" fails for its leading hyphen and "my
    // host" for its blank.
    return isHostName(address);
}

std::vector<std::string> BuildServerArguments(const std::string& paramsTemplate,
                                              const std::string& address, int port) {
    std::vector<std::string> arguments = SplitCommandLine(paramsTemplate);
    for (std::string& argument : arguments) {
        replaceAll(argument, "%ipaddress%", address);
        replaceAll(argument, "%port%", std::to_string(port));
    }
    return arguments;
}

std::string FillViewerPort(const std::string& command, int port) {
    std::string filled = command;
    replaceAll(filled, "%d", std::to_string(port));
    return filled;
}

std::string FindProgram(const std::string& program) {
    if (program.empty()) {
        return {};
    }
    if (program.find('/') != std::string::npos) {
        return ::access(program.c_str(), X_OK) == 0 ? program : std::string();
    }
    return QStandardPaths::findExecutable(QString::fromStdString(program)).toStdString();
}

std::string ScreenCaptureBlocker() {
    // Wayland is tested first, because such a session often sets DISPLAY as well, for its X11
    // compatibility server.
    if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
        qEnvironmentVariable("XDG_SESSION_TYPE").compare("wayland", Qt::CaseInsensitive) == 0) {
        return "remote_wayland";
    }
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        return "remote_nox11";
    }
    return {};
}

}  // namespace kv

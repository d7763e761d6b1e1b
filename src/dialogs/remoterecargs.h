// The checks and argument vectors of the remote recovery window: which
// address may be handed to the VNC server, how the configured parameter
// templates become arguments, and whether this desktop can share its screen
// at all. Addresses come from the user's typing (often on a stranger's
// say-so), so a value always ends up as exactly one argument and is never
// seen by a shell.
#pragma once

#include <string>
#include <vector>

namespace kv {

// An IPv4 or IPv6 literal, or a host name of letters, digits, points and
// hyphens (at most 253 characters, not starting with a hyphen or a point).
bool IsValidRemoteAddress(const std::string& address);

// Splits the template at blanks (quotes group) first and then replaces, in
// each argument, every "%ipaddress%" by the address and then every "%port%"
// by the port.
std::vector<std::string> BuildServerArguments(const std::string& paramsTemplate,
                                              const std::string& address, int port);

// The command with every "%d" replaced by the port (no printf-style
// formatting of a configured text).
std::string FillViewerPort(const std::string& command, int port);

// The program's path: as given when it holds a "/" and is an executable
// file, else looked up on PATH; empty when it is not found.
std::string FindProgram(const std::string& program);

// Why no VNC server can capture this desktop: a Wayland session, or no X11
// display; empty when an X11 display is there. Answers translation keys.
std::string ScreenCaptureBlocker();

}  // namespace kv

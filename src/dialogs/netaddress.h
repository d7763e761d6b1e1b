// Finding the addresses under which this machine can be reached, for the
// supporter side of the remote recovery window: the public internet address
// as public what-is-my-IP pages report it, and the host name as a local
// fall-back. Main thread only: a fetch blocks the caller while Qt's event loop
// runs inside it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kv {

// One what-is-my-IP page: its address (host and path, without a scheme;
// fetched with a plain HTTP GET) and the markers around the address in the
// page. The first provider of a table takes the whole body as the address.
struct TWanIpProvider {
    std::string address;
    std::string startMarker;
    std::string endMarker;
};

// A page is never waited for longer than the timeout (no data arriving for
// that long ends the fetch), and never more than maxBodyBytes of it are kept.
struct THttpLimits {
    int timeoutMilliseconds = 5000;
    size_t maxBodyBytes = 64 * 1024;
};

// The six providers asked by GetWANIP.
const std::vector<TWanIpProvider>& DefaultWanIpProviders();

// Removes every character with a code from 0 to 31.
void StripControlChars(std::string& text);
// The text between the first start marker and the next end marker; empty when
// either is missing or nothing lies between them.
std::string getHTMLCodeBetween(const std::string& text, const std::string& startMarker,
                               const std::string& endMarker);
// Exactly four parts separated by points, each of decimal digits only (blanks
// around a part are ignored) with a value from 0 to 255.
bool IsIPv4Address(const std::string& text);

// The body of the page (cut at the size limit), also of an error page; empty
// when no response arrived. Never raises.
std::string getHTMLPage(const std::string& address, const THttpLimits& limits = {});

// The public address from the default providers, starting at a random one;
// empty when none gave a valid address.
std::string GetWANIP();
// The same over a given table, starting at the given index.
std::string GetWANIPFrom(const std::vector<TWanIpProvider>& providers, size_t startIndex,
                         const THttpLimits& limits = {});
// The machine's host name ("127.0.0.1" when the system reports none); no
// network traffic.
std::string GetLANIP();

}  // namespace kv

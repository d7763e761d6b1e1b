// kestralvinox-grant-read: run as administrator through pkexec by
// KESTRALVINOX, opens the one block device node named read-only and hands the
// open descriptor to the program over its standard output (a socket):
//
//   pkexec /usr/libexec/kestralvinox/kestralvinox-grant-read /dev/sdb
//
// Nothing about the node changes: the read access lasts as long as the
// program keeps the descriptor. The polkit action
// org.kestralvinox.grant-read-access names this path, so the authentication
// dialog says what is asked. The exit status is 0 when the descriptor was
// handed over, 1 otherwise (pkexec keeps 126 and 127 for itself).
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "platform/readaccess.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::string problem;
    const auto request = kv::ParseReadAccessRequest(args, std::getenv("PKEXEC_UID"), problem);
    const auto seen = request ? kv::LookAtBlockDeviceNode(request->device, problem) : std::nullopt;
    if (!seen || !kv::HandOverReadAccess(*request, *seen, STDOUT_FILENO, problem)) {
        std::cerr << kv::kReadAccessHelperName << ": " << problem << "\n";
        return 1;
    }
    return 0;
}

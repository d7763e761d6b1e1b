// kestralvinox-grant-read: run as administrator through pkexec, gives the
// user who ran pkexec read access (a read-only ACL entry, never write
// access) to the one block device node named, so that KESTRALVINOX can read
// that disk:
//
//   pkexec /usr/libexec/kestralvinox/kestralvinox-grant-read /dev/sdb
//
// The polkit action org.kestralvinox.grant-read-access names this path, so
// the authentication dialog says what is asked. The exit status is setfacl's,
// or 1 when the request is refused (pkexec keeps 126 and 127 for itself).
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
    if (!request || !kv::IsBlockDeviceNode(request->device, problem)) {
        std::cerr << kv::kReadAccessHelperName << ": " << problem << "\n";
        return 1;
    }
    const std::vector<std::string> command = kv::ReadAccessAclCommand(*request);
    std::vector<char*> execArgv;
    for (const std::string& a : command) {
        execArgv.push_back(const_cast<char*>(a.c_str()));
    }
    execArgv.push_back(nullptr);
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char locale[] = "LC_ALL=C";
    char* env[] = {path, locale, nullptr};
    ::execve(command.front().c_str(), execArgv.data(), env);
    std::cerr << kv::kReadAccessHelperName << ": cannot run " << command.front() << "\n";
    return 1;
}

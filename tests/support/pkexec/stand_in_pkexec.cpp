// pkexec's stand-in for a test on a machine without polkit: installed
// setuid root, runnable by one group only, it runs the read-access helper
// built here (nothing else) as administrator, telling it in PKEXEC_UID who
// asked, as pkexec does, and notes each request in "calls" beside itself.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], KV_GRANT_READ) != 0) {
        return 127;
    }
    const std::string uid = "PKEXEC_UID=" + std::to_string(::getuid());
    const std::filesystem::path calls =
        std::filesystem::read_symlink("/proc/self/exe").parent_path() / "calls";
    if (FILE* log = std::fopen(calls.c_str(), "a")) {
        std::fprintf(log, "%s %s\n", argv[1], argv[2]);
        std::fclose(log);
    }
    if (::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) {
        return 127;
    }
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* env[] = {const_cast<char*>(uid.c_str()), path, nullptr};
    ::execve(argv[1], argv + 1, env);
    return 127;
}

// Whole-file reading and writing, and unpacking of xz-compressed fixtures.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

namespace kvtest {

// The bytes of a file in one read (fast also in an unoptimised build); empty
// when the file cannot be read.
inline std::vector<uint8_t> ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(0, std::ios::end);
    std::vector<uint8_t> bytes(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// Writes bytes to a new file.
inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// The whole content of a file as text; empty when it cannot be read.
inline std::string ReadTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes text to a new file.
inline void WriteTextFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Unpacks an xz-compressed file into destination with the xz tool, started
// with an argument vector (no shell); true on success.
inline bool RunXz(const std::string& source, const std::string& destination) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, destination.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const char* argv[] = {"xz", "-dc", source.c_str(), nullptr};
    pid_t pid = 0;
    const int rc =
        posix_spawnp(&pid, "xz", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return false;
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) {
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Copies a file as it is, its holes left holes (an image of mostly zeros
// stays small); true on success.
inline bool CopySparseFile(const std::string& from, const std::string& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return false;
    }
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    struct stat st {};
    bool ok = out >= 0 && ::fstat(in, &st) == 0;
    for (off_t at = 0; ok && at < st.st_size;) {
        off_t data = ::lseek(in, at, SEEK_DATA);
        if (data < 0) {
            ok = errno == ENXIO;  // a hole up to the end
            break;
        }
        const off_t hole = ::lseek(in, data, SEEK_HOLE);
        ok = hole > data;
        for (off_t written = data; ok && data < hole;) {
            const ssize_t n = ::copy_file_range(in, &data, out, &written,
                                                static_cast<size_t>(hole - data), 0);
            ok = n > 0;
        }
        at = hole;
    }
    ok = ok && ::ftruncate(out, st.st_size) == 0;
    ::close(in);
    return out >= 0 && ::close(out) == 0 && ok;
}

// Unpacks an xz-compressed file into destination; true on success. A
// fixture (a file of KV_FIXTURE_DIR) is unpacked once into the folder
// KV_FIXTURE_CACHE names, where ctest's runs of the test programs name one
// (the build's fixtures/, where scripts/fuzz.sh unpacks them too), and
// copied from there: the tests unpack the same images hundreds of times.
// An unpacked file older than its fixture is unpacked again.
inline bool UnpackXz(const std::string& source, const std::string& destination) {
    namespace fs = std::filesystem;
    const char* cache = std::getenv("KV_FIXTURE_CACHE");
#ifdef KV_FIXTURE_DIR
    const std::string fixtures = fs::path(KV_FIXTURE_DIR).lexically_normal().string() + "/";
#else
    const std::string fixtures;
#endif
    const std::string from = fs::path(source).lexically_normal().string();
    if (cache == nullptr || *cache == 0 || fixtures.size() < 2 || from.rfind(fixtures, 0) != 0 ||
        from.size() < fixtures.size() + 4 || from.compare(from.size() - 3, 3, ".xz") != 0) {
        return RunXz(source, destination);
    }
    const std::string relative = from.substr(fixtures.size(), from.size() - fixtures.size() - 3);
    const std::string unpacked = std::string(cache) + "/" + relative;
    struct stat packed {};
    struct stat there {};
    if (::stat(from.c_str(), &packed) != 0) {
        return false;
    }
    const bool fresh = ::stat(unpacked.c_str(), &there) == 0 &&
                       std::tie(there.st_mtim.tv_sec, there.st_mtim.tv_nsec) >=
                           std::tie(packed.st_mtim.tv_sec, packed.st_mtim.tv_nsec);
    if (!fresh) {
        // Unpacked under a name of its own, then renamed: test programs that
        // run at the same time may unpack the same fixture.
        std::error_code error;
        fs::create_directories(fs::path(unpacked).parent_path(), error);
        static std::atomic<int> parts{0};
        const std::string part =
            unpacked + ".part-" + std::to_string(::getpid()) + "-" + std::to_string(++parts);
        if (!RunXz(source, part) || ::rename(part.c_str(), unpacked.c_str()) != 0) {
            ::unlink(part.c_str());
            return RunXz(source, destination);
        }
    }
    return CopySparseFile(unpacked, destination);
}

// Runs a program with arguments; its exit code, or -1 when it could not run.
// Its output goes to outputFile.
inline int RunTool(const std::vector<std::string>& args, const std::string& outputFile) {
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status) == 127 ? -1 : WEXITSTATUS(status);
}

// RunTool, with the program's output read back into output.
inline int RunToolOutput(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& outputFile, std::string& output) {
    std::vector<std::string> args{program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    const int code = RunTool(args, outputFile);
    output = ReadTextFile(outputFile);
    return code;
}

}  // namespace kvtest

/*
 * Holds the process-wide state of the fuzz targets: one-time set-up, the trace setting and a
 * scratch folder whose path lives in a single static string. An empty path means no folder exists
 * yet; the first call that needs one makes it and registers its removal at exit. Apart from that,
 * an input is split into named views that borrow its bytes.
 */
#include "fuzzenv.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "foundation/logging.h"
#include "readers/registerall.h"

namespace kvfuzz {

namespace {

std::string& scratchPath() {
    static std::string path;
    return path;
}

// Runs at exit while the path string still exists: the string is constructed before this handler
// is registered, so it is destroyed after it.
void removeScratch() {
    std::error_code ignored;
    if (!scratchPath().empty()) {
        std::filesystem::remove_all(scratchPath(), ignored);
    }
}

}  // namespace

const char* ReadTracePath() {
    // Read once; a later change of the environment variable goes unnoticed.
    static const char* const path = std::getenv("KV_FUZZ_READ_TRACE");
    return path;
}

void Keep(uint64_t value) {
    static volatile uint64_t sink = 0;
    // Volatile accesses must be carried out, so the value added has to be computed.
    sink = sink + value;
}

void InitFuzzProcess() {
    // The initialiser of a static runs once, even when several threads arrive together, so
    // repeated calls add no second sink.
    static const bool done = [] {
        kv::globalLogger().AddSink(std::make_unique<kv::TCallbackLogSink>(
            kv::TLogLevel::DEBUG, [](kv::TLogLevel, const std::string&) {}));
        kv::RegisterAllReaders();
        return true;
    }();
    (void)done;
}

const std::string& ScratchFolder() {
    if (scratchPath().empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm"
                           : tmp != nullptr                          ? tmp
                                                                     : "/tmp";
        std::string pattern = base + "/kvfuzzXXXXXX";
        // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        scratchPath() = pattern;
        std::atexit(removeScratch);
    }
    return scratchPath();
}

void ClearScratchFolder() {
    std::error_code ignored;
    // Removes the entries but not the folder, so the stored path stays valid.
    for (const auto& entry : std::filesystem::directory_iterator(ScratchFolder(), ignored)) {
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

std::string WriteScratchFile(const std::string& name, const uint8_t* data, size_t size) {
    const std::string path = ScratchFolder() + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return out.good() ? path : std::string();
}

std::vector<std::pair<std::string, std::string_view>> SplitFiles(const uint8_t* data, size_t size,
                                                                 const std::string& firstName) {
    // Views of the input, not copies: a copy of a megabyte input (and of
    // each file in it) cost more than the files' reading.
    static constexpr std::string_view marker = "\n--kvfile ";
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::pair<std::string, std::string_view>> files;
    std::string name = firstName;
    size_t start = 0;
    while (files.size() < 8) {
        // The marker starts with a newline, which therefore belongs to neither file. With
        // firstName "a", the text "xy", a line "--kvfile b" and then "z" give a = "xy" and b =
        // "z".
        size_t next = text.find(marker, start);
        const size_t end = next == std::string_view::npos ? text.size() : next;
        files.emplace_back(name, text.substr(start, end - start));
        if (next == std::string_view::npos) {
            break;
        }
        const size_t nameStart = next + marker.size();
        const size_t lineEnd = text.find('\n', nameStart);
        const std::string_view raw = text.substr(
            nameStart, (lineEnd == std::string_view::npos ? text.size() : lineEnd) - nameStart);
        name.clear();
        for (const char c : raw) {
            // The cast matters: isalnum is undefined for negative values, which a plain char above
            // 127 can have.
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') {
                name += c;
            }
        }
        // The fallback uses the count of files so far, so an unusable second name becomes "file1".
        // Equal names are not told apart.
        if (name.empty() || name == "." || name == ".." || name.size() > 64) {
            name = "file" + std::to_string(files.size());
        }
        // A marker line that ends the input without a newline has no contents and adds no file.
        if (lineEnd == std::string_view::npos) {
            break;
        }
        start = lineEnd + 1;
    }
    return files;
}

}  // namespace kvfuzz

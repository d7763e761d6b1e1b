// The processor time of each input a target runs, for scripts/fuzz.sh's
// check of slow seeds. libFuzzer's own report of slow inputs measures wall
// time, in whole seconds, and reports an input only when it is slower than
// the last one it reported: on a busy machine every seed of half a second
// looked slow, and the check then ran every seed from the first of them on
// alone again. Linked in front of each target (the linker's --wrap sends
// libFuzzer's calls here): with KV_FUZZ_SLOW_UNITS=FOLDER and
// KV_FUZZ_SLOW_UNIT_MS=N, each input that took N ms of the process's
// processor time or more (every thread: the carving engine scans on a worker
// of its own) is written to FOLDER as cpu-<ms>-<process>-<count>.
//
// With KV_FUZZ_SKIP_INPUTS=PATH, an input that comes once that file is there
// is not run (scripts/fuzz.sh makes it when a run's time is up and its seeds
// are loaded). libFuzzer looks at its stop file only between mutation
// sequences, and a sequence runs up to five mutations of one input: on a
// target whose inputs take a second, a run went on for up to four seconds
// past its time. A skipped input adds nothing to the corpus and costs
// nothing; the fuzzer stops at its next look.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int __real_LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// The most inputs written: a fuzzer whose mutations are slow writes no more.
constexpr int kMostReports = 64;

long long processCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

struct Reporting {
    const char* folder = std::getenv("KV_FUZZ_SLOW_UNITS");
    const char* skipFile = std::getenv("KV_FUZZ_SKIP_INPUTS");
    long long thresholdMs = 0;
    int written = 0;
    Reporting() {
        const char* ms = std::getenv("KV_FUZZ_SLOW_UNIT_MS");
        thresholdMs = ms != nullptr ? std::atoll(ms) : 0;
        if (thresholdMs <= 0) {
            folder = nullptr;
        }
    }
};

Reporting& reporting() {
    static Reporting state;
    return state;
}

void writeInput(Reporting& state, long long ms, const uint8_t* data, size_t size) {
    // The process in the name: the starts of one target share the folder.
    std::string path = std::string(state.folder) + "/cpu-" + std::to_string(ms) + "-" +
                       std::to_string(getpid()) + "-" + std::to_string(state.written);
    ++state.written;
    if (FILE* out = std::fopen(path.c_str(), "wb")) {
        if (size > 0) {
            std::fwrite(data, 1, size, out);
        }
        std::fclose(out);
    }
}

bool skipping(const Reporting& state) {
    struct stat info {};
    return state.skipFile != nullptr && ::stat(state.skipFile, &info) == 0;
}

}  // namespace

extern "C" int __wrap_LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reporting& state = reporting();
    if (skipping(state)) {
        return 0;
    }
    if (state.folder == nullptr || state.written >= kMostReports) {
        return __real_LLVMFuzzerTestOneInput(data, size);
    }
    const long long before = processCpuMs();
    const int result = __real_LLVMFuzzerTestOneInput(data, size);
    const long long ms = processCpuMs() - before;
    if (ms >= state.thresholdMs) {
        writeInput(state, ms, data, size);
    }
    return result;
}

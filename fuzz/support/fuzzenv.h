// What every fuzz target shares: the process set-up (logging that formats
// every message and throws it away, the readers registered as the program
// registers them) and a private scratch folder for targets that need files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvfuzz {

// Once per process: a logger at DEBUG whose sink drops the lines (so every
// message of the readers is formatted, as in a user's log, without the cost
// of writing it), and every file-system reader and the carving analyser
// registered.
void InitFuzzProcess();

// The file the disks write the sectors they were asked for to
// (KV_FUZZ_READ_TRACE, see fuzzdisk.h); nullptr when not tracing.
const char* ReadTracePath();

// Keeps a value the optimiser would otherwise drop with the call that made it.
void Keep(uint64_t value);

// A folder of this process, made on first use (under /dev/shm when it
// exists, so the files a target writes per input stay in memory) and removed
// at exit.
const std::string& ScratchFolder();
// Empties the scratch folder.
void ClearScratchFolder();
// Writes bytes to a file of the scratch folder; the path, "" on failure.
std::string WriteScratchFile(const std::string& name, const uint8_t* data, size_t size);

// An input split into named files at lines "--kvfile NAME" (the part before
// the first such line is named firstName). Names keep only letters, digits,
// '.', '-' and '_' (never a folder), at most 64 characters and 8 files. The
// contents are views of the input's bytes.
std::vector<std::pair<std::string, std::string_view>> SplitFiles(const uint8_t* data, size_t size,
                                                                 const std::string& firstName);

}  // namespace kvfuzz

/*
 * Keeps refusal texts in one process-wide map keyed by the disk's address, with one mutex held
 * through every read and change.
 */
#include "engine/mountrefusals.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace kv {

namespace {

std::mutex refusalsLock;
std::map<const TDisk*, std::vector<std::string>> refusalsByDisk;

}  // namespace

void NoteMountRefusal(const TDisk* disk, const std::string& text) {
    const std::lock_guard<std::mutex> hold(refusalsLock);
    std::vector<std::string>& refusals = refusalsByDisk[disk];
    if (std::find(refusals.begin(), refusals.end(), text) == refusals.end()) {
        refusals.push_back(text);
    }
}

// Hands out a copy, so the caller needs no lock to read it; find, unlike operator[], adds no empty
// entry for an unknown disk.
std::vector<std::string> MountRefusals(const TDisk* disk) {
    const std::lock_guard<std::mutex> hold(refusalsLock);
    const auto it = refusalsByDisk.find(disk);
    return it != refusalsByDisk.end() ? it->second : std::vector<std::string>();
}

void ClearMountRefusals(const TDisk* disk) {
    const std::lock_guard<std::mutex> hold(refusalsLock);
    refusalsByDisk.erase(disk);
}

}  // namespace kv

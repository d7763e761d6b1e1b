// Test support for saving: a fake file or folder that records the reader
// hooks and misbehaves on request, the content it saves, a limit on the file
// size this process may write (a destination that "fills up"), and a thread
// with a worker's large stack.
#pragma once

#include <pthread.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/support_fakes.h"
#include "engine/volumes.h"
#include "support/filesizelimit.h"

namespace kvtest {

class TSaveFake : public TFakeItem {
public:
    TSaveFake(const std::string& name, kv::TVolume* volume, bool folder, int64_t size = 0)
        : TFakeItem(name, volume, folder, size) {}

    bool PreSave(const std::string& fileName) override {
        preSaves.push_back(fileName);
        return preSaveAnswer;
    }
    void PostSave(const std::string& fileName) override { postSaves.push_back(fileName); }
    void releaseLoadedData() override { ++releases; }
    int64_t getFSSize() const override { return hugeSize ? (int64_t(1) << 62) : size_; }
    int64_t readFileAt(void* buffer, int64_t count, int64_t offset) override {
        if (offset >= readLimit) {
            return 0;
        }
        count = std::min(count, readLimit - offset);
        if (onRead) {
            std::exchange(onRead, nullptr)();
        }
        const int64_t got = TFakeItem::readFileAt(buffer, count, offset);
        // A reader that claims more than it was asked for.
        return oversizedAnswer ? got * 2 + 100 : got;
    }

    bool preSaveAnswer = true;
    // A size no volume holds (2^62), until the test clears it.
    bool hugeSize = false;
    bool oversizedAnswer = false;
    // Reads at or beyond this offset give nothing.
    int64_t readLimit = INT64_MAX;
    // Called once, at the first read.
    std::function<void()> onRead;
    std::vector<std::string> preSaves;
    std::vector<std::string> postSaves;
    int releases = 0;
};

// The content a fake file of this size saves.
inline std::vector<uint8_t> Pattern(int64_t size) {
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    for (int64_t i = 0; i < size; ++i) {
        bytes[static_cast<size_t>(i)] = PatternByte(static_cast<uint64_t>(i));
    }
    return bytes;
}

inline std::vector<uint8_t> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Every entry below the folder, as paths relative to it.
inline std::set<std::string> Tree(const std::string& folder) {
    std::set<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        out.insert(std::filesystem::relative(entry.path(), folder).string());
    }
    return out;
}

// Runs the call on a thread with a stack as large as a worker's: the folder
// walks recurse once per level.
inline void RunOnLargeStack(const std::function<void()>& call) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64u << 20);
    pthread_t thread;
    auto entry = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, entry, const_cast<std::function<void()>*>(&call)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

}  // namespace kvtest

// A fake of the SG_IO pass-through for tests: devices by node path, each
// answering the ATA PASS-THROUGH(16) commands of the SMART reader from pages
// the test makes, or refusing them the way kernels, bridges and drives do.
// Every command block sent is recorded.
#pragma once

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/sgio.h"

namespace kvtest {

class TFakeScsiPassThrough : public kv::TScsiPassThrough {
public:
    struct Device {
        int openError = 0;   // errno of every open
        int ioctlError = 0;  // errno of every command
        std::array<uint8_t, 512> identify{};
        std::array<uint8_t, 512> data{};
        std::array<uint8_t, 512> thresholds{};
        // Answers in place of the pages, by ATA command (0xEC) or, for the
        // SMART command 0xB0, by its feature (0xD0, 0xD1, ...).
        std::map<uint8_t, kv::TScsiCommandResult> answers;
    };

    // An IDENTIFY DEVICE page of an ATA disk with the SMART feature set.
    static std::array<uint8_t, 512> SmartIdentify() {
        std::array<uint8_t, 512> page{};
        page[82 * 2] = 0x01;
        return page;
    }
    // CHECK CONDITION with descriptor-format sense of the given key.
    static kv::TScsiCommandResult CheckCondition(uint8_t key) {
        kv::TScsiCommandResult r;
        r.status = 0x02;
        r.sense = {0x72, key, 0x00, 0x00, 0, 0, 0, 0};
        return r;
    }

    std::map<std::string, Device> devices;
    std::vector<std::vector<uint8_t>> commands;
    std::vector<std::string> opened;
    int openCount = 0;

    int open(const std::string& path) override {
        opened.push_back(path);
        auto it = devices.find(path);
        if (it == devices.end()) {
            return -ENOENT;
        }
        if (it->second.openError != 0) {
            return -it->second.openError;
        }
        ++openCount;
        fds_[nextFd_] = path;
        return nextFd_++;
    }
    void close(int fd) override {
        if (fds_.erase(fd) > 0) {
            --openCount;
        }
    }
    kv::TScsiCommandResult execute(int fd, const uint8_t* cdb, size_t cdbLength, uint8_t* dataIn,
                                   size_t dataInLength, unsigned) override {
        commands.emplace_back(cdb, cdb + cdbLength);
        kv::TScsiCommandResult result;
        auto it = fds_.find(fd);
        if (it == fds_.end()) {
            result.error = EBADF;
            return result;
        }
        Device& d = devices[it->second];
        if (d.ioctlError != 0) {
            result.error = d.ioctlError;
            return result;
        }
        const uint8_t command = cdb[14];
        const uint8_t key = command == 0xB0 ? cdb[4] : command;
        auto answer = d.answers.find(key);
        if (answer != d.answers.end()) {
            return answer->second;
        }
        const std::array<uint8_t, 512>* page = nullptr;
        if (command == 0xEC) {
            page = &d.identify;
        } else if (key == 0xD0) {
            page = &d.data;
        } else if (key == 0xD1) {
            page = &d.thresholds;
        }
        if (page != nullptr && dataIn != nullptr) {
            std::memcpy(dataIn, page->data(), std::min(dataInLength, page->size()));
        }
        return result;
    }

    // The ATA command (or SMART feature) of every command sent, in order.
    std::vector<uint8_t> sentKeys() const {
        std::vector<uint8_t> keys;
        for (const auto& c : commands) {
            keys.push_back(c[14] == 0xB0 ? c[4] : c[14]);
        }
        return keys;
    }

private:
    std::map<int, std::string> fds_;
    int nextFd_ = 3;
};

}  // namespace kvtest

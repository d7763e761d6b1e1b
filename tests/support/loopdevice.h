// A loop device attached to a file for the life of the object, with
// losetup's options (-r: read-only, -o N: from byte N of the file); empty
// where this machine cannot attach one (no root, no loop driver).
#pragma once

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "support/files.h"
#include "support/tempdir.h"

namespace kvtest {

class TLoopDevice {
public:
    TLoopDevice(const std::string& file, const TTempDir& dir, std::vector<std::string> options = {})
        : dir_(dir) {
        std::vector<std::string> arguments = std::move(options);
        arguments.insert(arguments.end(), {"-f", "--show", file});
        std::string output;
        if (::geteuid() == 0 &&
            RunToolOutput("losetup", arguments, dir.file("losetup.out"), output) == 0) {
            device = output.substr(0, output.find('\n'));
        }
    }
    ~TLoopDevice() {
        if (!device.empty()) {
            std::string output;
            RunToolOutput("losetup", {"-d", device}, dir_.file("losetup.out"), output);
        }
    }
    TLoopDevice(const TLoopDevice&) = delete;
    TLoopDevice& operator=(const TLoopDevice&) = delete;

    std::string device;

private:
    const TTempDir& dir_;
};

}  // namespace kvtest

// Sound output on Linux through PulseAudio's simple API (PipeWire serves it
// too). Each stream is a connection of its own in the file's sample format.
#pragma once

#include <atomic>
#include <memory>

#include "foundation/soundplayer.h"

namespace kv {

class TPulseSoundBackend : public TSoundOutputBackend {
public:
    // Without a sound server: nil, and one log line for the first such
    // failure of this backend.
    std::unique_ptr<TSoundOutput> Open(const TSoundFormat& format) override;

private:
    std::atomic<bool> failureLogged_{false};
};

// Makes PulseAudio the output of the completion sound.
void registerPulseSound();

}  // namespace kv

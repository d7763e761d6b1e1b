/*
 * Plays sound through PulseAudio's blocking simple API. Open translates the sound's format into a
 * sample specification, connects, and returns an output that owns the stream and frees it when
 * destroyed; Write passes the bytes on unchanged. Failure to open yields null.
 */
#include "platform/pulsesound.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include "foundation/logging.h"

namespace kv {

namespace {

class TPulseOutput : public TSoundOutput {
public:
    explicit TPulseOutput(pa_simple* stream) : stream_(stream) {}
    ~TPulseOutput() override { pa_simple_free(stream_); }

    bool Write(const void* data, size_t size) override {
        int error = 0;
        // The error code is dropped; the caller just learns that the write failed.
        return pa_simple_write(stream_, data, size, &error) >= 0;
    }

private:
    pa_simple* stream_;
};

pa_sample_format_t pulseFormat(TSampleFormat sample) {
    switch (sample) {
        case TSampleFormat::U8:
            return PA_SAMPLE_U8;
        case TSampleFormat::S16LE:
            return PA_SAMPLE_S16LE;
        case TSampleFormat::S24LE:
            return PA_SAMPLE_S24LE;
        case TSampleFormat::S32LE:
            return PA_SAMPLE_S32LE;
        case TSampleFormat::Float32LE:
            return PA_SAMPLE_FLOAT32LE;
        case TSampleFormat::ALaw:
            return PA_SAMPLE_ALAW;
        case TSampleFormat::MuLaw:
            return PA_SAMPLE_ULAW;
    }
    // Reached by a value outside the cases; Open then finds the specification invalid and does not
    // connect.
    return PA_SAMPLE_INVALID;
}

}  // namespace

std::unique_ptr<TSoundOutput> TPulseSoundBackend::Open(const TSoundFormat& format) {
    pa_sample_spec spec{};
    spec.format = pulseFormat(format.sample);
    spec.rate = format.rate;
    spec.channels = static_cast<uint8_t>(format.channels);
    int error = 0;
    pa_simple* stream = nullptr;
    // A bad format and a refused connection both end in a null stream with error set, so one block
    // below reports them.
    if (pa_sample_spec_valid(&spec) != 0) {
        // The null arguments pick the default server, device, channel map and buffering.
        stream = pa_simple_new(nullptr, "KESTRALVINOX", PA_STREAM_PLAYBACK, nullptr,
                               "completion sound", &spec, nullptr, nullptr, &error);
    } else {
        error = PA_ERR_INVALID;
    }
    if (stream == nullptr) {
        // exchange returns the old value, so of several threads failing at once only one logs.
        if (!failureLogged_.exchange(true)) {
            globalLogger().LogFmt(TLogLevel::INFO, "sound: cannot play sounds (%s)",
                                  std::string(pa_strerror(error)));
        }
        return nullptr;
    }
    return std::make_unique<TPulseOutput>(stream);
}

void registerPulseSound() {
    SetSoundOutputBackend(std::make_unique<TPulseSoundBackend>());
}

}  // namespace kv

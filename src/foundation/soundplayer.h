// The completion sound: PlaySoundFile plays a WAV file in the background and
// returns at once.
//
// Each call makes a TLowLevelPlayer, which reads the file's RIFF/WAVE header
// itself, opens an output stream of the sound device in the file's own sample
// format and hands the samples over on a thread of its own. The device comes
// from a backend that the platform layer registers at start-up (PulseAudio on
// Linux); without one, the first play writes one log line and nothing is
// played. Players that have finished are freed at the next play, the rest when
// the program ends (FreeSoundPlayers).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <istream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv {

// Sample encodings of WAV files that a sound device takes as they are.
enum class TSampleFormat { U8, S16LE, S24LE, S32LE, Float32LE, ALaw, MuLaw };

struct TSoundFormat {
    TSampleFormat sample = TSampleFormat::S16LE;
    uint32_t rate = 0;      // frames per second
    uint32_t channels = 0;  // samples per frame

    uint32_t bytesPerSample() const;
    uint32_t frameBytes() const { return bytesPerSample() * channels; }
};

// An open output stream of the sound device; destroying it stops the stream.
class TSoundOutput {
public:
    virtual ~TSoundOutput() = default;
    // Hands size bytes (whole frames) to the device, waiting while its buffer
    // is full; false when the device failed.
    virtual bool Write(const void* data, size_t size) = 0;
};

class TSoundOutputBackend {
public:
    virtual ~TSoundOutputBackend() = default;
    // A stream for the format; nil when none can be opened (the backend says
    // why in the log).
    virtual std::unique_ptr<TSoundOutput> Open(const TSoundFormat& format) = 0;
};

// Replaces the process's sound backend; nil goes back to the default, which
// opens no stream.
void SetSoundOutputBackend(std::unique_ptr<TSoundOutputBackend> backend);

// Where a WAV file keeps its samples.
struct TWaveFile {
    TSoundFormat format;
    uint64_t dataOffset = 0;  // byte offset of the first sample in the file
    uint64_t dataSize = 0;    // whole frames only, all inside the file
};

// Reads the RIFF/WAVE header of a file of fileSize bytes: the "fmt " chunk
// and the start of the "data" chunk. A data chunk that claims more bytes than
// the file holds is cut to the file. False for anything that is not a WAV file
// of a format in TSampleFormat, or that holds no whole frame.
bool ReadWaveHeader(std::istream& in, uint64_t fileSize, TWaveFile& wave);

// One playing of one file.
class TLowLevelPlayer {
public:
    // The output stays open this long after the last samples were handed
    // over, so the device can play out what it still holds.
    static constexpr int64_t kStopDelayMs = 3000;

    // Allocates the player only; nothing is opened.
    TLowLevelPlayer() = default;
    // Closes the player.
    ~TLowLevelPlayer();
    TLowLevelPlayer(const TLowLevelPlayer&) = delete;
    TLowLevelPlayer& operator=(const TLowLevelPlayer&) = delete;

    // Opens the file and the output and starts playing; true when playing
    // started. A failed start closes the player again. Never raises.
    bool Play(const std::string& fileName);
    // Stops the player's thread (cutting its final wait short), releases the
    // output and the file. Never raises.
    void Close();
    // True from a successful start until the file's samples are used up or a
    // read or write failed.
    bool isPlaying() const { return playing_.load(); }

private:
    void render();

    std::unique_ptr<TSoundOutput> output_;
    std::ifstream file_;
    TWaveFile wave_;
    uint64_t current_ = 0;  // bytes of the data handed over so far
    std::atomic<bool> playing_{false};
    std::vector<uint8_t> buffer_;  // grows, never shrinks
    std::thread thread_;
    std::mutex stopLock_;
    std::condition_variable stopSignal_;
    bool stopRequested_ = false;
};

// Plays the file in the background; a missing file plays nothing.
void PlaySoundFile(const std::string& fileName);
// The players not freed yet.
size_t SoundPlayerCount();
// Frees every player (stopping those still playing). The program calls it on
// its way out; it also runs when the process ends.
void FreeSoundPlayers();

}  // namespace kv

/*
 * Checks WAVE header parsing and the life of sound players without touching real audio hardware.
 * The header test patches bytes of a shipped sound and parses each variant from memory. The player
 * tests install a fake backend whose outputs all report to one mutex-guarded DeviceState, so the
 * test thread can see what a player opened, wrote and released. A closed gate holds a player
 * inside Write. The backend and the logger are global, so the tests put them back before they end.
 */
#include "foundation/soundplayer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/logging.h"

using namespace kv;

namespace test_soundplayer {

namespace {

const std::string kCompleteWav = std::string(KV_SOURCE_DIR) + "/resources/sounds/complete.wav";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so it is closed at the end of the statement and the bytes can be read
// back as soon as the call returns.
void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Patches a little-endian value in place, the byte order of WAVE fields: Put16(s, 20, 6) stores 06
// at 20 and 00 at 21. The string must already reach past at + 1.
void Put16(std::string& s, size_t at, uint16_t v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>(v >> 8);
}
void Put32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}

// Passes the real byte count as the file size, which lets the parser notice a data size that
// claims more than is there.
bool Parse(const std::string& bytes, TWaveFile& wave) {
    std::istringstream in(bytes);
    return ReadWaveHeader(in, bytes.size(), wave);
}

// The sound device: counts streams and bytes; Write waits while the gate is
// closed, so a test can hold a player "playing".
struct DeviceState {
    std::mutex lock;
    std::condition_variable changed;
    bool gateOpen = true;
    bool refuse = false;
    std::vector<TSoundFormat> opened;
    int liveOutputs = 0;
    uint64_t written = 0;

    // The flag changes under the lock, so a writer can't miss the change between testing it and
    // going to sleep. Notifying after the unlock lets the woken writer take the mutex at once.
    void setGate(bool open) {
        {
            std::lock_guard guard(lock);
            gateOpen = open;
        }
        changed.notify_all();
    }
    uint64_t bytesWritten() {
        std::lock_guard guard(lock);
        return written;
    }
    int live() {
        std::lock_guard guard(lock);
        return liveOutputs;
    }
};

class FakeOutput : public TSoundOutput {
public:
    explicit FakeOutput(std::shared_ptr<DeviceState> state) : state_(std::move(state)) {}
    // The shared pointer keeps the state alive even if an output is destroyed after the test has
    // dropped its own reference.
    ~FakeOutput() override {
        std::lock_guard guard(state_->lock);
        --state_->liveOutputs;
    }
    // Bytes are counted after the gate opens, so a held player shows up as a live output with
    // nothing written.
    bool Write(const void*, size_t size) override {
        std::unique_lock guard(state_->lock);
        state_->changed.wait(guard, [this] { return state_->gateOpen; });
        state_->written += size;
        return true;
    }

private:
    std::shared_ptr<DeviceState> state_;
};

class FakeDevice : public TSoundOutputBackend {
public:
    explicit FakeDevice(std::shared_ptr<DeviceState> state) : state_(std::move(state)) {}
    // A refused open returns before anything is recorded, so neither the list of opened formats
    // nor the live count moves.
    std::unique_ptr<TSoundOutput> Open(const TSoundFormat& format) override {
        std::lock_guard guard(state_->lock);
        if (state_->refuse) {
            return nullptr;
        }
        state_->opened.push_back(format);
        ++state_->liveOutputs;
        return std::make_unique<FakeOutput>(state_);
    }

private:
    std::shared_ptr<DeviceState> state_;
};

// Polls for about 10 seconds (2000 times 5 ms) and tests once more after the last sleep.
bool WaitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the X characters in the buffer it is given, so it needs a writable
        // string.
        std::string tmpl = (std::filesystem::temp_directory_path() / "kvsound.XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

}  // namespace

TEST(WaveHeader, TheShippedSoundAndDamagedVariants) {
    const std::string good = ReadFile(kCompleteWav);
    ASSERT_GT(good.size(), 44u);
    TWaveFile wave;
    ASSERT_TRUE(Parse(good, wave));
    EXPECT_EQ(wave.format.sample, TSampleFormat::S16LE);
    EXPECT_EQ(wave.format.channels, 1u);
    EXPECT_EQ(wave.format.rate, 22050u);
    EXPECT_EQ(wave.dataOffset, 44u);
    EXPECT_EQ(wave.dataSize, good.size() - 44);

    // Cut inside the samples: only whole frames that are there.
    EXPECT_TRUE(Parse(good.substr(0, 44 + 1001), wave));
    // 1001 bytes are left after the header; a mono 16-bit frame takes 2, so the odd byte is
    // dropped.
    EXPECT_EQ(wave.dataSize, 1000u);
    // A data size beyond the file is cut to the file.
    std::string huge = good;
    Put32(huge, 40, 0xFFFFFFFF);
    EXPECT_TRUE(Parse(huge, wave));
    EXPECT_EQ(wave.dataSize, good.size() - 44);
    // A-law is a format the device takes as it is.
    std::string alaw = good;
    // The format tag, the block size at 32 and the sample width at 34 change together, because
    // 8-bit mono has one byte per frame.
    Put16(alaw, 20, 6);
    Put16(alaw, 32, 1);
    Put16(alaw, 34, 8);
    EXPECT_TRUE(Parse(alaw, wave));
    EXPECT_EQ(wave.format.sample, TSampleFormat::ALaw);

    struct Bad {
        const char* what;
        std::string bytes;
    };
    std::vector<Bad> bad = {
        {"header cut", good.substr(0, 30)}, {"no samples", good.substr(0, 44)}, {"empty", ""}};
    std::string adpcm = good;
    Put16(adpcm, 20, 2);
    bad.push_back({"ADPCM", adpcm});
    std::string noChannels = good;
    Put16(noChannels, 22, 0);
    bad.push_back({"no channels", noChannels});
    std::string misaligned = good;
    // One 16-bit channel needs 2 bytes per frame, so 3 contradicts the other fields.
    Put16(misaligned, 32, 3);
    bad.push_back({"block align", misaligned});
    std::string notWave = good;
    std::memcpy(notWave.data() + 8, "AVI ", 4);
    bad.push_back({"not WAVE", notWave});
    // The samples before their format.
    std::string dataFirst = good.substr(0, 12) + good.substr(36, 8) + good.substr(12, 24);
    // Built from the 12-byte RIFF header, the 8-byte data chunk header and then the 24-byte format
    // chunk.
    bad.push_back({"data before fmt", dataFirst});
    for (const Bad& b : bad) {
        EXPECT_FALSE(Parse(b.bytes, wave)) << b.what;
    }
}

TEST(PlaySound, PlayersAreFreedOnceTheyHaveFinished) {
    auto device = std::make_shared<DeviceState>();
    SetSoundOutputBackend(std::make_unique<FakeDevice>(device));
    TempDir dir;
    const uint64_t samples = std::filesystem::file_size(kCompleteWav) - 44;

    PlaySoundFile(dir.file("missing.wav"));
    EXPECT_EQ(SoundPlayerCount(), 0u);
    EXPECT_TRUE(device->opened.empty());

    // Returns while the device still waits for the samples.
    device->setGate(false);
    PlaySoundFile(kCompleteWav);
    EXPECT_EQ(SoundPlayerCount(), 1u);
    ASSERT_EQ(device->opened.size(), 1u);
    EXPECT_EQ(device->opened[0].rate, 22050u);
    EXPECT_EQ(device->bytesWritten(), 0u);
    device->setGate(true);
    // Writing goes on after PlaySoundFile has returned, so the total has to be waited for.
    ASSERT_TRUE(WaitUntil([&] { return device->bytesWritten() == samples; }));
    // The stream stays open for the stop delay after the last samples.
    EXPECT_EQ(device->live(), 1);

    // The next play frees the finished player; the new one plays on.
    device->setGate(false);
    // With the gate closed the second player can't finish, so the counts of 1 below belong to it
    // and not to the first.
    PlaySoundFile(kCompleteWav);
    EXPECT_EQ(SoundPlayerCount(), 1u);
    EXPECT_EQ(device->live(), 1);

    // A file the device cannot take, and a device that refuses: the player
    // goes in the same call.
    std::string adpcm = ReadFile(kCompleteWav);
    Put16(adpcm, 20, 2);
    WriteFile(dir.file("adpcm.wav"), adpcm);
    PlaySoundFile(dir.file("adpcm.wav"));
    EXPECT_EQ(SoundPlayerCount(), 1u);
    {
        std::lock_guard guard(device->lock);
        device->refuse = true;
    }
    PlaySoundFile(kCompleteWav);
    EXPECT_EQ(SoundPlayerCount(), 1u);
    // Just the two accepted plays are listed: the ADPCM file never got as far as Open, and the
    // refusal recorded nothing.
    EXPECT_EQ(device->opened.size(), 2u);

    // The gate opens before the players are freed, since a Write still waiting on it could not
    // return.
    device->setGate(true);
    FreeSoundPlayers();
    EXPECT_EQ(SoundPlayerCount(), 0u);
    EXPECT_EQ(device->live(), 0);
    SetSoundOutputBackend(nullptr);
}

TEST(PlaySound, WithoutASoundOutputOneLogLineAndNothingElse) {
    class Lines : public TLogSink {
    public:
        explicit Lines(int* count) : TLogSink(TLogLevel::DEBUG2), count_(count) {}
        void Write(TLogLevel, const std::string&) override { ++*count_; }

    private:
        int* count_;
    };
    int lines = 0;
    ResetGlobalLogger();
    globalLogger().AddSink(std::make_unique<Lines>(&lines));
    // With no backend installed, both plays leave no player behind and share a single log line.
    SetSoundOutputBackend(nullptr);
    PlaySoundFile(kCompleteWav);
    PlaySoundFile(kCompleteWav);
    EXPECT_EQ(SoundPlayerCount(), 0u);
    EXPECT_EQ(lines, 1);
    // The sink holds a pointer to the local counter, so it has to leave the global logger before
    // this function returns.
    ResetGlobalLogger();
}

}  // namespace test_soundplayer

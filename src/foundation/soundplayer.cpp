/*
 * Plays WAV files in the background, each on a thread of its own. A play walks the file's chunks
 * to find the sample format and the sample bytes, opens an output in that format, and starts a
 * thread that copies the samples from file to output in short pieces. The backend and the list of
 * players are shared by the whole process, each under its own lock, while a player's stop flag has
 * a lock inside the player. Closing a player sets that flag, joins the thread and only then
 * releases the output and the file.
 */
#include "foundation/soundplayer.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "foundation/byteorder.h"
#include "foundation/logging.h"
#include "foundation/unicodestream.h"

namespace kv {

uint32_t TSoundFormat::bytesPerSample() const {
    switch (sample) {
        case TSampleFormat::U8:
        case TSampleFormat::ALaw:
        case TSampleFormat::MuLaw:
            return 1;
        case TSampleFormat::S16LE:
            return 2;
        case TSampleFormat::S24LE:
            return 3;
        case TSampleFormat::S32LE:
        case TSampleFormat::Float32LE:
            return 4;
    }
    // Every enumerator returns above, so only a value outside the enumeration gets here.
    return 0;
}

namespace {

// The sound backend and the players of the process. One object, so the
// players (whose streams the backend opened) go before the backend when the
// process ends.
struct TSoundModule {
    // Guards backend and defaultLogged; playersLock below guards only the list.
    std::mutex backendLock;
    std::unique_ptr<TSoundOutputBackend> backend;
    bool defaultLogged = false;

    std::mutex playersLock;
    std::vector<std::unique_ptr<TLowLevelPlayer>> players;

    // The list is emptied under the lock but destroyed after it is released, because destroying a
    // player joins its thread. This body runs before any member is destroyed, so the backend still
    // exists while the streams close.
    ~TSoundModule() {
        std::vector<std::unique_ptr<TLowLevelPlayer>> last;
        {
            std::lock_guard guard(playersLock);
            last.swap(players);
        }
        last.clear();
    }
};

TSoundModule& soundModule() {
    static TSoundModule module;
    return module;
}

// The lock is held through Open, so the backend cannot be replaced while it is opening a stream. A
// null result makes Play fail.
std::unique_ptr<TSoundOutput> openOutput(const TSoundFormat& format) {
    TSoundModule& module = soundModule();
    std::lock_guard guard(module.backendLock);
    if (module.backend) {
        return module.backend->Open(format);
    }
    if (!module.defaultLogged) {
        module.defaultLogged = true;
        globalLogger().Log(TLogLevel::INFO,
                           "sound: no sound output on this system; sounds are not played");
    }
    return nullptr;
}

bool readAt(std::istream& in, uint64_t offset, void* buffer, size_t size) {
    // An earlier short read leaves the stream in a failed state, in which the seek and the read
    // would both do nothing. After a failed seek the read yields 0 bytes, so the count check below
    // catches that too.
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(static_cast<char*>(buffer), static_cast<std::streamsize>(size));
    return in.gcount() == static_cast<std::streamsize>(size);
}

constexpr uint16_t kTagPCM = 1;
constexpr uint16_t kTagFloat = 3;
constexpr uint16_t kTagALaw = 6;
constexpr uint16_t kTagMuLaw = 7;
constexpr uint16_t kTagExtensible = 0xFFFE;
// Limits of what a sound server takes.
constexpr uint32_t kMaxChannels = 32;
constexpr uint32_t kMaxRate = 384000;

// The sample format of a "fmt " chunk body (16 bytes at least).
bool parseFormat(const uint8_t* fmt, size_t size, TSoundFormat& format) {
    uint16_t tag = GetLE16(fmt);
    const uint16_t channels = GetLE16(fmt + 2);
    const uint32_t rate = GetLE32(fmt + 4);
    const uint16_t blockAlign = GetLE16(fmt + 12);
    const uint16_t bits = GetLE16(fmt + 14);
    if (tag == kTagExtensible) {
        // The real tag is the first two bytes of the sub-format GUID.
        if (size < 40) {
            return false;
        }
        tag = GetLE16(fmt + 24);
    }
    switch (tag) {
        case kTagPCM:
            if (bits == 8) {
                format.sample = TSampleFormat::U8;
            } else if (bits == 16) {
                format.sample = TSampleFormat::S16LE;
            } else if (bits == 24) {
                format.sample = TSampleFormat::S24LE;
            } else if (bits == 32) {
                format.sample = TSampleFormat::S32LE;
            } else {
                return false;
            }
            break;
        case kTagFloat:
            if (bits != 32) {
                return false;
            }
            format.sample = TSampleFormat::Float32LE;
            break;
        case kTagALaw:
        case kTagMuLaw:
            if (bits != 8) {
                return false;
            }
            format.sample = tag == kTagALaw ? TSampleFormat::ALaw : TSampleFormat::MuLaw;
            break;
        default:
            return false;
    }
    if (channels == 0 || channels > kMaxChannels || rate == 0 || rate > kMaxRate) {
        return false;
    }
    format.channels = channels;
    format.rate = rate;
    // The block size in the file must equal the computed frame: 24-bit stereo needs 3 × 2 = 6.
    // Samples padded to wider containers, such as 24 bits in 4 bytes with a block size of 8, are
    // refused.
    return blockAlign == format.frameBytes();
}

}  // namespace

void SetSoundOutputBackend(std::unique_ptr<TSoundOutputBackend> backend) {
    TSoundModule& module = soundModule();
    std::lock_guard guard(module.backendLock);
    module.backend = std::move(backend);
}

bool ReadWaveHeader(std::istream& in, uint64_t fileSize, TWaveFile& wave) {
    uint8_t head[12];
    if (fileSize < sizeof(head) || !readAt(in, 0, head, sizeof(head)) ||
        std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) {
        return false;
    }
    bool haveFormat = false;
    uint64_t pos = sizeof(head);
    // Every step moves past a chunk header, so the walk ends at the file's end.
    while (pos + 8 <= fileSize) {
        uint8_t chunk[8];
        if (!readAt(in, pos, chunk, sizeof(chunk))) {
            return false;
        }
        // The chunk's size is 32 bits wide but positions are 64, so adding the two cannot wrap
        // around.
        const uint32_t size = GetLE32(chunk + 4);
        const uint64_t body = pos + 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            uint8_t fmt[40] = {};
            const size_t wanted = std::min<size_t>(size, sizeof(fmt));
            if (size < 16 || body + wanted > fileSize || !readAt(in, body, fmt, wanted) ||
                !parseFormat(fmt, wanted, wave.format)) {
                return false;
            }
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            // The samples can't be measured in frames before the format is known, so a "data"
            // chunk ahead of "fmt " is refused.
            if (!haveFormat) {
                return false;
            }
            // Never zero here, as parseFormat accepts only known sample formats with at least one
            // channel.
            const uint64_t frame = wave.format.frameBytes();
            // The loop condition guarantees body <= fileSize, so the subtraction cannot wrap. With
            // 4-byte frames, 1003 available bytes become 1000.
            const uint64_t available = std::min<uint64_t>(size, fileSize - body);
            wave.dataOffset = body;
            wave.dataSize = available / frame * frame;
            return wave.dataSize > 0;
        }
        // Chunks start at even offsets, so an odd size is followed by a pad byte: a body at 20
        // with size 17 puts the next header at 38.
        pos = body + size + (size & 1);
    }
    return false;
}

// ---- Player -------------------------------------------------------------------------

TLowLevelPlayer::~TLowLevelPlayer() {
    Close();
}

bool TLowLevelPlayer::Play(const std::string& fileName) {
    try {
        file_.open(fileName, std::ios::binary);
        bool ok = file_.is_open();
        if (ok) {
            file_.seekg(0, std::ios::end);
            const std::streamoff size = file_.tellg();
            // The size test rejects an empty file as well as the -1 that tellg gives on failure.
            ok = size > 0 && ReadWaveHeader(file_, static_cast<uint64_t>(size), wave_);
        }
        if (ok) {
            output_ = openOutput(wave_.format);
            ok = output_ != nullptr;
        }
        if (ok) {
            current_ = 0;
            // Set before the thread starts: a very short file could otherwise finish first, and
            // its false would be overwritten by a true that nobody resets.
            playing_ = true;
            thread_ = std::thread([this] { render(); });
        }
        if (!ok) {
            playing_ = false;
            Close();
        }
        return ok;
    } catch (...) {
        playing_ = false;
        Close();
        return false;
    }
}

void TLowLevelPlayer::render() {
    // About 50 ms of sound per hand-over, so a stop never waits long.
    const uint64_t frame = wave_.format.frameBytes();
    // 16-bit stereo at 44100 Hz gives 2205 frames of 4 bytes, 8820 bytes. The minimum of one frame
    // matters for rates below 20, where a chunk of 0 bytes would keep the loop from ever
    // advancing.
    const uint64_t chunk = std::max<uint64_t>(wave_.format.rate / 20, 1) * frame;
    try {
        while (true) {
            {
                std::lock_guard guard(stopLock_);
                if (stopRequested_) {
                    break;
                }
            }
            const uint64_t left = wave_.dataSize - current_;
            if (left == 0) {
                break;
            }
            const auto count = static_cast<size_t>(std::min(chunk, left));
            if (buffer_.size() < count) {
                buffer_.resize(count);
            }
            if (!readAt(file_, wave_.dataOffset + current_, buffer_.data(), count) ||
                !output_->Write(buffer_.data(), count)) {
                break;
            }
            current_ += count;
        }
    } catch (...) {
    }
    // Cleared before the final wait, so a player that is only letting the device play out already
    // counts as finished.
    playing_ = false;
    // The end: the output keeps running for the stop delay unless the player
    // is closed first.
    std::unique_lock guard(stopLock_);
    stopSignal_.wait_for(guard, std::chrono::milliseconds(kStopDelayMs),
                         [this] { return stopRequested_; });
}

void TLowLevelPlayer::Close() {
    try {
        {
            // Changing the flag under the lock keeps render from missing the signal between
            // testing the flag and going to sleep.
            std::lock_guard guard(stopLock_);
            stopRequested_ = true;
        }
        stopSignal_.notify_all();
        // render uses output_ and file_ without a lock, so the join must come before both are
        // released. After a join the thread is no longer joinable, which lets the destructor call
        // Close again after a failed Play.
        if (thread_.joinable()) {
            thread_.join();
        }
        output_.reset();
        if (file_.is_open()) {
            file_.close();
        }
    } catch (...) {
    }
}

// ---- The module's play function ---------------------------------------------------------

namespace {

void playSound(const std::string& fileName) {
    if (!FileExistsUNC(fileName)) {
        return;
    }
    auto player = std::make_unique<TLowLevelPlayer>();
    player->Play(fileName);
    // Players that are done are freed outside the list's lock: freeing one
    // joins its thread.
    std::vector<std::unique_ptr<TLowLevelPlayer>> done;
    {
        TSoundModule& module = soundModule();
        std::lock_guard guard(module.playersLock);
        module.players.push_back(std::move(player));
        // A player whose start failed is not playing either, so it leaves the list in this same
        // pass. Moving a player out leaves a null entry, which the erase afterwards removes.
        for (auto& p : module.players) {
            if (!p->isPlaying()) {
                done.push_back(std::move(p));
            }
        }
        std::erase(module.players, nullptr);
    }
}

}  // namespace

void PlaySoundFile(const std::string& fileName) {
    playSound(fileName);
}

// Includes players that have finished but have not yet been swept out by a later play.
size_t SoundPlayerCount() {
    TSoundModule& module = soundModule();
    std::lock_guard guard(module.playersLock);
    return module.players.size();
}

// Swapping the list out keeps the lock short; the players are closed and their threads joined when
// the local vector goes, after the lock is released.
void FreeSoundPlayers() {
    std::vector<std::unique_ptr<TLowLevelPlayer>> all;
    {
        TSoundModule& module = soundModule();
        std::lock_guard guard(module.playersLock);
        all.swap(module.players);
    }
}

}  // namespace kv

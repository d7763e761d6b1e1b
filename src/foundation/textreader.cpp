/*
 * Reads lines, characters and number tokens from a byte stream and writes text to it. ReadLine and
 * ReadToken fetch chunks into one shared buffer, collect their result, then set the stream back to
 * just behind the bytes they used, so no unread text is held between calls. ReadInteger parses
 * what ReadToken returns. A failed file open leaves no stream attached, and only SeekToEnd and
 * Flush check for that, so callers must test OpenFailed() before the other calls.
 */
#include "foundation/textreader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include "foundation/unicodestream.h"

namespace kv {

namespace {

// The number format's separators are fixed (full stop and comma) rather than
// taken from the locale, so files read the same on every machine.
bool isTokenChar(uint8_t c) {
    // There is no "+" and no lower-case "e", so "1e5" gives the token "1".
    return (c >= '0' && c <= '9') || c == '-' || c == 'E' || c == '.' || c == ',';
}

}  // namespace

TTextReaderWriter::TTextReaderWriter(const std::string& fileName, uint16_t mode)
    : mode_(mode), fileName_(fileName) {
    // Plain modes open only an existing file, so a reader never leaves an
    // empty file behind for a name that was not there.
    if (mode >= 3 || FileExistsUNC(fileName)) {
        // An exception skips the end of attach, so openFailed_ keeps its initial true.
        try {
            ownedStream_ = std::make_unique<TFileStreamUNC>(fileName, mode);
            attach(ownedStream_.get());
        } catch (const std::exception&) {
            ownedStream_.reset();
        }
    }
}

// A null pointer is accepted and shows up as OpenFailed().
TTextReaderWriter::TTextReaderWriter(std::unique_ptr<TStream> stream)
    : ownedStream_(std::move(stream)) {
    attach(ownedStream_.get());
}

// ownedStream_ stays empty, so destruction leaves the caller's stream alone.
TTextReaderWriter::TTextReaderWriter(TStream& stream) {
    attach(&stream);
}

TTextReaderWriter::~TTextReaderWriter() = default;

void TTextReaderWriter::attach(TStream* stream) {
    stream_ = stream;
    buffer_ = std::make_unique<uint8_t[]>(kBufferSize);
    bufferSize_ = kBufferSize;
    openFailed_ = stream_ == nullptr;
}

void TTextReaderWriter::Write(std::string_view text) {
    stream_->WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
}

void TTextReaderWriter::WriteLine(std::string_view text) {
    // One write for text and line end, so a line is never split by a
    // concurrent reader of the file seeing half of it.
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    Write(line);
}

void TTextReaderWriter::ReadLine(std::string& line) {
    constexpr int64_t kMaxLine = INT32_MAX;
    line.clear();
    const int64_t start = stream_->Position();
    const int64_t size = stream_->Size();
    int64_t position = start;
    bool found = false;
    while (!found && position < size) {
        // The last bound keeps the line within kMaxLine bytes even when no LF turns up.
        const int64_t n = std::min<int64_t>(
            {size - position, bufferSize_, kMaxLine - static_cast<int64_t>(line.size())});
        stream_->ReadBuffer(buffer_.get(), n);
        position += n;
        const auto* chunk = reinterpret_cast<const char*>(buffer_.get());
        const void* lf = std::memchr(chunk, '\n', static_cast<size_t>(n));
        if (lf != nullptr) {
            const size_t i = static_cast<size_t>(static_cast<const char*>(lf) - chunk);
            if (i > 0 && chunk[i - 1] == '\r') {
                line.append(chunk, i - 1);
            } else if (i == 0 && !line.empty() && line.back() == '\r') {
                // The CR ended the previous chunk: it belongs to the line end.
                line.pop_back();
            } else {
                line.append(chunk, i);
            }
            found = true;
        } else {
            line.append(chunk, static_cast<size_t>(n));
        }
        if (static_cast<int64_t>(line.size()) >= kMaxLine) {
            break;
        }
    }
    // The chunk may reach past the line. The line holds the stream's bytes unchanged, so its
    // length is also the distance from start: for "ab\r\ncd" all 6 bytes are read, the position
    // returns to start + 2, and the code below takes CR and LF.
    stream_->SetPosition(start + static_cast<int64_t>(line.size()));

    // Consume the line end: LF or CR LF. A CR without LF stays in the text.
    if (Eof()) {
        return;
    }
    char c = 0;
    int64_t consumed = stream_->Read(&c, 1);
    if (c == '\r') {
        if (Eof()) {
            stream_->Seek(-1, TSeekOrigin::soCurrent);
            return;
        }
        consumed += stream_->Read(&c, 1);
    }
    // No line end follows when the line stopped at kMaxLine, so the bytes tried go back for the
    // next read.
    if (c != '\n') {
        stream_->Seek(-consumed, TSeekOrigin::soCurrent);
    }
}

std::string TTextReaderWriter::ReadLine() {
    std::string line;
    ReadLine(line);
    return line;
}

// A zero byte in the stream also returns 0; Eof() beforehand tells the two apart.
char TTextReaderWriter::ReadChar() {
    char c = 0;
    if (stream_->Read(&c, 1) != 1) {
        return 0;
    }
    return c;
}

void TTextReaderWriter::ReadToken(int maxLength, std::string& token) {
    token.clear();
    const int64_t start = stream_->Position();
    const int64_t size = stream_->Size();
    int64_t position = start;
    int64_t consumed = 0;
    bool firstChunk = true;
    bool ended = false;
    while (position < size && maxLength > 0) {
        const int64_t n = std::min<int64_t>({size - position, bufferSize_, maxLength});
        stream_->ReadBuffer(buffer_.get(), n);
        position += n;
        int64_t i = 0;
        if (firstChunk && buffer_[0] == ' ') {
            while (i < n && buffer_[i] == ' ') {
                ++i;
            }
            // Skipped blanks count as consumed but not as token text: "  42;" gives "42" and
            // leaves the stream 4 bytes on, at the ";".
            consumed += i;
        }
        firstChunk = false;
        for (; i < n; ++i) {
            if (!isTokenChar(buffer_[i])) {
                ended = true;
                break;
            }
            token.push_back(static_cast<char>(buffer_[i]));
            ++consumed;
        }
        if (ended || static_cast<int64_t>(token.size()) >= maxLength) {
            break;
        }
    }
    stream_->SetPosition(start + consumed);
}

int64_t TTextReaderWriter::ReadInteger() {
    std::string token;
    ReadToken(22, token);
    int64_t value = 0;
    const char* end = token.data() + token.size();
    const auto [ptr, ec] = std::from_chars(token.data(), end, value, 10);
    // The whole token must parse, so "1.5", "1E3" and values beyond 64 bits give 0. The token is
    // consumed even then.
    if (token.empty() || ec != std::errc() || ptr != end) {
        return 0;
    }
    return value;
}

bool TTextReaderWriter::Eof() {
    return stream_->Position() >= stream_->Size();
}

void TTextReaderWriter::SeekToEnd() {
    if (stream_ != nullptr) {
        stream_->Seek(0, TSeekOrigin::soEnd);
    }
}

bool TTextReaderWriter::Flush() {
    if (stream_ == nullptr) {
        return false;
    }
    const auto* file = dynamic_cast<const TFileStreamUNC*>(stream_);
    if (file == nullptr) {
        return true;
    }
    // A signal can interrupt fsync, which is no failure, so the call is repeated.
    int rc;
    do {
        rc = ::fsync(file->Handle());
    } while (rc == -1 && errno == EINTR);
    return rc == 0;
}

}  // namespace kv

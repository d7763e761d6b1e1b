// TTextReaderWriter: plain text over a stream, line by line, as bytes (no
// encoding conversion, no byte-order mark). Lines are written with LF; reading
// takes CR LF or LF as a line end, and a CR not followed by LF is part of the
// line. Every read starts at the stream's current position and leaves the
// stream just behind what it consumed, so reads, writes and direct seeks on
// Stream() can be mixed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/stream.h"

namespace kv {

class TTextReaderWriter {
public:
    static constexpr int kBufferSize = 1024;

    // Opens the file through TFileStreamUNC when the mode is 3 or more (a
    // create mode or a share bit) or the file exists. A failed open raises
    // nothing: OpenFailed() tells, and no file is created for the plain modes.
    TTextReaderWriter(const std::string& fileName, uint16_t mode);
    // Attaches a stream that the object owns.
    explicit TTextReaderWriter(std::unique_ptr<TStream> stream);
    // Attaches a stream that the caller keeps owning and keeps alive.
    explicit TTextReaderWriter(TStream& stream);
    ~TTextReaderWriter();
    TTextReaderWriter(const TTextReaderWriter&) = delete;
    TTextReaderWriter& operator=(const TTextReaderWriter&) = delete;

    // True when no stream could be attached; the object must not be read or
    // written then.
    bool OpenFailed() const { return openFailed_; }
    uint16_t Mode() const { return mode_; }
    const std::string& FileName() const { return fileName_; }
    // The attached stream, or nullptr when the open failed.
    TStream* Stream() const { return stream_; }

    // The text's bytes; a short write raises EWriteError.
    void Write(std::string_view text);
    // The text's bytes and one LF.
    void WriteLine(std::string_view text);
    // The text up to the next line end, which is consumed. At the end of the
    // stream the rest of the text (empty when nothing is left).
    void ReadLine(std::string& line);
    std::string ReadLine();
    // The next byte, or 0 when none is left.
    char ReadChar();
    // A number-like token: blanks directly at the start are skipped, then the
    // characters "-", "0"-"9", "E", "." and "," are taken.
    void ReadToken(int maxLength, std::string& token);
    // The next token of at most 22 characters as a signed 64-bit decimal
    // integer; 0 when it is empty or not an integer.
    int64_t ReadInteger();
    bool Eof();
    // Moves to the end so that writes append.
    void SeekToEnd();
    // For a file stream: forces the file's data and metadata to the storage
    // device and tells whether that worked. True at once for other streams,
    // false when no stream is attached.
    bool Flush();

private:
    void attach(TStream* stream);

    bool openFailed_ = true;
    uint16_t mode_ = 0;
    TStream* stream_ = nullptr;
    std::unique_ptr<TStream> ownedStream_;
    std::unique_ptr<uint8_t[]> buffer_;
    int bufferSize_ = kBufferSize;
    std::string fileName_;
};

}  // namespace kv

// Helpers of the picture-reader tests: decoding bytes with a reader the way
// the thumbnail maker loads pictures, and building hand-made files.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "foundation/bufstream.h"
#include "views/pictures/fpimage.h"
#include "views/pictures/newfpreadbmp.h"
#include "views/pictures/newfpreadgif.h"
#include "views/pictures/newfpreadjpeg.h"
#include "views/pictures/newfpreadpng.h"
#include "views/pictures/newfpreadtiff.h"

namespace kvtest {

using Bytes = std::vector<uint8_t>;

inline Bytes ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The reader a file name's extension selects.
inline std::unique_ptr<kv::TFPCustomImageReader> ReaderFor(const std::string& name) {
    const std::string ext = name.substr(name.rfind('.') + 1);
    if (ext == "bmp")
        return std::make_unique<kv::TFPReaderBMP>();
    if (ext == "png")
        return std::make_unique<kv::TFPReaderPNG>();
    if (ext == "gif")
        return std::make_unique<kv::TFPReaderGif>();
    if (ext == "jpg")
        return std::make_unique<kv::TFPReaderJPEG>();
    return std::make_unique<kv::TFPReaderTiff>();
}

// The outcome of one load: the image as far as it got and the message of
// the exception that ended it ("" when none).
struct Decoded {
    kv::TFPCustomImage image;
    std::string error;
};

inline void Load(kv::TFPCustomImageReader& reader, const Bytes& bytes, Decoded& out,
                 int64_t start = 0) {
    kv::TBufMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
    stream.SetPosition(start);
    try {
        reader.ImageRead(stream, out.image);
    } catch (const std::exception& e) {
        out.error = e.what();
    }
}

inline void LoadAs(const std::string& name, const Bytes& bytes, Decoded& out, int64_t start = 0) {
    Load(*ReaderFor(name), bytes, out, start);
}

// Appends little- or big-endian integers to a hand-made file.
inline void Add8(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
}
inline void AddLE16(Bytes& b, uint32_t v) {
    Add8(b, v);
    Add8(b, v >> 8);
}
inline void AddLE32(Bytes& b, uint32_t v) {
    AddLE16(b, v);
    AddLE16(b, v >> 16);
}
inline void AddBE16(Bytes& b, uint32_t v) {
    Add8(b, v >> 8);
    Add8(b, v);
}
inline void AddBE32(Bytes& b, uint32_t v) {
    AddBE16(b, v >> 16);
    AddBE16(b, v);
}
inline void AddText(Bytes& b, const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
}

}  // namespace kvtest

// The part of thumbnail making that needs no display: decoding a stream with
// the reader an image type hint (or a file name's extension) selects, and
// searching the first 20 MiB of a file for a picture embedded in it (the
// small preview inside a camera picture, a GIF inside a document). The
// thumbnail maker turns what these decode into a picture for the screen.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/stream.h"
#include "views/pictures/fpimage.h"

namespace kv {

// Image type hints: which reader decodes a stream.
enum TImageTypeHint : int32_t {
    hintNone = 0,  // chosen by the file name's extension
    hintJPEG = 1,
    hintTIFF = 2,
    hintGIF = 3,
    hintBMP = 4,
    hintPNG = 5,
};

// The embedded search reads at most this much of a stream, in windows of
// kSearchWindowSize bytes, and gives up after kSearchMaxTries failed
// candidates.
constexpr int64_t kSearchAreaSize = 20971520;
constexpr int64_t kSearchWindowSize = 65536;
constexpr int32_t kSearchMaxTries = 3;
// Consecutive windows share this many bytes, so every start that can hold a
// six-byte signature is examined once.
constexpr int64_t kSearchWindowOverlap = 5;
// A candidate found inside a file is decoded from a view of at most this many
// bytes, so a stray signature inside a huge video cannot make a reader copy
// gigabytes into memory.
constexpr int64_t kCandidateViewSize = int64_t{64} << 20;
// Pictures narrower or lower than this give no thumbnail.
constexpr int32_t kMinThumbSide = 10;

// The hint of a file name's extension: "JPG" 1, "TIF"/"TIFF" 2, "GIF" 3,
// "BMP" 4, "PNG" 5 (compared upper-cased); 0 for any other ("jpeg" too).
int32_t HintOfFileName(const std::string& fileName);

// Decodes the stream from its position with the hint's reader (the file
// name's when the hint is 0). A reader's refusal is logged "EX2: ..." and
// what it decoded before is kept. Nil when no reader applies, or when the
// picture is empty or under kMinThumbSide on a side.
std::unique_ptr<TFPCustomImage> ReadImageByTypeHint(int32_t hint, const std::string& fileName,
                                                    TStream& stream);

// Searches the stream for an embedded picture and decodes it into image (nil
// when none decoded). Returns the hint of the candidate the search ended on,
// 0 when it ended without one. The stream's position is not kept.
int32_t FindEmbeddedImage(const std::string& fileName, TStream& stream,
                          std::unique_ptr<TFPCustomImage>& image);

}  // namespace kv

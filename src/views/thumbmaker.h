// The thumbnail maker: turns the content of one found file into a picture
// that fits a box. It prefers a picture embedded in the data (the small
// preview inside a camera picture), decodes the file itself with the
// program's own image readers chosen by the file's extension, and asks the
// outside program "ffmpeg" for the first frame of a video. It runs on the
// thumbnail collector thread, so it makes QImages, never pixmaps, and keeps
// no shared state.
#pragma once

#include <QImage>
#include <cstdint>
#include <string>

#include "foundation/stream.h"
#include "views/pictures/fpimage.h"

namespace kv {

// How the first frame of a video is taken.
struct TFrameGrabberOptions {
    // The program; empty: "ffmpeg" of the "tools" resource folder, else the
    // one found in PATH.
    std::string program;
    // Folder for the private copy of the video's data; empty: the system's
    // temporary folder.
    std::string tempFolder;
    // The program is killed after this long.
    int timeoutMs = 10000;
    // At most this much of the video is copied for the program.
    int64_t maxInputBytes = int64_t{64} << 20;
    // At most this much of the program's output is kept.
    int64_t maxOutputBytes = int64_t{32} << 20;
};

// The decoded picture as a 32-bit ARGB image (8 bits a channel).
QImage ToQImage(const TFPCustomImage& image);

// The first frame of the video whose data the stream holds, or a null image.
// The data (up to maxInputBytes) goes to a private temporary file, which the
// program reads as a plain file: a found file's name never reaches it, so a
// name from damaged media cannot steer it to other files or the network.
QImage GrabVideoFrame(const std::string& fileName, TStream& stream,
                      const TFrameGrabberOptions& options = {});

// Whether the file counts as a video: by a MIME type beginning with "video",
// or without a MIME type by the extension (.avi .mp4 .mpg .wmv .ogv .mov,
// compared lower-cased).
bool IsVideoFile(const std::string& fileName, const std::string& mimeType);

// A picture of at most boxWidth x boxHeight pixels, proportions kept, or a
// null image. With searchFirst the embedded search comes before the direct
// read; streams under 512 bytes are then not looked at. Never raises.
QImage GenerateThumbnail(const std::string& fileName, TStream& stream, int32_t boxWidth,
                         int32_t boxHeight, bool searchFirst, const std::string& mimeType,
                         const TFrameGrabberOptions& grabber = {});

}  // namespace kv

/*
 * Makes a scaled QImage from a file's stream, taking the first source that works. A video goes
 * through a temporary copy and the outside program, whose JPEG output is decoded here; if that
 * gives nothing, or the file is no video, the embedded search and the direct read follow in the
 * order the caller chose. Each source may leave the stream anywhere, so the next one rewinds it
 * first. Failures come out as a null image.
 */
#include "views/thumbmaker.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <algorithm>
#include <memory>
#include <vector>

#include "foundation/bufstream.h"
#include "foundation/environment.h"
#include "foundation/logging.h"
#include "foundation_gui/drawhelpers.h"
#include "views/pictures/thumbsearch.h"

namespace kv {

namespace {

// Streams shorter than this are not searched for embedded pictures.
constexpr int64_t kMinSearchedSize = 512;

std::string lowerExtension(const std::string& fileName) {
    // The dot is kept and must come after the last slash: "a.d/CLIP.AVI" gives ".avi", while
    // "a.d/clip" gives an empty string.
    const size_t dot = fileName.find_last_of('.');
    const size_t slash = fileName.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && slash > dot)) {
        return {};
    }
    std::string ext = fileName.substr(dot);
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return ext;
}

std::string frameGrabberProgram(const TFrameGrabberOptions& options) {
    // A program named in the options is taken as it is; otherwise the resource folder goes before
    // PATH. The result is empty when neither has it.
    if (!options.program.empty()) {
        return options.program;
    }
    std::string program = GetResourceFilePath("ffmpeg", "", "tools");
    if (program.empty()) {
        program = QStandardPaths::findExecutable("ffmpeg").toStdString();
    }
    return program;
}

// Copies up to limit bytes of the stream, from its start, into the file.
bool copyStreamTo(TStream& stream, QFile& file, int64_t limit) {
    stream.Seek(0, TSeekOrigin::soBeginning);
    std::vector<char> buffer(1 << 20);
    int64_t copied = 0;
    while (copied < limit) {
        // The last read is cut to what the limit leaves, so a longer stream is copied in part and
        // still counts as success.
        const int64_t want = std::min<int64_t>(static_cast<int64_t>(buffer.size()), limit - copied);
        const int64_t got = stream.Read(buffer.data(), want);
        if (got <= 0) {
            break;
        }
        if (file.write(buffer.data(), got) != got) {
            return false;
        }
        copied += got;
    }
    // Another process opens the file by name, so buffered bytes must be written out first. An
    // empty stream counts as failure.
    return copied > 0 && file.flush();
}

// Runs the program and collects its standard output; empty when it fails to
// start, outlives the time limit or writes more than the limit allows.
QByteArray runFrameGrabber(const std::string& program, const QString& input,
                           const TFrameGrabberOptions& options) {
    TLogger& log = globalLogger();
    QProcess process;
    process.setProgram(QString::fromStdString(program));
    // The "file:" prefix makes the name a plain path whatever characters it holds, and the
    // whitelist keeps the program from opening other protocols. One frame is written as JPEG to
    // standard output.
    process.setArguments({"-nostdin", "-hide_banner", "-loglevel", "error", "-protocol_whitelist",
                          "file", "-i", "file:" + input, "-frames:v", "1", "-f", "image2pipe",
                          "-c:v", "mjpeg", "-"});
    process.setStandardInputFile(QProcess::nullDevice());
    // Its messages are not wanted; a pipe nobody reads could stall it.
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted(options.timeoutMs)) {
        log.LogFmt(TLogLevel::WARNING, "GrabVideoFrame: %s could not be started", program);
        return {};
    }
    QByteArray output;
    QElapsedTimer clock;
    // The clock starts after the program does, so waiting for the start has its own allowance:
    // with 10000 ms the whole call can take about 20 seconds.
    clock.start();
    while (true) {
        // The short wait brings the loop back to the size, state and time checks even when the
        // program writes nothing.
        process.waitForReadyRead(50);
        output += process.readAllStandardOutput();
        if (output.size() > options.maxOutputBytes) {
            log.LogFmt(TLogLevel::WARNING, "GrabVideoFrame: more than %d bytes of output",
                       options.maxOutputBytes);
            process.kill();
            process.waitForFinished(-1);
            return {};
        }
        if (process.state() == QProcess::NotRunning) {
            // Output may have arrived between the read above and the program's end, so the pipe is
            // emptied once more.
            output += process.readAllStandardOutput();
            return output;
        }
        if (clock.elapsed() > options.timeoutMs) {
            log.LogFmt(TLogLevel::WARNING, "GrabVideoFrame: no frame after %d ms, stopped",
                       options.timeoutMs);
            process.kill();
            process.waitForFinished(-1);
            return {};
        }
    }
}

}  // namespace

QImage ToQImage(const TFPCustomImage& image) {
    QImage result(image.Width(), image.Height(), QImage::Format_ARGB32);
    // QImage is null for a zero-sized picture or when memory cannot be had.
    if (result.isNull()) {
        return {};
    }
    for (int y = 0; y < image.Height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(result.scanLine(y));
        for (int x = 0; x < image.Width(); ++x) {
            const TFPColor& c = image.Colors(x, y);
            // The high byte of each channel is kept: 0x80FF becomes 0x80.
            line[x] = qRgba(c.red >> 8, c.green >> 8, c.blue >> 8, c.alpha >> 8);
        }
    }
    return result;
}

QImage GrabVideoFrame(const std::string& fileName, TStream& stream,
                      const TFrameGrabberOptions& options) {
    const std::string program = frameGrabberProgram(options);
    if (program.empty()) {
        return {};
    }
    const QString folder =
        options.tempFolder.empty() ? QDir::tempPath() : QString::fromStdString(options.tempFolder);
    // The file is deleted when this object goes, so it must live until the program has ended. The
    // X's are replaced by a unique part.
    QTemporaryFile copy(folder + "/kvframeXXXXXX");
    if (!copy.open() || !copyStreamTo(stream, copy, options.maxInputBytes)) {
        globalLogger().LogFmt(TLogLevel::WARNING, "GrabVideoFrame: no copy of %s", fileName);
        return {};
    }
    const QByteArray output = runFrameGrabber(program, copy.fileName(), options);
    if (output.isEmpty()) {
        return {};
    }
    TBufMemoryStream frame(output.constData(), output.size());
    // The hint names the format the program was told to write, since the extension in fileName is
    // that of the video.
    std::unique_ptr<TFPCustomImage> image = ReadImageByTypeHint(hintJPEG, fileName, frame);
    return image ? ToQImage(*image) : QImage();
}

bool IsVideoFile(const std::string& fileName, const std::string& mimeType) {
    // A given MIME type decides alone: "clip.avi" with "image/jpeg" is no video.
    if (!mimeType.empty()) {
        return mimeType.compare(0, 5, "video") == 0;
    }
    static const char* const videoExtensions[] = {".avi", ".mp4", ".mpg", ".wmv", ".ogv", ".mov"};
    const std::string ext = lowerExtension(fileName);
    return std::any_of(std::begin(videoExtensions), std::end(videoExtensions),
                       [&ext](const char* v) { return ext == v; });
}

QImage GenerateThumbnail(const std::string& fileName, TStream& stream, int32_t boxWidth,
                         int32_t boxHeight, bool searchFirst, const std::string& mimeType,
                         const TFrameGrabberOptions& grabber) {
    TLogger& log = globalLogger();
    log.Log(TLogLevel::DEBUG, fileName + ":" + mimeType + ":");
    QImage picture;
    try {
        if (IsVideoFile(fileName, mimeType)) {
            picture = GrabVideoFrame(fileName, stream, grabber);
        }
        // A video that gave no frame goes on to the other sources like any other file.
        if (picture.isNull()) {
            std::unique_ptr<TFPCustomImage> image;
            int32_t kind = 0;
            for (int pass = 1; pass <= 3; ++pass) {
                // With searchFirst, pass 1 searches, pass 2 reads and pass 3 does nothing. Without
                // it, pass 1 does nothing, pass 2 reads and pass 3 searches if the read gave no
                // image.
                const bool search = searchFirst ? pass == 1 : pass == 3;
                if (search) {
                    stream.Seek(0, TSeekOrigin::soBeginning);
                    if (stream.Size() < kMinSearchedSize) {
                        return {};
                    }
                    stream.Seek(0, TSeekOrigin::soBeginning);
                    kind = FindEmbeddedImage(fileName, stream, image);
                    // A kind other than 0 ends the passes even without an image, and the result is
                    // then null.
                    if (image || kind != 0) {
                        break;
                    }
                } else if (pass == 2) {
                    log.Log(TLogLevel::DEBUG2, "no thumb found");
                    stream.Seek(0, TSeekOrigin::soBeginning);
                    image = ReadImageByTypeHint(hintNone, fileName, stream);
                    if (image || kind != 0) {
                        break;
                    }
                }
            }
            if (image) {
                picture = ToQImage(*image);
            }
        }
        // The minimum applies to the decoded picture, before it is scaled to the box.
        if (!picture.isNull() && picture.width() >= kMinThumbSide &&
            picture.height() >= kMinThumbSide) {
            log.LogFmt(TLogLevel::DEBUG2, "draw: %d, %d", picture.width(), picture.height());
            int32_t w = boxWidth;
            int32_t h = boxHeight;
            FitSizeToBox(picture.width(), picture.height(), w, h);
            // The fitted sides already hold the proportions, so scaled() can ignore the aspect
            // ratio. A side that is not positive gives a null image.
            picture = (w > 0 && h > 0)
                          ? picture.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                          : QImage();
        } else {
            picture = QImage();
        }
    } catch (const std::exception& e) {
        log.Log(TLogLevel::DEBUG2, std::string("EX A: ") + e.what());
        picture = QImage();
    }
    log.Log(TLogLevel::DEBUG2, ".");
    return picture;
}

}  // namespace kv

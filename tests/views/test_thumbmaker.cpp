// The thumbnail maker over found-file streams: which reader a name selects,
// the embedded search (camera previews, its 20 MiB limit, its three tries,
// streams that stop delivering, candidates bounded in size), and video frames
// through an outside program that is given a private copy, never the found
// name, and is stopped after its time limit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QStandardPaths>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/bufstream.h"
#include "foundation/stream.h"
#include "support/files.h"
#include "support/fixtures.h"
#include "support/logcapture.h"
#include "support/tempdir.h"
#include "views/pictures/thumbsearch.h"
#include "views/thumbmaker.h"

namespace kv {
namespace {

using kvtest::TTempDir;

class ThumbMaker : public ::testing::Test {
protected:
    std::vector<uint8_t> fixture(const std::string& name) {
        const std::string path = kvtest::UnpackFixture("thumbnails", name, dir_);
        EXPECT_FALSE(path.empty());
        return path.empty() ? std::vector<uint8_t>{} : kvtest::ReadWholeFile(path);
    }
    // The thumbnail as the main window asks for it: box 260 x 260, embedded
    // search first, no MIME type.
    static QImage thumb(const std::string& name, const std::vector<uint8_t>& bytes,
                        bool searchFirst = true, const std::string& mime = {}) {
        TBufMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
        return GenerateThumbnail(name, stream, 260, 260, searchFirst, mime);
    }

    TTempDir dir_;
};

TEST_F(ThumbMaker, ReaderFollowsExtensionAndSizeIsFitted) {
    struct Case {
        const char* fixture;
        const char* name;
        bool searchFirst;
        QSize expected;  // empty: no thumbnail
    };
    const Case cases[] = {
        // No embedded candidate: the direct read by extension decodes it.
        {"plain.jpg", "holiday.jpg", true, QSize(260, 195)},
        {"plain.jpg", "HOLIDAY.JPG", true, QSize(260, 195)},
        // "jpeg" selects no reader.
        {"plain.jpg", "holiday.jpeg", true, QSize()},
        {"pic.gif", "a.gif", true, QSize(64, 48)},
        {"pic.bmp", "a.bmp", true, QSize(64, 48)},
        {"pic.tif", "a.tif", true, QSize(64, 48)},
        {"pic.tif", "a.tiff", false, QSize(64, 48)},
        // Under 512 bytes: no search and, with the search first, nothing.
        {"pic.png", "a.png", true, QSize()},
        {"pic.png", "a.png", false, QSize(64, 48)},
        // Narrower than 10 pixels.
        {"narrow.png", "n.png", false, QSize()},
    };
    for (const Case& c : cases) {
        const QImage image = thumb(c.name, fixture(c.fixture), c.searchFirst);
        EXPECT_EQ(image.size(), c.expected.isEmpty() ? QSize(0, 0) : c.expected)
            << c.fixture << " as " << c.name;
    }
}

TEST_F(ThumbMaker, CameraPreviewIsUsedInsteadOfThePicture) {
    kvtest::TLogCapture log;
    const std::vector<uint8_t> photo = fixture("photo.jpg");
    // The 160 x 100 green preview, not the 640 x 480 gradient (which would
    // give 260 x 195), whatever the name says.
    for (const char* name : {"photo.jpg", "photo.jpeg", "photo.bin"}) {
        const QImage image = thumb(name, photo);
        ASSERT_EQ(image.size(), QSize(160, 100)) << name;
        const QColor centre = image.pixelColor(80, 50);
        EXPECT_LT(centre.red(), 40);
        EXPECT_GT(centre.green(), 200);
    }
    EXPECT_TRUE(log.sink().Has(TLogLevel::DEBUG2, "embedded jpeg at "));
    EXPECT_TRUE(log.sink().Has(TLogLevel::DEBUG2, "thumb ok"));
    EXPECT_FALSE(log.sink().Has(TLogLevel::DEBUG2, "trying jpeg at ofs0"));
}

// A 30 MiB stream of zeros with the GIF fixture copied in at the offsets.
std::vector<uint8_t> bigFileWith(const std::vector<uint8_t>& gif,
                                 std::initializer_list<size_t> offsets) {
    std::vector<uint8_t> big(size_t{30} << 20, 0);
    for (size_t at : offsets) {
        std::memcpy(big.data() + at, gif.data(), gif.size());
    }
    return big;
}

TEST_F(ThumbMaker, EmbeddedSearchStopsAfterTwentyMebibytes) {
    const std::vector<uint8_t> gif = fixture("pic.gif");
    EXPECT_EQ(thumb("data.bin", bigFileWith(gif, {100000})).size(), QSize(64, 48));
    EXPECT_TRUE(thumb("data.bin", bigFileWith(gif, {25000000})).isNull());
    // A GIF starting five bytes before the end of the first search window is
    // still found (the windows overlap by enough).
    EXPECT_EQ(thumb("data.bin", bigFileWith(gif, {65536 - 5})).size(), QSize(64, 48));
}

TEST_F(ThumbMaker, ThreeFailedCandidatesEndTheSearch) {
    kvtest::TLogCapture log;
    std::vector<uint8_t> bytes(4096, 0);
    for (size_t at : {100, 200, 300}) {
        std::memcpy(bytes.data() + at, "II*\0", 4);
    }
    const std::vector<uint8_t> gif = fixture("pic.gif");
    bytes.insert(bytes.end(), gif.begin(), gif.end());
    TBufMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
    std::unique_ptr<TFPCustomImage> image;
    EXPECT_EQ(FindEmbeddedImage("x.bin", stream, image), hintTIFF);
    EXPECT_EQ(image, nullptr);
    EXPECT_TRUE(log.sink().Has(TLogLevel::DEBUG2, "thumgenerator: reached max. tries"));
    // With two false signatures the GIF after them is found.
    std::memset(bytes.data() + 300, 0, 4);
    TBufMemoryStream again(bytes.data(), static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(FindEmbeddedImage("x.bin", again, image), hintGIF);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->Width(), 64);
}

TEST_F(ThumbMaker, FailedBitmapAtTheStartDoesNotEndTheSearch) {
    kvtest::TLogCapture log;
    std::string text = "BMW service notes: oil changed, brakes checked.\n";
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.resize(1024, ' ');
    const std::vector<uint8_t> gif = fixture("pic.gif");
    bytes.insert(bytes.end(), gif.begin(), gif.end());
    EXPECT_EQ(thumb("notes.txt", bytes).size(), QSize(64, 48));
    EXPECT_TRUE(log.sink().Has(TLogLevel::DEBUG2, "bmp at 0"));
    EXPECT_TRUE(log.sink().Has(TLogLevel::DEBUG2, "embedded gif at 1024"));
}

// A stream whose size promises more than it delivers: reads past
// deliverable return nothing. Everything it hands out is zero except a
// JPEG signature at signatureAt; it counts the bytes read.
class TShortStream : public TStream {
public:
    TShortStream(int64_t size, int64_t deliverable, int64_t signatureAt)
        : TStream("TShortStream"),
          size_(size),
          deliverable_(deliverable),
          signature_(signatureAt) {}
    int64_t Read(void* buffer, int64_t count) override {
        const int64_t n = std::max<int64_t>(0, std::min(count, deliverable_ - position_));
        auto* out = static_cast<uint8_t*>(buffer);
        std::memset(out, 0, static_cast<size_t>(n));
        for (int64_t i = 0; i < 3; ++i) {
            const int64_t at = signature_ + i - position_;
            if (at >= 0 && at < n) {
                out[at] = i == 0 ? 0xFF : (i == 1 ? 0xD8 : 0xFF);
            }
        }
        position_ += n;
        bytesRead += n;
        return n;
    }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override {
        const int64_t from = origin == TSeekOrigin::soBeginning ? 0
                             : origin == TSeekOrigin::soCurrent ? position_
                                                                : size_;
        position_ = from + offset;
        return position_;
    }
    int64_t bytesRead = 0;

private:
    int64_t size_;
    int64_t deliverable_;
    int64_t signature_;
    int64_t position_ = 0;
};

TEST_F(ThumbMaker, StreamThatStopsDeliveringEndsTheSearch) {
    // 10 MiB promised, 100,000 bytes delivered: the search must not spin on
    // the window that yields nothing.
    TShortStream stream(10 << 20, 100000, -10);
    std::unique_ptr<TFPCustomImage> image;
    EXPECT_EQ(FindEmbeddedImage("x.bin", stream, image), 0);
    EXPECT_EQ(image, nullptr);
}

TEST_F(ThumbMaker, CandidateIsDecodedFromABoundedView) {
    // A stray JPEG signature early in a 1 GiB file: the reader sees at most
    // the candidate view, not the rest of the file.
    const int64_t size = int64_t{1} << 30;
    TShortStream stream(size, size, 1000);
    std::unique_ptr<TFPCustomImage> image;
    FindEmbeddedImage("movie.bin", stream, image);
    EXPECT_EQ(image, nullptr);
    EXPECT_LE(stream.bytesRead, kSearchAreaSize + kCandidateViewSize + kSearchWindowSize);
    EXPECT_GE(stream.bytesRead, kSearchAreaSize);
}

TEST(VideoFiles, ByMimeTypeOrExtension) {
    EXPECT_TRUE(IsVideoFile("CLIP.MOV", ""));
    EXPECT_TRUE(IsVideoFile("a.ogv", ""));
    EXPECT_FALSE(IsVideoFile("a.mkv", ""));
    EXPECT_TRUE(IsVideoFile("a.bin", "video/quicktime"));
    // A MIME type decides alone.
    EXPECT_FALSE(IsVideoFile("a.mov", "image/jpeg"));
}

TEST_F(ThumbMaker, VideoGivesItsFirstFrame) {
    if (QStandardPaths::findExecutable("ffmpeg").isEmpty()) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    const std::vector<uint8_t> clip = fixture("clip.mp4");
    EXPECT_EQ(thumb("clip.mp4", clip).size(), QSize(260, 195));
    EXPECT_EQ(thumb("found.bin", clip, true, "video/mp4").size(), QSize(260, 195));
}

// A stand-in for ffmpeg: records its process id and arguments, then does
// what the body says.
std::string fakeGrabber(const TTempDir& dir, const std::string& body) {
    const std::string path = dir.file("grabber.sh");
    kvtest::WriteTextFile(path, "#!/bin/sh\necho $$ > '" + dir.file("pid") +
                                    "'\nfor a in \"$@\"; do echo \"$a\"; done > '" +
                                    dir.file("args") + "'\n" + body + "\n");
    ::chmod(path.c_str(), 0700);
    return path;
}

TEST_F(ThumbMaker, HungFrameGrabberIsKilledAfterTheTimeLimit) {
    kvtest::TLogCapture log;
    TFrameGrabberOptions options;
    options.program = fakeGrabber(dir_, "exec sleep 60");
    options.tempFolder = dir_.path();
    options.timeoutMs = 500;
    const std::vector<uint8_t> clip = fixture("clip.mp4");
    TBufMemoryStream stream(clip.data(), static_cast<int64_t>(clip.size()));
    EXPECT_TRUE(GrabVideoFrame("clip.mp4", stream, options).isNull());
    EXPECT_TRUE(log.sink().Has(TLogLevel::WARNING, "no frame after 500 ms"));
    // The grabber is gone (its shell was killed, not left waiting).
    const int pid = std::stoi(kvtest::ReadTextFile(dir_.file("pid")));
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(ThumbMaker, FoundNameNeverReachesTheFrameGrabber) {
    TFrameGrabberOptions options;
    options.program = fakeGrabber(dir_, "cat \"${8#file:}\"");
    options.tempFolder = dir_.path();
    const std::vector<uint8_t> frame = fixture("plain.jpg");
    TBufMemoryStream stream(frame.data(), static_cast<int64_t>(frame.size()));
    const std::string hostile = "x' ; touch pwned ; 'concat:/etc/passwd|http://h/v.mp4";
    // The "frame" is the copy the grabber was given: the data reached it.
    EXPECT_EQ(GrabVideoFrame(hostile, stream, options).size(), QSize(640, 480));
    const std::string args = kvtest::ReadTextFile(dir_.file("args"));
    EXPECT_EQ(args.find("concat"), std::string::npos);
    EXPECT_NE(args.find("-protocol_whitelist\nfile\n-i\nfile:" + dir_.path() + "/kvframe"),
              std::string::npos);
    // The private copy is gone afterwards.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        EXPECT_EQ(entry.path().filename().string().rfind("kvframe", 0), std::string::npos);
    }
}

}  // namespace
}  // namespace kv

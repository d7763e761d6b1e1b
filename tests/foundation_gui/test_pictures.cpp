// Picture loading from the "images" resource folder, the fitting helpers,
// text cut with "..." and the stepwise window resize.
#include <gtest/gtest.h>

#include <unistd.h>
#include <QFile>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QWidget>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/environment.h"
#include "foundation_gui/drawhelpers.h"
#include "foundation_gui/pictures.h"
#include "foundation_gui/support_logcapture.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Every test runs in a process of its own, in parallel with the others, and
// all share the folder beside the program: each process uses its own names.
std::string N(const std::string& name) {
    return name + "_" + std::to_string(::getpid());
}

// Test pictures in the "images" resource folder beside the test program,
// where the loaders look; removed again after the tests.
class PictureFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = fs::path(GetExecutionDir()) / "images";
        fs::create_directories(folder_);
        makePng(N("kvtest_64"), 64, 64);
        makePng(N("kvtest_16"), 16, 16);
        makePng(N("kvtest_wide"), 80, 20);
        // The first 60 bytes of a PNG: a header without picture data.
        std::ifstream in(folder_ / (N("kvtest_64") + ".png"), std::ios::binary);
        std::vector<char> head(60);
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        std::ofstream(folder_ / (N("kvtest_broken") + ".png"), std::ios::binary)
            .write(head.data(), static_cast<std::streamsize>(head.size()));
    }
    static void TearDownTestSuite() {
        for (const std::string& name :
             {N("kvtest_64"), N("kvtest_16"), N("kvtest_wide"), N("kvtest_broken")}) {
            fs::remove(folder_ / (name + ".png"));
        }
    }
    static void makePng(const std::string& name, int width, int height) {
        QImage image(width, height, QImage::Format_ARGB32);
        image.fill(Qt::red);
        ASSERT_TRUE(image.save(QString::fromStdString((folder_ / (name + ".png")).string())));
    }
    void SetUp() override { test::LogCapture::instance().clear(); }

    static inline fs::path folder_;
};

TEST_F(PictureFiles, ImageListGetsPicturesShrunkToItsSize) {
    TImageList list(16, 16);
    LoadPNG3(list, N("kvtest_64"));
    LoadPNG3(list, N("kvtest_16"));
    LoadPNG3(list, N("kvtest_wide"));
    ASSERT_EQ(list.count(), 3);
    EXPECT_EQ(list.picture(0).size(), QSize(16, 16));
    EXPECT_EQ(list.picture(1).size(), QSize(16, 16));
    // Only the longer side is bounded: 80 x 20 becomes 16 x 4.
    EXPECT_EQ(list.picture(2).size(), QSize(16, 4));
}

TEST_F(PictureFiles, MissingPictureIsLoggedAndChangesNothing) {
    TImageList list(16, 16);
    LoadPNG3(list, "kvtest_missing");
    EXPECT_EQ(list.count(), 0);

    QLabel label;
    QPixmap before(5, 5);
    before.fill(Qt::blue);
    label.setPixmap(before);
    LoadPNG4(label, "kvtest_missing");
    EXPECT_EQ(label.pixmap().size(), QSize(5, 5));
    EXPECT_TRUE(test::LogCapture::instance().contains(
        "LoadPNG4: \"kvtest_missing\" (resolved to \"\") does not exist!"));
    EXPECT_FALSE(LoadPNG1("kvtest_missing").has_value());
    EXPECT_TRUE(test::LogCapture::instance().contains(
        "LoadPNG1: \"kvtest_missing\" (resolved to \"\") does not exist!"));
}

TEST_F(PictureFiles, LoadersTakeThePicture) {
    const std::optional<QPixmap> picture = LoadPNG1(N("kvtest_64"));
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->size(), QSize(64, 64));

    QLabel label;
    LoadPNG4(label, N("kvtest_16"));
    EXPECT_EQ(label.pixmap().size(), QSize(16, 16));
}

TEST_F(PictureFiles, BrokenPictureIsSwallowedOnlyByTheFreeLoaders) {
    EXPECT_FALSE(LoadPNG1(N("kvtest_broken")).has_value());
    QPixmap kept(3, 3);
    LoadPNG2(kept, N("kvtest_broken"));
    EXPECT_EQ(kept.size(), QSize(3, 3));

    TImageList list(16, 16);
    EXPECT_THROW(LoadPNG3(list, N("kvtest_broken")), EInvalidGraphic);
    EXPECT_EQ(list.count(), 0);
    QLabel label;
    EXPECT_THROW(LoadPNG4(label, N("kvtest_broken")), EInvalidGraphic);
}

TEST(DrawHelpers, FitSizeToBox) {
    struct Case {
        int w, h, bw, bh, ew, eh;
    };
    const Case cases[] = {
        {640, 480, 260, 260, 260, 195},
        {1024, 768, 1770, 930, 1024, 768},  // never enlarged
        {100, 1000, 50, 20, 0, 0},          // width for a height of 20 would be 2
        {500, 500, 800, 300, 300, 300},     // the height bounds a square in a wide box
        {0, 100, 50, 50, 0, 0},
        {100, -1, 50, 50, 0, 0},
        {1024, 768, 1130, 874, 1024, 768},
        {1024, 768, 750, 450, 600, 450},
    };
    for (const Case& c : cases) {
        int32_t bw = c.bw;
        int32_t bh = c.bh;
        FitSizeToBox(c.w, c.h, bw, bh);
        EXPECT_EQ(bw, c.ew) << c.w << "x" << c.h << " into " << c.bw << "x" << c.bh;
        EXPECT_EQ(bh, c.eh) << c.w << "x" << c.h << " into " << c.bw << "x" << c.bh;
    }
}

TEST(DrawHelpers, FitBitmapToSizeBoundsTheLongerSide) {
    struct Case {
        int w, h, ew, eh;
    };
    const Case cases[] = {{400, 300, 32, 24}, {300, 400, 24, 32}, {300, 300, 32, 32}};
    for (const Case& c : cases) {
        QPixmap picture(c.w, c.h);
        picture.fill(Qt::green);
        FitBitmapToSize(picture, 32, 32);
        EXPECT_EQ(picture.size(), QSize(c.ew, c.eh)) << c.w << "x" << c.h;
    }
    QPixmap empty;
    FitBitmapToSize(empty, 32, 32);
    EXPECT_TRUE(empty.isNull());
}

TEST(DrawHelpers, EllipsisTextCutsWholeCharacters) {
    QPixmap canvas(10, 10);
    QPainter painter(&canvas);
    const QFontMetrics metrics = painter.fontMetrics();
    const QString text = QStringLiteral("Recovered \U0001F600\U0001F600 photo");
    const int full = metrics.horizontalAdvance(text);

    EXPECT_EQ(EllipsisText(metrics, 10 + full, 10, text), text);
    EXPECT_EQ(EllipsisText(metrics, 10, 10, text), QStringLiteral("..."));

    for (int right = 10; right < 10 + full; ++right) {
        const QString shown = EllipsisText(metrics, right, 10, text);
        ASSERT_TRUE(shown.endsWith(QStringLiteral("..."))) << right;
        const QString kept = shown.chopped(3);
        EXPECT_TRUE(text.startsWith(kept)) << right;
        // Never half a character.
        EXPECT_FALSE(!kept.isEmpty() && kept.back().isHighSurrogate()) << right;
        if (!kept.isEmpty()) {
            EXPECT_LE(10 + metrics.horizontalAdvance(shown), right) << right;
        }
    }
}

// Records every width the window takes.
class SizeRecorder : public QWidget {
public:
    std::vector<int> widths;

protected:
    void resizeEvent(QResizeEvent* event) override {
        widths.push_back(width());
        QWidget::resizeEvent(event);
    }
};

TEST(AnimateFormResize, StepsTowardTheNewSize) {
    SizeRecorder form;
    form.resize(400, 200);
    form.show();
    form.widths.clear();
    AnimateFormResize(form, 700, 200, false, 3);
    const std::vector<int> steps{500, 567, 611, 641, 661, 674, 683, 689, 693, 695, 697, 698};
    ASSERT_GE(form.widths.size(), steps.size());
    EXPECT_EQ(std::vector<int>(form.widths.begin(), form.widths.begin() + steps.size()), steps);
    // The final minimum brings a growing window to its full size.
    EXPECT_EQ(form.width(), 700);
    EXPECT_EQ(form.minimumWidth(), 700);

    // Shrinking stops short where a step rounds to one pixel.
    AnimateFormResize(form, 400, 200, false, 3);
    EXPECT_EQ(form.width(), 402);
    EXPECT_EQ(form.minimumWidth(), 400);
}

TEST(AnimateFormResize, OneStepResizesAtOnce) {
    QWidget form;
    form.resize(300, 200);
    form.show();
    AnimateFormResize(form, 500, 260, true, 1);
    EXPECT_EQ(form.size(), QSize(500, 260));
    AnimateFormResize(form, 320, 240, true, 0);  // no steps count as one
    EXPECT_EQ(form.size(), QSize(320, 240));
}

}  // namespace
}  // namespace kv

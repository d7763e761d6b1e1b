// The file viewer window over the items of a FAT image made by mtools: each
// file shown in turn, every owned stream freed exactly once (on replace, on
// close, when the results go, at destruction), and the hex view never left
// on a freed stream.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGroupBox>
#include <QRadioButton>
#include <QTest>
#include <map>

#include "dialogs/hexeditor.h"
#include "dialogs/viewerform.h"
#include "disks/imagedisk.h"
#include "engine/volumeitemstream.h"
#include "fs/fat/support_fat.h"
#include "support/items.h"

namespace kv::test_viewerform {
namespace {

// Counts how often each stream is freed.
std::map<int, int> freed;

class TCountedStream : public TVolumeItemStream {
public:
    TCountedStream(TVolumeItem* item, int id) : TVolumeItemStream(item), id_(id) {}
    ~TCountedStream() override { ++freed[id_]; }

private:
    int id_;
};

class Viewer : public ::testing::Test {
protected:
    void SetUp() override {
        freed.clear();
        path_ = kvtest::UnpackImage("fat12.img", dir_);
        ASSERT_FALSE(path_.empty());
        m_ = kvtest::MountDisk(std::make_unique<TImageDisk>(path_));
        ASSERT_TRUE(m_.ok);
        middle_ = kvtest::FindItem(m_.root(), "MIDDLE.BIN");
        readme_ = kvtest::FindItem(m_.root(), "README.TXT");
        ASSERT_NE(middle_, nullptr);
        ASSERT_NE(readme_, nullptr);
    }
    // The hex text of the item's first byte, as the view's first cell shows it.
    static std::string firstByteText(TVolumeItem* item) {
        uint8_t byte = 0;
        EXPECT_EQ(item->readFileAt(&byte, 1, 0), 1);
        char text[3];
        std::snprintf(text, sizeof text, "%02X", byte);
        return text;
    }
    // What the item actions do for View.
    void view(TViewerForm& form, TVolumeItem* item, int id) {
        form.setStream(new TCountedStream(item, id));
        form.ownsStream = true;
        form.show();
    }

    kvtest::TTempDir dir_;
    std::string path_;
    kvtest::TMounted m_;
    TVolumeItem* middle_ = nullptr;
    TVolumeItem* readme_ = nullptr;
};

TEST_F(Viewer, OnlyHexModeIsOffered) {
    TViewerForm form;
    for (const char* name : {"RadioButtonText", "RadioButtonBinary", "RadioButtonUnicode"}) {
        ASSERT_NE(form.findChild<QRadioButton*>(name), nullptr) << name;
        EXPECT_FALSE(form.findChild<QRadioButton*>(name)->isEnabled()) << name;
    }
    EXPECT_TRUE(form.findChild<QRadioButton*>("RadioButtonHex")->isChecked());
    EXPECT_FALSE(form.isModal());
}

// At the window's default size the "Show as" row is whole: its caption and
// every button inside the group, none cut off at its edge.
TEST_F(Viewer, TheShowAsRowIsWholeAtTheDefaultSize) {
    TViewerForm form;
    form.show();
    QCoreApplication::processEvents();
    const QGroupBox* group = form.findChild<QGroupBox*>("RadioGroup1");
    ASSERT_NE(group, nullptr);
    EXPECT_GE(group->height(), group->minimumSizeHint().height());
    for (const QRadioButton* button : group->findChildren<QRadioButton*>()) {
        EXPECT_TRUE(group->rect().contains(button->geometry()))
            << button->objectName().toStdString();
        EXPECT_GE(button->height(), button->sizeHint().height())
            << button->objectName().toStdString();
    }
}

TEST_F(Viewer, TwoFilesInTurnFreeEachStreamOnce) {
    TViewerForm form;
    view(form, middle_, 1);
    EXPECT_EQ(form.viewer()->Stream(), form.stream());
    EXPECT_EQ(form.viewer()->cellText(2, 1), firstByteText(middle_));
    view(form, readme_, 2);
    EXPECT_EQ(freed, (std::map<int, int>{{1, 1}}));
    EXPECT_EQ(form.viewer()->cellText(2, 1), firstByteText(readme_));
    // Closing frees the stream and takes the view off it; the next file
    // after that frees nothing twice.
    form.close();
    EXPECT_EQ(freed, (std::map<int, int>{{1, 1}, {2, 1}}));
    EXPECT_EQ(form.viewer()->Stream(), nullptr);
    view(form, middle_, 3);
    EXPECT_EQ(form.viewer()->cellText(2, 1), firstByteText(middle_));
    EXPECT_EQ(freed, (std::map<int, int>{{1, 1}, {2, 1}}));
}

TEST_F(Viewer, ResultsGoingDetachTheStream) {
    TViewerForm form;
    view(form, readme_, 1);
    form.detachStream();
    EXPECT_EQ(freed, (std::map<int, int>{{1, 1}}));
    EXPECT_EQ(form.viewer()->Stream(), nullptr);
    EXPECT_FALSE(form.isVisible());
    // Nothing is left to free when the window goes.
    {
        TViewerForm last;
        view(last, middle_, 2);
    }
    EXPECT_EQ(freed, (std::map<int, int>{{1, 1}, {2, 1}}));
}

TEST_F(Viewer, StreamNotOwnedStaysTheCallers) {
    TViewerForm form;
    TCountedStream first(middle_, 1);
    form.setStream(&first);
    form.show();
    form.setStream(nullptr);
    form.close();
    EXPECT_TRUE(freed.empty());
}

}  // namespace
}  // namespace kv::test_viewerform

// A sector viewer with its search and offset list windows over a 4 MiB image
// file of known bytes, with the message boxes and the save dialog answered
// in place of the user.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "dialogs/dialogmessages.h"
#include "dialogs/diskviewer.h"
#include "dialogs/diskviewerofsfrm.h"
#include "dialogs/diskviewersearchfrm.h"
#include "dialogs/hexeditor.h"
#include "disks/imagedisk.h"
#include "support/files.h"
#include "support/tempdir.h"

namespace kvtest {

struct TShownMessage {
    std::string caption;
    std::string text;
    kv::TDialogMessageKind kind;
};

// The image's bytes: a pseudo-random pattern without the byte 4F, so that the
// bytes 4F 1A occur only where a test puts them.
inline std::vector<uint8_t> MakeImageBytes(size_t size) {
    std::vector<uint8_t> bytes(size);
    uint32_t x = 2463534242u;
    for (uint8_t& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
        if (b == 0x4F) {
            b = 0x50;
        }
    }
    return bytes;
}

class ViewerFixture : public ::testing::Test {
protected:
    static constexpr size_t kImageSize = 4 * 1024 * 1024;

    void SetUp() override {
        image = dir.file("disk4m.img");
        std::vector<uint8_t> bytes = MakeImageBytes(kImageSize);
        for (size_t at : hitOffsets) {
            bytes[at] = 0x4F;
            bytes[at + 1] = 0x1A;
        }
        WriteFile(image, bytes);
        disk = std::make_unique<kv::TImageDisk>(image);
        search = std::make_unique<kv::TFormSearch>();
        offsets = std::make_unique<kv::TFormOfs>();
        viewer = std::make_unique<kv::TFormDiskViewer>(search.get(), offsets.get());
        viewer->setSaveFileChooser([this](const std::string& proposed) {
            proposedNames.push_back(proposed);
            return saveTo;
        });
        previousHandler =
            kv::setDialogMessageHandler([this](const std::string& caption, const std::string& text,
                                               kv::TDialogMessageKind kind) {
                messages.push_back({caption, text, kind});
            });
    }

    void TearDown() override {
        viewer.reset();
        kv::setDialogMessageHandler(previousHandler);
    }

    // Shows the disk and makes the viewer the active window, so that its
    // shortcuts work.
    void showAndActivate() {
        viewer->ShowDisk(disk.get());
        viewer->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(viewer.get()));
        viewer->HexEditor->setFocus();
        QApplication::processEvents();
    }

    std::vector<uint8_t> imageBytes(int64_t from, int64_t count) const {
        const std::vector<uint8_t> all = ReadWholeFile(image);
        return {all.begin() + from, all.begin() + from + count};
    }

    const std::vector<size_t> hitOffsets = {123457, 3000000};
    TTempDir dir;
    std::string image;
    std::string saveTo;
    std::unique_ptr<kv::TImageDisk> disk;
    std::unique_ptr<kv::TFormSearch> search;
    std::unique_ptr<kv::TFormOfs> offsets;
    std::unique_ptr<kv::TFormDiskViewer> viewer;
    std::vector<std::string> proposedNames;
    std::vector<TShownMessage> messages;
    kv::TDialogMessageHandler previousHandler;
};

}  // namespace kvtest

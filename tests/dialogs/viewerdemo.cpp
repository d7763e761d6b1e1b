// Shows the sector viewer, its search window and its offset list on an image
// file, for looking at the windows on a real display:
//   dialogs_viewerdemo <image file> [language folder base]
// Not a test: nothing checks what it shows.
#include <QApplication>
#include <cstdio>
#include <memory>

#include "dialogs/diskviewer.h"
#include "dialogs/diskviewerofsfrm.h"
#include "dialogs/diskviewersearchfrm.h"
#include "disks/imagedisk.h"
#include "foundation/lang.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <image file> [resources folder]\n", argv[0]);
        return 2;
    }
    if (argc > 2) {
        kv::globalLanguage->setLanguageFolder(argv[2], "lang");
    }
    kv::TImageDisk disk(argv[1]);
    kv::TFormSearch search;
    kv::TFormOfs offsets;
    kv::TFormDiskViewer viewer(&search, &offsets);
    viewer.ShowDisk(&disk);
    viewer.MenuItemSettingsClick();
    viewer.MenuItemResultsClick();
    return app.exec();
}

// Shows the remote recovery window, for looking at it on a real display:
//   dialogs_remotedemo [resources folder] [choose|supporter|supported]
// The public address is not looked up (no page is fetched); the window shows
// the host name instead. Not a test: nothing checks what it shows.
#include <QApplication>
#include <QTimer>
#include <cstring>
#include <string>

#include "dialogs/netaddress.h"
#include "dialogs/remoterec.h"
#include "foundation/lang.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc > 1) {
        kv::globalLanguage->setLanguageFolder(argv[1], "lang");
    }
    const std::string side = argc > 2 ? argv[2] : "choose";
    kv::TremoteRecFrm window;
    window.setAddressLookups([] { return std::string(); }, kv::GetLANIP);
    QTimer::singleShot(0, &window, [&window, side] {
        if (side == "supporter") {
            window.Panel2Click();
        } else if (side == "supported") {
            window.Panel3Click();
        }
    });
    window.Execute();
    return 0;
}

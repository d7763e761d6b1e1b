// The dialogs' tests share the foundation's desktop test main (offscreen
// QApplication, private home folder).
#include "../foundation_gui/support_qtmain.cpp"

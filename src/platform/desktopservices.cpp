/*
 * Installs two backends; each opens its connection only when asked to work.
 */
#include "platform/desktopservices.h"

#include "platform/logindinhibit.h"
#include "platform/pulsesound.h"

namespace kv {

void registerDesktopServices() {
    registerLogindInhibitor();
    registerPulseSound();
}

}  // namespace kv

#include "foundation/startup.h"

#include "foundation/cmdline.h"
#include "foundation/generalutils.h"
#include "foundation/logstartup.h"

namespace kv {

void startup(int argc, const char* const* argv) {
    SetCommandLine(argc, argv);
    // The logging module starts before every module that logs.
    InitLoggingModule();
    MaskFloatingPointExceptions();
    RaiseOpenFileLimit();
}

void shutdown() {
    FinalizeLoggingModule();
}

}  // namespace kv

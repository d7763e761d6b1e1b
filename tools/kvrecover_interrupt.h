// SIGINT, SIGTERM and SIGHUP (the terminal closed, an SSH connection
// dropped) end kvrecover's work the way the window's Cancel does: the
// running operation is told to stop at its next progress report (a save
// removes the file it was writing, an image gets its side file), what was
// done is printed, and the exit status is 128 + the signal's number. A
// second SIGINT or SIGTERM ends the program at once; a hangup is never taken
// as asked twice, since a closing terminal signals more than once.
#pragma once

#include <memory>
#include <streambuf>

namespace kvtool {

// Installs the handlers; call once, before any work starts.
void CatchInterrupts();

// The signal that asked the work to stop; 0 while none came.
int InterruptSignal();

// The exit status of a run that a signal stopped: 128 + its number.
int InterruptedStatus();

// "SIGINT", "SIGTERM" or "SIGHUP".
const char* InterruptName(int signal);

// Standard output and error of the run, written by kvrecover's own buffers
// for the life of the object: after a hangup the terminal is gone, and what
// could no longer be written there goes to the system log (as "kvrecover"),
// so that the result of the work is not lost with it.
class TOutputAfterHangup {
public:
    TOutputAfterHangup();
    ~TOutputAfterHangup();
    TOutputAfterHangup(const TOutputAfterHangup&) = delete;
    TOutputAfterHangup& operator=(const TOutputAfterHangup&) = delete;

private:
    std::unique_ptr<std::streambuf> out_;
    std::unique_ptr<std::streambuf> err_;
    std::streambuf* outBefore_ = nullptr;
    std::streambuf* errBefore_ = nullptr;
};

}  // namespace kvtool

// SIGINT and SIGTERM end kvrecover's work the way the window's Cancel does:
// the running operation is told to stop at its next progress report (a save
// removes the file it was writing, an image gets its side file), what was
// done is printed, and the exit status is 128 + the signal's number. A
// second signal ends the program at once.
#pragma once

namespace kvtool {

// Installs the handlers; call once, before any work starts.
void CatchInterrupts();

// The signal that asked the work to stop; 0 while none came.
int InterruptSignal();

// The exit status of a run that a signal stopped: 128 + its number.
int InterruptedStatus();

}  // namespace kvtool

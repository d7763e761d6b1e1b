// The Linux services of the foundation's power management and sound, made
// known to it in one call that the application's start-up makes.
#pragma once

namespace kv {

// logind keeps the machine awake during operations; PulseAudio plays the
// completion sound.
void registerDesktopServices();

}  // namespace kv

// Why readers that found their own file system on a disk did not take it
// ("ext2 revision 0: not read"): a reader tells it while automount tries it,
// and a front end that got no volume shows it in place of "no file system
// recognised". Kept per disk (the one automount was given) until the next
// automount of that disk; thread-safe.
#pragma once

#include <string>
#include <vector>

namespace kv {

class TDisk;

// A reader's refusal of the disk, each text once.
void NoteMountRefusal(const TDisk* disk, const std::string& text);
// The refusals of the disk's last automount, in the order the readers were
// tried; empty after a mount that succeeded.
std::vector<std::string> MountRefusals(const TDisk* disk);
void ClearMountRefusals(const TDisk* disk);

}  // namespace kv

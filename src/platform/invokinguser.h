// The user a program run as root works for: sudo names the user who ran it
// in SUDO_UID and SUDO_GID, pkexec in PKEXEC_UID. What such a run makes in
// that user's folders (saved files, their folders, images) is given to that
// user, or the user could neither open nor delete it.
#pragma once

#include <sys/types.h>

#include <optional>

namespace kv {

struct TInvokingUser {
    uid_t uid = 0;
    gid_t gid = 0;
};

// A user or group number as the environment gives it: decimal digits only,
// below (uid_t)-1, which means "no user" to the system calls.
std::optional<unsigned> ParseUserNumber(const char* text);

// The user a process whose effective user is euid works for, from the
// values of SUDO_UID, SUDO_GID and PKEXEC_UID (nullptr when unset); none
// unless euid is root and the values are numbers. pkexec names no group:
// the user's own group comes from the user database.
std::optional<TInvokingUser> InvokingUserFrom(uid_t euid, const char* sudoUid, const char* sudoGid,
                                              const char* pkexecUid);

// This process's, read from its environment once.
const std::optional<TInvokingUser>& InvokingUser();

// Gives what the descriptor names (a file or folder this run just made) to
// the invoking user, when there is one; never through a link, as the
// descriptor is the object itself. False with errno when the system
// refuses; true when there is no one to give it to.
bool GiveToInvokingUser(int fd);

}  // namespace kv

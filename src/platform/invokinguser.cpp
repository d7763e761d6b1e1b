/*
 * Works out which user a root process acts for and hands ownership of files to that user.
 * InvokingUserFrom makes the decision from its arguments alone; InvokingUser feeds it the real
 * process values once and keeps the answer, which GiveToInvokingUser then applies to a descriptor.
 */
#include "platform/invokinguser.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace kv {

namespace {

// 4294967295 has ten digits, and no ten-digit number can overflow the unsigned long long used for
// parsing.
constexpr size_t kMaxUserNumberDigits = 10;

// The group of the user's passwd entry; nullopt when it has none.
std::optional<gid_t> primaryGroupOf(uid_t uid) {
    // sysconf gives -1 when the system names no limit, hence the fixed fallback.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<size_t>(size > 0 ? size : 16384));
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return found->pw_gid;
}

}  // namespace

std::optional<unsigned> ParseUserNumber(const char* text) {
    if (text == nullptr || *text == '\0' || std::strlen(text) > kMaxUserNumberDigits) {
        return std::nullopt;
    }
    unsigned long long value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(*p - '0');
    }
    if (value >= 0xFFFFFFFFull) {
        return std::nullopt;
    }
    return static_cast<unsigned>(value);
}

std::optional<TInvokingUser> InvokingUserFrom(uid_t euid, const char* sudoUid, const char* sudoGid,
                                              const char* pkexecUid) {
    if (euid != 0) {
        return std::nullopt;
    }
    // A valid SUDO_UID settles the matter: if no group can be found for it, PKEXEC_UID is not
    // tried.
    if (const auto uid = ParseUserNumber(sudoUid)) {
        const auto gid = ParseUserNumber(sudoGid);
        const auto group = gid ? std::optional<gid_t>(*gid) : primaryGroupOf(*uid);
        if (group) {
            return TInvokingUser{*uid, *group};
        }
        return std::nullopt;
    }
    if (const auto uid = ParseUserNumber(pkexecUid)) {
        if (const auto group = primaryGroupOf(*uid)) {
            return TInvokingUser{*uid, *group};
        }
    }
    return std::nullopt;
}

const std::optional<TInvokingUser>& InvokingUser() {
    static const std::optional<TInvokingUser> user = InvokingUserFrom(
        ::geteuid(), std::getenv("SUDO_UID"), std::getenv("SUDO_GID"), std::getenv("PKEXEC_UID"));
    return user;
}

bool GiveToInvokingUser(int fd) {
    const std::optional<TInvokingUser>& user = InvokingUser();
    // What root makes normally belongs to root already, so uid 0 needs no change.
    if (!user || user->uid == 0) {
        return true;
    }
    return ::fchown(fd, user->uid, user->gid) == 0;
}

}  // namespace kv

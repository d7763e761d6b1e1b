// The user a run as root works for, from sudo's and pkexec's variables.
#include "platform/invokinguser.h"

#include <gtest/gtest.h>

namespace {

using kv::InvokingUserFrom;

TEST(InvokingUser, ComesFromSudoOrPkexecOnlyForRoot) {
    struct Case {
        uid_t euid;
        const char* sudoUid;
        const char* sudoGid;
        const char* pkexecUid;
        bool found;
        uid_t uid;
        gid_t gid;
    };
    const Case cases[] = {
        {0, "1000", "1001", nullptr, true, 1000, 1001},
        // sudo without its group: the user's own, from the user database.
        {0, "65534", nullptr, nullptr, true, 65534, 65534},
        {0, nullptr, nullptr, "65534", true, 65534, 65534},
        {0, "0", "0", nullptr, true, 0, 0},
        // Not root: nothing can be given away.
        {1000, "1000", "1000", "1000", false, 0, 0},
        // Not a number, or the value that means "no user".
        {0, "10x", "1000", nullptr, false, 0, 0},
        {0, "-1", "1000", nullptr, false, 0, 0},
        {0, "4294967295", "1000", nullptr, false, 0, 0},
        {0, "", nullptr, nullptr, false, 0, 0},
        // A user pkexec names who is in no user database has no group.
        {0, nullptr, nullptr, "3999999", false, 0, 0},
        {0, nullptr, nullptr, nullptr, false, 0, 0},
    };
    for (const Case& c : cases) {
        const auto user = InvokingUserFrom(c.euid, c.sudoUid, c.sudoGid, c.pkexecUid);
        ASSERT_EQ(user.has_value(), c.found)
            << (c.sudoUid ? c.sudoUid : "-") << " " << (c.pkexecUid ? c.pkexecUid : "-");
        if (user) {
            EXPECT_EQ(user->uid, c.uid);
            EXPECT_EQ(user->gid, c.gid);
        }
    }
}

}  // namespace

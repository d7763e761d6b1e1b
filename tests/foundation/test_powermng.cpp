/*
 * Checks that TPowerManagement holds at most one sleep inhibitor while an activity runs, and lets
 * go of it when the activity stops or the backend is replaced. A fake backend hands out locks
 * whose constructor and destructor update shared counts, so a test can see how many were taken and
 * how many are still held. An activity that gets no lock must run all the same.
 */
#include "foundation/powermng.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/logging.h"
#include "support/logcapture.h"

using namespace kv;

namespace {

// Counts inhibitors given and still held; may give none at all.
struct InhibitorCounts {
    // Only grows, while live falls again when a lock is destroyed.
    int taken = 0;
    int live = 0;
    std::string who;
};

class FakeInhibitors : public TSleepInhibitorBackend {
public:
    // The counts are shared because the power object owns the backend and may destroy it before
    // the test reads them.
    FakeInhibitors(std::shared_ptr<InhibitorCounts> counts, bool giveNone)
        : counts_(std::move(counts)), giveNone_(giveNone) {}

    std::unique_ptr<TSleepInhibitor> Inhibit(const std::string& who, const std::string&) override {
        // Recorded before the refusal, so it is set even when no lock is given.
        counts_->who = who;
        if (giveNone_) {
            return nullptr;
        }
        ++counts_->taken;
        return std::make_unique<Lock>(counts_);
    }

private:
    struct Lock : TSleepInhibitor {
        explicit Lock(std::shared_ptr<InhibitorCounts> c) : counts(std::move(c)) { ++counts->live; }
        ~Lock() override { --counts->live; }
        std::shared_ptr<InhibitorCounts> counts;
    };
    std::shared_ptr<InhibitorCounts> counts_;
    bool giveNone_;
};

}  // namespace

TEST(PowerManagement, OneInhibitorPerActivity) {
    auto counts = std::make_shared<InhibitorCounts>();
    TPowerManagement power;
    power.setBackend(std::make_unique<FakeInhibitors>(counts, false));

    power.StartActivity();
    EXPECT_EQ(counts->taken, 1);
    EXPECT_EQ(counts->live, 1);
    EXPECT_EQ(counts->who, "KESTRALVINOX");
    EXPECT_TRUE(power.isInhibiting());
    power.StartActivity();  // the second start takes none
    power.UpdateActivity();
    EXPECT_EQ(counts->taken, 1);
    EXPECT_EQ(counts->live, 1);

    power.StopActivity();
    EXPECT_EQ(counts->live, 0);
    EXPECT_FALSE(power.isInhibiting());
    EXPECT_FALSE(power.isActive());
    power.StopActivity();
    EXPECT_EQ(counts->live, 0);

    // A new activity takes a new one; replacing the backend releases it.
    power.StartActivity();
    EXPECT_EQ(counts->taken, 2);
    power.setBackend(nullptr);
    EXPECT_EQ(counts->live, 0);
    // Only the lock is gone. Being active and inhibiting sleep are separate states.
    EXPECT_TRUE(power.isActive());
}

TEST(PowerManagement, WithoutInhibitorsOnlyOneLogLine) {
    kvtest::TLogCapture capture;

    TPowerManagement power;  // the default backend
    power.StartActivity();
    power.StopActivity();
    power.StartActivity();
    EXPECT_TRUE(power.isActive());
    EXPECT_FALSE(power.isInhibiting());
    // Two starts without a lock log one line together, not one each.
    EXPECT_EQ(capture.sink().Texts().size(), 1u);

    // A backend that gives none leaves the activity running without a lock.
    auto counts = std::make_shared<InhibitorCounts>();
    TPowerManagement refused;
    refused.setBackend(std::make_unique<FakeInhibitors>(counts, true));
    refused.StartActivity();
    EXPECT_TRUE(refused.isActive());
    EXPECT_FALSE(refused.isInhibiting());
}

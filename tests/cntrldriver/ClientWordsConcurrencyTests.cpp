// The StatusBlock words a mapped client writes while the capture side uses
// them: a KeepAlive refresh that meets the countdown is never overwritten by
// the count of the value read before it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "CntrlDriver/StatusRules.h"

namespace {

TEST(ClientWords, AKeepAliveRefreshMeetingTheCountdownIsNeverLost)
{
    constexpr int Rounds = 10000;
    StatusBlock status{};
    std::atomic<int> go{0}, done{0};
    int lost = 0;
    std::thread client([&] {
        for (int round = 1; round <= Rounds; ++round) {
            while (go.load(std::memory_order_acquire) != round) {
            }
            StatusRules::StoreWord(status.KeepAlive, 20); // the client is alive
            done.fetch_add(1, std::memory_order_acq_rel);
        }
    });
    for (int round = 1; round <= Rounds; ++round) {
        StatusRules::StoreWord(status.KeepAlive, 1); // the last period before the watchdog runs out
        go.store(round, std::memory_order_release);
        StatusRules::CountDownKeepAlive(status);
        while (done.load(std::memory_order_acquire) != round) {
        }
        // 20, or 19 when the refresh came first; 0 only if it was lost.
        if (StatusRules::LoadWord(status.KeepAlive) == 0)
            ++lost;
    }
    client.join();
    EXPECT_EQ(lost, 0);
}

} // namespace

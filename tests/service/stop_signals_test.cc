#include "src/service/stop_signals.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "src/logging/log.h"

namespace tarvel::service {
namespace {

using namespace std::chrono_literals;

// Puts the test thread's signal mask back after the test.
class StopSignalsTest : public ::testing::Test {
 protected:
  void SetUp() override { pthread_sigmask(SIG_SETMASK, nullptr, &savedMask); }
  void TearDown() override { pthread_sigmask(SIG_SETMASK, &savedMask, nullptr); }

 private:
  sigset_t savedMask;
};

TEST_F(StopSignalsTest, TakesEachPendingStopSignalOnceAndNothingElse) {
  StopSignals signals;
  EXPECT_EQ(signals.TakeWithin(0ms), std::nullopt);
  ASSERT_EQ(::raise(SIGTERM), 0);  // blocked: it waits for the taker
  ASSERT_EQ(::raise(SIGINT), 0);
  const std::optional<int> first = signals.TakeWithin(0ms);
  const std::optional<int> second = signals.TakeWithin(10s);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(std::set<int>({*first, *second}), std::set<int>({SIGTERM, SIGINT}));
  EXPECT_EQ(signals.TakeWithin(0ms), std::nullopt);
}

// What the process writes and how it ends when shutdown outlasts its grace.
TEST(ShutdownWatchdogDeathTest, AGraceThatRunsOutWritesTheLastLineAndEndsWithStatusOne) {
  EXPECT_EXIT(
      {
        utils::InitEarlyLog();
        ArmShutdownWatchdog(1ms, utils::PrepareLine(spdlog::level::err, "tasks hang",
                                                    std::chrono::system_clock::now()));
        for (;;) ::pause();  // a task that never ends
      },
      ::testing::ExitedWithCode(1), R"(\[error\] tasks hang)");
}

}  // namespace
}  // namespace tarvel::service

// The bridge task's queue: posted jobs in order, timers when due and never once cancelled,
// questions answered in line, and a stop that drops what waits.
#include "src/devices/task_queue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace tarvel::router {
namespace {

using namespace std::chrono_literals;

TEST(TaskQueueTest, JobsRunInOrderAndDueTimersAfterThePostedOnesWaiting) {
  TaskQueue task("test-task");
  std::vector<std::string> ran;  // written on the task only
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  task.Post([released] { released.wait(); });  // holds the task while the others queue up
  task.ScheduleAt(TaskQueue::Clock::now(), [&] { ran.push_back("due timer"); });
  const auto cancelled = task.ScheduleAt(TaskQueue::Clock::now(), [&] { ran.push_back("no"); });
  task.ScheduleAfter(1h, [&] { ran.push_back("far timer"); });
  task.Post([&] { ran.push_back("first"); });
  task.Post([&] { ran.push_back("second"); });
  task.Cancel(cancelled);
  release.set_value();
  // Behind every job posted before it, and the timer due by then.
  const std::vector<std::string> seen = task.Ask<std::vector<std::string>>([&] { return ran; });
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
  // Timers run in the order they come due.
  std::promise<std::vector<std::string>> later;
  task.ScheduleAt(TaskQueue::Clock::now(), [&] { later.set_value(ran); });
  EXPECT_EQ(later.get_future().get(), (std::vector<std::string>{"first", "second", "due timer"}));
}

TEST(TaskQueueTest, AQuestionFromTheTaskItselfIsAnsweredInLine) {
  TaskQueue task("test-task");
  EXPECT_EQ(task.Ask<int>([&] { return task.Ask<int>([] { return 7; }) + 1; }), 8);
  EXPECT_TRUE(task.Run([&] { return task.OnTask(); }));
  EXPECT_FALSE(task.OnTask());
}

TEST(TaskQueueTest, StopDropsWhatWaitsAndAClosedOwnersJobsDoNothing) {
  TaskQueue task("test-task");
  auto jobs = std::make_unique<TaskJobs>(task);
  bool ranAfterClose = false;
  jobs->ScheduleAt(TaskQueue::Clock::now() + 10ms, [&] { ranAfterClose = true; });
  jobs->Close();
  // A job of the closed owner that comes due does nothing; the task goes on.
  task.ScheduleAfter(20ms, [] {});
  EXPECT_EQ(task.Ask<int>([] { return 1; }), 1);
  // A job that runs until the stop is asked for, and a question behind it.
  std::promise<void> holding;
  task.Post([&] {
    holding.set_value();
    std::mutex mu;
    std::condition_variable_any stopped;
    std::unique_lock lock(mu);
    (void)stopped.wait(lock, task.StopToken(), [] { return false; });
  });
  holding.get_future().wait();
  auto waiting = std::async(std::launch::async, [&] { return task.Ask<int>([] { return 2; }); });
  task.Stop();
  EXPECT_TRUE(task.Stopped());
  EXPECT_THROW(waiting.get(), std::future_error) << "the question was dropped, not answered";
  EXPECT_EQ(task.Run([] { return 3; }), 3) << "after the stop, in line";
  EXPECT_FALSE(ranAfterClose);
}

}  // namespace
}  // namespace tarvel::router

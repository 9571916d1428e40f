// TaskQueue: one thread that runs the jobs posted to it in order and the jobs scheduled on it
// when they are due; the bridge side's one task. A job that throws is logged and the task
// goes on. Post/Schedule/Cancel/Ask/Stop: any thread. Jobs: the queue's own thread. Lock
// rules: mu guards the jobs and timers only; no job runs with it held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace tarvel::router {

class TaskQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using Job = std::function<void()>;
  using TimerId = uint64_t;

  // Starts the thread, named `name` (at most 15 characters are kept).
  explicit TaskQueue(std::string name);
  // Stop().
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Runs `job` after the jobs posted before it. Dropped once stopping.
  void Post(Job job);
  // Runs `job` once `at` has come, after the posted jobs waiting then; ids are never 0.
  TimerId ScheduleAt(Clock::time_point at, Job job);
  TimerId ScheduleAfter(std::chrono::milliseconds pause, Job job) {
    return ScheduleAt(Clock::now() + pause, std::move(job));
  }
  // A timer not run yet is dropped; 0 and ids already run are ignored.
  void Cancel(TimerId timer);

  // Runs `job` on the task and waits for its result; on the task itself it runs at once.
  // A queue that stops before running it throws std::future_error (broken promise).
  template <typename T>
  T Ask(std::function<T()> job);

  // True on the queue's own thread.
  bool OnTask() const { return std::this_thread::get_id() == threadId; }
  // True once Stop has returned: no job runs any more, so the objects the jobs used may be
  // touched by whoever stopped it.
  bool Stopped() const { return stopped.load(); }
  // Runs `job` on the task and waits for it; at once when on the task or after Stop.
  template <typename F>
  auto Run(F&& job) -> decltype(job());
  // Ends the thread after the job running now (a bridge request runs to its time-out); the
  // jobs and timers waiting are dropped. Not from a job. Idempotent.
  void Stop();
  // The thread's stop token: long jobs ask it between steps.
  std::stop_token StopToken() const { return thread.get_stop_token(); }

 private:
  void run(std::stop_token stop);

  // Serves the threads that hand work over (routing, the event stream's reader, the main task
  // at start-up and shutdown) and the queue's own thread.
  mutable std::mutex mu;
  std::condition_variable_any wake;
  // Guarded by mu.
  std::deque<Job> jobs;
  std::multimap<Clock::time_point, std::pair<TimerId, Job>> timers;
  TimerId lastTimer = 0;

  std::thread::id threadId;  // set at construction, read-only after
  std::atomic<bool> stopped{false};
  std::jthread thread;  // last: starts once everything above exists
};

// The jobs one object puts on a shared task. Once Close has run (in the owner's destructor),
// the jobs of that owner still queued or scheduled do nothing, so none runs on an object that
// is gone. Its flag is read and written on the task only. Any thread.
class TaskJobs {
 public:
  using Job = TaskQueue::Job;
  using TimerId = TaskQueue::TimerId;
  explicit TaskJobs(TaskQueue& task) : task(task) {}
  TaskJobs(const TaskJobs&) = delete;
  TaskJobs& operator=(const TaskJobs&) = delete;

  TaskQueue& Task() const { return task; }
  void Post(Job job) { task.Post(wrap(std::move(job))); }
  TimerId ScheduleAfter(std::chrono::milliseconds pause, Job job) {
    return task.ScheduleAfter(pause, wrap(std::move(job)));
  }
  TimerId ScheduleAt(TaskQueue::Clock::time_point at, Job job) {
    return task.ScheduleAt(at, wrap(std::move(job)));
  }
  void Cancel(TimerId timer) { task.Cancel(timer); }
  // On the task, after the job running now: `lastly`, then no job of this owner runs any more.
  // A task that is stopping runs no further job anyway: then `lastly` runs here.
  void Close(const std::function<void()>& lastly = {});

 private:
  Job wrap(Job job) {
    return [alive = alive, job = std::move(job)] {
      if (*alive) job();
    };
  }

  TaskQueue& task;
  const std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

template <typename T>
T TaskQueue::Ask(std::function<T()> job) {
  if (OnTask()) return job();  // waiting for ourselves would never end
  auto promise = std::make_shared<std::promise<T>>();
  auto answer = promise->get_future();
  // The job holds the only reference: dropped unrun, it breaks the promise and ends the wait.
  Post([promise = std::move(promise), job = std::move(job)] {
    try {
      promise->set_value(job());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  return answer.get();
}

template <typename F>
auto TaskQueue::Run(F&& job) -> decltype(job()) {
  using T = decltype(job());
  if (OnTask() || Stopped()) return job();
  if constexpr (std::is_void_v<T>) {
    (void)Ask<bool>([&job] {
      job();
      return true;
    });
  } else {
    return Ask<T>([&job] { return job(); });
  }
}

}  // namespace tarvel::router

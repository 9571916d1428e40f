#include "src/devices/task_queue.h"

#include <spdlog/spdlog.h>

#include <exception>

#include "common/thread_name.h"

namespace tarvel::router {

TaskQueue::TaskQueue(std::string name) {
  thread = std::jthread([this, name = std::move(name)](std::stop_token stop) {
    NameThisThread(name.c_str());
    run(stop);
  });
  // Jobs come after this constructor returns, through mu: they see the id.
  std::scoped_lock lock(mu);
  threadId = thread.get_id();
}

TaskQueue::~TaskQueue() { Stop(); }

void TaskQueue::Post(Job job) {
  {
    std::scoped_lock lock(mu);
    if (thread.get_stop_token().stop_requested()) return;
    jobs.push_back(std::move(job));
  }
  wake.notify_all();
}

TaskQueue::TimerId TaskQueue::ScheduleAt(Clock::time_point at, Job job) {
  TimerId id = 0;
  {
    std::scoped_lock lock(mu);
    id = ++lastTimer;
    if (thread.get_stop_token().stop_requested()) return id;
    timers.emplace(at, std::make_pair(id, std::move(job)));
  }
  wake.notify_all();
  return id;
}

void TaskQueue::Cancel(TimerId timer) {
  if (timer == 0) return;
  std::scoped_lock lock(mu);
  for (auto it = timers.begin(); it != timers.end(); ++it) {
    if (it->second.first == timer) {
      timers.erase(it);
      return;
    }
  }
}

void TaskQueue::Stop() {
  if (!thread.joinable()) return;
  thread.request_stop();  // wakes the wait below through its stop token
  if (OnTask()) return;   // a job stopping its own queue: the thread ends after the job
  thread.join();
  std::deque<Job> dropped;
  std::multimap<Clock::time_point, std::pair<TimerId, Job>> droppedTimers;
  {
    std::scoped_lock lock(mu);
    dropped.swap(jobs);
    droppedTimers.swap(timers);
  }
  stopped.store(true);
  // Freed without the lock: a job's captures may end waits (a promise never kept) elsewhere.
  dropped.clear();
  droppedTimers.clear();
}

void TaskJobs::Close(const std::function<void()>& lastly) {
  const auto close = [this, &lastly] {
    if (lastly) lastly();
    *alive = false;
  };
  try {
    task.Run(close);
  } catch (const std::future_error&) {
    // Stopping: the task takes no further job, so the owner's are over.
    close();
  }
}

void TaskQueue::run(std::stop_token stop) {
  std::unique_lock lock(mu);
  while (!stop.stop_requested()) {
    Job job;
    if (!jobs.empty()) {
      job = std::move(jobs.front());
      jobs.pop_front();
    } else if (!timers.empty() && timers.begin()->first <= Clock::now()) {
      job = std::move(timers.begin()->second.second);
      timers.erase(timers.begin());
    } else {
      // Both waits return on a stop request as well; the loop's test then ends the task.
      if (timers.empty()) {
        wake.wait(lock, stop, [this] { return !jobs.empty(); });
      } else {
        const Clock::time_point due = timers.begin()->first;
        wake.wait_until(lock, stop, due, [&] {
          return !jobs.empty() || (!timers.empty() && timers.begin()->first < due);
        });
      }
      continue;
    }
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      spdlog::error("Bridge task job failed: {}", e.what());
    } catch (...) {
      spdlog::error("Bridge task job failed");
    }
    job = nullptr;  // its captures go before the lock is taken again
    lock.lock();
  }
}

}  // namespace tarvel::router

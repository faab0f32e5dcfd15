// Threads for the commands in handling: made when a task finds no idle one,
// never more than the bound, and ended after a short time without work, so
// that an idle service holds none.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "core/duration.h"

namespace brannow::service {

class WorkerPool {
 public:
  struct Options {
    size_t max_workers = 1;
    // A worker that found no task for this long ends.
    Duration idle_timeout = std::chrono::seconds(2);
  };

  explicit WorkerPool(Options opts);
  ~WorkerPool();  // Stop, then joins every worker
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues task for a worker, making one when none is idle and fewer than
  // max_workers exist. False after Stop, or when no thread can be made and
  // none is left to run it (the task is then dropped).
  bool Submit(std::function<void()> task);
  // Takes no more tasks; queued ones still run. Joins the workers unless
  // wait is false (then the destructor does).
  void Stop(bool wait = true);

  // Workers alive at this moment, and the most that were alive at once.
  size_t Workers() const;
  size_t PeakWorkers() const;

 private:
  struct Worker {
    std::thread thread;
    bool done = false;  // returned from its loop; ready to be joined
  };
  void Loop(std::list<Worker>::iterator self);
  // Joins the workers that have ended; under mu_.
  void ReapLocked();

  const Options opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::list<Worker> workers_;
  size_t alive_ = 0;
  size_t idle_ = 0;
  size_t peak_ = 0;
  bool stopping_ = false;
};

}  // namespace brannow::service

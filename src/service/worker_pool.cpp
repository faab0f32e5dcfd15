#include "service/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace brannow::service {

WorkerPool::WorkerPool(Options opts) : opts_(opts) {}

WorkerPool::~WorkerPool() {
  Stop(true);
  std::unique_lock lk(mu_);
  // Stop(true) called from a worker of this pool leaves that one: a pool is
  // never destroyed from its own worker.
  ReapLocked();
}

bool WorkerPool::Submit(std::function<void()> task) {
  std::lock_guard lk(mu_);
  if (stopping_) return false;
  ReapLocked();
  tasks_.push_back(std::move(task));
  // Idle workers take queued tasks first; a new one only for what they
  // cannot cover.
  if (tasks_.size() > idle_ && alive_ < std::max<size_t>(opts_.max_workers, 1)) {
    auto it = workers_.emplace(workers_.end());
    try {
      it->thread = std::thread([this, it] {
        ::pthread_setname_np(::pthread_self(), "command-worker");
        Loop(it);
      });
      ++alive_;
      peak_ = std::max(peak_, alive_);
    } catch (const std::system_error&) {
      workers_.erase(it);
      if (alive_ == 0) {
        tasks_.pop_back();
        return false;
      }
    }
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::Loop(std::list<Worker>::iterator self) {
  std::unique_lock lk(mu_);
  for (;;) {
    ++idle_;
    const bool got =
        cv_.wait_for(lk, opts_.idle_timeout, [&] { return !tasks_.empty() || stopping_; });
    --idle_;
    if (tasks_.empty() && (stopping_ || !got)) break;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lk.unlock();
    try {
      task();
    } catch (...) {
      // A task owns its errors; one that escapes must not end the worker
      // with the pool's counts left wrong.
    }
    task = nullptr;  // what it holds goes before the next wait
    lk.lock();
  }
  --alive_;
  self->done = true;
  cv_.notify_all();
}

void WorkerPool::ReapLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done && it->thread.get_id() != std::this_thread::get_id()) {
      // It has left its loop and touches nothing of the pool any more.
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void WorkerPool::Stop(bool wait) {
  std::unique_lock lk(mu_);
  stopping_ = true;
  cv_.notify_all();
  if (!wait) return;
  const auto self = std::this_thread::get_id();
  cv_.wait(lk, [&] {
    for (const auto& w : workers_) {
      if (!w.done && w.thread.get_id() != self) return false;
    }
    return true;
  });
  ReapLocked();
}

size_t WorkerPool::Workers() const {
  std::lock_guard lk(mu_);
  return alive_;
}

size_t WorkerPool::PeakWorkers() const {
  std::lock_guard lk(mu_);
  return peak_;
}

}  // namespace brannow::service

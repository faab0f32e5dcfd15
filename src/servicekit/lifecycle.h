// The interfaces through which the service runner drives a command consumer
// and an HTTP server, and the one-shot readiness signal between them.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/time.h"

namespace brannow {

// Completes once and stays completed; any number of threads may wait on it.
class ReadySignal {
 public:
  void Complete() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  bool IsComplete() const {
    std::lock_guard lk(mu_);
    return done_;
  }
  // True when the signal completed within `timeout`.
  bool WaitFor(Duration timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return done_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
};

// What the runner needs of a command consumer.
class ManagedConsumer {
 public:
  virtual ~ManagedConsumer() = default;
  // Shuts the messaging connection; the runner ignores the result.
  virtual Error Close() = 0;
  // Whether the messaging connection is up at this moment.
  virtual bool IsConnected() const = 0;
  // Completes once the consumer has subscribed.
  virtual const ReadySignal& Ready() const = 0;
  // Starts the consumer and returns promptly once it runs in the background:
  // subscription attempts and the watch of the subscription go on on the
  // consumer's own thread until Close or the end of ctx. Ready() completes
  // once subscribed. An error means it could not start at all.
  virtual Error Start(const Context& ctx) = 0;
};

using BoolCheck = std::function<bool()>;

class ManagedServer {
 public:
  virtual ~ManagedServer() = default;
  // Starts serving and returns promptly; the server serves in the
  // background (on the process's event loop) until Stop. depCheck may be
  // empty.
  virtual void Start(Timestamp startTime, BoolCheck natsConnected, BoolCheck depCheck) = 0;
  // Stops the server; returns when it has stopped or failed to.
  virtual Error Stop() = 0;
};

}  // namespace brannow

// Context: cancellation, an optional deadline and values, passed down every
// call that may block. A derived context ends when its parent ends, when its
// deadline passes or when its CancelFunc is called or destroyed.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/duration.h"
#include "core/error.h"

namespace brannow {

using SteadyClock = std::chrono::steady_clock;

// t + d, held at the clock's ends instead of overflowing.
SteadyClock::time_point SaturatingAdd(SteadyClock::time_point t, Duration d);

// The error of a context ended by cancellation: "context canceled". Always the
// same object, so callers may test for it with Error::Is.
Error Canceled();
// The error of a context whose deadline passed: "context deadline exceeded".
Error DeadlineExceeded();

namespace detail {
struct ContextState;
}

class OnDoneHandle;

class Context {
 public:
  // The background context: never ends, has no deadline and no values.
  Context();
  static Context Background() { return Context(); }

  bool Done() const;
  // Empty while the context runs; Canceled() or DeadlineExceeded() after.
  Error Err() const;
  std::optional<SteadyClock::time_point> Deadline() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `d` has passed; true when it ended.
  bool WaitFor(Duration d) const;

  // Runs fn once when the context ends, on the thread that ends it: the one
  // that cancels it, or the process's deadline timer thread (at once on this
  // thread when it has already ended). Done, Err and the waits never run
  // callbacks. The registration lasts as long as the returned handle;
  // destroying the handle waits for a running fn.
  [[nodiscard]] OnDoneHandle OnDone(std::function<void()> fn) const;

  // The value stored under key by WithValue here or in an ancestor, or null.
  const std::any* Value(const void* key) const;

 private:
  friend class CancelFunc;
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;  // null for the background context
};

class OnDoneHandle {
 public:
  OnDoneHandle() = default;
  OnDoneHandle(OnDoneHandle&& o) noexcept;
  OnDoneHandle& operator=(OnDoneHandle&& o) noexcept;
  OnDoneHandle(const OnDoneHandle&) = delete;
  OnDoneHandle& operator=(const OnDoneHandle&) = delete;
  ~OnDoneHandle() { Reset(); }
  // Unregisters the callback, waiting for it when it is running elsewhere.
  void Reset();

 private:
  friend class Context;
  OnDoneHandle(std::shared_ptr<detail::ContextState> s, uint64_t id)
      : state_(std::move(s)), id_(id) {}
  std::shared_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

// Ends its context when called or destroyed: a deadline or cancellation is
// released on every way out of the scope that holds it.
class CancelFunc {
 public:
  CancelFunc() = default;
  CancelFunc(CancelFunc&&) noexcept = default;
  CancelFunc& operator=(CancelFunc&& o) noexcept;
  CancelFunc(const CancelFunc&) = delete;
  CancelFunc& operator=(const CancelFunc&) = delete;
  ~CancelFunc() { (*this)(); }
  void operator()();

 private:
  friend struct ContextAccess;
  explicit CancelFunc(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

struct ContextWithCancel {
  Context ctx;
  CancelFunc cancel;
};

ContextWithCancel WithCancel(const Context& parent);
// The earlier of the parent's deadline and `deadline` applies.
ContextWithCancel WithDeadline(const Context& parent, SteadyClock::time_point deadline);
ContextWithCancel WithTimeout(const Context& parent, Duration timeout);
// A context that carries `value` under `key`; it ends with its parent.
Context WithValue(const Context& parent, const void* key, std::any value);

}  // namespace brannow

#include "core/context.h"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace brannow {

namespace {

class ContextError final : public ErrorBase {
 public:
  explicit ContextError(const char* text) : text_(text) {}
  std::string Message() const override { return text_; }

 private:
  const char* text_;
};

}  // namespace

Error Canceled() {
  static const Error e = NewError<ContextError>("context canceled");
  return e;
}

Error DeadlineExceeded() {
  static const Error e = NewError<ContextError>("context deadline exceeded");
  return e;
}

SteadyClock::time_point SaturatingAdd(SteadyClock::time_point t, Duration d) {
  using Rep = SteadyClock::rep;
  const Rep base = t.time_since_epoch().count();
  const Rep delta = std::chrono::duration_cast<SteadyClock::duration>(d).count();
  Rep sum;
  if (__builtin_add_overflow(base, delta, &sum)) {
    return delta > 0 ? SteadyClock::time_point::max() : SteadyClock::time_point::min();
  }
  return SteadyClock::time_point(SteadyClock::duration(sum));
}

namespace detail {

struct ContextState;

// One thread for all deadlines of the process: it ends contexts whose deadline
// has passed so that their OnDone callbacks run without anyone polling.
class DeadlineTimers {
 public:
  struct Entry {
    uint64_t id;
    std::weak_ptr<ContextState> state;
  };
  using Map = std::multimap<SteadyClock::time_point, Entry>;

  static DeadlineTimers& Instance() {
    static DeadlineTimers timers;
    return timers;
  }

  void Add(const std::shared_ptr<ContextState>& s, SteadyClock::time_point when);
  void Remove(ContextState* s);

  ~DeadlineTimers() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  Map map_;
  // When the thread wakes next by itself (max: only when told). A deadline
  // at or after it needs no wake-up: the thread looks at the map then anyway.
  SteadyClock::time_point alarm_ = SteadyClock::time_point::max();
  bool stop_ = false;
  uint64_t next_id_ = 1;
  std::thread thread_;
};

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  std::optional<SteadyClock::time_point> deadline;
  std::shared_ptr<ContextState> parent;
  const void* key = nullptr;
  std::any value;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  std::set<uint64_t> running;
  std::thread::id runner;
  OnDoneHandle parent_link;
  // The entry in DeadlineTimers (0: none); guarded by the DeadlineTimers mutex.
  uint64_t timer_id = 0;

  ~ContextState() {
    if (deadline) DeadlineTimers::Instance().Remove(this);
  }

  void End(Error e) {
    std::vector<std::pair<uint64_t, std::function<void()>>> fns;
    {
      std::lock_guard lk(mu);
      if (err) return;
      // A cancel that comes after the deadline has passed keeps the reason
      // that Err already reported.
      if (DeadlinePassed()) e = DeadlineExceeded();
      err = e;
      for (auto& [id, fn] : callbacks) {
        running.insert(id);
        fns.emplace_back(id, std::move(fn));
      }
      callbacks.clear();
      runner = std::this_thread::get_id();
    }
    cv.notify_all();
    if (deadline) DeadlineTimers::Instance().Remove(this);
    for (auto& [id, fn] : fns) {
      fn();
      std::lock_guard lk(mu);
      running.erase(id);
    }
    cv.notify_all();
  }

  bool DeadlinePassed() const { return deadline && SteadyClock::now() >= *deadline; }

  // Whether the context has ended, counting a deadline that has passed but
  // that the timer thread has not acted on yet. Never runs callbacks: those
  // run on the thread that ends the context (the timer thread for deadlines),
  // so asking a context must never call back into the caller's own locks.
  bool EndedLocked() const { return err || DeadlinePassed(); }
  Error ErrLocked() const {
    if (err) return err;
    return DeadlinePassed() ? DeadlineExceeded() : Error();
  }
};

void DeadlineTimers::Add(const std::shared_ptr<ContextState>& s, SteadyClock::time_point when) {
  bool first;
  {
    std::lock_guard lk(mu_);
    if (!thread_.joinable()) {
      thread_ = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "deadlines");
        Loop();
      });
    }
    uint64_t id = next_id_++;
    map_.emplace(when, Entry{id, s});
    s->timer_id = id;
    // Commands come one after another, each with a deadline later than the
    // last: waking the thread for each would cost a context switch apiece.
    first = when < alarm_;
  }
  if (first) cv_.notify_all();
}

void DeadlineTimers::Remove(ContextState* s) {
  std::lock_guard lk(mu_);
  if (s->timer_id == 0) return;
  auto [lo, hi] = map_.equal_range(*s->deadline);
  for (auto it = lo; it != hi; ++it) {
    if (it->second.id == s->timer_id) {
      map_.erase(it);
      break;
    }
  }
  s->timer_id = 0;
}

void DeadlineTimers::Loop() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    const auto now = SteadyClock::now();
    if (map_.empty()) {
      // The alarm stays set when its entry went away early, so that the next
      // deadline, which is usually later, does not have to wake the thread.
      if (alarm_ != SteadyClock::time_point::max() && now < alarm_) {
        cv_.wait_until(lk, alarm_);
      } else {
        alarm_ = SteadyClock::time_point::max();
        cv_.wait(lk);
      }
      continue;
    }
    auto when = map_.begin()->first;
    if (now < when) {
      alarm_ = when;
      cv_.wait_until(lk, when);
      continue;
    }
    alarm_ = SteadyClock::time_point::min();  // looking at the map until the next wait
    std::vector<std::shared_ptr<ContextState>> due;
    while (!map_.empty() && map_.begin()->first <= SteadyClock::now()) {
      // An expired entry belongs to a state being destroyed: leave it alone.
      if (auto s = map_.begin()->second.state.lock()) {
        s->timer_id = 0;
        due.push_back(std::move(s));
      }
      map_.erase(map_.begin());
    }
    lk.unlock();
    for (auto& s : due) s->End(DeadlineExceeded());
    due.clear();
    lk.lock();
  }
}

}  // namespace detail

using detail::ContextState;

struct ContextAccess {
  static std::shared_ptr<ContextState> State(const Context& c) { return c.state_; }
  static Context Make(std::shared_ptr<ContextState> s) { return Context(std::move(s)); }
  static CancelFunc Cancel(std::shared_ptr<ContextState> s) { return CancelFunc(std::move(s)); }
};

Context::Context() = default;

bool Context::Done() const {
  if (!state_) return false;
  std::lock_guard lk(state_->mu);
  return state_->EndedLocked();
}

Error Context::Err() const {
  if (!state_) return Error();
  std::lock_guard lk(state_->mu);
  return state_->ErrLocked();
}

std::optional<SteadyClock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

void Context::Wait() const {
  if (!state_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lk(state_->mu);
  while (!state_->EndedLocked()) {
    if (state_->deadline) {
      state_->cv.wait_until(lk, *state_->deadline);
    } else {
      state_->cv.wait(lk);
    }
  }
}

bool Context::WaitFor(Duration d) const {
  auto until = SaturatingAdd(SteadyClock::now(), d);
  if (!state_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  std::unique_lock lk(state_->mu);
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  while (!state_->EndedLocked()) {
    if (state_->cv.wait_until(lk, until) == std::cv_status::timeout) {
      return state_->EndedLocked();
    }
  }
  return true;
}

OnDoneHandle Context::OnDone(std::function<void()> fn) const {
  if (!state_) return OnDoneHandle();
  {
    std::lock_guard lk(state_->mu);
    if (!state_->err) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return OnDoneHandle(state_, id);
    }
  }
  fn();
  return OnDoneHandle();
}

const std::any* Context::Value(const void* key) const {
  for (auto s = state_.get(); s; s = s->parent.get()) {
    if (s->key == key && s->value.has_value()) return &s->value;
  }
  return nullptr;
}

OnDoneHandle::OnDoneHandle(OnDoneHandle&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

OnDoneHandle& OnDoneHandle::operator=(OnDoneHandle&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void OnDoneHandle::Reset() {
  if (!state_) return;
  {
    std::unique_lock lk(state_->mu);
    if (state_->callbacks.erase(id_) == 0) {
      state_->cv.wait(lk, [&] {
        return !state_->running.count(id_) || state_->runner == std::this_thread::get_id();
      });
    }
  }
  state_.reset();
  id_ = 0;
}

CancelFunc& CancelFunc::operator=(CancelFunc&& o) noexcept {
  if (this != &o) {
    (*this)();
    state_ = std::move(o.state_);
  }
  return *this;
}

void CancelFunc::operator()() {
  if (auto s = std::move(state_)) s->End(Canceled());
}

namespace {

std::shared_ptr<ContextState> Derive(const Context& parent,
                                     std::optional<SteadyClock::time_point> deadline) {
  auto p = ContextAccess::State(parent);
  auto s = std::make_shared<ContextState>();
  s->parent = p;
  if (p && p->deadline && (!deadline || *p->deadline < *deadline)) deadline = p->deadline;
  s->deadline = deadline;
  if (p) {
    std::weak_ptr<ContextState> weak = s;
    s->parent_link = parent.OnDone([weak, p = p.get()] {
      if (auto child = weak.lock()) {
        Error e;
        {
          std::lock_guard lk(p->mu);
          e = p->err;
        }
        child->End(e);
      }
    });
  }
  if (deadline && !s->err) detail::DeadlineTimers::Instance().Add(s, *deadline);
  return s;
}

}  // namespace

ContextWithCancel WithCancel(const Context& parent) {
  auto s = Derive(parent, std::nullopt);
  return {ContextAccess::Make(s), ContextAccess::Cancel(s)};
}

ContextWithCancel WithDeadline(const Context& parent, SteadyClock::time_point deadline) {
  auto s = Derive(parent, deadline);
  return {ContextAccess::Make(s), ContextAccess::Cancel(s)};
}

ContextWithCancel WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, SaturatingAdd(SteadyClock::now(), timeout));
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  auto s = Derive(parent, std::nullopt);
  s->key = key;
  s->value = std::move(value);
  return ContextAccess::Make(s);
}

}  // namespace brannow

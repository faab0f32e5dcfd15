#include "servicekit/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <exception>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "core/time.h"

namespace brannow {

namespace {

// ---- Threads that may outlive Run ------------------------------------------

// Owns the threads Run starts. It is never destroyed, so a thread still
// running while the process exits never touches a destroyed owner.
class BackgroundTasks {
 public:
  static BackgroundTasks& Instance() {
    static BackgroundTasks* tasks = new BackgroundTasks;  // lives as long as the process
    return *tasks;
  }

  // Runs fn on a new thread; false when no thread could be made.
  bool Spawn(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    ReapLocked();
    try {
      auto task = std::make_shared<Task>();
      tasks_.push_back(task);
      try {
        task->thread = std::thread([this, task, fn = std::move(fn)] {
          try {
            fn();
          } catch (...) {
            // The caller's function reports its own failures; the
            // bookkeeping below must run whatever happened.
          }
          {
            std::lock_guard lk2(mu_);
            task->done = true;
            --running_;
          }
          cv_.notify_all();
        });
      } catch (...) {
        tasks_.pop_back();
        throw;
      }
    } catch (...) {
      return false;  // no thread (or no memory for one)
    }
    ++running_;
    return true;
  }

  bool Wait(Duration timeout) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return running_ == 0; });
    ReapLocked();
    return running_ == 0;
  }

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };

  void ReapLocked() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if ((*it)->done) {
        (*it)->thread.join();  // it has finished; this returns at once
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;
  std::list<std::shared_ptr<Task>> tasks_;
};

// ---- SIGINT / SIGTERM ------------------------------------------------------

// The one-signal queue: the handler fills the slot when it is empty and then
// wakes the waiter through the pipe; signals that find it full are dropped.
std::atomic<int> gPendingSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);
int gSignalPipe[2] = {-1, -1};

extern "C" void OnShutdownSignal(int sig) {
  const int savedErrno = errno;
  int expected = 0;
  if (gPendingSignal.compare_exchange_strong(expected, sig)) {
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(gSignalPipe[1], &b, 1);
  }
  errno = savedErrno;
}

void DrainSignalPipe() {
  char buf[64];
  while (::read(gSignalPipe[0], buf, sizeof buf) > 0) {
  }
}

// Installs the handlers once per process; they stay for good. Each call then
// starts a fresh queue: what arrived before belongs to an earlier taker.
Error TakeOverSignals() {
  static std::once_flag once;
  static Error installErr;
  std::call_once(once, [] {
    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      installErr = MakeError(std::string("signal pipe: ") + std::strerror(errno));
      return;
    }
    struct sigaction sa {};
    sa.sa_handler = OnShutdownSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM}) {
      if (::sigaction(sig, &sa, nullptr) != 0) {
        installErr = MakeError(std::string("sigaction: ") + std::strerror(errno));
      }
    }
  });
  if (installErr) return installErr;
  DrainSignalPipe();
  gPendingSignal.store(0);
  return {};
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "unknown signal";
  }
}

// Waits for a signal (its number) or the end of ctx (0).
int WaitSignalOrDone(const Context& ctx, bool signalsTaken) {
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) {  // no way to multiplex: wait on ctx, checking for a signal
    while (!ctx.WaitFor(std::chrono::milliseconds(50))) {
      if (int sig = signalsTaken ? gPendingSignal.exchange(0) : 0) return sig;
    }
    return 0;
  }
  OnDoneHandle onDone = ctx.OnDone([efd] {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(efd, &one, sizeof one);
  });
  int result = 0;
  for (;;) {
    pollfd fds[2] = {{efd, POLLIN, 0}, {signalsTaken ? gSignalPipe[0] : -1, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // cannot wait; treat as the end of the run
    }
    if (fds[1].revents & POLLIN) {
      DrainSignalPipe();
      if (int sig = gPendingSignal.exchange(0)) {
        result = sig;
        break;
      }
    }
    if (fds[0].revents & POLLIN) break;
  }
  onDone.Reset();
  ::close(efd);
  return result;
}

// Runs fn; an exception that escapes it becomes an error (a socket or a
// thread that could not be had, memory), so that nothing ends the service.
template <class F>
Error Guarded(const char* step, F&& fn) {
  try {
    return fn();
  } catch (...) {
    return MakeError(std::string(step) + ": " + ExceptionText(std::current_exception()));
  }
}

// Runs fn on exit from the scope.
template <class F>
struct Finally {
  F fn;
  ~Finally() { fn(); }
};
template <class F>
Finally(F) -> Finally<F>;

}  // namespace

bool WaitBackgroundTasks(Duration timeout) { return BackgroundTasks::Instance().Wait(timeout); }

Error Run(const Context& ctx, RunConfig cfg) {
  // cfg is our own copy; the runner's own logger.
  const Logger log = Logger(cfg.Log).With("service", cfg.ServiceName);
  auto& tasks = BackgroundTasks::Instance();
  // Each task catches at its boundary: what escapes is logged, and the
  // service goes on without that task.
  auto spawn = [&](const char* what, std::function<void()> fn) {
    auto bounded = [log, what, fn = std::move(fn)] {
      try {
        fn();
      } catch (...) {
        try {
          log.Error("Task failed", {{"task", std::string(what)},
                                    {"error", ExceptionText(std::current_exception())}});
        } catch (...) {
        }
      }
    };
    if (!tasks.Spawn(std::move(bounded)))
      log.Error("Failed to start task", {{"error", std::string(what) + ": no thread available"}});
  };

  log.Info("Starting " + cfg.ServiceName + "...");

  // Signals are caught from the start, so that a SIGTERM while the service
  // is still starting (a registry that does not answer) ends it in order.
  Error sigErr = TakeOverSignals();
  if (sigErr) log.Error("Failed to take over signals", {{"error", sigErr}});

  // The consumer task.
  std::shared_ptr<ManagedConsumer> consumer = cfg.Consumer;
  if (consumer) {
    spawn("consumer", [consumer, ctx, log] {
      Error err;
      try {
        err = consumer->Start(ctx);
      } catch (...) {
        err = MakeError(ExceptionText(std::current_exception()));
      }
      // Only the very cancellation error is quiet; wrappers of it are not.
      if (err && !(err == Canceled())) log.Error("NATS consumer error", {{"error", err}});
    });
  }

  // The probes answer from here on: the server task starts before the
  // readiness wait and the registration, which may take their whole limits.
  // Uptime counts from here.
  const Timestamp startTime = Timestamp::Now();
  std::shared_ptr<ManagedServer> server = cfg.Server;
  if (server) {
    BoolCheck natsConnected = [consumer] { return consumer ? consumer->IsConnected() : false; };
    spawn("server", [server, startTime, natsConnected, dep = cfg.DependencyCheck] {
      server->Start(startTime, natsConnected, dep);
    });
  }

  // The readiness wait and the registration end early when a signal comes:
  // a watcher thread, joined before the main wait, cancels `starting`.
  ContextWithCancel starting = WithCancel(ctx);
  std::atomic<int> startSignal{0};
  std::thread watcher;
  if (!sigErr) {
    try {
      watcher = std::thread([&starting, &startSignal] {
        if (int sig = WaitSignalOrDone(starting.ctx, true)) {
          startSignal.store(sig);
          starting.cancel();
        }
      });
    } catch (const std::system_error&) {
      // No thread to spare: the start-up is not interruptible, the main
      // wait below still sees the signal.
    }
  }

  // Wait for the consumer's readiness.
  if (consumer) {
    bool ready = false;
    const auto until = SteadyClock::now() + cfg.ReadinessTimeout;
    while (!(ready = consumer->Ready().IsComplete()) && !starting.ctx.Done()) {
      const auto left = until - SteadyClock::now();
      if (left <= Duration::zero()) break;
      if (consumer->Ready().WaitFor(std::min<Duration>(left, std::chrono::milliseconds(50)))) {
        ready = true;
        break;
      }
    }
    if (ready) {
      log.Info("NATS consumer ready");
    } else if (!starting.ctx.Done()) {
      log.Warn("Consumer readiness timeout, continuing anyway");
    }
  }

  // Registration, cancelled by a signal.
  std::shared_ptr<registry::Client> client = registry::NewClient(
      cfg.RegistryURL, cfg.ServiceName, cfg.ServiceType, cfg.Endpoint, cfg.Metadata, cfg.Registry);
  if (!starting.ctx.Done()) {
    if (Error err = Guarded("register", [&] { return client->Register(starting.ctx); })) {
      log.Warn("Failed to register with engine - service can still run", {{"error", err}});
    }
  }
  const bool stopDuringStart = startSignal.load() != 0;
  starting.cancel();
  if (watcher.joinable()) watcher.join();
  int sig = startSignal.load();

  // The heartbeat task; it keeps the client alive while it runs. A loop
  // that an exception ends (no descriptor left for an exchange) is logged and
  // started again after a pause, until the client is stopped.
  if (!stopDuringStart && !ctx.Done()) {
    spawn("heartbeat",
          [client, ctx, log, interval = cfg.HeartbeatInterval, pause = cfg.HeartbeatRestartPause] {
            while (!client->Stopped() && !ctx.Done()) {
              Error err = Guarded("heartbeat", [&] {
                client->StartHeartbeat(ctx, interval);
                return Error();
              });
              if (!err) return;
              log.Error("Task failed", {{"task", std::string("heartbeat")}, {"error", err}});
              ctx.WaitFor(pause);
            }
          });
  }

  // The heartbeat loop is told to stop on every way out.
  Finally stopRegistry{[&client] { client->Stop(); }};

  if (cfg.OnWaiting) cfg.OnWaiting();

  // Wait for a signal (one that came during the start-up is taken at once)
  // or the end of ctx.
  if (sig == 0) sig = WaitSignalOrDone(ctx, !sigErr);
  if (sig != 0) {
    log.Info("Received shutdown signal", {{"signal", std::string(SignalName(sig))}});
  } else {
    log.Info("Context cancelled");
  }

  // Shutdown: consumer, server, registry, in that order.
  log.Info("Shutting down...");
  if (consumer)
    std::ignore = Guarded("close", [&] { return consumer->Close(); });  // ignored by design
  if (server) {
    if (Error err = Guarded("stop", [&] { return server->Stop(); }))
      log.Warn("Failed to stop HTTP server", {{"error", err}});
  }
  if (Error err =
          Guarded("unregister", [&] { return client->Unregister(Context::Background()); })) {
    log.Warn("Failed to unregister", {{"error", err}});
  }

  // stopRegistry ends the heartbeat loop.
  return {};
}

}  // namespace brannow

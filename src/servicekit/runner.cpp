#include "servicekit/runner.h"

#include <pthread.h>

#include <algorithm>
#include <boost/asio/signal_set.hpp>
#include <condition_variable>
#include <csignal>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "core/error.h"
#include "core/event_loop.h"
#include "core/time.h"

namespace brannow {

namespace {

// ---- Signals ---------------------------------------------------------------

// SIGINT, SIGTERM and SIGHUP end the service in order; SIGUSR1 and SIGUSR2
// are taken and dropped, so that a stray one does not kill the process.
// They are watched by a signal set on the process's event loop that is never
// destroyed: once taken over, they stay taken for the life of the process.
// The first shutdown signal fills a one-slot queue and wakes the taker; more
// are dropped while the slot is full.
class SignalWatch {
 public:
  static SignalWatch& Instance() {
    static SignalWatch* watch = new SignalWatch;  // lives as long as the process
    return *watch;
  }

  // Takes the signals over (once per process) and starts a fresh queue:
  // what arrived before belongs to an earlier taker. `wake` is called on the
  // loop's thread when a shutdown signal fills the slot.
  Error TakeOver(std::function<void()> wake) {
    std::lock_guard lk(mu_);
    if (!set_) {
      try {
        set_.emplace(EventLoop::Process().Context());
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) set_->add(sig);
      } catch (const std::exception& e) {
        set_.reset();
        return MakeError(std::string("signals: ") + e.what());
      }
      Arm();
    }
    pending_ = 0;
    wake_ = std::move(wake);
    return {};
  }

  // Leaves the queue: later signals are still caught, and held for the next
  // taker to drop.
  void Release() {
    std::lock_guard lk(mu_);
    wake_ = nullptr;
  }

  // Takes the signal in the slot, 0 when none.
  int Take() {
    std::lock_guard lk(mu_);
    return std::exchange(pending_, 0);
  }

 private:
  // Called with mu_ held, or on the loop's thread from the previous wait.
  void Arm() {
    set_->async_wait([this](const boost::system::error_code& ec, int sig) {
      if (ec) return;  // the set is never cancelled; nothing more to watch
      OnSignal(sig);
      std::lock_guard lk(mu_);
      Arm();
    });
  }

  void OnSignal(int sig) {
    if (sig == SIGUSR1 || sig == SIGUSR2) return;  // ignored
    std::function<void()> wake;
    {
      std::lock_guard lk(mu_);
      if (pending_ != 0) return;  // the slot is full: dropped
      pending_ = sig;
      wake = wake_;
    }
    if (wake) wake();
  }

  std::mutex mu_;
  std::optional<boost::asio::signal_set> set_;
  int pending_ = 0;
  std::function<void()> wake_;
};

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    default:
      return "unknown signal";
  }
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

// One run of the service, one method per step of its life, in the order Run
// calls them. Every step logs its own failures and the run goes on.
class Runner {
 public:
  Runner(const Context& ctx, RunConfig cfg)
      : cfg_(std::move(cfg)), log_(Logger(cfg_.Log).With("service", cfg_.ServiceName)), ctx_(ctx) {
    ContextWithCancel stop = WithCancel(ctx);
    stop_ = stop.ctx;
    stop_cancel_ = std::make_shared<CancelFunc>(std::move(stop.cancel));
  }

  ~Runner() { SignalWatch::Instance().Release(); }

  // Takes over the shutdown signals before anything starts, so that a
  // SIGTERM while the service is still starting (a registry that does not
  // answer) ends it in order: the signal ends the `stop_` context, which the
  // readiness wait, the registration and the main wait all watch.
  void TakeOverSignals() {
    if (Error err = SignalWatch::Instance().TakeOver([cancel = stop_cancel_] { (*cancel)(); })) {
      log_.Error("Failed to take over signals", {{"error", err}});
    }
  }

  // The consumer runs in the background once Start returns; a failure it
  // reports is logged, unless it is the very cancellation error (an error
  // that wraps it is logged).
  void StartConsumer() {
    if (!cfg_.Consumer) return;
    Error err;
    try {
      err = cfg_.Consumer->Start(ctx_);
    } catch (...) {
      err = MakeError(ExceptionText(std::current_exception()));
    }
    if (err && !(err == Canceled())) log_.Error("NATS consumer error", {{"error", err}});
  }

  // The probes answer from here on: the server starts before the readiness
  // wait and the registration, which may take their whole limits, and
  // uptime counts from here.
  void StartServer() {
    if (!cfg_.Server) return;
    const Timestamp startTime = Timestamp::Now();
    std::shared_ptr<ManagedConsumer> consumer = cfg_.Consumer;
    BoolCheck natsConnected = [consumer] { return consumer ? consumer->IsConnected() : false; };
    try {
      cfg_.Server->Start(startTime, std::move(natsConnected), cfg_.DependencyCheck);
    } catch (...) {
      LogTaskFailed("server", ExceptionText(std::current_exception()));
    }
  }

  // Waits up to the readiness limit for the consumer's subscription; a
  // shutdown signal ends the wait at once.
  void WaitForReadiness() {
    if (!cfg_.Consumer) return;
    const ReadySignal& ready = cfg_.Consumer->Ready();
    const auto until = SteadyClock::now() + cfg_.ReadinessTimeout;
    bool isReady = ready.IsComplete();
    while (!isReady && !stop_.Done()) {
      const auto left = until - SteadyClock::now();
      if (left <= Duration::zero()) break;
      isReady = ready.WaitFor(std::min<Duration>(left, std::chrono::milliseconds(50)));
    }
    if (isReady) {
      log_.Info("NATS consumer ready");
    } else if (!stop_.Done()) {
      log_.Warn("Consumer readiness timeout, continuing anyway");
    }
  }

  // Registers once; a shutdown signal cancels the exchange.
  void Register() {
    client_ = registry::NewClient(cfg_.RegistryURL, cfg_.ServiceName, cfg_.ServiceType,
                                  cfg_.Endpoint, cfg_.Metadata, cfg_.Registry);
    if (stop_.Done()) return;
    if (Error err = Guarded("register", [&] { return client_->Register(stop_); })) {
      log_.Warn("Failed to register with engine - service can still run", {{"error", err}});
    }
  }

  // Waits for a shutdown signal (one that came during the start-up is taken
  // at once) or the end of the run context, sending the heartbeats
  // meanwhile on Run's own thread, and says which ended the wait. A
  // heartbeat in flight is aborted by the signal, so that the shutdown does
  // not wait for a registry that does not answer. A heartbeat loop that an
  // exception ends (no descriptor left for an exchange) is logged and started
  // again after a pause. No heartbeat is sent when the shutdown began during
  // the start-up.
  void WaitForShutdown() {
    if (cfg_.OnWaiting) cfg_.OnWaiting();
    while (!stop_.Done()) {
      Error err = Guarded("heartbeat", [&] {
        client_->StartHeartbeat(stop_, cfg_.HeartbeatInterval);
        return Error();
      });
      if (!err) break;
      LogTaskFailed("heartbeat", err.Message());
      stop_.WaitFor(cfg_.HeartbeatRestartPause);
    }
    if (int sig = SignalWatch::Instance().Take()) {
      log_.Info("Received shutdown signal", {{"signal", std::string(SignalName(sig))}});
    } else {
      log_.Info("Context cancelled");
    }
  }

  // The ordered shutdown: consumer Close (its result ignored), server Stop,
  // Unregister under a context that never ends (only the client's limit
  // bounds it), then the registry client's Stop.
  void ShutDown() {
    log_.Info("Shutting down...");
    // The consumer logs what its close runs into; the shutdown goes on regardless.
    if (cfg_.Consumer) std::ignore = Guarded("close", [&] { return cfg_.Consumer->Close(); });
    if (cfg_.Server) {
      if (Error err = Guarded("stop", [&] { return cfg_.Server->Stop(); }))
        log_.Warn("Failed to stop HTTP server", {{"error", err}});
    }
    if (Error err =
            Guarded("unregister", [&] { return client_->Unregister(Context::Background()); })) {
      log_.Warn("Failed to unregister", {{"error", err}});
    }
    client_->Stop();
  }

  void Announce() { log_.Info("Starting " + cfg_.ServiceName + "..."); }

 private:
  void LogTaskFailed(const char* task, const std::string& text) {
    try {
      log_.Error("Task failed", {{"task", std::string(task)}, {"error", text}});
    } catch (...) {
    }
  }

  RunConfig cfg_;  // our own copy
  const Logger log_;
  const Context ctx_;
  // Ends with the run context or at the first shutdown signal.
  Context stop_;
  std::shared_ptr<CancelFunc> stop_cancel_;
  std::shared_ptr<registry::Client> client_;
};

}  // namespace

Error Run(const Context& ctx, RunConfig cfg) {
  Runner run(ctx, std::move(cfg));
  run.Announce();
  run.TakeOverSignals();
  run.StartConsumer();
  run.StartServer();
  run.WaitForReadiness();
  run.Register();
  run.WaitForShutdown();
  run.ShutDown();
  return {};
}

}  // namespace brannow

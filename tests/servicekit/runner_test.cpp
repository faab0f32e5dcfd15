/*
 * Runs the service's Run function against in-process fakes and checks the events and log lines it
 * leaves behind. The fake consumer, server and registry append to one Events list, so a test can
 * compare the order of calls across threads, while LogCapture holds the log. Most tests go through
 * StartRun, which puts Run on its own thread and returns once Run has reached its wait; Finish
 * then cancels the context and joins. The tests about signals that must end the run instead call
 * Run on the test thread with a context that never ends. Timing is set through the delays given to
 * the fakes and the intervals in RunConfig.
 */
#include "servicekit/runner.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>

#include <atomic>
#include <boost/json/parse.hpp>
#include <csignal>
#include <mutex>
#include <thread>

#include "core/time.h"
#include "testing/http_client.h"
#include "testing/http_test_server.h"
#include "testing/log_capture.h"
#include "testing/nats_server.h"  // WaitFor
#include "testing/wait.h"

namespace brannow {
namespace {

using namespace std::chrono_literals;
using testing::HTTPTestServer;
using testing::LogCapture;

// What happened, in order, across the fakes and the fake registry.
class Events {
 public:
  // Wakes all waiters, not one, since threads may be waiting for different events.
  void Add(std::string e) {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  // Returns a copy, so a test can index and sort it while other threads go on adding events.
  std::vector<std::string> All() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  size_t Count(const std::string& e) const {
    std::lock_guard lk(mu_);
    return std::count(events_.begin(), events_.end(), e);
  }
  // Also succeeds for an event recorded before the call, as the predicate is checked before the
  // first sleep. Returns false when the timeout passes without it.
  bool WaitFor(const std::string& e, Duration timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(
        lk, timeout, [&] { return std::find(events_.begin(), events_.end(), e) != events_.end(); });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// Like the real consumer, Start returns at once and the consumer becomes
// ready in the background (here after `readyAfter`), until Close.
class FakeConsumer : public ManagedConsumer {
 public:
  FakeConsumer(Events& ev, Duration readyAfter, Error startErr = {})
      : ev_(ev), ready_after_(readyAfter), start_err_(std::move(startErr)) {}
  // Repeats the work of Close for runs in which Close did not get that far. The joinable test
  // covers a Start that failed or was not called, and a thread already joined by Close.
  ~FakeConsumer() override {
    Stop();
    if (background_.joinable()) background_.join();
  }

  // Returns an error on purpose: the exact log list in FullRunShutsDownInOrder has no line for it,
  // which pins down that Run ignores it.
  Error Close() override {
    ev_.Add("consumer.Close");
    Stop();
    if (background_.joinable()) background_.join();
    return MakeError("close failure is ignored");
  }
  bool IsConnected() const override { return connected.load(); }
  const ReadySignal& Ready() const override { return ready_; }
  Error Start(const Context& ctx) override {
    ev_.Add("consumer.Start");
    // Fails before the thread exists, so the consumer never becomes ready and Run's readiness wait
    // has to time out.
    if (start_err_) return start_err_;
    background_ = std::thread([this, ctx] {
      // A cancelled context has to wake the wait below; otherwise it would be noticed only when
      // the delay ran out.
      auto wake = ctx.OnDone([this] { cv_.notify_all(); });
      std::unique_lock lk(mu_);
      // wait_for returns the predicate's value, so false means the delay passed with neither a
      // close nor a cancellation. The predicate is checked first, so even with a delay of 0s a
      // consumer closed early does not report ready.
      if (!cv_.wait_for(lk, ready_after_, [&] { return closed_ || ctx.Done(); })) {
        ev_.Add("consumer.Ready");
        ready_.Complete();
      }
    });
    return {};
  }

  // Atomic and public because a test flips it while the server's connection check may read it from
  // elsewhere.
  std::atomic<bool> connected{true};

 private:
  Events& ev_;
  Duration ready_after_;
  Error start_err_;
  ReadySignal ready_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::thread background_;

  // The flag is set under the lock so that the background thread cannot miss it between checking
  // its predicate and going to sleep. Calling it twice is harmless, which Close followed by the
  // destructor relies on.
  void Stop() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
};

// Serves nothing: it records the calls and keeps the arguments of Start, so that a test can invoke
// the checks as a real probe handler would.
class FakeServer : public ManagedServer {
 public:
  FakeServer(Events& ev, Error stopErr = {}, std::function<void()> onStop = {})
      : ev_(ev), stop_err_(std::move(stopErr)), on_stop_(std::move(onStop)) {}

  // The arguments are stored under the same lock as started_, so once WaitStarted returns true the
  // getters give the values passed here.
  void Start(Timestamp startTime, BoolCheck natsConnected, BoolCheck depCheck) override {
    {
      std::lock_guard lk(mu_);
      startTime_ = startTime;
      natsConnected_ = std::move(natsConnected);
      depCheck_ = std::move(depCheck);
      started_ = true;
    }
    ev_.Add("server.Start");
    cv_.notify_all();
  }
  Error Stop() override {
    ev_.Add("server.Stop");
    // Runs after the event is recorded and outside the lock, so the hook acts in the middle of the
    // shutdown, before Stop has returned to Run.
    if (on_stop_) on_stop_();
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    return stop_err_;
  }
  // Gives up after 5 s and returns false, so a server that is never started fails the test instead
  // of hanging it.
  bool WaitStarted() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return started_; });
  }
  Timestamp StartTime() {
    std::lock_guard lk(mu_);
    return startTime_;
  }
  // Hands out a copy of the function, so the caller invokes it without holding mu_.
  BoolCheck NATSConnected() {
    std::lock_guard lk(mu_);
    return natsConnected_;
  }
  BoolCheck DepCheck() {
    std::lock_guard lk(mu_);
    return depCheck_;
  }

 private:
  Events& ev_;
  Error stop_err_;
  std::function<void()> on_stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false, stopped_ = false;
  Timestamp startTime_;
  BoolCheck natsConnected_, depCheck_;
};

// The engine's registry on loopback: answers registration with `registerStatus`.
class FakeRegistry {
 public:
  FakeRegistry(Events& ev, unsigned registerStatus, Duration registerDelay = 0s,
               Duration heartbeatDelay = 0s) {
    http::Router mux;
    mux.Handle("/api/v1/registry/services", [&ev, registerStatus, registerDelay, this](
                                                const http::Request& req, http::Response& res) {
      // The delay comes before the timestamp and the event, so both mark the end of the hold. With
      // a delay of 5 s, "registry.POST" does not appear until those 5 s are over.
      std::this_thread::sleep_for(registerDelay);
      {
        std::lock_guard lk(mu_);
        registered_at_ = Timestamp::Now();
      }
      ev.Add("registry." + std::string(req.method_string()));
      res.result(registerStatus);
    });
    mux.Handle("/api/v1/registry/services/svc/heartbeat",
               [&ev, heartbeatDelay](const http::Request&, http::Response&) {
                 // Recorded before the delay, unlike the registration, so a test can wait for this
                 // event and then act while the exchange is still being held.
                 ev.Add("registry.heartbeat");
                 std::this_thread::sleep_for(heartbeatDelay);
               });
    mux.Handle("/api/v1/registry/services/svc", [&ev](const http::Request& req, http::Response&) {
      // The " svc" suffix tells a request for the single service, such as "registry.DELETE svc",
      // from one to the collection, such as "registry.POST".
      ev.Add("registry." + std::string(req.method_string()) + " svc");
    });
    server_ = std::make_unique<HTTPTestServer>(std::move(mux));
  }
  std::string URL() const { return server_->URL(); }
  Timestamp RegisteredAt() {
    std::lock_guard lk(mu_);
    return registered_at_;
  }

 private:
  std::mutex mu_;
  Timestamp registered_at_;
  // Declared last and so destroyed first, while the mutex and the timestamp used by its handlers
  // still exist.
  std::unique_ptr<HTTPTestServer> server_;
};

class RunnerTest : public ::testing::Test {
 protected:
  // Baseline settings that tests override one by one. The log goes to lines_ unless the test sets
  // a sink of its own.
  RunConfig Config(const std::string& registryURL) {
    RunConfig cfg;
    cfg.ServiceName = "svc";
    cfg.ServiceType = "k8s";
    cfg.Endpoint = "http://svc:8091";
    cfg.RegistryURL = registryURL;
    // Long enough that no heartbeat falls within a test, which the exact event lists depend on.
    // Tests about heartbeats shorten it to milliseconds.
    cfg.HeartbeatInterval = 1h;
    cfg.Log = lines_.Sink();
    cfg.Registry.plain_log = [](std::string_view) {};
    // Bounds the startup of tests whose consumer never becomes ready; each such run costs about
    // 300 ms.
    cfg.ReadinessTimeout = 300ms;
    return cfg;
  }

  // Runs on a thread of its own; the returned function ends the run context
  // and joins, giving Run's result.
  struct Running {
    std::thread thread;
    CancelFunc cancel;
    Error result;
    // Call it once per run: a std::thread must be joined before it is destroyed, and a second join
    // would throw. Reading result needs no lock because the join comes first.
    Error Finish() {
      cancel();
      thread.join();
      return result;
    }
  };
  // Returns only after Run has called OnWaiting, by which time the registration attempt is over.
  // The server task may still be starting, so tests that need it call WaitStarted. Any OnWaiting
  // already in cfg is replaced.
  std::unique_ptr<Running> StartRun(RunConfig cfg) {
    auto r = std::make_unique<Running>();
    auto [ctx, cancel] = WithCancel(Context::Background());
    r->cancel = std::move(cancel);
    // Shared, because the callback lives on in the run's config after this function has returned.
    auto waiting = std::make_shared<ReadySignal>();
    cfg.OnWaiting = [waiting] { waiting->Complete(); };
    // The raw pointer stays valid when the unique_ptr is moved, as the Running object itself stays
    // in place on the heap. The lambda is mutable so that cfg can be moved out of it.
    r->thread = std::thread([raw = r.get(), ctx = ctx, cfg = std::move(cfg)]() mutable {
      raw->result = brannow::Run(ctx, std::move(cfg));
    });
    EXPECT_TRUE(waiting->WaitFor(10s)) << "Run never reached its wait";
    return r;
  }

  Events ev_;
  LogCapture lines_;
};

TEST_F(RunnerTest, WithoutConsumerOrServer) {
  FakeRegistry reg(ev_, 201);
  auto run = StartRun(Config(reg.URL()));
  EXPECT_FALSE(run->Finish());

  // The whole list is compared, so it also shows that no readiness line appears without a consumer
  // and that status 201 counts as a successful registration.
  EXPECT_EQ(lines_.Messages(),
            (std::vector<std::string>{"info Starting svc...", "info Context cancelled",
                                      "info Shutting down..."}));
  EXPECT_EQ(ev_.All(), (std::vector<std::string>{"registry.POST", "registry.DELETE svc"}));
  for (const auto& l : lines_.Parsed()) {
    // Guards the index from the end below. Extra fields go between "service" and "time": with an
    // "error" field there are five keys and "time" is at index 3.
    ASSERT_GE(l.keys.size(), 4u);
    EXPECT_EQ(l.keys[0], "level");
    EXPECT_EQ(l.keys[1], "service");
    EXPECT_EQ(l.obj.at("service").as_string(), "svc");
    EXPECT_EQ(l.keys[l.keys.size() - 2], "time");
    EXPECT_EQ(l.keys.back(), "message");
  }
}

TEST_F(RunnerTest, FullRunShutsDownInOrder) {
  // Holding the registration for 300 ms leaves time for the server task and the consumer's
  // background thread to record their events before "registry.POST".
  FakeRegistry reg(ev_, 200, 300ms);
  auto consumer = std::make_shared<FakeConsumer>(ev_, 0s);
  auto server = std::make_shared<FakeServer>(ev_);
  std::atomic<int> depCalls{0};
  RunConfig cfg = Config(reg.URL());
  cfg.Consumer = consumer;
  cfg.Server = server;
  cfg.DependencyCheck = [&] {
    ++depCalls;
    return false;
  };
  auto run = StartRun(cfg);
  ASSERT_TRUE(server->WaitStarted());

  // The server sees the consumer's connection state at the moment it asks.
  auto natsConnected = server->NATSConnected();
  ASSERT_TRUE(natsConnected);
  EXPECT_TRUE(natsConnected());
  // Changed after Start has been given the check, so a value captured at startup would still say
  // true.
  consumer->connected = false;
  EXPECT_FALSE(natsConnected());
  // The dependency check is the configured one.
  ASSERT_TRUE(server->DepCheck());
  EXPECT_FALSE(server->DepCheck()());
  EXPECT_EQ(depCalls.load(), 1);
  // The probes answer while the service registers: uptime counts from
  // before the registration.
  const Timestamp regAt = reg.RegisteredAt();
  const Timestamp st = server->StartTime();
  // Compares seconds first and nanos only on a tie: 10 s and 900 ns is earlier than 11 s and 100
  // ns, although its nanos are larger.
  EXPECT_TRUE(st.seconds < regAt.seconds ||
              (st.seconds == regAt.seconds && st.nanos <= regAt.nanos));

  EXPECT_FALSE(run->Finish());
  // The consumer and the server start, and the consumer becomes ready in
  // the background, before the registration; the shutdown order is fixed.
  auto all = ev_.All();
  ASSERT_EQ(all.size(), 7u);
  // These three come from different threads and their order can vary, so they are sorted before
  // the comparison. The four events after them are compared as they came.
  std::vector<std::string> starts(all.begin(), all.begin() + 3);
  std::sort(starts.begin(), starts.end());
  EXPECT_EQ(starts, (std::vector<std::string>{"consumer.Ready", "consumer.Start", "server.Start"}));
  EXPECT_EQ(std::vector<std::string>(all.begin() + 3, all.end()),
            (std::vector<std::string>{"registry.POST", "consumer.Close", "server.Stop",
                                      "registry.DELETE svc"}));
  EXPECT_EQ(lines_.Messages(),
            (std::vector<std::string>{"info Starting svc...", "info NATS consumer ready",
                                      "info Context cancelled", "info Shutting down..."}));
}

// A registry that does not answer: the server already serves, and a signal
// cancels the registration and runs the whole shutdown at once, without
// heartbeats.
TEST_F(RunnerTest, ASignalDuringARegistrationThatHangsRunsTheShutdown) {
  {
    const int sig = SIGTERM;
    LogCapture lines;
    Events ev;
    FakeRegistry reg(ev, 200, 5s);
    auto server = std::make_shared<FakeServer>(ev);
    auto consumer = std::make_shared<FakeConsumer>(ev, 0s);
    RunConfig cfg = Config(reg.URL());
    cfg.Log = lines.Sink();
    cfg.Consumer = consumer;
    cfg.Server = server;
    // Some thirty beats would fit into the 300 ms before the signal, so a count of zero shows that
    // the loop does not run while the registration is pending.
    cfg.HeartbeatInterval = 10ms;
    std::thread signaller([&] {
      EXPECT_TRUE(server->WaitStarted());
      // The registration is under way (the fake registry holds it 5 s).
      std::this_thread::sleep_for(300ms);
      ::kill(::getpid(), sig);
    });
    const auto t0 = SteadyClock::now();
    EXPECT_FALSE(brannow::Run(Context::Background(), cfg));
    const auto took = SteadyClock::now() - t0;
    signaller.join();
    // The registry holds its answer for 5 s, so a run that waited for it could not finish in under
    // 4 s, while one that aborts needs little more than the 300 ms before the signal.
    EXPECT_LT(took, 4s) << "the registration was waited for";
    auto msgs = lines.Messages();
    ASSERT_GE(msgs.size(), 4u);
    EXPECT_EQ(lines.Find("Received shutdown signal").obj.at("signal").as_string(),
              sig == SIGTERM ? "terminated" : "interrupt");
    EXPECT_EQ(msgs.back(), "info Shutting down...");
    auto all = ev.All();
    auto at = [&](const std::string& e) { return std::find(all.begin(), all.end(), e); };
    ASSERT_NE(at("consumer.Close"), all.end());
    EXPECT_LT(at("consumer.Close"), at("server.Stop"));
    EXPECT_EQ(ev.Count("registry.heartbeat"), 0u);
    // The unregistration is still tried, after the server stopped.
    EXPECT_TRUE(ev.WaitFor("registry.DELETE svc", 10s));
  }
}

// A heartbeat to a registry that holds it: the signal aborts the exchange
// and the shutdown runs at once, unregistration included.
TEST_F(RunnerTest, ASignalDuringAHeartbeatThatHangsRunsTheShutdown) {
  LogCapture lines;
  Events ev;
  // Registration is answered at once and each heartbeat is held for 5 s, so the signal arrives in
  // the middle of the first beat.
  FakeRegistry reg(ev, 200, 0s, 5s);
  RunConfig cfg = Config(reg.URL());
  cfg.Log = lines.Sink();
  cfg.HeartbeatInterval = 10ms;
  std::thread signaller([&] {
    EXPECT_TRUE(ev.WaitFor("registry.heartbeat", 10s));
    ::kill(::getpid(), SIGTERM);
  });
  const auto t0 = SteadyClock::now();
  EXPECT_FALSE(brannow::Run(Context::Background(), cfg));
  const auto took = SteadyClock::now() - t0;
  signaller.join();
  EXPECT_LT(took, 4s) << "the heartbeat was waited for";
  EXPECT_EQ(lines.Find("Received shutdown signal").obj.at("signal").as_string(), "terminated");
  EXPECT_EQ(ev.Count("registry.DELETE svc"), 1u);
  // One beat despite the 10 ms interval: the next does not start while one is in progress, and
  // none follows the abort.
  EXPECT_EQ(ev.Count("registry.heartbeat"), 1u);
}

TEST_F(RunnerTest, WithoutConsumerNATSIsDown) {
  FakeRegistry reg(ev_, 200);
  auto server = std::make_shared<FakeServer>(ev_);
  RunConfig cfg = Config(reg.URL());
  cfg.Server = server;
  auto run = StartRun(cfg);
  ASSERT_TRUE(server->WaitStarted());
  // Without a consumer the server still gets a callable check, one that answers false. The
  // dependency check differs: it stays empty when none is configured.
  ASSERT_TRUE(server->NATSConnected());
  EXPECT_FALSE(server->NATSConnected()());
  EXPECT_FALSE(server->DepCheck());  // absent stays absent
  EXPECT_FALSE(run->Finish());
  EXPECT_EQ(ev_.Count("consumer.Close"), 0u);
  EXPECT_EQ(ev_.Count("server.Stop"), 1u);
}

TEST_F(RunnerTest, ReadinessTimeoutThenRegistersAtOnce) {
  FakeRegistry reg(ev_, 200);
  auto consumer = std::make_shared<FakeConsumer>(ev_, 3s);  // 10x the readiness limit
  RunConfig cfg = Config(reg.URL());
  cfg.Consumer = consumer;
  const auto t0 = SteadyClock::now();
  auto run = StartRun(cfg);
  const auto waited = SteadyClock::now() - t0;
  // StartRun returns after the readiness wait and the registration, so its duration has to include
  // the full 300 ms limit.
  EXPECT_GE(waited, 300ms);
  // Registration went ahead before the consumer became ready.
  EXPECT_EQ(ev_.Count("consumer.Ready"), 0u) << "the consumer's readiness was waited for";
  auto all = ev_.All();
  ASSERT_GE(all.size(), 2u);
  // Index 0 is "consumer.Start", so nothing came between it and the registration.
  EXPECT_EQ(all[1], "registry.POST");
  // Running out of readiness time does not cancel the consumer: it still becomes ready, about 3 s
  // after its start.
  EXPECT_TRUE(ev_.WaitFor("consumer.Ready", 10s));
  EXPECT_FALSE(run->Finish());
  auto w = lines_.Find("Consumer readiness timeout, continuing anyway");
  EXPECT_EQ(w.level, "warn");
}

TEST_F(RunnerTest, ConsumerStartErrors) {
  // logged says whether the error gets a line of its own. Only the bare cancellation error is
  // silent; the same error inside a wrapper is reported like any other failure.
  struct Case {
    const char* name;
    Error err;
    bool logged;
  };
  const Case cases[] = {
      {"plain failure", MakeError("failed to subscribe x: boom"), true},
      {"the cancellation error itself", Canceled(), false},
      {"a wrapped cancellation", Wrap("subscribe", Canceled()), true},
      {"deadline exceeded", DeadlineExceeded(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture lines;
    Events ev;
    FakeRegistry reg(ev, 200);
    RunConfig cfg = Config(reg.URL());
    cfg.Log = lines.Sink();
    cfg.Consumer = std::make_shared<FakeConsumer>(ev, 0s, c.err);
    auto run = StartRun(cfg);
    EXPECT_FALSE(run->Finish());
    std::vector<std::string> want = {"info Starting svc..."};
    if (c.logged) want.push_back("error NATS consumer error");
    // Expected in all four cases, since a consumer whose Start fails never completes its ready
    // signal.
    want.insert(want.end(), {"warn Consumer readiness timeout, continuing anyway",
                             "info Context cancelled", "info Shutting down..."});
    EXPECT_EQ(lines.Messages(), want);
    if (c.logged) {
      auto l = lines.Find("NATS consumer error");
      EXPECT_EQ(l.obj.at("error").as_string(), c.err.Message());
    }
  }
}

TEST_F(RunnerTest, RegistrationRefusedStillHeartbeats) {
  FakeRegistry reg(ev_, 503);
  RunConfig cfg = Config(reg.URL());
  cfg.HeartbeatInterval = 50ms;
  auto run = StartRun(cfg);
  // A 503 does not keep the heartbeat loop from starting, and the shutdown still unregisters the
  // service.
  EXPECT_TRUE(ev_.WaitFor("registry.heartbeat", 5s));
  EXPECT_FALSE(run->Finish());
  auto l = lines_.Find("Failed to register with engine - service can still run");
  EXPECT_EQ(l.level, "warn");
  EXPECT_EQ(l.obj.at("error").as_string(), "registration failed with status: 503");
  EXPECT_EQ(l.keys, (std::vector<std::string>{"level", "service", "error", "time", "message"}));
  EXPECT_EQ(ev_.Count("registry.DELETE svc"), 1u);
  // Heartbeats stop once Run has returned.
  const size_t beats = ev_.Count("registry.heartbeat");
  // 200 ms spans four intervals of 50 ms, so a loop that was still running would raise the count.
  EXPECT_TRUE(testing::HoldsFor([&] { return ev_.Count("registry.heartbeat") == beats; }, 200ms));
}

TEST_F(RunnerTest, ShutdownFailuresAreLoggedAndTheRunGoesOn) {
  // Nothing listens at the registry address: register and unregister fail.
  const std::string deadURL = "http://127.0.0.1:" + std::to_string(testing::FreePort());
  // Stop returns an error here, so both shutdown steps that can log a failure do so, and the list
  // below shows that the first does not prevent the second.
  auto server = std::make_shared<FakeServer>(ev_, DeadlineExceeded());
  RunConfig cfg = Config(deadURL);
  cfg.Server = server;
  auto run = StartRun(cfg);
  EXPECT_FALSE(run->Finish());
  EXPECT_EQ(
      lines_.Messages(),
      (std::vector<std::string>{"info Starting svc...",
                                "warn Failed to register with engine - service can still run",
                                "info Context cancelled", "info Shutting down...",
                                "warn Failed to stop HTTP server", "warn Failed to unregister"}));
  EXPECT_EQ(lines_.Find("Failed to stop HTTP server").obj.at("error").as_string(),
            "context deadline exceeded");
  const std::string unreg = lines_.Find("Failed to unregister").obj.at("error").as_string().c_str();
  // rfind with position 0 tests for a prefix. What follows it is the connection error, whose text
  // is not pinned down.
  EXPECT_EQ(unreg.rfind("failed to unregister service: ", 0), 0u) << unreg;
}

// A server whose operations throw what an exhausted process throws.
class ThrowingServer : public ManagedServer {
 public:
  void Start(Timestamp, BoolCheck, BoolCheck) override {
    throw std::system_error(EMFILE, std::system_category(), "accept");
  }
  Error Stop() override { throw std::runtime_error("stop failed"); }
};

// Start throws before any background thread exists, so the inherited destructor has nothing to
// join. Close throws too, which checks that the shutdown goes on past it.
class ThrowingConsumer : public FakeConsumer {
 public:
  using FakeConsumer::FakeConsumer;
  Error Start(const Context&) override {
    throw std::system_error(EAGAIN, std::system_category(), "thread");
  }
  Error Close() override { throw std::bad_alloc(); }
};

TEST_F(RunnerTest, ExceptionsFromTasksAreLoggedAndTheRunGoesOn) {
  FakeRegistry reg(ev_, 201);
  RunConfig cfg = Config(reg.URL());
  cfg.Server = std::make_shared<ThrowingServer>();
  cfg.Consumer = std::make_shared<ThrowingConsumer>(ev_, 0s);
  auto run = StartRun(cfg);
  // The server task runs on its own thread and may fail after StartRun has returned, so the log is
  // polled before the run is ended.
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        for (const auto& l : lines_.Parsed())
          if (l.message == "Task failed") return true;
        return false;
      },
      5s));
  EXPECT_FALSE(run->Finish());
  auto failed = lines_.Find("Task failed");
  EXPECT_EQ(failed.level, "error");
  // A throw from the server's Start is reported as a failed task, while one from the consumer's
  // Start appears as "NATS consumer error", just like an error it returns.
  EXPECT_EQ(failed.obj.at("task").as_string(), "server");
  EXPECT_EQ(failed.obj.at("error").as_string(), "accept: Too many open files");
  EXPECT_EQ(lines_.Find("NATS consumer error").obj.at("error").as_string(),
            "thread: Resource temporarily unavailable");
  // Run puts "stop: " in front of the exception's own text, "stop failed".
  EXPECT_EQ(lines_.Find("Failed to stop HTTP server").obj.at("error").as_string(),
            "stop: stop failed");
  // The shutdown went on to unregister.
  EXPECT_EQ(ev_.Count("registry.DELETE svc"), 1u);
}

// An exception out of the heartbeat loop (here from its log sink, as an
// exchange throws when no descriptor is left) ends only that loop: it is
// logged and started again.
TEST_F(RunnerTest, AHeartbeatLoopThatThrowsIsLoggedAndStartedAgain) {
  // Nothing listens at the registry address: every heartbeat fails and is
  // logged.
  RunConfig cfg = Config("http://127.0.0.1:" + std::to_string(testing::FreePort()));
  cfg.HeartbeatInterval = 30ms;
  cfg.HeartbeatRestartPause = 30ms;
  // Counts across threads: the log sink raises it from the heartbeat loop while the test polls it.
  auto beatErrors = std::make_shared<std::atomic<int>>(0);
  cfg.Registry.plain_log = [beatErrors](std::string_view line) {
    if (line.find("Heartbeat error") == std::string_view::npos) return;
    // The first two heartbeat errors throw out of the loop; the third and later ones return
    // normally, so the loop then keeps running without a restart.
    if (++*beatErrors <= 2) throw std::system_error(EMFILE, std::system_category(), "epoll");
  };
  auto run = StartRun(cfg);
  // Four errors mean two beats after the last escape, so the loop was restarted both times and
  // then carried on.
  EXPECT_TRUE(testing::WaitFor([&] { return *beatErrors >= 4; }, 5s))
      << "the loop goes on after two escapes";
  EXPECT_FALSE(run->Finish());
  int failed = 0;
  for (const auto& l : lines_.Parsed()) {
    if (l.message != "Task failed") continue;
    ++failed;
    EXPECT_EQ(l.level, "error");
    EXPECT_EQ(l.obj.at("task").as_string(), "heartbeat");
    EXPECT_EQ(l.obj.at("error").as_string(), "heartbeat: epoll: Too many open files");
  }
  // One "Task failed" line for each throw, and none for the heartbeats that failed in the ordinary
  // way.
  EXPECT_EQ(failed, 2);
}

TEST_F(RunnerTest, SignalsStartTheShutdown) {
  struct Case {
    int sig;
    const char* name;
  };
  for (const Case c :
       {Case{SIGTERM, "terminated"}, Case{SIGINT, "interrupt"}, Case{SIGHUP, "hangup"}}) {
    SCOPED_TRACE(c.name);
    LogCapture lines;
    Events ev;
    FakeRegistry reg(ev, 200);
    // A second signal during the shutdown is absorbed, and so is a third.
    auto server = std::make_shared<FakeServer>(ev, Error(), [] {
      ::kill(::getpid(), SIGINT);
      ::kill(::getpid(), SIGTERM);
    });
    auto consumer = std::make_shared<FakeConsumer>(ev, 0s);
    RunConfig cfg = Config(reg.URL());
    cfg.Log = lines.Sink();
    cfg.Consumer = consumer;
    cfg.Server = server;
    // The server task runs on its own; wait for it so that the order of
    // events below is fixed.
    cfg.OnWaiting = [sig = c.sig, server] {
      EXPECT_TRUE(server->WaitStarted());
      ::kill(::getpid(), sig);
    };
    // Run on this thread; the background context never ends, so only the
    // signal can end the run.
    EXPECT_FALSE(brannow::Run(Context::Background(), cfg));
    auto l = lines.Find("Received shutdown signal");
    EXPECT_EQ(l.level, "info");
    EXPECT_EQ(l.obj.at("signal").as_string(), c.name);
    EXPECT_EQ(l.keys, (std::vector<std::string>{"level", "service", "signal", "time", "message"}));
    EXPECT_EQ(ev.All().back(), "registry.DELETE svc");
    // The extra signals come from the server's Stop, after this line was logged, so its being last
    // shows that they add nothing to the log.
    EXPECT_EQ(lines.Messages().back(), "info Shutting down...");
  }
  // After the run signals are still caught: this one does not end the test.
  ::kill(::getpid(), SIGTERM);
  // Leaves the signal time to take effect, so that a default termination would happen within this
  // test.
  std::this_thread::sleep_for(50ms);
}

// SIGUSR1 and SIGUSR2 neither end the process nor start the shutdown.
TEST_F(RunnerTest, UserSignalsAreIgnored) {
  FakeRegistry reg(ev_, 200);
  auto run = StartRun(Config(reg.URL()));
  ::kill(::getpid(), SIGUSR1);
  ::kill(::getpid(), SIGUSR2);
  // The one message is "Starting svc..."; a shutdown would log at least one more.
  EXPECT_TRUE(testing::HoldsFor([&] { return lines_.Messages().size() == 1; }, 300ms))
      << "a user signal started the shutdown";
  EXPECT_FALSE(run->Finish());
  EXPECT_EQ(lines_.Messages(),
            (std::vector<std::string>{"info Starting svc...", "info Context cancelled",
                                      "info Shutting down..."}));
}

TEST_F(RunnerTest, SignalsBeforeTakeOverAreNotSeenByALaterRun) {
  FakeRegistry reg(ev_, 200);
  // The handler is installed by an earlier run in this process (or this one).
  {
    auto run = StartRun(Config(reg.URL()));
    EXPECT_FALSE(run->Finish());
  }
  ::kill(::getpid(), SIGTERM);  // caught, held, and stale for the next run
  // Lets the signal reach the handler left by the first run before the second run begins.
  std::this_thread::sleep_for(50ms);
  LogCapture lines;
  RunConfig cfg = Config(reg.URL());
  cfg.Log = lines.Sink();
  auto run = StartRun(cfg);
  // Gives a stale signal time to end the run before Finish cancels it, as otherwise the
  // cancellation could hide it.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(run->Finish());
  // Index 0 is the start line. Had the old signal been seen, "Received shutdown signal" would be
  // at index 1.
  EXPECT_EQ(lines.Messages()[1], "info Context cancelled");
}

}  // namespace
}  // namespace brannow

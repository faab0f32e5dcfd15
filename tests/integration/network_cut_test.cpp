// Fault script: one of two replicas loses its network path to the server in
// the middle of a burst, while its TCP connection is not yet known dead. The
// script runs itself again inside a private network namespace (unshare -n,
// loopback only): nats-server listens there on every loopback address,
// replica A reaches it at 127.0.0.1 and replica B at 127.0.0.2, and nftables
// drops B's packets for the cut. It prints sent / answered / duplicated /
// lost and how long after the cut the last command was answered.
//
// The waits are injectable so that CI runs it in well under a minute:
//   BRANNOW_CUT_SECONDS   length of the cut (default 12)
//   BRANNOW_CUT_ACK_WAIT  NATS_ACK_WAIT of the replicas (default 10s; empty:
//                         the server's 30 s)
//   BRANNOW_CUT_MODES     comma-separated consumer modes to run (default pull)
//   BRANNOW_CUT_BURST     commands in the burst (default 1500)
//
// SoakWithSeededFaults runs only with BRANNOW_SOAK_SECONDS set: three
// replicas under BRANNOW_SOAK_RATE commands a second (default 200) and
// faults drawn from BRANNOW_SOAK_SEED (default 1); it prints the same figures
// and how many commands were answered later than 10 s and 25 s.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/config.h"
#include "testing/fault_driver.h"

namespace brannow::testing::fault {
namespace {

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v == nullptr ? fallback : std::string(v);
}

int Sh(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Runs inside the namespace: the scenario itself.
void RunCut(const std::string& mode) {
  const int cutSeconds = std::stoi(EnvOr("BRANNOW_CUT_SECONDS", "12"));
  const std::string ackWait = EnvOr("BRANNOW_CUT_ACK_WAIT", "10s");
  const int burst = std::stoi(EnvOr("BRANNOW_CUT_BURST", "1500"));

  NATSServer::Options so;
  // Every address of this namespace's loopback, and nothing else: the
  // namespace has no other interface.
  so.extra_args = {"-a", "0.0.0.0"};
  NATSServer srv(so);
  ASSERT_FALSE(srv.Start());
  const std::string port = std::to_string(srv.Port());
  Driver d;
  ASSERT_FALSE(d.Connect(srv.URL()));
  ASSERT_FALSE(d.AddStreams());

  // When each command was first answered.
  std::mutex mu;
  std::map<std::string, Clock::time_point> first;
  auto conn = nats::Connection::Connect(srv.URL());
  ASSERT_TRUE(conn.ok());
  auto watch = (*conn)->Subscribe("wf.resp.>", "", [&](nats::Message m) {
    std::lock_guard lk(mu);
    first.try_emplace(m.subject.substr(8), Clock::now());
  });
  ASSERT_TRUE(watch.ok());
  ASSERT_FALSE((*conn)->Flush(Context::Background()));
  auto answered = [&] {
    std::lock_guard lk(mu);
    return first.size();
  };

  Env env = {{"NATS_CONSUMER_MODE", mode}};
  if (!ackWait.empty()) env["NATS_ACK_WAIT"] = ackWait;
  auto a = StartService("nats://127.0.0.1:" + port, env);
  auto b = StartService("nats://127.0.0.2:" + port, env);
  ASSERT_TRUE(a && b);

  ASSERT_FALSE(d.PublishBurst(0, burst));
  ASSERT_TRUE(WaitFor([&] { return answered() >= static_cast<size_t>(burst / 3); }, 60s));
  const std::string table = "brannow_cut";
  ASSERT_EQ(Sh("nft add table inet " + table + " && nft add chain inet " + table +
               " out '{ type filter hook output priority 0; }' && nft add rule inet " + table +
               " out ip daddr 127.0.0.2 tcp dport " + port + " drop && nft add rule inet " + table +
               " out ip saddr 127.0.0.2 tcp sport " + port + " drop"),
            0);
  const auto cut = Clock::now();
  const size_t atCut = answered();
  std::this_thread::sleep_for(std::chrono::seconds(cutSeconds));
  ASSERT_EQ(Sh("nft delete table inet " + table), 0);

  Figures f;
  f.sent = burst;
  f.tally = d.Settle(burst, std::chrono::seconds(cutSeconds + 90));
  f.live = d.LiveCount();
  double last = 0;
  {
    std::lock_guard lk(mu);
    for (const auto& [id, when] : first) last = std::max(last, Seconds(when - cut));
  }
  std::ostringstream name;
  name << "network cut of one of two replicas, " << mode << " mode, ack wait "
       << (ackWait.empty() ? std::string("30s (server default)") : ackWait) << ", cut "
       << cutSeconds << "s, answered at the cut " << atCut;
  f.Print(name.str());
  std::cout << "[figures] last answer " << last << " s after the cut" << std::endl;
  EXPECT_EQ(f.Lost(), 0u);
  EXPECT_EQ(f.Duplicated(), 0u);
  if (mode == "pull") {
    // What the cut replica held waits out one ack wait, nothing more.
    const double wait = ackWait.empty()
                            ? 30
                            : std::chrono::duration<double>(ParseDuration(ackWait).value()).count();
    EXPECT_LE(last, wait + 5) << "the ack wait is " << wait << " s";
  }
  (*conn)->Close();
}

// The soak: three replicas (the third reaching the server at 127.0.0.2) under
// a steady stream of commands for BRANNOW_SOAK_SECONDS, with faults drawn from
// BRANNOW_SOAK_SEED every 25 to 35 seconds: a replica killed and started
// again, a replica stopped for 5 s, the server restarted, the server frozen
// for 5 s, and once a 20 s network cut of the third replica. Latency runs
// from the command's storage to its answer's, both by the stream's clock.
void RunSoak(const std::string& mode) {
  const int seconds = std::stoi(EnvOr("BRANNOW_SOAK_SECONDS", "300"));
  const int rate = std::stoi(EnvOr("BRANNOW_SOAK_RATE", "200"));
  const std::string ackWait = EnvOr("BRANNOW_CUT_ACK_WAIT", "10s");
  std::mt19937 rng(static_cast<uint32_t>(std::stoul(EnvOr("BRANNOW_SOAK_SEED", "1"))));

  NATSServer::Options so;
  so.extra_args = {"-a", "0.0.0.0"};
  NATSServer srv(so);
  ASSERT_FALSE(srv.Start());
  const std::string port = std::to_string(srv.Port());
  Driver d;
  ASSERT_FALSE(d.Connect(srv.URL()));
  ASSERT_FALSE(d.AddStreams());

  Env env = {{"NATS_CONSUMER_MODE", mode}};
  if (!ackWait.empty()) env["NATS_ACK_WAIT"] = ackWait;
  const std::vector<std::string> urls = {"nats://127.0.0.1:" + port, "nats://127.0.0.1:" + port,
                                         "nats://127.0.0.2:" + port};
  std::vector<std::unique_ptr<ServiceProcess>> replicas;
  for (const auto& u : urls) replicas.push_back(StartService(u, env));

  // The engine: commands at a steady rate, each stored once (message ID).
  nats::ConnectOptions po;
  po.reconnect_wait = 100ms;
  po.max_reconnect_attempts = 1000000;
  auto pconn = nats::Connection::Connect(srv.URL(), po);
  ASSERT_TRUE(pconn.ok());
  auto pjs = *nats::JetStream::New(*pconn);
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread publisher([&] {
    const auto t0 = Clock::now();
    for (int i = 0; !stop.load(); ++i) {
      std::this_thread::sleep_until(t0 + std::chrono::microseconds(1000000LL * i / rate));
      const std::string id = "i-" + std::to_string(i);
      nats::Headers h;
      h.Add("Nats-Msg-Id", id);
      const std::string payload = R"({"command_id":"c-)" + std::to_string(i) +
                                  R"(","instance_id":")" + id + R"(","operation":"health_check"})";
      for (;;) {
        auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
        if (pjs->Publish(ctx, "wf.cmd.service.brannow.run", payload, &h).ok()) break;
        if (stop.load()) return;
      }
      sent = i + 1;
    }
  });

  std::vector<std::string> faults;
  bool cutDone = false;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  const std::string table = "brannow_soak_cut";
  while (Clock::now() + 40s < end) {
    std::this_thread::sleep_for(std::chrono::seconds(25 + rng() % 11));
    const int kind = static_cast<int>(rng() % (cutDone ? 4 : 5));
    const size_t r = rng() % replicas.size();
    std::ostringstream what;
    what << std::fixed << std::setprecision(0)
         << Seconds(Clock::now() - (end - std::chrono::seconds(seconds))) << "s ";
    switch (kind) {
      case 0:
        what << "replica " << r << " killed";
        replicas[r]->Signal(SIGKILL);
        std::ignore = replicas[r]->Wait(5s);  // reaped
        std::this_thread::sleep_for(2s);
        replicas[r] = StartService(urls[r], env);
        break;
      case 1:
        what << "replica " << r << " stopped 5s";
        replicas[r]->Signal(SIGSTOP);
        std::this_thread::sleep_for(5s);
        replicas[r]->Signal(SIGCONT);
        break;
      case 2:
        what << "server restarted";
        srv.Stop();
        ASSERT_FALSE(srv.Restart());
        break;
      case 3:
        what << "server frozen 5s";
        srv.Pause();
        std::this_thread::sleep_for(5s);
        srv.Resume();
        break;
      default:
        what << "replica 2 cut off 20s";
        cutDone = true;
        ASSERT_EQ(
            Sh("nft add table inet " + table + " && nft add chain inet " + table +
               " out '{ type filter hook output priority 0; }' && nft add rule inet " + table +
               " out ip daddr 127.0.0.2 tcp dport " + port + " drop && nft add rule inet " + table +
               " out ip saddr 127.0.0.2 tcp sport " + port + " drop"),
            0);
        std::this_thread::sleep_for(20s);
        ASSERT_EQ(Sh("nft delete table inet " + table), 0);
    }
    faults.push_back(what.str());
  }
  std::this_thread::sleep_until(end);
  stop = true;
  publisher.join();
  const int n = sent.load();

  Figures f;
  f.sent = n;
  f.tally = d.Settle(n, 120s);
  // Storage times of the commands and of their first answers.
  auto times = [&](const std::string& stream) {
    std::map<std::string, int64_t> first;
    std::mutex mu;
    auto info = d.js().GetStreamInfo(Context::Background(), stream);
    if (!info.ok()) return first;
    auto c = nats::Connection::Connect(srv.URL());
    if (!c.ok()) return first;
    const std::string inbox = (*c)->NewInbox();
    size_t got = 0;
    auto sub = (*c)->Subscribe(inbox, "", [&](nats::Message m) {
      nats::JSMessage jm(nullptr, m);
      auto md = jm.Metadata();
      std::string id = m.subject.substr(m.subject.rfind('.') + 1);
      if (stream == "COMMANDS") id = m.headers.Get("Nats-Msg-Id");
      std::lock_guard lk(mu);
      ++got;
      if (md.ok()) first.try_emplace(id, md->timestamp_ns);
    });
    nats::ConsumerConfig cfg;
    cfg.deliver_subject = inbox;
    cfg.ack_policy = "none";
    auto js = *nats::JetStream::New(*c);
    std::ignore = js->AddConsumer(Context::Background(), stream, cfg);  // read below
    WaitFor(
        [&] {
          std::lock_guard lk(mu);
          return got >= info->messages;
        },
        60s);
    (*c)->Close();
    std::lock_guard lk(mu);
    return first;
  };
  const auto stored = times("COMMANDS");
  const auto answeredAt = times("RESPONSES");
  size_t late10 = 0, late25 = 0, measured = 0;
  double worst = 0;
  for (const auto& [id, at] : stored) {
    auto it = answeredAt.find(id);
    if (it == answeredAt.end()) continue;
    const double lat = static_cast<double>(it->second - at) / 1e9;
    ++measured;
    worst = std::max(worst, lat);
    late10 += lat > 10 ? 1 : 0;
    late25 += lat > 25 ? 1 : 0;
  }
  std::ostringstream name;
  name << "soak " << seconds << "s at " << rate << "/s, three replicas, " << mode
       << " mode, ack wait " << (ackWait.empty() ? std::string("30s") : ackWait);
  f.Print(name.str());
  std::cout << "[figures] measured=" << measured << " later_than_10s=" << late10 << " ("
            << (measured ? 100.0 * late10 / measured : 0) << "%) later_than_25s=" << late25
            << " slowest=" << worst << "s" << std::endl;
  for (const auto& x : faults) std::cout << "[figures] fault at " << x << std::endl;
  EXPECT_EQ(f.Lost(), 0u);
  EXPECT_EQ(f.Duplicated(), 0u);
}

TEST(NetworkCutTest, SoakWithSeededFaults) {
  if (std::getenv("BRANNOW_SOAK_SECONDS") == nullptr) {
    GTEST_SKIP() << "the soak runs only with BRANNOW_SOAK_SECONDS set (e.g. 300)";
  }
  if (std::getenv("BRANNOW_IN_NETNS") != nullptr) {
    for (const auto& mode : service::SplitNameList(EnvOr("BRANNOW_CUT_MODES", "pull"))) {
      SCOPED_TRACE(mode);
      RunSoak(mode);
    }
    return;
  }
  if (Sh("command -v nft >/dev/null 2>&1") != 0) GTEST_SKIP() << "nft is not installed";
  if (Sh("unshare -n true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "a private network namespace (unshare -n) is not permitted here";
  }
  char self[4096];
  const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(len, 0);
  self[len] = '\0';
  ServiceProcess run("/usr/bin/unshare",
                     {"-n", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"", self,
                      "--gtest_filter=NetworkCutTest.SoakWithSeededFaults"},
                     {{"BRANNOW_IN_NETNS", "1"}});
  const int rc = run.RunToEnd(std::chrono::minutes(30));
  std::cout << run.Stdout();
  EXPECT_EQ(rc, 0) << run.Stderr().substr(0, 20000);
}

TEST(NetworkCutTest, OneOfTwoReplicasCutOffMidBurst) {
  if (std::getenv("BRANNOW_IN_NETNS") != nullptr) {
    for (const auto& mode : service::SplitNameList(EnvOr("BRANNOW_CUT_MODES", "pull"))) {
      SCOPED_TRACE(mode);
      RunCut(mode);
    }
    return;
  }
  if (Sh("command -v nft >/dev/null 2>&1") != 0) GTEST_SKIP() << "nft is not installed";
  if (Sh("unshare -n true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "a private network namespace (unshare -n) is not permitted here";
  }
  // The same test again, inside a namespace of its own, with lo up.
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  ServiceProcess run("/usr/bin/unshare",
                     {"-n", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"", self,
                      "--gtest_filter=NetworkCutTest.OneOfTwoReplicasCutOffMidBurst"},
                     {{"BRANNOW_IN_NETNS", "1"}});
  const int rc = run.RunToEnd(std::chrono::minutes(10));
  std::cout << run.Stdout();
  EXPECT_EQ(rc, 0) << run.Stderr().substr(0, 20000);
}

}  // namespace
}  // namespace brannow::testing::fault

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
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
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
                      "--gtest_filter=NetworkCutTest.*"},
                     {{"BRANNOW_IN_NETNS", "1"}});
  const int rc = run.RunToEnd(std::chrono::minutes(10));
  std::cout << run.Stdout();
  EXPECT_EQ(rc, 0) << run.Stderr().substr(0, 20000);
}

}  // namespace
}  // namespace brannow::testing::fault

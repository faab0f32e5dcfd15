// Faults the service must survive, tried as an operator would: the real
// service binary against real nats-server processes on loopback, a burst of
// health_check commands, a fault in the middle of it. Each test prints its
// figures: commands sent, answered, answered more than once, never answered,
// and how long answers took to resume after the server was back.
//
// BRANNOW_FAULT_PROGRAM runs another build of the service instead of the one
// next to the tests (to compare figures); BRANNOW_SOAK_COMMANDS sets the
// length of the soak (default 100000).
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "nats/connection.h"
#include "nats/jetstream.h"
#include "testing/fake_kubectl.h"
#include "testing/fault_driver.h"
#include "testing/nats_server.h"
#include "testing/ports.h"
#include "testing/service_process.h"

namespace brannow::testing {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;
using namespace fault;

// The service's resident memory in KiB, from /proc.
long ResidentKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

enum class Stop { kTerm, kKill };

// A burst, the server stopped (SIGTERM or SIGKILL) and started again on the
// same port and store a fifth of the way through, every command answered.
void RestartMidBurst(const std::string& name, Stop how, std::optional<Duration> ackWait) {
  NATSServer srv;
  ASSERT_FALSE(srv.Start());
  Driver d;
  ASSERT_FALSE(d.Connect(srv.URL()));
  ASSERT_FALSE(d.AddStreams());
  if (ackWait) {
    ASSERT_FALSE(d.AddDurable(*ackWait));
  }
  auto svc = StartService(srv.URL());
  ASSERT_TRUE(svc);
  ASSERT_FALSE(d.PublishBurst(0, kBurst));
  ASSERT_TRUE(WaitFor([&] { return d.LiveCount() >= kBurst / 5; }, 60s)) << svc->Stderr();

  const auto fault = Clock::now();
  if (how == Stop::kTerm) {
    srv.Stop();
  } else {
    srv.Kill();
  }
  ASSERT_FALSE(srv.Restart());
  const auto back = Clock::now();
  Figures f;
  f.sent = kBurst;
  WaitFor([&] { return d.FirstLiveAfter(back).has_value(); }, 40s);
  if (auto first = d.FirstLiveAfter(back)) f.resume = Seconds(*first - back);
  // Commands lost in the dying socket come back after the acknowledgement
  // wait (the server's 30 s, or the durable consumer's own).
  f.tally = d.Settle(kBurst, ackWait.value_or(30s) + 45s);
  f.stall = d.MaxGapAfter(fault);
  f.live = d.LiveCount();
  f.Print(name);

  EXPECT_EQ(f.Lost(), 0u) << svc->Stderr().substr(0, 4000);
  ASSERT_TRUE(f.resume.has_value());
  EXPECT_LT(*f.resume, 3.0);
  EXPECT_LE(f.Duplicated(), static_cast<size_t>(kBurst / 50));
  EXPECT_TRUE(svc->WaitForStderr("nats: reconnected", 1s)) << svc->Stderr().substr(0, 4000);
  EXPECT_TRUE(svc->WaitForStderr("nats: disconnected", 1s));
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(10s), 0);
}

TEST(FaultTest, ServerRestartedWithSigtermMidBurst) {
  RestartMidBurst("restart SIGTERM", Stop::kTerm, std::nullopt);
}

TEST(FaultTest, ServerRestartedWithSigkillMidBurst) {
  RestartMidBurst("restart SIGKILL", Stop::kKill, std::nullopt);
}

TEST(FaultTest, ServerRestartedWithSigkillMidBurstWithADurableConsumerWaiting60s) {
  RestartMidBurst("restart SIGKILL, ack wait 60 s", Stop::kKill, 60s);
}

TEST(FaultTest, ServerFrozenMidBurstIsNoticedWithin30Seconds) {
  // The service's own ping timing: nothing is shortened there. The
  // deliveries lost with the frozen connection come back after the ack wait:
  // the durable consumer's 10 s here instead of the server's 30 s.
  NATSServer srv;
  ASSERT_FALSE(srv.Start());
  Driver d;
  ASSERT_FALSE(d.Connect(srv.URL()));
  ASSERT_FALSE(d.AddStreams());
  ASSERT_FALSE(d.AddDurable(10s));
  auto svc = StartService(srv.URL());
  ASSERT_TRUE(svc);
  ASSERT_FALSE(d.PublishBurst(0, kBurst));
  ASSERT_TRUE(WaitFor([&] { return d.LiveCount() >= kBurst / 5; }, 60s));
  srv.Pause();
  const auto frozen = Clock::now();
  const bool noticed = svc->WaitForStderr("\"nats: disconnected\"", 40s);
  const double detected = Seconds(Clock::now() - frozen);
  srv.Resume();
  const auto back = Clock::now();
  Figures f;
  f.sent = kBurst;
  WaitFor([&] { return d.FirstLiveAfter(back).has_value(); }, 40s);
  if (auto first = d.FirstLiveAfter(back)) f.resume = Seconds(*first - back);
  f.tally = d.Settle(kBurst, 75s);
  f.live = d.LiveCount();
  std::cout << "[figures] server frozen: noticed after " << detected << "s" << std::endl;
  f.Print("server frozen (SIGSTOP) and thawed");
  EXPECT_TRUE(noticed) << svc->Stderr().substr(0, 4000);
  EXPECT_LT(detected, 30.0);
  EXPECT_EQ(f.Lost(), 0u);
  ASSERT_TRUE(f.resume.has_value());
  EXPECT_LT(*f.resume, 3.0);
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(10s), 0);
}

TEST(FaultTest, OneOfTwoReplicasKilledMidBurst) {
  NATSServer srv;
  ASSERT_FALSE(srv.Start());
  Driver d;
  ASSERT_FALSE(d.Connect(srv.URL()));
  ASSERT_FALSE(d.AddStreams());
  ASSERT_FALSE(d.AddDurable(2s));
  auto a = StartService(srv.URL());
  auto b = StartService(srv.URL());
  ASSERT_TRUE(a && b);
  ASSERT_FALSE(d.PublishBurst(0, kBurst));
  ASSERT_TRUE(WaitFor([&] { return d.LiveCount() >= kBurst / 5; }, 60s));
  const auto killed = Clock::now();
  a->Signal(SIGKILL);
  ASSERT_TRUE(a->Wait(5s));
  Figures f;
  f.sent = kBurst;
  f.tally = d.Settle(kBurst, 60s);
  f.stall = d.MaxGapAfter(killed);
  f.live = d.LiveCount();
  f.Print("one of two replicas SIGKILL");
  EXPECT_EQ(f.Lost(), 0u) << b->Stderr().substr(0, 4000);
  b->Signal(SIGTERM);
  EXPECT_EQ(b->Wait(10s), 0);
}

// The node the service is connected to goes away (SIGTERM or SIGKILL) in
// the middle of a burst on a 3-node cluster with streams of 3 replicas.
void ClusterNodeInUseGone(const std::string& name, Stop how) {
  Cluster cluster;
  ASSERT_FALSE(cluster.Start());
  Driver d;
  // The test's own connection stays off the node that is stopped.
  ASSERT_FALSE(d.Connect(cluster.nodes[1]->URL() + "," + cluster.nodes[2]->URL()));
  ASSERT_FALSE(d.AddStreams(3));
  // The service connects to the first URL of its list.
  auto svc = StartService(cluster.URLs());
  ASSERT_TRUE(svc);
  ASSERT_FALSE(d.PublishBurst(0, kBurst));
  ASSERT_TRUE(WaitFor([&] { return d.LiveCount() >= kBurst / 5; }, 60s));
  const size_t before = d.LiveCount();
  const std::string viewBefore = d.ConsumerView();
  if (how == Stop::kTerm) {
    cluster.nodes[0]->Stop();
  } else {
    cluster.nodes[0]->Kill();
  }
  const auto stopped = Clock::now();
  // What the cluster says of the consumer while the burst settles; once it
  // has settled, one last look and no more waiting for the later ones.
  std::vector<std::string> views;
  std::mutex sampleMu;
  std::condition_variable sampleCV;
  bool settled = false;
  std::thread sampler([&] {
    for (auto at : {3s, 8s, 15s, 25s}) {
      std::unique_lock lk(sampleMu);
      const bool done = sampleCV.wait_until(lk, stopped + at, [&] { return settled; });
      lk.unlock();
      std::ostringstream v;
      v << (done ? std::string("settled, +") : "+")
        << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped).count() /
               1000.0
        << "s " << d.ConsumerView();
      views.push_back(v.str());
      if (done) break;
    }
  });
  Figures f;
  f.sent = kBurst;
  f.tally = d.Settle(kBurst, 90s);
  {
    std::lock_guard lk(sampleMu);
    settled = true;
  }
  sampleCV.notify_all();
  sampler.join();
  std::cout << "[figures] " << name << ": consumer before the stop: " << viewBefore << std::endl;
  for (const auto& v : views) std::cout << "[figures] " << name << ": consumer " << v << std::endl;
  f.stall = d.MaxGapAfter(stopped);
  f.live = d.LiveCount();
  f.Print(name);
  const size_t rest = kBurst > before ? kBurst - before : 0;
  const size_t within8 = d.LiveBetween(stopped, stopped + 8s);
  const auto last = d.NthLive(kBurst);
  std::cout << "[figures] " << name << ": " << within8 << " of the " << rest
            << " left answered within 8 s ("
            << (rest ? 100.0 * static_cast<double>(within8) / static_cast<double>(rest) : 100.0)
            << "%), last " << (last ? Seconds(*last - stopped) : -1) << "s after" << std::endl;
  // How the acknowledgements sent around the drop were confirmed (while the
  // cluster elects new leaders that may take a while).
  std::ignore = svc->WaitForStderr("NATS acknowledgements", 30s);
  const std::string log = svc->Stderr();
  for (const char* what : {"nats: reconnected", "NATS acknowledgements confirmed after a reconnect",
                           "NATS acknowledgements left unconfirmed after a reconnect"}) {
    for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) {
      const auto begin = log.rfind('\n', at);
      const auto from = begin == std::string::npos ? 0 : begin + 1;
      const auto end = log.find('\n', at);
      std::cout << "[figures] " << name << ": "
                << log.substr(from, end == std::string::npos ? std::string::npos : end - from)
                << std::endl;
    }
  }
  EXPECT_EQ(f.Lost(), 0u) << svc->Stderr().substr(0, 4000);
  EXPECT_TRUE(svc->WaitForStderr("nats: reconnected", 10s));
  EXPECT_EQ(svc->Stderr().find(cluster.nodes[0]->URL() + "\",\"time\""), std::string::npos)
      << "reconnected to the stopped node?";
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(10s), 0);
}

TEST(FaultTest, ClusterNodeInUseStopped) {
  ClusterNodeInUseGone("cluster node in use stopped", Stop::kTerm);
}

TEST(FaultTest, ClusterNodeInUseKilled) {
  ClusterNodeInUseGone("cluster node in use SIGKILL", Stop::kKill);
}

TEST(FaultTest, OutageLongerThanTheReconnectBudgetEndsTheProcessWithStatus1) {
  NATSServer srv;
  ASSERT_FALSE(srv.Start());
  {
    Driver d;
    ASSERT_FALSE(d.Connect(srv.URL()));
    ASSERT_FALSE(d.AddStreams());
  }
  // Three attempts 100 ms apart stand for the default 60 attempts 2 s apart.
  auto svc = StartService(srv.URL(), {{"NATS_MAX_RECONNECTS", "3"},
                                      {"NATS_RECONNECT_WAIT", "100ms"}});
  ASSERT_TRUE(svc);
  srv.Stop();
  const auto stopped = Clock::now();
  auto status = svc->Wait(20s);
  ASSERT_TRUE(status.has_value()) << "still running:\n" << svc->Stderr();
  std::cout << "[figures] outage beyond the reconnect budget: exit status " << *status << " after "
            << Seconds(Clock::now() - stopped) << "s" << std::endl;
  EXPECT_EQ(*status, 1);
  auto lines = svc->StderrLines();
  ASSERT_FALSE(lines.empty());
  boost::system::error_code ec;
  auto last = boost::json::parse(lines.back(), ec);
  ASSERT_FALSE(ec) << lines.back();
  EXPECT_EQ(last.as_object().at("level"), "fatal");
  EXPECT_EQ(last.as_object().at("message"), "Соединение с NATS потеряно");
  EXPECT_NE(std::string(last.as_object().at("error").as_string()).find("127.0.0.1"),
            std::string::npos)
      << lines.back();
  const std::string log = svc->Stderr();
  EXPECT_NE(log.find("\"nats: disconnected\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"nats: giving up reconnecting; connection closed\""), std::string::npos);
}

TEST(FaultTest, SigtermDuringAHungCommandExitsAtOnceAndAnotherReplicaAnswers) {
  NATSServer srv;
  ASSERT_FALSE(srv.Start());
  Driver d;
  ASSERT_FALSE(d.Connect(srv.URL()));
  ASSERT_FALSE(d.AddStreams());
  ASSERT_FALSE(d.AddDurable(2s));
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  FakeKubectl hung;
  hung.SetDefault({0, "", "", 60});
  auto first = StartService(srv.URL(), {{"PATH", hung.Dir() + ":" + path}});
  ASSERT_TRUE(first);
  ASSERT_FALSE(
      d.PublishBurst(0, 1, "create-sa", R"(,"input_variables":{"name":"sa","namespace":"ns"})"));
  ASSERT_TRUE(WaitFor([&] { return hung.Calls() >= 1; }, 20s)) << first->Stderr();

  const auto signalled = Clock::now();
  first->Signal(SIGTERM);
  auto status = first->Wait(10s);
  const double took = Seconds(Clock::now() - signalled);
  ASSERT_TRUE(status.has_value()) << first->Stderr();
  EXPECT_EQ(*status, 0) << first->Stderr();
  // The hung command has its 2 s of grace before it is cancelled and given
  // back; then the last NAK is flushed.
  EXPECT_LT(took, 5.0) << first->Stderr();

  FakeKubectl ok;
  ok.SetDefault(FakeKubectl::Ok("serviceaccount/sa created\n"));
  auto second = StartService(srv.URL(), {{"PATH", ok.Dir() + ":" + path}});
  ASSERT_TRUE(second);
  Figures f;
  f.sent = 1;
  f.tally = d.Settle(1, 30s);
  std::cout << "[figures] SIGTERM during a hung command: exit status " << *status << " after "
            << took << "s" << std::endl;
  f.Print("SIGTERM during a hung command, answered by a new replica");
  EXPECT_EQ(f.Answered(), 1u) << second->Stderr();
  EXPECT_EQ(f.Duplicated(), 0u);
  EXPECT_GE(ok.Calls(), 1);
  second->Signal(SIGTERM);
  EXPECT_EQ(second->Wait(10s), 0);
}

// A rolling update: one of two replicas gets SIGTERM in the middle of a burst.
// What was pushed to it is handed back at once instead of waiting out the
// ack wait (the server's 30 s default).
TEST(FaultTest, OneOfTwoReplicasTerminatedMidBurst) {
  NATSServer srv;
  ASSERT_FALSE(srv.Start());
  Driver d;
  ASSERT_FALSE(d.Connect(srv.URL()));
  ASSERT_FALSE(d.AddStreams());
  auto a = StartService(srv.URL());
  auto b = StartService(srv.URL());
  ASSERT_TRUE(a && b);
  ASSERT_FALSE(d.PublishBurst(0, kBurst));
  ASSERT_TRUE(WaitFor([&] { return d.LiveCount() >= kBurst / 5; }, 60s));
  const auto term = Clock::now();
  a->Signal(SIGTERM);
  auto status = a->Wait(20s);
  Figures f;
  f.sent = kBurst;
  f.tally = d.Settle(kBurst, 60s);
  f.live = d.LiveCount();
  f.stall = d.MaxGapAfter(term);
  const auto last = d.NthLive(kBurst);
  const double all = last ? Seconds(*last - term) : -1;
  f.Print("one of two replicas SIGTERM");
  std::cout << "[figures] one of two replicas SIGTERM: all answered " << all
            << "s after the signal; exit status " << (status ? *status : -1) << std::endl;
  EXPECT_EQ(f.Lost(), 0u) << b->Stderr().substr(0, 4000);
  EXPECT_EQ(f.Duplicated(), 0u);
  EXPECT_EQ(status, std::optional<int>(0)) << a->Stderr().substr(0, 4000);
  b->Signal(SIGTERM);
  EXPECT_EQ(b->Wait(10s), 0);
}

// Two replicas, one of them holding a command whose kubectl hangs: quick
// commands pushed to it are handed to the free one. The command's limit is
// 10 s instead of 30 s, still twice the time after which the ones waiting
// behind a long command are handed back (5 s).
TEST(FaultTest, TwoReplicasOneStuckQuickCommandsGoToTheFreeOne) {
  NATSServer srv;
  ASSERT_FALSE(srv.Start());
  Driver d;
  ASSERT_FALSE(d.Connect(srv.URL()));
  ASSERT_FALSE(d.AddStreams());
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  FakeKubectl hung;
  hung.SetDefault({0, "", "", 60});
  auto stuck = StartService(
      srv.URL(), {{"PATH", hung.Dir() + ":" + path}, {"NATS_COMMAND_TIMEOUT", "10s"}});
  ASSERT_TRUE(stuck);
  ASSERT_FALSE(
      d.PublishBurst(0, 1, "create-sa", R"(,"input_variables":{"name":"sa","namespace":"ns"})"));
  ASSERT_TRUE(WaitFor([&] { return hung.Calls() >= 1; }, 20s));
  auto free = StartService(srv.URL());
  ASSERT_TRUE(free);
  const auto sent = Clock::now();
  ASSERT_FALSE(d.PublishBurst(1, 40));
  WaitFor([&] { return d.LiveCount() >= 40; }, 60s);
  const auto fortieth = d.NthLive(40);
  Figures f;
  f.sent = 41;
  f.tally = d.Settle(41, 90s);
  f.live = d.LiveCount();
  f.Print("two replicas, one stuck, 40 quick");
  std::cout << "[figures] two replicas, one stuck: 40 quick answered "
            << (fortieth ? Seconds(*fortieth - sent) : -1) << "s after sending" << std::endl;
  EXPECT_EQ(f.Lost(), 0u);
  EXPECT_EQ(hung.Calls(), 1) << "the hung command ran again";
  stuck->Signal(SIGTERM);
  free->Signal(SIGTERM);
  EXPECT_EQ(stuck->Wait(10s), 0);
  EXPECT_EQ(free->Wait(10s), 0);
}

// Two commands whose kubectl hangs to the deadline, twenty behind them, one
// replica: every command runs kubectl exactly once. The command's limit is
// 10 s instead of 30 s, still twice the time after which the ones waiting
// behind a long command are handed back (5 s).
TEST(FaultTest, TwentyCommandsBehindTwoHungOnesEachRunOnce) {
  NATSServer srv;
  ASSERT_FALSE(srv.Start());
  Driver d;
  ASSERT_FALSE(d.Connect(srv.URL()));
  ASSERT_FALSE(d.AddStreams());
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  FakeKubectl kubectl;
  kubectl.SetDefault(FakeKubectl::Ok("serviceaccount/sa created\n"));
  kubectl.SetReply(1, {0, "", "", 60});
  kubectl.SetReply(2, {0, "", "", 60});
  auto svc = StartService(
      srv.URL(), {{"PATH", kubectl.Dir() + ":" + path}, {"NATS_COMMAND_TIMEOUT", "10s"}});
  ASSERT_TRUE(svc);
  const auto t0 = Clock::now();
  for (int i = 0; i < 22; ++i) {
    ASSERT_FALSE(d.PublishBurst(
        i, 1, "create-sa",
        R"(,"input_variables":{"name":"sa-)" + std::to_string(i) + R"(","namespace":"ns"})"));
  }
  Figures f;
  f.sent = 22;
  f.tally = d.Settle(22, 150s);
  const double took = Seconds(Clock::now() - t0);
  std::map<std::string, int> runs;
  for (int n = 1; n <= kubectl.Calls(); ++n) {
    const std::string in = kubectl.Stdin(n);
    const auto at = in.find("name: sa-");
    if (at == std::string::npos) continue;
    ++runs[in.substr(at + 6, in.find_first_of("\r\n", at) - at - 6)];
  }
  int twice = 0;
  for (const auto& [name, n] : runs) twice += n > 1 ? 1 : 0;
  f.Print("20 behind two hung kubectl");
  std::cout << "[figures] 20 behind two hung kubectl: " << kubectl.Calls()
            << " kubectl runs for 22 commands, " << twice << " commands ran more than once, "
            << took << "s until settled" << std::endl;
  EXPECT_EQ(f.Lost(), 0u) << svc->Stderr().substr(0, 4000);
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(runs.size(), 22u);
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(10s), 0);
}

// The response subjects have a listener but no stream for longer than a
// command's limit (no acknowledgement ever comes), then the stream is made:
// every command is answered once, none abandoned. The limit is 6 s instead
// of 30 s, the silence 10 s instead of 40 s.
TEST(FaultTest, ResponseStreamSilentLongerThanACommandsLimitThenBack) {
  NATSServer srv;
  ASSERT_FALSE(srv.Start());
  Driver d;
  ASSERT_FALSE(d.Connect(srv.URL()));
  ASSERT_TRUE(d.js()
                  .AddOrUpdateStream(Context::Background(), {"COMMANDS", {kCommandSubject}, "file"})
                  .ok());
  auto svc = StartService(srv.URL(), {{"NATS_COMMAND_TIMEOUT", "6s"}});
  ASSERT_TRUE(svc);
  ASSERT_FALSE(d.PublishBurst(0, 40));
  std::this_thread::sleep_for(10s);  // the outage itself
  ASSERT_FALSE(d.AddStreams());
  const auto back = Clock::now();
  Figures f;
  f.sent = 40;
  f.tally = d.Settle(40, 150s);
  const double took = Seconds(Clock::now() - back);
  f.Print("response stream silent 10 s (6 s per command), then back");
  const std::string log = svc->Stderr();
  size_t abandoned = 0;
  for (size_t at = 0; (at = log.find("Response abandoned", at)) != std::string::npos; ++at) {
    ++abandoned;
  }
  std::cout << "[figures] response stream silent 10 s: settled " << took << "s after it came back, "
            << abandoned << " abandoned" << std::endl;
  EXPECT_EQ(f.Lost(), 0u) << log.substr(0, 4000);
  EXPECT_EQ(f.Duplicated(), 0u);
  EXPECT_EQ(abandoned, 0u);
  // The outage outlasted a command's limit: its publication gave up, and the
  // command still got its one answer once the stream was back.
  EXPECT_NE(log.find("Failed to send response"), std::string::npos) << log.substr(0, 4000);
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(10s), 0);
}

// The response stream stops taking answers for good: each command is given
// up once its window is over, logged and counted, and acknowledged. A 6 s
// limit per command and a 10 s duplicate window keep the proportions of the
// defaults' 30 s and a 20 s window: the window is over after the first try.
TEST(FaultTest, ResponseStreamThatNeverAcknowledgesIsAbandonedAfterItsWindow) {
  NATSServer srv;
  ASSERT_FALSE(srv.Start());
  Driver d;
  ASSERT_FALSE(d.Connect(srv.URL()));
  ASSERT_TRUE(d.js()
                  .AddOrUpdateStream(Context::Background(), {"COMMANDS", {kCommandSubject}, "file"})
                  .ok());
  nats::StreamConfig resp{"RESPONSES", {"wf.resp.>"}, "file"};
  resp.duplicate_window = 10s;
  ASSERT_TRUE(d.js().AddOrUpdateStream(Context::Background(), resp).ok());
  auto svc = StartService(srv.URL(), {{"NATS_COMMAND_TIMEOUT", "6s"}});
  ASSERT_TRUE(svc);
  ASSERT_FALSE(d.PublishBurst(0, 1));
  ASSERT_TRUE(WaitFor([&] { return d.LiveCount() >= 1; }, 20s));
  resp.subjects = {"elsewhere.>"};
  ASSERT_TRUE(d.js().AddOrUpdateStream(Context::Background(), resp).ok());
  const auto t0 = Clock::now();
  ASSERT_FALSE(d.PublishBurst(1, 3));
  const bool all = WaitFor(
      [&] {
        const std::string log = svc->Stderr();
        size_t n = 0;
        for (size_t at = 0; (at = log.find("Response abandoned", at)) != std::string::npos; ++at)
          ++n;
        return n >= 3 && d.Idle();
      },
      200s);
  std::cout << "[figures] response stream never acknowledging (10 s window): 3 commands "
            << (all ? "abandoned and acknowledged " : "NOT all abandoned ")
            << Seconds(Clock::now() - t0) << "s after sending" << std::endl;
  EXPECT_TRUE(all) << svc->Stderr().substr(0, 4000);
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(10s), 0);
}

TEST(FaultTest, SoakKeepsResidentMemoryFlat) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "resident memory under AddressSanitizer says nothing about the service";
#endif
  int total = 100000;
  if (const char* n = std::getenv("BRANNOW_SOAK_COMMANDS")) total = std::max(20000, std::atoi(n));
  const int warmup = 10000, chunk = 10000;
  NATSServer srv;
  ASSERT_FALSE(srv.Start());
  Driver d;
  ASSERT_FALSE(d.Connect(srv.URL()));
  for (const auto& [name, subject] :
       {std::pair{"COMMANDS", kCommandSubject}, std::pair{"RESPONSES", "wf.resp.>"}}) {
    ASSERT_TRUE(d.js().AddOrUpdateStream(Context::Background(), {name, {subject}, "memory"}).ok());
  }
  auto svc = StartService(srv.URL());
  ASSERT_TRUE(svc);
  auto answered = [&](size_t n) { return WaitFor([&] { return d.LiveCount() >= n; }, 120s); };
  ASSERT_FALSE(d.PublishBurst(0, warmup));
  ASSERT_TRUE(answered(warmup));
  std::this_thread::sleep_for(200ms);
  const long before = ResidentKiB(svc->Pid());
  const auto t0 = Clock::now();
  for (int first = warmup; first < total; first += chunk) {
    ASSERT_FALSE(d.PublishBurst(first, std::min(chunk, total - first)));
    ASSERT_TRUE(answered(static_cast<size_t>(std::min(first + chunk, total))));
  }
  std::this_thread::sleep_for(200ms);
  const long after = ResidentKiB(svc->Pid());
  const double took = Seconds(Clock::now() - t0);
  std::cout << "[figures] soak: " << total << " commands, resident " << before << " KiB after "
            << warmup << " warm-up commands, " << after << " KiB at the end (growth "
            << after - before << " KiB), " << (total - warmup) / took << " commands/s" << std::endl;
  EXPECT_GT(before, 0);
  EXPECT_LT(after - before, 256);
  EXPECT_EQ(d.LiveCount(), static_cast<size_t>(total));
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(10s), 0);
}

}  // namespace
}  // namespace brannow::testing

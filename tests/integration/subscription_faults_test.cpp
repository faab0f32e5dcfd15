// Fault scripts for the command subscription, with figures: replicas
// started at once on a fresh 3-node JetStream cluster (how long until each is
// subscribed, how many raced to make the durable consumer), and the server
// frozen (SIGSTOP) mid-burst and thawed, repeated because the consumer's
// deafness after a thaw is intermittent.
//
// BRANNOW_FAULT_PROGRAM runs another build of the service (to compare
// figures); BRANNOW_FAULT_TRIALS sets the number of trials of each script
// (default 2; the figures in the issue use 10); BRANNOW_FAULT_FREEZE the
// seconds the server stays frozen (default 20: past the client's 16-second
// ping limit, so the connection is given up and made again after the thaw,
// as with 40).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <cstdlib>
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
#include "testing/fault_driver.h"
#include "testing/nats_server.h"
#include "testing/ports.h"
#include "testing/service_process.h"

namespace brannow::testing {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;
using namespace fault;

int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return def;
  const int n = std::atoi(v);
  return n > 0 ? n : def;
}

// The figures of one trial, as sent / answered / duplicated / lost / seconds.
std::string Row(const Figures& f, double seconds) {
  std::ostringstream s;
  s << "sent=" << f.sent << " answered=" << f.Answered() << " duplicated=" << f.Duplicated()
    << " lost=" << f.Lost() << " seconds=" << seconds;
  return s.str();
}

// Three replicas started together, each on another node of a fresh cluster;
// the streams made before them, or while they start (then they race at the
// moment the stream appears).
void ThreeReplicasAtOnce(const std::string& name, bool streamsFirst) {
  const int trials = EnvInt("BRANNOW_FAULT_TRIALS", 2);
  int good = 0;
  for (int trial = 1; trial <= trials; ++trial) {
    Cluster cluster;
    ASSERT_FALSE(cluster.Start());
    Driver d;
    ASSERT_FALSE(d.Connect(cluster.URLs()));
    if (streamsFirst) {
      ASSERT_FALSE(d.AddStreams(3));
    }
    // Each replica on another node, all started together.
    std::vector<std::unique_ptr<ServiceProcess>> svcs;
    auto t0 = Clock::now();  // the start, or the streams' creation
    for (int i = 0; i < 3; ++i) {
      std::string urls = cluster.nodes[i]->URL();
      for (int j = 0; j < 3; ++j) {
        if (j != i) urls += "," + cluster.nodes[j]->URL();
      }
      svcs.push_back(StartServiceNoWait(urls));
      ASSERT_TRUE(svcs.back());
    }
    if (!streamsFirst) {
      ASSERT_FALSE(d.AddStreams(3));
      t0 = Clock::now();
    }
    std::vector<double> subscribed;
    for (auto& s : svcs) {
      if (s->WaitForStderr("\"Subscribed to NATS\"", 20s)) {
        subscribed.push_back(Seconds(Clock::now() - t0));
      }
    }
    int raced = 0, retried = 0;
    for (auto& s : svcs) {
      const std::string log = s->Stderr();
      if (log.find("already in use") != std::string::npos) ++raced;
      if (log.find("NATS subscription failed, retrying") != std::string::npos) ++retried;
    }
    // Every replica takes its share: a deaf one would leave commands to the others.
    ASSERT_FALSE(d.PublishBurst(0, 300));
    Figures f;
    f.sent = 300;
    f.tally = d.Settle(300, 60s);
    const double last = subscribed.empty() ? -1 : subscribed.back();
    std::cout << "[figures] " << name << ", trial " << trial << ": subscribed " << subscribed.size()
              << "/3, the last after " << last << "s; logs naming a "
              << "consumer already in use: " << raced << ", replicas that retried: " << retried
              << "; " << Row(f, Seconds(Clock::now() - t0)) << std::endl;
    if (subscribed.size() == 3 && f.Lost() == 0) ++good;
    EXPECT_EQ(subscribed.size(), 3u) << svcs[0]->Stderr() << svcs[1]->Stderr() << svcs[2]->Stderr();
    EXPECT_EQ(f.Lost(), 0u);
    for (auto& s : svcs) {
      s->Signal(SIGTERM);
      EXPECT_EQ(s->Wait(20s), 0);
    }
  }
  std::cout << "[figures] " << name << ": " << good << " of " << trials
            << " trials all subscribed within 20 s, nothing lost" << std::endl;
}

TEST(SubscriptionFaultTest, ThreeReplicasStartedAtOnceOnAFreshClusterAllSubscribe) {
  ThreeReplicasAtOnce("three replicas at once", true);
}

TEST(SubscriptionFaultTest, ThreeReplicasStartedBeforeTheirStreamsOnAFreshClusterAllSubscribe) {
  ThreeReplicasAtOnce("three replicas at once, streams made while they start", false);
}

TEST(SubscriptionFaultTest, ServerFrozenAndThawedEveryCommandIsAnswered) {
  const int trials = EnvInt("BRANNOW_FAULT_TRIALS", 2);
  const auto freeze = std::chrono::seconds(EnvInt("BRANNOW_FAULT_FREEZE", 20));
  int within10 = 0;
  for (int trial = 1; trial <= trials; ++trial) {
    NATSServer srv;
    ASSERT_FALSE(srv.Start());
    Driver d;
    ASSERT_FALSE(d.Connect(srv.URL()));
    ASSERT_FALSE(d.AddStreams());
    auto svc = StartService(srv.URL());
    ASSERT_TRUE(svc);
    ASSERT_FALSE(d.PublishBurst(0, kBurst));
    ASSERT_TRUE(WaitFor([&] { return d.LiveCount() >= kBurst / 5; }, 60s));
    srv.Pause();
    std::this_thread::sleep_for(freeze);
    srv.Resume();
    const auto thawed = Clock::now();
    // All answered: the time of the last first answer after the thaw. What
    // the consumer holds 5 s after the thaw, when not all are answered yet,
    // tells a deaf consumer (pending, room below max_ack_pending) from one
    // whose acknowledgement window is full of deliveries lost with the old
    // connection (they come back after the acknowledgement wait).
    std::string state;
    const bool all = WaitFor(
        [&] {
          auto info = d.js().GetStreamInfo(Context::Background(), "RESPONSES");
          const bool done = info.ok() && info->messages >= static_cast<uint64_t>(kBurst);
          if (!done && state.empty() && Clock::now() - thawed > 5s) {
            auto c = d.js().GetConsumerInfo(Context::Background(), "COMMANDS", kQueue);
            if (c.ok()) {
              state = " [5 s after the thaw: num_pending=" + std::to_string(c->num_pending) +
                      " num_ack_pending=" + std::to_string(c->num_ack_pending) +
                      " max_ack_pending=" + std::to_string(c->config.max_ack_pending) + "]";
            }
          }
          return done;
        },
        60s);
    const double took = Seconds(Clock::now() - thawed);
    Figures f;
    f.sent = kBurst;
    f.tally = d.Settle(kBurst, 60s);
    f.live = d.LiveCount();
    const std::string log = svc->Stderr();
    const bool reattached = log.find("NATS consumer deaf, re-attaching") != std::string::npos;
    std::cout << "[figures] server frozen " << freeze.count() << " s, trial " << trial << ": "
              << Row(f, all ? took : -1) << (reattached ? " (re-attached)" : "") << state
              << std::endl;
    if (all && took <= 10.0 && f.Lost() == 0) ++within10;
    EXPECT_EQ(f.Lost(), 0u) << log.substr(0, 4000);
    svc->Signal(SIGTERM);
    EXPECT_EQ(svc->Wait(20s), 0);
  }
  std::cout << "[figures] server frozen: " << within10 << " of " << trials
            << " runs answered everything within 10 s of the thaw" << std::endl;
}

}  // namespace
}  // namespace brannow::testing

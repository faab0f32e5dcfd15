// The service binary in pull mode: the settings refused at start, the mode
// on its start line and in /metrics, and the move of a deployment from push
// to pull as docs/operations.md gives it, counting that no command is lost or
// run twice.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "testing/fault_driver.h"
#include "testing/http_client.h"

namespace brannow::testing::fault {
namespace {

TEST(PullModeTest, BadModeOrAckWaitIsFatalAtStart) {
  struct Case {
    std::string name;
    Env env;
    std::string error;
  };
  const Case cases[] = {
      {"unknown mode",
       {{"NATS_CONSUMER_MODE", "pool"}},
       "nats.subscriber.consumer_mode (NATS_CONSUMER_MODE): \"pool\" is neither \"push\" nor "
       "\"pull\""},
      {"short wait",
       {{"NATS_ACK_WAIT", "2s"}},
       "nats.subscriber.ack_wait (NATS_ACK_WAIT): 2s is below the least acknowledgement wait of "
       "5s"},
      {"wait without unit", {{"NATS_ACK_WAIT", "30"}}, "NATS_ACK_WAIT: \"30\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing listens on this NATS URL: the settings are refused before.
    Env env = c.env;
    auto svc = StartServiceNoWait("nats://127.0.0.1:" + std::to_string(FreePort()), env);
    ASSERT_TRUE(svc);
    ASSERT_EQ(svc->Wait(20s), 1) << svc->Stderr();
    auto lines = svc->StderrLines();
    ASSERT_FALSE(lines.empty());
    boost::system::error_code ec;
    auto fatal = boost::json::parse(lines.back(), ec);
    ASSERT_FALSE(ec) << lines.back();
    EXPECT_EQ(fatal.at("level"), "fatal");
    EXPECT_EQ(fatal.at("message"), "Не удалось загрузить конфигурацию");
    const std::string err(fatal.at("error").as_string());
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
  }
}

TEST(PullModeTest, TheStartLineAndMetricsSayTheMode) {
  NATSServer srv;
  ASSERT_FALSE(srv.Start());
  Driver d;
  ASSERT_FALSE(d.Connect(srv.URL()));
  ASSERT_FALSE(d.AddStreams());
  for (const char* mode : {"push", "pull"}) {
    SCOPED_TRACE(mode);
    const uint16_t port = static_cast<uint16_t>(FreePort());
    auto svc = StartService(srv.URL(), {{"NATS_CONSUMER_MODE", mode},
                                        {"NATS_ACK_WAIT", "10s"},
                                        {"SERVER_PORT", std::to_string(port)}});
    ASSERT_TRUE(svc);
    ASSERT_TRUE(svc->WaitForStderr("\"NATS consumer готов\"", 10s));
    bool found = false;
    for (const auto& l : svc->StderrLines()) {
      if (l.find("\"NATS consumer готов\"") == std::string::npos) continue;
      found = true;
      EXPECT_NE(l.find(std::string("\"mode\":\"") + mode + "\""), std::string::npos) << l;
      EXPECT_NE(l.find("\"ack_wait\":\"10s\""), std::string::npos) << l;
    }
    EXPECT_TRUE(found);
    std::string text;
    ASSERT_TRUE(WaitFor(
        [&] {
          auto r = HTTPGet(port, "/metrics", 2s);
          if (!r.ok()) return false;
          text = r->body();
          return true;
        },
        10s));
    const std::string other = std::string(mode) == "push" ? "pull" : "push";
    EXPECT_NE(text.find(std::string("brannow_consumer_mode{mode=\"") + mode + "\"} 1"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("brannow_consumer_mode{mode=\"" + other + "\"} 0"), std::string::npos);
    auto info = d.js().GetConsumerInfo(Context::Background(), "COMMANDS", kQueue);
    ASSERT_TRUE(info.ok()) << info.error().Message();
    EXPECT_EQ(info->config.deliver_subject.empty(), std::string(mode) == "pull");
    EXPECT_EQ(info->config.ack_wait, Duration(10s));
    svc->Signal(SIGTERM);
    EXPECT_EQ(svc->Wait(20s), 0) << svc->Stderr();
    ASSERT_FALSE(d.js().DeleteConsumer(Context::Background(), "COMMANDS", kQueue));
  }
}

// The move from push to pull: the push replica scaled to zero mid-burst
// (which hands its work back), on a limits stream a pull consumer made by
// hand after the push consumer's acknowledgement floor, the push consumer
// deleted, the service started in pull mode. Every command is published on
// the response subjects exactly once: nothing lost, nothing run twice.
TEST(PullModeTest, MovingFromPushToPullLosesNothingAndRunsNothingTwice) {
  for (const char* retention : {"limits", "workqueue"}) {
    SCOPED_TRACE(retention);
    NATSServer srv;
    ASSERT_FALSE(srv.Start());
    Driver d;
    ASSERT_FALSE(d.Connect(srv.URL()));
    for (const auto& [name, subject] :
         {std::pair{"COMMANDS", kCommandSubject}, std::pair{"RESPONSES", "wf.resp.>"}}) {
      nats::StreamConfig cfg{name, {subject}, "file"};
      if (std::string(name) == "COMMANDS") cfg.retention = retention;
      ASSERT_TRUE(d.js().AddOrUpdateStream(Context::Background(), cfg).ok());
    }
    // Who published an answer to which command, repeats included.
    std::mutex mu;
    std::map<std::string, int> published;
    auto conn = nats::Connection::Connect(srv.URL());
    ASSERT_TRUE(conn.ok());
    auto watch = (*conn)->Subscribe("wf.resp.>", "", [&](nats::Message m) {
      std::lock_guard lk(mu);
      ++published[m.subject.substr(8)];
    });
    ASSERT_TRUE(watch.ok());
    ASSERT_FALSE((*conn)->Flush(Context::Background()));
    auto answered = [&] {
      std::lock_guard lk(mu);
      return published.size();
    };

    constexpr int kFirst = 400, kSecond = 100;
    auto push = StartService(srv.URL());
    ASSERT_TRUE(push);
    ASSERT_FALSE(d.PublishBurst(0, kFirst));
    ASSERT_TRUE(WaitFor([&] { return answered() >= 50; }, 20s));
    // Scaled to zero: its work goes back.
    push->Signal(SIGTERM);
    ASSERT_EQ(push->Wait(20s), 0) << push->Stderr();
    const size_t byPush = answered();
    auto before = d.js().GetConsumerInfo(Context::Background(), "COMMANDS", kQueue);
    ASSERT_TRUE(before.ok());
    const uint64_t floor = before->ack_floor_stream_seq;
    ASSERT_FALSE(d.js().DeleteConsumer(Context::Background(), "COMMANDS", kQueue));
    if (std::string(retention) == "limits") {
      // nats consumer add COMMANDS brannow --pull --deliver <floor+1> ...
      nats::ConsumerConfig cfg;
      cfg.durable_name = kQueue;
      cfg.filter_subject = kCommandSubject;
      cfg.deliver_policy = "by_start_sequence";
      cfg.opt_start_seq = floor + 1;
      ASSERT_TRUE(d.js().AddConsumer(Context::Background(), "COMMANDS", cfg).ok());
    }
    auto pull = StartService(srv.URL(), {{"NATS_CONSUMER_MODE", "pull"}});
    ASSERT_TRUE(pull);
    ASSERT_FALSE(d.PublishBurst(kFirst, kSecond));
    const size_t total = kFirst + kSecond;
    EXPECT_TRUE(WaitFor([&] { return answered() == total; }, 60s)) << answered();
    EXPECT_TRUE(HoldsFor([&] { return answered() == total; }, 1s));
    int twice = 0;
    {
      std::lock_guard lk(mu);
      for (const auto& [id, n] : published) twice += n > 1 ? 1 : 0;
    }
    Figures f;
    f.sent = static_cast<int>(total);
    f.tally = d.Settle(static_cast<int>(total), 30s);
    f.live = answered();
    f.Print(std::string("push to pull, ") + retention);
    std::cout << "[figures] answered in push mode before the move: " << byPush
              << ", acknowledgement floor " << floor << std::endl;
    EXPECT_EQ(f.Lost(), 0u);
    EXPECT_EQ(f.Duplicated(), 0u);
    EXPECT_EQ(twice, 0);
    pull->Signal(SIGTERM);
    EXPECT_EQ(pull->Wait(20s), 0);
    (*conn)->Close();
  }
}

}  // namespace
}  // namespace brannow::testing::fault

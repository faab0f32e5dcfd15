// The consumer keeps its subscription against a real nats-server: started
// before its stream exists it subscribes once the stream is made; a durable
// consumer deleted under it is made again (without running acknowledged
// commands again on a limits stream); a consumer that stops delivering to it
// is re-attached; replicas racing to make the consumer all attach.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "nats/jetstream.h"
#include "service/consumer.h"
#include "service/consumer_nats.h"
#include "service/metrics.h"
#include "testing/jetstream_client.h"
#include "testing/log_capture.h"
#include "testing/nats_server.h"
#include "testing/wait.h"

namespace brannow::service {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::WaitFor;

constexpr const char* kSubject = "wf.cmd.service.brannow.>";
constexpr const char* kQueue = "watchers";

// Counts the commands it handled by command_id and answers none of them.
class CountingHandler : public CommandHandler {
 public:
  HandlerResult HandleCommand(const Context&, const WorkflowCommand& cmd) override {
    std::lock_guard lk(mu_);
    ids_.push_back(cmd.CommandID);
    return {};
  }
  std::vector<std::string> IDs() {
    std::lock_guard lk(mu_);
    return ids_;
  }
  size_t Count() {
    std::lock_guard lk(mu_);
    return ids_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> ids_;
};

double Reattaches(const std::string& reason) {
  const std::string text = ServiceMetrics().WriteText();
  const std::string key = "brannow_consumer_reattach_total{reason=\"" + reason + "\"} ";
  auto at = text.find(key);
  return at == std::string::npos ? -1 : std::stod(text.substr(at + key.size()));
}

class ConsumerWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.Start());
    auto client = testing::ConnectJetStream(server_.URL());
    ASSERT_TRUE(client.ok()) << client.error().Message();
    conn_ = client->conn;
    js_ = client->js;
  }
  void TearDown() override {
    for (auto& c : consumers_) std::ignore = c->Close();  // teardown
    for (auto& t : starts_) t.join();
    consumers_.clear();
    if (conn_) conn_->Close();
  }

  void AddStreams(const std::string& retention = "limits") {
    nats::StreamConfig cmds{"COMMANDS", {kSubject}, "memory"};
    cmds.retention = retention;
    ASSERT_TRUE(js_->AddOrUpdateStream(Context::Background(), cmds).ok());
    ASSERT_TRUE(
        js_->AddOrUpdateStream(Context::Background(), {"RESPONSES", {"wf.resp.>"}, "memory"}).ok());
  }

  static ConsumerOptions Quick() {
    ConsumerOptions o;
    o.watch.poll_interval = 200ms;
    o.watch.deaf_after = 600ms;
    o.watch.retry_first = 50ms;
    o.watch.retry_max = 200ms;
    return o;
  }

  Consumer* Start(std::shared_ptr<CommandHandler> h, ConsumerOptions opts = Quick()) {
    auto c = NewConsumer(server_.URL(), kSubject, kQueue, std::move(h), logs_.Log(), opts);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (!c.ok()) return nullptr;
    consumers_.push_back(std::move(*c));
    Consumer* raw = consumers_.back().get();
    starts_.emplace_back([raw] {
      Error err = raw->Start(Context::Background());
      EXPECT_FALSE(err) << err.Message();
    });
    return raw;
  }

  void Publish(int i) {
    const std::string payload = R"({"command_id":"c-)" + std::to_string(i) +
                                R"(","instance_id":"i","operation":"health_check"})";
    auto ack = js_->Publish(Context::Background(), "wf.cmd.service.brannow.run", payload);
    ASSERT_TRUE(ack.ok()) << ack.error().Message();
  }

  // The consumer's ack floor as the server has it, once every delivered
  // message is acknowledged.
  bool Settled(uint64_t streamSeq) {
    auto info = js_->GetConsumerInfo(Context::Background(), "COMMANDS", kQueue);
    return info.ok() && info->ack_floor_stream_seq == streamSeq && info->num_ack_pending == 0 &&
           info->num_pending == 0;
  }

  testing::NATSServer server_;
  std::shared_ptr<nats::Connection> conn_;
  std::shared_ptr<nats::JetStream> js_;
  LogCapture logs_;
  std::vector<std::unique_ptr<Consumer>> consumers_;
  std::vector<std::thread> starts_;
};

TEST_F(ConsumerWatchTest, StartedBeforeItsStreamSubscribesOnceTheStreamExists) {
  auto h = std::make_shared<CountingHandler>();
  Consumer* c = Start(h);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(WaitFor([&] { return !logs_.With("NATS subscription failed, retrying").empty(); }));
  EXPECT_FALSE(c->IsSubscribed());
  EXPECT_FALSE(c->Ready().IsComplete());
  EXPECT_EQ(
      std::string(logs_.With("NATS subscription failed, retrying")[0].at("error").as_string()),
      std::string("failed to subscribe ") + kSubject + ": nats: no stream matches subject");

  AddStreams();
  ASSERT_TRUE(c->Ready().WaitFor(10s));
  EXPECT_TRUE(c->IsSubscribed());
  Publish(1);
  EXPECT_TRUE(WaitFor([&] { return h->Count() == 1; }));
}

// The durable consumer deleted under a running member is made again: on a
// limits stream after the acknowledgement floor last polled, so commands
// acknowledged before are not run again; on a work-queue stream from what
// it still holds.
TEST_F(ConsumerWatchTest, ADeletedConsumerIsMadeAgainAndCommandsRunOnce) {
  for (const std::string retention : {"limits", "workqueue"}) {
    SCOPED_TRACE(retention);
    AddStreams(retention);
    auto h = std::make_shared<CountingHandler>();
    Consumer* c = Start(h);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->Ready().WaitFor(10s));
    Publish(1);
    Publish(2);
    ASSERT_TRUE(WaitFor([&] { return h->Count() == 2 && Settled(2); }));
    // A poll of the settled consumer sees the floor.
    std::this_thread::sleep_for(500ms);
    const double before = Reattaches("consumer_deleted");

    ASSERT_FALSE(js_->DeleteConsumer(Context::Background(), "COMMANDS", kQueue));
    Publish(3);
    ASSERT_TRUE(WaitFor([&] { return h->Count() >= 3; }, 15s)) << logs_.All();
    EXPECT_TRUE(testing::HoldsFor([&] { return h->Count() == 3; }, 300ms));
    EXPECT_EQ(h->IDs(), (std::vector<std::string>{"c-1", "c-2", "c-3"}));
    EXPECT_TRUE(c->IsSubscribed());
    EXPECT_EQ(Reattaches("consumer_deleted"), before + 1);
    auto warned = logs_.With("NATS consumer deaf, re-attaching");
    ASSERT_FALSE(warned.empty());
    EXPECT_EQ(std::string(warned.back().at("level").as_string()), "warn");
    EXPECT_EQ(std::string(warned.back().at("reason").as_string()), "consumer_deleted");

    std::ignore = c->Close();  // next case
    for (auto& t : starts_) t.join();
    starts_.clear();
    consumers_.clear();
    ASSERT_FALSE(js_->DeleteStream(Context::Background(), "COMMANDS"));
  }
}

// A consumer that delivers elsewhere than this idle member listens (here it
// was made again under it with another delivery subject) is re-attached.
TEST_F(ConsumerWatchTest, AConsumerThatStopsDeliveringIsReattached) {
  AddStreams();
  auto h = std::make_shared<CountingHandler>();
  Consumer* c = Start(h);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->Ready().WaitFor(10s));
  Publish(1);
  ASSERT_TRUE(WaitFor([&] { return h->Count() == 1 && Settled(1); }));

  // Made again at once with a delivery subject nobody listens on: the
  // consumer exists, holds the next command and cannot deliver it.
  const double before = Reattaches("delivery_moved");
  nats::ConsumerConfig cfg;
  cfg.durable_name = kQueue;
  cfg.deliver_subject = conn_->NewInbox();
  cfg.deliver_group = kQueue;
  cfg.filter_subject = kSubject;
  cfg.deliver_policy = "by_start_sequence";
  cfg.opt_start_seq = 2;
  ASSERT_FALSE(js_->DeleteConsumer(Context::Background(), "COMMANDS", kQueue));
  auto made = js_->AddConsumer(Context::Background(), "COMMANDS", cfg);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  Publish(2);
  ASSERT_TRUE(WaitFor([&] { return h->Count() == 2; }, 15s)) << logs_.All();
  EXPECT_EQ(h->IDs(), (std::vector<std::string>{"c-1", "c-2"}));
  auto warned = logs_.With("NATS consumer deaf, re-attaching");
  ASSERT_EQ(warned.size(), 1u) << logs_.All();
  EXPECT_EQ(std::string(warned[0].at("reason").as_string()), "delivery_moved");
  EXPECT_EQ(Reattaches("delivery_moved"), before + 1);
}

// A member that is paused on purpose is left alone however long it hears
// nothing.
TEST_F(ConsumerWatchTest, APausedMemberIsNotReattached) {
  AddStreams();
  auto h = std::make_shared<CountingHandler>();
  Consumer* c = Start(h);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->Ready().WaitFor(10s));
  c->SetInterestPaused(true);
  ASSERT_FALSE(js_->DeleteConsumer(Context::Background(), "COMMANDS", kQueue));
  EXPECT_TRUE(testing::HoldsFor(
      [&] { return logs_.With("NATS consumer deaf, re-attaching").empty(); }, 1500ms));
  c->SetInterestPaused(false);
  Publish(1);
  EXPECT_TRUE(WaitFor([&] { return h->Count() == 1; }, 15s)) << logs_.All();
}

// Three members started at once, none of the consumer made yet: one makes
// it, the others find it made ("consumer name already in use") and attach,
// and every one of them takes commands.
TEST_F(ConsumerWatchTest, MembersRacingToMakeTheConsumerAllAttach) {
  AddStreams();
  std::vector<std::shared_ptr<CountingHandler>> hs;
  std::vector<Consumer*> cs;
  for (int i = 0; i < 3; ++i) {
    hs.push_back(std::make_shared<CountingHandler>());
    auto c = NewConsumer(server_.URL(), kSubject, kQueue, hs.back(), logs_.Log(), Quick());
    ASSERT_TRUE(c.ok());
    consumers_.push_back(std::move(*c));
    cs.push_back(consumers_.back().get());
  }
  for (Consumer* c : cs) {
    starts_.emplace_back([c] {
      Error err = c->Start(Context::Background());
      EXPECT_FALSE(err) << err.Message();
    });
  }
  for (Consumer* c : cs) EXPECT_TRUE(c->Ready().WaitFor(20s)) << logs_.All();
  // Every member is heard: one whose creation lost the race, or whose
  // consumer another member's creation moved to its own inbox, is
  // re-attached once it hears nothing.
  int sent = 0;
  EXPECT_TRUE(WaitFor(
      [&] {
        Publish(sent++);
        std::this_thread::sleep_for(20ms);
        return hs[0]->Count() > 0 && hs[1]->Count() > 0 && hs[2]->Count() > 0;
      },
      20s))
      << logs_.All();
  EXPECT_TRUE(WaitFor([&] {
    return hs[0]->Count() + hs[1]->Count() + hs[2]->Count() == static_cast<size_t>(sent);
  }));
  std::set<std::string> ids;
  for (auto& h : hs) {
    for (auto& id : h->IDs()) ids.insert(id);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(sent));
}

}  // namespace
}  // namespace brannow::service

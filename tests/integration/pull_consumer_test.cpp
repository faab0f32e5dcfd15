// The consumer in pull mode against a real nats-server: the slot bound, two
// members sharing the work, the hand-back at Close, the kind conflict at
// start, the acknowledgement wait of the consumers made and a long command
// under a short wait. Each case counts what ran and what the response stream
// holds.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "nats/connection.h"
#include "nats/jetstream.h"
#include "service/consumer.h"
#include "service/consumer_nats.h"
#include "testing/command_streams.h"
#include "testing/log_capture.h"
#include "testing/nats_server.h"
#include "testing/wait.h"

namespace brannow::service {
namespace {

using namespace std::chrono_literals;
using testing::HoldsFor;
using testing::LogCapture;
using testing::WaitFor;

constexpr const char* kSubject = testing::kCommandStreamSubject;
constexpr const char* kQueue = testing::kCommandQueue;

using testing::CountingHandler;

class PullConsumerTest : public testing::CommandStreamTest {
 protected:
  // Pull mode with waits short enough for a test.
  struct Options {
    ConsumerOptions consumer;
    NATSClientOptions client;
  };
  static Options Pull(int slots = 1) {
    Options o;
    o.client.mode = ConsumerMode::kPull;
    o.consumer.max_in_flight = slots;
    o.client.pull.expires = 1s;
    o.client.pull.idle_heartbeat = 200ms;
    o.client.pull.retry_first = 50ms;
    o.client.pull.retry_max = 500ms;
    o.consumer.watch.retry_first = 100ms;
    o.consumer.watch.retry_max = 200ms;
    return o;
  }
  uint64_t AckPending() {
    auto i = js_->GetConsumerInfo(bg_, "COMMANDS", kQueue);
    return i.ok() ? i->num_ack_pending : 9999;
  }
  std::unique_ptr<Consumer> Make(std::shared_ptr<CommandHandler> h, Options opts = {}) {
    auto c = NewConsumer(srv_.URL(), kSubject, kQueue, std::move(h), logs_.Log(),
                         std::move(opts.consumer), std::move(opts.client));
    EXPECT_TRUE(c.ok());
    return c.ok() ? std::move(*c) : nullptr;
  }
};

// However many commands wait, a member holds no more than its slots: the
// server's count of unacknowledged messages stays at the slots while the
// commands hang, and every command is answered once in the end.
TEST_F(PullConsumerTest, AMemberHoldsNoMoreThanItsSlots) {
  AddResponses();
  auto h = std::make_shared<CountingHandler>();
  h->hang_for = 3s;
  Options opts = Pull(2);
  opts.consumer.hand_back_after = 30s;  // nothing handed back: the bound alone holds
  auto c = Make(h, opts);
  Run(*c);
  for (int i = 0; i < 5; ++i) Send("h-" + std::to_string(i), "hang");
  ASSERT_TRUE(WaitFor([&] { return AckPending() == 2; }, 10s));
  // Watched while the first two hang: once one is acknowledged, the server
  // may hand out the next before it has processed that acknowledgement, and
  // count one more for a moment although the member holds two.
  EXPECT_TRUE(HoldsFor([&] { return AckPending() <= 2; }, 1500ms));
  EXPECT_TRUE(WaitFor([&] { return Stored().size() == 5; }, 30s));
  for (const auto& [id, n] : Stored()) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(h->Total(), 5);
  EXPECT_TRUE(c->Close() == Error());
  Join();
}

TEST_F(PullConsumerTest, TwoMembersShareTheWorkAndEachCommandRunsOnce) {
  AddResponses();
  auto hA = std::make_shared<CountingHandler>();
  auto hB = std::make_shared<CountingHandler>();
  auto a = Make(hA, Pull());
  auto b = Make(hB, Pull());
  Run(*a);
  Run(*b);
  for (int i = 0; i < 200; ++i) Send("s-" + std::to_string(i));
  EXPECT_TRUE(WaitFor([&] { return Stored().size() == 200; }, 30s));
  for (const auto& [id, n] : Stored()) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(hA->Total() + hB->Total(), 200);
  EXPECT_GT(hA->Total(), 0);
  EXPECT_GT(hB->Total(), 0);
  // The durable pull consumer stays when a member goes.
  EXPECT_TRUE(a->Close() == Error());
  EXPECT_TRUE(b->Close() == Error());
  Join();
  auto info = js_->GetConsumerInfo(bg_, "COMMANDS", kQueue);
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_TRUE(info->config.deliver_subject.empty());
}

// Close stops pulling and hands back what was delivered and not finished:
// the other member runs those commands at once, long before the ack wait.
TEST_F(PullConsumerTest, CloseHandsBackWhatWasDeliveredAndNotFinished) {
  AddResponses();
  auto hA = std::make_shared<CountingHandler>();
  auto hB = std::make_shared<CountingHandler>();
  hB->hang_for = 10ms;
  Options opts = Pull(3);
  opts.consumer.shutdown_grace = 300ms;
  opts.consumer.hand_back_after = 30s;
  auto a = Make(hA, opts);
  Run(*a);
  for (int i = 0; i < 3; ++i) Send("h-" + std::to_string(i), "hang");
  // All three in handling, one per slot.
  ASSERT_TRUE(WaitFor([&] { return AckPending() == 3 && hA->Total() == 3; }, 10s));
  auto b = Make(hB, Pull(3));
  Run(*b);
  const auto t0 = SteadyClock::now();
  EXPECT_FALSE(a->Close());
  EXPECT_TRUE(WaitFor([&] { return Stored().size() == 3; }, 20s));
  EXPECT_LT(SteadyClock::now() - t0, 20s);  // the ack wait is 30 s
  for (const auto& [id, n] : Stored()) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(hB->Total(), 3);
  EXPECT_TRUE(b->Close() == Error());
  Join();
}

// A consumer of the other kind under the queue group's name: the start is
// refused with a line that names it and says how to remove it, retried, and
// goes on once it is removed.
TEST_F(PullConsumerTest, AConsumerOfTheOtherKindIsAClearStartErrorRetriedUntilRemoved) {
  AddResponses();
  for (ConsumerMode mode : {ConsumerMode::kPull, ConsumerMode::kPush}) {
    SCOPED_TRACE(ToString(mode));
    nats::ConsumerConfig other;
    other.durable_name = kQueue;
    other.filter_subject = kSubject;
    if (mode == ConsumerMode::kPull) {
      other.deliver_subject = conn_->NewInbox();
      other.deliver_group = kQueue;
    }
    ASSERT_TRUE(js_->AddConsumer(bg_, "COMMANDS", other).ok());
    Options opts = Pull();
    opts.client.mode = mode;
    LogCapture logs;
    auto made = NewConsumer(srv_.URL(), kSubject, kQueue, std::make_shared<CountingHandler>(),
                            logs.Log(), opts.consumer, opts.client);
    ASSERT_TRUE(made.ok());
    auto c = std::move(*made);
    std::thread t([&] { std::ignore = c->Start(Context::Background()); });  // the logs tell
    ASSERT_TRUE(
        WaitFor([&] { return !logs.With("NATS subscription failed, retrying").empty(); }, 10s));
    const std::string err(
        logs.With("NATS subscription failed, retrying")[0].at("error").as_string());
    EXPECT_NE(err.find("consumer \"brannow\" of stream \"COMMANDS\""), std::string::npos) << err;
    EXPECT_NE(err.find("nats consumer rm COMMANDS brannow"), std::string::npos) << err;
    EXPECT_FALSE(c->Ready().WaitFor(300ms));
    ASSERT_FALSE(js_->DeleteConsumer(bg_, "COMMANDS", kQueue));
    EXPECT_TRUE(c->Ready().WaitFor(10s));
    Send(std::string("k-") + ToString(mode));
    EXPECT_TRUE(WaitFor([&] { return AckPending() == 0 && c->IsSubscribed(); }, 10s));
    EXPECT_TRUE(c->Close() == Error());
    t.join();
    ASSERT_FALSE(js_->DeleteConsumer(bg_, "COMMANDS", kQueue));
  }
}

// A command that runs several times its ack wait is kept alive by progress
// acknowledgements and runs once, in both modes; the wait is the one given
// for the consumers the service makes.
TEST_F(PullConsumerTest, ALongCommandUnderAShortAckWaitRunsOnceInBothModes) {
  AddResponses();
  for (ConsumerMode mode : {ConsumerMode::kPush, ConsumerMode::kPull}) {
    SCOPED_TRACE(ToString(mode));
    auto h = std::make_shared<CountingHandler>();
    h->hang_for = 4500ms;
    Options opts = Pull();
    opts.client.mode = mode;
    opts.consumer.command_timeout = 15s;
    opts.client.jetstream.consumer_ack_wait = 1500ms;
    auto c = Make(h, opts);
    Run(*c);
    auto info = js_->GetConsumerInfo(bg_, "COMMANDS", kQueue);
    ASSERT_TRUE(info.ok()) << info.error().Message();
    EXPECT_EQ(info->config.ack_wait, Duration(1500ms));
    const std::string id = std::string("long-") + ToString(mode);
    Send(id, "hang");
    EXPECT_TRUE(WaitFor([&] { return Stored()[id] == 1; }, 20s));
    EXPECT_EQ(h->Runs(id), 1);
    info = js_->GetConsumerInfo(bg_, "COMMANDS", kQueue);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->num_redelivered, 0u);
    EXPECT_TRUE(c->Close() == Error());
    Join();
    std::ignore = js_->DeleteConsumer(bg_, "COMMANDS", kQueue);  // push: already gone with Start
  }
}

// Attached to an existing consumer whose wait differs from the configured
// one: a warning with both values, and the consumer is used as it is.
TEST_F(PullConsumerTest, AnExistingConsumerWithAnotherAckWaitIsUsedAsItIsWithAWarning) {
  for (ConsumerMode mode : {ConsumerMode::kPush, ConsumerMode::kPull}) {
    SCOPED_TRACE(ToString(mode));
    nats::ConsumerConfig cfg;
    cfg.durable_name = kQueue;
    cfg.filter_subject = kSubject;
    cfg.ack_wait = 20s;
    if (mode == ConsumerMode::kPush) {
      cfg.deliver_subject = conn_->NewInbox();
      cfg.deliver_group = kQueue;
    }
    ASSERT_TRUE(js_->AddConsumer(bg_, "COMMANDS", cfg).ok());
    Options opts = Pull();
    opts.client.mode = mode;
    opts.client.jetstream.consumer_ack_wait = 10s;
    LogCapture logs;
    auto made = NewConsumer(srv_.URL(), kSubject, kQueue, std::make_shared<CountingHandler>(),
                            logs.Log(), opts.consumer, opts.client);
    ASSERT_TRUE(made.ok());
    auto c = std::move(*made);
    std::thread t([&] { std::ignore = c->Start(Context::Background()); });  // the logs tell
    ASSERT_TRUE(c->Ready().WaitFor(10s));
    auto lines =
        logs.With("The durable consumer's acknowledgement wait differs from the configured one");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("ack_wait"), "20s");
    EXPECT_EQ(lines[0].at("configured"), "10s");
    EXPECT_EQ(lines[0].at("level"), "warn");
    auto info = js_->GetConsumerInfo(bg_, "COMMANDS", kQueue);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->config.ack_wait, Duration(20s));
    EXPECT_TRUE(c->Close() == Error());
    t.join();
    ASSERT_FALSE(js_->DeleteConsumer(bg_, "COMMANDS", kQueue));
  }
}

// A deleted pull consumer is made again by the members, after the
// acknowledgement floor on a limits stream, so no answered command runs again.
TEST_F(PullConsumerTest, ADeletedConsumerIsMadeAgainAndAnsweredCommandsDoNotRunAgain) {
  AddResponses();
  auto h = std::make_shared<CountingHandler>();
  Options opts = Pull();
  opts.client.pull.info_interval = 200ms;
  auto c = Make(h, opts);
  Run(*c);
  for (int i = 0; i < 5; ++i) Send("d-" + std::to_string(i));
  ASSERT_TRUE(WaitFor([&] { return Stored().size() == 5 && AckPending() == 0; }, 10s));
  std::this_thread::sleep_for(500ms);  // the member has seen the floor
  ASSERT_FALSE(js_->DeleteConsumer(bg_, "COMMANDS", kQueue));
  ASSERT_TRUE(WaitFor([&] { return js_->GetConsumerInfo(bg_, "COMMANDS", kQueue).ok(); }, 10s));
  Send("after");
  EXPECT_TRUE(WaitFor([&] { return Stored()["after"] == 1; }, 10s));
  EXPECT_TRUE(HoldsFor([&] { return h->Total() == 6; }, 500ms));
  EXPECT_TRUE(c->Close() == Error());
  Join();
}

}  // namespace
}  // namespace brannow::service

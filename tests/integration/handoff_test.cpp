// The consumer handing work back, against a real nats-server: at Close, while
// busy behind a long command, and when no publication is acknowledged. Each
// case counts what ran and what the response stream holds.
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
using testing::LogCapture;
using testing::WaitFor;

constexpr const char* kSubject = testing::kCommandStreamSubject;
constexpr const char* kQueue = testing::kCommandQueue;

using testing::CountingHandler;

class HandoffTest : public testing::CommandStreamTest {
 protected:
  std::unique_ptr<Consumer> Make(std::shared_ptr<CommandHandler> h, ConsumerOptions opts = {}) {
    auto c = NewConsumer(srv_.URL(), kSubject, kQueue, std::move(h), logs_.Log(), std::move(opts));
    EXPECT_TRUE(c.ok());
    return c.ok() ? std::move(*c) : nullptr;
  }
};

// Close: the hung command gets its grace, then goes back with the waiting
// ones; the other member answers every command once, long before any ack
// wait.
TEST_F(HandoffTest, CloseHandsTheCommandInHandlingAndTheWaitingOnesBack) {
  AddResponses();
  AddDurable(30s);
  auto hA = std::make_shared<CountingHandler>();
  auto hB = std::make_shared<CountingHandler>();
  hB->hang_for = 10ms;  // the second member finishes what the first gave back
  ConsumerOptions opts;
  opts.shutdown_grace = 300ms;
  auto a = Make(hA, opts);
  Run(*a);
  Send("hung", "hang");
  ASSERT_TRUE(WaitFor([&] { return hA->Runs("hung") == 1; }, 10s));
  for (int i = 0; i < 10; ++i) Send("q-" + std::to_string(i));
  auto b = Make(hB);
  Run(*b);
  const auto t0 = SteadyClock::now();
  EXPECT_FALSE(a->Close());
  const auto closed = SteadyClock::now() - t0;
  EXPECT_TRUE(WaitFor([&] { return Stored().size() == 11; }, 20s));
  const auto answered = SteadyClock::now() - t0;
  auto stored = Stored();
  for (const auto& [id, n] : stored) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(hB->Runs("hung"), 1);
  EXPECT_EQ(hA->Runs("hung") + hB->Runs("hung"), 2);  // cancelled once, run once elsewhere
  EXPECT_LT(closed, 10s);
  EXPECT_LT(answered, 20s);  // the ack wait is 30 s
  EXPECT_TRUE(b->Close() == Error());
  Join();
}

// A command longer than its ack wait runs once (progress keeps it), and the
// commands queued behind it go to the free member.
TEST_F(HandoffTest, ALongCommandRunsOnceAndWhatWaitsBehindItGoesToTheFreeMember) {
  AddResponses();
  AddDurable(3s);
  auto hA = std::make_shared<CountingHandler>();
  hA->hang_for = 5s;
  auto hB = std::make_shared<CountingHandler>();
  hB->hang_for = 5s;
  ConsumerOptions opts;
  opts.command_timeout = 10s;
  auto a = Make(hA, opts);
  Run(*a);
  Send("long", "hang");
  ASSERT_TRUE(WaitFor([&] { return hA->Runs("long") == 1; }, 10s));
  auto b = Make(hB, opts);
  Run(*b);
  for (int i = 0; i < 20; ++i) Send("q-" + std::to_string(i));
  EXPECT_TRUE(WaitFor([&] { return Stored().size() == 21; }, 30s));
  auto stored = Stored();
  for (const auto& [id, n] : stored) EXPECT_EQ(n, 1) << id;
  // No command ran twice: the long one was kept alive, none went stale.
  EXPECT_EQ(hA->Runs("long") + hB->Runs("long"), 1);
  EXPECT_EQ(hA->Total() + hB->Total(), 21);
  EXPECT_GE(hB->Total(), 1);
  EXPECT_TRUE(a->Close() == Error());
  EXPECT_TRUE(b->Close() == Error());
  Join();
}

// A response subject that something listens on but no stream acknowledges:
// each attempt waits its own limit, the command goes back, and once the
// stream is there it is answered once.
TEST_F(HandoffTest, AnUnacknowledgedAnswerIsHandedBackUntilTheStreamTakesIt) {
  AddDurable(30s);
  auto deaf = conn_->Subscribe("wf.resp.>", "", [](nats::Message) {});
  ASSERT_TRUE(deaf.ok());
  auto h = std::make_shared<CountingHandler>();
  ConsumerOptions opts;
  opts.command_timeout = 1500ms;
  opts.clock_margin = 1s;
  opts.publish.attempt_timeout = 300ms;
  auto c = Make(h, opts);
  Run(*c);
  Send("x");
  ASSERT_TRUE(WaitFor([&] { return h->Runs("x") >= 2; }, 20s));
  EXPECT_GE(logs_.With("Failed to send response").size(), 1u);
  AddResponses();
  EXPECT_TRUE(WaitFor([&] { return Stored()["x"] == 1; }, 30s));
  EXPECT_TRUE(logs_.With("Response abandoned: no publication was acknowledged").empty());
  EXPECT_TRUE(c->Close() == Error());
  Join();
}

// Past the response stream's duplicate window, an unconfirmed answer is
// given up: acknowledged, logged with its command ID.
TEST_F(HandoffTest, PastTheDuplicateWindowAnUnconfirmedAnswerIsAbandoned) {
  AddDurable(30s);
  AddResponses(3s);
  auto h = std::make_shared<CountingHandler>();
  ConsumerOptions opts;
  opts.command_timeout = 1s;
  opts.publish.attempt_timeout = 200ms;
  auto c = Make(h, opts);
  Run(*c);
  // The first answer is stored, and the stream's window learnt with it.
  Send("warm");
  ASSERT_TRUE(WaitFor([&] { return Stored()["warm"] == 1; }, 10s));
  // Then the stream no longer takes the answers, and nothing acknowledges.
  ASSERT_TRUE(js_->AddOrUpdateStream(bg_, {"RESPONSES", {"elsewhere.>"}, "memory"}).ok());
  auto deaf = conn_->Subscribe("wf.resp.>", "", [](nats::Message) {});
  ASSERT_TRUE(deaf.ok());
  ASSERT_FALSE(conn_->Flush(bg_));
  Send("y");
  auto abandoned = [&] {
    for (const auto& l : logs_.With("Response abandoned: no publication was acknowledged")) {
      if (l.at("command_id") == "y") return true;
    }
    return false;
  };
  EXPECT_TRUE(WaitFor(abandoned, 20s));
  EXPECT_TRUE(WaitFor(
      [&] {
        auto i = js_->GetConsumerInfo(bg_, "COMMANDS", kQueue);
        return i.ok() && i->num_ack_pending == 0 && i->num_pending == 0;
      },
      10s));
  EXPECT_TRUE(c->Close() == Error());
  Join();
}

}  // namespace
}  // namespace brannow::service

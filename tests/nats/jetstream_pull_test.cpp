/*
 * Checks how pull statuses are classified and how a pull subscription behaves against a running
 * NATS server. The status test needs no server: it feeds raw protocol bytes to the parser and
 * classifies the message that comes out. In the other tests the fixture starts a server with a
 * memory stream named CMD, members subscribe through the shared durable "workers", and a collector
 * keeps their messages unanswered until the test acknowledges or drops them. Since deliveries and
 * events arrive on their own schedule, the tests poll: one wait for a state to be reached, then
 * often a second one to show that it stays. A collector has to outlive the subscription that calls
 * into it, so it is declared first.
 */
#include "nats/jetstream_pull.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "nats/parser.h"
#include "testing/nats_server.h"
#include "testing/wait.h"

namespace brannow::nats {
namespace {

using namespace std::chrono_literals;
using testing::HoldsFor;
using testing::NATSServer;
using testing::WaitFor;

// Statuses as the server writes them, read through the protocol parser. The
// test server (2.9.10) sends only some of them; newer ones are here.
TEST(PullStatusTest, StatusLinesAreReadAsTheirKind) {
  struct Case {
    std::string head;  // the header block's first line and fields
    PullStatusKind kind;
    // Expected count from Nats-Pending-Messages, or -1 when the header is missing or its value is
    // negative, as in the case with -4.
    int64_t pending;
  };
  const std::vector<Case> cases = {
      {"NATS/1.0 100 Idle Heartbeat\r\n", PullStatusKind::kHeartbeat, -1},
      {"NATS/1.0 404 No Messages\r\n", PullStatusKind::kRequestEnded, -1},
      {"NATS/1.0 408 Request Timeout\r\nNats-Pending-Messages: 3\r\nNats-Pending-Bytes: 0\r\n",
       PullStatusKind::kRequestEnded, 3},
      {"NATS/1.0 409 Batch Completed\r\n", PullStatusKind::kRequestEnded, -1},
      {"NATS/1.0 409 Consumer Deleted\r\n", PullStatusKind::kConsumerGone, -1},
      {"NATS/1.0 409 Leadership Change\r\n", PullStatusKind::kLeadership, -1},
      {"NATS/1.0 409 Server Shutdown\r\n", PullStatusKind::kServerShutdown, -1},
      {"NATS/1.0 409 Consumer is push based\r\n", PullStatusKind::kNotPull, -1},
      {"NATS/1.0 409 Exceeded MaxWaiting\r\n", PullStatusKind::kRefused, -1},
      {"NATS/1.0 409 Exceeded MaxRequestBatch of 1\r\n", PullStatusKind::kRefused, -1},
      {"NATS/1.0 409 Exceeded MaxRequestExpires of 1s\r\n", PullStatusKind::kRefused, -1},
      {"NATS/1.0 409 Message Size Exceeds MaxBytes\r\n", PullStatusKind::kRefused, -1},
      {"NATS/1.0 409 something new\r\n", PullStatusKind::kRefused, -1},
      {"NATS/1.0 400 Bad Request - heartbeat value too large\r\n", PullStatusKind::kRefused, -1},
      {"NATS/1.0 503\r\n", PullStatusKind::kConsumerGone, -1},
      {"NATS/1.0 408 Request Timeout\r\nNats-Pending-Messages: -4\r\n",
       PullStatusKind::kRequestEnded, -1},
      {"NATS/1.0 500 \x1b[31mboom\r\n", PullStatusKind::kUnknown, -1},
      {"NATS/1.0 408 Request\tTimeout\t\r\n", PullStatusKind::kRequestEnded, -1},
  };
  // Keeps the parsed messages so that the test can classify them after Feed returns. The other
  // callbacks are empty because the input holds a single HMSG.
  struct Events : ParserEvents {
    std::vector<Message> msgs;
    void OnInfo(const ServerInfo&) override {}
    void OnMsg(uint64_t, Message m) override { msgs.push_back(std::move(m)); }
    void OnPing() override {}
    void OnPong() override {}
    void OnErr(const std::string&) override {}
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    // The extra CRLF is the blank line that ends a header block.
    const std::string block = c.head + "\r\n";
    // HMSG gives the header size and then the total size. They are equal here because the payload
    // is empty: for "NATS/1.0 503\r\n" the block is 14 + 2 = 16 bytes, so the line reads "HMSG
    // _INBOX.x 1 16 16".
    const std::string wire = "HMSG _INBOX.x 1 " + std::to_string(block.size()) + " " +
                             std::to_string(block.size()) + "\r\n" + block + "\r\n";
    Parser p;
    Events ev;
    ASSERT_FALSE(p.Feed(wire, ev));
    ASSERT_EQ(ev.msgs.size(), 1u);
    const PullStatus st = ClassifyPullStatus(ev.msgs[0]);
    EXPECT_EQ(ToString(st.kind), std::string(ToString(c.kind)));
    EXPECT_EQ(st.pending_messages, c.pending);
    // Control characters must not survive in the description; the cases with an escape byte and
    // with tabs exercise this. Reading as unsigned char keeps bytes above 0x7f from turning
    // negative and being counted as below 0x20.
    for (unsigned char ch : st.description) EXPECT_FALSE(ch < 0x20 || ch == 0x7f) << int(ch);
  }
}

// What a member received, held until the test answers it.
struct Held {
  // Guards the three containers below, which the callbacks fill while the test reads them.
  std::mutex mu;
  // Owns the unanswered messages, oldest first. A message here keeps its member's slot taken until
  // it is acknowledged or destroyed.
  std::deque<std::unique_ptr<PullMessage>> msgs;
  // Payloads in order of arrival. Nothing is removed on acknowledgement, so a redelivered message
  // counts again and shows up as a surplus in Received().
  std::vector<std::string> data;
  std::vector<std::pair<std::string, std::string>> events;

  // The returned function captures this, so the collector must still exist whenever the
  // subscription may deliver. The payload is copied before the move, after which m is null.
  PullSubscription::Callback Callback() {
    return [this](std::unique_ptr<PullMessage> m) {
      std::lock_guard lk(mu);
      data.push_back(m->Msg().data);
      msgs.push_back(std::move(m));
    };
  }
  PullSubscription::EventHook Hook() {
    return [this](std::string_view reason, const Error& why) {
      std::lock_guard lk(mu);
      events.emplace_back(std::string(reason), why.Message());
    };
  }
  size_t Received() {
    std::lock_guard lk(mu);
    return data.size();
  }
  size_t HeldNow() {
    std::lock_guard lk(mu);
    return msgs.size();
  }
  // Acknowledges the oldest held message.
  void AckOne() {
    // Declared outside the locked block so that Ack runs, and the message is destroyed, with mu
    // released. A delivery that arrives meanwhile can then take the mutex in the callback.
    std::unique_ptr<PullMessage> m;
    {
      std::lock_guard lk(mu);
      if (msgs.empty()) return;
      m = std::move(msgs.front());
      msgs.pop_front();
    }
    ASSERT_FALSE(m->Ack());
  }
  // The count is read afresh on each pass, so messages that arrive during the loop are
  // acknowledged too. AckOne removes a message before answering it, so a failed Ack cannot make
  // this loop spin on the same one.
  void AckAll() {
    while (HeldNow() > 0) AckOne();
  }
  bool Saw(const std::string& reason) {
    std::lock_guard lk(mu);
    for (const auto& [r, why] : events) {
      if (r == reason) return true;
    }
    return false;
  }
  // Joins the events as "reason (why); " for failure output. An empty string means that no event
  // was reported, which some tests wait on.
  std::string Events() {
    std::lock_guard lk(mu);
    std::string out;
    for (const auto& [r, why] : events) out += r + " (" + why + "); ";
    return out;
  }
};

// Gives each test its own server, connection and CMD stream, so no consumer or message carries
// over between tests. Members are destroyed in reverse order of declaration, which leaves the
// server until last.
class PullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(srv_.Start());
    conn_ = Connect();
    ASSERT_TRUE(conn_);
    js_ = *JetStream::New(conn_);
    ASSERT_TRUE(js_->AddOrUpdateStream(bg_, {"CMD", {"cmd.>"}, "memory"}));
  }
  void TearDown() override {
    // TearDown also runs after a fatal failure in SetUp, when conn_ may still be null.
    if (conn_) conn_->Close();
  }
  std::shared_ptr<Connection> Connect() {
    ConnectOptions o;
    o.reconnect_wait = 50ms;
    o.reconnect_jitter = 10ms;
    o.ping_interval = 500ms;
    auto c = Connection::Connect(srv_.URL(), o);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. Callers get null on failure.
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : nullptr;
  }
  // Publishes n messages numbered from the given start: Publish(3, 1) sends just "m3". Each result
  // is checked before the next message is sent, so numbers follow stream order.
  void Publish(int from, int n) {
    for (int i = from; i < from + n; ++i) {
      std::string data = "m";
      data += std::to_string(i);
      auto a = js_->Publish(bg_, "cmd.run", data);
      ASSERT_TRUE(a) << a.error().Message();
    }
  }
  // Short intervals that let a test pass through several expiries, heartbeats and info lookups
  // within seconds. The ack wait keeps its default.
  PullOptions Quick(int slots = 1) {
    PullOptions o;
    o.slots = slots;
    o.expires = 1s;
    o.idle_heartbeat = 200ms;
    o.retry_first = 50ms;
    o.retry_max = 300ms;
    o.info_interval = 300ms;
    return o;
  }
  // Adds a member to the shared durable "workers". Without a connection it uses the fixture's;
  // passing another one makes the member a separate client.
  std::unique_ptr<PullSubscription> Subscribe(Held& h, PullOptions o,
                                              std::shared_ptr<Connection> conn = nullptr) {
    auto js = conn ? *JetStream::New(conn) : js_;
    auto sub = PullSubscription::Subscribe(js, "cmd.>", "workers", o, h.Callback(), h.Hook());
    EXPECT_TRUE(sub) << sub.error().Message();
    return sub ? std::move(*sub) : nullptr;
  }
  uint64_t AckPending() {
    auto info = js_->GetConsumerInfo(bg_, "CMD", "workers");
    // The fallback matches no count expected here, so a failed lookup fails the comparison instead
    // of passing as zero.
    return info ? info->num_ack_pending : 9999;
  }

  NATSServer srv_;
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<JetStream> js_;
  Context bg_ = Context::Background();
};

TEST_F(PullTest, MakesADurablePullConsumerWithTheGivenAckWait) {
  Held h;
  PullOptions o = Quick();
  o.ack_wait = 7s;
  auto sub = Subscribe(h, o);
  ASSERT_TRUE(sub);
  EXPECT_TRUE(sub->Created());
  auto info = js_->GetConsumerInfo(bg_, "CMD", "workers");
  ASSERT_TRUE(info) << info.error().Message();
  // An empty deliver subject is what makes a consumer pull based.
  EXPECT_TRUE(info->config.deliver_subject.empty());
  EXPECT_EQ(info->config.filter_subject, "cmd.>");
  EXPECT_EQ(info->config.ack_policy, "explicit");
  EXPECT_EQ(info->config.ack_wait, Duration(7s));
  // A second member attaches to it.
  Held h2;
  auto again = Subscribe(h2, Quick());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Created());
}

TEST_F(PullTest, AMemberNeverHoldsMoreThanItsSlots) {
  for (int slots : {1, 3}) {
    SCOPED_TRACE(slots);
    Held h;
    auto sub = Subscribe(h, Quick(slots));
    ASSERT_TRUE(sub);
    Publish(0, 10);
    ASSERT_TRUE(WaitFor([&] { return h.Received() == static_cast<size_t>(slots); }, 5s));
    // Held unanswered across several expiries: nothing more comes.
    EXPECT_TRUE(HoldsFor([&] { return h.Received() == static_cast<size_t>(slots); }, 2500ms));
    EXPECT_EQ(AckPending(), static_cast<uint64_t>(slots));
    EXPECT_EQ(sub->Outstanding(), slots);
    // An answer frees a slot, and so does a message dropped unanswered. A
    // member with work still asked for asks again once half its slots are
    // free: one request for several.
    const size_t n = static_cast<size_t>(slots);
    h.AckOne();
    if (slots > 1) {
      EXPECT_TRUE(HoldsFor([&] { return h.Received() == n; }, 500ms));
    } else {
      ASSERT_TRUE(WaitFor([&] { return h.Received() == n + 1; }, 5s));
    }
    {
      std::lock_guard lk(h.mu);
      // Destroys the oldest message unanswered. The member gets its slot back, while the server
      // still counts the message as pending.
      h.msgs.pop_front();
    }
    // With one slot, the acknowledgement brought the second message and the drop brings the third.
    // With three, the acknowledgement freed one slot, too few to ask again; the drop makes it two,
    // and a request for both takes the total from 3 to 5.
    ASSERT_TRUE(WaitFor([&] { return h.Received() == n + 2; }, 5s));
    EXPECT_TRUE(HoldsFor([&] { return h.HeldNow() <= n && h.Received() == n + 2; }, 500ms));
    // The rest come as slots free up; the dropped one waits out its ack wait.
    ASSERT_TRUE(WaitFor(
        [&] {
          h.AckAll();
          return h.Received() == 10;
        },
        10s));
    EXPECT_TRUE(HoldsFor([&] { return h.Received() == 10; }, 500ms));
    // The member goes before the stream is deleted, so it does not react to the deletion. Deleting
    // the stream also removes its consumer and messages, and the next slot count starts from an
    // empty stream.
    sub.reset();
    ASSERT_FALSE(js_->DeleteStream(bg_, "CMD"));
    ASSERT_TRUE(js_->AddOrUpdateStream(bg_, {"CMD", {"cmd.>"}, "memory"}));
  }
}

TEST_F(PullTest, ExpiredRequestsAreAskedAgainQuietly) {
  Held h;
  auto sub = Subscribe(h, Quick());
  ASSERT_TRUE(sub);
  // Several expiries (408) and many heartbeats go by without a re-attachment.
  EXPECT_TRUE(HoldsFor([&] { return h.Events().empty(); }, 3500ms)) << h.Events();
  Publish(0, 1);
  ASSERT_TRUE(WaitFor([&] { return h.Received() == 1; }, 3s));
  h.AckAll();
  // Once the message is answered, the single slot is covered by an open request again and no
  // message is held.
  EXPECT_TRUE(WaitFor([&] { return sub->Requested() == 1 && sub->Outstanding() == 0; }, 3s));
}

TEST_F(PullTest, ADeletedConsumerIsMadeAgainAfterTheAcknowledgementFloor) {
  Held h;
  auto sub = Subscribe(h, Quick());
  ASSERT_TRUE(sub);
  Publish(0, 3);
  ASSERT_TRUE(WaitFor(
      [&] {
        // Acknowledging inside the polled condition is what keeps messages coming: with one slot,
        // the next is not requested until the current one is answered.
        h.AckAll();
        return h.Received() == 3;
      },
      5s));
  // The floor is learnt from the consumer's info, asked while pulling.
  ASSERT_TRUE(WaitFor(
      [&] {
        auto info = js_->GetConsumerInfo(bg_, "CMD", "workers");
        // The stream numbers its messages from 1, so m0 to m2 have sequences 1 to 3 and a floor of
        // 3 means that all are acknowledged.
        return info && info->ack_floor_stream_seq == 3;
      },
      3s));
  // The member must have read the final floor before the consumer disappears. With a staler one,
  // the new consumer could start too early and deliver acknowledged messages again.
  std::this_thread::sleep_for(700ms);  // past an info interval of the member
  ASSERT_FALSE(js_->DeleteConsumer(bg_, "CMD", "workers"));
  ASSERT_TRUE(WaitFor([&] { return h.Saw("consumer_deleted"); }, 5s)) << h.Events();
  ASSERT_TRUE(WaitFor([&] { return js_->GetConsumerInfo(bg_, "CMD", "workers").ok(); }, 5s));
  Publish(3, 1);
  ASSERT_TRUE(WaitFor(
      [&] {
        h.AckAll();
        return h.Received() >= 4;
      },
      5s));
  // The wait above accepts more than four; this check is the one that catches a redelivery.
  EXPECT_TRUE(HoldsFor([&] { return h.Received() == 4; }, 500ms));
  std::lock_guard lk(h.mu);
  EXPECT_EQ(h.data.back(), "m3");  // acknowledged commands do not come again
}

TEST_F(PullTest, APushConsumerUnderTheNameIsAClearError) {
  ConsumerConfig push;
  push.durable_name = "workers";
  push.deliver_subject = "somewhere";
  push.deliver_group = "workers";
  push.filter_subject = "cmd.>";
  ASSERT_TRUE(js_->AddConsumer(bg_, "CMD", push));
  Held h;
  // Called directly because the fixture's helper records a failure on error and discards the error
  // this test inspects.
  auto sub = PullSubscription::Subscribe(js_, "cmd.>", "workers", Quick(), h.Callback());
  ASSERT_FALSE(sub);
  const auto* kind = sub.error().As<ConsumerKindError>();
  ASSERT_NE(kind, nullptr) << sub.error().Message();
  // The error tells the kind of the consumer that already exists: push here, pull in the second
  // half.
  EXPECT_FALSE(kind->IsPull());
  EXPECT_NE(sub.error().Message().find("nats consumer rm CMD workers"), std::string::npos)
      << sub.error().Message();
  // And the other way round, through the push subscription.
  ASSERT_FALSE(js_->DeleteConsumer(bg_, "CMD", "workers"));
  auto pull = Subscribe(h, Quick());
  ASSERT_TRUE(pull);
  auto q = js_->QueueSubscribe("cmd.>", "workers", [](JSMessage&) {});
  ASSERT_FALSE(q);
  ASSERT_NE(q.error().As<ConsumerKindError>(), nullptr) << q.error().Message();
  EXPECT_TRUE(q.error().As<ConsumerKindError>()->IsPull());
}

TEST_F(PullTest, ARefusedRequestIsAskedAgainAfterAPause) {
  // The consumer takes one waiting request at a time; another client holds
  // it, so this member's request is refused (409 Exceeded MaxWaiting) until
  // that one expires.
  {
    auto [ctx, cancel] = WithTimeout(bg_, 2s);
    // Made through a raw request: the config record has no max_waiting.
    auto r = conn_->Request(ctx, "$JS.API.CONSUMER.DURABLE.CREATE.CMD.workers",
                            R"({"stream_name":"CMD","config":{"durable_name":"workers",)"
                            R"("filter_subject":"cmd.>","ack_policy":"explicit",)"
                            R"("deliver_policy":"all","max_waiting":1,"max_batch":2}})");
    ASSERT_TRUE(r) << r.error().Message();
    // JetStream reports failures inside the reply body, so receiving a reply does not yet prove
    // that the consumer was made.
    ASSERT_EQ(r->data.find("\"error\""), std::string::npos) << r->data;
  }
  auto other = conn_->Subscribe("holder.inbox", "", [](Message) {});
  ASSERT_TRUE(other);
  // The expiry is in nanoseconds, so this request occupies the one waiting place for 1.5 seconds.
  ASSERT_FALSE(conn_->Publish("$JS.API.CONSUMER.MSG.NEXT.CMD.workers",
                              R"({"batch":1,"expires":1500000000})", nullptr, "holder.inbox"));
  ASSERT_FALSE(conn_->Flush(bg_));
  Held h;
  auto sub = Subscribe(h, Quick(4));  // asks for 4: capped to the consumer's max_batch of 2
  ASSERT_TRUE(sub);
  ASSERT_TRUE(WaitFor([&] { return h.Saw("pull_refused"); }, 5s)) << h.Events();
  // Publishing sooner could hand m0 to the holder, whose callback discards it, and the member
  // would come up short of six.
  std::this_thread::sleep_for(1600ms);  // the holder's request has expired: all go to the member
  Publish(0, 6);
  ASSERT_TRUE(WaitFor(
      [&] {
        h.AckAll();
        return h.Received() == 6;
      },
      10s))
      << h.Received() << " " << h.Events();
}

TEST_F(PullTest, MissedHeartbeatsMakeTheMemberReattach) {
  Held h;
  auto sub = Subscribe(h, Quick());
  ASSERT_TRUE(sub);
  srv_.Pause();
  // A paused server sends no heartbeats, so the 200ms interval passes without any and the member
  // must notice by itself.
  ASSERT_TRUE(WaitFor([&] { return h.Saw("heartbeat_missed"); }, 5s)) << h.Events();
  srv_.Resume();
  Publish(0, 3);
  ASSERT_TRUE(WaitFor(
      [&] {
        h.AckAll();
        return h.Received() == 3;
      },
      15s))
      << h.Events();
}

TEST_F(PullTest, TwoMembersShareTheWorkAndEachMessageGoesToOne) {
  auto conn2 = Connect();
  ASSERT_TRUE(conn2);
  Held a, b;
  auto subA = Subscribe(a, Quick(2));
  auto subB = Subscribe(b, Quick(2), conn2);
  ASSERT_TRUE(subA && subB);
  Publish(0, 200);
  ASSERT_TRUE(WaitFor(
      [&] {
        a.AckAll();
        b.AckAll();
        return a.Received() + b.Received() >= 200;
      },
      20s));
  // Going past 200 here would mean that some message was delivered twice.
  EXPECT_TRUE(HoldsFor(
      [&] {
        a.AckAll();
        b.AckAll();
        return a.Received() + b.Received() == 200;
      },
      500ms));
  std::set<std::string> all;
  for (Held* h : {&a, &b}) {
    std::lock_guard lk(h->mu);
    all.insert(h->data.begin(), h->data.end());
  }
  // 200 deliveries with 200 distinct payloads mean that each message reached exactly one member.
  EXPECT_EQ(all.size(), 200u);
  EXPECT_GT(a.Received(), 0u);
  EXPECT_GT(b.Received(), 0u);
  conn2->Close();
}

// A request that waits because the consumer's max_ack_pending is reached is
// still a live request: its heartbeats come and nothing re-attaches.
TEST_F(PullTest, ARequestWaitingBehindMaxAckPendingIsNotTakenForDead) {
  {
    auto [ctx, cancel] = WithTimeout(bg_, 2s);
    auto r = conn_->Request(ctx, "$JS.API.CONSUMER.DURABLE.CREATE.CMD.workers",
                            R"({"stream_name":"CMD","config":{"durable_name":"workers",)"
                            R"("filter_subject":"cmd.>","ack_policy":"explicit",)"
                            R"("deliver_policy":"all","max_ack_pending":1}})");
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->data.find("\"error\""), std::string::npos) << r->data;
  }
  auto conn2 = Connect();
  Held a, b;
  auto subA = Subscribe(a, Quick());
  ASSERT_TRUE(subA);
  Publish(0, 2);
  ASSERT_TRUE(WaitFor([&] { return a.Received() == 1; }, 5s));
  auto subB = Subscribe(b, Quick(), conn2);
  ASSERT_TRUE(subB);
  // A holds the one message allowed; B's requests wait past several
  // heartbeat intervals and expiries.
  EXPECT_TRUE(HoldsFor([&] { return b.Events().empty() && b.Received() == 0; }, 2500ms))
      << b.Events();
  // Frees the single pending place. The second message may then go to either member, so the wait
  // below acknowledges for both and checks the sum.
  a.AckAll();
  EXPECT_TRUE(WaitFor(
      [&] {
        a.AckAll();
        b.AckAll();
        return a.Received() + b.Received() == 2;
      },
      5s));
  conn2->Close();
}

}  // namespace
}  // namespace brannow::nats

#include "nats/jetstream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "testing/fake_nats_server.h"
#include "testing/log_capture.h"
#include "testing/nats_server.h"
#include "testing/wait.h"

namespace brannow::nats {
namespace {

using namespace std::chrono_literals;
using testing::HoldsFor;
using testing::NATSServer;
using testing::WaitFor;

// Collects JetStream deliveries; acknowledges them unless told otherwise.
struct Deliveries {
  std::mutex mu;
  std::vector<std::string> data;
  std::vector<JSMetadata> meta;
  std::function<bool(const JSMessage&)> should_ack = [](const JSMessage&) { return true; };

  std::function<void(JSMessage&)> Callback() {
    return [this](JSMessage& m) {
      auto md = m.Metadata();
      {
        std::lock_guard lk(mu);
        data.push_back(m.Data());
        if (md) meta.push_back(*md);
      }
      if (should_ack(m)) std::ignore = m.Ack();  // a lost ack shows as a counted redelivery
    };
  }
  size_t size() {
    std::lock_guard lk(mu);
    return data.size();
  }
  std::vector<std::string> Data() {
    std::lock_guard lk(mu);
    return data;
  }
};

class JetStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(srv_.Start());
    conn_ = Connect();
    ASSERT_TRUE(conn_);
    auto js = JetStream::New(conn_);
    ASSERT_TRUE(js) << js.error().Message();
    js_ = *js;
    auto s = js_->AddOrUpdateStream(bg_, {"CMD", {"cmd.>"}, "file"});
    ASSERT_TRUE(s) << s.error().Message();
    auto r = js_->AddOrUpdateStream(bg_, {"RESP", {"resp.>"}, "memory"});
    ASSERT_TRUE(r) << r.error().Message();
  }

  std::shared_ptr<Connection> Connect() {
    ConnectOptions o;
    o.reconnect_wait = 50ms;
    o.reconnect_jitter = 10ms;
    auto c = Connection::Connect(srv_.URL(), o);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : nullptr;
  }

  void PublishCmd(const std::string& subject, const std::string& data) {
    auto a = js_->Publish(bg_, subject, data);
    ASSERT_TRUE(a) << a.error().Message();
  }

  int ErrCodeOf(const Error& e) {
    auto* api = e.As<JSAPIError>();
    return api ? api->ErrCode() : 0;
  }

  NATSServer srv_;
  Context bg_ = Context::Background();
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<JetStream> js_;
};

TEST_F(JetStreamTest, QueueSubscribeCreatesTheDurableConsumerAndDeletesItWhenDone) {
  // Commands already in the stream are delivered too.
  PublishCmd("cmd.svc.a", "first");
  Deliveries got;
  auto sub = js_->QueueSubscribe("cmd.svc.>", "workers", got.Callback());
  ASSERT_TRUE(sub) << sub.error().Message();
  EXPECT_TRUE((*sub)->Created());
  EXPECT_EQ((*sub)->StreamName(), "CMD");
  EXPECT_EQ((*sub)->ConsumerName(), "workers");
  PublishCmd("cmd.svc.b.c", "second");
  PublishCmd("cmd.other", "not for us");
  ASSERT_TRUE(WaitFor([&] { return got.size() == 2; }));

  auto info = js_->GetConsumerInfo(bg_, "CMD", "workers");
  ASSERT_TRUE(info) << info.error().Message();
  const auto& c = info->config;
  EXPECT_EQ(c.durable_name, "workers");
  EXPECT_EQ(c.deliver_group, "workers");
  EXPECT_EQ(c.filter_subject, "cmd.svc.>");
  EXPECT_EQ(c.ack_policy, "explicit");
  EXPECT_EQ(c.deliver_policy, "all");
  EXPECT_EQ(c.replay_policy, "instant");
  EXPECT_EQ(c.deliver_subject, (*sub)->DeliverSubject());
  EXPECT_EQ(c.deliver_subject.rfind("_INBOX.", 0), 0u);
  ASSERT_TRUE(WaitFor([&] {
    auto i = js_->GetConsumerInfo(bg_, "CMD", "workers");
    return i && i->num_ack_pending == 0 && i->ack_floor_consumer_seq == 2;
  }));
  EXPECT_EQ(got.Data(), (std::vector<std::string>{"first", "second"}));

  ASSERT_FALSE((*sub)->Unsubscribe());
  auto gone = js_->GetConsumerInfo(bg_, "CMD", "workers");
  ASSERT_FALSE(gone);
  EXPECT_EQ(ErrCodeOf(gone.error()), kErrCodeConsumerNotFound);
}

TEST_F(JetStreamTest, QueueSubscribeAttachesToAFittingConsumerAndLeavesItInPlace) {
  ConsumerConfig cfg;
  cfg.durable_name = "workers";
  cfg.deliver_subject = conn_->NewInbox();
  cfg.deliver_group = "workers";
  cfg.filter_subject = "cmd.svc.>";
  ASSERT_TRUE(js_->AddConsumer(bg_, "CMD", cfg));
  Deliveries got;
  auto sub = js_->QueueSubscribe("cmd.svc.>", "workers", got.Callback());
  ASSERT_TRUE(sub) << sub.error().Message();
  EXPECT_FALSE((*sub)->Created());
  EXPECT_EQ((*sub)->DeliverSubject(), cfg.deliver_subject);
  PublishCmd("cmd.svc.x", "hello");
  ASSERT_TRUE(WaitFor([&] { return got.size() == 1; }));
  ASSERT_FALSE((*sub)->Unsubscribe());
  EXPECT_TRUE(js_->GetConsumerInfo(bg_, "CMD", "workers"));
}

TEST_F(JetStreamTest, QueueSubscribeRefusals) {
  ASSERT_TRUE(js_->AddOrUpdateStream(bg_, {"TWO_A", {"two.a"}, "memory"}));
  ASSERT_TRUE(js_->AddOrUpdateStream(bg_, {"TWO_B", {"two.b"}, "memory"}));
  auto push = [&](std::string durable, std::string group, std::string filter) {
    ConsumerConfig c;
    c.durable_name = durable;
    c.deliver_subject = conn_->NewInbox();
    c.deliver_group = group;
    c.filter_subject = filter;
    auto r = js_->AddConsumer(bg_, "CMD", c);
    ASSERT_TRUE(r) << r.error().Message();
  };
  push("other_filter", "other_filter", "cmd.elsewhere.>");
  push("other_group", "somebody", "cmd.svc.>");
  push("no_group", "", "cmd.svc.>");
  {
    ConsumerConfig pull;
    pull.durable_name = "pull";
    pull.filter_subject = "cmd.svc.>";
    ASSERT_TRUE(js_->AddConsumer(bg_, "CMD", pull));
  }
  struct Case {
    std::string subject, group, want;
  };
  std::vector<Case> cases = {
      {"nothing.here", "g", "nats: no stream matches subject"},
      {"two.*", "g", "nats: multiple streams match subject"},
      {"cmd.svc.>", "bad.name", "nats: invalid durable name"},
      {"cmd.svc.>", "bad name", "nats: invalid durable name"},
      {"cmd.svc.>", "other_filter", "filter subject mismatch"},
      {"cmd.svc.>", "other_group", "deliver group \"somebody\""},
      {"cmd.svc.>", "no_group", "without a deliver group"},
      {"cmd.svc.>", "pull", "not a push consumer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject + " / " + c.group);
    Deliveries got;
    auto sub = js_->QueueSubscribe(c.subject, c.group, got.Callback());
    ASSERT_FALSE(sub);
    EXPECT_NE(sub.error().Message().find(c.want), std::string::npos) << sub.error().Message();
  }
  Deliveries got;
  EXPECT_TRUE(js_->QueueSubscribe("nothing.here", "g", got.Callback())
                  .error()
                  .Is(NoStreamMatchesSubject()));
  // The refused consumers are untouched.
  for (const char* name : {"other_filter", "other_group", "no_group", "pull"}) {
    EXPECT_TRUE(js_->GetConsumerInfo(bg_, "CMD", name)) << name;
  }
}

TEST_F(JetStreamTest, TwoSubscribersRacingShareOneConsumerAndEachMessageGoesToOne) {
  auto conn2 = Connect();
  ASSERT_TRUE(conn2);
  auto js2 = JetStream::New(conn2);
  ASSERT_TRUE(js2);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::string group = "racers" + std::to_string(round);
    std::string subject = "cmd.race" + std::to_string(round) + ".>";
    Deliveries a, b;
    Result<std::unique_ptr<JSSubscription>> ra = MakeError("unset"), rb = MakeError("unset");
    std::thread t1([&] { ra = js_->QueueSubscribe(subject, group, a.Callback()); });
    std::thread t2([&] { rb = (*js2)->QueueSubscribe(subject, group, b.Callback()); });
    t1.join();
    t2.join();
    ASSERT_TRUE(ra) << ra.error().Message();
    ASSERT_TRUE(rb) << rb.error().Message();
    EXPECT_EQ(int((*ra)->Created()) + int((*rb)->Created()), 1);
    EXPECT_EQ((*ra)->DeliverSubject(), (*rb)->DeliverSubject());
    for (int i = 0; i < 20; ++i)
      PublishCmd("cmd.race" + std::to_string(round) + ".x", std::to_string(i));
    ASSERT_TRUE(WaitFor([&] { return a.size() + b.size() >= 20; }));
    EXPECT_TRUE(HoldsFor([&] { return a.size() + b.size() == 20; }, 100ms));  // no duplicates
    std::multiset<std::string> all;
    for (auto& d : a.Data()) all.insert(d);
    for (auto& d : b.Data()) all.insert(d);
    EXPECT_EQ(all.size(), 20u);
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 20u);
    ASSERT_FALSE(js_->DeleteConsumer(bg_, "CMD", group));
  }
}

TEST_F(JetStreamTest, EmptyGroupMakesAPrivateConsumerForEachSubscriber) {
  Deliveries a, b;
  auto sa = js_->QueueSubscribe("cmd.fan.>", "", a.Callback());
  auto sb = js_->QueueSubscribe("cmd.fan.>", "", b.Callback());
  ASSERT_TRUE(sa) << sa.error().Message();
  ASSERT_TRUE(sb) << sb.error().Message();
  EXPECT_TRUE((*sa)->Created());
  EXPECT_NE((*sa)->ConsumerName(), (*sb)->ConsumerName());
  auto info = js_->GetConsumerInfo(bg_, "CMD", (*sa)->ConsumerName());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->config.durable_name, "");
  EXPECT_EQ(info->config.deliver_group, "");
  for (int i = 0; i < 5; ++i) PublishCmd("cmd.fan.x", std::to_string(i));
  ASSERT_TRUE(WaitFor([&] { return a.size() == 5 && b.size() == 5; }));
  std::string name = (*sa)->ConsumerName();
  ASSERT_FALSE((*sa)->Unsubscribe());
  EXPECT_FALSE(js_->GetConsumerInfo(bg_, "CMD", name));
}

TEST_F(JetStreamTest, MissingAckLeadsToRedeliveryAndAckStopsIt) {
  ConsumerConfig cfg;
  cfg.durable_name = "redeliver";
  cfg.deliver_subject = conn_->NewInbox();
  cfg.deliver_group = "redeliver";
  cfg.filter_subject = "cmd.rd.>";
  cfg.ack_wait = 300ms;
  auto made = js_->AddConsumer(bg_, "CMD", cfg);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->config.ack_wait, 300ms);
  Deliveries got;
  got.should_ack = [](const JSMessage& m) { return m.Data() != "never-acked"; };
  auto sub = js_->QueueSubscribe("cmd.rd.>", "redeliver", got.Callback());
  ASSERT_TRUE(sub) << sub.error().Message();
  PublishCmd("cmd.rd.1", "acked");
  PublishCmd("cmd.rd.2", "never-acked");
  auto count = [&](const std::string& d) {
    auto data = got.Data();
    return std::count(data.begin(), data.end(), d);
  };
  // Two redeliveries of the unacknowledged one: the acknowledged one, sent with
  // it, would have come again by then.
  ASSERT_TRUE(WaitFor([&] { return count("never-acked") >= 3; }));
  auto data = got.Data();
  EXPECT_EQ(std::count(data.begin(), data.end(), "acked"), 1);
  EXPECT_GE(std::count(data.begin(), data.end(), "never-acked"), 2);
  std::lock_guard lk(got.mu);
  uint64_t maxDelivered = 0;
  for (const auto& m : got.meta) {
    EXPECT_EQ(m.stream, "CMD");
    EXPECT_EQ(m.consumer, "redeliver");
    maxDelivered = std::max(maxDelivered, m.num_delivered);
  }
  EXPECT_GE(maxDelivered, 2u);
}

TEST_F(JetStreamTest, AckIsSentOnceOnly) {
  std::atomic<int> calls{0};
  Error second;
  auto sub = js_->QueueSubscribe("cmd.once.>", "once", [&](JSMessage& m) {
    EXPECT_FALSE(m.Acked());
    EXPECT_FALSE(m.Ack());
    EXPECT_TRUE(m.Acked());
    second = m.Ack();
    ++calls;
  });
  ASSERT_TRUE(sub);
  // Watch the ack subject: exactly one +ACK goes out.
  std::atomic<int> acks{0};
  auto spy = conn_->Subscribe("$JS.ACK.CMD.once.>", "", [&](Message m) {
    if (m.data == "+ACK") ++acks;
  });
  ASSERT_TRUE(spy);
  ASSERT_FALSE(conn_->Flush(bg_));
  PublishCmd("cmd.once.1", "x");
  ASSERT_TRUE(WaitFor([&] { return calls.load() == 1; }));
  ASSERT_FALSE(conn_->Flush(bg_));
  ASSERT_TRUE(WaitFor([&] { return acks.load() >= 1; }));
  EXPECT_TRUE(HoldsFor([&] { return acks.load() == 1; }, 50ms));
  EXPECT_TRUE(second);
}

// An answer that could not be sent leaves the message unanswered: Acked stays
// false and a later Ack or Nak sends it, once. Here the first try fails
// because the connection is down and its buffer is full.
TEST(JetStreamAckTest, AnAnswerThatCouldNotBeSentIsSentByALaterTry) {
  NATSServer srv;
  ASSERT_FALSE(srv.Start());
  ConnectOptions o;
  o.reconnect_wait = 50ms;
  o.reconnect_jitter = 10ms;
  o.reconnect_buffer_size = 4096;
  auto c = Connection::Connect(srv.URL(), o);
  ASSERT_TRUE(c) << c.error().Message();
  auto conn = *c;
  struct Case {
    const char* name;
    std::string sent;
    std::function<Error(JSMessage&)> answer;
  } cases[] = {
      {"ack", "+ACK", [](JSMessage& m) { return m.Ack(); }},
      {"nak", "-NAK", [](JSMessage& m) { return m.Nak(); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Without a reply subject there is nothing to send, and it stays so.
    JSMessage noReply(conn, Message{"cmd.x", "", "payload", {}, false, 0, ""});
    EXPECT_TRUE(tc.answer(noReply));
    EXPECT_FALSE(noReply.Acked());

    const std::string reply = std::string("answers.") + tc.name;
    JSMessage m(conn, Message{"cmd.x", reply, "payload", {}, false, 0, ""});
    srv.Stop();
    ASSERT_TRUE(WaitFor([&] { return conn->State() == ConnState::kReconnecting; }, 10s));
    // What waits for the next connection leaves no room for the answer
    // (which needs more room than one more byte on "f" would).
    for (int i = 0; i < 4096 && !conn->Publish("f", "x"); ++i) {
    }
    Error first = tc.answer(m);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first.Is(ReconnectBufferExceeded())) << first.Message();
    EXPECT_FALSE(m.Acked());

    ASSERT_FALSE(srv.Restart());
    ASSERT_TRUE(WaitFor([&] { return conn->IsConnected(); }, 10s));
    std::mutex mu;
    std::vector<std::string> seen;
    auto spy = conn->Subscribe(reply, "", [&](Message got) {
      std::lock_guard lk(mu);
      seen.push_back(got.data);
    });
    ASSERT_TRUE(spy);
    ASSERT_FALSE(conn->Flush(Context::Background()));
    Error second = tc.answer(m);
    EXPECT_FALSE(second) << second.Message();
    EXPECT_TRUE(m.Acked());
    // Answered now: a third try sends nothing.
    EXPECT_TRUE(tc.answer(m));
    ASSERT_FALSE(conn->Flush(Context::Background()));
    auto seenNow = [&] {
      std::lock_guard lk(mu);
      return seen;
    };
    ASSERT_TRUE(WaitFor([&] { return !seenNow().empty(); }));
    EXPECT_TRUE(HoldsFor([&] { return seenNow().size() == 1; }, 100ms));
    EXPECT_EQ(seenNow(), std::vector<std::string>{tc.sent});
    std::ignore = (*spy)->Unsubscribe();  // the test's spy; its end changes nothing here
  }
}

TEST_F(JetStreamTest, PublishIsAcknowledgedByTheStream) {
  auto a1 = js_->Publish(bg_, "resp.i1", "{}");
  ASSERT_TRUE(a1) << a1.error().Message();
  EXPECT_EQ(a1->stream, "RESP");
  auto a2 = js_->Publish(bg_, "resp.i2", "{}");
  ASSERT_TRUE(a2);
  EXPECT_EQ(a2->seq, a1->seq + 1);
  auto info = js_->GetStreamInfo(bg_, "RESP");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->messages, 2u);
}

TEST_F(JetStreamTest, PublishRefusedByTheStreamCarriesCodeAndDescription) {
  Headers h;
  h.Add("Nats-Expected-Stream", "SOMEONE_ELSE");
  auto r = js_->Publish(bg_, "resp.i1", "{}", &h);
  ASSERT_FALSE(r);
  auto* api = r.error().As<JSAPIError>();
  ASSERT_NE(api, nullptr) << r.error().Message();
  EXPECT_EQ(api->Code(), 400);
  EXPECT_GT(api->ErrCode(), 10000);
  EXPECT_FALSE(api->Description().empty());
  EXPECT_NE(r.error().Message().find("err_code="), std::string::npos);
}

TEST_F(JetStreamTest, PublishWithNoStreamFailsAfterItsRetries) {
  auto start = std::chrono::steady_clock::now();
  auto r = js_->Publish(bg_, "nobody.captures.this", "{}");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(NoResponders())) << r.error().Message();
  EXPECT_GE(took, 500ms);  // two further tries, 250 ms apart
  EXPECT_LT(took, 3s);
}

TEST_F(JetStreamTest, PublishOnAWildcardOrEmptyTokenIsRefusedAndNothingIsStored) {
  // The stream "resp.>" would store "resp.*" as it is; an instance id of
  // "*", ">", "a.>" or "" makes such subjects.
  for (std::string subject : {"resp.*", "resp.>", "resp.a.>", "resp.", "resp..x", "resp.*.b"}) {
    SCOPED_TRACE(subject);
    auto r = js_->Publish(bg_, subject, "{}");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(NotLiteralSubject())) << r.error().Message();
    EXPECT_FALSE(r.error().Is(NoResponders()));
    EXPECT_EQ(r.error().Message(), "nats: cannot publish on \"" + subject +
                                       "\": nats: subject has a wildcard or an empty token");
  }
  // A token that merely holds a star is literal to the server.
  ASSERT_TRUE(js_->Publish(bg_, "resp.a*b", "{}"));
  auto info = js_->GetStreamInfo(bg_, "RESP");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->messages, 1u);
}

TEST_F(JetStreamTest, OnlyTheConsumersOwnDeliveriesReachTheCallback) {
  // A second client publishes straight to the delivery subject: plain
  // messages, with and without a reply subject, and with reply subjects that
  // look like acknowledgement subjects of another consumer or stream.
  testing::LogCapture logs;
  ConnectOptions o;
  o.logger = logs.Log();
  auto c = Connection::Connect(srv_.URL(), o);
  ASSERT_TRUE(c);
  auto js = *JetStream::New(*c);
  Deliveries got;
  auto sub = js->QueueSubscribe("cmd.svc.>", "workers", got.Callback());
  ASSERT_TRUE(sub) << sub.error().Message();
  PublishCmd("cmd.svc.a", "real");
  ASSERT_TRUE(WaitFor([&] { return got.size() == 1; }));

  auto intruder = Connect();
  ASSERT_TRUE(intruder);
  const std::string deliver = (*sub)->DeliverSubject();
  Headers h;
  h.Add("traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  ASSERT_FALSE(intruder->Publish(deliver, "plain"));
  ASSERT_FALSE(intruder->Publish(deliver, "with headers", &h));
  ASSERT_FALSE(intruder->Publish(deliver, "inbox reply", nullptr, "_INBOX.someone"));
  ASSERT_FALSE(intruder->Publish(deliver, "other consumer", nullptr,
                                 "$JS.ACK.CMD.others.1.1.1.1700000000000000000.0"));
  ASSERT_FALSE(intruder->Publish(deliver, "other stream", nullptr,
                                 "$JS.ACK.ELSE.workers.1.1.1.1700000000000000000.0"));
  ASSERT_FALSE(intruder->Publish(deliver, "not numbers", nullptr, "$JS.ACK.CMD.workers.a.b.c.d.e"));
  ASSERT_FALSE(intruder->Publish(deliver, "wildcard", nullptr, "$JS.ACK.CMD.workers.*.1.1.1.0"));
  ASSERT_FALSE(intruder->Flush(bg_));
  PublishCmd("cmd.svc.b", "real too");
  ASSERT_TRUE(WaitFor([&] { return got.size() == 2; }));
  EXPECT_TRUE(HoldsFor([&] { return got.size() == 2; }, 200ms));
  EXPECT_EQ(got.Data(), (std::vector<std::string>{"real", "real too"}));
  // One warning for the lot, not one a message.
  auto dropped = logs.With("nats: dropped a message that is no delivery of the consumer");
  ASSERT_EQ(dropped.size(), 1u) << logs.All();
  EXPECT_EQ(dropped[0].at("subject").as_string(), deliver);
  EXPECT_EQ(dropped[0].at("level").as_string(), "warn");
  ASSERT_FALSE((*sub)->Unsubscribe());
}

// PublishWithAttempts keeps sending under the same message ID while nothing
// acknowledges (a listener that never answers, then no stream at all), and
// ends with the first valid acknowledgement once the stream is there: one
// copy stored.
TEST_F(JetStreamTest, PublishWithAttemptsRetriesUntilTheStreamAcknowledges) {
  auto silent = conn_->Subscribe("late.>", "", [](Message) {});
  ASSERT_TRUE(silent);
  ASSERT_FALSE(conn_->Flush(bg_));
  std::thread maker([&] {
    std::this_thread::sleep_for(1500ms);
    std::ignore = js_->AddOrUpdateStream(bg_, {"LATE", {"late.>"}, "memory"});  // checked below
  });
  Headers h;
  h.Add("Nats-Msg-Id", "cmd-1");
  PublishAttempts a;
  a.attempt_timeout = 200ms;
  auto [ctx, cancel] = WithTimeout(bg_, 20s);
  auto r = js_->PublishWithAttempts(ctx, "late.x", "answer", &h, a);
  maker.join();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->stream, "LATE");
  auto info = js_->GetStreamInfo(bg_, "LATE");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->messages, 1u);
}

// A stream answering for a moment that it has no leader (its leader moving in
// a cluster) is asked again; a refusal is final. The answers come from a
// responder that speaks for the stream.
TEST_F(JetStreamTest, PublishWithAttemptsAsksAgainWhileTheStreamHasNoLeader) {
  struct Case {
    const char* name;
    std::string first;  // the first answer; later ones acknowledge
    bool published;
  } cases[] = {
      {"raft: not leader",
       R"({"error":{"code":503,"err_code":0,"description":"raft: not leader"}})", true},
      {"temporarily unavailable",
       R"({"error":{"code":500,"err_code":10008,"description":"jetstream temporarily unavailable"}})",
       true},
      {"refused",
       R"({"error":{"code":400,"err_code":10060,"description":"expected stream does not match"}})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> asked{0};
    auto responder = conn_->Subscribe("leaderless.x", "", [&](Message m) {
      const bool first = asked.fetch_add(1) == 0;
      // The test's verdict is the publisher's result below.
      std::ignore = conn_->Publish(m.reply, first ? c.first : R"({"stream":"L","seq":1})");
    });
    ASSERT_TRUE(responder);
    ASSERT_FALSE(conn_->Flush(bg_));
    PublishAttempts a;
    a.attempt_timeout = 500ms;
    a.first_pause = 10ms;
    auto [ctx, cancel] = WithTimeout(bg_, 10s);
    auto r = js_->PublishWithAttempts(ctx, "leaderless.x", "answer", nullptr, a);
    EXPECT_EQ(r.ok(), c.published) << (r.ok() ? std::string() : r.error().Message());
    EXPECT_EQ(asked.load(), c.published ? 2 : 1);
    std::ignore = (*responder)->Unsubscribe();  // the next case has its own
  }
}

// What ends PublishWithAttempts without retrying, and what its deadline
// leaves behind.
TEST_F(JetStreamTest, PublishWithAttemptsStopsAtARefusalAndReportsAnUnconfirmedEnd) {
  StreamConfig small{"SMALL", {"small.>"}, "memory"};
  small.max_msg_size = 100;
  auto s = js_->AddOrUpdateStream(bg_, small);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->max_msg_size, 100);
  PublishAttempts a;
  a.attempt_timeout = 200ms;
  {
    auto [ctx, cancel] = WithTimeout(bg_, 10s);
    const auto t0 = SteadyClock::now();
    auto r = js_->PublishWithAttempts(ctx, "small.x", std::string(500, 'x'), nullptr, a);
    ASSERT_FALSE(r);
    EXPECT_EQ(ErrCodeOf(r.error()), kErrCodeMessageTooLarge) << r.error().Message();
    EXPECT_LT(SteadyClock::now() - t0, 5s);  // not tried until the deadline
  }
  {
    Headers h;
    h.Add("Nats-Expected-Stream", "SOMEONE_ELSE");
    auto [ctx, cancel] = WithTimeout(bg_, 10s);
    auto r = js_->PublishWithAttempts(ctx, "resp.x", "{}", &h, a);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().As<JSAPIError>(), nullptr) << r.error().Message();
  }
  {
    // Nobody answers at all: tried with pauses, then the deadline.
    auto [ctx, cancel] = WithTimeout(bg_, 800ms);
    auto r = js_->PublishWithAttempts(ctx, "nobody.captures.this", "{}", nullptr, a);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(PublishNotAcknowledged())) << r.error().Message();
    EXPECT_NE(r.error().Message().find("no responders"), std::string::npos) << r.error().Message();
  }
}

// Interest stopped at the protocol level: the durable consumer stays and
// keeps the message for the member that resumes; a NAK with a delay comes
// back after it, "+WPI" keeps a long-running message from redelivery.
TEST_F(JetStreamTest, InterestNakAndProgress) {
  std::mutex mu;
  std::vector<std::pair<std::string, SteadyClock::time_point>> got;
  std::atomic<int> mode{0};  // 0: NAK 500 ms once, 1: ack
  auto sub = js_->QueueSubscribe("cmd.int.>", "intq", [&](JSMessage& m) {
    {
      std::lock_guard lk(mu);
      got.emplace_back(m.Data(), SteadyClock::now());
    }
    if (mode.exchange(1) == 0) {
      std::ignore = m.Nak(500ms);  // checked by the redelivery's timing
    } else {
      std::ignore = m.Ack();  // checked by the consumer's pending count
    }
  });
  ASSERT_TRUE(sub) << sub.error().Message();
  ASSERT_TRUE((*sub)->Created());
  EXPECT_EQ((*sub)->Info().config.ack_wait, Duration(30s));

  ASSERT_FALSE((*sub)->SetInterest(false));
  ASSERT_FALSE(conn_->Flush(bg_));
  PublishCmd("cmd.int.1", "one");
  EXPECT_TRUE(HoldsFor(
      [&] {
        std::lock_guard lk(mu);
        return got.empty();
      },
      300ms));
  auto info = js_->GetConsumerInfo(bg_, "CMD", "intq");
  ASSERT_TRUE(info) << info.error().Message();  // not deleted
  ASSERT_FALSE((*sub)->SetInterest(true));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lk(mu);
    return got.size() >= 2;
  }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(got[0].first, "one");
    EXPECT_EQ(got[1].first, "one");
    EXPECT_GE(got[1].second - got[0].second, 400ms);
  }
  ASSERT_TRUE(WaitFor([&] {
    auto i = js_->GetConsumerInfo(bg_, "CMD", "intq");
    return i && i->num_ack_pending == 0 && i->num_pending == 0;
  }));
}

TEST_F(JetStreamTest, ProgressKeepsAMessageFromItsAckWait) {
  ConsumerConfig cfg;
  cfg.durable_name = "slow";
  cfg.deliver_subject = conn_->NewInbox();
  cfg.deliver_group = "slow";
  cfg.filter_subject = "cmd.slow.>";
  cfg.ack_wait = 1s;
  ASSERT_TRUE(js_->AddConsumer(bg_, "CMD", cfg));
  std::atomic<int> deliveries{0};
  auto sub = js_->QueueSubscribe("cmd.slow.>", "slow", [&](JSMessage& m) {
    if (deliveries.fetch_add(1) > 0) return;  // a redelivery: counted only
    for (int i = 0; i < 8; ++i) {
      std::this_thread::sleep_for(300ms);
      std::ignore = m.InProgress();  // a lost one shows as a redelivery
    }
    std::ignore = m.Ack();  // see above
  });
  ASSERT_TRUE(sub);
  PublishCmd("cmd.slow.1", "x");
  ASSERT_TRUE(WaitFor([&] { return deliveries.load() >= 1; }));
  EXPECT_TRUE(HoldsFor([&] { return deliveries.load() == 1; }, 3s));
}

TEST_F(JetStreamTest, PublishWithAnEndedContextFailsAtOnceAndStoresNothing) {
  {
    auto [ctx, cancel] = WithCancel(bg_);
    cancel();
    auto r = js_->Publish(ctx, "resp.x", "{}");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(Canceled()));
  }
  {
    auto [ctx, cancel] = WithTimeout(bg_, 1ms);
    ASSERT_TRUE(WaitFor([&, ctx = ctx] { return ctx.Done(); }));
    auto r = js_->Publish(ctx, "resp.x", "{}");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(DeadlineExceeded()));
  }
  {
    // The context ending during the retries ends the publication: the pause
    // between tries is 20 s, so returning well before shows it was cut short.
    JetStreamOptions jo;
    jo.publish_retry_wait = 20s;
    auto js = JetStream::New(conn_, jo);
    ASSERT_TRUE(js) << js.error().Message();
    auto [ctx, cancel] = WithTimeout(bg_, 100ms);
    auto start = std::chrono::steady_clock::now();
    auto r = (*js)->Publish(ctx, "nobody.captures.this", "{}");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(DeadlineExceeded())) << r.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
  ASSERT_FALSE(conn_->Flush(bg_));
  auto info = js_->GetStreamInfo(bg_, "RESP");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->messages, 0u);
}

TEST_F(JetStreamTest, StreamAndConsumerManagement) {
  // Adding again updates.
  auto up = js_->AddOrUpdateStream(bg_, {"CMD", {"cmd.>", "more.>"}, "file"});
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(up->config.subjects, (std::vector<std::string>{"cmd.>", "more.>"}));
  auto names = js_->StreamNamesBySubject(bg_, "more.x");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"CMD"});
  ASSERT_FALSE(js_->DeleteStream(bg_, "RESP"));
  auto gone = js_->GetStreamInfo(bg_, "RESP");
  ASSERT_FALSE(gone);
  EXPECT_EQ(ErrCodeOf(gone.error()), kErrCodeStreamNotFound);
  // Names that would change the API subject are refused before sending.
  EXPECT_FALSE(js_->GetStreamInfo(bg_, "a.b"));
  EXPECT_FALSE(js_->GetConsumerInfo(bg_, "CMD", "*"));
  EXPECT_TRUE(js_->DeleteConsumer(bg_, "CMD", "x y"));
}

TEST_F(JetStreamTest, SubscriptionKeepsWorkingAcrossAServerRestart) {
  Deliveries got;
  auto sub = js_->QueueSubscribe("cmd.restart.>", "restart", got.Callback());
  ASSERT_TRUE(sub) << sub.error().Message();
  PublishCmd("cmd.restart.1", "before");
  ASSERT_TRUE(WaitFor([&] { return got.size() == 1; }));
  srv_.Stop();
  ASSERT_TRUE(WaitFor([&] { return conn_->State() == ConnState::kReconnecting; }));
  ASSERT_FALSE(srv_.Restart());
  ASSERT_TRUE(WaitFor([&] { return conn_->IsConnected(); }));
  // JetStream may need a moment to be back after the restart.
  Result<PubAck> a = MakeError("unset");
  ASSERT_TRUE(WaitFor([&] {
    a = js_->Publish(bg_, "cmd.restart.2", "after");
    return a.ok();
  }));
  ASSERT_TRUE(WaitFor([&] { return got.size() >= 2; }));
  EXPECT_EQ(got.Data().back(), "after");
}

TEST_F(JetStreamTest, CallbackCanPublishThroughJetStreamThenAck) {
  // The command-handling shape: answer through JetStream from the delivery
  // thread, then acknowledge.
  std::atomic<int> answered{0};
  auto sub = js_->QueueSubscribe("cmd.svc.>", "handlers", [&](JSMessage& m) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    auto a = js_->Publish(ctx, "resp." + m.Subject().substr(8), "answer:" + m.Data());
    if (a) ++answered;
    std::ignore = m.Ack();  // a lost ack shows as a redelivery
  });
  ASSERT_TRUE(sub) << sub.error().Message();
  for (int i = 0; i < 10; ++i) PublishCmd("cmd.svc.i" + std::to_string(i), std::to_string(i));
  ASSERT_TRUE(WaitFor([&] { return answered.load() == 10; }));
  auto info = js_->GetStreamInfo(bg_, "RESP");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->messages, 10u);
  ASSERT_TRUE(WaitFor([&] {
    auto c = js_->GetConsumerInfo(bg_, "CMD", "handlers");
    return c && c->num_ack_pending == 0 && c->num_pending == 0;
  }));
}

TEST(JetStreamDisabledTest, RequestsReportJetStreamNotEnabled) {
  NATSServer::Options so;
  so.jetstream = false;
  NATSServer srv(so);
  ASSERT_FALSE(srv.Start());
  auto c = Connection::Connect(srv.URL());
  ASSERT_TRUE(c);
  auto js = JetStream::New(*c);
  ASSERT_TRUE(js);
  auto sub = (*js)->QueueSubscribe("cmd.>", "g", [](JSMessage&) {});
  ASSERT_FALSE(sub);
  EXPECT_TRUE(sub.error().Is(JetStreamNotEnabled())) << sub.error().Message();
  EXPECT_TRUE(sub.error().Is(NoResponders()));
}

}  // namespace
}  // namespace brannow::nats

namespace brannow::nats {
namespace {

TEST(JetStreamReconnectTest, APublicationCutOffByAConnectionLossIsSentAgainOnceReconnected) {
  NATSServer srv;
  ASSERT_FALSE(srv.Start());
  ConnectOptions o;
  o.reconnect_wait = 50ms;
  o.reconnect_jitter = 10ms;
  o.ping_interval = 100ms;
  o.connect_timeout = 300ms;
  o.max_reconnect_attempts = 1000;
  auto c = Connection::Connect(srv.URL(), o);
  ASSERT_TRUE(c) << c.error().Message();
  auto js = *JetStream::New(*c);
  ASSERT_TRUE(js->AddOrUpdateStream(Context::Background(), {"RESP", {"resp.>"}, "memory"}));

  // The server freezes with the publication in its socket: the client finds
  // the connection dead, and the publication goes out again on the next one
  // instead of waiting for its deadline.
  srv.Pause();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
  Result<PubAck> ack = MakeError("not run");
  const auto start = std::chrono::steady_clock::now();
  std::thread t([&, ctx = ctx] { ack = js->Publish(ctx, "resp.x", "answer"); });
  ASSERT_TRUE(WaitFor([&] { return (*c)->State() == ConnState::kReconnecting; }));
  srv.Resume();
  t.join();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(ack.ok()) << ack.error().Message();
  EXPECT_EQ(ack->stream, "RESP");
  EXPECT_LT(took, 10s);
  EXPECT_GE((*c)->Reconnects(), 1u);
  // Stored once, or twice when the frozen server still read the first copy.
  auto info = js->GetStreamInfo(Context::Background(), "RESP");
  ASSERT_TRUE(info.ok());
  EXPECT_GE(info->messages, 1u);
  EXPECT_LE(info->messages, 2u);

  // A connection closed for good is not waited for.
  (*c)->Close();
  auto closed = js->Publish(ctx, "resp.y", "late");
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(closed.error().Is(ConnectionClosed())) << closed.error().Message();
}

}  // namespace
}  // namespace brannow::nats

namespace brannow::nats {
namespace {

using namespace std::chrono_literals;
using testing::FakeNATSServer;

// A fake server whose INFO allows 64 MiB messages, so that its answers are
// limited by the client's own bound alone.
constexpr const char* kBigInfo =
    R"({"server_id":"fake","max_payload":67108864,"headers":true,"proto":1})";

// How large a log line the capture holds at most.
size_t LongestLine(const testing::LogCapture& logs) {
  size_t most = 0;
  for (const auto& l : logs.Lines()) most = std::max(most, l.size());
  return most;
}

TEST(JetStreamHostileServerTest, HugeAnswersAreRefusedAndTheConnectionGoesOn) {
  FakeNATSServer srv(kBigInfo);
  const std::string hugeDescription(10 * 1000 * 1000, 'd');
  std::string names = R"({"streams":[)";
  while (names.size() < 33 * 1000 * 1000) names += R"("S0123456789",)";
  names += R"("S"]})";
  const std::string hugeAck =
      R"({"stream":"RESP","seq":1,"x":")" + std::string(60 * 1000 * 1000, 'a') + R"("})";
  srv.Answer("$JS.API.STREAM.NAMES", [&](const FakeNATSServer::Pub&) { return names; });
  srv.Answer("$JS.API.CONSUMER.INFO", [&](const FakeNATSServer::Pub&) {
    return R"({"error":{"code":500,"err_code":10000,"description":")" + hugeDescription + R"("}})";
  });
  srv.Answer("$JS.API.STREAM.INFO", [&](const FakeNATSServer::Pub&) {
    // Under the bound, but a long text with control bytes.
    return R"({"error":{"code":500,"err_code":10000,"description":"bad\u001b[31m)" +
           std::string(900 * 1000, 'e') + R"("}})";
  });
  srv.Answer("resp.", [&](const FakeNATSServer::Pub&) { return hugeAck; });
  testing::LogCapture logs;
  ConnectOptions o;
  o.logger = logs.Log();
  auto c = Connection::Connect(srv.URL(), o);
  ASSERT_TRUE(c) << c.error().Message();
  JetStreamOptions jo;
  jo.publish_no_responder_retries = 0;
  auto js = *JetStream::New(*c, jo);
  const Context bg = Context::Background();

  auto n = js->StreamNamesBySubject(bg, "cmd.>");
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ReplyTooLarge())) << n.error().Message();
  auto* big = n.error().As<ReplyTooLargeError>();
  ASSERT_NE(big, nullptr);
  EXPECT_GT(big->size(), 33u * 1000 * 1000);
  EXPECT_EQ(big->Limit(), 1024u * 1024);

  auto ci = js->GetConsumerInfo(bg, "S", "g");
  ASSERT_FALSE(ci);
  EXPECT_TRUE(ci.error().Is(ReplyTooLarge())) << ci.error().Message();

  auto si = js->GetStreamInfo(bg, "S");
  ASSERT_FALSE(si);
  auto* api = si.error().As<JSAPIError>();
  ASSERT_NE(api, nullptr) << si.error().Message();
  EXPECT_LE(api->Description().size(), 1024u);
  EXPECT_EQ(api->Description().rfind("bad", 0), 0u);
  EXPECT_EQ(api->Description().find('\x1b'), std::string::npos);
  EXPECT_NE(api->Description().find("[cut: "), std::string::npos);

  auto ack = js->Publish(bg, "resp.i", "{}");
  ASSERT_FALSE(ack);
  EXPECT_TRUE(ack.error().Is(ReplyTooLarge())) << ack.error().Message();

  // The session was never dropped, and answers of a normal size still come.
  srv.Answer("$JS.API.STREAM.NAMES",
             [](const FakeNATSServer::Pub&) { return std::string(R"({"streams":["S"]})"); });
  auto again = js->StreamNamesBySubject(bg, "cmd.>");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, std::vector<std::string>{"S"});
  EXPECT_EQ((*c)->Reconnects(), 0u);
  EXPECT_EQ(srv.Connections(), 1);
  EXPECT_LE(LongestLine(logs), 2048u) << logs.All().substr(0, 4096);
}

TEST(JetStreamHostileServerTest, AConsumerWhoseDeliverySubjectIsNotLiteralIsRefused) {
  for (std::string deliver : {">", "a.*", "_INBOX.x.>", "a..b", "_INBOX.x.", ""}) {
    SCOPED_TRACE(deliver);
    FakeNATSServer srv;
    srv.Answer("$JS.API.STREAM.NAMES",
               [](const FakeNATSServer::Pub&) { return std::string(R"({"streams":["S"]})"); });
    srv.Answer("$JS.API.CONSUMER.INFO.S.g", [&](const FakeNATSServer::Pub&) {
      return R"({"stream_name":"S","name":"g","config":{"durable_name":"g","deliver_subject":")" +
             deliver + R"(","deliver_group":"g","filter_subject":"cmd.>"}})";
    });
    auto c = Connection::Connect(srv.URL());
    ASSERT_TRUE(c) << c.error().Message();
    auto js = *JetStream::New(*c);
    auto sub = js->QueueSubscribe("cmd.>", "g", [](JSMessage&) {});
    ASSERT_FALSE(sub);
    const std::string want = deliver.empty() ? "not a push consumer" : "is not a literal subject";
    EXPECT_NE(sub.error().Message().find(want), std::string::npos) << sub.error().Message();
    ASSERT_FALSE((*c)->Flush(Context::Background()));
    for (const auto& [sid, subject] : srv.Subs()) {
      EXPECT_EQ(subject.rfind("_INBOX.", 0), 0u) << subject;  // the request inbox only
      EXPECT_NE(subject, deliver);
    }
  }
}

// "HMSG <subject> <sid> [reply] <hdr> <total>" with a header block and no payload.
std::string StatusMsg(const std::string& subject, uint64_t sid, const std::string& block,
                      const std::string& reply = "") {
  std::string m = "HMSG " + subject + " " + std::to_string(sid) + " ";
  if (!reply.empty()) m += reply + " ";
  m += std::to_string(block.size()) + " " + std::to_string(block.size()) + "\r\n" + block + "\r\n";
  return m;
}

TEST(JetStreamHostileServerTest, StatusMessagesAreTakenOutAndFlowControlIsAnswered) {
  // Status messages as the server sends them on the delivery subject (no
  // real server sends flow control at will): flow control requests are
  // answered on their $JS.FC subject, and only there; heartbeats and other
  // statuses never reach the callback.
  FakeNATSServer srv;
  const std::string deliver = "_INBOX.deliver";
  srv.Answer("$JS.API.STREAM.NAMES",
             [](const FakeNATSServer::Pub&) { return std::string(R"({"streams":["S"]})"); });
  srv.Answer("$JS.API.CONSUMER.INFO.S.g", [&](const FakeNATSServer::Pub&) {
    return R"({"stream_name":"S","name":"g","config":{"durable_name":"g","deliver_subject":")" +
           deliver + R"(","deliver_group":"g","filter_subject":"cmd.>"}})";
  });
  testing::LogCapture logs;
  ConnectOptions o;
  o.logger = logs.Log();
  auto c = Connection::Connect(srv.URL(), o);
  ASSERT_TRUE(c) << c.error().Message();
  auto js = *JetStream::New(*c);
  std::mutex mu;
  std::vector<std::string> got;
  auto sub = js->QueueSubscribe("cmd.>", "g", [&](JSMessage& m) {
    std::lock_guard lk(mu);
    got.push_back(m.Data());
  });
  ASSERT_TRUE(sub) << sub.error().Message();
  ASSERT_FALSE((*c)->Flush(Context::Background()));
  const uint64_t sid = srv.SidFor(deliver);
  ASSERT_NE(sid, 0u);
  std::string burst;
  burst += StatusMsg(deliver, sid, "NATS/1.0 100 FlowControl Request\r\n\r\n", "$JS.FC.S.g.a1");
  burst += StatusMsg(deliver, sid, "NATS/1.0 100 FlowControl Request\r\n\r\n", "elsewhere.x");
  burst += StatusMsg(deliver, sid,
                     "NATS/1.0 100 Idle Heartbeat\r\nNats-Last-Consumer: 0\r\n"
                     "Nats-Consumer-Stalled: $JS.FC.S.g.b2\r\n\r\n");
  burst += StatusMsg(deliver, sid, "NATS/1.0 100 Idle Heartbeat\r\n\r\n");
  burst += StatusMsg(deliver, sid, "NATS/1.0 409 Consumer Deleted\r\n\r\n");
  burst += StatusMsg(deliver, sid, "NATS/1.0 409 Consumer Deleted\r\n\r\n");
  burst += FakeNATSServer::Msg(deliver, sid, "command", "$JS.ACK.S.g.1.1.1.1700000000000000000.0");
  ASSERT_TRUE(srv.Send(burst));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lk(mu);
    return !got.empty();
  }));
  ASSERT_FALSE((*c)->Flush(Context::Background()));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(got, std::vector<std::string>{"command"});
  }
  std::vector<std::string> answered;
  for (const auto& s : srv.PubSubjects()) {
    if (s.rfind("$JS.API.", 0) != 0) answered.push_back(s);
  }
  EXPECT_EQ(answered, (std::vector<std::string>{"$JS.FC.S.g.a1", "$JS.FC.S.g.b2"}));
  auto status = logs.With("nats: status message from the consumer");
  ASSERT_EQ(status.size(), 1u) << logs.All();
  EXPECT_EQ(status[0].at("status").as_int64(), 409);
  EXPECT_EQ(status[0].at("description").as_string(), "Consumer Deleted");
  EXPECT_TRUE(logs.With("nats: dropped a message that is no delivery of the consumer").empty());
}

}  // namespace
}  // namespace brannow::nats

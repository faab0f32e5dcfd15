// The command consumer's handling of one message, over mocks of its NATS
// boundary: when the answer goes out, when the message is acknowledged, the
// deadlines, the answers made in the handler's place, and Close.
#include "service/consumer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json/parse.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/metrics.h"
#include "testing/log_capture.h"
#include "testing/wait.h"
namespace brannow::service {
namespace {

using namespace std::chrono_literals;
using ::testing::_;
using ::testing::ByMove;
using ::testing::InSequence;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::StrictMock;

class MockMessage : public CommandMessage {
 public:
  explicit MockMessage(std::string payload) {
    data_ = std::move(payload);
    ON_CALL(*this, Metadata()).WillByDefault(Return(Result<MessageMetadata>(Stored(7))));
  }
  static MessageMetadata Stored(uint64_t seq) {
    MessageMetadata md;
    md.stream = "COMMANDS";
    md.stream_seq = seq;
    return md;
  }
  const std::string& Subject() const override { return subject_; }
  const Headers& HeaderFields() const override { return headers_; }
  const std::string& Data() const override { return data_; }
  MOCK_METHOD(Error, Ack, (), (override));
  MOCK_METHOD(Error, Nak, (Duration), (override));
  MOCK_METHOD(Error, InProgress, (), (override));
  MOCK_METHOD(Result<MessageMetadata>, Metadata, (), (const, override));

 private:
  std::string subject_ = "wf.cmd.service.brannow.run";
  std::string data_;
  Headers headers_;
};

class MockSource : public CommandSource {
 public:
  MockSource() { ON_CALL(*this, IsConnected()).WillByDefault(Return(true)); }
  MOCK_METHOD(Result<std::unique_ptr<CommandSubscription>>, QueueSubscribe,
              (std::string_view, std::string_view, Deliver, DeliveryFacts*), (override));
  MOCK_METHOD(Error, Flush, (const Context&), (override));
  MOCK_METHOD(bool, IsConnected, (), (const, override));
  MOCK_METHOD(uint64_t, Reconnects, (), (const, override));
  MOCK_METHOD(void, Close, (), (override));
};

class MockSubscription : public CommandSubscription {
 public:
  MOCK_METHOD(Error, Unsubscribe, (), (override));
  MOCK_METHOD(Error, SetInterest, (bool), (override));
  MOCK_METHOD(Result<ConsumerState>, Poll, (const Context&), (override));
  MOCK_METHOD(Error, Reattach, (const Context&), (override));
};

// One publication as the consumer made it.
struct Published {
  std::string subject;
  std::string payload;
  std::optional<Headers> headers;
  std::optional<SteadyClock::time_point> deadline;
  Error ctxErr;  // the context's state at the call
  SteadyClock::time_point at;
};

class MockPublisher : public ResponsePublisher {
 public:
  MockPublisher() { ON_CALL(*this, Limits()).WillByDefault(Return(ResponseLimits{})); }
  MOCK_METHOD(PublishResult, Publish,
              (const Context&, std::string_view, std::string_view, const Headers*), (override));
  MOCK_METHOD(ResponseLimits, Limits, (), (override));
  // Records every call and answers with result, or with the context's error
  // (outcome unknown) when it has ended, as a JetStream publication does.
  void RecordAndAnswer(PublishResult result = {}) {
    ON_CALL(*this, Publish)
        .WillByDefault([this, result](const Context& ctx, std::string_view subject,
                                      std::string_view payload, const Headers* h) {
          std::lock_guard lk(mu);
          calls.push_back({std::string(subject), std::string(payload),
                           h ? std::optional<Headers>(*h) : std::nullopt, ctx.Deadline(), ctx.Err(),
                           SteadyClock::now()});
          return ctx.Err() ? PublishResult{PublishOutcome::kUnknown, ctx.Err()} : result;
        });
  }
  std::vector<Published> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }

  std::mutex mu;
  std::vector<Published> calls;
};

// A handler whose behaviour each test chooses; records the deadline it got.
class FnHandler : public CommandHandler {
 public:
  using Fn = std::function<HandlerResult(const Context&, const WorkflowCommand&)>;
  explicit FnHandler(Fn fn) : fn_(std::move(fn)) {}
  HandlerResult HandleCommand(const Context& ctx, const WorkflowCommand& cmd) override {
    calls++;
    deadline = ctx.Deadline();
    return fn_(ctx, cmd);
  }
  std::atomic<int> calls{0};
  std::optional<SteadyClock::time_point> deadline;

 private:
  Fn fn_;
};

// A text field of a JSON object; empty when left out.
std::string Text(const boost::json::object& v, const char* key) {
  return v.contains(key) ? std::string(v.at(key).as_string()) : std::string();
}

using brannow::testing::LogCapture;

// The "error" fields of the lines whose message is message.
std::vector<std::string> Errors(const LogCapture& logs, const std::string& message) {
  std::vector<std::string> out;
  for (const auto& l : logs.With(message)) out.push_back(Text(l, "error"));
  return out;
}

const char* const kCommand =
    R"({"command_id":"c-1","instance_id":"inst-1","token_id":"t-1","node_id":"n-1",)"
    R"("operation":"create-sa"})";

ServiceResponse Answer(const WorkflowCommand& cmd, std::string status, std::string code = "") {
  ServiceResponse r;
  r.CommandID = cmd.CommandID;
  r.InstanceID = cmd.InstanceID;
  r.Status = std::move(status);
  r.ErrorCode = std::move(code);
  if (r.Status == "success") r.OutputVariables = json::Object{{"sa_name", "x"}};
  return r;
}

// Waits until either context ends, at most 10 s.
void WaitAny(const Context& a, const Context& b) {
  for (int i = 0; i < 2000 && !a.Done() && !b.Done(); ++i) std::this_thread::sleep_for(5ms);
}

class ConsumerUnitTest : public ::testing::Test {
 protected:
  void SetUp() override { publisher_->RecordAndAnswer(); }

  std::unique_ptr<Consumer> Make(FnHandler::Fn fn, ConsumerOptions opts = {}) {
    handler_ = std::make_shared<FnHandler>(std::move(fn));
    return std::make_unique<Consumer>(source_, publisher_, "wf.cmd.service.brannow.>", "workers",
                                      handler_, logs_.Log(), std::move(opts));
  }

  std::shared_ptr<NiceMock<MockSource>> source_ = std::make_shared<NiceMock<MockSource>>();
  std::shared_ptr<NiceMock<MockPublisher>> publisher_ = std::make_shared<NiceMock<MockPublisher>>();
  std::shared_ptr<FnHandler> handler_;
  LogCapture logs_;
};

TEST_F(ConsumerUnitTest, AcknowledgesOnceAndOnlyAfterTheAnswerWasPublished) {
  auto c = Make([](const Context&, const WorkflowCommand& cmd) {
    return HandlerResult{Answer(cmd, "success"), {}};
  });
  NiceMock<MockMessage> msg(kCommand);
  {
    InSequence order;
    EXPECT_CALL(*publisher_, Publish(_, "wf.resp.inst-1", _, _));
    EXPECT_CALL(msg, Ack()).Times(1);
  }
  c->handleMessage(msg);

  auto calls = publisher_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  auto v = boost::json::parse(calls[0].payload).as_object();
  EXPECT_EQ(v.at("command_id"), "c-1");
  EXPECT_EQ(v.at("status"), "success");
  EXPECT_EQ(v.at("output_variables").at("sa_name"), "x");
  // The stored command's identity, so that the stream keeps one answer to it.
  ASSERT_TRUE(calls[0].headers.has_value());
  EXPECT_EQ(calls[0].headers->Keys(), std::vector<std::string>{"Nats-Msg-Id"});
  EXPECT_EQ(calls[0].headers->Get("Nats-Msg-Id"), "COMMANDS.7");
  // With the stream's creation time known, the ID tells a re-created
  // stream's message 7 from the old one's.
  ::testing::Mock::VerifyAndClearExpectations(publisher_.get());
  c->SetDeliveryFacts({30s, -1, "2026-12-30T15:38:50.123456789Z"});
  NiceMock<MockMessage> again(kCommand);
  EXPECT_CALL(again, Ack()).Times(1);
  c->handleMessage(again);
  calls = publisher_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].headers->Get("Nats-Msg-Id"), "COMMANDS.20261230153850123456789.7");
  EXPECT_TRUE(Errors(logs_, "Failed to send response").empty());
}

TEST_F(ConsumerUnitTest, WithoutDeliveryFactsTheAnswerCarriesNoHeaders) {
  auto c = Make([](const Context&, const WorkflowCommand& cmd) {
    return HandlerResult{Answer(cmd, "success"), {}};
  });
  NiceMock<MockMessage> msg(kCommand);
  EXPECT_CALL(msg, Metadata())
      .WillRepeatedly(Return(Result<MessageMetadata>(MakeError("not js"))));
  EXPECT_CALL(msg, Ack()).Times(1);
  c->handleMessage(msg);
  auto calls = publisher_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].headers.has_value());
}

// What the consumer publishes for each way a handler can end.
TEST_F(ConsumerUnitTest, AnswersForEachHandlerOutcome) {
  struct Case {
    const char* name;
    std::string payload;
    FnHandler::Fn handler;
    bool calls;           // whether the handler is reached
    const char* subject;  // null: nothing published
    const char* status;
    const char* code;
    const char* message;
    bool outputs;  // the answer has output variables
  };
  const std::string noInstance = R"({"command_id":"c-1","operation":"create-sa"})";
  const Case cases[] = {
      {"response", kCommand,
       [](const Context&, const WorkflowCommand& c) {
         return HandlerResult{Answer(c, "success"), {}};
       },
       true, "wf.resp.inst-1", "success", "", "", true},
      {"response and error", kCommand,
       [](const Context&, const WorkflowCommand& c) {
         return HandlerResult{Answer(c, "success"), MakeError("backend <down>")};
       },
       true, "wf.resp.inst-1", "error", "handler_error", "backend <down>", false},
      {"error alone", kCommand,
       [](const Context&, const WorkflowCommand&) {
         return HandlerResult{std::nullopt, MakeError("no way")};
       },
       true, "wf.resp.inst-1", "error", "handler_error", "no way", false},
      {"throws std::exception", kCommand,
       [](const Context&, const WorkflowCommand&) -> HandlerResult {
         throw std::runtime_error("bad state");
       },
       true, "wf.resp.inst-1", "error", "handler_error", "handler failed: bad state", false},
      {"throws something else", kCommand,
       [](const Context&, const WorkflowCommand&) -> HandlerResult { throw 7; }, true,
       "wf.resp.inst-1", "error", "handler_error", "handler failed: unknown exception", false},
      {"neither response nor error", kCommand,
       [](const Context&, const WorkflowCommand&) { return HandlerResult{}; }, true, nullptr,
       nullptr, nullptr, nullptr, false},
      {"no instance id", noInstance,
       [](const Context&, const WorkflowCommand& c) {
         return HandlerResult{Answer(c, "error", "invalid_input"), {}};
       },
       true, "wf.resp.", "error", "invalid_input", "", false},
      {"payload not JSON", "not json",
       [](const Context&, const WorkflowCommand&) { return HandlerResult{}; }, false, nullptr,
       nullptr, nullptr, nullptr, false},
      {"empty payload", "", [](const Context&, const WorkflowCommand&) { return HandlerResult{}; },
       false, nullptr, nullptr, nullptr, nullptr, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto pub = std::make_shared<NiceMock<MockPublisher>>();
    pub->RecordAndAnswer();
    auto handler = std::make_shared<FnHandler>(tc.handler);
    LogCapture logs;
    Consumer c(source_, pub, "wf.cmd.>", "q", handler, logs.Log());
    NiceMock<MockMessage> msg(tc.payload);
    EXPECT_CALL(msg, Ack()).Times(1);
    const Timestamp before = Timestamp::Now();
    c.handleMessage(msg);

    EXPECT_EQ(handler->calls.load(), tc.calls ? 1 : 0);
    EXPECT_EQ(Errors(logs, "Bad command payload").size(), tc.calls ? 0u : 1u);
    auto calls = pub->Calls();
    if (tc.subject == nullptr) {
      EXPECT_TRUE(calls.empty());
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].subject, tc.subject);
    auto v = boost::json::parse(calls[0].payload).as_object();
    EXPECT_EQ(v.at("status"), tc.status);
    EXPECT_EQ(Text(v, "error_code"), tc.code);
    EXPECT_EQ(Text(v, "error_message"), tc.message);
    EXPECT_EQ(v.contains("output_variables"), tc.outputs);
    if (std::string(tc.code) == "handler_error") {
      // The consumer's own answer: the command's four identifiers, its time.
      const std::string ids =
          R"({"command_id":"c-1","instance_id":"inst-1","token_id":"t-1","node_id":"n-1",)";
      EXPECT_EQ(calls[0].payload.substr(0, ids.size()), ids);
      auto at = ParseRFC3339(v.at("processed_at").as_string());
      ASSERT_TRUE(at.ok());
      EXPECT_GE(at->Unix(), before.Unix());
    }
  }
}

// What follows a publication that did not end in a stored answer, by its
// outcome: refused answers are acknowledged; without a connection nothing
// is answered (the acknowledgement would arrive, the answer never); an
// unconfirmed one goes back with a growing delay while the response stream
// would still drop a repeat, and is acknowledged as abandoned past that.
TEST_F(ConsumerUnitTest, WhatFollowsAFailedPublication) {
  const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  const int64_t minute = 60'000'000'000;
  struct Case {
    const char* name;
    PublishOutcome outcome;
    int64_t storedNs;    // the command's time in its stream; 0: unknown
    uint64_t delivered;  // its delivery count
    int64_t maxDeliver;
    bool acked;
    std::optional<Duration> nak;
    bool abandoned;
  };
  const Case cases[] = {
      {"refused", PublishOutcome::kRefused, nowNs, 1, -1, true, std::nullopt, false},
      {"connection lost", PublishOutcome::kConnectionLost, nowNs, 1, -1, false, std::nullopt,
       false},
      {"unconfirmed, young", PublishOutcome::kUnknown, nowNs, 1, -1, false, 1s, false},
      {"unconfirmed, third delivery", PublishOutcome::kUnknown, nowNs, 3, -1, false, 4s, false},
      {"unconfirmed, near the window's end", PublishOutcome::kUnknown, nowNs - minute - minute / 2,
       1, -1, true, std::nullopt, true},
      {"unconfirmed, age unknown", PublishOutcome::kUnknown, 0, 1, -1, true, std::nullopt, true},
      {"unconfirmed, last delivery", PublishOutcome::kUnknown, nowNs, 5, 5, true, std::nullopt,
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto pub = std::make_shared<NiceMock<MockPublisher>>();
    pub->RecordAndAnswer({tc.outcome, MakeError("nats: it went wrong")});
    LogCapture logs;
    Consumer c(source_, pub, "wf.cmd.>", "q",
               std::make_shared<FnHandler>([](const Context&, const WorkflowCommand& cmd) {
                 return HandlerResult{Answer(cmd, "success"), {}};
               }),
               logs.Log());
    c.SetDeliveryFacts({30s, tc.maxDeliver, ""});
    NiceMock<MockMessage> msg(kCommand);
    MessageMetadata md = MockMessage::Stored(7);
    md.timestamp_ns = tc.storedNs;
    md.num_delivered = tc.delivered;
    ON_CALL(msg, Metadata()).WillByDefault(Return(Result<MessageMetadata>(md)));
    EXPECT_CALL(msg, Ack()).Times(tc.acked ? 1 : 0);
    if (tc.nak) {
      EXPECT_CALL(msg, Nak(*tc.nak)).Times(1);
    } else {
      EXPECT_CALL(msg, Nak(_)).Times(0);
    }
    c.handleMessage(msg);
    EXPECT_EQ(pub->Calls().size(), 1u);
    EXPECT_EQ(Errors(logs, "Failed to send response"),
              std::vector<std::string>{"failed to publish response: nats: it went wrong"});
    auto abandoned = logs.With("Response abandoned: no publication was acknowledged");
    ASSERT_EQ(abandoned.size(), tc.abandoned ? 1u : 0u);
    if (tc.abandoned) {
      EXPECT_EQ(Text(abandoned[0], "command_id"), "c-1");
    }
  }
}

// An answer that does not fit the server's max_payload or the response
// stream's max_msg_size, measured with its headers, or that the stream
// refuses as too large, is replaced by "response_too_large" naming both
// limits.
TEST_F(ConsumerUnitTest, AnAnswerThatDoesNotFitIsReplacedByResponseTooLarge) {
  const std::string big(5000, 'x');
  struct Case {
    const char* name;
    ResponseLimits limits;
    bool serverRefuses;  // the first publication answers "too large"
    const char* needle;  // in the error message
  };
  const Case cases[] = {
      {"over max_payload",
       {4096, -1, 2min},
       false,
       "server max_payload 4096, stream max_msg_size none"},
      {"over the stream's max_msg_size",
       {1 << 20, 3000, 2min},
       false,
       "server max_payload 1048576, stream max_msg_size 3000"},
      {"refused by the stream", {1 << 20, -1, 2min}, true, "message size exceeds maximum"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto pub = std::make_shared<NiceMock<MockPublisher>>();
    pub->RecordAndAnswer();
    ON_CALL(*pub, Limits()).WillByDefault(Return(tc.limits));
    if (tc.serverRefuses) {
      EXPECT_CALL(*pub, Publish)
          .WillOnce([&](const Context&, std::string_view s, std::string_view p, const Headers*) {
            std::lock_guard lk(pub->mu);
            pub->calls.push_back({std::string(s), std::string(p), std::nullopt, {}, {}, {}});
            return PublishResult{PublishOutcome::kTooLarge,
                                 MakeError("nats: API error: code=400 err_code=10054 "
                                           "description=message size exceeds maximum allowed")};
          })
          .WillRepeatedly(
              [&](const Context&, std::string_view s, std::string_view p, const Headers*) {
                std::lock_guard lk(pub->mu);
                pub->calls.push_back({std::string(s), std::string(p), std::nullopt, {}, {}, {}});
                return PublishResult{};
              });
    }
    LogCapture logs;
    Consumer c(source_, pub, "wf.cmd.>", "q",
               std::make_shared<FnHandler>([&](const Context&, const WorkflowCommand& cmd) {
                 ServiceResponse r = Answer(cmd, "success");
                 r.OutputVariables = json::Object{{"token", big}};
                 return HandlerResult{r, {}};
               }),
               logs.Log());
    NiceMock<MockMessage> msg(kCommand);
    EXPECT_CALL(msg, Ack()).Times(1);
    c.handleMessage(msg);
    auto calls = pub->Calls();
    ASSERT_FALSE(calls.empty());
    auto v = boost::json::parse(calls.back().payload).as_object();
    EXPECT_EQ(v.at("status"), "error");
    EXPECT_EQ(Text(v, "error_code"), "response_too_large");
    EXPECT_EQ(Text(v, "command_id"), "c-1");
    EXPECT_FALSE(v.contains("output_variables"));
    EXPECT_NE(Text(v, "error_message").find(tc.needle), std::string::npos)
        << Text(v, "error_message");
    EXPECT_LT(calls.back().payload.size(), 2000u);
  }
}

// The handler's deadline is the command's less the publication's reserve,
// which is at most a tenth of the command's time; the answer is published
// under the command's own deadline.
TEST_F(ConsumerUnitTest, TheHandlersDeadlineLeavesTheReserveForThePublication) {
  struct Case {
    Duration timeout;
    Duration reserve;
    Duration gap;  // between the handler's and the publication's deadline
  };
  const Case cases[] = {
      {30s, 1s, 1s},     // the defaults
      {1s, 5s, 100ms},   // capped at a tenth
      {1s, 20ms, 20ms},  // below the cap
      {1s, Duration(0), Duration(0)},
      {1s, -1s, Duration(0)},  // never after the command's deadline
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.timeout.count()) + "/" + std::to_string(tc.reserve.count()));
    auto pub = std::make_shared<NiceMock<MockPublisher>>();
    pub->RecordAndAnswer();
    ConsumerOptions opts;
    opts.command_timeout = tc.timeout;
    opts.publish_reserve = tc.reserve;
    auto handler = std::make_shared<FnHandler>([](const Context&, const WorkflowCommand& cmd) {
      return HandlerResult{Answer(cmd, "success"), {}};
    });
    Consumer c(source_, pub, "wf.cmd.>", "q", handler, logs_.Log(), opts);
    NiceMock<MockMessage> msg(kCommand);
    EXPECT_CALL(msg, Ack()).Times(1);
    const auto before = SteadyClock::now();
    c.handleMessage(msg);
    const auto after = SteadyClock::now();

    auto calls = pub->Calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_TRUE(calls[0].deadline && handler->deadline);
    EXPECT_GE(*calls[0].deadline, before + tc.timeout);
    EXPECT_LE(*calls[0].deadline, after + tc.timeout);
    EXPECT_EQ(*calls[0].deadline - *handler->deadline, tc.gap);
  }
}

TEST_F(ConsumerUnitTest, AHandlerThatUsesItsWholeTimeIsStillAnsweredInTime) {
  ConsumerOptions opts;
  opts.command_timeout = 400ms;
  opts.publish_reserve = 40ms;
  Error handlerEnd;
  auto c = Make(
      [&](const Context& ctx, const WorkflowCommand& cmd) {
        ctx.Wait();  // gives up only when its time is over, then answers
        handlerEnd = ctx.Err();
        return HandlerResult{Answer(cmd, "error", ops::codes::kTimeout), {}};
      },
      opts);
  NiceMock<MockMessage> msg(kCommand);
  EXPECT_CALL(msg, Ack()).Times(1);
  c->handleMessage(msg);

  EXPECT_TRUE(handlerEnd.Is(DeadlineExceeded())) << handlerEnd.Message();
  auto calls = publisher_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].ctxErr) << calls[0].ctxErr.Message();
  EXPECT_LT(calls[0].at, *calls[0].deadline);
  EXPECT_EQ(Text(boost::json::parse(calls[0].payload).as_object(), "error_code"), "timeout");
  EXPECT_TRUE(Errors(logs_, "Failed to send response").empty());
}

// Its age unknown to a mock message, the unconfirmed answer is abandoned.
TEST_F(ConsumerUnitTest, AHandlerThatOverrunsTheDeadlineIsNotAnsweredButAcknowledged) {
  ConsumerOptions opts;
  opts.command_timeout = 100ms;
  auto c = Make(
      [](const Context&, const WorkflowCommand& cmd) {
        std::this_thread::sleep_for(150ms);  // ignores its context
        return HandlerResult{Answer(cmd, "success"), {}};
      },
      opts);
  NiceMock<MockMessage> msg(kCommand);
  EXPECT_CALL(msg, Ack()).Times(1);
  c->handleMessage(msg);
  // Handed the command's ended context, the publication fails at once.
  auto calls = publisher_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].ctxErr.Is(DeadlineExceeded()));
  EXPECT_EQ(Errors(logs_, "Failed to send response"),
            std::vector<std::string>{"failed to publish response: context deadline exceeded"});
}

TEST_F(ConsumerUnitTest, CloseCancelsTheCommandInHandlingAndSendsNothing) {
  std::atomic<bool> entered{false};
  Error ended;
  auto c = Make([&](const Context& ctx, const WorkflowCommand& cmd) {
    entered = true;
    ctx.WaitFor(20s);
    ended = ctx.Err();
    return HandlerResult{Answer(cmd, "error", ops::codes::kCancelled), {}};
  });
  NiceMock<MockMessage> msg(kCommand);
  EXPECT_CALL(msg, Ack()).Times(0);
  EXPECT_CALL(msg, Nak(Duration::zero())).Times(1);  // handed back to run elsewhere at once
  EXPECT_CALL(*publisher_, Publish).Times(0);
  EXPECT_CALL(*source_, Close()).Times(1);

  std::thread delivery([&] { c->handleMessage(msg); });
  while (!entered.load()) std::this_thread::sleep_for(1ms);
  const auto t0 = SteadyClock::now();
  EXPECT_FALSE(c->Close());
  delivery.join();
  EXPECT_LT(SteadyClock::now() - t0, 5s);  // the handler's 20 s were cut short
  EXPECT_TRUE(ended.Is(Canceled())) << ended.Message();
  EXPECT_FALSE(c->IsConnected());

  // A message delivered after Close is not started, but handed back.
  NiceMock<MockMessage> late(kCommand);
  EXPECT_CALL(late, Ack()).Times(0);
  EXPECT_CALL(late, Nak(Duration::zero())).Times(1);
  c->handleMessage(late);
  EXPECT_EQ(handler_->calls.load(), 1);
  EXPECT_FALSE(c->Close());  // once only
}

TEST_F(ConsumerUnitTest, StartSubscribesDeliversAndUnsubscribesWhenItsContextEnds) {
  CommandSource::Deliver deliver;
  auto sub = std::make_unique<StrictMock<MockSubscription>>();
  EXPECT_CALL(*sub, Unsubscribe()).WillOnce(Return(Error()));
  EXPECT_CALL(*source_, QueueSubscribe("wf.cmd.service.brannow.>", "workers", _, _))
      .WillOnce([&](std::string_view, std::string_view, CommandSource::Deliver d, DeliveryFacts*) {
        deliver = std::move(d);
        return Result<std::unique_ptr<CommandSubscription>>(std::move(sub));
      });
  auto c = Make([](const Context&, const WorkflowCommand& cmd) {
    return HandlerResult{Answer(cmd, "success"), {}};
  });
  auto run = WithCancel(Context::Background());
  // Start returns once subscribed; the consumer runs on behind it.
  Error result = c->Start(run.ctx);
  EXPECT_FALSE(result) << result.Message();
  ASSERT_TRUE(c->Ready().IsComplete());

  auto msg = std::make_unique<NiceMock<MockMessage>>(kCommand);
  EXPECT_CALL(*msg, Ack()).Times(1);
  deliver(std::move(msg));  // handled on a consumer's worker
  EXPECT_TRUE(brannow::testing::WaitFor([&] { return publisher_->Calls().size() == 1; }, 10s));

  run.cancel();
  EXPECT_TRUE(brannow::testing::WaitFor([&] { return !c->IsSubscribed(); }, 10s));
  c.reset();  // the unsubscription was asked for before the consumer went
}

TEST_F(ConsumerUnitTest, AFailedSubscriptionIsReportedAndReadinessStaysIncomplete) {
  EXPECT_CALL(*source_, QueueSubscribe)
      .WillOnce(Return(ByMove(
          Result<std::unique_ptr<CommandSubscription>>(MakeError("nats: invalid durable name")))));
  ConsumerOptions opts;
  opts.watch.subscribe_attempts = 1;
  auto c = Make([](const Context&, const WorkflowCommand&) { return HandlerResult{}; }, opts);
  Error err = c->Start(Context::Background());
  EXPECT_EQ(err.Message(),
            "failed to subscribe wf.cmd.service.brannow.>: nats: invalid durable name");
  EXPECT_FALSE(c->Ready().IsComplete());
  EXPECT_FALSE(c->IsSubscribed());
}

TEST_F(ConsumerUnitTest, AFailedSubscriptionIsTriedAgainWithBackOffUntilItSucceeds) {
  std::vector<SteadyClock::time_point> tries;
  EXPECT_CALL(*source_, QueueSubscribe)
      .Times(4)
      .WillRepeatedly(
          [&](std::string_view, std::string_view, CommandSource::Deliver, DeliveryFacts*) {
            tries.push_back(SteadyClock::now());
            if (tries.size() < 4) {
              return Result<std::unique_ptr<CommandSubscription>>(
                  MakeError("nats: no stream matches subject"));
            }
            return Result<std::unique_ptr<CommandSubscription>>(
                std::make_unique<NiceMock<MockSubscription>>());
          });
  ConsumerOptions opts;
  opts.watch.retry_first = 20ms;
  opts.watch.retry_max = 60ms;
  auto c = Make([](const Context&, const WorkflowCommand&) { return HandlerResult{}; }, opts);
  auto run = WithCancel(Context::Background());
  Error result = c->Start(run.ctx);  // the first failure is retried behind Start
  EXPECT_FALSE(result) << result.Message();
  ASSERT_TRUE(c->Ready().WaitFor(10s));
  EXPECT_TRUE(c->IsSubscribed());
  run.cancel();
  EXPECT_TRUE(brannow::testing::WaitFor([&] { return !c->IsSubscribed(); }, 10s));
  ASSERT_EQ(tries.size(), 4u);
  // 20 ms, 40 ms, then the 60 ms ceiling.
  EXPECT_GE(tries[1] - tries[0], 20ms);
  EXPECT_GE(tries[2] - tries[1], 40ms);
  EXPECT_GE(tries[3] - tries[2], 60ms);
  // The first failure is logged at once; the rest within the minute are
  // counted into the next line.
  auto warned = logs_.With("NATS subscription failed, retrying");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(Text(warned[0], "level"), "warn");
  EXPECT_EQ(Text(warned[0], "error"),
            "failed to subscribe wf.cmd.service.brannow.>: nats: no stream matches subject");
  EXPECT_EQ(logs_.With("Subscribed to NATS").size(), 1u);
}

// What the watch makes of a poll of a member that hears nothing: it
// re-attaches a deaf or deleted consumer, and leaves alone one that has no
// commands for it, no room to deliver them, or a member paused on purpose.
TEST_F(ConsumerUnitTest, TheWatchReattachesOnlyADeafOrDeletedConsumer) {
  struct Case {
    const char* name;
    ConsumerState state;
    bool paused;
    bool reattach;
  };
  auto state = [](uint64_t pending, uint64_t ackPending, int64_t maxAckPending) {
    ConsumerState s;
    s.num_pending = pending;
    s.num_ack_pending = ackPending;
    s.max_ack_pending = maxAckPending;
    return s;
  };
  ConsumerState gone;
  gone.gone = true;
  ConsumerState moved;
  moved.moved = true;
  const Case cases[] = {
      {"commands waiting, room to deliver", state(5, 0, 1000), false, true},
      {"commands waiting, no limit on acknowledgements", state(5, 3, -1), false, true},
      {"nothing waiting", state(0, 0, 1000), false, false},
      {"every acknowledgement slot taken", state(5, 1000, 1000), false, false},
      {"paused on purpose", state(5, 0, 1000), true, false},
      {"consumer gone", gone, false, true},
      {"consumer delivers elsewhere", moved, false, true},
      {"consumer gone while paused", gone, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = std::make_shared<NiceMock<MockSource>>();
    std::atomic<int> polls{0}, reattaches{0};
    EXPECT_CALL(*source, QueueSubscribe).WillOnce([&](auto, auto, auto, auto) {
      auto sub = std::make_unique<NiceMock<MockSubscription>>();
      ON_CALL(*sub, Poll).WillByDefault([&, st = c.state](const Context&) {
        ++polls;
        return Result<ConsumerState>(st);
      });
      ON_CALL(*sub, Reattach).WillByDefault([&](const Context&) {
        ++reattaches;
        return Error();
      });
      return Result<std::unique_ptr<CommandSubscription>>(std::move(sub));
    });
    ConsumerOptions opts;
    opts.watch.poll_interval = 50ms;
    opts.watch.deaf_after = 200ms;
    handler_ = std::make_shared<FnHandler>(
        [](const Context&, const WorkflowCommand&) { return HandlerResult{}; });
    auto consumer = std::make_unique<Consumer>(source, publisher_, "wf.cmd.service.brannow.>",
                                               "workers", handler_, logs_.Log(), opts);
    consumer->SetInterestPaused(c.paused);
    auto run = WithCancel(Context::Background());
    std::thread t([&] { EXPECT_FALSE(consumer->Start(run.ctx)); });
    ASSERT_TRUE(consumer->Ready().WaitFor(5s));
    const auto started = SteadyClock::now();
    if (c.reattach) {
      EXPECT_TRUE(testing::WaitFor([&] { return reattaches.load() >= 1; }, 10s));
      // A stalled member counts as deaf only after its whole silence.
      if (!c.state.gone && !c.state.moved) {
        EXPECT_GE(SteadyClock::now() - started, 200ms);
      }
    } else {
      EXPECT_TRUE(testing::HoldsFor([&] { return reattaches.load() == 0; }, 1500ms));
      if (c.paused) {
        EXPECT_EQ(polls.load(), 0);
      }
    }
    run.cancel();
    t.join();
  }
}

// What happened, in order, across the consumer's threads.
class Events {
 public:
  void Add(std::string e) {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> Get() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  // Position of e, or -1.
  int Index(const std::string& e) const {
    std::lock_guard lk(mu_);
    for (size_t i = 0; i < events_.size(); ++i) {
      if (events_[i] == e) return static_cast<int>(i);
    }
    return -1;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    events_.clear();
  }
  int Count(const std::string& e) const {
    std::lock_guard lk(mu_);
    return static_cast<int>(std::count(events_.begin(), events_.end(), e));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

std::string CommandJSON(const std::string& id, const std::string& instance,
                        const std::string& op = "create-sa") {
  return R"({"command_id":")" + id + R"(","instance_id":")" + instance + R"(","operation":")" + op +
         R"("})";
}

// The consumer fed through its subscription, as the server would deliver:
// each message reports its Ack and Nak into events.
class SlotsTest : public ConsumerUnitTest {
 protected:
  std::unique_ptr<Consumer> StartWith(FnHandler::Fn fn, ConsumerOptions opts) {
    EXPECT_CALL(*source_, QueueSubscribe)
        .WillOnce(
            [this](std::string_view, std::string_view, CommandSource::Deliver d, DeliveryFacts*) {
              deliver_ = std::move(d);
              auto sub = std::make_unique<NiceMock<MockSubscription>>();
              ON_CALL(*sub, SetInterest).WillByDefault([this](bool on) {
                events_.Add(on ? "interest on" : "interest off");
                return Error();
              });
              return Result<std::unique_ptr<CommandSubscription>>(std::move(sub));
            });
    auto c = Make(std::move(fn), std::move(opts));
    EXPECT_FALSE(c->Start(Context::Background()));
    return c;
  }
  void Deliver(const std::string& id, const std::string& instance,
               const std::string& op = "create-sa") {
    auto m = std::make_unique<NiceMock<MockMessage>>(CommandJSON(id, instance, op));
    ON_CALL(*m, Ack()).WillByDefault([this, id] {
      events_.Add("ack " + id);
      return Error();
    });
    ON_CALL(*m, Nak(_)).WillByDefault([this, id](Duration d) {
      events_.Add("nak " + id + (d > Duration::zero() ? " later" : ""));
      return Error();
    });
    deliver_(std::move(m));
  }
  bool AllAnswered(const std::vector<std::string>& ids) {
    return brannow::testing::WaitFor(
        [&] {
          for (const auto& id : ids) {
            if (events_.Count("ack " + id) + events_.Count("nak " + id) +
                    events_.Count("nak " + id + " later") ==
                0) {
              return false;
            }
          }
          return true;
        },
        10s);
  }

  CommandSource::Deliver deliver_;
  Events events_;
};

// Commands of one instance run one after another, in order of delivery, each
// only once the one before it is acknowledged; with one slot everything runs
// in order of delivery.
TEST_F(SlotsTest, CommandsOfOneInstanceKeepTheirOrderUnderConcurrency) {
  struct Case {
    const char* name;
    int slots;
    std::vector<std::pair<std::string, std::string>> deliveries;  // command id, instance
  };
  const Case cases[] = {
      {"one instance, four slots", 4, {{"a1", "a"}, {"a2", "a"}, {"a3", "a"}, {"a4", "a"}}},
      {"two instances interleaved",
       4,
       {{"a1", "a"}, {"b1", "b"}, {"a2", "a"}, {"b2", "b"}, {"a3", "a"}, {"b3", "b"}}},
      {"a line of one instance among singles",
       3,
       {{"a1", "a"}, {"a2", "a"}, {"b1", "b"}, {"a3", "a"}, {"c1", "c"}, {"d1", "d"}}},
      {"more instances than slots",
       2,
       {{"a1", "a"}, {"b1", "b"}, {"c1", "c"}, {"a2", "a"}, {"c2", "c"}, {"b2", "b"}}},
      {"one slot", 1, {{"a1", "a"}, {"b1", "b"}, {"a2", "a"}, {"c1", "c"}, {"b2", "b"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    events_.Clear();
    std::mutex mu;
    std::map<std::string, int> running;  // by instance
    std::atomic<bool> overlapped{false};
    ConsumerOptions opts;
    opts.max_in_flight = tc.slots;
    auto c = StartWith(
        [&](const Context&, const WorkflowCommand& cmd) {
          {
            std::lock_guard lk(mu);
            if (running[cmd.InstanceID]++ > 0) overlapped = true;
          }
          events_.Add("start " + cmd.CommandID);
          std::this_thread::sleep_for(3ms);  // room for the others to interleave
          {
            std::lock_guard lk(mu);
            --running[cmd.InstanceID];
          }
          return HandlerResult{Answer(cmd, "success"), {}};
        },
        opts);
    std::vector<std::string> ids;
    for (const auto& [id, inst] : tc.deliveries) {
      Deliver(id, inst);
      ids.push_back(id);
    }
    ASSERT_TRUE(AllAnswered(ids));
    EXPECT_FALSE(overlapped.load());
    std::map<std::string, std::string> previous;  // instance -> its last command id
    for (const auto& [id, inst] : tc.deliveries) {
      EXPECT_EQ(events_.Count("ack " + id), 1) << id;
      if (auto p = previous.find(inst); p != previous.end()) {
        EXPECT_LT(events_.Index("ack " + p->second), events_.Index("start " + id))
            << p->second << " before " << id;
      }
      previous[inst] = id;
    }
    if (tc.slots == 1) {
      for (size_t i = 1; i < ids.size(); ++i) {
        EXPECT_LT(events_.Index("ack " + ids[i - 1]), events_.Index("start " + ids[i]));
      }
    }
    c.reset();
  }
}

// Never more handlers at once than slots, whatever waits; the slots show in
// the gauges while they are taken.
TEST_F(SlotsTest, NoMoreCommandsRunAtOnceThanSlots) {
  auto slotWaits = [] {
    const std::string text = ServiceMetrics().WriteText();
    const std::string key = "\nbrannow_command_slot_wait_seconds_count ";
    const size_t at = text.find(key);
    return at == std::string::npos ? -1 : std::stol(text.substr(at + key.size()));
  };
  const long waitsBefore = slotWaits();
  ASSERT_GE(waitsBefore, 0);
  std::atomic<int> running{0}, most{0};
  auto release = WithCancel(Context::Background());
  ConsumerOptions opts;
  opts.max_in_flight = 3;
  opts.hand_back_after = 1h;  // the waiting ones stay here
  auto c = StartWith(
      [&](const Context&, const WorkflowCommand& cmd) {
        const int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        release.ctx.WaitFor(10s);
        --running;
        return HandlerResult{Answer(cmd, "success"), {}};
      },
      opts);
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    ids.push_back("c" + std::to_string(i));
    Deliver(ids.back(), "i" + std::to_string(i));
  }
  ASSERT_TRUE(brannow::testing::WaitFor([&] { return running.load() == 3; }, 10s));
  EXPECT_TRUE(brannow::testing::HoldsFor(
      [&] { return running.load() == 3 && handler_->calls.load() == 3; }, 300ms));
  const std::string text = ServiceMetrics().WriteText();
  EXPECT_NE(text.find("\nbrannow_commands_in_flight 3\n"), std::string::npos);
  EXPECT_NE(text.find("\nbrannow_max_in_flight 3\n"), std::string::npos);
  release.cancel();
  ASSERT_TRUE(AllAnswered(ids));
  EXPECT_EQ(most.load(), 3);
  EXPECT_EQ(handler_->calls.load(), 8);
  EXPECT_EQ(slotWaits() - waitsBefore, 8);  // one wait observed per command handled
  for (const auto& id : ids) EXPECT_EQ(events_.Count("ack " + id), 1) << id;
  c.reset();
  EXPECT_NE(ServiceMetrics().WriteText().find("\nbrannow_commands_in_flight 0\n"),
            std::string::npos);
}

// A long wait-sa-secret holds its own slot only: with two slots a
// health_check behind it is answered at once; with one it waits, as it
// always did.
TEST_F(SlotsTest, ALongCommandDelaysOthersOnlyWithOneSlot) {
  for (int slots : {2, 1}) {
    SCOPED_TRACE(slots);
    events_.Clear();
    auto release = WithCancel(Context::Background());
    ConsumerOptions opts;
    opts.max_in_flight = slots;
    opts.hand_back_after = 1h;
    auto c = StartWith(
        [&](const Context& ctx, const WorkflowCommand& cmd) {
          if (cmd.Operation == "wait-sa-secret") {
            // Stands for a secret that takes 29 s to be filled.
            WaitAny(ctx, release.ctx);
          }
          events_.Add("done " + cmd.CommandID);
          return HandlerResult{Answer(cmd, "success"), {}};
        },
        opts);
    Deliver("wait", "a", "wait-sa-secret");
    Deliver("health", "b", "health_check");
    if (slots > 1) {
      EXPECT_TRUE(AllAnswered({"health"}));
      EXPECT_EQ(events_.Index("done wait"), -1);
    } else {
      EXPECT_TRUE(
          brannow::testing::HoldsFor([&] { return events_.Index("done health") < 0; }, 300ms));
    }
    release.cancel();
    EXPECT_TRUE(AllAnswered({"wait", "health"}));
    c.reset();
  }
}

// Close with every slot in handling: commands that finish within the grace
// are acknowledged as usual; those that do not are cancelled and handed
// back; what waits for a slot goes back at once.
TEST_F(SlotsTest, CloseWithEverySlotInHandling) {
  struct Case {
    const char* name;
    bool finishInGrace;
  };
  for (const Case& tc : {Case{"finishing within the grace", true}, Case{"past the grace", false}}) {
    SCOPED_TRACE(tc.name);
    events_.Clear();
    auto release = WithCancel(Context::Background());
    std::atomic<int> running{0};
    ConsumerOptions opts;
    opts.max_in_flight = 3;
    opts.hand_back_after = 1h;
    opts.shutdown_grace = tc.finishInGrace ? 10s : 100ms;
    auto c = StartWith(
        [&](const Context& ctx, const WorkflowCommand& cmd) {
          ++running;
          WaitAny(ctx, release.ctx);
          return HandlerResult{Answer(cmd, ctx.Done() ? "error" : "success"), {}};
        },
        opts);
    for (const char* id : {"a", "b", "c", "d", "e"}) Deliver(id, id);
    ASSERT_TRUE(brannow::testing::WaitFor([&] { return running.load() == 3; }, 10s));
    std::thread closer([&] { EXPECT_FALSE(c->Close()); });
    ASSERT_TRUE(brannow::testing::WaitFor([&] { return !c->IsConnected(); }, 10s));
    if (tc.finishInGrace) release.cancel();
    closer.join();
    // The two without a slot never ran and went back at once.
    EXPECT_EQ(events_.Count("nak d"), 1);
    EXPECT_EQ(events_.Count("nak e"), 1);
    EXPECT_EQ(handler_->calls.load(), 3);
    for (const char* id : {"a", "b", "c"}) {
      EXPECT_EQ(events_.Count(std::string("ack ") + id), tc.finishInGrace ? 1 : 0) << id;
      EXPECT_EQ(events_.Count(std::string("nak ") + id), tc.finishInGrace ? 0 : 1) << id;
    }
    release.cancel();
    c.reset();
  }
}

// When every slot has been busy too long, the waiting commands go back to
// the server with a pause and the interest stops; a freed slot takes it up
// again. One free slot is no reason to hand back.
TEST_F(SlotsTest, WaitingCommandsAreHandedBackOnlyWhenEverySlotIsStuck) {
  auto releaseA = WithCancel(Context::Background());
  auto releaseB = WithCancel(Context::Background());
  ConsumerOptions opts;
  opts.max_in_flight = 2;
  opts.hand_back_after = 100ms;
  opts.hand_back_delay = 1s;
  auto c = StartWith(
      [&](const Context& ctx, const WorkflowCommand& cmd) {
        WaitAny(ctx, cmd.CommandID == "a" ? releaseA.ctx : releaseB.ctx);
        return HandlerResult{Answer(cmd, "success"), {}};
      },
      opts);
  Deliver("a", "a");
  EXPECT_TRUE(brannow::testing::HoldsFor([&] { return events_.Index("interest off") < 0; }, 400ms));
  Deliver("b", "b");
  Deliver("w", "w");  // waits for a slot
  ASSERT_TRUE(brannow::testing::WaitFor([&] { return events_.Count("nak w later") == 1; }, 10s));
  EXPECT_EQ(events_.Count("interest off"), 1);
  releaseA.cancel();
  ASSERT_TRUE(AllAnswered({"a"}));
  EXPECT_TRUE(brannow::testing::WaitFor([&] { return events_.Count("interest on") == 1; }, 10s));
  releaseB.cancel();
  EXPECT_TRUE(AllAnswered({"b"}));
  c.reset();
}

// A command that waited for a slot nearly its whole ack wait is dropped
// without running, answered neither way: the server gives it to another
// member, and running it here too would run it twice.
TEST_F(SlotsTest, ACommandThatWaitedPastItsAckWaitIsDroppedUnrun) {
  auto release = WithCancel(Context::Background());
  ConsumerOptions opts;
  opts.hand_back_after = 1h;
  opts.stale_margin = 100ms;
  auto c = StartWith(
      [&](const Context& ctx, const WorkflowCommand& cmd) {
        if (cmd.CommandID == "long") WaitAny(ctx, release.ctx);
        return HandlerResult{Answer(cmd, "success"), {}};
      },
      opts);
  DeliveryFacts facts;
  facts.ack_wait = 300ms;
  c->SetDeliveryFacts(facts);
  Deliver("long", "a");
  Deliver("behind", "b");
  std::this_thread::sleep_for(400ms);  // past its ack wait less the margin
  release.cancel();
  ASSERT_TRUE(AllAnswered({"long"}));
  ASSERT_TRUE(brannow::testing::WaitFor(
      [&] { return !logs_.With("Dropped a command that waited past its ack wait").empty(); }, 10s));
  const auto line = logs_.With("Dropped a command that waited past its ack wait")[0];
  EXPECT_EQ(Text(line, "command_id"), "behind");
  EXPECT_EQ(handler_->calls.load(), 1);
  EXPECT_EQ(events_.Count("ack behind") + events_.Count("nak behind"), 0);
  c.reset();
}

}  // namespace
}  // namespace brannow::service

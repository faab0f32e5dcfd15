// The NATS connection against a real nats-server and against raw sockets that
// misbehave on purpose: connect, publish, subscribe, requests, reconnects,
// pings, protocol errors, close. Long because the cases share the server and
// raw-socket fixtures at the top; the parser's own cases are in parser_test.
#include "nats/connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "core/event_loop.h"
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

// Collects messages from a subscription callback.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Message> msgs;

  std::function<void(Message)> Callback() {
    return [this](Message m) {
      std::lock_guard lk(mu);
      msgs.push_back(std::move(m));
      cv.notify_all();
    };
  }
  bool WaitFor(size_t n, std::chrono::milliseconds d = 5s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return msgs.size() >= n; });
  }
  size_t size() {
    std::lock_guard lk(mu);
    return msgs.size();
  }
  size_t count(std::string_view data) {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (const auto& m : msgs) n += m.data == data;
    return n;
  }
};

ConnectOptions FastOptions() {
  ConnectOptions o;
  o.reconnect_wait = 50ms;
  o.reconnect_jitter = 10ms;
  o.max_reconnect_attempts = 200;
  return o;
}

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(srv_.Start());
    auto c = Connection::Connect(srv_.URL(), FastOptions());
    ASSERT_TRUE(c) << c.error().Message();
    conn_ = *c;
  }
  NATSServer srv_;
  std::shared_ptr<Connection> conn_;
};

TEST_F(ConnectionTest, PublishSubscribeKeepsBytesAndHeadersExact) {
  int64_t max = conn_->MaxPayload();
  ASSERT_GT(max, 1000);
  Headers hdr;
  hdr.Add("traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  hdr.Add("Traceparent", "capital");
  hdr.Add("multi", "one");
  hdr.Add("multi", "two");
  std::string hdrBlockSizeHint = "NATS/1.0\r\n";

  struct Case {
    std::string name;
    std::string data;
    bool with_headers;
  };
  std::string binary("a\0b\r\nMSG x 1 3\r\n\xff", 17);
  std::vector<Case> cases = {
      {"empty", "", false},
      {"empty with headers", "", true},
      {"text", "hello world", false},
      {"binary with protocol text", binary, true},
      {"exactly max_payload", std::string(static_cast<size_t>(max), 'x'), false},
      {"large with headers", std::string(static_cast<size_t>(max) - 512, 'y'), true},
  };
  Inbox in;
  auto sub = conn_->Subscribe("bytes.>", "", in.Callback());
  ASSERT_TRUE(sub) << sub.error().Message();
  ASSERT_FALSE(conn_->Flush(Context::Background()));
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    ASSERT_FALSE(conn_->Publish("bytes." + std::to_string(i), c.data,
                                c.with_headers ? &hdr : nullptr, "reply.to"))
        << c.name;
  }
  ASSERT_TRUE(in.WaitFor(cases.size()));
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& m = in.msgs[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m.subject, "bytes." + std::to_string(i));
    EXPECT_EQ(m.reply, "reply.to");
    EXPECT_EQ(m.data, c.data);
    EXPECT_EQ(m.has_headers, c.with_headers);
    EXPECT_EQ(m.status, 0);
    if (c.with_headers) {
      EXPECT_EQ(m.headers, hdr);
      EXPECT_EQ(m.headers.Get("traceparent"), hdr.Get("traceparent"));
      EXPECT_EQ(m.headers.Get("Traceparent"), "capital");
      EXPECT_EQ(m.headers.Get("TRACEPARENT"), "");
      ASSERT_NE(m.headers.Values("multi"), nullptr);
      EXPECT_EQ(*m.headers.Values("multi"), (std::vector<std::string>{"one", "two"}));
    } else {
      EXPECT_TRUE(m.headers.empty());
    }
  }
}

TEST_F(ConnectionTest, PayloadOverMaxPayloadIsRefusedClearly) {
  int64_t max = conn_->MaxPayload();
  Error err = conn_->Publish("too.big", std::string(static_cast<size_t>(max) + 1, 'z'));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(MaxPayloadExceeded()));
  auto* typed = err.As<MaxPayloadError>();
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->size(), static_cast<size_t>(max) + 1);
  EXPECT_EQ(typed->MaxPayload(), max);
  // Headers count toward the limit too.
  Headers h;
  h.Add("k", "v");
  EXPECT_TRUE(conn_->Publish("too.big", std::string(static_cast<size_t>(max), 'z'), &h)
                  .Is(MaxPayloadExceeded()));
  // The connection is still fine afterwards.
  EXPECT_FALSE(conn_->Flush(Context::Background()));
  EXPECT_TRUE(conn_->IsConnected());
}

TEST_F(ConnectionTest, InvalidSubjectsAndHeadersAreRefusedBeforeSending) {
  EXPECT_TRUE(conn_->Publish("", "x").Is(InvalidSubject()));
  EXPECT_TRUE(conn_->Publish("a b", "x").Is(InvalidSubject()));
  EXPECT_TRUE(conn_->Publish("a\r\nPUB b 1", "x").Is(InvalidSubject()));
  EXPECT_TRUE(conn_->Publish("ok", "x", nullptr, "bad reply").Is(InvalidSubject()));
  EXPECT_FALSE(conn_->Subscribe("a\tb", "", [](Message) {}));
  EXPECT_FALSE(conn_->Subscribe("ok", "bad queue", [](Message) {}));
  Headers badValue;
  badValue.Add("k", "v\r\nInjected: yes");
  EXPECT_TRUE(conn_->Publish("ok", "x", &badValue));
  Headers badName;
  badName.Add("a:b", "v");
  EXPECT_TRUE(conn_->Publish("ok", "x", &badName));
  // An empty last token is the server's business: it accepts it.
  EXPECT_FALSE(conn_->Publish("wf.resp.", "x"));
  EXPECT_FALSE(conn_->Flush(Context::Background()));
  EXPECT_TRUE(conn_->IsConnected());
}

TEST_F(ConnectionTest, QueueGroupSplitsWorkAndPlainSubscriberSeesAll) {
  Inbox a, b, all;
  auto sa = conn_->Subscribe("work", "workers", a.Callback());
  auto sb = conn_->Subscribe("work", "workers", b.Callback());
  auto sall = conn_->Subscribe("work", "", all.Callback());
  ASSERT_TRUE(sa && sb && sall);
  ASSERT_FALSE(conn_->Flush(Context::Background()));
  constexpr int kN = 200;
  for (int i = 0; i < kN; ++i) ASSERT_FALSE(conn_->Publish("work", std::to_string(i)));
  ASSERT_TRUE(all.WaitFor(kN));
  ASSERT_TRUE(WaitFor([&] { return a.size() + b.size() >= kN; }));
  EXPECT_GT(a.size(), 0u);
  EXPECT_GT(b.size(), 0u);
  // Markers until each member has had one: a member delivers in order, so by
  // then it has delivered everything the server sent it before.
  ASSERT_TRUE(WaitFor([&] {
    if (conn_->Publish("work", "end") || conn_->Flush(Context::Background())) return false;
    return a.count("end") > 0 && b.count("end") > 0;
  }));
  // Each message once in the group.
  EXPECT_EQ(a.size() + b.size() - a.count("end") - b.count("end"), static_cast<size_t>(kN));
}

TEST_F(ConnectionTest, CallbacksRunOneAtATimeInOrderAndASlowOneBlocksNobodyElse) {
  std::atomic<int> inside{0}, maxInside{0};
  std::mutex mu;
  std::vector<int> order;
  std::atomic<bool> release{false};
  auto slow = conn_->Subscribe("slow", "", [&](Message m) {
    int now = ++inside;
    maxInside = std::max(maxInside.load(), now);
    if (m.data == "0") {
      WaitFor([&] { return release.load(); });
    }
    {
      std::lock_guard lk(mu);
      order.push_back(std::stoi(m.data));
    }
    --inside;
  });
  Inbox fast;
  auto fsub = conn_->Subscribe("fast", "", fast.Callback());
  ASSERT_TRUE(slow && fsub);
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(conn_->Publish("slow", std::to_string(i)));
  ASSERT_FALSE(conn_->Publish("fast", "x"));
  // While the slow callback is stuck, other subscriptions and PING/PONG go on.
  EXPECT_TRUE(fast.WaitFor(1));
  EXPECT_FALSE(conn_->Flush(Context::Background()));
  release = true;
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lk(mu);
    return order.size() == 50;
  }));
  EXPECT_EQ(maxInside.load(), 1);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST_F(ConnectionTest, CallbackThreadIsNotTheCallersThread) {
  std::thread::id cbThread;
  Inbox in;
  auto sub = conn_->Subscribe("tid", "", [&](Message m) {
    cbThread = std::this_thread::get_id();
    in.Callback()(std::move(m));
  });
  ASSERT_TRUE(sub);
  ASSERT_FALSE(conn_->Publish("tid", "x"));
  ASSERT_TRUE(in.WaitFor(1));
  EXPECT_NE(cbThread, std::this_thread::get_id());
}

TEST_F(ConnectionTest, UnsubscribeStopsDeliveryAlsoFromInsideTheCallback) {
  std::atomic<int> got{0};
  std::shared_ptr<Subscription> sub;
  std::mutex mu;
  auto r = conn_->Subscribe("once", "", [&](Message) {
    ++got;
    std::lock_guard lk(mu);
    std::ignore = sub->Unsubscribe();  // from its own thread: must not deadlock
  });
  ASSERT_TRUE(r);
  {
    std::lock_guard lk(mu);
    sub = *r;
  }
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(conn_->Publish("once", "x"));
  ASSERT_FALSE(conn_->Flush(Context::Background()));
  ASSERT_TRUE(WaitFor([&] { return got.load() >= 1; }));
  // The other 19 are queued already: a second call would follow at once.
  EXPECT_TRUE(HoldsFor([&] { return got.load() == 1; }, 100ms)) << got.load();

  Inbox in;
  auto s2 = conn_->Subscribe("gone", "", in.Callback());
  ASSERT_TRUE(s2);
  ASSERT_FALSE((*s2)->Unsubscribe());
  ASSERT_FALSE(conn_->Publish("gone", "x"));
  ASSERT_FALSE(conn_->Flush(Context::Background()));
  EXPECT_TRUE(HoldsFor([&] { return in.size() == 0; }, 50ms));
}

TEST_F(ConnectionTest, RequestReply) {
  auto responder = conn_->Subscribe("echo", "", [this](Message m) {
    Headers h;
    h.Add("seen", m.subject);
    std::ignore = conn_->Publish(m.reply, "re:" + m.data, &h);  // the request's result is asserted
  });
  ASSERT_TRUE(responder);
  ASSERT_FALSE(conn_->Flush(Context::Background()));
  // Several requests at once over the one shared inbox each get their own answer.
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string body = std::to_string(t) + "-" + std::to_string(i);
        auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
        auto r = conn_->Request(ctx, "echo", body);
        if (r && r->data == "re:" + body && r->headers.Get("seen") == "echo") ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 100);
}

TEST_F(ConnectionTest, InboxNamesFollowTheRandomSourceAndDifferBetweenConnections) {
  auto seeded = [](uint64_t seed) {
    ConnectOptions o = FastOptions();
    o.random = [g = std::mt19937_64(seed)]() mutable { return g(); };
    return o;
  };
  auto a = Connection::Connect(srv_.URL(), seeded(7));
  auto b = Connection::Connect(srv_.URL(), seeded(7));
  auto unseeded = Connection::Connect(srv_.URL(), FastOptions());
  ASSERT_TRUE(a && b && unseeded);
  for (int i = 0; i < 3; ++i) {
    const std::string name = (*a)->NewInbox();
    EXPECT_EQ((*b)->NewInbox(), name);
    ASSERT_EQ(name.size(), 29u) << name;
    EXPECT_EQ(name.substr(0, 7), "_INBOX.");
    for (char c : name.substr(7)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
    // Without a source every connection draws its own names.
    EXPECT_NE((*unseeded)->NewInbox(), conn_->NewInbox());
  }
}

// A deployment gives the service an inbox space of its own: every inbox the
// connection makes, request replies included, lies under the prefix.
TEST_F(ConnectionTest, InboxesLieUnderTheConfiguredPrefix) {
  ConnectOptions o = FastOptions();
  o.inbox_prefix = "_INBOX_brannow";
  auto own = Connection::Connect(srv_.URL(), o);
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ((*own)->NewInbox().rfind("_INBOX_brannow.", 0), 0u);
  std::string replyTo;
  auto responder = conn_->Subscribe("echo", "", [&, c = conn_](Message m) {
    replyTo = m.reply;
    std::ignore = c->Publish(m.reply, "re:" + m.data);  // the request's result is asserted
  });
  ASSERT_TRUE(responder);
  ASSERT_FALSE(conn_->Flush(Context::Background()));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  auto r = (*own)->Request(ctx, "echo", "x");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->data, "re:x");
  EXPECT_EQ(replyTo.rfind("_INBOX_brannow.", 0), 0u) << replyTo;

  for (const char* bad : {"", "a..b", ".a", "a.", "a.*", ">", "a.>.b", "a b", "a\tb"}) {
    ConnectOptions b = FastOptions();
    b.inbox_prefix = bad;
    auto c = Connection::Connect(srv_.URL(), b);
    ASSERT_FALSE(c) << bad;
    EXPECT_EQ(c.error().Message().rfind("nats: invalid inbox prefix", 0), 0u)
        << c.error().Message();
  }
}

TEST_F(ConnectionTest, RequestErrors) {
  // Nobody listens: the server's 503 status becomes NoResponders().
  auto r = conn_->Request(Context::Background(), "nobody.home", "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(NoResponders())) << r.error().Message();

  // A listener that never answers: the deadline ends the wait.
  Inbox heard;
  auto mute = conn_->Subscribe("mute", "", heard.Callback());
  ASSERT_TRUE(mute);
  ASSERT_FALSE(conn_->Flush(Context::Background()));
  auto start = std::chrono::steady_clock::now();
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 150ms);
    auto r2 = conn_->Request(ctx, "mute", "x");
    ASSERT_FALSE(r2);
    EXPECT_TRUE(r2.error().Is(DeadlineExceeded()));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // Cancellation from another thread ends it too.
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    const size_t before = heard.size();
    std::thread t([&] {
      heard.WaitFor(before + 1);  // the request is out
      cancel();
    });
    auto r3 = conn_->Request(ctx, "mute", "x");
    t.join();
    ASSERT_FALSE(r3);
    EXPECT_TRUE(r3.error().Is(Canceled()));
  }
  // An already ended context fails at once.
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    auto r4 = conn_->Request(ctx, "echo", "x");
    ASSERT_FALSE(r4);
    EXPECT_TRUE(r4.error().Is(Canceled()));
  }
}

TEST_F(ConnectionTest, DeadlinesThatPassAroundTheStartOfTheWaitEndItCleanly) {
  auto mute = conn_->Subscribe("mute", "", [](Message) {});
  ASSERT_TRUE(mute);
  ASSERT_FALSE(conn_->Flush(Context::Background()));
  // Deadlines of a few microseconds expire while the request is being set up
  // or just as the wait begins: every one must come back, with the deadline's
  // error.
  for (int i = 0; i < 400; ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::microseconds(i % 40));
    auto r = conn_->Request(ctx, "mute", "x");
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().Is(DeadlineExceeded())) << r.error().Message();
    auto [fctx, fcancel] = WithTimeout(Context::Background(), std::chrono::microseconds(i % 40));
    Error ferr = conn_->Flush(fctx);
    if (ferr) {
      ASSERT_TRUE(ferr.Is(DeadlineExceeded())) << ferr.Message();
    }
  }
  EXPECT_TRUE(conn_->IsConnected());
}

TEST_F(ConnectionTest, CloseEndsEverythingAndReportsClosed) {
  Inbox heard;
  auto mute = conn_->Subscribe("mute", "", heard.Callback());
  ASSERT_TRUE(mute);
  ASSERT_FALSE(conn_->Flush(Context::Background()));
  Result<Message> waiting = MakeError("not run");
  std::thread t([&] { waiting = conn_->Request(Context::Background(), "mute", "x"); });
  ASSERT_TRUE(heard.WaitFor(1));  // the request is out
  conn_->Close();
  t.join();
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(waiting.error().Is(ConnectionClosed())) << waiting.error().Message();
  EXPECT_EQ(conn_->State(), ConnState::kClosed);
  EXPECT_FALSE(conn_->IsConnected());
  EXPECT_TRUE(conn_->Publish("x", "y").Is(ConnectionClosed()));
  EXPECT_FALSE(conn_->Subscribe("x", "", [](Message) {}));
  EXPECT_TRUE(conn_->Flush(Context::Background()).Is(ConnectionClosed()));
  conn_->Close();  // twice is fine
}

TEST_F(ConnectionTest, CloseFromInsideACallbackReturns) {
  std::atomic<bool> done{false};
  auto sub = conn_->Subscribe("bye", "", [&](Message) {
    conn_->Close();
    done = true;
  });
  ASSERT_TRUE(sub);
  ASSERT_FALSE(conn_->Publish("bye", "x"));
  ASSERT_TRUE(WaitFor([&] { return done.load(); }));
  EXPECT_EQ(conn_->State(), ConnState::kClosed);
}

TEST(ConnectTest, FirstConnectionFailureIsReportedWithoutRetryOrCredentials) {
  int port = testing::FreePort();
  // A retry round would wait 20 s first.
  ConnectOptions o;
  o.reconnect_wait = 20s;
  auto start = std::chrono::steady_clock::now();
  auto r = Connection::Connect("nats://alice:s3cret@127.0.0.1:" + std::to_string(port), o);
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // no retry round
  const std::string msg = r.error().Message();
  EXPECT_NE(msg.find("refused"), std::string::npos) << msg;
  EXPECT_NE(msg.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << msg;
  EXPECT_EQ(msg.find("s3cret"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("alice"), std::string::npos) << msg;

  auto bad = Connection::Connect("http://127.0.0.1:4222");
  ASSERT_FALSE(bad);
  auto bad2 = Connection::Connect("nats://tok3n@127.0.0.1:notaport");
  ASSERT_FALSE(bad2);
  EXPECT_EQ(bad2.error().Message().find("tok3n"), std::string::npos);
}

TEST(ConnectTest, ServerListIsTriedInOrder) {
  NATSServer srv;
  ASSERT_FALSE(srv.Start());
  int dead = testing::FreePort();
  auto r = Connection::Connect("nats://127.0.0.1:" + std::to_string(dead) + ", " + srv.URL());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->ConnectedURL(), srv.URL());
}

TEST(ConnectTest, ConnectTimeoutAppliesToAServerThatNeverAnswers) {
  NATSServer srv;
  ASSERT_FALSE(srv.Start());
  srv.Pause();  // accepts in the kernel, never sends INFO
  ConnectOptions o;
  o.connect_timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto r = Connection::Connect(srv.URL(), o);
  auto took = std::chrono::steady_clock::now() - start;
  srv.Resume();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("timeout"), std::string::npos) << r.error().Message();
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
}

TEST(ConnectTest, CredentialsFromTheURL) {
  struct Case {
    std::string name;
    std::vector<std::string> server_args;
    std::string good_auth, bad_auth;
  };
  std::vector<Case> cases = {
      {"user and password",
       {"--user", "alice", "--pass", "p@ss:w0rd"},
       "alice:p%40ss%3Aw0rd@",
       "alice:wrong-secret@"},
      {"token", {"--auth", "t0ken-value"}, "t0ken-value@", "wrong-secret@"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NATSServer::Options so;
    so.jetstream = false;
    so.extra_args = c.server_args;
    NATSServer srv(so);
    ASSERT_FALSE(srv.Start());
    std::string hostport = "127.0.0.1:" + std::to_string(srv.Port());
    auto ok = Connection::Connect("nats://" + c.good_auth + hostport);
    ASSERT_TRUE(ok) << ok.error().Message();
    EXPECT_FALSE((*ok)->Flush(Context::Background()));
    auto bad = Connection::Connect("nats://" + c.bad_auth + hostport);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().Message().find("authorization violation"), std::string::npos)
        << bad.error().Message();
    EXPECT_EQ(bad.error().Message().find("wrong-secret"), std::string::npos);
    auto none = Connection::Connect("nats://" + hostport);
    EXPECT_FALSE(none);
  }
}

// Records the states a connection reports.
struct StateLog {
  std::mutex mu;
  std::vector<ConnState> seen;
  std::function<void(ConnState)> Callback() {
    return [this](ConnState s) {
      std::lock_guard lk(mu);
      seen.push_back(s);
    };
  }
  std::vector<ConnState> Get() {
    std::lock_guard lk(mu);
    return seen;
  }
};

TEST(ReconnectTest, ServerRestartRenewsSubscriptionsAndKeepsBufferedPublications) {
  NATSServer srv;
  ASSERT_FALSE(srv.Start());
  StateLog states;
  auto opts = FastOptions();
  opts.status_callback = states.Callback();
  auto c = Connection::Connect(srv.URL(), opts);
  ASSERT_TRUE(c) << c.error().Message();
  auto conn = *c;
  Inbox in;
  auto sub = conn->Subscribe("again", "q", in.Callback());
  ASSERT_TRUE(sub);
  ASSERT_FALSE(conn->Publish("again", "before"));
  ASSERT_TRUE(in.WaitFor(1));

  srv.Stop();
  ASSERT_TRUE(WaitFor([&] { return conn->State() == ConnState::kReconnecting; }));
  EXPECT_FALSE(conn->IsConnected());
  EXPECT_EQ(conn->ConnectedURL(), "");
  ASSERT_FALSE(conn->Publish("again", "while-down"));  // buffered

  ASSERT_FALSE(srv.Restart());
  ASSERT_TRUE(WaitFor([&] { return conn->IsConnected(); }));
  ASSERT_TRUE(in.WaitFor(2));
  EXPECT_EQ(in.msgs[1].data, "while-down");
  ASSERT_FALSE(conn->Publish("again", "after"));
  ASSERT_TRUE(in.WaitFor(3));
  EXPECT_EQ(in.msgs[2].data, "after");
  EXPECT_EQ(conn->Reconnects(), 1u);
  ASSERT_TRUE(WaitFor([&] { return states.Get().size() >= 3; }));
  EXPECT_EQ(states.Get(), (std::vector<ConnState>{ConnState::kConnected, ConnState::kReconnecting,
                                                  ConnState::kConnected}));
  conn->Close();
  ASSERT_TRUE(WaitFor([&] { return states.Get().size() >= 4; }));
  EXPECT_EQ(states.Get().back(), ConnState::kClosed);
}

TEST(ReconnectTest, FullReconnectBufferFailsClearly) {
  NATSServer srv;
  ASSERT_FALSE(srv.Start());
  auto opts = FastOptions();
  opts.reconnect_buffer_size = 4096;
  auto c = Connection::Connect(srv.URL(), opts);
  ASSERT_TRUE(c);
  auto conn = *c;
  Inbox in;
  auto sub = conn->Subscribe("buf", "", in.Callback());
  ASSERT_TRUE(sub);
  ASSERT_FALSE(conn->Flush(Context::Background()));
  srv.Stop();
  ASSERT_TRUE(WaitFor([&] { return conn->State() == ConnState::kReconnecting; }));
  int accepted = 0;
  Error err;
  for (int i = 0; i < 100 && !err; ++i) {
    err = conn->Publish("buf", std::string(100, 'a'));
    if (!err) ++accepted;
  }
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ReconnectBufferExceeded()));
  EXPECT_GT(accepted, 10);
  ASSERT_FALSE(srv.Restart());
  // Everything that was accepted arrives.
  ASSERT_TRUE(in.WaitFor(static_cast<size_t>(accepted), 10s));
  // Once a marker published after them has come, nothing of theirs is left
  // on the way: each only once.
  ASSERT_FALSE(conn->Publish("buf", "end"));
  ASSERT_TRUE(WaitFor([&] { return in.count("end") == 1; }));
  EXPECT_EQ(in.size(), static_cast<size_t>(accepted) + 1);
}

TEST(ReconnectTest, GivesUpAfterTheLastAttemptAndStaysClosed) {
  NATSServer srv;
  ASSERT_FALSE(srv.Start());
  auto opts = FastOptions();
  opts.max_reconnect_attempts = 3;
  StateLog states;
  opts.status_callback = states.Callback();
  auto c = Connection::Connect(srv.URL(), opts);
  ASSERT_TRUE(c);
  auto conn = *c;
  auto start = std::chrono::steady_clock::now();
  srv.Stop();
  ASSERT_TRUE(WaitFor([&] { return conn->State() == ConnState::kClosed; }));
  // Three attempts with two waits of 50-60 ms between them.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_TRUE(conn->Publish("x", "y").Is(ConnectionClosed()));
  ASSERT_FALSE(srv.Restart());
  EXPECT_TRUE(HoldsFor([&] { return conn->State() == ConnState::kClosed; }, 300ms));
  ASSERT_TRUE(WaitFor([&] { return states.Get().size() >= 3; }));
  EXPECT_EQ(states.Get(), (std::vector<ConnState>{ConnState::kConnected, ConnState::kReconnecting,
                                                  ConnState::kClosed}));
}

TEST(ReconnectTest, UnansweredPingsMarkTheConnectionLost) {
  NATSServer srv;
  ASSERT_FALSE(srv.Start());
  auto opts = FastOptions();
  opts.ping_interval = 100ms;
  opts.connect_timeout = 200ms;
  auto c = Connection::Connect(srv.URL(), opts);
  ASSERT_TRUE(c);
  auto conn = *c;
  Inbox in;
  auto sub = conn->Subscribe("hung", "", in.Callback());
  ASSERT_TRUE(sub);
  ASSERT_FALSE(conn->Flush(Context::Background()));
  srv.Pause();
  ASSERT_TRUE(WaitFor([&] { return conn->State() == ConnState::kReconnecting; }, 3s));
  srv.Resume();
  ASSERT_TRUE(WaitFor([&] { return conn->IsConnected(); }));
  ASSERT_FALSE(conn->Publish("hung", "back"));
  EXPECT_TRUE(in.WaitFor(1));
}

TEST(ReconnectTest, AnsweredPingsKeepAnIdleConnection) {
  NATSServer srv;
  ASSERT_FALSE(srv.Start());
  // Twenty PINGs in the window, four times the limit of unanswered ones; a
  // PONG may be 250 ms late, which a loaded machine with a sanitized build
  // keeps to.
  auto opts = FastOptions();
  opts.ping_interval = 50ms;
  opts.max_pings_out = 5;
  StateLog states;
  opts.status_callback = states.Callback();
  auto c = Connection::Connect(srv.URL(), opts);
  ASSERT_TRUE(c);
  EXPECT_TRUE(HoldsFor([&] { return (*c)->IsConnected(); }, 1s));
  EXPECT_EQ(states.Get(), std::vector<ConnState>{ConnState::kConnected});
}

// A server that stops answering after the handshake: the client drops the
// connection at the tick after its max_pings_out-th unanswered PING, having
// sent exactly that many, neither one more nor one less.
TEST(ReconnectTest, TheConnectionIsDroppedAfterExactlyMaxPingsOutUnansweredPings) {
  for (int maxPingsOut : {1, 2, 3}) {
    SCOPED_TRACE(maxPingsOut);
    testing::FakeNATSServer srv;
    ConnectOptions opts;
    opts.ping_interval = 30ms;
    opts.max_pings_out = maxPingsOut;
    // The next attempt well after the drop, so that the server has read the
    // last PING of the first connection before a new one replaces it.
    opts.reconnect_wait = 5s;
    opts.reconnect_jitter = Duration(0);
    auto c = Connection::Connect(srv.URL(), opts);
    ASSERT_TRUE(c) << c.error().Message();
    srv.IgnorePings();
    ASSERT_TRUE(WaitFor([&] { return srv.UnansweredPingsOfLastConnection() >= 0; }, 10s));
    EXPECT_EQ(srv.UnansweredPingsOfLastConnection(), maxPingsOut);
    EXPECT_FALSE((*c)->IsConnected());
    (*c)->Close();
  }
}

}  // namespace
}  // namespace brannow::nats

namespace brannow::nats {
namespace {

TEST(CloseTest, WaitsForARunningCallbackOnlyAsLongAsAskedTo) {
  NATSServer srv;
  ASSERT_FALSE(srv.Start());
  for (bool wait : {true, false}) {
    SCOPED_TRACE(wait);
    ConnectOptions o;
    if (!wait) o.close_callback_wait = Duration(0);
    auto c = Connection::Connect(srv.URL(), o);
    ASSERT_TRUE(c);
    auto conn = *c;
    // Waited for, the callback is slow: time has to pass. Not waited for, it
    // goes on only once Close has returned (or after 10 s, so that a Close
    // that waits shows as finished instead of hanging the test).
    std::atomic<bool> entered{false}, finished{false}, released{false};
    auto publishAfter = std::make_shared<Error>();
    auto sub = conn->Subscribe("busy", "", [&, conn, wait, publishAfter](Message) {
      entered = true;
      if (wait) {
        std::this_thread::sleep_for(300ms);
      } else {
        const auto limit = std::chrono::steady_clock::now() + 10s;
        while (!released.load() && std::chrono::steady_clock::now() < limit) {
          std::this_thread::sleep_for(1ms);
        }
      }
      *publishAfter = conn->Publish("busy.done", "x");
      finished = true;
    });
    ASSERT_TRUE(sub);
    ASSERT_FALSE(conn->Publish("busy", "x"));
    ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
    auto start = std::chrono::steady_clock::now();
    conn->Close();
    auto took = std::chrono::steady_clock::now() - start;
    if (wait) {
      EXPECT_TRUE(finished.load());
      EXPECT_GE(took, 200ms);
    } else {
      EXPECT_FALSE(finished.load());
      released = true;
    }
    ASSERT_TRUE(WaitFor([&] { return finished.load(); }));
    EXPECT_TRUE(publishAfter->Is(ConnectionClosed()));
    sub->reset();
  }
}

TEST(LogTest, DisconnectsAndReconnectsAreLoggedWithoutCredentials) {
  NATSServer::Options so;
  so.jetstream = false;
  so.extra_args = {"--user", "bob", "--pass", "hunter2-secret"};
  NATSServer srv(so);
  ASSERT_FALSE(srv.Start());
  std::mutex mu;
  std::string lines;
  ConnectOptions o = FastOptions();
  o.logger = Logger([&](std::string_view line) {
    std::lock_guard lk(mu);
    lines += line;
  });
  auto c =
      Connection::Connect("nats://bob:hunter2-secret@127.0.0.1:" + std::to_string(srv.Port()), o);
  ASSERT_TRUE(c) << c.error().Message();
  srv.Stop();
  ASSERT_TRUE(WaitFor([&] { return (*c)->State() == ConnState::kReconnecting; }));
  ASSERT_TRUE(WaitFor([&] {  // failed attempts are logged too
    std::lock_guard lk(mu);
    return lines.find("reconnect attempt failed") != std::string::npos;
  }));
  ASSERT_FALSE(srv.Restart());
  ASSERT_TRUE(WaitFor([&] { return (*c)->IsConnected(); }));
  (*c)->Close();
  std::lock_guard lk(mu);
  EXPECT_NE(lines.find("nats: disconnected"), std::string::npos) << lines;
  EXPECT_NE(lines.find("nats: reconnected"), std::string::npos) << lines;
  EXPECT_NE(lines.find("127.0.0.1:" + std::to_string(srv.Port())), std::string::npos);
  EXPECT_EQ(lines.find("hunter2"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("bob"), std::string::npos) << lines;
}

}  // namespace
}  // namespace brannow::nats

namespace brannow::nats {
namespace {

TEST(CloseTest, UnsubscribingWhileClosingIsSafe) {
  NATSServer srv;
  ASSERT_FALSE(srv.Start());
  for (int round = 0; round < 5; ++round) {
    auto c = Connection::Connect(srv.URL());
    ASSERT_TRUE(c);
    std::vector<std::shared_ptr<Subscription>> subs;
    std::atomic<int> got{0};
    for (int i = 0; i < 20; ++i) {
      auto s = (*c)->Subscribe("storm", "", [&](Message) {
        ++got;
        std::this_thread::sleep_for(1ms);  // a slow callback, so some are running at Close
      });
      ASSERT_TRUE(s);
      subs.push_back(*s);
    }
    for (int i = 0; i < 20; ++i) std::ignore = (*c)->Publish("storm", "x");  // fails while closing
    ASSERT_TRUE(WaitFor([&] { return got.load() > 0; }));
    std::thread closer([&] { (*c)->Close(); });
    for (auto& s : subs) std::ignore = s->Unsubscribe();  // races Close
    closer.join();
    EXPECT_EQ((*c)->State(), ConnState::kClosed);
  }
}

}  // namespace
}  // namespace brannow::nats

namespace brannow::nats {
namespace {

TEST(FlushTest, FlushAcrossAConnectionLoss) {
  NATSServer srv;
  ASSERT_FALSE(srv.Start());
  auto opts = FastOptions();
  opts.ping_interval = 100ms;
  opts.connect_timeout = 300ms;
  auto c = Connection::Connect(srv.URL(), opts);
  ASSERT_TRUE(c);
  auto conn = *c;

  // A PING that went out to a server that then hung is lost with the
  // connection: its Flush fails instead of waiting for a PONG that never comes
  // (or taking somebody else's).
  srv.Pause();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  auto start = std::chrono::steady_clock::now();
  Error lost = conn->Flush(ctx);
  ASSERT_TRUE(lost);
  EXPECT_NE(lost.Message().find("connection lost"), std::string::npos) << lost.Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  srv.Resume();
  ASSERT_TRUE(WaitFor([&] { return conn->IsConnected(); }));
  EXPECT_FALSE(conn->Flush(ctx));

  // A Flush made while reconnecting completes once the connection is back.
  srv.Stop();
  ASSERT_TRUE(WaitFor([&] { return conn->State() == ConnState::kReconnecting; }));
  Error later = MakeError("not run");
  std::thread t([&] { later = conn->Flush(ctx); });
  // Nothing public shows that the Flush has queued its PING; the restart
  // waits a moment so that it usually has (either way it must succeed).
  std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(srv.Restart());
  t.join();
  EXPECT_FALSE(later) << later.Message();
  EXPECT_TRUE(conn->IsConnected());
}

}  // namespace
}  // namespace brannow::nats

namespace brannow::nats {
namespace {

// A test peer on a loopback port that plays the server's side of the
// handshake (INFO, then PONG to the client's PING). On the first connection
// it then writes `bad`; later connections are served properly (PINGs
// answered) until the client leaves or the peer is destroyed.
class BadProtocolServer {
 public:
  explicit BadProtocolServer(std::string bad) : bad_(std::move(bad)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~BadProtocolServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  int Connections() const { return connections_.load(); }

 private:
  // Waits up to 50 ms for fd to be readable.
  static bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 50) > 0;
  }
  static bool SendAll(int fd, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void Serve() {
    while (!stop_) {
      if (!Readable(fd_)) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      const bool first = connections_.fetch_add(1) == 0;
      SendAll(c, "INFO {\"server_id\":\"fake\",\"max_payload\":1048576,\"headers\":true}\r\n");
      std::string in;
      bool greeted = false;
      while (!stop_) {
        if (!Readable(c)) continue;
        char buf[4096];
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;  // the client dropped the connection
        in.append(buf, static_cast<size_t>(n));
        size_t pings = 0;
        for (size_t at = in.find("PING\r\n"); at != std::string::npos;
             at = in.find("PING\r\n", at + 1)) {
          ++pings;
        }
        in.clear();
        for (size_t i = 0; i < pings; ++i) SendAll(c, "PONG\r\n");
        if (pings > 0 && !greeted) {
          greeted = true;
          // Apart from the PONG, so that it lands in the session, not the
          // handshake (where it would fail the connect itself).
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          if (first) SendAll(c, bad_);  // may fail once the client has left
        }
      }
      ::close(c);
    }
  }

  std::string bad_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

TEST(ProtocolErrorTest, BadSizesFromTheServerDropAndRemakeTheConnection) {
  const std::vector<std::string> cases = {
      "MSG a 1 18446744073709551614\r\n",
      "HMSG a 1 18446744073709551614 18446744073709551615\r\n",
      "HMSG a 1 4 18446744073709551615\r\nNATS/1.0\r\n\r\n",
      // Far beyond max_payload: refused on its line, not buffered.
      "MSG a 1 1000000000000\r\n" + std::string(4 * 1024 * 1024, 'x'),
      "INFO {\"max_payload\":-5}\r\n",
      "NONSENSE\r\n",
  };
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad.substr(0, 60));
    BadProtocolServer peer(bad);
    std::mutex mu;
    std::string lines;
    ConnectOptions o = FastOptions();
    o.logger = Logger([&](std::string_view line) {
      std::lock_guard lk(mu);
      lines += line;
    });
    auto c = Connection::Connect(peer.URL(), o);
    ASSERT_TRUE(c) << c.error().Message();
    // The first session ends with a logged protocol error and the client
    // connects again, instead of going silent while saying it is connected.
    ASSERT_TRUE(WaitFor([&] { return (*c)->Reconnects() >= 1 && (*c)->IsConnected(); }, 10s))
        << lines;
    EXPECT_EQ(peer.Connections(), 2);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    EXPECT_FALSE((*c)->Flush(ctx));  // the new session reads and answers
    EXPECT_NE((*c)->LastError().find("nats: protocol error: "), std::string::npos)
        << (*c)->LastError();
    (*c)->Close();
    std::lock_guard lk(mu);
    EXPECT_NE(lines.find("nats: disconnected"), std::string::npos) << lines;
    EXPECT_NE(lines.find("protocol error"), std::string::npos) << lines;
  }
}

TEST_F(ConnectionTest, APublicationWhoseLineTheServerWouldRefuseFailsAtOnce) {
  // nats-server drops a connection whose control line passes 4096 bytes.
  const std::string reply = conn_->NewInbox();
  const std::string fits = "s." + std::string(3900, 'a');
  const std::string tooLong = "s." + std::string(4100, 'a');
  Inbox in;
  auto sub = conn_->Subscribe("s.*", "", in.Callback());
  ASSERT_TRUE(sub);
  ASSERT_FALSE(conn_->Flush(Context::Background()));
  EXPECT_TRUE(conn_->Publish(tooLong, "x").Is(MaxControlLineExceeded()));
  Headers h;
  h.Add("k", "v");
  EXPECT_TRUE(conn_->Publish(fits, "x", &h, std::string(200, 'r')).Is(MaxControlLineExceeded()));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 2s);
  auto r = conn_->Request(ctx, tooLong, "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(MaxControlLineExceeded())) << r.error().Message();
  // What fits goes through, and the connection was never dropped.
  ASSERT_FALSE(conn_->Publish(fits, "ok", nullptr, reply));
  ASSERT_TRUE(in.WaitFor(1));
  EXPECT_EQ(in.msgs[0].subject, fits);
  EXPECT_EQ(conn_->Reconnects(), 0u);
  EXPECT_TRUE(conn_->IsConnected());
}

TEST(ReconnectTest, RequestsInFlightFailAtOnceWhenTheConnectionDrops) {
  NATSServer srv;
  ASSERT_FALSE(srv.Start());
  auto c = Connection::Connect(srv.URL(), FastOptions());
  ASSERT_TRUE(c);
  auto conn = *c;
  Inbox heard;
  auto mute = conn->Subscribe("mute", "", heard.Callback());
  ASSERT_TRUE(mute);
  ASSERT_FALSE(conn->Flush(Context::Background()));
  Result<Message> waiting = MakeError("not run");
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
  std::thread t([&, ctx = ctx] { waiting = conn->Request(ctx, "mute", "x"); });
  ASSERT_TRUE(heard.WaitFor(1));  // the request is out
  const auto stopped = std::chrono::steady_clock::now();
  srv.Stop();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s);
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(waiting.error().Is(ConnectionLost())) << waiting.error().Message();
  EXPECT_FALSE(waiting.error().Is(ConnectionClosed()));
  conn->Close();
}

// An INFO line that announces `count` servers never seen before.
std::string InfoWithNewServers(int round, int count) {
  std::string info = R"(INFO {"server_id":"fake","connect_urls":[)";
  for (int i = 0; i < count; ++i) {
    if (i > 0) info += ',';
    info += "\"10." + std::to_string(round % 250) + "." + std::to_string(i / 250) + "." +
            std::to_string(i % 250) + ":" + std::to_string(4222 + round) + "\"";
  }
  return info + "]}\r\n";
}

TEST(HostileServerTest, AnnouncedServersAreBoundedAndDuplicatesCountOnce) {
  testing::FakeNATSServer srv;
  testing::LogCapture logs;
  ConnectOptions o = FastOptions();
  o.logger = logs.Log();
  auto c = Connection::Connect(srv.URL(), o);
  ASSERT_TRUE(c) << c.error().Message();
  // The same few servers again and again are kept once.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(srv.Send(InfoWithNewServers(0, 10)));
  ASSERT_FALSE((*c)->Flush(Context::Background()));
  EXPECT_EQ((*c)->Servers().size(), 11u);
  // Thousands of new ones a line: the list stops at its bound, and the
  // connection goes on answering.
  for (int round = 1; round <= 20; ++round) ASSERT_TRUE(srv.Send(InfoWithNewServers(round, 2500)));
  ASSERT_FALSE((*c)->Flush(Context::Background()));
  auto servers = (*c)->Servers();
  EXPECT_EQ(servers.size(), kMaxServerPool);
  EXPECT_EQ(servers.front(), "nats://127.0.0.1:" + std::to_string(srv.Port()));
  EXPECT_EQ(std::set<std::string>(servers.begin(), servers.end()).size(), servers.size());
  EXPECT_TRUE((*c)->IsConnected());
  EXPECT_EQ(logs.With("nats: server list full, announced servers ignored").size(), 1u)
      << logs.All().substr(0, 2000);
}

TEST(HostileServerTest, AFloodOfRepeatedServerErrorsIsLoggedOnce) {
  testing::FakeNATSServer srv;
  testing::LogCapture logs;
  ConnectOptions o = FastOptions();
  o.logger = logs.Log();
  auto c = Connection::Connect(srv.URL(), o);
  ASSERT_TRUE(c) << c.error().Message();
  std::string flood;
  for (int i = 0; i < 20000; ++i) flood += "-ERR 'Permissions Violation for Publish to \"x\"'\r\n";
  flood += "-ERR 'Something \x1b[2J" + std::string(5000, 'y') + "'\r\n";
  ASSERT_TRUE(srv.Send(flood));
  ASSERT_FALSE((*c)->Flush(Context::Background()));
  auto errors = logs.With("nats: server error");
  ASSERT_EQ(errors.size(), 2u) << logs.All().substr(0, 2000);
  EXPECT_EQ(errors[0].at("error").as_string(), "permissions violation for publish to \"x\"");
  const std::string other(errors[1].at("error").as_string());
  EXPECT_EQ(other.find('\x1b'), std::string::npos);
  EXPECT_LE(other.size(), 1024u);
  for (const auto& line : logs.Lines()) EXPECT_LE(line.size(), 2048u);
  EXPECT_TRUE((*c)->IsConnected());
}

}  // namespace
}  // namespace brannow::nats

namespace brannow::nats {
namespace {

// How many of this process's threads carry `name`.
int ThreadsNamed(const std::string& name) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(e.path() / "comm");
    std::string comm;
    if (std::getline(in, comm) && comm == name) ++n;
  }
  return n;
}

// A server that stops reading while the client stays connected: the
// buffer of what waits to be written stops at its bound, and the publisher
// past it is told at once instead of the buffer growing.
TEST(OutgoingBufferTest, IsBoundedWhileConnectedToAServerThatDoesNotRead) {
  NATSServer srv;
  ASSERT_FALSE(srv.Start());
  ConnectOptions o = FastOptions();
  o.reconnect_buffer_size = 256 * 1024;
  o.ping_interval = 1h;  // the frozen server must not be noticed meanwhile
  auto c = Connection::Connect(srv.URL(), o);
  ASSERT_TRUE(c);
  srv.Pause();
  const std::string payload(32 * 1024, 'x');
  Error refused;
  size_t published = 0;
  // The socket's buffers take a few MiB first; the bound is met long before
  // 62 MiB.
  while (published < 2000) {
    if ((refused = (*c)->Publish("sink", payload))) break;
    ++published;
  }
  EXPECT_TRUE(refused.Is(ReconnectBufferExceeded())) << refused.Message();
  EXPECT_EQ((*c)->State(), ConnState::kConnected);
  srv.Resume();
  // Once the server reads again, publishing works again.
  EXPECT_TRUE(WaitFor([&] { return !(*c)->Publish("sink", "after"); }, 10s));
  EXPECT_FALSE((*c)->Flush(Context::Background()));
}

// Delivery threads run while there are messages and end without them; a
// message after the pause starts one again, and order is kept.
TEST(DeliveryThreadTest, EndsWhenIdleAndStartsAgainForTheNextMessage) {
  NATSServer srv;
  ASSERT_FALSE(srv.Start());
  auto c = Connection::Connect(srv.URL(), FastOptions());
  ASSERT_TRUE(c);
  const int before = ThreadsNamed("nats-delivery");
  std::mutex mu;
  std::vector<std::string> got;
  auto sub = (*c)->Subscribe("idle.test", "", [&](Message m) {
    std::lock_guard lk(mu);
    got.push_back(m.data);
  });
  ASSERT_TRUE(sub);
  EXPECT_EQ(ThreadsNamed("nats-delivery"), before) << "a thread before any message";
  ASSERT_FALSE((*c)->Publish("idle.test", "1"));
  ASSERT_FALSE((*c)->Publish("idle.test", "2"));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lk(mu);
    return got.size() == 2;
  }));
  ASSERT_TRUE(WaitFor([&] { return ThreadsNamed("nats-delivery") == before; }, 10s));
  ASSERT_FALSE((*c)->Publish("idle.test", "3"));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lk(mu);
    return got.size() == 3;
  }));
  std::lock_guard lk(mu);
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3"}));
}

// A status callback that throws is logged; later states are still reported.
TEST(StatusCallbackTest, AThrowingCallbackIsLoggedAndTheNextStateStillComes) {
  NATSServer srv;
  ASSERT_FALSE(srv.Start());
  testing::LogCapture lines;
  ConnectOptions o = FastOptions();
  o.logger = Logger(lines.Sink());
  std::atomic<int> calls{0};
  o.status_callback = [&](ConnState) {
    if (calls++ == 0) throw std::runtime_error("callback broke");
  };
  auto c = Connection::Connect(srv.URL(), o);
  ASSERT_TRUE(c);
  ASSERT_TRUE(WaitFor([&] { return calls.load() == 1; }));
  (*c)->Close();
  EXPECT_EQ(calls.load(), 2);  // connected, closed
  EXPECT_EQ(lines.Find("nats: status callback threw").obj.at("error").as_string(),
            "callback broke");
}

// On a shared loop the connection makes no thread for its I/O, and Close
// returns once the loop has let go of it.
TEST(SharedLoopTest, ConnectionsRunOnTheGivenLoop) {
  NATSServer srv;
  ASSERT_FALSE(srv.Start());
  EventLoop loop;
  ConnectOptions o = FastOptions();
  o.loop = &loop;
  for (int round = 0; round < 3; ++round) {
    auto c = Connection::Connect(srv.URL(), o);
    ASSERT_TRUE(c);
    std::atomic<int> got{0};
    auto sub = (*c)->Subscribe("loop.test", "", [&](Message) { ++got; });
    ASSERT_TRUE(sub);
    auto reply = (*c)->Subscribe("loop.echo", "", [conn = *c](Message m) {
      std::ignore = conn->Publish(m.reply, m.data);  // a lost echo fails the test
    });
    ASSERT_TRUE(reply);
    ASSERT_FALSE((*c)->Publish("loop.test", "x"));
    auto answer = (*c)->Request(Context::Background(), "loop.echo", "ping");
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_EQ(answer->data, "ping");
    EXPECT_TRUE(WaitFor([&] { return got.load() == 1; }));
    (*c)->Close();
    EXPECT_EQ((*c)->State(), ConnState::kClosed);
  }
}

}  // namespace
}  // namespace brannow::nats

namespace brannow::nats {
namespace {

// A callback that blocks holds only its own subscription: PINGs are still
// answered (the connection stays up with a short ping interval) and other
// subscriptions and requests go on meanwhile.
TEST(SlowCallbackTest, DoesNotStallTheConnection) {
  NATSServer srv;
  ASSERT_FALSE(srv.Start());
  EventLoop loop;
  ConnectOptions o = FastOptions();
  o.loop = &loop;
  o.ping_interval = 20ms;
  o.max_pings_out = 2;
  auto c = Connection::Connect(srv.URL(), o);
  ASSERT_TRUE(c);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> inSlow{false};
  auto slow = (*c)->Subscribe("slow", "", [&, released](Message) {
    inSlow = true;
    released.wait_for(30s);
  });
  ASSERT_TRUE(slow);
  auto echo = (*c)->Subscribe("echo", "", [conn = *c](Message m) {
    std::ignore = conn->Publish(m.reply, m.data);  // a lost echo fails the test
  });
  ASSERT_TRUE(echo);
  ASSERT_FALSE((*c)->Publish("slow", "x"));
  ASSERT_TRUE(WaitFor([&] { return inSlow.load(); }));
  EXPECT_TRUE(HoldsFor(
      [&] {
        auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
        auto r = (*c)->Request(ctx, "echo", "hi");
        return r.ok() && r->data == "hi" && (*c)->IsConnected();
      },
      300ms));
  EXPECT_EQ((*c)->Reconnects(), 0u);
  release.set_value();
  (*c)->Close();
}

}  // namespace
}  // namespace brannow::nats

namespace brannow::nats {
namespace {

// A callback that ends its own subscription while Close waits for that very
// callback: neither waits for the other.
TEST(CloseTest, ACallbackUnsubscribingItselfDuringCloseDoesNotHang) {
  NATSServer srv;
  ASSERT_FALSE(srv.Start());
  auto c = Connection::Connect(srv.URL());
  ASSERT_TRUE(c);
  auto holder = std::make_shared<std::shared_ptr<Subscription>>();
  std::atomic<bool> entered{false}, closing{false}, unsubscribed{false};
  auto sub = (*c)->Subscribe("self.unsub", "", [&, holder](Message) {
    entered = true;
    WaitFor([&] { return closing.load(); });
    std::this_thread::sleep_for(100ms);      // Close is waiting for this callback now
    std::ignore = (*holder)->Unsubscribe();  // during Close it may fail; it must not hang
    unsubscribed = true;
  });
  ASSERT_TRUE(sub);
  *holder = *sub;
  ASSERT_FALSE((*c)->Publish("self.unsub", "x"));
  ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    closing = true;
    (*c)->Close();
    closed = true;
  });
  EXPECT_TRUE(WaitFor([&] { return closed.load(); }, 10s))
      << "Close and the callback wait for each other";
  if (!closed) std::abort();  // a hung pair cannot be joined
  closer.join();
  EXPECT_TRUE(unsubscribed.load());
  holder->reset();
}

}  // namespace
}  // namespace brannow::nats

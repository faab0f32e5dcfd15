// The registry client against loopback HTTP(S) peers: register, heartbeat,
// unregister, their retries, TLS and log lines. Long because each exchange's
// cases share one recording server fixture; split by exchange, the fixture
// would be repeated.
#include "servicekit/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "testing/log_capture.h"
#include "testing/raw_http_server.h"
#include "testing/recording_http_server.h"
#include "testing/tls_http_server.h"
#include "testing/wait.h"

namespace brannow::registry {
namespace {

using namespace std::chrono_literals;
using testing::CannedResponse;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::MakeTestCertificate;
using ::testing::Not;
using testing::RecordedRequest;
using testing::RecordingHTTPServer;
using ::testing::StartsWith;
using testing::TestCertificate;
using testing::TLSHTTPServer;

// CPU seconds the calling thread has used.
double ThreadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class RegistryTest : public ::testing::Test {
 protected:
  std::unique_ptr<Client> MakeClient(
      std::string url, std::string name = "brannow",
      MetadataMap md = std::map<std::string, std::string>{{"version", "1.0.0"},
                                                          {"description", "d"}},
      Duration limit = 5s) {
    ClientOptions opts;
    opts.exchange_limit = limit;
    opts.plain_log = log_.Sink();
    return NewClient(std::move(url), std::move(name), "external", "http://brannow:8091",
                     std::move(md), opts);
  }

  RecordingHTTPServer server_;
  LogCapture log_;
};

bool IsUUIDv4(const std::string& s) {
  static const std::regex kUUID(
      "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(s, kUUID);
}

TEST(EncodeServiceTest, KeyOrderEscapesAndTimestamps) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  Service s;
  s.ID = "id-1";
  s.Name = "a<b>&c";
  s.Type = "external";
  s.Endpoint = "http://x:1/?a=1&b=2";
  s.Metadata = std::map<std::string, std::string>{{"z", "last"}, {"B", "upper"}, {"a", "\"q\"\n"}};
  s.Status = "active";
  s.RegisteredAt = Timestamp::FromUnix(1767225600, 0);         // 2026-01-01T00:00:00Z
  s.HeartbeatAt = Timestamp::FromUnix(1767225600, 120000000);  // .12
  EXPECT_EQ(EncodeService(s),
            "{\"id\":\"id-1\",\"name\":\"a\\u003cb\\u003e\\u0026c\",\"type\":\"external\","
            "\"endpoint\":\"http://x:1/?a=1\\u0026b=2\","
            "\"metadata\":{\"B\":\"upper\",\"a\":\"\\\"q\\\"\\n\",\"z\":\"last\"},"
            "\"status\":\"active\",\"heartbeat_at\":\"2026-01-01T00:00:00.12Z\","
            "\"registered_at\":\"2026-01-01T00:00:00Z\"}");

  s.Metadata.reset();
  EXPECT_THAT(EncodeService(s), HasSubstr("\"metadata\":null,"));
  s.Metadata.emplace();
  EXPECT_THAT(EncodeService(s), HasSubstr("\"metadata\":{},"));
}

TEST_F(RegistryTest, RegisterSendsTheRecord) {
  auto client = MakeClient(server_.URL());
  ASSERT_FALSE(client->Register(Context::Background())) << "register failed";
  ASSERT_FALSE(client->Register(Context::Background()));
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);

  std::set<std::string> ids;
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/v1/registry/services");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Host"), "127.0.0.1:" + std::to_string(server_.Port()));
    auto v = boost::json::parse(r.body).as_object();
    std::vector<std::string> keys;
    for (const auto& kv : v) keys.emplace_back(kv.key());
    EXPECT_THAT(keys, ::testing::ElementsAre("id", "name", "type", "endpoint", "metadata", "status",
                                             "heartbeat_at", "registered_at"));
    const std::string id(v["id"].as_string());
    EXPECT_TRUE(IsUUIDv4(id)) << id;
    ids.insert(id);
    EXPECT_EQ(v["name"], "brannow");
    EXPECT_EQ(v["type"], "external");
    EXPECT_EQ(v["endpoint"], "http://brannow:8091");
    EXPECT_EQ(v["status"], "active");
    EXPECT_THAT(r.body, HasSubstr("\"metadata\":{\"description\":\"d\",\"version\":\"1.0.0\"}"));
    auto reg = ParseRFC3339(std::string(v["registered_at"].as_string()));
    auto hb = ParseRFC3339(std::string(v["heartbeat_at"].as_string()));
    ASSERT_TRUE(reg.ok() && hb.ok()) << r.body;
    EXPECT_LE(std::pair(reg->seconds, reg->nanos), std::pair(hb->seconds, hb->nanos));
    EXPECT_LE(std::abs(reg->seconds - Timestamp::Now().seconds), 60);
    EXPECT_NE(r.body.back(), '\n');
  }
  EXPECT_EQ(ids.size(), 2u) << "each registration needs a fresh id";
  EXPECT_THAT(
      log_.PlainMessages(),
      ::testing::ElementsAre("Service brannow registered successfully at http://brannow:8091",
                             "Service brannow registered successfully at http://brannow:8091"));
}

TEST_F(RegistryTest, AbsentMetadataIsSentAsNull) {
  auto client = MakeClient(server_.URL(), "brannow", std::nullopt);
  ASSERT_FALSE(client->Register(Context::Background()));
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_THAT(server_.Requests()[0].body, HasSubstr("\"metadata\":null,"));
}

TEST_F(RegistryTest, RequestLinesAndPaths) {
  struct Case {
    std::string suffix;  // appended to the server URL
    std::string name;
    std::string reg, hb, unreg;  // expected targets
  };
  const Case cases[] = {
      {"", "brannow", "/api/v1/registry/services", "/api/v1/registry/services/brannow/heartbeat",
       "/api/v1/registry/services/brannow"},
      {"/", "brannow", "//api/v1/registry/services", "//api/v1/registry/services/brannow/heartbeat",
       "//api/v1/registry/services/brannow"},
      {"/engine", "a/b", "/engine/api/v1/registry/services",
       "/engine/api/v1/registry/services/a%2Fb/heartbeat",
       "/engine/api/v1/registry/services/a%2Fb"},
      {"", "my svc", "/api/v1/registry/services", "/api/v1/registry/services/my%20svc/heartbeat",
       "/api/v1/registry/services/my%20svc"},
  };
  for (const auto& c : cases) {
    RecordingHTTPServer server;
    auto client = MakeClient(server.URL() + c.suffix, c.name);
    ASSERT_FALSE(client->Register(Context::Background()));
    ASSERT_FALSE(client->Heartbeat(Context::Background()));
    ASSERT_FALSE(client->Unregister(Context::Background()));
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, c.reg);
    EXPECT_EQ(reqs[1].method, "POST");
    EXPECT_EQ(reqs[1].target, c.hb);
    EXPECT_EQ(reqs[1].body, "");
    EXPECT_EQ(reqs[1].Header("Content-Type"), std::nullopt);
    EXPECT_EQ(reqs[2].method, "DELETE");
    EXPECT_EQ(reqs[2].target, c.unreg);
    EXPECT_EQ(reqs[2].body, "");
    EXPECT_EQ(reqs[2].Header("Content-Type"), std::nullopt);
  }
}

TEST_F(RegistryTest, StatusHandling) {
  struct Case {
    int status;
    bool register_ok;
  };
  for (const Case c : {Case{200, true}, Case{201, true}, Case{204, true}, Case{302, true},
                       Case{399, true}, Case{400, false}, Case{404, false}, Case{503, false}}) {
    RecordingHTTPServer server;
    auto answer = CannedResponse::Status(c.status);
    answer.body = "ignored body";
    server.Respond(answer);
    LogCapture log;
    ClientOptions opts;
    opts.plain_log = log.Sink();
    auto client = NewClient(server.URL(), "svc", "t", "http://e", std::nullopt, opts);

    Error reg = client->Register(Context::Background());
    if (c.register_ok) {
      EXPECT_FALSE(reg) << c.status << ": " << reg.Message();
    } else {
      ASSERT_TRUE(reg) << c.status;
      EXPECT_EQ(reg.Message(), "registration failed with status: " + std::to_string(c.status));
    }
    Error hb = client->Heartbeat(Context::Background());
    EXPECT_FALSE(hb) << c.status << ": " << hb.Message();
    Error un = client->Unregister(Context::Background());
    EXPECT_FALSE(un) << c.status << ": " << un.Message();

    std::vector<std::string> want;
    if (c.register_ok) want.push_back("Service svc registered successfully at http://e");
    if (c.status >= 400) {
      want.push_back("Heartbeat failed with status: " + std::to_string(c.status) +
                     " (service may need re-registration)");
    }
    EXPECT_EQ(log.PlainMessages(), want) << c.status;
    // Nothing is retried and nothing registers again.
    EXPECT_EQ(server.RequestCount(), 3u) << c.status;
  }
}

TEST_F(RegistryTest, InterimAnswerIsNotTakenAsTheStatus) {
  testing::RawHTTPServer server(
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
  auto client = MakeClient(server.URL());
  Error reg = client->Register(Context::Background());
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg.Message(), "registration failed with status: 503");
  EXPECT_TRUE(log_.Lines().empty());
}

// A hostile registry: the status alone decides, whatever the length of the
// body; an endless stream of interim answers fails the heartbeat at once.
TEST_F(RegistryTest, HostileAnswersAreJudgedByTheirStatus) {
  {
    testing::RawHTTPServer server("HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n{");
    auto client = MakeClient(server.URL());
    EXPECT_FALSE(client->Register(Context::Background()));
    EXPECT_FALSE(client->Heartbeat(Context::Background()));
  }
  {
    testing::RawHTTPServer server("HTTP/1.1 404 Not Found\r\nContent-Length: 1000000000\r\n\r\n");
    auto client = MakeClient(server.URL());
    Error reg = client->Register(Context::Background());
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg.Message(), "registration failed with status: 404");
  }
  testing::RawHTTPServer endless("HTTP/1.1 100 Continue\r\n\r\n", /*repeat=*/true);
  auto client = MakeClient(endless.URL());
  Error hb = client->Heartbeat(Context::Background());
  ASSERT_TRUE(hb);
  EXPECT_THAT(hb.Message(), StartsWith("failed to send heartbeat: POST "));
  EXPECT_THAT(hb.Message(), HasSubstr("more than 8 interim answers"));
}

TEST_F(RegistryTest, ExchangesShareOneKeptConnection) {
  CannedResponse r = CannedResponse::Status(200);
  r.body = "{\"status\":\"ok\"}";
  server_.Respond(r);
  auto client = MakeClient(server_.URL());
  ASSERT_FALSE(client->Register(Context::Background()));
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(client->Heartbeat(Context::Background()));
  ASSERT_FALSE(client->Unregister(Context::Background()));
  EXPECT_EQ(server_.RequestCount(), 7u);
  EXPECT_EQ(server_.Connections(), 1u);
  client.reset();  // the client's end closes it
  EXPECT_TRUE(server_.WaitForClosedByClient(1, 5s));
}

TEST_F(RegistryTest, BadEngineURLs) {
  // Text that is no URL cannot make a request; a well-formed URL that names
  // no HTTP server makes one that fails when it is sent.
  struct Case {
    std::string url;
    bool builds;
    std::string cause;  // a piece of the error text
  };
  const Case cases[] = {
      {"http://exa mple.com", false, "invalid URL"},
      {"not a url", false, "invalid URL"},
      {"127.0.0.1:8080", false, "invalid URL"},
      {"ftp://127.0.0.1:1", true, "\"ftp://127.0.0.1:1/api/v1/registry/services"},
      {"ftp://127.0.0.1:1", true, ": unsupported protocol scheme \"ftp\""},
      {"workflow-engine:8080", true, ": unsupported protocol scheme \"workflow-engine\""},
      {"", true, "\"/api/v1/registry/services\": unsupported protocol scheme \"\""},
      {"http://", true, ": no Host in request URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto client = MakeClient(c.url);
    Error reg = client->Register(Context::Background());
    Error hb = client->Heartbeat(Context::Background());
    Error un = client->Unregister(Context::Background());
    ASSERT_TRUE(reg && hb && un);
    if (c.builds) {
      EXPECT_THAT(reg.Message(), StartsWith("failed to register service: POST \""));
      EXPECT_THAT(hb.Message(), StartsWith("failed to send heartbeat: POST \""));
      EXPECT_THAT(un.Message(), StartsWith("failed to unregister service: DELETE \""));
    } else {
      EXPECT_THAT(reg.Message(), StartsWith("failed to create request: "));
      EXPECT_THAT(hb.Message(), StartsWith("failed to create heartbeat request: "));
      EXPECT_THAT(un.Message(), StartsWith("failed to create unregister request: "));
    }
    EXPECT_THAT(reg.Message(), HasSubstr(c.cause));
  }
  EXPECT_TRUE(log_.Lines().empty());
}

// The port of a listener that has been closed again: connecting is refused.
uint16_t ClosedPort() {
  auto s = std::make_unique<RecordingHTTPServer>();
  uint16_t port = s->Port();
  s.reset();
  return port;
}

TEST_F(RegistryTest, TransportFailures) {
  auto client = MakeClient("http://127.0.0.1:" + std::to_string(ClosedPort()));
  Error reg = client->Register(Context::Background());
  ASSERT_TRUE(reg);
  EXPECT_THAT(reg.Message(), StartsWith("failed to register service: POST \"http://127.0.0.1:"));
  EXPECT_THAT(reg.Message(), HasSubstr("refused"));
  Error hb = client->Heartbeat(Context::Background());
  ASSERT_TRUE(hb);
  EXPECT_THAT(hb.Message(), StartsWith("failed to send heartbeat: "));
  Error un = client->Unregister(Context::Background());
  ASSERT_TRUE(un);
  EXPECT_THAT(un.Message(), StartsWith("failed to unregister service: DELETE "));
  EXPECT_TRUE(log_.Lines().empty());
}

// The hooks the service's metrics hang on: the registration's state and each
// failed heartbeat with its reason.
TEST_F(RegistryTest, StateHooksFollowRegistrationAndHeartbeats) {
  struct Case {
    int status;  // 0: nothing listens
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {200, {"registered", "unregistered"}},
      {500, {"failure status", "unregistered"}},
      {404, {"failure status", "unregistered", "unregistered"}},
      {0, {"failure unreachable", "unregistered"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    RecordingHTTPServer server;
    server.Respond(CannedResponse::Status(c.status ? c.status : 200));
    std::vector<std::string> events;
    ClientOptions opts;
    opts.plain_log = log_.Sink();
    opts.on_registered = [&](bool on) { events.push_back(on ? "registered" : "unregistered"); };
    opts.on_heartbeat_failure = [&](std::string_view reason) {
      events.push_back("failure " + std::string(reason));
    };
    const std::string url =
        c.status ? server.URL() : "http://127.0.0.1:" + std::to_string(ClosedPort());
    auto client = NewClient(url, "svc", "t", "http://e", std::nullopt, opts);
    std::ignore = client->Register(Context::Background());  // judged by the events
    std::ignore = client->Heartbeat(Context::Background());  // judged by the events
    std::ignore = client->Unregister(Context::Background());  // judged by the events
    EXPECT_EQ(events, c.events);
  }
}

TEST_F(RegistryTest, CredentialsInTheURLAreSentAndNeverShown) {
  // user "user", password "p@ss:word" (percent-encoded in the URL).
  const std::string url = "http://user:p%40ss%3Aword@127.0.0.1:" + std::to_string(server_.Port());
  auto client = MakeClient(url);
  ASSERT_FALSE(client->Heartbeat(Context::Background()));
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(server_.Requests()[0].Header("Authorization"), "Basic dXNlcjpwQHNzOndvcmQ=");
  EXPECT_EQ(server_.Requests()[0].Header("Host"), "127.0.0.1:" + std::to_string(server_.Port()));

  auto refused = MakeClient("http://user:topsecret@127.0.0.1:" + std::to_string(ClosedPort()));
  Error err = refused->Register(Context::Background());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), Not(HasSubstr("topsecret")));
  EXPECT_THAT(err.Message(), HasSubstr("user:xxxxx@127.0.0.1"));

  auto bad = MakeClient("ftp://user:topsecret@host/x");
  Error berr = bad->Unregister(Context::Background());
  ASSERT_TRUE(berr);
  EXPECT_THAT(berr.Message(), Not(HasSubstr("topsecret")));
  auto broken = MakeClient("http://user:topsecret@ho st/");
  Error brerr = broken->Unregister(Context::Background());
  ASSERT_TRUE(brerr);
  EXPECT_THAT(brerr.Message(), Not(HasSubstr("topsecret")));
}

TEST_F(RegistryTest, HTTPSIsSpokenToHTTPSURLs) {
  // The loopback server speaks plain HTTP, so the TLS handshake must fail:
  // the request is never sent in the clear.
  auto client = MakeClient("https://127.0.0.1:" + std::to_string(server_.Port()));
  Error reg = client->Register(Context::Background());
  ASSERT_TRUE(reg);
  EXPECT_THAT(reg.Message(), StartsWith("failed to register service: "));
  EXPECT_THAT(reg.Message(), HasSubstr("tls handshake"));
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(RegistryTest, ExchangeLimitEndsAnExchangeThatGetsNoAnswer) {
  server_.Respond(CannedResponse::NeverAnswer());
  auto client = MakeClient(server_.URL(), "brannow", std::nullopt, 300ms);
  struct Op {
    const char* prefix;
    std::function<Error()> call;
  };
  const Op ops[] = {
      {"failed to register service: ", [&] { return client->Register(Context::Background()); }},
      {"failed to send heartbeat: ", [&] { return client->Heartbeat(Context::Background()); }},
      {"failed to unregister service: ", [&] { return client->Unregister(Context::Background()); }},
  };
  size_t n = 0;
  for (const auto& op : ops) {
    auto start = SteadyClock::now();
    Error err = op.call();
    auto took = SteadyClock::now() - start;
    ++n;
    ASSERT_TRUE(err) << op.prefix;
    EXPECT_THAT(err.Message(), StartsWith(op.prefix));
    EXPECT_THAT(err.Message(), HasSubstr("exchange limit of 300ms exceeded"));
    ASSERT_NE(err.As<ExchangeTimeoutError>(), nullptr);
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 3s);
    // The request did reach the server, and the client hung up.
    EXPECT_EQ(server_.RequestCount(), n);
    EXPECT_TRUE(server_.WaitForClosedByClient(n, 5s));
  }
}

TEST_F(RegistryTest, LimitCoversASlowAnswerToo) {
  server_.Respond(CannedResponse::Delayed(2s, 200));
  auto client = MakeClient(server_.URL(), "brannow", std::nullopt, 200ms);
  Error err = client->Heartbeat(Context::Background());
  ASSERT_TRUE(err);
  EXPECT_NE(err.As<ExchangeTimeoutError>(), nullptr) << err.Message();
}

TEST_F(RegistryTest, ContextEndAbortsAnExchangeInFlight) {
  server_.Respond(CannedResponse::NeverAnswer());
  auto client = MakeClient(server_.URL());  // 5 s limit: the context must win

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&] {
    ASSERT_TRUE(server_.WaitForRequests(1, 5s));
    cancel();
  });
  auto start = SteadyClock::now();
  Error err = client->Heartbeat(ctx);
  auto took = SteadyClock::now() - start;
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(Canceled())) << err.Message();
  EXPECT_THAT(err.Message(), StartsWith("failed to send heartbeat: POST "));
  EXPECT_THAT(err.Message(), HasSubstr("context canceled"));
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(server_.WaitForClosedByClient(1, 5s));

  // A deadline works the same way and reports itself.
  auto [dctx, dcancel] = WithTimeout(Context::Background(), 200ms);
  Error derr = client->Register(dctx);
  ASSERT_TRUE(derr);
  EXPECT_TRUE(derr.Is(DeadlineExceeded())) << derr.Message();
  EXPECT_THAT(derr.Message(), StartsWith("failed to register service: "));
}

TEST_F(RegistryTest, AnEndedContextSendsNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto client = MakeClient(server_.URL());
  Error err = client->Unregister(ctx);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(Canceled()));
  EXPECT_THAT(err.Message(), StartsWith("failed to unregister service: "));
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(RegistryTest, ConcurrentExchanges) {
  auto client = MakeClient(server_.URL());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      Error e = (i % 2 == 0) ? client->Heartbeat(Context::Background())
                             : client->Unregister(Context::Background());
      if (e) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server_.RequestCount(), 8u);
}

// ---------------------------------------------------------------------------
// TLS: the shared loopback HTTPS server, its certificate made at test time for
// the name "localhost" (and no IP address).

TEST(RegistryTLSTest, VerifiesTheCertificateAndTheHostName) {
  const TestCertificate cert = MakeTestCertificate();
  TLSHTTPServer server(cert);
  const std::string port = std::to_string(server.Port());
  struct Case {
    std::string url;
    bool trust_ca;
    bool ok;
    const char* contains;  // a piece of the error text when !ok
  };
  const Case cases[] = {
      {"https://localhost:" + port, true, true, ""},
      {"https://localhost:" + port + "/", true, true, ""},
      // Not among the trusted roots.
      {"https://localhost:" + port, false, false, "certificate verify failed"},
      // Trusted, but issued for another name.
      {"https://127.0.0.1:" + port, true, false, "certificate verify failed"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    ClientOptions opts;
    opts.plain_log = log.Sink();
    opts.exchange_limit = 5s;
    if (c.trust_ca) opts.extra_ca_pem = cert.cert_pem;
    auto client = NewClient(c.url, "svc", "t", "e", std::nullopt, opts);
    const size_t before = server.Requests().size();
    Error err = client->Register(Context::Background());
    if (c.ok) {
      EXPECT_FALSE(err) << c.url << ": " << err.Message();
      EXPECT_EQ(server.Requests().size(), before + 1) << c.url;
    } else {
      ASSERT_TRUE(err) << c.url;
      EXPECT_THAT(err.Message(), StartsWith("failed to register service: ")) << c.url;
      EXPECT_THAT(err.Message(), HasSubstr(c.contains)) << c.url << ": " << err.Message();
      EXPECT_EQ(server.Requests().size(), before) << "nothing may be sent to an unverified peer";
    }
  }
}

// ---------------------------------------------------------------------------
// The heartbeat loop.

TEST_F(RegistryTest, HeartbeatCadence) {
  auto client = MakeClient(server_.URL());
  const auto start = SteadyClock::now();
  std::thread loop([&] { client->StartHeartbeat(Context::Background(), 100ms); });
  ASSERT_TRUE(server_.WaitForRequests(4, 5s));
  client->Stop();
  loop.join();
  const auto stopped = SteadyClock::now();

  auto reqs = server_.Requests();
  ASSERT_GE(reqs.size(), 4u);
  // No heartbeat at once: the first one comes one interval after the start.
  EXPECT_GE(reqs[0].received - start, 95ms);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/v1/registry/services/brannow/heartbeat");
  }
  // Roughly one per interval, never faster than the grid allows.
  EXPECT_LE(reqs.size(), static_cast<size_t>((stopped - start) / 100ms) + 1);
  // Stop ends the loop: nothing more is sent.
  EXPECT_TRUE(testing::HoldsFor([&] { return server_.RequestCount() == reqs.size(); }, 250ms));
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(RegistryTest, SlowHeartbeatsDoNotCauseABurst) {
  // The first heartbeat takes two intervals and a bit; later ones are quick.
  // It ends 90% of an interval before the next tick, so a loaded machine that
  // delays the immediate heartbeat does not bring it near the next one.
  std::atomic<int> seen{0};
  server_.RespondWith([&](const RecordedRequest&) {
    CannedResponse r;
    if (seen++ == 0) r.delay = 420ms;
    return r;
  });
  auto client = MakeClient(server_.URL());
  std::thread loop([&] { client->StartHeartbeat(Context::Background(), 200ms); });
  ASSERT_TRUE(server_.WaitForRequests(5, 5s));
  client->Stop();
  loop.join();

  auto reqs = server_.Requests();
  // After the slow one, at most one tick was pending: one immediate heartbeat,
  // then back on the grid. A catch-up would send several back to back.
  int quickGaps = 0;
  for (size_t i = 2; i < reqs.size(); ++i) {
    if (reqs[i].received - reqs[i - 1].received < 40ms) ++quickGaps;
  }
  EXPECT_EQ(quickGaps, 0);
}

TEST_F(RegistryTest, StopBeforeStartAndRepeatedStop) {
  auto client = MakeClient(server_.URL());
  EXPECT_FALSE(client->Stopped());
  client->Stop();
  client->Stop();  // no effect, no failure
  EXPECT_TRUE(client->Stopped());
  auto start = SteadyClock::now();
  // A 20 s interval: returning well before it shows that none was waited.
  client->StartHeartbeat(Context::Background(), 20s);
  EXPECT_LT(SteadyClock::now() - start, 10s);
  std::thread late([&] { client->StartHeartbeat(Context::Background(), 20s); });
  late.join();
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(RegistryTest, StopReachesEveryLoop) {
  auto client = MakeClient(server_.URL());
  std::thread a([&] { client->StartHeartbeat(Context::Background(), 1h); });
  std::thread b([&] { client->StartHeartbeat(Context::Background(), 1h); });
  std::this_thread::sleep_for(50ms);
  std::thread s1([&] { client->Stop(); });
  std::thread s2([&] { client->Stop(); });
  s1.join();
  s2.join();
  a.join();
  b.join();
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(RegistryTest, FailingHeartbeatsAreLoggedAndTheLoopGoesOn) {
  server_.Respond(CannedResponse::Status(404));
  auto client = MakeClient(server_.URL());
  std::thread loop([&] { client->StartHeartbeat(Context::Background(), 50ms); });
  ASSERT_TRUE(server_.WaitForRequests(3, 5s));
  client->Stop();
  loop.join();
  auto reqs = server_.Requests();
  for (const auto& r : reqs) {
    EXPECT_EQ(r.target, "/api/v1/registry/services/brannow/heartbeat") << "no re-registration";
  }
  auto msgs = log_.PlainMessages();
  EXPECT_EQ(msgs.size(), reqs.size());
  for (const auto& m : msgs) {
    EXPECT_EQ(m, "Heartbeat failed with status: 404 (service may need re-registration)");
  }
}

TEST_F(RegistryTest, TransportErrorsInTheLoopAreLogged) {
  auto client = MakeClient("http://127.0.0.1:" + std::to_string(ClosedPort()));
  std::thread loop([&] { client->StartHeartbeat(Context::Background(), 30ms); });
  ASSERT_TRUE(testing::WaitFor([&] { return log_.Lines().size() >= 2; }, 5s));
  client->Stop();
  loop.join();
  auto msgs = log_.PlainMessages();
  ASSERT_GE(msgs.size(), 2u);
  for (const auto& m : msgs)
    EXPECT_THAT(m, StartsWith("Heartbeat error: failed to send heartbeat: "));
}

TEST_F(RegistryTest, ContextEndDuringAHeartbeatAbortsItAndEndsTheLoop) {
  server_.Respond(CannedResponse::NeverAnswer());
  auto client = MakeClient(server_.URL());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread loop([&, ctx = ctx] { client->StartHeartbeat(ctx, 50ms); });
  ASSERT_TRUE(server_.WaitForRequests(1, 5s));
  auto start = SteadyClock::now();
  cancel();
  loop.join();
  EXPECT_LT(SteadyClock::now() - start, 2s);
  auto msgs = log_.PlainMessages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_THAT(msgs[0], StartsWith("Heartbeat error: failed to send heartbeat: POST "));
  EXPECT_THAT(msgs[0], HasSubstr("context canceled"));
  EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(RegistryTest, ContextEndWhileWaitingEndsTheLoop) {
  auto client = MakeClient(server_.URL());
  for (Duration interval : {Duration(1h), Duration::max()}) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
    auto start = SteadyClock::now();
    client->StartHeartbeat(ctx, interval);
    EXPECT_LT(SteadyClock::now() - start, 2s);
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(RegistryTest, StopDoesNotAbortAHeartbeatInFlight) {
  server_.Respond(CannedResponse::Delayed(300ms, 200));
  auto client = MakeClient(server_.URL());
  std::thread loop([&] { client->StartHeartbeat(Context::Background(), 50ms); });
  ASSERT_TRUE(server_.WaitForRequests(1, 5s));
  client->Stop();
  loop.join();
  // The heartbeat finished normally: no error was logged.
  EXPECT_TRUE(log_.Lines().empty());
  EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(RegistryTest, NonPositiveIntervalSendsNothingAndDoesNotSpin) {
  for (Duration interval : {Duration::zero(), Duration(-5s)}) {
    RecordingHTTPServer server;
    LogCapture log;
    ClientOptions opts;
    opts.plain_log = log.Sink();
    auto client = NewClient(server.URL(), "svc", "t", "e", std::nullopt, opts);
    // The loop thread's own CPU time, not the process's: the recording
    // server and a sanitizer's runtime use CPU of their own meanwhile.
    std::atomic<double> cpu{-1};
    std::thread loop([&] {
      const double cpu0 = ThreadCPUSeconds();
      client->StartHeartbeat(Context::Background(), interval);
      cpu = ThreadCPUSeconds() - cpu0;
    });
    ASSERT_TRUE(testing::WaitFor([&] { return log.PlainMessages().size() == 1; }, 10s));
    std::this_thread::sleep_for(300ms);  // time in which a spinning loop would burn CPU
    client->Stop();
    loop.join();
    EXPECT_LT(cpu.load(), 0.03) << "the loop must block, not spin";
    EXPECT_EQ(server.RequestCount(), 0u);
    ASSERT_EQ(log.PlainMessages().size(), 1u);
    EXPECT_THAT(log.PlainMessages()[0], HasSubstr("Heartbeat disabled: interval"));
  }
}

TEST_F(RegistryTest, OwnedHeartbeatThread) {
  auto client = MakeClient(server_.URL());
  client->StartHeartbeatThread(Context::Background(), 50ms);
  ASSERT_TRUE(server_.WaitForRequests(2, 5s));
  client->Stop();
  std::this_thread::sleep_for(150ms);  // a heartbeat in flight at Stop still arrives
  size_t afterStop = server_.RequestCount();
  EXPECT_TRUE(testing::HoldsFor([&] { return server_.RequestCount() == afterStop; }, 300ms));
}

TEST_F(RegistryTest, DestructorEndsAnOwnedLoopWithAHeartbeatInFlight) {
  server_.Respond(CannedResponse::NeverAnswer());
  auto client = MakeClient(server_.URL());  // 5 s limit
  client->StartHeartbeatThread(Context::Background(), 20ms);
  ASSERT_TRUE(server_.WaitForRequests(1, 5s));
  auto start = SteadyClock::now();
  client.reset();
  EXPECT_LT(SteadyClock::now() - start, 2s);
  EXPECT_TRUE(server_.WaitForClosedByClient(1, 5s));
  auto msgs = log_.PlainMessages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_THAT(msgs[0], HasSubstr("context canceled"));
}

}  // namespace
}  // namespace brannow::registry

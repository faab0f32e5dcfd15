/*
 * Drives the HTTP client against servers on the local host and checks what it returns and what
 * reaches the peer. RawHTTPServer plays back fixed bytes, which allows malformed and oversized
 * answers; RecordingHTTPServer keeps the requests and counts connections. Send builds a new Client
 * for each call, so no connection outlives it. The tests about kept connections instead call Do
 * repeatedly on one Client, and their counts depend on the order of those calls.
 */
#include "http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "testing/raw_http_server.h"
#include "testing/recording_http_server.h"

namespace brannow::http {
namespace {

using namespace std::chrono_literals;
using testing::CannedResponse;
using ::testing::HasSubstr;
using testing::RawHTTPServer;
using testing::RecordingHTTPServer;
using ::testing::StartsWith;

// The method is passed in lower case on purpose: later tests expect "POST" on the wire and in
// error texts. An unusable URL comes back as an error before any client is made.
Result<ClientResponse> Send(const std::string& url, HeaderList headers = {}) {
  auto req = NewRequest("post", url, "payload");
  if (!req.ok()) return req.error();
  req->headers = std::move(headers);
  ClientOptions o;
  // Ends an exchange that hangs, so a fault shows as a failed test and not as a stuck one.
  o.exchange_limit = 5s;
  Client c(o);
  return c.Do(Context::Background(), *req);
}

// Only the last head counts. A client that took the first one would report 100 where the peer said
// 503.
TEST(HTTPClientTest, InterimAnswersAreSkipped) {
  struct Case {
    std::string answer;
    int status;
  };
  const Case cases[] = {
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n",
       503},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n"
       "HTTP/1.1 204 No Content\r\n\r\n",
       204},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    RawHTTPServer server(c.answer);
    auto res = Send(server.URL());
    ASSERT_TRUE(res.ok()) << res.error().Message();
    EXPECT_EQ(res->status, c.status);
  }
}

// Builds n interim heads, each with a padding field when fieldBytes is not 0. Interims(7, 10000)
// gives seven heads of 10,034 bytes, 70,238 together: below the limit of 8 answers and each well
// below 64 KiB, so only a limit on their sum can refuse them.
std::string Interims(int n, std::size_t fieldBytes = 0) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += "HTTP/1.1 100 Continue\r\n";
    if (fieldBytes > 0) out += "X-Pad: " + std::string(fieldBytes, 'p') + "\r\n";
    out += "\r\n";
  }
  return out;
}

// What a hostile peer can make of an exchange: interim answers and heads are
// bounded; a body's length never turns a status into a failure.
TEST(HTTPClientTest, HostileAnswersAreBounded) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    const char* name;
    std::string answer;
    int status;         // 0: the exchange fails
    const char* error;  // part of the failure's text
  };
  const Case cases[] = {
      {"8 interim answers", Interims(8) + ok, 200, ""},
      {"9 interim answers", Interims(9) + ok, 0, "more than 8 interim answers"},
      {"interim heads over 64 KiB together", Interims(7, 10000) + ok, 0, "heads over 65536 bytes"},
      {"a final head over 64 KiB",
       "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'b') + "\r\n\r\n", 0, "heads over"},
      {"a 1 GB length", "HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\nabc", 200, ""},
      {"a 1 GB length on a refusal", "HTTP/1.1 503 No\r\nContent-Length: 1000000000\r\n\r\n", 503,
       ""},
      {"an endless chunked body",
       "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n" +
           [] {
             // Forty chunks of 0x1000 bytes are 163,840 bytes, more than the client reads of a
             // body, and no zero-size chunk ends them. The status must still come through.
             std::string c;
             for (int i = 0; i < 40; ++i) c += "1000\r\n" + std::string(0x1000, 'c') + "\r\n";
             return c;
           }(),
       201, ""},
      {"a body cut short", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHTTPServer server(c.answer);
    auto res = Send(server.URL());
    if (c.status == 0) {
      ASSERT_FALSE(res.ok());
      EXPECT_THAT(res.error().Message(), HasSubstr(c.error));
    } else {
      ASSERT_TRUE(res.ok()) << res.error().Message();
      EXPECT_EQ(res->status, c.status);
    }
  }
}

TEST(HTTPClientTest, AnEndlessStreamOfInterimAnswersEndsAtOnce) {
  RawHTTPServer server("HTTP/1.1 100 Continue\r\n\r\n", /*repeat=*/true);
  auto res = Send(server.URL());
  ASSERT_FALSE(res.ok());
  // The text shows that the count ended the exchange; running into the 5 s limit would give a
  // different error.
  EXPECT_THAT(res.error().Message(), HasSubstr("more than 8 interim answers"));
}

TEST(HTTPClientTest, BodiesUpTo64KiBAreReadAndLongerOnesLeft) {
  RecordingHTTPServer server;
  ClientOptions o;
  o.exchange_limit = 5s;
  Client c(o);
  auto req = NewRequest("POST", server.URL() + "/x", "payload");
  ASSERT_TRUE(req.ok());
  struct Case {
    std::size_t size;
    bool complete;
    std::size_t connections;  // made so far: a body left unread costs the connection
  };
  // The rows depend on their order. The 65537-byte body is still answered on connection 1 but not
  // read to its end, so that connection cannot carry another exchange and the 10-byte row makes
  // the second one.
  const Case cases[] = {{0, true, 1}, {65536, true, 1}, {65537, false, 1}, {10, true, 2}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.size);
    CannedResponse r = CannedResponse::Status(200);
    r.body = std::string(k.size, 'b');
    server.Respond(r);
    auto res = c.Do(Context::Background(), *req);
    ASSERT_TRUE(res.ok()) << res.error().Message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body_complete, k.complete);
    // An incomplete body is not compared, as only its status is promised.
    if (k.complete) {
      EXPECT_EQ(res->body, r.body);
    }
    EXPECT_EQ(server.Connections(), k.connections);
  }
}

TEST(HTTPClientTest, OneConnectionCarriesManyExchanges) {
  RecordingHTTPServer server;
  ClientOptions o;
  o.exchange_limit = 5s;
  Client c(o);
  auto req = NewRequest("POST", server.URL() + "/v1/traces", "batch");
  ASSERT_TRUE(req.ok());
  for (int i = 0; i < 100; ++i) {
    auto res = c.Do(Context::Background(), *req);
    ASSERT_TRUE(res.ok()) << res.error().Message();
    ASSERT_EQ(res->status, 200);
  }
  EXPECT_EQ(server.RequestCount(), 100u);
  EXPECT_EQ(server.Connections(), 1u);
  // HTTP/1.1 keeps connections open by default, so the client sends no Connection field.
  for (const auto& r : server.Requests()) EXPECT_EQ(r.Header("Connection"), std::nullopt);

  // The peer closes it (an answer that says so): the next exchange makes a
  // new one.
  CannedResponse closing = CannedResponse::Status(200);
  closing.headers = {{"Connection", "close"}};
  server.Respond(closing);
  ASSERT_TRUE(c.Do(Context::Background(), *req).ok());
  // Waits until the client has closed its side, so that the next exchange cannot meet the old
  // connection.
  EXPECT_TRUE(server.WaitForClosedByClient(1, 5s));
  // Without this the second connection would be closed by its answer too, and CloseIdleConnections
  // would have nothing left to close.
  server.Respond(CannedResponse::Status(200));
  ASSERT_TRUE(c.Do(Context::Background(), *req).ok());
  EXPECT_EQ(server.Connections(), 2u);

  // Closed by the client at shutdown.
  c.CloseIdleConnections();
  // The number is a running total: the connection closed earlier and this one.
  EXPECT_TRUE(server.WaitForClosedByClient(2, 5s));
}

TEST(HTTPClientTest, AKeptConnectionThePeerDropsIsMadeAgain) {
  RecordingHTTPServer server;
  ClientOptions o;
  o.exchange_limit = 5s;
  Client c(o);
  auto req = NewRequest("POST", server.URL() + "/hb");
  ASSERT_TRUE(req.ok());
  ASSERT_TRUE(c.Do(Context::Background(), *req).ok());
  // The second request reaches the kept connection, which the peer closes
  // without an answer; it is sent once more on a new connection.
  std::atomic<int> n{0};
  server.RespondWith([&](const testing::RecordedRequest&) {
    CannedResponse r = CannedResponse::Status(202);
    // True only for the first request after the handler is installed; the resent one gets its 202.
    r.hang_up = ++n == 1;
    return r;
  });
  auto res = c.Do(Context::Background(), *req);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->status, 202);
  // Three requests reached the server: the first exchange, the one hung up on, and its repeat.
  EXPECT_EQ(server.RequestCount(), 3u);
  EXPECT_EQ(server.Connections(), 2u);

  // On a new connection a hang-up is a failure, and nothing is sent again.
  RecordingHTTPServer fresh;
  // The same client has no kept connection to this server, so its first request travels on a new
  // one. A repeat is meant for a connection that may have gone stale while idle, and the count of
  // 1 shows that none happens here.
  CannedResponse hang;
  hang.hang_up = true;
  fresh.Respond(hang);
  auto freq = NewRequest("POST", fresh.URL() + "/hb");
  ASSERT_TRUE(freq.ok());
  auto failed = c.Do(Context::Background(), *freq);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().Message(), HasSubstr("read response"));
  EXPECT_EQ(fresh.RequestCount(), 1u);
}

// After the 100 the client goes on reading for a final head, and the end of the stream must not
// turn the interim status into a result.
TEST(HTTPClientTest, InterimAnswerWithoutAFinalOneIsAFailure) {
  RawHTTPServer server("HTTP/1.1 100 Continue\r\n\r\n");
  auto res = Send(server.URL());
  ASSERT_FALSE(res.ok());
  EXPECT_THAT(res.error().Message(), StartsWith("POST \"http://127.0.0.1:"));
  EXPECT_THAT(res.error().Message(), HasSubstr("read response"));
}

TEST(HTTPClientTest, GarbageAnswerIsAFailure) {
  RawHTTPServer server("SSH-2.0-OpenSSH_9.2\r\n");
  auto res = Send(server.URL());
  ASSERT_FALSE(res.ok());
  // A first line that is no HTTP status line fails in the same step as a missing answer.
  EXPECT_THAT(res.error().Message(), HasSubstr("read response"));
}

TEST(HTTPClientTest, ResponseHeadersAreKept) {
  RawHTTPServer server(
      "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 7\r\nContent-Length: 10\r\n\r\n0123456789");
  auto res = Send(server.URL());
  ASSERT_TRUE(res.ok()) << res.error().Message();
  // A refusal such as 429 is a result, not an error, so the caller can read its Retry-After. Names
  // are matched in any letter case, and an absent field gives an empty optional.
  EXPECT_EQ(res->status, 429);
  EXPECT_EQ(res->Header("retry-after"), "7");
  EXPECT_EQ(res->Header("RETRY-AFTER"), "7");
  EXPECT_EQ(res->Header("X-Missing"), std::nullopt);
}

TEST(HTTPClientTest, HeadersAreSentInOrderAndLineBreaksRefused) {
  RecordingHTTPServer server;
  auto res =
      Send(server.URL() + "/p?q=1", {{"X-A", "1"}, {"Content-Type", "application/x-protobuf"}});
  ASSERT_TRUE(res.ok()) << res.error().Message();
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/p?q=1");
  EXPECT_EQ(reqs[0].body, "payload");
  EXPECT_EQ(reqs[0].Header("X-A"), "1");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-protobuf");

  // A line break in a value or a name would let it start a header line of its own. Both are
  // refused before anything is sent, which is why the request count below stays at 1.
  for (const HeaderList& bad :
       {HeaderList{{"X-A", "1\r\nX-Injected: 2"}}, HeaderList{{"X\nB", "1"}}}) {
    auto r = Send(server.URL(), bad);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Message(), HasSubstr("invalid header field"));
  }
  EXPECT_EQ(server.RequestCount(), 1u);
}

// Unreserved characters stay. A slash is escaped so that the result remains one segment, and a
// percent sign becomes %25 so that decoding gives it back. Text outside ASCII is escaped byte by
// byte: D0 96 gives %D0%96.
TEST(HTTPClientTest, EscapePathSegment) {
  const std::pair<std::string, std::string> cases[] = {
      {"brannow", "brannow"}, {"my svc", "my%20svc"}, {"a/b", "a%2Fb"}, {"a-b_c.d~e", "a-b_c.d~e"},
      {"?#%", "%3F%23%25"},   {"\xd0\x96", "%D0%96"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapePathSegment(in), want) << in;
}

TEST(HTTPClientTest, ClientCertificateNeedsItsKey) {
  RecordingHTTPServer server;
  ClientOptions o;
  o.tls.client_cert_pem = "-----BEGIN CERTIFICATE-----\n";
  Client c(o);
  // The https scheme brings the TLS options into use. A certificate without its key fails during
  // set-up, so the plain HTTP server behind the port never sees a request.
  auto req = NewRequest("GET", "https://127.0.0.1:" + std::to_string(server.Port()));
  ASSERT_TRUE(req.ok());
  auto res = c.Do(Context::Background(), *req);
  ASSERT_FALSE(res.ok());
  EXPECT_THAT(res.error().Message(), HasSubstr("tls set-up"));
  EXPECT_EQ(server.RequestCount(), 0u);
}

}  // namespace
}  // namespace brannow::http

#include "http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/raw_http_server.h"
#include "testing/recording_http_server.h"

namespace brannow::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::RawHTTPServer;
using testing::RecordingHTTPServer;
using ::testing::StartsWith;

Result<ClientResponse> Send(const std::string& url, HeaderList headers = {}) {
  auto req = NewRequest("post", url, "payload");
  if (!req.ok()) return req.error();
  req->headers = std::move(headers);
  ClientOptions o;
  o.exchange_limit = 5s;
  Client c(o);
  return c.Do(Context::Background(), *req);
}

TEST(HttpClientTest, InterimAnswersAreSkipped) {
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

TEST(HttpClientTest, InterimAnswerWithoutAFinalOneIsAFailure) {
  RawHTTPServer server("HTTP/1.1 100 Continue\r\n\r\n");
  auto res = Send(server.URL());
  ASSERT_FALSE(res.ok());
  EXPECT_THAT(res.error().Message(), StartsWith("POST \"http://127.0.0.1:"));
  EXPECT_THAT(res.error().Message(), HasSubstr("read response"));
}

TEST(HttpClientTest, GarbageAnswerIsAFailure) {
  RawHTTPServer server("SSH-2.0-OpenSSH_9.2\r\n");
  auto res = Send(server.URL());
  ASSERT_FALSE(res.ok());
  EXPECT_THAT(res.error().Message(), HasSubstr("read response"));
}

TEST(HttpClientTest, ResponseHeadersAreKept) {
  RawHTTPServer server(
      "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 7\r\nContent-Length: 10\r\n\r\n0123456789");
  auto res = Send(server.URL());
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->status, 429);
  EXPECT_EQ(res->Header("retry-after"), "7");
  EXPECT_EQ(res->Header("RETRY-AFTER"), "7");
  EXPECT_EQ(res->Header("X-Missing"), std::nullopt);
}

TEST(HttpClientTest, HeadersAreSentInOrderAndLineBreaksRefused) {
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

  for (const HeaderList& bad :
       {HeaderList{{"X-A", "1\r\nX-Injected: 2"}}, HeaderList{{"X\nB", "1"}}}) {
    auto r = Send(server.URL(), bad);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Message(), HasSubstr("invalid header field"));
  }
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST(HttpClientTest, EscapePathSegment) {
  const std::pair<std::string, std::string> cases[] = {
      {"brannow", "brannow"}, {"my svc", "my%20svc"}, {"a/b", "a%2Fb"}, {"a-b_c.d~e", "a-b_c.d~e"},
      {"?#%", "%3F%23%25"},   {"\xd0\x96", "%D0%96"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapePathSegment(in), want) << in;
}

TEST(HttpClientTest, ClientCertificateNeedsItsKey) {
  RecordingHTTPServer server;
  ClientOptions o;
  o.tls.client_cert_pem = "-----BEGIN CERTIFICATE-----\n";
  Client c(o);
  auto req = NewRequest("GET", "https://127.0.0.1:" + std::to_string(server.Port()));
  ASSERT_TRUE(req.ok());
  auto res = c.Do(Context::Background(), *req);
  ASSERT_FALSE(res.ok());
  EXPECT_THAT(res.error().Message(), HasSubstr("tls set-up"));
  EXPECT_EQ(server.RequestCount(), 0u);
}

}  // namespace
}  // namespace brannow::http

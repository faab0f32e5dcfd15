/*
 * Drives the HTTP server over loopback sockets: its endpoints, address parsing, timeouts, log
 * lines, shutdown, and its use by the runner. Most tests go through a fixture that runs the
 * blocking Start on a second thread and waits for the listening port before sending requests, so
 * options have to be set before the server is created. Tests about slow handlers park the
 * dependency check on a gate, which lets them act while a request is known to be in handling. A
 * serving Start returns once the server is stopped, so the serving thread is joined after the
 * stop.
 */
#include "service/http_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/context.h"
#include "servicekit/runner.h"
#include "testing/http_client.h"
#include "testing/http_test_server.h"
#include "testing/log_capture.h"
#include "testing/wait.h"

namespace brannow::service {
namespace {

using namespace std::chrono_literals;
using testing::HTTPGet;
using testing::HTTPRequest;
using testing::LogCapture;
using testing::RawExchange;
namespace fs = std::filesystem;

std::string TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "brannow-srv-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so it needs the string's own writable buffer;
  // the same string then holds the created path.
  EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
  return tmpl;
}

void WriteFile(const std::string& path, std::string_view content) {
  // Binary mode and the explicit length keep CRLF, NUL and non-UTF-8 bytes as given, which the
  // byte-for-byte body comparison depends on; trunc drops what an earlier call wrote.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A Server started on its own thread, stopped and joined at the end.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    // The path is chosen but no file is made, so a test starts with the description absent. Tests
    // may still change opts_ until StartServer hands it to NewServer.
    opts_.openapi_path = dir_ + "/openapi.yaml";
  }
  void TearDown() override {
    // The serving thread must have ended before the directory goes and before the members are
    // destroyed: destroying a joinable std::thread terminates the process.
    StopAndJoin();
    fs::remove_all(dir_);
  }

  // Starts on 127.0.0.1 with an ephemeral port; returns the port.
  uint16_t StartServer(
      BoolCheck nats = [] { return true; }, BoolCheck dep = {}, std::string addr = "127.0.0.1:0") {
    server_ = NewServer(std::move(addr), "brannow", Logger(lines_.Sink()), opts_);
    // Start blocks, hence the thread. The checks are captured by value because this function's
    // parameters are gone while the server still calls them.
    thread_ = std::thread([this, nats, dep] {
      server_->Start(Timestamp::Now(), nats, dep);
      start_returned_ = true;
    });
    // Returning after the socket listens lets the caller connect at once. A port of 0 means it did
    // not come up, which callers assert against.
    return server_->WaitListening(10s);
  }
  void StopAndJoin() {
    // Makes the call harmless in tests that build their own server, and after a test has reset
    // server_.
    if (!server_) return;
    stop_result_ = server_->Stop();
    // A test may have joined the thread itself, as StopGivesUpOnLongRequests does, and TearDown
    // then comes here again; joining twice would throw.
    if (thread_.joinable()) thread_.join();
  }

  std::string dir_;
  ServerOptions opts_;
  LogCapture lines_;
  std::shared_ptr<Server> server_;
  std::thread thread_;
  // Written by the serving thread when Start returns and read by the test thread, hence atomic.
  std::atomic<bool> start_returned_{false};
  // Result of the latest StopAndJoin. An Error tests true when it holds a failure, so EXPECT_FALSE
  // on it asserts success.
  Error stop_result_;
};

TEST_F(ServerTest, HealthReportsNATSAndService) {
  struct Case {
    const char* name;
    bool nats;
    std::optional<bool> dep;  // nullopt: no dependency check
    unsigned code;
    const char* checks;
  };
  const Case cases[] = {
      {"all up, no dependency check", true, std::nullopt, 200, R"({"nats":true,"service":true})"},
      {"nats down", false, std::nullopt, 503, R"({"nats":false,"service":true})"},
      {"dependency failing", true, false, 503, R"({"nats":true,"service":false})"},
      {"both failing", false, false, 503, R"({"nats":false,"service":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoolCheck dep;
    // Left empty, dep means that no dependency check exists, and "service" is then reported as
    // true, as the first two rows expect.
    if (c.dep) dep = [v = *c.dep] { return v; };
    uint16_t port = StartServer([v = c.nats] { return v; }, dep);
    ASSERT_NE(port, 0);
    auto h = HTTPGet(port, "/health");
    ASSERT_TRUE(h.ok()) << h.error().Message();
    // /health and /ready must agree on the code, while /live below stays 200 even when both checks
    // fail.
    EXPECT_EQ(h->result_int(), c.code);
    auto doc = boost::json::parse(h->body()).as_object();
    EXPECT_EQ(json::Serialize(doc.at("checks")), c.checks);
    EXPECT_EQ(doc.at("service_name").as_string(), "brannow");
    auto r = HTTPGet(port, "/ready");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->result_int(), c.code);
    auto l = HTTPGet(port, "/live");
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(l->result_int(), 200);
    // The next round reuses the same members, and assigning to thread_ while it is still joinable
    // would terminate the process, so the server is stopped and joined here.
    StopAndJoin();
    EXPECT_FALSE(stop_result_);
    server_.reset();
  }
}

TEST_F(ServerTest, OpenAPIIsReadAfreshEachTime) {
  uint16_t port = StartServer();
  ASSERT_NE(port, 0);
  // Uses EXPECT because ASSERT cannot be used in a lambda that returns a value; the empty response
  // avoids reading a failed result.
  auto get = [&] {
    auto r = HTTPRequest(port, "GET", "/openapi.yaml");
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : http::Response{};
  };

  // Nothing has been written at the path yet: the answer is a bare 404 without body or content
  // type, unlike the router's own 404.
  auto absent = get();
  EXPECT_EQ(absent.result_int(), 404);
  EXPECT_EQ(absent.body(), "");
  EXPECT_EQ(absent.count(http::bhttp::field::content_type), 0u);

  // The explicit length lets the string hold a NUL: 14 characters, CRLF, 16 characters, newline,
  // \xff and the NUL make 35. The const char* constructor would stop before the NUL.
  const std::string v1("openapi: 3.0.3\r\ninfo: {title: x}\n\xff\x00tail", 35);
  WriteFile(opts_.openapi_path, v1);
  auto present = get();
  EXPECT_EQ(present.result_int(), 200);
  EXPECT_EQ(present[http::bhttp::field::content_type], "application/yaml");
  EXPECT_EQ(present.body(), v1);

  // The server keeps running across this rewrite, so a copy cached from the previous request would
  // show up as the old body.
  WriteFile(opts_.openapi_path, "openapi: 3.1.0\n");
  EXPECT_EQ(get().body(), "openapi: 3.1.0\n");

  // The route does not look at the method, and the posted body has no effect on the answer.
  auto post = HTTPRequest(port, "POST", "/openapi.yaml", "x");
  ASSERT_TRUE(post.ok());
  EXPECT_EQ(post->body(), "openapi: 3.1.0\n");

  // The path now exists but cannot be read as a file; it has to give the same empty 404 as a
  // missing one.
  fs::remove(opts_.openapi_path);
  fs::create_directory(opts_.openapi_path);  // unreadable as a file
  auto dir = get();
  EXPECT_EQ(dir.result_int(), 404);
  EXPECT_EQ(dir.body(), "");
}

TEST_F(ServerTest, ServesTheInstalledDescription) {
  // BRANNOW_SOURCE_DIR is joined to the next literal at compile time, so the build has to define
  // it as a quoted string.
  opts_.openapi_path = BRANNOW_SOURCE_DIR "/api/openapi.yaml";
  uint16_t port = StartServer();
  auto r = HTTPGet(port, "/openapi.yaml");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->result_int(), 200);
  // rfind with start position 0 can match at the beginning alone, which makes this a starts-with
  // test.
  EXPECT_EQ(r->body().rfind("openapi: 3.0", 0), 0u);
  // The newlines and the two-space indent tie each path to a line of its own as a key, so a
  // mention inside a description would not count.
  for (const char* path :
       {"\n  /health:\n", "\n  /ready:\n", "\n  /live:\n", "\n  /openapi.yaml:\n"})
    EXPECT_NE(r->body().find(path), std::string::npos) << path;
}

TEST_F(ServerTest, OtherPathsGetTheRoutersNotFound) {
  uint16_t port = StartServer();
  // Near misses of real routes: a trailing slash makes a different path, and the file's place in
  // the source tree is not a route.
  for (const char* target : {"/", "/health/", "/openapi.yaml/", "/metrics/", "/api/openapi.yaml"}) {
    SCOPED_TRACE(target);
    auto r = HTTPGet(port, target);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->result_int(), 404);
    EXPECT_EQ(r->body(), "404 page not found\n");
    EXPECT_EQ((*r)[http::bhttp::field::content_type], "text/plain; charset=utf-8");
  }
}

TEST_F(ServerTest, MetricsAreServed) {
  uint16_t port = StartServer();
  for (const char* method : {"GET", "POST"}) {
    // The query string plays no part in choosing the route, and POST is served like GET.
    auto r = HTTPRequest(port, method, "/metrics?x=1");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->result_int(), 200);
    EXPECT_EQ((*r)[http::bhttp::field::content_type], "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(r->body().find("\n# TYPE brannow_build_info gauge\n"), std::string::npos);
    EXPECT_NE(r->body().find("\nprocess_open_fds "), std::string::npos);
  }
}

TEST_F(ServerTest, HeadAnswersWithoutBody) {
  uint16_t port = StartServer();
  // Sent as raw bytes so that the test sees exactly what follows the header, without a client
  // library interpreting the HEAD answer.
  auto raw = RawExchange(port, "HEAD /live HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(raw.ok()) << raw.error().Message();
  EXPECT_EQ(raw->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *raw;
  // 19 is the length of {"status":"alive"} plus its newline: HEAD announces the size that GET
  // would send.
  EXPECT_NE(raw->find("Content-Length: 19\r\n"), std::string::npos) << *raw;
  // The blank line that ends the header must also be the last four bytes received.
  EXPECT_EQ(raw->substr(raw->size() - 4), "\r\n\r\n") << "no body after the header";
}

TEST_F(ServerTest, KeepAliveAndMalformedRequests) {
  uint16_t port = StartServer();
  // Two requests on one connection, the second closing it.
  auto two = RawExchange(port,
                         "GET /live HTTP/1.1\r\nHost: x\r\n\r\n"
                         "GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(two.ok()) << two.error().Message();
  // Both answers arrive in one string. The second being there shows that the connection stayed
  // open after the first, which did not ask for a close.
  EXPECT_NE(two->find("{\"status\":\"alive\"}\n"), std::string::npos);
  EXPECT_NE(two->find("HTTP/1.1 404 Not Found"), std::string::npos);

  auto bad = RawExchange(port, "THIS IS NOT HTTP\r\n\r\n");
  ASSERT_TRUE(bad.ok()) << bad.error().Message();
  EXPECT_EQ(bad->rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << *bad;
}

TEST_F(ServerTest, LogsListeningWithAddress) {
  uint16_t port = StartServer();
  ASSERT_NE(port, 0);
  StopAndJoin();
  EXPECT_FALSE(stop_result_);
  EXPECT_TRUE(start_returned_);
  auto lines = lines_.Parsed();
  ASSERT_EQ(lines.size(), 1u);  // a Stop ends serving without a line
  EXPECT_EQ(lines[0].keys, (std::vector<std::string>{"level", "addr", "time", "message"}));
  EXPECT_EQ(lines[0].message, "HTTP server listening");
  // The log carries the address as configured, with port 0, not the port that the system picked.
  EXPECT_EQ(lines[0].obj.at("addr").as_string(), "127.0.0.1:0");
  // The listener is gone.
  EXPECT_FALSE(HTTPGet(port, "/live", 2s).ok());
}

TEST_F(ServerTest, BadAddressesFailWithoutTheListeningLine) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor busy(ioc);
  busy.open(boost::asio::ip::tcp::v4());
  busy.set_option(boost::asio::socket_base::reuse_address(true));
  // Port 0 lets the system choose a free port, and busy holds it for the whole test, so the first
  // case meets a real conflict. On Linux reuse_address does not allow a second bind to a port that
  // is being listened on.
  busy.bind({boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  busy.listen();
  const std::string inUse = "127.0.0.1:" + std::to_string(busy.local_endpoint().port());

  struct Case {
    std::string addr;
    std::string error;
  };
  // The first row fails at bind, the others while the address is parsed: no port, a port above
  // 65535, and a service name where a number is required.
  const Case cases[] = {
      {inUse, "listen tcp " + inUse + ": bind: address already in use"},
      {"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:70000", "listen tcp 127.0.0.1:70000: address 127.0.0.1:70000: invalid port"},
      {"127.0.0.1:http", "listen tcp 127.0.0.1:http: address 127.0.0.1:http: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    {
      // Listen reports it, and logs nothing.
      LogCapture lines;
      Server s(c.addr, "brannow", Logger(lines.Sink()), opts_);
      // Each address is tried through Listen and then through Start, because they report
      // differently: Listen returns the error silently, whereas Start returns nothing and logs it.
      Error err = s.Listen();
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.error);
      EXPECT_TRUE(lines.Messages().empty());
      EXPECT_FALSE(s.Stop());
    }
    // Start without Listen logs the failure alone and returns.
    LogCapture lines;
    Server s(c.addr, "brannow", Logger(lines.Sink()), opts_);
    // Runs on the test's own thread, so a Start that went on to serve would hang here.
    s.Start(Timestamp::Now(), [] { return true; }, {});  // returns: nothing to serve
    EXPECT_EQ(lines.Messages(), (std::vector<std::string>{"error HTTP server stopped with error"}));
    auto parsed = lines.Parsed();
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].obj.at("error").as_string(), c.error);
    EXPECT_EQ(s.WaitListening(0s), 0);
    EXPECT_FALSE(s.Stop());
  }
}

TEST_F(ServerTest, ListenBeforeStartHoldsConnectionsUntilServed) {
  LogCapture lines;
  auto s = NewServer("127.0.0.1:0", "brannow", Logger(lines.Sink()), opts_);
  ASSERT_FALSE(s->Listen());
  // The line belongs to Listen, not Start: the same single entry is expected again after the
  // server has run and stopped.
  EXPECT_EQ(lines.Messages(), (std::vector<std::string>{"info HTTP server listening"}));
  EXPECT_FALSE(s->Listen());  // a second call does nothing
  std::thread t([&] { s->Start(Timestamp::Now(), [] { return true; }, {}); });
  // The port has been open since Listen, so the request below may arrive before Start accepts; it
  // then waits in the listen backlog.
  const uint16_t port = s->WaitListening(10s);
  ASSERT_NE(port, 0);
  auto live = HTTPGet(port, "/live");
  ASSERT_TRUE(live.ok()) << live.error().Message();
  EXPECT_EQ(live->result_int(), 200u);
  EXPECT_FALSE(s->Stop());
  t.join();
  EXPECT_EQ(lines.Messages(), (std::vector<std::string>{"info HTTP server listening"}));

  // Listen then Stop without Start: the port is given back.
  auto early = NewServer("127.0.0.1:0", "brannow", Logger(lines.Sink()), opts_);
  ASSERT_FALSE(early->Listen());
  EXPECT_FALSE(early->Stop());
  // Stop is final: Listen now returns an error rather than opening the port again.
  EXPECT_TRUE(early->Listen());  // stopped for good
}

TEST_F(ServerTest, ListensOnAddressForms) {
  struct Case {
    const char* addr;
    const char* connect_to;
  };
  // An empty host is reached through the IPv4 loopback, and the unbracketed "::1:0" is split at
  // its last colon into host ::1 and port 0.
  for (const Case c : {Case{"127.0.0.1:0", "127.0.0.1"}, Case{"localhost:0", "127.0.0.1"},
                       Case{":0", "127.0.0.1"}, Case{"[::1]:0", "::1"}, Case{"::1:0", "::1"}}) {
    SCOPED_TRACE(c.addr);
    boost::asio::io_context ioc;
    boost::system::error_code ec;
    boost::asio::ip::tcp::acceptor probe(ioc);
    const auto ip = boost::asio::ip::make_address(c.connect_to);
    // Tries a bind on the loopback address first, so that a machine without IPv6, for instance,
    // skips the case instead of failing it.
    probe.open(ip.is_v6() ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4(), ec);
    if (!ec) probe.bind({ip, 0}, ec);
    if (ec) {
      std::cerr << "skipping " << c.addr << ": no " << c.connect_to << " here\n";
      continue;
    }
    probe.close();

    LogCapture lines;
    auto s = NewServer(c.addr, "brannow", Logger(lines.Sink()), opts_);
    std::thread t([&] { s->Start(Timestamp::Now(), [] { return true; }, {}); });
    const uint16_t port = s->WaitListening(10s);
    ASSERT_NE(port, 0) << ::testing::PrintToString(lines.Messages());
    // Reach it on the expected loopback address with a plain socket.
    boost::asio::ip::tcp::socket sock(ioc);
    sock.connect({ip, port}, ec);
    EXPECT_FALSE(ec) << ec.message();
    sock.close();
    EXPECT_FALSE(s->Stop());
    // The thread uses s and lines by reference, so it has to end before this round's locals go
    // away.
    t.join();
  }
}

TEST_F(ServerTest, StopBeforeStartSucceedsAndStartThenStaysDown) {
  LogCapture lines;
  Server s("127.0.0.1:0", "brannow", Logger(lines.Sink()), opts_);
  EXPECT_FALSE(s.Stop());
  // Called directly on the test thread: the earlier Stop must make it return without listening or
  // logging.
  s.Start(Timestamp::Now(), [] { return true; }, {});  // returns at once
  EXPECT_EQ(s.WaitListening(0s), 0);
  EXPECT_TRUE(lines.Messages().empty());
}

// Holds the dependency check until released; counts the callers inside.
class Gate {
 public:
  // Returns true when the gate was opened and false when the limit ran out. The limit turns a
  // forgotten Open into a failing check instead of a handler that hangs; once the gate is open,
  // callers pass straight through.
  bool Enter(Duration limit) {
    std::unique_lock lk(mu_);
    ++inside_;
    // Handlers waiting for open_ and a test waiting for inside_ share one condition variable, so
    // waking a single waiter could pick the wrong kind.
    cv_.notify_all();
    bool opened = cv_.wait_for(lk, limit, [&] { return open_; });
    --inside_;
    return opened;
  }
  bool WaitInside(int n, Duration limit) {
    std::unique_lock lk(mu_);
    // Counts callers inside at this moment, not in total, since Enter takes its caller off again
    // on leaving.
    return cv_.wait_for(lk, limit, [&] { return inside_ >= n; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  bool open_ = false;
};

TEST_F(ServerTest, ConnectionsAreServedConcurrently) {
  Gate gate;
  constexpr int kClients = 6;
  // With fewer handler threads than clients the last request could not get into the check, and
  // WaitInside would time out.
  opts_.max_handler_threads = kClients;
  uint16_t port = StartServer([] { return true; }, [&] { return gate.Enter(10s); });
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      auto r = HTTPGet(port, "/ready");
      if (r.ok() && r->result_int() == 200) ++ok;
    });
  }
  // Every request is inside the check at the same time before any may leave.
  EXPECT_TRUE(gate.WaitInside(kClients, 10s));
  gate.Open();
  // The check refers to the local gate, so the requests have to finish before this function
  // returns.
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), kClients);
}

TEST_F(ServerTest, StopWaitsForRequestsInProgress) {
  // Well above the 300 ms for which the request is held below, so Stop has no reason to give up.
  opts_.shutdown_timeout = 5s;
  Gate gate;
  uint16_t port = StartServer([] { return true; }, [&] { return gate.Enter(10s); });
  // Starts as an error so that a missing answer shows up as a failure. The client thread writes
  // it, and it is read after that thread is joined.
  Result<http::Response> reply = MakeError("not answered");
  std::thread client([&] { reply = HTTPGet(port, "/health"); });
  // Without this wait Stop could run before the request arrives and find nothing to wait for.
  ASSERT_TRUE(gate.WaitInside(1, 10s));

  std::atomic<bool> stopped{false};
  Error stopErr;
  // Stop blocks until the request is done, and the gate is opened from the test thread, so Stop
  // needs a thread of its own.
  std::thread stopper([&] {
    stopErr = server_->Stop();
    stopped = true;
  });
  // Stop waits for the request in handling; new connections are refused
  // once it has begun.
  EXPECT_TRUE(testing::HoldsFor([&] { return !stopped.load(); }, 300ms));
  EXPECT_FALSE(HTTPGet(port, "/live", 2s).ok());
  gate.Open();
  stopper.join();
  client.join();
  EXPECT_FALSE(stopErr);
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_EQ(reply->result_int(), 200);
}

TEST_F(ServerTest, StopGivesUpOnLongRequests) {
  // Far below the gate's 10 s, so the shutdown limit runs out while the request is still held.
  opts_.shutdown_timeout = 300ms;
  Gate gate;
  uint16_t port = StartServer([] { return true; }, [&] { return gate.Enter(10s); });
  Result<http::Response> reply = MakeError("not answered");
  std::thread client([&] { reply = HTTPGet(port, "/health"); });
  ASSERT_TRUE(gate.WaitInside(1, 10s));

  const auto t0 = SteadyClock::now();
  Error err = server_->Stop();
  const auto took = SteadyClock::now() - t0;
  EXPECT_TRUE(err.Is(DeadlineExceeded())) << err.Message();
  EXPECT_EQ(err.Message(), "context deadline exceeded");
  // The lower bound shows that the whole limit was used; the upper one, half of the gate's 10 s,
  // shows that Stop did not wait for the handler.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  // Start has returned all the same, without an error line.
  thread_.join();
  EXPECT_EQ(lines_.Messages(), (std::vector<std::string>{"info HTTP server listening"}));
  // The request still finishes and is answered.
  gate.Open();
  client.join();
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_EQ(reply->result_int(), 200);
}

TEST_F(ServerTest, StopClosesIdleKeepAliveConnections) {
  uint16_t port = StartServer();
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket sock(ioc);
  sock.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
  const std::string req = "GET /live HTTP/1.1\r\nHost: x\r\n\r\n";
  boost::asio::write(sock, boost::asio::buffer(req));
  char buf[1024];
  // Taking the answer first leaves the connection idle; the request did not ask for a close, so it
  // stays open.
  size_t n = sock.read_some(boost::asio::buffer(buf));
  EXPECT_NE(std::string(buf, n).find("alive"), std::string::npos);

  EXPECT_FALSE(server_->Stop());  // does not wait for the idle connection
  boost::system::error_code ec;
  sock.read_some(boost::asio::buffer(buf), ec);
  // End of file means that the server closed the connection in an orderly way, not by a reset.
  EXPECT_EQ(ec, boost::asio::error::eof);
}

TEST_F(ServerTest, ReadTimeoutCoversTheWholeRequest) {
  opts_.read_timeout = 300ms;
  uint16_t port = StartServer();
  struct Case {
    const char* name;
    const char* bytes;
  };
  // Both requests stay unfinished: the first lacks the blank line that ends a header, the second
  // promises 10 body bytes and sends 2.
  for (const Case c : {Case{"header never ends", "GET /live HTTP/1.1\r\nHost: x\r\n"},
                       Case{"body never ends",
                            "POST /live HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab"}}) {
    SCOPED_TRACE(c.name);
    const auto t0 = SteadyClock::now();
    auto got = RawExchange(port, c.bytes, 10s);
    const auto took = SteadyClock::now() - t0;
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, "");  // closed without an answer
    // Allows 50 ms of slack under the 300 ms timeout. The upper bound lies below the client's own
    // 10 s limit, so it was the server that ended the exchange.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 5s);
  }
}

TEST_F(ServerTest, WriteTimeoutCountsFromTheHeader) {
  opts_.write_timeout = 200ms;
  Gate gate;
  std::atomic<bool> slow{true};
  // The gate is not opened in this test, so a slow check takes the full 600 ms, three times the
  // write timeout, and then reports a failure.
  uint16_t port = StartServer([] { return true; }, [&] { return slow ? gate.Enter(600ms) : true; });
  // The handler outlasts the write timeout: no answer reaches the client.
  auto late = RawExchange(port, "GET /ready HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(late.ok()) << late.error().Message();
  EXPECT_EQ(*late, "");
  // The timeout cost that one connection alone: the same server answers once the check is quick.
  slow = false;
  auto fast = HTTPGet(port, "/ready");
  ASSERT_TRUE(fast.ok()) << fast.error().Message();
  EXPECT_EQ(fast->result_int(), 200);
}

// The runner drives the real server: it starts it before registering, the
// health checks see the consumer, and the shutdown stops it.
class StubConsumer : public ManagedConsumer {
 public:
  // Complete from the start, so whoever waits on Ready goes on at once.
  StubConsumer() { ready_.Complete(); }
  Error Close() override {
    closed_.Complete();
    connected = false;
    return {};
  }
  bool IsConnected() const override { return connected.load(); }
  const ReadySignal& Ready() const override { return ready_; }
  Error Start(const Context&) override { return {}; }  // subscribed at once
  // Public and atomic because the test flips it while server threads read it through IsConnected.
  std::atomic<bool> connected{true};

 private:
  ReadySignal ready_, closed_;
};

TEST_F(ServerTest, RunnerStartsAndStopsTheServer) {
  http::Router mux;
  // Plays the service registry: answering 201 lets the runner's registration succeed.
  mux.Handle("/api/v1/registry/services",
             [](const http::Request&, http::Response& res) { res.result(201); });
  testing::HTTPTestServer registry(std::move(mux));

  auto consumer = std::make_shared<StubConsumer>();
  auto server = NewServer("127.0.0.1:0", "brannow", Logger(lines_.Sink()), opts_);
  RunConfig cfg;
  cfg.ServiceName = "brannow";
  cfg.RegistryURL = registry.URL();
  // Long enough that no periodic heartbeat falls within the test.
  cfg.HeartbeatInterval = 1h;
  cfg.Consumer = consumer;
  cfg.Server = server;
  cfg.Log = [](std::string_view) {};
  cfg.Registry.plain_log = [](std::string_view) {};
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The init-capture gives the thread its own ctx; before C++20 a structured binding could not be
  // captured by name. Run must treat cancellation as a normal end and return no error.
  std::thread run([&, ctx = ctx] { EXPECT_FALSE(brannow::Run(ctx, cfg)); });

  const uint16_t port = server->WaitListening(10s);
  ASSERT_NE(port, 0);
  auto h = HTTPGet(port, "/health");
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_EQ(h->result_int(), 200);
  auto doc = boost::json::parse(h->body()).as_object();
  EXPECT_EQ(json::Serialize(doc.at("checks")), R"({"nats":true,"service":true})");
  EXPECT_EQ(doc.at("uptime_seconds").as_int64(), 0);
  // The checks read the consumer's state at request time, so the next /ready turns to 503 without
  // a restart.
  consumer->connected = false;
  auto down = HTTPGet(port, "/ready");
  ASSERT_TRUE(down.ok());
  EXPECT_EQ(down->result_int(), 503);

  cancel();
  run.join();
  // The test does not stop the server itself: the refused connection shows that Run did so before
  // returning.
  EXPECT_FALSE(HTTPGet(port, "/live", 2s).ok());
  EXPECT_EQ(lines_.Messages(), (std::vector<std::string>{"info HTTP server listening"}));
}

}  // namespace
}  // namespace brannow::service

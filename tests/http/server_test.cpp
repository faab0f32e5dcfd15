#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/http_client.h"
#include "testing/nats_server.h"  // WaitFor

namespace brannow::http {
namespace {

using namespace std::chrono_literals;
using testing::HTTPGet;
using testing::RawExchange;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

int ThreadCount() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// An http::Server on 127.0.0.1 with an ephemeral port, served on its own
// thread and shut down at the end.
class Served {
 public:
  explicit Served(
      Handler h, ServerOptions opts = {}, LogSink sink = [](std::string_view) {})
      : server_(std::move(h), opts, Logger(std::move(sink))) {
    listen_err_ = server_.Listen("127.0.0.1:0");
    if (!listen_err_) thread_ = std::thread([this] { serve_err_ = server_.Serve(); });
  }
  ~Served() {
    (void)server_.Shutdown(5s);
    if (thread_.joinable()) thread_.join();
  }
  uint16_t Port() const { return server_.Port(); }
  Server& Get() { return server_; }

 private:
  Server server_;
  Error listen_err_, serve_err_;
  std::thread thread_;
};

void Live(const Request& req, Response& res) {
  res.set(bhttp::field::content_type, "text/plain");
  res.body() = std::string(req.target()) + " ok";
}

std::string StatusLine(const std::string& raw) { return raw.substr(0, raw.find("\r\n")); }

// Holds handlers until opened; counts those inside.
class Gate {
 public:
  void Enter() {
    std::unique_lock lk(mu_);
    ++inside_;
    peak_ = std::max(peak_, inside_);
    cv_.notify_all();
    cv_.wait_for(lk, 10s, [&] { return open_; });
    --inside_;
  }
  bool WaitInside(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return inside_ >= n; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int Peak() {
    std::lock_guard lk(mu_);
    return peak_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0, peak_ = 0;
  bool open_ = false;
};

TEST(HttpServer, OverlongHeaderFieldsAre431AndTheServerGoesOn) {
  Served s(Live);
  const std::string big(65534, 'a'), fits(65533, 'a');
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const Case cases[] = {
      {"value of 65,534 bytes", "GET /a HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"name of 65,534 bytes", "GET /a HTTP/1.1\r\nHost: x\r\n" + big + ": v\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"value one byte shorter",
       "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Big: " + fits + "\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"name one byte shorter",
       "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + fits + ": v\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"70,000-byte chunked trailer",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\nX-Trailer: " +
           std::string(70000, 't') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"whole header over the limit",
       "GET /a HTTP/1.1\r\nHost: x\r\n" +
           [] {
             std::string h;
             for (int i = 0; i < 20; ++i)
               h += "X-" + std::to_string(i) + ": " + std::string(60000, 'v') + "\r\n";
             return h;
           }() +
           "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = RawExchange(s.Port(), c.request);
    ASSERT_TRUE(raw.ok()) << raw.error().Message();
    EXPECT_EQ(StatusLine(*raw), c.status);
    auto live = HTTPGet(s.Port(), "/live");
    ASSERT_TRUE(live.ok()) << live.error().Message();
    EXPECT_EQ(live->body(), "/live ok");
  }
}

TEST(HttpServer, BodiesOfAnySizeAreDiscardedAndTheConnectionKept) {
  std::atomic<int> sawBody{0};
  Served s([&](const Request& req, Response& res) {
    sawBody += req.body().empty() ? 0 : 1;
    Live(req, res);
  });
  const std::string mib3(3 << 20, 'b');
  std::string chunked;
  for (int i = 0; i < 48; ++i) chunked += "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
  chunked += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"3 MiB with a length", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                  std::to_string(mib3.size()) + "\r\n\r\n" + mib3},
      {"3 MiB chunked",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The next request on the same connection is answered too: the body was
    // read off to its end.
    auto raw = RawExchange(s.Port(),
                           c.request + "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(raw.ok()) << raw.error().Message();
    EXPECT_EQ(StatusLine(*raw), "HTTP/1.1 200 OK");
    EXPECT_NE(raw->find("/a ok"), std::string::npos);
    EXPECT_NE(raw->find("/b ok"), std::string::npos);
  }
  // A client that waits for "100 Continue" gets it, then the answer.
  auto cont = RawExchange(s.Port(),
                          "POST /c HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                          "Content-Length: 5\r\nConnection: close\r\n\r\nhello");
  ASSERT_TRUE(cont.ok()) << cont.error().Message();
  EXPECT_EQ(StatusLine(*cont), "HTTP/1.1 100 Continue");
  EXPECT_NE(cont->find("HTTP/1.1 200 OK"), std::string::npos) << *cont;
  EXPECT_EQ(sawBody.load(), 0);
}

TEST(HttpServer, IdleConnectionsCostNoThreads) {
  Served s(Live);
  ASSERT_TRUE(HTTPGet(s.Port(), "/warm").ok());  // the I/O thread and one handler thread exist
  const int before = ThreadCount();
  asio::io_context ioc;
  std::vector<tcp::socket> conns;
  for (int i = 0; i < 300; ++i) {
    conns.emplace_back(ioc);
    conns.back().connect({asio::ip::make_address_v4("127.0.0.1"), s.Port()});
  }
  // Every one of them is served: a request on the last one is answered.
  const std::string req = "GET /last HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(conns.back(), asio::buffer(req));
  char buf[256];
  const size_t n = conns.back().read_some(asio::buffer(buf));
  EXPECT_NE(std::string(buf, n).find("/last ok"), std::string::npos);
  EXPECT_LE(ThreadCount(), before + 1);
}

TEST(HttpServer, ConnectionsOverTheBoundAreClosedAtOnce) {
  ServerOptions opts;
  opts.max_connections = 3;
  Served s(Live, opts);
  asio::io_context ioc;
  std::vector<tcp::socket> held;
  for (int i = 0; i < 3; ++i) {
    held.emplace_back(ioc);
    held.back().connect({asio::ip::make_address_v4("127.0.0.1"), s.Port()});
  }
  // The fourth is accepted and closed without an answer.
  auto over = RawExchange(s.Port(), "GET /over HTTP/1.1\r\nHost: x\r\n\r\n", 5s);
  ASSERT_TRUE(over.ok()) << over.error().Message();
  EXPECT_EQ(*over, "");
  // A held one is served, and once one closes a new connection is too.
  const std::string req = "GET /held HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  asio::write(held[0], asio::buffer(req));
  std::string got;
  boost::system::error_code ec;
  asio::read(held[0], asio::dynamic_buffer(got), ec);
  EXPECT_NE(got.find("/held ok"), std::string::npos);
  held[0].close();
  EXPECT_TRUE(testing::WaitFor([&] { return HTTPGet(s.Port(), "/new", 2s).ok(); }, 5s));
}

TEST(HttpServer, AThrowingHandlerEndsOnlyItsConnection) {
  Served s([](const Request& req, Response& res) {
    if (req.target() == "/throw") throw std::runtime_error("boom");
    if (req.target() == "/huge") res.set("X-Huge", std::string(70000, 'h'));  // Beast throws
    Live(req, res);
  });
  for (const char* target : {"/throw", "/huge"}) {
    SCOPED_TRACE(target);
    auto raw = RawExchange(s.Port(), std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(raw.ok()) << raw.error().Message();
    EXPECT_EQ(*raw, "");
    auto ok = HTTPGet(s.Port(), "/after");
    ASSERT_TRUE(ok.ok()) << ok.error().Message();
    EXPECT_EQ(ok->body(), "/after ok");
  }
}

TEST(HttpServer, HandlersRunOnABoundedPoolAndExcessRequestsWait) {
  Gate gate;
  ServerOptions opts;
  opts.max_handler_threads = 2;
  Served s(
      [&](const Request& req, Response& res) {
        gate.Enter();
        Live(req, res);
      },
      opts);
  constexpr int kClients = 5;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&] {
      auto r = HTTPGet(s.Port(), "/q", 20s);
      if (r.ok() && r->result_int() == 200) ++answered;
    });
  ASSERT_TRUE(gate.WaitInside(2));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(gate.Peak(), 2);
  // The I/O thread is not among them: other connections are still accepted
  // and their requests queued.
  gate.Open();
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kClients);
}

TEST(HttpServer, ShutdownBeforeServeAndServeAfterwards) {
  Server server(Live);
  ASSERT_FALSE(server.Listen("127.0.0.1:0"));
  const uint16_t port = server.Port();
  EXPECT_NE(port, 0);
  EXPECT_FALSE(server.Shutdown(1s));
  EXPECT_FALSE(server.Serve());  // returns at once
  EXPECT_FALSE(HTTPGet(port, "/x", 1s).ok());
}

}  // namespace
}  // namespace brannow::http

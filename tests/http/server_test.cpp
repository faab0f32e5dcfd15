#include "http/server.h"

#include "core/event_loop.h"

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
#include <tuple>
#include <vector>

#include "core/context.h"
#include "testing/http_client.h"
#include "testing/nats_server.h"  // WaitFor
#include "testing/wait.h"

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
    std::ignore = server_.Shutdown(5s);  // a destructor cannot report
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

// A GET whose head, final blank line included, is exactly `size` bytes,
// padded in one field.
std::string HeadOfSize(std::size_t size) {
  const std::string start = "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'p') + end;
}

std::string ManyFields(int n) {
  std::string h = "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  for (int i = 2; i < n; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
  return h + "\r\n";
}

TEST(HTTPServer, OverlongHeadsAre431AndTheServerGoesOn) {
  Served s(Live);
  const ServerOptions defaults;
  ASSERT_EQ(defaults.header_limit, 16u * 1024);
  ASSERT_EQ(defaults.max_header_fields, 100u);
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const Case cases[] = {
      {"head of exactly 16 KiB", HeadOfSize(16 * 1024), "HTTP/1.1 200 OK"},
      {"one byte more", HeadOfSize(16 * 1024 + 1), "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a 20,000-byte value",
       "GET /a HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"100 fields", ManyFields(100), "HTTP/1.1 200 OK"},
      {"101 fields", ManyFields(101), "HTTP/1.1 431 Request Header Fields Too Large"},
      {"70,000-byte chunked trailer",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\nX-Trailer: " +
           std::string(70000, 't') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a megabyte of small lines",
       "GET /a HTTP/1.1\r\nHost: x\r\n" +
           [] {
             std::string h;
             while (h.size() < (1 << 20)) h += "a: b\r\n";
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
  // A larger configured limit is still bounded by what a Beast field holds.
  ServerOptions big;
  big.header_limit = 1 << 20;
  Served b(Live, big);
  auto raw = RawExchange(
      b.Port(), "GET /a HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(65534, 'a') + "\r\n\r\n");
  ASSERT_TRUE(raw.ok()) << raw.error().Message();
  EXPECT_EQ(StatusLine(*raw), "HTTP/1.1 431 Request Header Fields Too Large");
}

// What HTTP/1.1 tells a server to refuse. Each refusal closes the connection,
// so bytes after the head never run as a request of their own.
TEST(HTTPServer, HeadsThatHTTP11RefusesAreAnsweredAndClosed) {
  std::atomic<int> handled{0};
  Served s([&](const Request& req, Response& res) {
    ++handled;
    Live(req, res);
  });
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const Case cases[] = {
      {"unknown coding", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"chunked not final",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"a coding before chunked",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"codings in two fields",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"empty coding", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ,\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"HTTP/1.1 without Host", "GET /a HTTP/1.1\r\nX-A: 1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"two Host fields", "GET /a HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"Host with a path", "GET /a HTTP/1.1\r\nHost: x/y\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"Host with user information", "GET /a HTTP/1.1\r\nHost: u@x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"a request line cut before its version", "GET /a x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"unknown method", "BREW /a HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
      {"5,000-byte method", std::string(5000, 'M') + " /a HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = RawExchange(s.Port(), c.request + smuggled);
    ASSERT_TRUE(raw.ok()) << raw.error().Message();
    EXPECT_EQ(StatusLine(*raw), c.status);
    EXPECT_EQ(raw->find("smuggled"), std::string::npos) << *raw;
    EXPECT_NE(raw->find("Connection: close"), std::string::npos) << *raw;
  }
  EXPECT_EQ(handled.load(), 0);

  // What stays accepted: one final chunked coding, in any letter case; an
  // HTTP/1.0 request without Host; Host with a port or an IPv6 literal; a
  // method the server knows, however rarely used.
  const std::string accepted[] = {
      "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "GET /a HTTP/1.0\r\n\r\n",
      "GET /a HTTP/1.1\r\nHost: [::1]:8091\r\n\r\n",
      "GET /a HTTP/1.1\r\nHost:\r\n\r\n",
      "PATCH /a HTTP/1.1\r\nHost: x\r\n\r\n",
  };
  for (const auto& req : accepted) {
    SCOPED_TRACE(req);
    auto raw =
        RawExchange(s.Port(), req + "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(raw.ok()) << raw.error().Message();
    EXPECT_EQ(StatusLine(*raw),
              req.find("HTTP/1.0") != std::string::npos ? "HTTP/1.0 200 OK" : "HTTP/1.1 200 OK");
    EXPECT_NE(raw->find("/a ok"), std::string::npos) << *raw;
  }
}

// Reads until the peer closes; the text read and how long it took.
std::pair<std::string, Duration> ReadToClose(tcp::socket& sock) {
  const auto start = SteadyClock::now();
  std::string got;
  boost::system::error_code ec;
  asio::read(sock, asio::dynamic_buffer(got), ec);
  return {got, SteadyClock::now() - start};
}

TEST(HTTPServer, AHeadHasAShortDeadlineOfItsOwn) {
  ServerOptions opts;
  opts.header_timeout = 300ms;
  opts.read_timeout = 10s;
  Served s(Live, opts);
  asio::io_context ioc;
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), s.Port());

  // A head that trickles in a byte at a time is closed at its deadline,
  // without an answer, although bytes keep coming.
  {
    tcp::socket sock(ioc);
    sock.connect(ep);
    const auto start = SteadyClock::now();
    std::atomic<bool> stop{false};
    std::thread drip([&] {
      const std::string head = "GET /slow HTTP/1.1\r\nHost: x\r\n";
      for (std::size_t i = 0; !stop; ++i) {
        boost::system::error_code ec;
        asio::write(sock, asio::buffer(std::string(1, head[i % head.size()])), ec);
        if (ec) break;
        std::this_thread::sleep_for(50ms);
      }
    });
    auto [got, took] = ReadToClose(sock);
    const auto sinceStart = SteadyClock::now() - start;
    stop = true;
    drip.join();
    EXPECT_EQ(got, "");
    EXPECT_GE(sinceStart, 300ms);
    EXPECT_LT(sinceStart, 5s);  // far below the 10 s request limit
  }
  // A connection that sends nothing is closed at the head's deadline too.
  {
    tcp::socket sock(ioc);
    sock.connect(ep);
    auto [got, took] = ReadToClose(sock);
    EXPECT_EQ(got, "");
    EXPECT_LT(took, 5s);
  }
  // Between requests a keep-alive connection waits for the longer request
  // limit: the deadline of a head counts from its first byte.
  {
    tcp::socket sock(ioc);
    sock.connect(ep);
    const std::string req = "GET /one HTTP/1.1\r\nHost: x\r\n\r\n";
    asio::write(sock, asio::buffer(req));
    char buf[256];
    std::size_t n = sock.read_some(asio::buffer(buf));
    EXPECT_NE(std::string(buf, n).find("/one ok"), std::string::npos);
    std::this_thread::sleep_for(800ms);
    const std::string again = "GET /two HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    asio::write(sock, asio::buffer(again));
    auto [got, took] = ReadToClose(sock);
    EXPECT_NE(got.find("/two ok"), std::string::npos) << got;
  }
}

TEST(HTTPServer, AtTheBoundTheLongestWaitingHeadMakesRoom) {
  ServerOptions opts;
  opts.max_connections = 3;
  Served s(Live, opts);
  asio::io_context ioc;
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), s.Port());
  std::vector<tcp::socket> held;
  for (int i = 0; i < 3; ++i) {
    held.emplace_back(ioc);
    held.back().connect(ep);
    const std::string part = "GET /held HTTP/1.1\r\nHost: x\r\n";
    asio::write(held.back(), asio::buffer(part));
    std::this_thread::sleep_for(20ms);  // keeps their order of arrival
  }
  // A fourth connection is served; the oldest unfinished head gave way.
  auto live = HTTPGet(s.Port(), "/live", 5s);
  ASSERT_TRUE(live.ok()) << live.error().Message();
  EXPECT_EQ(live->body(), "/live ok");
  auto [got, took] = ReadToClose(held[0]);
  EXPECT_EQ(got, "");
  // The two younger ones are still served when they finish their heads.
  for (int i = 1; i < 3; ++i) {
    const std::string rest = "Connection: close\r\n\r\n";
    asio::write(held[i], asio::buffer(rest));
    auto [answer, t] = ReadToClose(held[i]);
    EXPECT_NE(answer.find("/held ok"), std::string::npos) << i;
  }
}

TEST(HTTPServer, ConnectionsOverTheBoundAreClosedWhenAllAreBusy) {
  Gate gate;
  ServerOptions opts;
  opts.max_connections = 2;
  Served s(
      [&](const Request& req, Response& res) {
        if (req.target() == "/gate") gate.Enter();
        Live(req, res);
      },
      opts);
  std::vector<std::thread> busy;
  for (int i = 0; i < 2; ++i)
    busy.emplace_back([&] {
      std::ignore = HTTPGet(s.Port(), "/gate", 20s);  // they only hold the handlers
    });
  ASSERT_TRUE(gate.WaitInside(2));
  // Nothing waits for a head: the new connection is accepted and closed.
  auto over = RawExchange(s.Port(), "GET /over HTTP/1.1\r\nHost: x\r\n\r\n", 5s);
  ASSERT_TRUE(over.ok()) << over.error().Message();
  EXPECT_EQ(*over, "");
  gate.Open();
  for (auto& t : busy) t.join();
  EXPECT_TRUE(testing::WaitFor([&] { return HTTPGet(s.Port(), "/new", 2s).ok(); }, 5s));
}

// A small slowloris: more slow clients than the bound, each reconnecting as
// soon as it is closed. Probes are still answered.
TEST(HTTPServer, ProbesAreAnsweredUnderASlowFlood) {
  ServerOptions opts;
  opts.max_connections = 16;
  Served s(Live, opts);
  std::atomic<bool> stop{false};
  std::atomic<int> reconnects{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 4; ++t) {
    flood.emplace_back([&] {
      asio::io_context ioc;
      const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), s.Port());
      std::vector<std::unique_ptr<tcp::socket>> socks;
      const std::string part = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ";
      while (!stop) {
        // Keep 6 slow heads open per thread; replace the ones closed.
        for (auto& sk : socks) {
          char c;
          boost::system::error_code ec;
          sk->read_some(asio::buffer(&c, 1), ec);
          if (ec != asio::error::would_block) sk.reset();  // closed by the server
        }
        std::erase_if(socks, [](const auto& sk) { return !sk; });
        while (socks.size() < 6 && !stop) {
          auto sk = std::make_unique<tcp::socket>(ioc);
          boost::system::error_code ec;
          sk->connect(ep, ec);
          if (!ec) asio::write(*sk, asio::buffer(part), ec);
          if (!ec) sk->non_blocking(true, ec);
          if (!ec) socks.push_back(std::move(sk));
          ++reconnects;
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ASSERT_TRUE(testing::WaitFor([&] { return reconnects.load() > 200; }, 20s));
  int answered = 0;
  for (int i = 0; i < 5; ++i) {
    auto live = HTTPGet(s.Port(), "/live", 5s);
    if (live.ok() && live->body() == "/live ok") ++answered;
  }
  stop = true;
  for (auto& t : flood) t.join();
  EXPECT_EQ(answered, 5);
}

TEST(HTTPServer, BodiesOfAnySizeAreDiscardedAndTheConnectionKept) {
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

TEST(HTTPServer, IdleConnectionsCostNoThreads) {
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

TEST(HTTPServer, AThrowingHandlerEndsOnlyItsConnection) {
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

TEST(HTTPServer, HandlersRunOnABoundedPoolAndExcessRequestsWait) {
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
  EXPECT_TRUE(testing::HoldsFor([&] { return gate.Peak() == 2; }, 200ms)) << gate.Peak();
  // The I/O thread is not among them: other connections are still accepted
  // and their requests queued.
  gate.Open();
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kClients);
}

TEST(HTTPServer, ShutdownBeforeServeAndServeAfterwards) {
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

namespace brannow::http {
namespace {

// On a shared loop the server makes no I/O thread; destroying it with
// connections still open closes them there and waits until the loop has let
// go of them, and the loop goes on serving the next server.
TEST(SharedLoopServerTest, ServesOnTheLoopAndEndsWithOpenConnections) {
  EventLoop loop;
  for (int round = 0; round < 3; ++round) {
    ServerOptions opts;
    opts.loop = &loop;
    auto server = std::make_unique<Server>(Live, opts);
    ASSERT_FALSE(server->Listen("127.0.0.1:0"));
    const int threadsBefore = ThreadCount();
    ASSERT_FALSE(server->Start());
    EXPECT_LE(ThreadCount(), threadsBefore) << "an I/O thread of its own";
    const uint16_t port = server->Port();
    // Kept-alive connections that stay open while the server goes.
    asio::io_context client;
    std::vector<std::unique_ptr<tcp::socket>> open;
    for (int i = 0; i < 3; ++i) {
      auto s = std::make_unique<tcp::socket>(client);
      s->connect({asio::ip::make_address("127.0.0.1"), port});
      const std::string req = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";
      asio::write(*s, asio::buffer(req));
      std::string got(512, '\0');
      size_t n = s->read_some(asio::buffer(got));
      EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK") << got.substr(0, n);
      open.push_back(std::move(s));
    }
    server.reset();  // returns once the loop let go of every connection
    for (auto& s : open) {
      char c;
      boost::system::error_code ec;
      s->read_some(asio::buffer(&c, 1), ec);
      EXPECT_TRUE(ec) << "still open after the server ended";
    }
  }
}

}  // namespace
}  // namespace brannow::http

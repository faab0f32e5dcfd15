// The service binary's HTTP port under hostile input: over-long header fields
// and a flood of connections under a low descriptor limit. After each, the
// port and the command path still answer.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <memory>

#include "testing/http_client.h"
#include "testing/nats_server.h"
#include "testing/recording_http_server.h"
#include "testing/service_process.h"

namespace brannow::testing {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Starts a real NATS server, a recording registry and the service binary as a child process, then
// sends awkward HTTP traffic at its port. SetUp must come first, because it picks the port, builds
// the environment and lets brannowctl create the streams before a test calls StartService. The
// tests end in checks that the service still works, and TearDown asks it to stop and demands exit
// status 0. The process handle is the last member, so it is destroyed before the servers the
// service talks to.
class HTTPBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(nats_.Start());
    registry_.Respond(CannedResponse::Status(200));
    http_port_ = FreePort();
    env_ = {
        {"NATS_URL", nats_.URL()},
        {"SERVER_HOST", "127.0.0.1"},
        {"SERVER_PORT", std::to_string(http_port_)},
        {"ENGINE_URL", registry_.URL()},
        {"CONFIG_PATH", "/nonexistent/config.yaml"},
        {"HEARTBEAT_INTERVAL", "1s"},
        {"NATS_SUBJECT_PREFIX", std::nullopt},
        {"NATS_QUEUE_GROUP", std::nullopt},
        {"SERVICE_NAME", std::nullopt},
        {"SERVICE_TYPE", std::nullopt},
        {"SERVICE_ENDPOINT", std::nullopt},
    };
    ServiceProcess streams(ProgramPath("brannowctl"), {"streams"}, env_);
    ASSERT_EQ(streams.RunToEnd(20s), 0) << streams.Stderr();
  }

  // Starts the service, with `nofile` as its descriptor limit when non-zero.
  void StartService(int nofile = 0) {
    // The shell lowers its own limit and then execs the service, which inherits it. The program
    // path after the script arrives as $0, and exec keeps the process ID, so a later SIGTERM
    // reaches the service and not a waiting shell.
    if (nofile > 0) {
      svc_ = std::make_unique<ServiceProcess>(
          "/bin/sh",
          std::vector<std::string>{"-c", "ulimit -n " + std::to_string(nofile) + " && exec \"$0\"",
                                   ProgramPath("brannow")},
          env_);
    } else {
      svc_ = std::make_unique<ServiceProcess>(ProgramPath("brannow"), std::vector<std::string>{},
                                              env_);
    }
    ASSERT_FALSE(svc_->Start());
    ASSERT_TRUE(svc_->WaitForStderr("\"HTTP server listening\"", 15s)) << svc_->Stderr();
    ASSERT_TRUE(WaitFor([&] { return HTTPGet(http_port_, "/live", 1s).ok(); }, 10s))
        << svc_->Stderr();
  }

  // The service still answers its probes, commands and heartbeats.
  void ExpectServiceAnswers() {
    auto live = HTTPGet(http_port_, "/live");
    ASSERT_TRUE(live.ok()) << live.error().Message() << "\n" << svc_->Stderr();
    EXPECT_EQ(live->result_int(), 200u);
    EXPECT_EQ(live->body(), "{\"status\":\"alive\"}\n");
    ServiceProcess call(ProgramPath("brannowctl"), {"call", "health_check", "--timeout=10s"}, env_);
    EXPECT_EQ(call.RunToEnd(20s), 0) << call.Stderr() << "\n" << svc_->Stderr();
    // The count is read first and one more request is awaited, so heartbeats from before the
    // disturbance cannot satisfy the check. With a 1 s interval, 5 s leaves room for several.
    const size_t seen = registry_.RequestCount();
    EXPECT_TRUE(registry_.WaitForRequests(seen + 1, 5s)) << "heartbeats go on";
    EXPECT_FALSE(svc_->Wait(0ms)) << "the service is still running\n" << svc_->Stderr();
  }

  void TearDown() override {
    // The handle is null when SetUp failed or a test skipped before StartService; there is then
    // nothing to stop.
    if (!svc_) return;
    svc_->Signal(SIGTERM);
    auto status = svc_->Wait(20s);
    ASSERT_TRUE(status) << svc_->Stderr();
    EXPECT_EQ(*status, 0) << svc_->Stderr();
  }

  NATSServer nats_;
  RecordingHTTPServer registry_;
  uint16_t http_port_ = 0;
  Env env_;
  std::unique_ptr<ServiceProcess> svc_;
};

TEST_F(HTTPBinaryTest, OverlongHeaderFieldIs431AndTheServiceGoesOn) {
  StartService();
  auto raw =
      RawExchange(http_port_, "GET /live HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(65534, 'a') +
                                  "\r\n\r\n");
  ASSERT_TRUE(raw.ok()) << raw.error().Message();
  // Compares the status line alone. Without a CRLF, find gives npos and substr keeps the whole
  // reply, so the mismatch prints all of it.
  EXPECT_EQ(raw->substr(0, raw->find("\r\n")), "HTTP/1.1 431 Request Header Fields Too Large");
  ExpectServiceAnswers();
}

TEST_F(HTTPBinaryTest, LargeRequestBodiesAreNoError) {
  StartService();
  // 2 << 20 is 2,097,152 bytes, a 2 MiB body on a probe path that has no use for it.
  auto r = HTTPRequest(http_port_, "POST", "/live", std::string(2 << 20, 'b'));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->result_int(), 200u);
}

// 5,000 connections at once against a limit of 256 descriptors: the server
// holds what its bound allows and closes the rest at once; nothing runs out.
TEST_F(HTTPBinaryTest, ConnectionFloodUnderALowDescriptorLimit) {
  constexpr int kConnections = 5000;
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  // Each client socket takes a descriptor in this process too, so 5,200 are wanted. A lower hard
  // limit skips the test; a lower soft limit is raised below.
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < kConnections + 200)
    GTEST_SKIP() << "the test needs " << kConnections + 200 << " descriptors";
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < kConnections + 200) {
    rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? kConnections + 200 : rl.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
  }
  StartService(256);

  // Pending handlers keep raw pointers to a Conn and its buffer, so each one lives on the heap,
  // where growth of the vector does not move it.
  struct Conn {
    explicit Conn(asio::io_context& ioc) : sock(ioc) {}
    tcp::socket sock;
    char buf[64];
    bool answered = false;
  };
  asio::io_context ioc;
  std::vector<std::unique_ptr<Conn>> conns;
  int finished = 0;  // connections answered, closed or failed
  const std::string req = "GET /live HTTP/1.1\r\nHost: x\r\n\r\n";
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), http_port_);
  for (int i = 0; i < kConnections; ++i) {
    conns.push_back(std::make_unique<Conn>(ioc));
    Conn* c = conns.back().get();
    // Each connection raises finished once, at whichever step ends it: a failed connect, a failed
    // write, or the read. One closed by the server ends its read with an error, so it counts as
    // finished but not as answered.
    c->sock.async_connect(ep, [c, &req, &finished](boost::system::error_code ec) {
      if (ec) return void(++finished);
      asio::async_write(
          c->sock, asio::buffer(req), [c, &finished](boost::system::error_code wec, size_t) {
            if (wec) return void(++finished);
            c->sock.async_read_some(asio::buffer(c->buf),
                                    [c, &finished](boost::system::error_code rec, size_t n) {
                                      c->answered = !rec && n > 0;
                                      ++finished;
                                    });
          });
    });
  }
  const auto until = std::chrono::steady_clock::now() + 60s;
  // The handlers run on this thread, inside run_one_for, so the counters need no lock. The 100 ms
  // slice lets the deadline be checked even when nothing completes.
  while (finished < kConnections && std::chrono::steady_clock::now() < until)
    ioc.run_one_for(100ms);
  EXPECT_EQ(finished, kConnections) << "every connection was answered or closed";
  size_t answered = 0;
  for (const auto& c : conns) answered += c->answered ? 1 : 0;
  EXPECT_GT(answered, 0u);
  EXPECT_LT(answered, static_cast<size_t>(kConnections)) << "the bound holds";
  // While the flood is still held open the service is alive...
  EXPECT_FALSE(svc_->Wait(0ms)) << svc_->Stderr();
  // Destroying the sockets closes this side of the flood, which lets the service release its
  // descriptors before it is probed again.
  conns.clear();
  // ...and once it is gone, everything answers again.
  ASSERT_TRUE(WaitFor([&] { return HTTPGet(http_port_, "/live", 1s).ok(); }, 10s))
      << svc_->Stderr();
  ExpectServiceAnswers();
}

}  // namespace
}  // namespace brannow::testing

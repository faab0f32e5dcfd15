// Two attacks on the service binary's HTTP port, with the figures that say
// whether it holds:
//
//  - the header-memory flood: 1,024 connections, each holding an unfinished
//    request head just under the head limit (default 16,000 bytes of small
//    header lines), then closed; resident memory before, while they are held
//    and after they have closed;
//  - the slowloris: 1,100 slow connections (a header line a second, never the
//    end of the head), each reopened as soon as it is closed, for 25 s, while
//    a probe asks GET /live every ~2 s with the kubelet's 1 s timeout; how many
//    of the 13 probes were answered.
//
//   http_flood_bench [program [head-bytes]]
//
// The program defaults to the brannow built beside the benchmark; naming
// another one (an older build) gives the figures to compare with.
#include <sys/resource.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/http_client.h"
#include "testing/nats_server.h"
#include "testing/ports.h"
#include "testing/recording_http_server.h"
#include "testing/service_process.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

constexpr int kFloodConnections = 1024;
constexpr int kSlowConnections = 1100;
constexpr int kProbes = 13;

long RSSKiB(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

void RaiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
      (rl.rlim_max == RLIM_INFINITY || rl.rlim_cur < rl.rlim_max)) {
    rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? 65536 : rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// An unfinished head of about `size` bytes: the request line and header
// lines of 8 bytes each, never the blank line that would end it.
std::string UnfinishedHead(std::size_t size) {
  std::string h = "GET /live HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; h.size() + 8 <= size; ++i) {
    char line[16];
    std::snprintf(line, sizeof line, "%c%c: bb\r\n", 'a' + i % 26, 'a' + (i / 26) % 26);
    h += line;
  }
  return h;
}

// Connections still open, by a non-blocking read of each.
int StillOpen(std::vector<std::unique_ptr<tcp::socket>>& socks) {
  int open = 0;
  for (auto& s : socks) {
    char c;
    ErrorCode ec;
    s->non_blocking(true, ec);
    s->read_some(asio::buffer(&c, 1), ec);
    if (ec == asio::error::would_block) ++open;
  }
  return open;
}

void HeaderFlood(uint16_t port, const std::string& pid, std::size_t headBytes) {
  std::printf("header-memory flood: %d connections, each an unfinished head of %zu bytes\n",
              kFloodConnections, headBytes);
  const long before = RSSKiB(pid);
  const std::string head = UnfinishedHead(headBytes);
  asio::io_context ioc;
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  std::vector<std::unique_ptr<tcp::socket>> socks;
  int written = 0;
  for (int i = 0; i < kFloodConnections; ++i) {
    auto s = std::make_unique<tcp::socket>(ioc);
    ErrorCode ec;
    s->connect(ep, ec);
    if (ec) continue;
    asio::async_write(*s, asio::buffer(head), [&](ErrorCode wec, std::size_t) {
      if (!wec) ++written;
    });
    socks.push_back(std::move(s));
  }
  ioc.run_for(10s);
  std::this_thread::sleep_for(1s);
  const long during = RSSKiB(pid);
  const int open = StillOpen(socks);
  socks.clear();
  std::this_thread::sleep_for(2s);
  const long after = RSSKiB(pid);
  std::printf("  %-44s %8.2f MiB\n", "resident before", before / 1024.0);
  std::printf("  %-44s %8.2f MiB  (%d heads written, %d still open)\n",
              "resident while held (1 s after the last)", during / 1024.0, written, open);
  std::printf("  %-44s %8.2f MiB\n", "resident 2 s after they closed", after / 1024.0);
}

// One slow client: connects, sends a partial head, then a header line each
// second; when the server closes it, it connects again at once.
class SlowClient : public std::enable_shared_from_this<SlowClient> {
 public:
  SlowClient(asio::io_context& ioc, tcp::endpoint ep, int& reconnects)
      : ioc_(ioc), ep_(ep), sock_(ioc), timer_(ioc), reconnects_(reconnects) {}
  void Start() {
    auto self = shared_from_this();
    sock_ = tcp::socket(ioc_);
    sock_.async_connect(ep_, [self](ErrorCode ec) {
      if (ec) return self->Retry();
      asio::async_write(self->sock_, asio::buffer(kStart), [self](ErrorCode, std::size_t) {});
      self->Drip();
      self->sock_.async_read_some(asio::buffer(self->scratch_), [self](ErrorCode, std::size_t) {
        if (self->stopped_) return;
        ++self->reconnects_;
        ErrorCode ignored;
        self->sock_.close(ignored);
        self->timer_.cancel();
        self->Start();
      });
    });
  }
  void Stop() {
    stopped_ = true;
    ErrorCode ignored;
    sock_.close(ignored);
    timer_.cancel();
  }

 private:
  static constexpr std::string_view kStart = "GET / HTTP/1.1\r\nHost: x\r\n";
  void Drip() {
    auto self = shared_from_this();
    timer_.expires_after(1s);
    timer_.async_wait([self](ErrorCode ec) {
      if (ec || self->stopped_) return;
      asio::async_write(self->sock_, asio::buffer(std::string_view("X-Slow: 1\r\n")),
                        [](ErrorCode, std::size_t) {});
      self->Drip();
    });
  }
  void Retry() {
    if (stopped_) return;
    auto self = shared_from_this();
    timer_.expires_after(10ms);
    timer_.async_wait([self](ErrorCode ec) {
      if (!ec && !self->stopped_) self->Start();
    });
  }

  asio::io_context& ioc_;
  tcp::endpoint ep_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  int& reconnects_;
  char scratch_[256];
  bool stopped_ = false;
};

void Slowloris(uint16_t port) {
  std::printf("slowloris: %d slow connections, reopened as they are closed, %d probes\n",
              kSlowConnections, kProbes);
  asio::io_context ioc;
  int reconnects = 0;
  std::vector<std::shared_ptr<SlowClient>> clients;
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  for (int i = 0; i < kSlowConnections; ++i) {
    clients.push_back(std::make_shared<SlowClient>(ioc, ep, reconnects));
    clients.back()->Start();
  }
  std::thread loop([&] { ioc.run_for(40s); });
  std::this_thread::sleep_for(2s);
  int answered = 0;
  for (int i = 0; i < kProbes; ++i) {
    auto live = brannow::testing::HTTPGet(port, "/live", 1s);
    if (live.ok() && live->result_int() == 200) ++answered;
    std::this_thread::sleep_for(2s - 100ms);
  }
  asio::post(ioc, [&] {
    for (auto& c : clients) c->Stop();
    ioc.stop();
  });
  loop.join();
  std::printf("  /live answered in %d of %d probes (%d reconnects of the slow clients)\n", answered,
              kProbes, reconnects);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brannow::testing;
  RaiseDescriptorLimit();
  const std::string program = argc > 1 ? argv[1] : ProgramPath("brannow");
  const std::size_t headBytes = argc > 2 ? std::stoul(argv[2]) : 16000;
  NATSServer nats;
  if (nats.Start()) return 1;
  RecordingHTTPServer registry;
  registry.Respond(CannedResponse::Status(200));
  const uint16_t port = FreePort();
  ServiceProcess svc(program, {},
                     {{"NATS_URL", nats.URL()},
                      {"SERVER_HOST", "127.0.0.1"},
                      {"SERVER_PORT", std::to_string(port)},
                      {"ENGINE_URL", registry.URL()},
                      {"CONFIG_PATH", "/nonexistent/config.yaml"}});
  if (svc.Start()) return 1;
  if (!WaitFor([&] { return HTTPGet(port, "/live", 1s).ok(); }, 15s)) {
    std::fprintf(stderr, "service did not answer:\n%s\n", svc.Stderr().c_str());
    return 1;
  }
  std::printf("%s\n", program.c_str());
  HeaderFlood(port, std::to_string(svc.Pid()), headBytes);
  std::this_thread::sleep_for(1s);
  Slowloris(port);
  svc.Signal(SIGTERM);
  svc.Wait(20s);
  return 0;
}

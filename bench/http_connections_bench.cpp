// Resident memory and threads of the service binary while it holds many open
// HTTP connections: first idle, then each after one keep-alive request. The
// figures come from /proc/<pid>/status of the running service; the same
// figures follow for the bare HTTP server inside this process.
#include <sys/resource.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "http/server.h"
#include "testing/http_client.h"
#include "testing/nats_server.h"
#include "testing/ports.h"
#include "testing/recording_http_server.h"
#include "testing/service_process.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr int kConnections = 2000;

struct Status {
  long rssKiB = -1;
  long threads = -1;
};

Status ReadStatus(const std::string& pid) {
  Status s;
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) s.threads = std::stol(line.substr(8));
  }
  return s;
}

void Print(const char* what, const Status& s) {
  std::printf("  %-44s RSS %6.2f MiB  threads %ld\n", what, s.rssKiB / 1024.0, s.threads);
}

// Holds kConnections connections to the port; Request sends one keep-alive
// request on each and counts the answers (the others were closed at once).
class Clients {
 public:
  explicit Clients(uint16_t port) {
    const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
    for (int i = 0; i < kConnections; ++i) {
      socks_.push_back(std::make_unique<tcp::socket>(ioc_));
      boost::system::error_code ec;
      socks_.back()->connect(ep, ec);
    }
  }
  int Request() {
    int answered = 0, finished = 0;
    const std::string req = "GET /live HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<std::array<char, 256>> bufs(socks_.size());
    for (size_t i = 0; i < socks_.size(); ++i) {
      tcp::socket* s = socks_[i].get();
      char* buf = bufs[i].data();
      asio::async_write(*s, asio::buffer(req), [s, buf, &answered, &finished](auto ec, size_t) {
        if (ec) return void(++finished);
        s->async_read_some(asio::buffer(buf, 256), [&answered, &finished](auto rec, size_t n) {
          answered += (!rec && n > 0) ? 1 : 0;
          ++finished;
        });
      });
    }
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (finished < static_cast<int>(socks_.size()) && std::chrono::steady_clock::now() < until)
      ioc_.run_one_for(100ms);
    return answered;
  }

 private:
  asio::io_context ioc_;
  std::vector<std::unique_ptr<tcp::socket>> socks_;
};

void RaiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
      (rl.rlim_max == RLIM_INFINITY || rl.rlim_cur < rl.rlim_max)) {
    rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? 65536 : rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

int BenchBinary() {
  using namespace brannow::testing;
  NATSServer nats;
  if (nats.Start()) return 1;
  RecordingHTTPServer registry;
  registry.Respond(CannedResponse::Status(200));
  const uint16_t port = FreePort();
  ServiceProcess svc(ProgramPath("brannow"), {},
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
  const std::string pid = std::to_string(svc.Pid());
  std::printf("service binary (connection bound 1024), %d client connections:\n", kConnections);
  std::this_thread::sleep_for(200ms);
  Print("started, no connection", ReadStatus(pid));
  {
    Clients clients(port);
    std::this_thread::sleep_for(500ms);
    Print("connections open, idle", ReadStatus(pid));
    const int answered = clients.Request();
    std::this_thread::sleep_for(200ms);
    char what[64];
    std::snprintf(what, sizeof what, "after one request each (%d held)", answered);
    Print(what, ReadStatus(pid));
  }
  svc.Signal(SIGTERM);
  svc.Wait(20s);
  return 0;
}

int BenchInProcess() {
  brannow::http::ServerOptions opts;
  opts.max_connections = 4096;
  brannow::http::Server server(
      [](const brannow::http::Request&, brannow::http::Response& res) {
        res.body() = "{\"status\":\"alive\"}\n";
      },
      opts);
  if (server.Listen("127.0.0.1:0")) return 1;
  std::thread t([&] { std::ignore = server.Serve(); });  // ends with Shutdown below
  std::printf("bare http::Server in the benchmark process (bound 4096), %d connections:\n",
              kConnections);
  std::this_thread::sleep_for(200ms);
  Print("serving, no connection", ReadStatus("self"));
  {
    Clients clients(server.Port());
    std::this_thread::sleep_for(500ms);
    Print("connections open, idle (clients included)", ReadStatus("self"));
    const int answered = clients.Request();
    std::this_thread::sleep_for(200ms);
    char what[64];
    std::snprintf(what, sizeof what, "after one request each (%d held)", answered);
    Print(what, ReadStatus("self"));
  }
  std::ignore = server.Shutdown(5s);  // the figures are printed
  t.join();
  return 0;
}

}  // namespace

int main() {
  RaiseDescriptorLimit();
  if (int rc = BenchBinary()) return rc;
  return BenchInProcess();
}

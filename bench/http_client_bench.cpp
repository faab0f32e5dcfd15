// The HTTP client of the registry and the exporter against hostile and
// ordinary loopback peers, with the figures that say whether it holds:
//
//  - a registry that answers an endless stream of "100 Continue": CPU time
//    and wall time of one heartbeat, and its outcome;
//  - a registry that answers 200 with a 1 GB Content-Length: the outcome of
//    a registration;
//  - a collector that answers 503 with "Retry-After: 0": requests the
//    exporter sends in 10 s, exporting again whenever an export ends;
//  - an ordinary keep-alive collector: connections used by 100 exports.
//
// The peers are plain sockets of this file, so the benchmark builds against
// older trees too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <tuple>

#include "core/context.h"
#include "otlp/exporter.h"
#include "servicekit/registry.h"

namespace {

using namespace std::chrono_literals;
using namespace brannow;

// A loopback peer: accepts connections one after another and hands each to
// `serve` on its own thread; counts connections and requests.
class Peer {
 public:
  using Serve = std::function<void(Peer&, int fd)>;
  explicit Peer(Serve serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++connections;
        std::thread([this, c] {
          serve_(*this, c);
          ::close(c);
        }).detach();
      }
    });
  }
  ~Peer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    std::this_thread::sleep_for(200ms);  // connection threads see their peer go
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool Stopping() const { return stop_; }

  // Reads one request (head and Content-Length body); false at the end.
  bool ReadRequest(int fd, std::string& pending) {
    for (;;) {
      const auto end = pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t body = 0;
        const auto cl = pending.find("Content-Length: ");
        if (cl != std::string::npos && cl < end)
          body = std::strtoul(&pending[cl + 16], nullptr, 10);
        if (pending.size() >= end + 4 + body) {
          pending.erase(0, end + 4 + body);
          ++requests;
          return true;
        }
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) {
        if (stop_) return false;
        continue;
      }
      char buf[65536];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::atomic<int> connections{0};
  std::atomic<int> requests{0};

 private:
  Serve serve_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void Answer(Peer& peer, int fd, const std::string& answer) {
  std::string pending;
  while (peer.ReadRequest(fd, pending)) {
    if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) return;
  }
}

registry::ClientOptions Quiet() {
  registry::ClientOptions o;
  o.plain_log = [](std::string_view) {};
  return o;
}

double ThreadCPUMillis() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

void EndlessInterim() {
  Peer peer([](Peer& p, int fd) {
    std::string pending;
    if (!p.ReadRequest(fd, pending)) return;
    std::string block;
    while (block.size() < 65536) block += "HTTP/1.1 100 Continue\r\n\r\n";
    while (!p.Stopping()) {
      pollfd q{fd, POLLOUT, 0};
      if (::poll(&q, 1, 100) <= 0) continue;
      if (q.revents & (POLLERR | POLLHUP)) return;
      if (::send(fd, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
          errno != EAGAIN) {
        return;
      }
    }
  });
  registry::Client client(peer.URL(), "brannow", "t", "http://x", std::nullopt, Quiet());
  const double cpu0 = ThreadCPUMillis();
  const auto t0 = std::chrono::steady_clock::now();
  Error err = client.Heartbeat(Context::Background());
  const double wall =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("endless \"100 Continue\": one heartbeat took %.1f ms CPU, %.1f ms wall\n    -> %s\n",
              ThreadCPUMillis() - cpu0, wall, err ? err.Message().c_str() : "success");
}

void HugeLength() {
  Peer peer([](Peer& p, int fd) {
    Answer(p, fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n{\"ok\":");
  });
  registry::Client client(peer.URL(), "brannow", "t", "http://x", std::nullopt, Quiet());
  const auto t0 = std::chrono::steady_clock::now();
  Error err = client.Register(Context::Background());
  const double wall =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("200 with a 1 GB Content-Length: registration in %.1f ms -> %s\n", wall,
              err ? err.Message().c_str() : "success");
}

std::vector<otel::SpanData> OneSpan() {
  otel::SpanData s;
  s.name = "bench";
  return {s};
}

void RetryAfterZero() {
  Peer peer([](Peer& p, int fd) {
    Answer(p, fd,
           "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 0\r\nContent-Length: 0\r\n\r\n");
  });
  auto opts = otlp::ExporterOptionsFromEnvironment([](const std::string&) { return std::nullopt; },
                                                   peer.URL(), Logger());
  auto exp = otlp::OTLPHTTPExporter::New(std::move(opts));
  if (!exp.ok()) std::abort();
  // As the batching processor calls it: each export with its own 30 s limit,
  // the next one right after.
  auto [run, stop] = WithCancel(Context::Background());
  const auto spans = OneSpan();
  std::atomic<int> exports{0};
  std::thread exporter([&, run = run] {
    while (!run.Done()) {
      auto [ctx, cancel] = WithTimeout(run, 30s);
      std::ignore = (*exp)->Export(ctx, spans);  // the rate counts, not the outcome
      ++exports;
    }
  });
  std::this_thread::sleep_for(10s);
  const int requests = peer.requests.load();
  stop();
  exporter.join();
  std::printf("503 with \"Retry-After: 0\": %d requests in 10 s (%d exports ended)\n", requests,
              exports.load());
}

void HundredExports() {
  Peer peer([](Peer& p, int fd) { Answer(p, fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); });
  auto opts = otlp::ExporterOptionsFromEnvironment([](const std::string&) { return std::nullopt; },
                                                   peer.URL(), Logger());
  auto exp = otlp::OTLPHTTPExporter::New(std::move(opts));
  if (!exp.ok()) std::abort();
  const auto spans = OneSpan();
  int ok = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) ok += (*exp)->Export(Context::Background(), spans) ? 0 : 1;
  const double wall =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("100 exports: %d succeeded over %d connections in %.1f ms\n", ok,
              peer.connections.load(), wall);
}

}  // namespace

int main() {
  EndlessInterim();
  HugeLength();
  HundredExports();
  RetryAfterZero();
  return 0;
}

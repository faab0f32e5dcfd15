#include "service/http_server.h"

#include "service/metrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace brannow {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

// Go's accept loop backs off between 5 ms and 1 s on errors that pass.
constexpr auto kAcceptRetryMin = std::chrono::milliseconds(5);
constexpr auto kAcceptRetryMax = std::chrono::seconds(1);
// Go's default limit on the request line and header fields.
constexpr std::uint32_t kHeaderLimit = 1 << 20;

// Lower-case first letter, as system error texts read in this service's logs
// ("address already in use").
std::string ErrText(const ErrorCode& ec) {
  std::string s = ec.message();
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

void SetCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

bool ReadWholeFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[64 * 1024];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

bool IsTemporaryAcceptError(const ErrorCode& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EAGAIN:
    case ETIMEDOUT:
    case EINTR:
      return true;
    default:
      return false;
  }
}

struct Conn {
  asio::io_context ioc{1};
  std::optional<beast::tcp_stream> stream;
  std::thread thread;
  bool finished = false;  // under State::mu
  bool idle = false;      // only on the connection's own thread
};

// Runs one asynchronous operation on the connection's own io_context to its
// end; handlers posted to the context (a Stop closing idle connections) run
// meanwhile.
template <class Initiate>
ErrorCode RunOp(Conn& c, Initiate&& initiate) {
  ErrorCode result;
  bool done = false;
  c.ioc.restart();
  initiate([&](ErrorCode ec, std::size_t) {
    result = ec;
    done = true;
  });
  while (!done && c.ioc.run_one() > 0) {
  }
  return result;
}

bool IsHTTPError(const ErrorCode& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
}

}  // namespace

struct Server::State {
  std::string addr;
  std::string serviceName;
  Logger logger;
  ServerOptions opts;

  std::mutex mu;
  std::condition_variable cv;
  bool made = false;       // Start has made the server
  bool shutting = false;   // Stop or the destructor has begun
  bool listening = false;  // accepting connections
  bool ended = false;      // Start will not (or no longer) accept
  uint16_t port = 0;
  size_t active = 0;  // connections whose thread still runs
  std::list<std::shared_ptr<Conn>> conns;
  std::atomic<bool> shuttingFlag{false};  // read by connection threads

  // Touched only on the thread that runs Start.
  asio::io_context acceptIoc{1};
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> retryTimer;
  Duration retryDelay{0};
  Error serveErr;
  std::shared_ptr<http::Router> router;

  Error Listen();
  void DoAccept(const std::shared_ptr<State>& self);
  void ServeConn(Conn& c);
  void ConnLoop(Conn& c);
  // Joins the threads of finished connections. Caller holds mu.
  void ReapLocked();
  // Marks the shutdown and asks the accept loop and the connections to end;
  // `all` closes busy connections too. Caller holds mu.
  void BeginShutdownLocked(bool all);
};

void Server::State::ReapLocked() {
  for (auto it = conns.begin(); it != conns.end();) {
    if ((*it)->finished) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = conns.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::State::BeginShutdownLocked(bool all) {
  shutting = true;
  shuttingFlag = true;
  // Raw pointers: these handlers can run only while the context that holds
  // them, and so its owner, exists.
  asio::post(acceptIoc, [this] {
    ErrorCode ec;
    if (acceptor && acceptor->is_open()) acceptor->close(ec);
    if (retryTimer) retryTimer->cancel();
  });
  for (auto& c : conns) {
    if (c->finished) continue;
    Conn* raw = c.get();
    asio::post(raw->ioc, [raw, all] {
      if (all || raw->idle) {
        ErrorCode ec;
        raw->stream->socket().close(ec);
      }
    });
  }
}

Error Server::State::Listen() {
  auto fail = [&](const std::string& what) {
    return MakeError("listen tcp " + addr + ": " + what);
  };
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  const std::string portText = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  unsigned portNum = 0;
  auto [end, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), portNum);
  if (portText.empty() || perr != std::errc() || end != portText.data() + portText.size() ||
      portNum > 65535) {
    return fail("address " + addr + ": invalid port");
  }
  const auto port = static_cast<uint16_t>(portNum);

  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    // Every interface: dual-stack IPv6 when the system has it, else IPv4.
    candidates.emplace_back(asio::ip::address_v6::any(), port);
    candidates.emplace_back(asio::ip::address_v4::any(), port);
  } else {
    ErrorCode ec;
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) {
      candidates.emplace_back(ip, port);
    } else {
      tcp::resolver resolver(acceptIoc);
      auto results = resolver.resolve(host, portText, tcp::resolver::numeric_service, ec);
      if (ec) return fail("lookup " + host + ": " + ErrText(ec));
      // Like Go, a name is served on its first IPv4 address when it has one.
      for (const auto& r : results)
        if (r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
      for (const auto& r : results)
        if (r.endpoint().address().is_v6()) candidates.push_back(r.endpoint());
      if (candidates.empty()) return fail("lookup " + host + ": no such host");
      candidates.resize(1);
    }
  }

  std::string lastErr;
  for (const auto& ep : candidates) {
    tcp::acceptor a(acceptIoc);
    ErrorCode ec;
    a.open(ep.protocol(), ec);
    if (ec) {
      lastErr = "socket: " + ErrText(ec);
      continue;
    }
    SetCloseOnExec(a.native_handle());
    a.set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.address().is_v6() && ep.address().is_unspecified())
      a.set_option(asio::ip::v6_only(false), ec);
    a.bind(ep, ec);
    if (ec) {
      // An in-use port is the answer; trying the IPv4 fallback would only
      // hide it.
      return fail("bind: " + ErrText(ec));
    }
    a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen: " + ErrText(ec));
    acceptor.emplace(std::move(a));
    return {};
  }
  return fail(lastErr);
}

void Server::State::DoAccept(const std::shared_ptr<State>& self) {
  auto conn = std::make_shared<Conn>();
  acceptor->async_accept(conn->ioc, [self, conn](ErrorCode ec, tcp::socket sock) {
    State& st = *self;
    if (!st.acceptor->is_open() || ec == asio::error::operation_aborted) return;
    if (ec) {
      if (IsTemporaryAcceptError(ec)) {
        st.retryDelay = st.retryDelay.count() == 0 ? Duration(kAcceptRetryMin) : st.retryDelay * 2;
        if (st.retryDelay > kAcceptRetryMax) st.retryDelay = kAcceptRetryMax;
        st.retryTimer.emplace(st.acceptIoc, st.retryDelay);
        st.retryTimer->async_wait([self](ErrorCode tec) {
          if (!tec && self->acceptor->is_open()) self->DoAccept(self);
        });
        return;
      }
      st.serveErr = MakeError("accept tcp " + st.addr + ": " + ErrText(ec));
      ErrorCode cec;
      st.acceptor->close(cec);
      return;
    }
    st.retryDelay = Duration(0);
    SetCloseOnExec(sock.native_handle());
    {
      std::lock_guard lk(st.mu);
      st.ReapLocked();
      if (st.shutting) {
        ErrorCode cec;
        sock.close(cec);
        return;
      }
      conn->stream.emplace(std::move(sock));
      st.conns.push_back(conn);
      ++st.active;
      try {
        conn->thread = std::thread([self, conn] { self->ServeConn(*conn); });
      } catch (const std::system_error&) {
        // No thread to be had: drop this connection and go on accepting.
        --st.active;
        st.conns.pop_back();
        ErrorCode cec;
        conn->stream->socket().close(cec);
      }
    }
    st.DoAccept(self);
  });
}

void Server::State::ServeConn(Conn& c) {
  ConnLoop(c);
  ErrorCode ec;
  c.stream->socket().shutdown(tcp::socket::shutdown_send, ec);
  c.stream->socket().close(ec);
  {
    std::lock_guard lk(mu);
    c.finished = true;
    --active;
  }
  cv.notify_all();
}

void Server::State::ConnLoop(Conn& c) {
  auto& stream = *c.stream;
  beast::flat_buffer buf;

  // Answers a request that cannot be read and ends the connection, as Go's
  // server does.
  auto refuse = [&](bhttp::status status) {
    bhttp::response<bhttp::string_body> res{status, 11};
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.set(bhttp::field::connection, "close");
    res.body() = std::to_string(static_cast<unsigned>(status)) + " " +
                 std::string(bhttp::obsolete_reason(status));
    res.prepare_payload();
    stream.expires_after(opts.WriteTimeout);
    RunOp(c, [&](auto h) { bhttp::async_write(stream, res, std::move(h)); });
  };

  for (;;) {
    if (shuttingFlag) return;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);

    c.idle = buf.size() == 0;
    stream.expires_after(opts.ReadTimeout);
    ErrorCode ec =
        RunOp(c, [&](auto h) { bhttp::async_read_header(stream, buf, parser, std::move(h)); });
    c.idle = false;
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        refuse(bhttp::status::request_header_fields_too_large);
      } else if (IsHTTPError(ec) && ec != bhttp::error::end_of_stream &&
                 ec != bhttp::error::partial_message) {
        refuse(bhttp::status::bad_request);
      }
      return;  // closed, timed out, or stopped while idle
    }
    const auto writeDeadline = SteadyClock::now() + opts.WriteTimeout;

    if (!parser.is_done()) {
      const auto& h = parser.get();
      if (beast::iequals(h[bhttp::field::expect], "100-continue")) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, h.version()};
        ec = RunOp(c, [&](auto hd) { bhttp::async_write(stream, cont, std::move(hd)); });
        if (ec) return;
      }
      ec = RunOp(c, [&](auto hd) { bhttp::async_read(stream, buf, parser, std::move(hd)); });
      if (ec) {
        if (ec == bhttp::error::body_limit) {
          refuse(bhttp::status::payload_too_large);
        } else if (IsHTTPError(ec) && ec != bhttp::error::partial_message) {
          refuse(bhttp::status::bad_request);
        }
        return;
      }
    }

    http::Request req = parser.release();
    http::Response res;
    res.result(bhttp::status::ok);
    res.version(req.version());
    try {
      router->Serve(req, res);
    } catch (const std::exception&) {
      return;  // a failed handler ends its connection without an answer
    }
    const bool keep = req.keep_alive() && !shuttingFlag;
    res.keep_alive(keep);
    res.prepare_payload();

    // The answer is late: like a socket write deadline, drop it. (An expired
    // expiry alone would not stop a write that the kernel takes at once.)
    if (SteadyClock::now() >= writeDeadline) return;
    stream.expires_at(writeDeadline);
    if (req.method() == bhttp::verb::head) {
      bhttp::response_serializer<bhttp::string_body> sr{res};
      ec = RunOp(c, [&](auto h) { bhttp::async_write_header(stream, sr, std::move(h)); });
    } else {
      ec = RunOp(c, [&](auto h) { bhttp::async_write(stream, res, std::move(h)); });
    }
    if (ec || !keep) return;
  }
}

Server::Server(std::string addr, std::string serviceName, Logger logger, ServerOptions opts)
    : st_(std::make_shared<State>()) {
  st_->addr = std::move(addr);
  st_->serviceName = std::move(serviceName);
  st_->logger = std::move(logger);
  st_->opts = std::move(opts);
}

Server::~Server() {
  std::list<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(st_->mu);
    st_->BeginShutdownLocked(/*all=*/true);
    conns.swap(st_->conns);
  }
  for (auto& c : conns)
    if (c->thread.joinable()) c->thread.join();
}

void Server::Start(Timestamp startTime, BoolCheck natsConnected, BoolCheck depCheck) {
  std::shared_ptr<State> st = st_;  // keeps the state alive while serving

  auto mux = std::make_shared<http::Router>();
  // Without a dependency check of its own the service has nothing that could
  // fail, so "service" reports true.
  ChecksProvider provider = [natsConnected = std::move(natsConnected),
                             depCheck = std::move(depCheck)] {
    const bool nats = natsConnected ? natsConnected() : false;
    const bool service = depCheck ? depCheck() : true;
    return std::vector<DependencyCheck>{{"nats", nats}, {"service", service}};
  };
  RegisterHealthEndpoints(*mux, st->serviceName, startTime, std::move(provider), st->opts.Clock);
  mux->Handle("/openapi.yaml",
              [path = st->opts.OpenAPIPath](const http::Request&, http::Response& res) {
                std::string body;
                if (!ReadWholeFile(path, body)) {
                  res.result(bhttp::status::not_found);
                  return;
                }
                res.set(bhttp::field::content_type, "application/yaml");
                res.body() = std::move(body);
              });
  mux->Handle("/metrics", service::ServeMetrics);

  auto finish = [&] {
    {
      std::lock_guard lk(st->mu);
      st->listening = false;
      st->ended = true;
    }
    st->cv.notify_all();
  };

  {
    std::lock_guard lk(st->mu);
    if (st->shutting) {
      // Stopped before it started: stay stopped.
      st->ended = true;
      st->cv.notify_all();
      return;
    }
    if (st->made) {
      st->logger.Error("HTTP server stopped with error",
                       {{"error", std::string("http: server already started")}});
      return;
    }
    st->made = true;
    st->router = mux;
  }

  st->logger.Info("HTTP server listening", {{"addr", st->addr}});
  if (Error err = st->Listen()) {
    st->logger.Error("HTTP server stopped with error", {{"error", err}});
    finish();
    return;
  }
  {
    std::lock_guard lk(st->mu);
    if (st->shutting) {
      ErrorCode ec;
      st->acceptor->close(ec);
      st->ended = true;
      st->cv.notify_all();
      return;
    }
    st->listening = true;
    st->port = st->acceptor->local_endpoint().port();
  }
  st->cv.notify_all();

  st->DoAccept(st);
  st->acceptIoc.run();

  if (st->serveErr) st->logger.Error("HTTP server stopped with error", {{"error", st->serveErr}});
  finish();
}

Error Server::Stop() {
  std::unique_lock lk(st_->mu);
  if (!st_->made) {
    st_->shutting = true;
    st_->shuttingFlag = true;
    st_->ended = true;
    st_->cv.notify_all();
    return {};
  }
  st_->BeginShutdownLocked(/*all=*/false);
  const auto deadline = SteadyClock::now() + st_->opts.ShutdownTimeout;
  if (!st_->cv.wait_until(lk, deadline, [&] { return st_->active == 0; })) {
    // Busy connections finish on their own; the destructor joins them.
    return DeadlineExceeded();
  }
  std::list<std::shared_ptr<Conn>> done;
  done.swap(st_->conns);
  lk.unlock();
  for (auto& c : done)
    if (c->thread.joinable()) c->thread.join();
  return {};
}

uint16_t Server::WaitListening(Duration timeout) const {
  std::unique_lock lk(st_->mu);
  st_->cv.wait_for(lk, timeout, [&] { return st_->listening || st_->ended; });
  return st_->listening ? st_->port : 0;
}

std::shared_ptr<Server> NewServer(std::string addr, std::string serviceName, Logger logger,
                                  ServerOptions opts) {
  return std::make_shared<Server>(std::move(addr), std::move(serviceName), std::move(logger),
                                  std::move(opts));
}

}  // namespace brannow

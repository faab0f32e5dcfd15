// The HTTP server: the handler pool, the accept loop and the sessions (the
// request head's parsing is in http/request_parser). One file on
// purpose: the session, the accept loop and the pool share the private
// Server::Impl state and its one strand; split, each part would need that
// state in a shared internal header and the reader would jump between files.
#include "http/server.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <charconv>
#include <concepts>
#include <condition_variable>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/event_loop.h"
#include "core/time.h"
#include "http/request_parser.h"

namespace brannow::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

// Go's accept loop backs off between 5 ms and 1 s on errors that pass.
constexpr auto kAcceptRetryMin = std::chrono::milliseconds(5);
constexpr auto kAcceptRetryMax = std::chrono::seconds(1);
// Descriptors left to the rest of the process (NATS, kubectl's pipes, the
// registry client, files) when the connection bound is derived from the
// descriptor limit.
constexpr rlim_t kDescriptorReserve = 64;
// After a refusal the connection stays half-open this long, reading and
// dropping what the peer still sends, so that the answer is not lost to a
// reset.
constexpr auto kLingerAfterRefusal = std::chrono::milliseconds(500);
// Buffers above this size are given back between requests.
constexpr std::size_t kKeepBuffer = 4096;
// Once ended sessions have freed this much buffer, the allocator is asked to
// give free memory back to the system, kTrimDelay later (so that a flood of
// closes costs one trim).
constexpr std::size_t kTrimAfter = 256 * 1024;
constexpr auto kTrimDelay = std::chrono::milliseconds(500);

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

// Threads for the handler: started on demand up to a bound, ended after a
// while without work.
class HandlerPool {
 public:
  HandlerPool(std::size_t max, Duration idle, Logger log)
      : max_(std::max<std::size_t>(max, 1)), idle_(idle), log_(std::move(log)) {}
  ~HandlerPool() { Stop(); }

  // Queues `job`; false when no thread runs and none can be made, so that the
  // caller runs it itself.
  bool Submit(std::function<void()> job) {
    std::lock_guard lk(mu_);
    ReapLocked();
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
    if (idle_count_ >= jobs_.size() || threads_ >= max_) {
      cv_.notify_one();
      return true;
    }
    try {
      auto it = workers_.emplace(workers_.end());
      try {
        it->thread = std::thread([this, it] { Work(it); });
      } catch (...) {
        workers_.erase(it);
        throw;
      }
      ++threads_;
      spawn_failure_logged_ = false;
    } catch (const std::exception& e) {
      if (!spawn_failure_logged_) {
        spawn_failure_logged_ = true;
        log_.Warn("HTTP handler thread unavailable", {{"error", std::string(e.what())}});
      }
      if (threads_ == 0) {
        jobs_.pop_back();
        return false;
      }
    }
    cv_.notify_one();
    return true;
  }

  void Stop() {
    std::list<Worker> workers;
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      dropped.swap(jobs_);
      workers.swap(workers_);
    }
    cv_.notify_all();
    for (auto& w : workers)
      if (w.thread.joinable()) w.thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };

  void Work(std::list<Worker>::iterator self) {
    ::pthread_setname_np(::pthread_self(), "http-handler");
    std::unique_lock lk(mu_);
    for (;;) {
      if (jobs_.empty() && !stopping_) {
        ++idle_count_;
        const bool woken = cv_.wait_for(lk, idle_, [&] { return !jobs_.empty() || stopping_; });
        --idle_count_;
        if (!woken) break;
      }
      if (jobs_.empty()) break;  // stopping
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      try {
        job();
      } catch (...) {
        // A job reports its own failures; nothing may end the thread early.
      }
      job = nullptr;
      lk.lock();
    }
    --threads_;
    if (!stopping_) self->done = true;  // joined by the next Submit
  }

  void ReapLocked() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done) {
        it->thread.join();  // it has left its loop
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const std::size_t max_;
  const Duration idle_;
  const Logger log_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<Worker> workers_;
  std::size_t threads_ = 0;
  std::size_t idle_count_ = 0;
  bool stopping_ = false;
  bool spawn_failure_logged_ = false;
};

}  // namespace

struct Session;

struct Server::Impl {
  Impl(Handler h, ServerOptions o, Logger l)
      : handler(std::move(h)),
        opts(std::move(o)),
        log(std::move(l)),
        own_ioc(opts.loop != nullptr ? nullptr : std::make_unique<asio::io_context>(1)),
        ioc(opts.loop != nullptr ? opts.loop->Context() : *own_ioc),
        pool(opts.max_handler_threads, opts.handler_idle, log) {}
  ~Impl();

  const Handler handler;
  const ServerOptions opts;
  const Logger log;

  // Declared before the I/O context: sessions that its destructor destroys
  // take themselves off this list.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::list<Session*> sessions;
  // The sessions waiting for a request head (idle keep-alive connections and
  // heads still arriving), the longest waiting first: the ones given up when
  // a new connection finds the bound reached.
  std::list<Session*> heads;
  std::size_t conn_limit = 0;
  // Buffer bytes of ended sessions since the allocator was last asked to
  // give free memory back, and whether that is due.
  std::size_t released = 0;
  bool trim_due = false;
  bool serving = false;        // Serve has started the I/O thread
  bool serving_ended = false;  // the listener is closed
  bool shutdown = false;
  std::atomic<bool> shutting_down{false};  // read by sessions
  uint16_t port = 0;
  Error serve_err;

  // The server's own context, or none on a shared loop.
  std::unique_ptr<asio::io_context> own_ioc;
  asio::io_context& ioc;
  // Completions of the accept loop and the timers not yet run, on a shared
  // loop: they point at this state, which waits for them before it ends.
  std::size_t pending_ops = 0;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> retry_timer;
  std::optional<asio::steady_timer> trim_timer;
  Duration retry_delay{0};
  std::thread io_thread;

  HandlerPool pool;

  Error Listen(const std::string& addr);
  // A completion handler that counts as pending until it has run.
  template <class F>
  auto Tracked(F f) {
    {
      std::lock_guard lk(mu);
      ++pending_ops;
    }
    return [ this, f = std::move(f) ]<class... A>(
        A && ... args) mutable requires std::invocable<F&, A...> {
      struct Done {
        Impl* im;
        ~Done() {
          std::lock_guard lk(im->mu);
          --im->pending_ops;
          im->cv.notify_all();
        }
      } done{this};
      f(std::forward<A>(args)...);
    };
  }
  void DoAccept();
  void OnAccept(const ErrorCode& ec, tcp::socket sock);
  // On the I/O thread: closes the listener and the idle connections.
  void BeginShutdown();
  void EndServing(Error err);
  void RunIO();
  // Called with mu held by a session that ends holding `bytes` of buffer.
  void NoteReleasedLocked(std::size_t bytes);
  // On the I/O thread: gives free heap memory back to the system.
  void Trim();
};

// One connection. Lives as long as an operation or a handler job holds it;
// everything but the handler's run happens on the I/O thread.
struct Session : std::enable_shared_from_this<Session> {
  Session(Server::Impl& s, tcp::socket sock) : srv(s), stream(std::move(sock)) {}
  ~Session() {
    if (!registered) return;
    std::lock_guard lk(srv.mu);
    if (in_heads) srv.heads.erase(head_pos);
    srv.sessions.erase(pos);
    srv.NoteReleasedLocked(buf.capacity());
    srv.cv.notify_all();
  }

  Server::Impl& srv;
  beast::tcp_stream stream;
  beast::flat_buffer buf{std::size_t(srv.opts.header_limit) + 4096};
  std::optional<RequestParser> parser;
  Response res;
  std::optional<bhttp::response_serializer<bhttp::string_body>> head_serializer;
  std::optional<bhttp::response<bhttp::string_body>> refusal;
  // The request being read began here (its first byte, or the connection's
  // start for the first request); its head and whole-request deadlines count
  // from it.
  SteadyClock::time_point request_start = SteadyClock::now();
  SteadyClock::time_point write_deadline;
  bool first_request = true;
  bool idle = false;  // waiting for the first byte of a request
  bool keep = false;
  bool closed = false;
  bool registered = false;  // on srv.sessions at pos
  std::list<Session*>::iterator pos;
  bool in_heads = false;  // on srv.heads at head_pos
  std::list<Session*>::iterator head_pos;

  // Runs a completion on the I/O thread; whatever escapes ends the connection.
  template <class F>
  void Guard(F&& f) noexcept {
    try {
      f();
    } catch (...) {
      try {
        srv.log.Warn("HTTP connection failed",
                     {{"error", ExceptionText(std::current_exception())}});
      } catch (...) {
      }
      Close();
    }
  }

  void Close() noexcept {
    LeaveHeads();
    if (closed) return;
    closed = true;
    ErrorCode ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.socket().close(ec);
  }

  void EnterHeads() {
    std::lock_guard lk(srv.mu);
    if (in_heads) return;
    head_pos = srv.heads.insert(srv.heads.end(), this);
    in_heads = true;
  }
  void LeaveHeads() noexcept {
    std::lock_guard lk(srv.mu);
    if (!in_heads) return;
    srv.heads.erase(head_pos);
    in_heads = false;
  }

  SteadyClock::time_point HeadDeadline() const {
    return request_start + std::min(srv.opts.header_timeout, srv.opts.read_timeout);
  }

  void WaitRequest() {
    if (srv.shutting_down) return Close();
    EnterHeads();
    if (first_request) {
      // The first request's time runs from the connection's start.
      stream.expires_at(HeadDeadline());
    } else {
      stream.expires_after(srv.opts.read_timeout);
    }
    if (buf.size() > 0) return StartRequest();
    idle = true;
    stream.async_read_some(buf.prepare(512),
                           [self = shared_from_this()](ErrorCode ec, std::size_t n) {
                             self->Guard([&] {
                               self->idle = false;
                               if (ec)
                                 return self->Close();  // closed, timed out, or idle at a Shutdown
                               self->buf.commit(n);
                               self->StartRequest();
                             });
                           });
  }

  // The first bytes of a request are here: its head now has a short time.
  void StartRequest() {
    if (!first_request) {
      request_start = SteadyClock::now();
      stream.expires_at(HeadDeadline());
    }
    first_request = false;
    ReadHeader();
  }

  // Reads until the head has ended (its blank line) or fills the bound; the
  // parser takes it whole.
  void ReadHeader() {
    RequestLimits limits;
    limits.header_limit = srv.opts.header_limit;
    limits.max_fields = srv.opts.max_header_fields;
    parser.emplace(limits);
    ContinueHeader();
  }

  void ContinueHeader() {
    const std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
    std::size_t used = 0;
    const ErrorCode ec = parser->PutHead(data, used);
    if (ec == bhttp::error::need_more) {
      const std::size_t room = std::max<std::size_t>(512, buf.capacity() - buf.size());
      stream.async_read_some(buf.prepare(std::min(room, srv.opts.header_limit - data.size())),
                             [self = shared_from_this()](ErrorCode rec, std::size_t n) {
                               self->Guard([&] {
                                 if (rec) return self->OnHeader(rec);
                                 self->buf.commit(n);
                                 self->ContinueHeader();
                               });
                             });
      return;
    }
    buf.consume(used);
    OnHeader(ec);
  }

  void OnHeader(const ErrorCode& ec) {
    LeaveHeads();
    if (ec) {
      if (auto status = RefusalFor(*parser, ec)) return Refuse(*status);
      return Close();
    }
    write_deadline = SteadyClock::now() + srv.opts.write_timeout;
    if (parser->is_done()) return Dispatch();
    stream.expires_at(request_start + srv.opts.read_timeout);
    const auto& h = parser->get();
    if (beast::iequals(h[bhttp::field::expect], "100-continue")) {
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_,
                                                                       h.version());
      bhttp::async_write(stream, *cont,
                         [self = shared_from_this(), cont](ErrorCode wec, std::size_t) {
                           self->Guard([&] {
                             if (wec) return self->Close();
                             self->ReadBody();
                           });
                         });
      return;
    }
    ReadBody();
  }

  // The body is read to its end and dropped, within the read timeout.
  void ReadBody() {
    bhttp::async_read(stream, buf, *parser, [self = shared_from_this()](ErrorCode ec, std::size_t) {
      self->Guard([&] {
        if (ec) {
          if (auto status = RefusalFor(*self->parser, ec)) return self->Refuse(*status);
          return self->Close();
        }
        self->Dispatch();
      });
    });
  }

  void Dispatch() {
    auto work = asio::prefer(srv.ioc.get_executor(), asio::execution::outstanding_work.tracked);
    auto job = [self = shared_from_this(), work] {
      bool failed = false;
      try {
        self->res = {};
        self->res.result(bhttp::status::ok);
        self->res.version(self->parser->get().version());
        self->srv.handler(self->parser->get(), self->res);
      } catch (...) {
        failed = true;  // a failed handler ends its connection without an answer
      }
      asio::post(work, [self, failed] { self->Guard([&] { self->OnHandled(failed); }); });
    };
    if (!srv.pool.Submit(job)) job();
  }

  void OnHandled(bool failed) {
    if (failed) return Close();
    const Request& req = parser->get();
    keep = req.keep_alive() && !srv.shutting_down;
    res.keep_alive(keep);
    res.prepare_payload();
    // The answer is late: like a socket write deadline, drop it. (An expired
    // expiry alone would not stop a write that the kernel takes at once.)
    if (SteadyClock::now() >= write_deadline) return Close();
    stream.expires_at(write_deadline);
    auto done = [self = shared_from_this()](ErrorCode ec, std::size_t) {
      self->Guard([&] { self->OnWritten(ec); });
    };
    if (req.method() == bhttp::verb::head) {
      head_serializer.emplace(res);
      bhttp::async_write_header(stream, *head_serializer, std::move(done));
    } else {
      bhttp::async_write(stream, res, std::move(done));
    }
  }

  void OnWritten(const ErrorCode& ec) {
    head_serializer.reset();
    parser.reset();
    res = {};
    if (ec || !keep) return Close();
    if (buf.size() == 0 && buf.capacity() > kKeepBuffer) buf.shrink_to_fit();
    WaitRequest();
  }

  // Answers a request that cannot be read and ends the connection, as Go's
  // server does.
  void Refuse(bhttp::status status) {
    refusal.emplace(status, 11);
    refusal->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    refusal->set(bhttp::field::connection, "close");
    refusal->body() = std::to_string(static_cast<unsigned>(status)) + " " +
                      std::string(bhttp::obsolete_reason(status));
    refusal->prepare_payload();
    stream.expires_after(srv.opts.write_timeout);
    bhttp::async_write(stream, *refusal, [self = shared_from_this()](ErrorCode ec, std::size_t) {
      self->Guard([&] {
        self->refusal.reset();
        if (ec) return self->Close();
        ErrorCode sec;
        self->stream.socket().shutdown(tcp::socket::shutdown_send, sec);
        self->buf.clear();
        self->buf.shrink_to_fit();
        self->stream.expires_after(kLingerAfterRefusal);
        self->Drain();
      });
    });
  }

  void Drain() {
    stream.async_read_some(buf.prepare(512),
                           [self = shared_from_this()](ErrorCode ec, std::size_t) {
                             self->Guard([&] {
                               if (ec)
                                 return self->Close();  // the peer's end, or the linger is over
                               self->Drain();
                             });
                           });
  }
};

Server::Impl::~Impl() {
  {
    std::lock_guard lk(mu);
    shutdown = true;
    shutting_down = true;
  }
  if (!own_ioc) {
    // On a shared loop: every connection is closed there, and the state
    // lives until the loop has let go of the last one and of every pending
    // completion.
    asio::post(ioc, Tracked([this] {
                 ErrorCode ec;
                 if (acceptor) acceptor->close(ec);
                 if (retry_timer) retry_timer->cancel();
                 if (trim_timer) trim_timer->cancel();
                 std::vector<std::shared_ptr<Session>> open;
                 {
                   std::lock_guard lk(mu);
                   for (Session* s : sessions) {
                     if (auto held = s->weak_from_this().lock()) open.push_back(std::move(held));
                   }
                 }
                 for (auto& s : open) s->Close();
               }));
    pool.Stop();  // queued handler jobs, and the sessions they hold, go here
    if (opts.loop->InLoopThread()) return;  // cannot wait for itself
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return sessions.empty() && pending_ops == 0; });
    return;
  }
  ioc.stop();
  if (io_thread.joinable()) io_thread.join();
  pool.Stop();
  // Close what the I/O thread did not; the handlers still queued, and the
  // sessions they hold, go with the context. No other thread runs now.
  std::vector<Session*> open;
  {
    std::lock_guard lk(mu);
    open.assign(sessions.begin(), sessions.end());
  }
  for (Session* s : open) s->Close();
  ErrorCode ec;
  if (acceptor) acceptor->close(ec);
}

void Server::Impl::NoteReleasedLocked(std::size_t bytes) {
  released += bytes;
  if (released < kTrimAfter || trim_due || shutdown) return;
  trim_due = true;
  // A session may end on a handler thread; the timer lives on the I/O thread.
  // (Called with mu held: the count is taken here directly.)
  ++pending_ops;
  asio::post(ioc, [this] {
    struct Done {
      Impl* im;
      ~Done() {
        std::lock_guard lk(im->mu);
        --im->pending_ops;
        im->cv.notify_all();
      }
    } done{this};
    if (shutting_down) return;
    trim_timer.emplace(ioc, kTrimDelay);
    trim_timer->async_wait(Tracked([this](ErrorCode ec) {
      if (!ec) Trim();
    }));
  });
}

void Server::Impl::Trim() {
  {
    std::lock_guard lk(mu);
    released = 0;
    trim_due = false;
  }
#if defined(__GLIBC__)
  // glibc keeps the freed buffers of a crowd of connections in its arenas
  // (they are below its mmap threshold); this hands whole free pages back.
  ::malloc_trim(0);
#endif
}

Error Server::Impl::Listen(const std::string& addr) {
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
  const auto portValue = static_cast<uint16_t>(portNum);

  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    // Every interface: dual-stack IPv6 when the system has it, else IPv4.
    candidates.emplace_back(asio::ip::address_v6::any(), portValue);
    candidates.emplace_back(asio::ip::address_v4::any(), portValue);
  } else {
    ErrorCode ec;
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) {
      candidates.emplace_back(ip, portValue);
    } else {
      tcp::resolver resolver(ioc);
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
    tcp::acceptor a(ioc);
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

    std::size_t limit = std::max<std::size_t>(opts.max_connections, 1);
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
      const rlim_t budget =
          rl.rlim_cur > 2 * kDescriptorReserve ? rl.rlim_cur - kDescriptorReserve : rl.rlim_cur / 2;
      limit = std::min<std::size_t>(limit, std::max<rlim_t>(budget, 1));
    }
    std::lock_guard lk(mu);
    conn_limit = limit;
    port = a.local_endpoint().port();
    acceptor.emplace(std::move(a));
    return {};
  }
  return fail(lastErr);
}

void Server::Impl::DoAccept() {
  acceptor->async_accept(
      ioc, Tracked([this](ErrorCode ec, tcp::socket sock) {
        try {
          OnAccept(ec, std::move(sock));
        } catch (...) {
          // Out of memory for a session: drop this connection, keep accepting
          // after a pause.
          log.Warn("HTTP accept failed", {{"error", ExceptionText(std::current_exception())}});
          retry_timer.emplace(ioc, kAcceptRetryMax);
          retry_timer->async_wait(Tracked([this](ErrorCode tec) {
            if (!tec && acceptor->is_open()) DoAccept();
          }));
        }
      }));
}

void Server::Impl::OnAccept(const ErrorCode& ec, tcp::socket sock) {
  if (!acceptor->is_open() || ec == asio::error::operation_aborted) return;
  if (ec) {
    if (IsTemporaryAcceptError(ec)) {
      retry_delay = retry_delay.count() == 0 ? Duration(kAcceptRetryMin) : retry_delay * 2;
      if (retry_delay > kAcceptRetryMax) retry_delay = kAcceptRetryMax;
      log.Warn("HTTP accept failed, retrying", {{"error", "accept tcp: " + ErrText(ec)},
                                                {"retry_in", FormatDuration(retry_delay)}});
      retry_timer.emplace(ioc, retry_delay);
      retry_timer->async_wait(Tracked([this](ErrorCode tec) {
        if (!tec && acceptor->is_open()) DoAccept();
      }));
      return;
    }
    ErrorCode cec;
    acceptor->close(cec);
    EndServing(MakeError("accept tcp: " + ErrText(ec)));
    return;
  }
  retry_delay = Duration(0);
  SetCloseOnExec(sock.native_handle());
  bool admit;
  Session* evicted = nullptr;
  {
    std::lock_guard lk(mu);
    admit = !shutdown && sessions.size() < conn_limit;
    if (!shutdown && !admit && !heads.empty()) {
      // Make room: the connection that has waited longest for a head goes.
      evicted = heads.front();
      heads.pop_front();
      evicted->in_heads = false;
      admit = true;
    }
  }
  if (evicted != nullptr) evicted->Close();  // its pending read ends, and with it the session
  if (!admit) {
    // Over the bound: accepted and closed at once, so that the backlog
    // drains and the descriptors stay bounded.
    ErrorCode cec;
    sock.close(cec);
  } else {
    auto s = std::make_shared<Session>(*this, std::move(sock));
    {
      std::lock_guard lk(mu);
      s->pos = sessions.insert(sessions.end(), s.get());
      s->registered = true;
    }
    s->Guard([&] { s->WaitRequest(); });
  }
  DoAccept();
}

void Server::Impl::BeginShutdown() {
  ErrorCode ec;
  if (acceptor) acceptor->close(ec);
  if (retry_timer) retry_timer->cancel();
  if (trim_timer) trim_timer->cancel();
  {
    std::lock_guard lk(mu);
    for (Session* s : sessions) {
      if (s->idle) {
        ErrorCode cec;
        s->stream.socket().close(cec);
      }
    }
  }
  EndServing({});
}

void Server::Impl::EndServing(Error err) {
  bool failed = false;
  {
    std::lock_guard lk(mu);
    if (serving_ended) return;
    serving_ended = true;
    failed = static_cast<bool>(err);
    serve_err = std::move(err);
  }
  cv.notify_all();
  if (failed && opts.on_serve_error) {
    try {
      opts.on_serve_error(serve_err);
    } catch (...) {
      log.Error("HTTP server error callback failed",
                {{"error", ExceptionText(std::current_exception())}});
    }
  }
}

void Server::Impl::RunIO() {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (...) {
      // Every completion guards itself; this is the last line.
      try {
        log.Error("HTTP server I/O failed", {{"error", ExceptionText(std::current_exception())}});
      } catch (...) {
      }
    }
  }
}

Server::Server(Handler handler, ServerOptions opts, Logger log)
    : impl_(std::make_shared<Impl>(std::move(handler), opts, std::move(log))) {}

Server::~Server() {
  // A Serve still waiting on another thread holds the state and returns.
  std::ignore = Shutdown(Duration(0));  // a destructor cannot report
}

Error Server::Listen(const std::string& addr) {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->acceptor) return MakeError("listen tcp " + addr + ": already listening");
  }
  return impl_->Listen(addr);
}

uint16_t Server::Port() const {
  std::lock_guard lk(impl_->mu);
  return impl_->port;
}

Error Server::Start() {
  Impl& im = *impl_;
  std::unique_lock lk(im.mu);
  if (im.shutdown) return {};
  if (!im.acceptor) return MakeError("http: Serve called before Listen");
  if (im.serving) return MakeError("http: server already serving");
  im.serving = true;
  lk.unlock();
  // Queued before an own I/O thread starts, whose run() would otherwise
  // find nothing to do and return at once.
  asio::post(im.ioc, im.Tracked([&im] { im.DoAccept(); }));
  if (im.own_ioc) {
    try {
      im.io_thread = std::thread([&im] { im.RunIO(); });
    } catch (const std::exception& e) {
      return MakeError(std::string("http: no I/O thread: ") + e.what());
    }
  }
  return {};
}

Error Server::Serve() {
  std::shared_ptr<Impl> keep = impl_;
  Impl& im = *keep;
  if (Error err = Start()) return err;
  std::unique_lock lk(im.mu);
  if (!im.serving) return {};  // shut down before it started
  im.cv.wait(lk, [&] { return im.serving_ended; });
  return im.serve_err;
}

Error Server::Shutdown(Duration timeout) {
  Impl& im = *impl_;
  std::unique_lock lk(im.mu);
  const bool first = !im.shutdown;
  im.shutdown = true;
  im.shutting_down = true;
  if (!im.serving) {
    ErrorCode ec;
    if (im.acceptor) im.acceptor->close(ec);
    return {};
  }
  if (first) {
    lk.unlock();
    asio::post(im.ioc, im.Tracked([&im] { im.BeginShutdown(); }));
    lk.lock();
  }
  const auto deadline = SteadyClock::now() + timeout;
  if (!im.cv.wait_until(lk, deadline, [&] { return im.serving_ended && im.sessions.empty(); }))
    return DeadlineExceeded();
  return {};
}

}  // namespace brannow::http

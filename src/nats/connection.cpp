#include "nats/connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "nats/auth.h"
#include "nats/parser.h"
#include "nats/protocol.h"

#include <sys/socket.h>

namespace brannow::nats {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

namespace {

constexpr const char* kClientVersion = "0.1.0";

Error Fixed(const char* text) { return MakeError(text); }

std::string RandomToken(size_t n) {
  static constexpr char kAlphabet[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, sizeof(kAlphabet) - 2);
  std::string s(n, '0');
  for (auto& c : s) c = kAlphabet[pick(rng)];
  return s;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

const char* ToString(ConnState s) {
  switch (s) {
    case ConnState::Connected:
      return "connected";
    case ConnState::Reconnecting:
      return "reconnecting";
    case ConnState::Closed:
      return "closed";
  }
  return "unknown";
}

Error NoResponders() {
  static const Error e = Fixed("nats: no responders available for request");
  return e;
}
Error ConnectionClosed() {
  static const Error e = Fixed("nats: connection closed");
  return e;
}
Error ConnectionLost() {
  static const Error e = Fixed("nats: connection lost");
  return e;
}
Error MaxControlLineExceeded() {
  static const Error e = Fixed("nats: maximum control line exceeded");
  return e;
}
Error ReconnectBufferExceeded() {
  static const Error e = Fixed("nats: outbound buffer limit exceeded");
  return e;
}
Error MaxPayloadExceeded() {
  static const Error e = Fixed("nats: maximum payload exceeded");
  return e;
}
Error InvalidSubject() {
  static const Error e = Fixed("nats: invalid subject");
  return e;
}

std::string MaxPayloadError::Message() const {
  return "nats: maximum payload exceeded: " + std::to_string(size_) + " bytes, server allows " +
         std::to_string(max_);
}

bool ValidSubject(std::string_view subject) {
  if (subject.empty()) return false;
  for (char c : subject) {
    auto uc = static_cast<unsigned char>(c);
    if (uc <= ' ' || uc == 0x7f) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Subscription delivery: a queue and one thread per subscription.

namespace {
// The subscription whose callback runs on this thread, if any.
thread_local const void* current_delivery = nullptr;
}  // namespace

struct Subscription::State {
  uint64_t sid = 0;
  std::string subject, queue;
  bool is_inbox = false;  // the connection's shared request inbox: no thread
  size_t max_msgs = 0, max_bytes = 0;
  std::optional<Logger> logger;

  std::mutex mu;
  std::condition_variable cv, done_cv;
  std::deque<Message> q;
  size_t bytes = 0;
  bool closed = false;
  bool finished = false;  // the thread has left its loop
  std::function<void(Message)> cb;
  std::mutex stop_mu;  // serialises Stop calls (Unsubscribe racing Close)
  std::thread thread;  // joined or detached under stop_mu
  std::atomic<uint64_t> dropped{0};
  std::atomic<bool> unsubscribed{false};

  // Queues msg for the callback; false when it was dropped.
  bool Push(Message&& msg) {
    std::lock_guard lk(mu);
    if (closed) return true;
    size_t n = msg.data.size();
    if (q.size() >= max_msgs || bytes + n > max_bytes) {
      dropped.fetch_add(1);
      return false;
    }
    bytes += n;
    q.push_back(std::move(msg));
    cv.notify_one();
    return true;
  }

  void Run() {
    current_delivery = this;
    for (;;) {
      Message msg;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return closed || !q.empty(); });
        if (closed) break;
        msg = std::move(q.front());
        q.pop_front();
        bytes -= msg.data.size();
      }
      try {
        cb(std::move(msg));
      } catch (const std::exception& e) {
        if (logger) logger->Error("nats: subscription callback threw", {{"error", e.what()}});
      } catch (...) {
        if (logger) logger->Error("nats: subscription callback threw");
      }
    }
    // Drop the callback here so whatever it holds is released with the thread.
    std::function<void(Message)> drop;
    std::lock_guard lk(mu);
    drop.swap(cb);
    finished = true;
    done_cv.notify_all();
  }

  // Ends delivery. A callback that is running is waited for up to `wait`
  // (Duration::max(): as long as it takes); past that, or when called from
  // the callback itself, the thread is left to end on its own as soon as the
  // callback returns.
  void Stop(Duration wait = Duration::max()) {
    {
      std::lock_guard lk(mu);
      closed = true;
      q.clear();
      bytes = 0;
      cv.notify_all();
    }
    if (current_delivery == this) {
      // From the callback: whoever else is stopping will join; otherwise the
      // thread is let go and ends when the callback returns.
      std::unique_lock sl(stop_mu, std::try_to_lock);
      if (sl.owns_lock() && thread.joinable()) thread.detach();
      return;
    }
    std::lock_guard sl(stop_mu);
    if (!thread.joinable()) return;
    bool done;
    {
      std::unique_lock lk(mu);
      if (wait == Duration::max()) {
        done_cv.wait(lk, [&] { return finished; });
        done = true;
      } else {
        done = done_cv.wait_for(lk, wait, [&] { return finished; });
      }
    }
    if (done) {
      thread.join();
    } else {
      thread.detach();
    }
  }
};

// Status callbacks, delivered in order on a thread of their own.
struct StatusQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ConnState> q;
  bool stop = false;
  std::function<void(ConnState)> cb;
  std::thread thread;

  void Run() {
    for (;;) {
      ConnState s;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return stop || !q.empty(); });
        if (q.empty()) break;  // stop requested and everything delivered
        s = q.front();
        q.pop_front();
      }
      try {
        cb(s);
      } catch (...) {
      }
    }
  }
  void Push(ConnState s) {
    std::lock_guard lk(mu);
    q.push_back(s);
    cv.notify_one();
  }
  void Stop() {
    {
      std::lock_guard lk(mu);
      stop = true;
      cv.notify_all();
    }
    if (thread.joinable()) {
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
  }
};

// ---------------------------------------------------------------------------

// A socket, plain or wrapped in TLS. Kept alive by every operation that uses
// it, so a transport dropped at a disconnect outlives its aborted operations.
struct Transport {
  explicit Transport(asio::io_context& io) : sock(io) {}
  tcp::socket sock;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;

  template <class Buffers>
  awaitable<size_t> ReadSome(const Buffers& b, boost::system::error_code& ec) {
    if (tls)
      co_return co_await tls->async_read_some(b, asio::redirect_error(asio::use_awaitable, ec));
    co_return co_await sock.async_read_some(b, asio::redirect_error(asio::use_awaitable, ec));
  }
  awaitable<void> Write(std::string_view data, boost::system::error_code& ec) {
    if (tls) {
      co_await asio::async_write(*tls, asio::buffer(data),
                                 asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await asio::async_write(sock, asio::buffer(data),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  template <class Handler>
  void AsyncWrite(std::shared_ptr<std::string> data, Handler&& h) {
    if (tls) {
      asio::async_write(*tls, asio::buffer(*data), std::forward<Handler>(h));
    } else {
      asio::async_write(sock, asio::buffer(*data), std::forward<Handler>(h));
    }
  }
  void Close() {
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }
  // Ends the connection but keeps the descriptor: callers that write to it
  // directly may still hold its number, which must not be reused under them.
  // The reader sees end-of-file and the session closes it properly.
  void Shutdown() {
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }
};

struct Waiter {
  bool done = false;
  Error err;
  Message msg;
  std::condition_variable cv;
};

class ConnectionImpl : public std::enable_shared_from_this<ConnectionImpl>, private ParserEvents {
 public:
  ConnectionImpl(std::vector<detail::ServerUrl> servers, ConnectOptions opts)
      : opts_(std::move(opts)), servers_(std::move(servers)) {
    rng_.seed(std::random_device{}());
    if (opts_.status_callback) {
      status_ = std::make_shared<StatusQueue>();
      status_->cb = opts_.status_callback;
      status_->thread = std::thread([s = status_] { s->Run(); });
    }
  }

  ~ConnectionImpl() { Close(); }

  Error Start() {
    std::promise<Error> first;
    auto fut = first.get_future();
    asio::co_spawn(io_, Main(&first), asio::detached);
    io_thread_ = std::thread([this] { io_.run(); });
    Error err = fut.get();
    if (err) Close();
    return err;
  }

  // --- public operations ---------------------------------------------------

  Error Publish(std::string_view subject, std::string_view data, const Headers* headers,
                std::string_view reply) {
    if (!ValidSubject(subject)) return InvalidSubject();
    if (!reply.empty() && !ValidSubject(reply))
      return Wrap("nats: invalid reply subject", InvalidSubject());
    std::string hdr;
    if (headers != nullptr) {
      if (auto err = detail::ValidateHeaders(*headers)) return err;
      detail::AppendHeaderBlock(hdr, *headers);
    }
    std::unique_lock lk(mu_);
    if (closing_ || state_ == ConnState::Closed) return ConnectionClosed();
    if (headers != nullptr && !server_headers_)
      return Fixed("nats: headers not supported by this server");
    size_t total = hdr.size() + data.size();
    if (static_cast<int64_t>(total) > max_payload_) {
      return NewError<MaxPayloadError>(total, max_payload_);
    }
    // "HPUB <subject> <reply> <hdr> <total>\r\n": the server drops a
    // connection whose control line is longer than its limit, so such a
    // message is refused here instead.
    const size_t line_len = 5 + subject.size() + 1 + (reply.empty() ? 0 : reply.size() + 1) +
                            (headers != nullptr ? std::to_string(hdr.size()).size() + 1 : 0) +
                            std::to_string(total).size() + 2;
    if (line_len > opts_.max_control_line) return MaxControlLineExceeded();
    size_t need = subject.size() + reply.size() + total + 48;
    if (state_ != ConnState::Connected && out_.size() + need > opts_.reconnect_buffer_size) {
      return ReconnectBufferExceeded();
    }
    out_.reserve(out_.size() + need);
    if (headers != nullptr) {
      out_ += "HPUB ";
    } else {
      out_ += "PUB ";
    }
    out_ += subject;
    out_ += ' ';
    if (!reply.empty()) {
      out_ += reply;
      out_ += ' ';
    }
    if (headers != nullptr) {
      out_ += std::to_string(hdr.size());
      out_ += ' ';
    }
    out_ += std::to_string(total);
    out_ += "\r\n";
    out_ += hdr;
    out_ += data;
    out_ += "\r\n";
    auto now = SteadyClock::now();
    bool quiet = now - last_publish_ > std::chrono::microseconds(100);
    last_publish_ = now;
    KickWriterLocked(quiet || !reply.empty());
    return {};
  }

  Result<std::shared_ptr<Subscription>> Subscribe(std::string_view subject, std::string_view queue,
                                                  std::function<void(Message)> cb) {
    if (!ValidSubject(subject)) return InvalidSubject();
    if (!queue.empty() && !ValidSubject(queue)) return Fixed("nats: invalid queue name");
    if (!cb) return Fixed("nats: subscription needs a callback");
    auto st = std::make_shared<Subscription::State>();
    st->subject = std::string(subject);
    st->queue = std::string(queue);
    st->cb = std::move(cb);
    st->max_msgs = opts_.pending_messages_limit;
    st->max_bytes = opts_.pending_bytes_limit;
    st->logger = opts_.logger;
    {
      std::lock_guard lk(mu_);
      if (closing_ || state_ == ConnState::Closed) return ConnectionClosed();
      st->sid = next_sid_++;
      st->thread = std::thread([st] { st->Run(); });
      subs_[st->sid] = st;
      if (state_ == ConnState::Connected) {
        AppendSub(out_, *st);
        KickWriterLocked();
      }
    }
    return std::shared_ptr<Subscription>(
        new Subscription(weak_from_this(), st, st->subject, st->queue));
  }

  void RemoveSub(uint64_t sid) {
    std::lock_guard lk(mu_);
    if (subs_.erase(sid) == 0) return;
    if (state_ == ConnState::Connected && !closing_) {
      out_ += "UNSUB " + std::to_string(sid) + "\r\n";
      KickWriterLocked();
    }
  }

  Result<Message> Request(const Context& ctx, std::string_view subject, std::string_view data,
                          const Headers* headers) {
    if (auto err = ctx.Err()) return err;
    auto w = std::make_shared<Waiter>();
    std::string token, reply;
    {
      std::lock_guard lk(mu_);
      if (closing_ || state_ == ConnState::Closed) return ConnectionClosed();
      if (resp_sid_ == 0) {
        resp_prefix_ = NewInbox() + ".";
        auto st = std::make_shared<Subscription::State>();
        st->is_inbox = true;
        st->subject = resp_prefix_ + "*";
        st->sid = resp_sid_ = next_sid_++;
        subs_[st->sid] = st;
        if (state_ == ConnState::Connected) AppendSub(out_, *st);
      }
      token = std::to_string(++next_req_);
      reply = resp_prefix_ + token;
      reqs_[token] = w;
    }
    if (auto err = Publish(subject, data, headers, reply)) {
      std::lock_guard lk(mu_);
      reqs_.erase(token);
      return err;
    }
    Error err = Wait(ctx, *w);
    {
      std::lock_guard lk(mu_);
      reqs_.erase(token);
    }
    if (err) return err;
    if (w->msg.status == 503) return NoResponders();
    return std::move(w->msg);
  }

  Error Flush(const Context& ctx) {
    if (auto err = ctx.Err()) return err;
    auto w = std::make_shared<Waiter>();
    {
      std::lock_guard lk(mu_);
      if (closing_ || state_ == ConnState::Closed) return ConnectionClosed();
      pongs_.push_back(w);
      out_ping_pos_.push_back(out_.size());
      out_ += "PING\r\n";
      KickWriterLocked(true);
    }
    return Wait(ctx, *w);
  }

  ConnState State() const {
    std::lock_guard lk(mu_);
    return state_;
  }
  int64_t MaxPayload() const {
    std::lock_guard lk(mu_);
    return max_payload_;
  }
  std::string ConnectedUrl() const {
    std::lock_guard lk(mu_);
    return state_ == ConnState::Connected ? current_url_ : std::string();
  }
  uint64_t Reconnects() const {
    std::lock_guard lk(mu_);
    return reconnects_;
  }
  std::string LastError() const {
    std::lock_guard lk(mu_);
    return last_error_;
  }
  std::vector<std::string> Servers() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& sv : servers_) out.push_back(sv.Redacted());
    return out;
  }

  static std::string NewInbox() { return "_INBOX." + RandomToken(22); }

  void Close() {
    {
      std::lock_guard lk(mu_);
      if (closed_done_) return;
      closed_done_ = true;
      closing_ = true;
    }
    asio::post(io_, [this] { AbortIo(); });
    if (io_thread_.joinable()) io_thread_.join();
    std::vector<std::shared_ptr<Subscription::State>> subs;
    {
      std::lock_guard lk(mu_);
      bool changed = state_ != ConnState::Closed;
      state_ = ConnState::Closed;
      if (changed && started_) NotifyLocked(ConnState::Closed);
      FailWaitersLocked(ConnectionClosed(), pongs_.size());
      FailRequestsLocked(ConnectionClosed());
      for (auto& [sid, st] : subs_) subs.push_back(st);
      subs_.clear();
      out_.clear();
    }
    for (auto& st : subs) st->Stop(opts_.close_callback_wait);
    if (status_) status_->Stop();
  }

 private:
  // --- helpers under mu_ ---------------------------------------------------

  static void AppendSub(std::string& out, const Subscription::State& st) {
    out += "SUB ";
    out += st.subject;
    out += ' ';
    if (!st.queue.empty()) {
      out += st.queue;
      out += ' ';
    }
    out += std::to_string(st.sid);
    out += "\r\n";
  }

  // Gets out_ moving. For an urgent write (a request, a PING, a publication
  // after a quiet spell, e.g. an answer to a request) on a plain TCP
  // connection with no write in progress, the calling thread sends what it can
  // at once, which saves a hop to the io thread. Bursts of publications, and
  // all of TLS, are written by the io thread, which batches what piled up.
  void KickWriterLocked(bool urgent = false) {
    if (state_ != ConnState::Connected || write_active_ || out_.empty()) return;
    if (urgent && direct_fd_ >= 0) {
      ssize_t n = ::send(direct_fd_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) ConsumeOutLocked(static_cast<size_t>(n));
      if (out_.empty()) return;
      // Socket buffer full, or an error that the io thread's write reports.
    }
    write_active_ = true;
    asio::post(io_, [this, s = session_] { DoWrite(s); });
  }

  // Drops the first n bytes of out_, which have been sent.
  void ConsumeOutLocked(size_t n) {
    if (n >= out_.size()) {
      out_.clear();
      out_ping_pos_.clear();
      return;
    }
    out_.erase(0, n);
    size_t keep = 0;
    for (size_t p : out_ping_pos_) {
      if (p >= n) out_ping_pos_[keep++] = p - n;
    }
    out_ping_pos_.resize(keep);
  }

  void NotifyLocked(ConnState s) {
    if (status_) status_->Push(s);
  }

  // Ends every request still waiting; one whose answer came is left alone.
  void FailRequestsLocked(const Error& err) {
    for (auto& [token, w] : reqs_) {
      if (w->done) continue;
      w->done = true;
      w->err = err;
      w->cv.notify_all();
    }
  }

  // Fails the first n flush waiters (their PINGs were lost with a connection).
  void FailWaitersLocked(const Error& err, size_t n) {
    while (n-- > 0 && !pongs_.empty()) {
      auto w = std::move(pongs_.front());
      pongs_.pop_front();
      if (w) {
        w->done = true;
        w->err = err;
        w->cv.notify_all();
      }
    }
  }

  // Waits until w is done or ctx ends. The context is never asked anything
  // under mu_: asking may end it on this thread and run the callback below,
  // which takes mu_.
  Error Wait(const Context& ctx, Waiter& w) {
    bool ended = false;
    OnDoneHandle h = ctx.OnDone([&] {
      std::lock_guard lk(mu_);
      ended = true;
      w.cv.notify_all();
    });
    bool done;
    Error err;
    {
      std::unique_lock lk(mu_);
      w.cv.wait(lk, [&] { return w.done || ended; });
      done = w.done;
      err = w.err;
    }
    h.Reset();
    if (done) return err;
    return ctx.Err();
  }

  void Log(std::string_view level, std::string_view msg, LogFields f = {}) {
    if (opts_.logger) opts_.logger->Log(level, msg, f);
  }

  // --- io thread -------------------------------------------------------------

  void AbortIo() {
    if (tr_) tr_->Shutdown();
    if (handshake_tr_) handshake_tr_->Close();
    resolver_.cancel();
    wait_timer_.cancel();
    if (ping_timer_) ping_timer_->cancel();
  }

  bool Closing() {
    std::lock_guard lk(mu_);
    return closing_;
  }

  void DoWrite(uint64_t session) {
    auto buf = std::make_shared<std::string>();
    {
      std::lock_guard lk(mu_);
      if (session != session_ || state_ != ConnState::Connected) return;
      if (out_.empty()) {
        write_active_ = false;
        return;
      }
      buf->swap(out_);
      out_ping_pos_.clear();
    }
    auto tr = tr_;
    tr->AsyncWrite(buf, [this, session, buf, tr](boost::system::error_code ec, size_t) {
      if (ec) {
        Log("warn", "nats: write failed", {{"error", ec.message()}});
        tr->Shutdown();  // the reader sees it and starts reconnecting
        return;
      }
      DoWrite(session);
    });
  }

  awaitable<void> Main(std::promise<Error>* first) {
    int failed_rounds = 0;
    for (;;) {
      if (Closing()) break;
      Error err;
      try {
        err = co_await ConnectAny();
      } catch (const std::exception& e) {
        err = MakeError(std::string("nats: internal error: ") + e.what());
      }
      if (!err) {
        if (first != nullptr) {
          first->set_value(Error());
          first = nullptr;
        } else {
          Log("info", "nats: reconnected", {{"url", CurrentUrl()}});
        }
        failed_rounds = 0;
        co_await RunSession();
        if (Closing()) break;
        if (opts_.max_reconnect_attempts <= 0) {
          Log("error", "nats: connection closed (reconnection is off)");
          break;
        }
        continue;  // the first attempt after a loss is made at once
      }
      if (first != nullptr) {
        first->set_value(err);
        co_return;
      }
      if (Closing()) break;
      ++failed_rounds;
      {
        std::lock_guard lk(mu_);
        last_error_ = err.Message();
      }
      Log("warn", "nats: reconnect attempt failed", {{"attempt", failed_rounds}, {"error", err}});
      if (failed_rounds >= opts_.max_reconnect_attempts) {
        Log("error", "nats: giving up reconnecting; connection closed",
            {{"attempts", failed_rounds}, {"error", err}});
        break;
      }
      auto jitter_max = AnyTls() ? opts_.reconnect_jitter_tls : opts_.reconnect_jitter;
      Duration wait = opts_.reconnect_wait;
      if (jitter_max.count() > 0) {
        std::uniform_int_distribution<int64_t> d(0, jitter_max.count());
        wait += Duration(d(rng_));
      }
      wait_timer_.expires_after(wait);
      boost::system::error_code ec;
      co_await wait_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    std::lock_guard lk(mu_);
    if (state_ != ConnState::Closed) {
      state_ = ConnState::Closed;
      NotifyLocked(ConnState::Closed);
    }
    FailWaitersLocked(ConnectionClosed(), pongs_.size());
    FailRequestsLocked(ConnectionClosed());
  }

  std::string CurrentUrl() {
    std::lock_guard lk(mu_);
    return current_url_;
  }

  bool AnyTls() {
    std::lock_guard lk(mu_);
    for (const auto& s : servers_) {
      if (s.tls) return true;
    }
    return tls_seen_;
  }

  // Tries each known server in order; on success the session is set up.
  awaitable<Error> ConnectAny() {
    std::vector<detail::ServerUrl> servers;
    {
      std::lock_guard lk(mu_);
      servers = servers_;
    }
    std::string why;
    for (const auto& s : servers) {
      if (Closing()) co_return ConnectionClosed();
      Error err = co_await ConnectOne(s);
      if (!err) co_return Error();
      if (!why.empty()) why += "; ";
      why += s.Redacted() + ": " + err.Message();
    }
    co_return MakeError("nats: no servers available for connection: " + why);
  }

  awaitable<Error> ConnectOne(const detail::ServerUrl& s) {
    auto tr = std::make_shared<Transport>(io_);
    handshake_tr_ = tr;
    auto timed_out = std::make_shared<bool>(false);
    asio::steady_timer deadline(io_);
    deadline.expires_after(opts_.connect_timeout);
    deadline.async_wait([this, tr, timed_out](boost::system::error_code ec) {
      if (ec) return;
      *timed_out = true;
      resolver_.cancel();
      tr->Close();
    });
    Error err = co_await Handshake(s, *tr);
    deadline.cancel();
    handshake_tr_.reset();
    if (*timed_out && err) err = MakeError("nats: timeout while connecting");
    if (err) {
      tr->Close();
      co_return err;
    }
    if (Closing()) {
      tr->Close();
      co_return ConnectionClosed();
    }
    // Connected: renew subscriptions ahead of whatever was buffered.
    tr_ = tr;
    std::string resub;
    for (int i = 0; i < handshake_.pings; ++i) resub += "PONG\r\n";
    handshake_ = HandshakeState{};
    {
      std::lock_guard lk(mu_);
      for (const auto& [sid, st] : subs_) AppendSub(resub, *st);
      out_.insert(0, resub);
      for (auto& p : out_ping_pos_) p += resub.size();
      direct_fd_ = tr->tls ? -1 : tr->sock.native_handle();
      current_url_ = s.Redacted();
      if (started_) ++reconnects_;
      started_ = true;
      pings_out_ = 0;
      ++session_;
      write_active_ = false;
      state_ = ConnState::Connected;
      NotifyLocked(ConnState::Connected);
      KickWriterLocked();
    }
    co_return Error();
  }

  awaitable<Error> Handshake(const detail::ServerUrl& s, Transport& tr) {
    boost::system::error_code ec;
    auto endpoints = co_await resolver_.async_resolve(
        s.host, std::to_string(s.port), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return MakeError("nats: cannot resolve host: " + ec.message());
    co_await asio::async_connect(tr.sock, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return MakeError("nats: " + Lower(ec.message()));
    tr.sock.set_option(tcp::no_delay(true), ec);

    // INFO comes first, in the clear.
    std::string first;
    size_t n =
        co_await asio::async_read_until(tr.sock, asio::dynamic_buffer(first, kMaxServerControlLine),
                                        "\r\n", asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return MakeError("nats: reading INFO: " + Lower(ec.message()));
    std::string_view line(first.data(), n - 2);
    if (line.size() < 5 || !EqualsNoCase(line.substr(0, 4), "INFO")) {
      co_return MakeError("nats: expected INFO from server");
    }
    auto info = ParseServerInfo(line.substr(5));
    if (!info.ok()) co_return info.error();
    AddDiscovered(info->connect_urls);
    parser_ = Parser(info->max_payload);
    handshake_ = HandshakeState{};
    handshake_.active = true;
    handshake_.max_payload = info->max_payload;
    handshake_.headers = info->headers;
    if (info->tls_required || s.tls || !opts_.tls_cert_file.empty()) {
      if (auto err = MakeTls(s, tr)) co_return err;
      co_await tr.tls->async_handshake(asio::ssl::stream_base::client,
                                       asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return MakeError("nats: TLS handshake: " + Lower(ec.message()));
      std::lock_guard lk(mu_);
      tls_seen_ = true;
    } else if (first.size() > n) {
      if (auto err = parser_.Feed(std::string_view(first).substr(n), *this)) co_return err;
    }
    auto connect = ConnectLine(s, tr.tls != nullptr, info->nonce);
    if (!connect.ok()) co_return connect.error();
    std::string hello = std::move(*connect) + "PING\r\n";
    co_await tr.Write(hello, ec);
    if (ec) co_return MakeError("nats: sending CONNECT: " + Lower(ec.message()));
    // Wait for the PONG that answers our PING (or an -ERR). What follows it
    // stays in the parser for the session.
    std::array<char, 4096> chunk;
    while (!handshake_.pong && handshake_.err.empty()) {
      size_t got = co_await tr.ReadSome(asio::buffer(chunk), ec);
      if (ec) {
        if (ec == asio::error::eof) co_return MakeError("nats: connection closed by server");
        co_return MakeError("nats: reading handshake: " + Lower(ec.message()));
      }
      if (auto err = parser_.Feed(std::string_view(chunk.data(), got), *this)) co_return err;
    }
    if (!handshake_.err.empty() && !handshake_.pong) {
      co_return NewError<ServerError>(handshake_.err);
    }
    std::lock_guard lk(mu_);
    max_payload_ = handshake_.max_payload;
    server_headers_ = handshake_.headers;
    co_return Error();
  }

  Error MakeTls(const detail::ServerUrl& s, Transport& tr) {
    try {
      if (!ssl_ctx_) {
        auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
        ctx->set_default_verify_paths();
        if (!opts_.tls_ca_file.empty()) ctx->load_verify_file(opts_.tls_ca_file);
        if (!opts_.tls_cert_file.empty()) {
          // An encrypted key fails instead of prompting for a passphrase.
          ctx->set_password_callback(
              [](std::size_t, asio::ssl::context::password_purpose) { return std::string(); });
          ctx->use_certificate_chain_file(opts_.tls_cert_file);
          ctx->use_private_key_file(opts_.tls_key_file, asio::ssl::context::pem);
        }
        ctx->set_verify_mode(asio::ssl::verify_peer);
        ssl_ctx_ = std::move(ctx);
      }
      tr.tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(tr.sock, *ssl_ctx_);
      tr.tls->set_verify_callback(asio::ssl::host_name_verification(s.host));
      boost::system::error_code ip_ec;
      asio::ip::make_address(s.host, ip_ec);
      if (ip_ec)
        SSL_set_tlsext_host_name(tr.tls->native_handle(), s.host.c_str());  // SNI: names only
    } catch (const std::exception& e) {
      return MakeError(std::string("nats: TLS set-up: ") + e.what());
    }
    return {};
  }

  Result<std::string> ConnectLine(const detail::ServerUrl& s, bool tls, std::string_view nonce) {
    boost::json::object o;
    o["verbose"] = false;
    o["pedantic"] = false;
    o["tls_required"] = tls;
    if (!opts_.name.empty()) o["name"] = opts_.name;
    o["lang"] = "cpp";
    o["version"] = kClientVersion;
    o["protocol"] = 1;
    o["echo"] = true;
    o["headers"] = true;
    o["no_responders"] = true;
    // Servers announced by the cluster get the credentials of the first URL.
    const detail::ServerUrl* cred = &s;
    {
      std::lock_guard lk(mu_);
      if (s.implicit && !servers_.empty()) cred = &servers_.front();
      if (!cred->user.empty()) {
        o["user"] = cred->user;
        o["pass"] = cred->password;
      } else if (!cred->token.empty()) {
        o["auth_token"] = cred->token;
      }
    }
    auto signed_nonce = SignNonce({opts_.creds_file, opts_.nkey_file}, nonce);
    if (!signed_nonce.ok()) return signed_nonce.error();
    if (!signed_nonce->jwt.empty()) o["jwt"] = signed_nonce->jwt;
    if (!signed_nonce->nkey.empty()) o["nkey"] = signed_nonce->nkey;
    if (!signed_nonce->sig.empty()) o["sig"] = signed_nonce->sig;
    return "CONNECT " + boost::json::serialize(o) + "\r\n";
  }

  void AddDiscovered(const std::vector<std::string>& urls) {
    std::lock_guard lk(mu_);
    for (const auto& hp : urls) {
      auto u = detail::ParseHostPort(hp);
      if (!u) continue;
      bool known = false;
      for (const auto& s : servers_) known = known || s.HostPort() == u->HostPort();
      if (known) continue;
      if (!servers_.empty()) u->tls = servers_.front().tls;
      servers_.push_back(std::move(*u));
    }
  }

  awaitable<void> RunSession() {
    auto tr = tr_;
    uint64_t session;
    {
      std::lock_guard lk(mu_);
      session = session_;
    }
    std::string why;
    // Whatever goes wrong while reading or handling what was read ends this
    // session with a reason, and the connection is made again: reading never
    // just stops.
    try {
      ping_timer_ = std::make_shared<asio::steady_timer>(io_);
      asio::co_spawn(io_, PingLoop(session, ping_timer_, tr), asio::detached);
      std::vector<char> chunk(64 * 1024);
      for (;;) {
        boost::system::error_code ec;
        size_t n = co_await tr->ReadSome(asio::buffer(chunk), ec);
        if (ec) {
          why = ec == asio::error::eof ? "connection closed by server" : Lower(ec.message());
          break;
        }
        if (auto err = parser_.Feed(std::string_view(chunk.data(), n), *this)) {
          why = err.Message();
          break;
        }
      }
    } catch (const std::exception& e) {
      why = std::string("nats: internal error: ") + e.what();
    }
    {
      std::lock_guard lk(mu_);
      direct_fd_ = -1;  // before the descriptor is closed and its number reused
    }
    tr->Close();
    if (ping_timer_) ping_timer_->cancel();
    ping_timer_.reset();
    tr_.reset();
    parser_ = Parser();
    std::lock_guard lk(mu_);
    ++session_;
    write_active_ = false;
    // PINGs still waiting in out_ will be sent after a reconnect; the others
    // were lost with the connection.
    const Error lost = closing_ ? ConnectionClosed() : ConnectionLost();
    if (pongs_.size() > out_ping_pos_.size()) {
      FailWaitersLocked(lost, pongs_.size() - out_ping_pos_.size());
    }
    // Answers to requests in flight went down with the socket: their callers
    // learn it now instead of at their deadlines, and may try again.
    FailRequestsLocked(lost);
    if (!closing_) {
      last_error_ = why;
      Log("warn", "nats: disconnected", {{"url", current_url_}, {"error", why}});
      state_ = opts_.max_reconnect_attempts > 0 ? ConnState::Reconnecting : ConnState::Closed;
      NotifyLocked(state_);
    }
  }

  awaitable<void> PingLoop(uint64_t session, std::shared_ptr<asio::steady_timer> timer,
                           std::shared_ptr<Transport> tr) {
    for (;;) {
      timer->expires_after(opts_.ping_interval);
      boost::system::error_code ec;
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      std::lock_guard lk(mu_);
      if (session != session_ || closing_) co_return;
      if (pings_out_ + 1 > opts_.max_pings_out) {
        Log("warn", "nats: server stopped answering PINGs (stale connection)");
        tr->Shutdown();
        co_return;
      }
      ++pings_out_;
      pongs_.push_back(nullptr);
      out_ping_pos_.push_back(out_.size());
      out_ += "PING\r\n";
      KickWriterLocked();
    }
  }

  // --- parser events (io thread) -------------------------------------------

  void OnInfo(const ServerInfo& info) override {
    AddDiscovered(info.connect_urls);
    if (handshake_.active) {
      if (info.max_payload_given) handshake_.max_payload = info.max_payload;
      return;
    }
    if (info.max_payload_given) {
      std::lock_guard lk(mu_);
      max_payload_ = info.max_payload;
    }
  }

  void OnMsg(uint64_t sid, Message msg) override { Deliver(sid, std::move(msg)); }

  void OnPing() override {
    if (handshake_.active) {
      ++handshake_.pings;  // answered once the session starts
      return;
    }
    std::lock_guard lk(mu_);
    out_ += "PONG\r\n";
    KickWriterLocked();
  }

  void OnPong() override {
    if (handshake_.active) {
      handshake_.active = false;  // the PONG to the handshake's own PING
      handshake_.pong = true;
      return;
    }
    std::lock_guard lk(mu_);
    pings_out_ = 0;
    if (!pongs_.empty()) {
      auto w = std::move(pongs_.front());
      pongs_.pop_front();
      if (w) {
        w->done = true;
        w->cv.notify_all();
      }
    }
  }

  void OnErr(const std::string& text) override {
    if (handshake_.active) {
      handshake_.err = text;
      return;
    }
    // Fatal errors are followed by the server closing the socket.
    Log("error", "nats: server error", {{"error", text}});
  }

  void OnBadHeaders(const std::string& subject) override {
    Log("warn", "nats: dropped message with a bad header block", {{"subject", subject}});
  }

  void Deliver(uint64_t sid, Message&& m) {
    std::shared_ptr<Subscription::State> st;
    {
      std::lock_guard lk(mu_);
      if (sid == resp_sid_ && resp_sid_ != 0) {
        if (m.subject.size() <= resp_prefix_.size()) return;
        auto it = reqs_.find(m.subject.substr(resp_prefix_.size()));
        if (it == reqs_.end() || it->second->done) return;  // late or repeated answer
        it->second->msg = std::move(m);
        it->second->done = true;
        it->second->cv.notify_all();
        return;
      }
      auto it = subs_.find(sid);
      if (it == subs_.end()) return;  // unsubscribed meanwhile
      st = it->second;
    }
    auto subject = m.subject;
    if (!st->Push(std::move(m))) {
      uint64_t d = st->dropped.load();
      if ((d & (d - 1)) == 0) {  // log the 1st, 2nd, 4th, 8th... drop
        Log("warn", "nats: slow consumer, message dropped",
            {{"subject", subject}, {"dropped", static_cast<int64_t>(d)}});
      }
    }
  }

  ConnectOptions opts_;
  asio::io_context io_;
  std::thread io_thread_;
  std::shared_ptr<StatusQueue> status_;

  // io thread only
  tcp::resolver resolver_{io_};
  asio::steady_timer wait_timer_{io_};
  std::shared_ptr<asio::steady_timer> ping_timer_;
  std::shared_ptr<Transport> tr_, handshake_tr_;
  std::unique_ptr<asio::ssl::context> ssl_ctx_;
  Parser parser_;
  struct HandshakeState {
    bool active = false;  // between CONNECT and the server's PONG
    bool pong = false;
    std::string err;  // an -ERR before the PONG
    int pings = 0;    // PINGs of the server to answer once connected
    int64_t max_payload = 1024 * 1024;
    bool headers = false;
  } handshake_;
  std::mt19937_64 rng_;

  // under mu_
  mutable std::mutex mu_;
  std::vector<detail::ServerUrl> servers_;
  ConnState state_ = ConnState::Reconnecting;
  bool closing_ = false, closed_done_ = false, started_ = false, tls_seen_ = false;
  uint64_t session_ = 0;
  std::string out_;
  std::vector<size_t> out_ping_pos_;  // where out_ holds PINGs, oldest first
  int direct_fd_ = -1;
  SteadyClock::time_point
      last_publish_{};  // the plain TCP socket callers may send on; -1 when none
  bool write_active_ = false;
  std::deque<std::shared_ptr<Waiter>> pongs_;
  int pings_out_ = 0;
  std::map<uint64_t, std::shared_ptr<Subscription::State>> subs_;
  uint64_t next_sid_ = 1;
  std::string resp_prefix_;
  uint64_t resp_sid_ = 0;
  std::unordered_map<std::string, std::shared_ptr<Waiter>> reqs_;
  uint64_t next_req_ = 0;
  int64_t max_payload_ = 1024 * 1024;
  bool server_headers_ = true;
  std::string current_url_;
  std::string last_error_;  // why the last session or reconnect round ended
  uint64_t reconnects_ = 0;
};

// ---------------------------------------------------------------------------

Result<std::shared_ptr<Connection>> Connection::Connect(const std::string& urls,
                                                        ConnectOptions opts) {
  auto servers = detail::ParseServerUrls(urls);
  if (!servers) return servers.error();
  if (Error err = CheckAuthFiles({opts.creds_file, opts.nkey_file}, opts.tls_cert_file,
                                 opts.tls_key_file, opts.tls_ca_file)) {
    return err;
  }
  auto impl = std::make_shared<ConnectionImpl>(std::move(*servers), std::move(opts));
  if (auto err = impl->Start()) return err;
  return std::shared_ptr<Connection>(new Connection(std::move(impl)));
}

Connection::Connection(std::shared_ptr<ConnectionImpl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() { impl_->Close(); }

Error Connection::Publish(std::string_view subject, std::string_view data, const Headers* headers,
                          std::string_view reply) {
  return impl_->Publish(subject, data, headers, reply);
}
Result<std::shared_ptr<Subscription>> Connection::Subscribe(std::string_view subject,
                                                            std::string_view queue,
                                                            std::function<void(Message)> cb) {
  return impl_->Subscribe(subject, queue, std::move(cb));
}
Result<Message> Connection::Request(const Context& ctx, std::string_view subject,
                                    std::string_view data, const Headers* headers) {
  return impl_->Request(ctx, subject, data, headers);
}
Error Connection::Flush(const Context& ctx) { return impl_->Flush(ctx); }
ConnState Connection::State() const { return impl_->State(); }
std::string Connection::NewInbox() const { return ConnectionImpl::NewInbox(); }
int64_t Connection::MaxPayload() const { return impl_->MaxPayload(); }
std::string Connection::ConnectedUrl() const { return impl_->ConnectedUrl(); }
uint64_t Connection::Reconnects() const { return impl_->Reconnects(); }
std::string Connection::LastError() const { return impl_->LastError(); }
std::vector<std::string> Connection::Servers() const { return impl_->Servers(); }
void Connection::Close() { impl_->Close(); }

Subscription::~Subscription() { Unsubscribe(); }

Error Subscription::Unsubscribe() {
  if (state_->unsubscribed.exchange(true)) return {};
  if (auto c = conn_.lock()) c->RemoveSub(state_->sid);
  state_->Stop();
  return {};
}

uint64_t Subscription::Dropped() const { return state_->dropped.load(); }

}  // namespace brannow::nats

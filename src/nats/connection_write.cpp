// The write path (publications, PINGs and subscriptions queue protocol text
// in out_; the io thread, or for urgent writes the caller, sends it) and the
// reconnect loop that sets up each new session.
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/strings.h"
#include "nats/connection_impl.h"

#include <sys/socket.h>

namespace brannow::nats {

namespace asio = boost::asio;
using asio::awaitable;

namespace {
// Servers whose connect failure is spelled out in a failed round's error.
constexpr size_t kReasonsKept = 8;
}  // namespace

Error ConnectionImpl::Publish(std::string_view subject, std::string_view data,
                              const Headers* headers, std::string_view reply) {
  if (!ValidSubject(subject)) return InvalidSubject();
  if (!reply.empty() && !ValidSubject(reply))
    return Wrap("nats: invalid reply subject", InvalidSubject());
  std::string hdr;
  if (headers != nullptr) {
    if (auto err = detail::ValidateHeaders(*headers)) return err;
    detail::AppendHeaderBlock(hdr, *headers);
  }
  std::unique_lock lk(mu_);
  if (closing_ || state_ == ConnState::kClosed) return ConnectionClosed();
  if (headers != nullptr && !server_headers_)
    return MakeError("nats: headers not supported by this server");
  size_t total = hdr.size() + data.size();
  if (static_cast<int64_t>(total) > max_payload_) {
    return NewError<MaxPayloadError>(total, max_payload_);
  }
  // "HPUB <subject> <reply> <hdr> <total>\r\n": the server drops a
  // connection whose control line is longer than its limit, so such a
  // message is refused here instead.
  const size_t lineLen = 5 + subject.size() + 1 + (reply.empty() ? 0 : reply.size() + 1) +
                         (headers != nullptr ? std::to_string(hdr.size()).size() + 1 : 0) +
                         std::to_string(total).size() + 2;
  if (lineLen > opts_.max_control_line) return MaxControlLineExceeded();
  size_t need = subject.size() + reply.size() + total + 48;
  // Bounded in every state: a server that reads slower than we publish
  // must not make the buffer grow without end either.
  if (out_.size() + need > opts_.reconnect_buffer_size) return ReconnectBufferExceeded();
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

Error ConnectionImpl::Flush(const Context& ctx) {
  if (auto err = ctx.Err()) return err;
  auto w = std::make_shared<Waiter>();
  {
    std::lock_guard lk(mu_);
    if (closing_ || state_ == ConnState::kClosed) return ConnectionClosed();
    pongs_.push_back(w);
    out_ping_pos_.push_back(out_.size());
    out_ += "PING\r\n";
    KickWriterLocked(true);
  }
  return Wait(ctx, *w);
}

void ConnectionImpl::KickWriterLocked(bool urgent) {
  if (state_ != ConnState::kConnected || write_active_ || out_.empty()) return;
  if (urgent && direct_fd_ >= 0) {
    ssize_t n = ::send(direct_fd_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) ConsumeOutLocked(static_cast<size_t>(n));
    if (out_.empty()) return;
    // Socket buffer full, or an error that the io thread's write reports.
  }
  write_active_ = true;
  asio::post(io_, [self = shared_from_this(), s = session_] {
    // A write that cannot start (no memory) drops the connection, which is
    // then made again, rather than leaving the writer stuck.
    try {
      self->DoWrite(s);
    } catch (const std::exception& e) {
      std::shared_ptr<Transport> tr = self->tr_;
      if (tr) tr->Shutdown();
      try {
        self->Log("error", "nats: write failed", {{"error", std::string(e.what())}});
      } catch (...) {
      }
    }
  });
}

void ConnectionImpl::ConsumeOutLocked(size_t n) {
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

void ConnectionImpl::DoWrite(uint64_t session) {
  auto buf = std::make_shared<std::string>();
  {
    std::lock_guard lk(mu_);
    if (session != session_ || state_ != ConnState::kConnected) return;
    if (out_.empty()) {
      write_active_ = false;
      return;
    }
    buf->swap(out_);
    out_ping_pos_.clear();
  }
  auto tr = tr_;
  auto self = shared_from_this();
  tr->AsyncWrite(buf, [self, session, buf, tr](boost::system::error_code ec, size_t) {
    // Whatever fails here drops the connection (the reader sees it and
    // starts reconnecting); nothing escapes onto the loop.
    try {
      if (ec) {
        self->Log("warn", "nats: write failed", {{"error", ec.message()}});
        tr->Shutdown();
        return;
      }
      self->DoWrite(session);
    } catch (const std::exception& e) {
      tr->Shutdown();
      try {
        self->Log("error", "nats: write failed", {{"error", std::string(e.what())}});
      } catch (...) {
      }
    }
  });
}

// --- reconnecting ------------------------------------------------------------

awaitable<void> ConnectionImpl::Main(std::promise<Error>* first) {
  int failedRounds = 0;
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
        Log("info", "nats: reconnected", {{"url", CurrentURL()}});
      }
      failedRounds = 0;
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
    ++failedRounds;
    {
      std::lock_guard lk(mu_);
      last_error_ = err.Message();
    }
    Log("warn", "nats: reconnect attempt failed", {{"attempt", failedRounds}, {"error", err}});
    if (failedRounds >= opts_.max_reconnect_attempts) {
      Log("error", "nats: giving up reconnecting; connection closed",
          {{"attempts", failedRounds}, {"error", err}});
      break;
    }
    auto jitterMax = AnyTLS() ? opts_.reconnect_jitter_tls : opts_.reconnect_jitter;
    Duration wait = opts_.reconnect_wait;
    if (jitterMax.count() > 0) {
      wait +=
          Duration(static_cast<int64_t>(Random() % (static_cast<uint64_t>(jitterMax.count()) + 1)));
    }
    wait_timer_.expires_after(wait);
    boost::system::error_code ec;
    co_await wait_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  std::lock_guard lk(mu_);
  if (state_ != ConnState::kClosed) {
    state_ = ConnState::kClosed;
    NotifyLocked(ConnState::kClosed);
  }
  FailWaitersLocked(ConnectionClosed(), pongs_.size());
  FailRequestsLocked(ConnectionClosed());
}

bool ConnectionImpl::AnyTLS() {
  std::lock_guard lk(mu_);
  for (const auto& s : servers_) {
    if (s.tls) return true;
  }
  return tls_seen_;
}

awaitable<Error> ConnectionImpl::ConnectAny() {
  std::vector<detail::ServerURL> servers;
  {
    std::lock_guard lk(mu_);
    servers = servers_;
  }
  std::string why;
  size_t failed = 0;
  for (const auto& s : servers) {
    if (Closing()) co_return ConnectionClosed();
    Error err = co_await ConnectOne(s);
    if (!err) co_return Error();
    // The reasons of the first few servers; a long list gets a count.
    if (++failed > kReasonsKept) continue;
    if (!why.empty()) why += "; ";
    why += s.Redacted() + ": " + err.Message();
  }
  if (failed > kReasonsKept) {
    why += "; and " + std::to_string(failed - kReasonsKept) + " more servers";
  }
  co_return MakeError("nats: no servers available for connection: " +
                      CutText(why, kMaxLoggedPeerText));
}

awaitable<Error> ConnectionImpl::ConnectOne(const detail::ServerURL& s) {
  auto tr = std::make_shared<Transport>(io_);
  handshake_tr_ = tr;
  auto timedOut = std::make_shared<bool>(false);
  asio::steady_timer deadline(io_);
  deadline.expires_after(opts_.connect_timeout);
  deadline.async_wait([this, tr, timedOut](boost::system::error_code ec) {
    if (ec) return;
    *timedOut = true;
    resolver_.cancel();
    tr->Close();
  });
  Error err = co_await Handshake(s, *tr);
  deadline.cancel();
  handshake_tr_.reset();
  if (*timedOut && err) err = MakeError("nats: timeout while connecting");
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
    for (const auto& [sid, st] : subs_) {
      if (st->interest) AppendSub(resub, *st);
    }
    out_.insert(0, resub);
    for (auto& p : out_ping_pos_) p += resub.size();
    direct_fd_ = tr->tls ? -1 : tr->sock.native_handle();
    current_url_ = s.Redacted();
    if (started_) ++reconnects_;
    started_ = true;
    pings_out_ = 0;
    ++session_;
    write_active_ = false;
    state_ = ConnState::kConnected;
    NotifyLocked(ConnState::kConnected);
    KickWriterLocked();
  }
  co_return Error();
}

}  // namespace brannow::nats

// One session with a server: the handshake (INFO, TLS when wanted, CONNECT,
// PING up to the server's PONG), the read loop that feeds the parser, the
// client's PING timer, and what the connection does with the parser's events.
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <unordered_set>

#include "core/strings.h"
#include "nats/auth.h"
#include "nats/connection_impl.h"

namespace brannow::nats {

namespace asio = boost::asio;
using asio::awaitable;

namespace {
constexpr const char* kClientVersion = "0.1.0";
}  // namespace

// GCC 12 at -O2 (the tsan tree) takes Asio's coroutine frame allocation
// (aligned_alloc behind the frame's class operator new) for a mismatch with
// the frame's operator delete, a known false positive with coroutines; the
// pair is Asio's own and matches.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<Error> ConnectionImpl::Handshake(const detail::ServerURL& s, Transport& tr) {
  if (Error err = co_await tr.Connect(resolver_, s.host, s.port)) co_return err;

  // INFO comes first, in the clear. Only its line is taken here: over TLS
  // everything after it is encrypted.
  boost::system::error_code ec;
  std::string first;
  size_t n =
      co_await asio::async_read_until(tr.sock, asio::dynamic_buffer(first, kMaxServerControlLine),
                                      "\r\n", asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return MakeError("nats: reading INFO: " + AsciiLower(ec.message()));
  parser_ = Parser();
  handshake_ = HandshakeState{};
  handshake_.active = true;
  if (auto err = parser_.Feed(std::string_view(first).substr(0, n), *this)) co_return err;
  if (!handshake_.info) co_return MakeError("nats: expected INFO from server");

  if (handshake_.tls_required || s.tls || !opts_.tls_cert_file.empty()) {
    auto stream = NewTLSStream(
        tls_ctx_, {opts_.tls_ca_file, opts_.tls_cert_file, opts_.tls_key_file}, tr.sock, s.host);
    if (!stream.ok()) co_return stream.error();
    tr.tls = std::move(*stream);
    co_await TLSHandshake(*tr.tls, ec);
    if (ec) co_return MakeError("nats: TLS handshake: " + AsciiLower(ec.message()));
    std::lock_guard lk(mu_);
    tls_seen_ = true;
  } else if (first.size() > n) {
    if (auto err = parser_.Feed(std::string_view(first).substr(n), *this)) co_return err;
  }
  auto connect = ConnectLine(s, tr.tls != nullptr, handshake_.nonce);
  if (!connect.ok()) co_return connect.error();
  std::string hello = std::move(*connect) + "PING\r\n";
  co_await tr.Write(hello, ec);
  if (ec) co_return MakeError("nats: sending CONNECT: " + AsciiLower(ec.message()));
  // Wait for the PONG that answers our PING (or an -ERR). What follows it
  // stays in the parser for the session.
  std::array<char, 4096> chunk;
  while (!handshake_.pong && handshake_.err.empty()) {
    size_t got = co_await tr.ReadSome(asio::buffer(chunk), ec);
    if (ec) {
      if (ec == asio::error::eof) co_return MakeError("nats: connection closed by server");
      co_return MakeError("nats: reading handshake: " + AsciiLower(ec.message()));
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
#pragma GCC diagnostic pop

Result<std::string> ConnectionImpl::ConnectLine(const detail::ServerURL& s, bool tls,
                                                std::string_view nonce) {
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
  const detail::ServerURL* cred = &s;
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
  auto signedNonce = SignNonce({opts_.creds_file, opts_.nkey_file}, nonce);
  if (!signedNonce.ok()) return signedNonce.error();
  if (!signedNonce->jwt.empty()) o["jwt"] = signedNonce->jwt;
  if (!signedNonce->nkey.empty()) o["nkey"] = signedNonce->nkey;
  if (!signedNonce->sig.empty()) o["sig"] = signedNonce->sig;
  return "CONNECT " + boost::json::serialize(o) + "\r\n";
}

void ConnectionImpl::AddDiscovered(const std::vector<std::string>& urls) {
  if (urls.empty()) return;
  size_t room;
  {
    std::lock_guard lk(mu_);
    room = servers_.size() < kMaxServerPool ? kMaxServerPool - servers_.size() : 0;
  }
  // Parsed outside the lock, and only as many as could still be taken: an
  // INFO may name thousands, and nothing under the lock may grow with that.
  std::vector<detail::ServerURL> fresh;
  std::unordered_set<std::string> seen;
  size_t ignored = 0;
  for (const auto& hp : urls) {
    if (fresh.size() >= room) {
      ++ignored;
      continue;
    }
    auto u = detail::ParseHostPort(hp);
    if (!u) continue;
    if (!seen.insert(u->HostPort()).second) continue;
    fresh.push_back(std::move(*u));
  }
  {
    std::lock_guard lk(mu_);
    for (auto& u : fresh) {
      if (servers_.size() >= kMaxServerPool) {
        ++ignored;
        continue;
      }
      std::string key = u.HostPort();
      if (server_keys_.count(key) != 0) continue;
      if (!servers_.empty()) u.tls = servers_.front().tls;
      server_keys_.insert(std::move(key));
      servers_.push_back(std::move(u));
    }
  }
  if (ignored > 0) {
    LogLimited("warn", "server-pool-full", "nats: server list full, announced servers ignored",
               {{"limit", static_cast<int64_t>(kMaxServerPool)},
                {"ignored", static_cast<int64_t>(ignored)}});
  }
}

awaitable<void> ConnectionImpl::RunSession() {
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
    asio::co_spawn(
        io_,
        [self = shared_from_this(), session, timer = ping_timer_, tr]() -> awaitable<void> {
          // A failure of the ping loop drops the connection, which is then
          // made again; it never escapes onto the loop.
          try {
            co_await self->PingLoop(session, timer, tr);
          } catch (const std::exception& e) {
            tr->Shutdown();
            self->Log("error", "nats: ping loop failed", {{"error", std::string(e.what())}});
          }
        },
        asio::detached);
    std::vector<char> chunk(64 * 1024);
    for (;;) {
      boost::system::error_code ec;
      size_t n = co_await tr->ReadSome(asio::buffer(chunk), ec);
      if (ec) {
        why = ec == asio::error::eof ? "connection closed by server" : AsciiLower(ec.message());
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
  std::unique_lock lk(mu_);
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
    const std::string url = current_url_;
    state_ = opts_.max_reconnect_attempts > 0 ? ConnState::kReconnecting : ConnState::kClosed;
    NotifyLocked(state_);
    lk.unlock();  // nothing is logged under the lock
    Log("warn", "nats: disconnected", {{"url", url}, {"error", why}});
  }
}

awaitable<void> ConnectionImpl::PingLoop(uint64_t session,
                                         std::shared_ptr<asio::steady_timer> timer,
                                         std::shared_ptr<Transport> tr) {
  for (;;) {
    timer->expires_after(opts_.ping_interval);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::unique_lock lk(mu_);
    if (session != session_ || closing_) co_return;
    if (pings_out_ + 1 > opts_.max_pings_out) {
      lk.unlock();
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

// --- parser events -----------------------------------------------------------

void ConnectionImpl::OnInfo(const ServerInfo& info) {
  AddDiscovered(info.connect_urls);
  if (handshake_.active) {
    if (!handshake_.info) {  // the one that opens the connection
      handshake_.info = true;
      handshake_.max_payload = info.max_payload;
      handshake_.headers = info.headers;
      handshake_.tls_required = info.tls_required;
      handshake_.nonce = info.nonce;
    } else if (info.max_payload_given) {
      handshake_.max_payload = info.max_payload;
    }
    return;
  }
  if (info.max_payload_given) {
    std::lock_guard lk(mu_);
    max_payload_ = info.max_payload;
  }
}

void ConnectionImpl::OnPing() {
  if (handshake_.active) {
    ++handshake_.pings;  // answered once the session starts
    return;
  }
  std::lock_guard lk(mu_);
  out_ += "PONG\r\n";
  KickWriterLocked();
}

void ConnectionImpl::OnPong() {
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

void ConnectionImpl::OnErr(const std::string& text) {
  if (handshake_.active) {
    handshake_.err = text;
    return;
  }
  // Fatal errors are followed by the server closing the socket. A server
  // that repeats a text over and over gets one line a minute for it.
  LogLimited("error", "server-error:" + std::string(Utf8Prefix(text, 64)), "nats: server error",
             {{"error", text}});
}

void ConnectionImpl::OnBadHeaders(const std::string& subject, const Error& why) {
  LogLimited("warn", "bad-header-block", "nats: dropped message with a bad header block",
             {{"subject", PeerTextForLog(subject)}, {"error", why.Message()}});
}

}  // namespace brannow::nats

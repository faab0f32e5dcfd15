#include "http/client.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <exception>
#include <vector>

#include "core/strings.h"

namespace brannow::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::string ExchangeTimeoutError::Message() const {
  return "exchange limit of " + FormatDuration(limit_) + " exceeded";
}

std::optional<std::string> ClientResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsNoCase(k, name)) return v;
  }
  return std::nullopt;
}

std::string EscapePathSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

Result<ClientRequest> NewRequest(std::string method, std::string url, std::string body) {
  // A relative reference (an empty URL, one without a scheme) is a well-formed
  // URL too; only text that is no URL at all fails here.
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return MakeError("invalid URL: " + parsed.error().message());
  boost::urls::url u = *parsed;
  ClientRequest req;
  req.method = AsciiUpper(method);
  req.body = std::move(body);
  ClientRequest::Target& t = req.target;
  if (u.has_password()) {
    boost::urls::url masked = u;
    masked.set_password("xxxxx");
    t.display = std::string(masked.buffer());
  } else {
    t.display = url;
  }
  req.url = std::move(url);
  const std::string scheme = AsciiLower(u.scheme());
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http") {
    t.unsendable = MakeError("unsupported protocol scheme \"" + scheme + "\"");
    return req;
  }
  if (!u.has_authority() || u.host_address().empty()) {
    t.unsendable = MakeError("no Host in request URL");
    return req;
  }
  t.host = u.host_address();
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(u.encoded_host_and_port());
  if (u.has_port() && u.port().empty()) t.host_header = std::string(u.encoded_host());
  t.request_path = std::string(u.encoded_path());
  if (t.request_path.empty()) t.request_path = "/";
  if (u.has_query()) t.request_path += "?" + std::string(u.encoded_query());
  if (u.has_userinfo()) t.authorization = "Basic " + EncodeBase64(u.user() + ":" + u.password());
  return req;
}

struct Client::TLS {
  ssl::context ctx{ssl::context::tls_client};
};

// A connection to one endpoint with the I/O context it runs on; the
// exchanges on it run that context on their caller's thread, one at a time.
struct Client::Conn {
  asio::io_context ioc{1};
  std::optional<tcp::socket> plain;
  std::optional<ssl::stream<tcp::socket>> secure;
  beast::flat_buffer buffer;
  bool open = false;
  bool busy = false;  // in use by an exchange (under the client's conns_mu_)
  SteadyClock::time_point last_used;

  tcp::socket& Socket() { return secure ? secure->next_layer() : *plain; }

  void Close() {
    error_code ignored;
    if (secure) secure->next_layer().close(ignored);
    if (plain) plain->close(ignored);
    secure.reset();
    plain.reset();
    buffer.clear();
    buffer.shrink_to_fit();
    open = false;
  }

  // Whether the connection can carry another exchange: open, not idle too
  // long, and not closed by the peer meanwhile. Bytes waiting on a plain
  // connection are a broken peer's; on TLS they may be session tickets,
  // which the next read takes in.
  bool Reusable(SteadyClock::time_point now, Duration idleTimeout) {
    if (!open || now - last_used > idleTimeout) return false;
    char c;
    const ssize_t n = ::recv(Socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    return n > 0 && secure.has_value();
  }
};

namespace {

constexpr std::size_t kMaxKeptEndpoints = 8;

// The addresses of host; an address literal needs no lookup.
Result<std::vector<tcp::endpoint>> Resolve(const Context& ctx, const std::string& host,
                                           const std::string& port,
                                           SteadyClock::time_point deadline, Duration limit) {
  error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  if (!ec) {
    unsigned num = 0;
    auto [p, perr] = std::from_chars(port.data(), port.data() + port.size(), num);
    if (perr != std::errc() || p != port.data() + port.size() || num > 65535) {
      return MakeError("dial tcp " + host + ":" + port + ": invalid port");
    }
    return std::vector<tcp::endpoint>{tcp::endpoint(addr, static_cast<uint16_t>(num))};
  }
  // The lookup runs on the caller's thread, which the exchange holds
  // anyway: no resolver thread is made for it. The system's resolver
  // bounds it with its own timeouts (an asynchronous lookup could not be
  // abandoned either: its thread is joined before the context goes); the
  // exchange's limit and ctx are checked once it returns.
  asio::io_context ioc{1};
  tcp::resolver resolver(ioc);
  std::vector<tcp::endpoint> out;
  error_code lookupEc;
  auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, lookupEc);
  if (!lookupEc) {
    for (const auto& r : results) out.push_back(r.endpoint());
  }
  Error aborted = ctx.Err();
  if (!aborted && SteadyClock::now() >= deadline) aborted = NewError<ExchangeTimeoutError>(limit);
  if (aborted) return aborted;
  if (lookupEc) return MakeError("lookup " + host + ": " + lookupEc.message());
  if (out.empty()) return MakeError("lookup " + host + ": no such host");
  return out;
}

// One exchange on a connection. The client's limit and the end of the
// caller's context both close the connection, which makes the pending
// operation fail.
struct Exchange {
  Exchange(Client::Conn& c, const ClientOptions& o, bool r) : conn(c), opts(o), reused(r) {}

  Client::Conn& conn;
  const ClientOptions& opts;
  const bool reused;
  asio::steady_timer limit{conn.ioc};
  Error aborted;  // why the exchange was cut short
  ClientResponse response;
  bool answered = false;
  bool keep = false;
  // A reused connection failed before any byte of an answer came.
  bool stale = false;
  Error failure;

  void Abort(Error why) {
    if (!aborted) aborted = std::move(why);
    error_code ignored;
    if (conn.secure || conn.plain) conn.Socket().close(ignored);
  }

  // The failure to report for a failed step.
  Error StepError(std::string_view step, const error_code& ec) const {
    if (aborted) return aborted;
    return MakeError(std::string(step) + ": " + ec.message());
  }

  template <class Stream>
  asio::awaitable<void> Talk(Stream& stream, bhttp::request<bhttp::string_body>& req) {
    error_code ec;
    co_await bhttp::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      stale = reused && !aborted;
      failure = StepError("write request", ec);
      co_return;
    }
    beast::flat_buffer& buffer = conn.buffer;
    // Interim answers (100 Continue, 103 Early Hints) carry no body and are
    // followed by the real one on the same connection; a peer may send only
    // so many, and only so many bytes of heads.
    std::size_t headBytes = 0;
    for (std::size_t interim = 0;; ++interim) {
      bhttp::response_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(opts.max_head_bytes - headBytes));
      parser.body_limit(boost::none);  // a length is judged below, never an error
      if (req.method() == bhttp::verb::head) parser.skip(true);
      const std::size_t n = co_await bhttp::async_read_header(
          stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        stale = reused && !aborted && interim == 0 && buffer.size() == 0 &&
                ec != bhttp::error::header_limit;
        failure = ec == bhttp::error::header_limit
                      ? MakeError("read response: heads over " +
                                  std::to_string(opts.max_head_bytes) + " bytes")
                      : StepError("read response", ec);
        co_return;
      }
      headBytes += n;
      if (headBytes > opts.max_head_bytes) {
        failure = MakeError("read response: heads over " + std::to_string(opts.max_head_bytes) +
                            " bytes");
        co_return;
      }
      const int status = static_cast<int>(parser.get().result_int());
      if (status >= 100 && status < 200 && status != 101) {
        if (interim + 1 > opts.max_interim) {
          failure = MakeError("read response: more than " + std::to_string(opts.max_interim) +
                              " interim answers");
          co_return;
        }
        continue;
      }
      response.status = status;
      for (const auto& f : parser.get()) {
        response.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      }
      answered = true;
      keep = parser.get().keep_alive() && status != 101;
      co_await ReadBody(stream, parser);
      co_return;
    }
  }

  // Reads the final answer's body when it is short enough; otherwise, or when
  // it fails, leaves it and gives the connection up. The status stands either
  // way.
  template <class Stream>
  asio::awaitable<void> ReadBody(Stream& stream,
                                 bhttp::response_parser<bhttp::string_body>& parser) {
    if (parser.is_done()) {
      response.body_complete = true;
    } else if (auto len = parser.content_length(); len && *len > opts.max_body_bytes) {
      keep = false;
    } else {
      parser.body_limit(opts.max_body_bytes);
      error_code ec;
      co_await bhttp::async_read(stream, conn.buffer, parser,
                                 asio::redirect_error(asio::use_awaitable, ec));
      response.body = std::move(parser.get().body());
      response.body_complete = !ec;
      if (ec) keep = false;
    }
    // Bytes after the answer were never asked for.
    if (conn.buffer.size() != 0) keep = false;
  }

  asio::awaitable<void> Run(const ClientRequest::Target& t, const std::vector<tcp::endpoint>* eps,
                            bhttp::request<bhttp::string_body>& req, ssl::context* tls) {
    if (!conn.open) {
      error_code ec;
      // The condition stops the walk over the addresses once the exchange has
      // been aborted, since each attempt opens a fresh socket.
      co_await asio::async_connect(
          conn.Socket(), *eps, [this](const error_code&, const tcp::endpoint&) { return !aborted; },
          asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        failure = StepError("dial tcp " + t.host + ":" + t.port, ec);
        co_return;
      }
      if (aborted) {
        failure = aborted;
        co_return;
      }
      if (tls != nullptr) {
        error_code addrEc;
        asio::ip::make_address(t.host, addrEc);
        // Server name indication carries host names only, never address literals.
        if (addrEc && !SSL_set_tlsext_host_name(conn.secure->native_handle(), t.host.c_str())) {
          failure = MakeError("tls: cannot set the server name");
          co_return;
        }
        conn.secure->set_verify_callback(ssl::host_name_verification(t.host));
        co_await conn.secure->async_handshake(ssl::stream_base::client,
                                              asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          failure = StepError("tls handshake", ec);
          co_return;
        }
      }
      conn.open = true;
    }
    if (tls == nullptr) {
      co_await Talk(*conn.plain, req);
    } else {
      co_await Talk(*conn.secure, req);
    }
  }
};

// What the posted abort of an exchange may still reach: nothing once the
// exchange is over (its context is reused by the next one).
struct AbortTarget {
  Exchange* ex = nullptr;
};

}  // namespace

Client::Client(ClientOptions options) : options_(std::move(options)) {}
// The kept connections close with their contexts.
Client::~Client() = default;

Result<Client::TLS*> Client::TLSContext() {
  std::lock_guard lk(tls_mu_);
  if (tls_) return tls_.get();
  try {
    auto t = std::make_unique<TLS>();
    const TLSOptions& o = options_.tls;
    if (o.system_roots) t->ctx.set_default_verify_paths();
    if (!o.ca_pem.empty()) t->ctx.add_certificate_authority(asio::buffer(o.ca_pem));
    if (!o.client_cert_pem.empty() || !o.client_key_pem.empty()) {
      if (o.client_cert_pem.empty() || o.client_key_pem.empty()) {
        return MakeError(
            "tls set-up: a client certificate needs its key and the key its certificate");
      }
      t->ctx.use_certificate_chain(asio::buffer(o.client_cert_pem));
      t->ctx.use_private_key(asio::buffer(o.client_key_pem), ssl::context::pem);
    }
    t->ctx.set_verify_mode(ssl::verify_peer);
    tls_ = std::move(t);
    return tls_.get();
  } catch (const std::exception& e) {
    return MakeError(std::string("tls set-up: ") + e.what());
  }
}

Client::Conn* Client::Acquire(const std::string& key) {
  std::lock_guard lk(conns_mu_);
  auto it = conns_.find(key);
  if (it == conns_.end()) {
    if (conns_.size() >= kMaxKeptEndpoints) return nullptr;
    it = conns_.emplace(key, std::make_unique<Conn>()).first;
  }
  if (it->second->busy) return nullptr;
  it->second->busy = true;
  return it->second.get();
}

void Client::Release(Conn* c) {
  std::lock_guard lk(conns_mu_);
  c->busy = false;
}

void Client::CloseIdleConnections() {
  std::lock_guard lk(conns_mu_);
  for (auto& [key, c] : conns_) {
    if (!c->busy) c->Close();
  }
}

Result<ClientResponse> Client::Do(const Context& ctx, const ClientRequest& request) {
  const ClientRequest::Target& t = request.target;
  const std::string step = request.method + " \"" + t.display + "\"";
  if (t.unsendable) return Wrap(step, t.unsendable);

  bhttp::request<bhttp::string_body> req;
  const bhttp::verb verb = bhttp::string_to_verb(request.method);
  if (verb == bhttp::verb::unknown) {
    req.method_string(request.method);
  } else {
    req.method(verb);
  }
  req.target(t.request_path);
  req.version(11);
  req.set(bhttp::field::host, t.host_header);
  if (!options_.user_agent.empty()) req.set(bhttp::field::user_agent, options_.user_agent);
  if (!t.authorization.empty()) req.set(bhttp::field::authorization, t.authorization);
  for (const auto& [k, v] : request.headers) {
    // Beast refuses nothing here; a line break would split the header block.
    if (k.empty() || k.find_first_of(std::string_view(" \t\r\n:\0", 6)) != std::string::npos ||
        v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Wrap(step, MakeError("invalid header field"));
    }
    req.insert(k, v);
  }
  req.body() = request.body;
  req.prepare_payload();

  ssl::context* tls = nullptr;
  if (t.tls) {
    auto c = TLSContext();
    if (!c.ok()) return Wrap(step, c.error());
    tls = &(*c)->ctx;
  }
  if (ctx.Done()) return Wrap(step, ctx.Err());

  const auto deadline = SteadyClock::now() + options_.exchange_limit;
  const std::string key = (t.tls ? "https://" : "http://") + t.host + ":" + t.port;
  Conn* kept = Acquire(key);
  std::unique_ptr<Conn> once;
  Conn& conn = kept != nullptr ? *kept : *(once = std::make_unique<Conn>());
  struct ReleaseOnExit {
    Client* client;
    Conn* conn;
    ~ReleaseOnExit() {
      if (conn != nullptr) client->Release(conn);
    }
  } release{this, kept};

  Result<ClientResponse> result = MakeError("no response");
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool reused = conn.Reusable(SteadyClock::now(), options_.idle_timeout);
    std::vector<tcp::endpoint> eps;
    if (!reused) {
      conn.Close();
      auto resolved = Resolve(ctx, t.host, t.port, deadline, options_.exchange_limit);
      if (!resolved.ok()) return Wrap(step, resolved.error());
      eps = std::move(*resolved);
      if (tls != nullptr) {
        conn.secure.emplace(conn.ioc, *tls);
      } else {
        conn.plain.emplace(conn.ioc);
      }
    }

    Exchange ex(conn, options_, reused);
    auto target = std::make_shared<AbortTarget>();
    target->ex = &ex;
    conn.ioc.restart();
    ex.limit.expires_at(deadline);
    ex.limit.async_wait([&ex, limit = options_.exchange_limit](const error_code& ec) {
      if (!ec) ex.Abort(NewError<ExchangeTimeoutError>(limit));
    });
    std::exception_ptr failed;
    asio::co_spawn(conn.ioc, ex.Run(t, &eps, req, tls), [&](std::exception_ptr e) {
      failed = e;
      ex.limit.cancel();
      if (e) ex.Abort(MakeError("exchange failed"));
    });
    {
      // The context may end on any thread; the abort itself runs on the
      // connection's loop, and only while this exchange is on it.
      auto onDone = ctx.OnDone([&conn, &ctx, target] {
        asio::post(conn.ioc, [target, err = ctx.Err()] {
          if (target->ex != nullptr) target->ex->Abort(err);
        });
      });
      // Whatever a handler throws, the loop is run to its end: no handler of
      // this exchange may be left for the next one on this context.
      for (;;) {
        try {
          conn.ioc.run();
          break;
        } catch (const std::exception& e) {
          if (!ex.failure) ex.failure = MakeError(std::string("exchange: ") + e.what());
          ex.Abort(ex.failure);
          ex.limit.cancel();
          conn.ioc.restart();
        }
      }
    }
    target->ex = nullptr;
    if (failed) {
      try {
        std::rethrow_exception(failed);
      } catch (const std::exception& e) {
        ex.failure = MakeError(std::string("exchange: ") + e.what());
      } catch (...) {
        ex.failure = MakeError("exchange: unknown failure");
      }
    }
    conn.last_used = SteadyClock::now();
    if (!ex.answered || !ex.keep || ex.aborted) conn.Close();
    if (ex.answered) return std::move(ex.response);
    if (ex.stale && attempt == 0) continue;  // once more, on a new connection
    if (!ex.failure) ex.failure = ex.aborted ? ex.aborted : MakeError("no response");
    result = Wrap(step, ex.failure);
    break;
  }
  return result;
}

}  // namespace brannow::http

#include "servicekit/registry.h"

#include <openssl/ssl.h>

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
#include <exception>
#include <utility>

#include "core/json.h"
#include "core/uuid.h"

namespace brannow::registry {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::string EncodeService(const Service& s) {
  std::string metadata;
  if (!s.Metadata) {
    metadata = "null";
  } else {
    metadata.push_back('{');
    bool first = true;
    for (const auto& [k, v] : *s.Metadata) {  // std::map: ascending byte order
      if (!first) metadata.push_back(',');
      first = false;
      json::AppendString(metadata, k);
      metadata.push_back(':');
      json::AppendString(metadata, v);
    }
    metadata.push_back('}');
  }
  std::string out;
  json::ObjectWriter w(out);
  w.String("id", s.ID)
      .String("name", s.Name)
      .String("type", s.Type)
      .String("endpoint", s.Endpoint)
      .Raw("metadata", metadata)
      .String("status", s.Status)
      .String("heartbeat_at", FormatRFC3339Nano(s.HeartbeatAt))
      .String("registered_at", FormatRFC3339Nano(s.RegisteredAt));
  w.Close();
  return out;
}

std::string ExchangeTimeoutError::Message() const {
  return "exchange limit of " + FormatDuration(limit_) + " exceeded";
}

namespace {

// The parts of a request URL that the exchange needs.
struct Target {
  bool tls = false;
  std::string host;           // for resolving: no brackets around IPv6
  std::string port;           // numeric service
  std::string hostHeader;     // host[:port] as written
  std::string requestPath;    // path and query
  std::string authorization;  // "Basic ..." from user information in the URL, or empty
  std::string display;        // the URL for error texts, its password masked
  // Set for a well-formed URL that cannot be sent (a scheme other than http
  // and https, no host): the request can be built, sending it fails.
  Error unsendable;
};

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n =
        (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63],
            kAlphabet[n & 63]};
  }
  if (i + 1 == in.size()) {
    uint32_t n = uint32_t(uint8_t(in[i])) << 16;
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8);
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
  }
  return out;
}

Result<Target> ParseTarget(const std::string& url) {
  // A relative reference (an empty engine URL, one without a scheme) is a
  // well-formed URL too; only text that is no URL at all fails here.
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) {
    // The text is not echoed: it may hold credentials that cannot be told apart.
    return MakeError("invalid URL: " + parsed.error().message());
  }
  boost::urls::url u = *parsed;
  Target t;
  if (u.has_password()) {
    boost::urls::url masked = u;
    masked.set_password("xxxxx");
    t.display = std::string(masked.buffer());
  } else {
    t.display = url;
  }
  std::string scheme(u.scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http") {
    t.unsendable = MakeError("unsupported protocol scheme \"" + scheme + "\"");
    return t;
  }
  if (!u.has_authority() || u.host_address().empty()) {
    t.unsendable = MakeError("no Host in request URL");
    return t;
  }
  t.host = u.host_address();
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.hostHeader = std::string(u.encoded_host_and_port());
  if (u.has_port() && u.port().empty()) t.hostHeader = std::string(u.encoded_host());
  t.requestPath = std::string(u.encoded_path());
  if (t.requestPath.empty()) t.requestPath = "/";
  if (u.has_query()) t.requestPath += "?" + std::string(u.encoded_query());
  if (u.has_userinfo()) {
    t.authorization = "Basic " + Base64(u.user() + ":" + u.password());
  }
  return t;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// One HTTP exchange on an io_context of its own, run on the caller's thread.
// The client's limit and the end of the caller's context both close the
// connection, which makes the pending operation fail.
struct Client::Exchange {
  asio::io_context ioc{1};
  tcp::resolver resolver{ioc};
  asio::steady_timer limit{ioc};
  std::optional<tcp::socket> plain;
  std::optional<ssl::stream<tcp::socket>> secure;
  Error aborted;  // why the exchange was cut short
  int status = 0;
  Error failure;

  tcp::socket& Socket() { return secure ? secure->next_layer() : *plain; }

  void Abort(Error why) {
    if (!aborted) aborted = std::move(why);
    resolver.cancel();
    error_code ignored;
    Socket().close(ignored);
  }

  // The failure to report for a failed step.
  Error StepError(std::string_view step, const error_code& ec) const {
    if (aborted) return aborted;
    return MakeError(std::string(step) + ": " + ec.message());
  }

  template <class Stream>
  asio::awaitable<void> Talk(Stream& stream, http::request<http::string_body>& req) {
    error_code ec;
    co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      failure = StepError("write request", ec);
      co_return;
    }
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    // Only the status line and the header are read; the body is left unread
    // and the connection is closed right after.
    co_await http::async_read_header(stream, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      failure = StepError("read response", ec);
      co_return;
    }
    status = static_cast<int>(parser.get().result_int());
  }

  asio::awaitable<void> Run(const Target& t, http::request<http::string_body>& req,
                            ssl::context* tls) {
    error_code ec;
    auto endpoints = co_await resolver.async_resolve(t.host, t.port, tcp::resolver::numeric_service,
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      failure = StepError("lookup " + t.host, ec);
      co_return;
    }
    // The condition stops the walk over the addresses once the exchange has
    // been aborted, since each attempt opens a fresh socket.
    co_await asio::async_connect(
        Socket(), endpoints, [this](const error_code&, const tcp::endpoint&) { return !aborted; },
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
      error_code addr_ec;
      asio::ip::make_address(t.host, addr_ec);
      // Server name indication carries host names only, never address literals.
      if (addr_ec && !SSL_set_tlsext_host_name(secure->native_handle(), t.host.c_str())) {
        failure = MakeError("tls: cannot set the server name");
        co_return;
      }
      secure->set_verify_callback(ssl::host_name_verification(t.host));
      co_await secure->async_handshake(ssl::stream_base::client,
                                       asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        failure = StepError("tls handshake", ec);
        co_return;
      }
      co_await Talk(*secure, req);
    } else {
      co_await Talk(*plain, req);
    }
  }
};

Client::Client(std::string engineURL, std::string serviceName, std::string serviceType,
               std::string endpoint, MetadataMap metadata, ClientOptions options)
    : engineURL_(std::move(engineURL)),
      serviceName_(std::move(serviceName)),
      serviceType_(std::move(serviceType)),
      endpoint_(std::move(endpoint)),
      metadata_(std::move(metadata)),
      options_(std::move(options)),
      log_(options_.plain_log) {}

Client::~Client() {
  Stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(threadsMu_);
    for (auto& cancel : threadCancels_) cancel();
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    // The last owner may let go of the client on one of its own loops.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

Client::Outcome Client::Send(const Context& ctx, std::string_view method, const std::string& url,
                             std::string body, bool json) {
  Outcome out;
  auto target = ParseTarget(url);
  if (!target) {
    out.build = target.error();
    return out;
  }
  const Target& t = *target;
  if (t.unsendable) {
    out.transport = Wrap(std::string(method) + " \"" + t.display + "\"", t.unsendable);
    return out;
  }

  http::request<http::string_body> req;
  req.method(http::string_to_verb(Upper(method)));
  req.target(t.requestPath);
  req.version(11);
  req.set(http::field::host, t.hostHeader);
  req.set(http::field::user_agent, "brannow-registry-client/1.0");
  if (json) req.set(http::field::content_type, "application/json");
  if (!t.authorization.empty()) req.set(http::field::authorization, t.authorization);
  req.keep_alive(false);
  req.body() = std::move(body);
  req.prepare_payload();

  ssl::context* tls = nullptr;
  if (t.tls) {
    try {
      std::lock_guard lk(tlsMu_);
      if (!tls_) {
        auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
        c->set_default_verify_paths();
        if (!options_.extra_ca_pem.empty()) {
          c->add_certificate_authority(asio::buffer(options_.extra_ca_pem));
        }
        c->set_verify_mode(ssl::verify_peer);
        tls_ = c;
      }
      tls = static_cast<ssl::context*>(tls_.get());
    } catch (const std::exception& e) {
      out.transport = Wrap(std::string(method) + " \"" + t.display + "\"",
                           MakeError(std::string("tls set-up: ") + e.what()));
      return out;
    }
  }

  const std::string step = std::string(method) + " \"" + t.display + "\"";
  if (ctx.Done()) {
    out.transport = Wrap(step, ctx.Err());
    return out;
  }

  Exchange ex;
  if (tls != nullptr) {
    ex.secure.emplace(ex.ioc, *tls);
  } else {
    ex.plain.emplace(ex.ioc);
  }
  ex.limit.expires_after(options_.exchange_limit);
  ex.limit.async_wait([&ex, limit = options_.exchange_limit](const error_code& ec) {
    if (!ec) ex.Abort(NewError<ExchangeTimeoutError>(limit));
  });
  std::exception_ptr failed;
  asio::co_spawn(ex.ioc, ex.Run(t, req, tls), [&](std::exception_ptr e) {
    failed = e;
    ex.limit.cancel();
    error_code ignored;
    ex.Socket().close(ignored);
  });
  {
    // The context may end on any thread; the abort itself runs on the
    // exchange's own loop.
    auto onDone =
        ctx.OnDone([&ex, &ctx] { asio::post(ex.ioc, [&ex, &ctx] { ex.Abort(ctx.Err()); }); });
    try {
      ex.ioc.run();
    } catch (const std::exception& e) {
      ex.failure = MakeError(std::string("exchange: ") + e.what());
    }
    onDone.Reset();
  }
  if (failed) {
    try {
      std::rethrow_exception(failed);
    } catch (const std::exception& e) {
      ex.failure = MakeError(std::string("exchange: ") + e.what());
    } catch (...) {
      ex.failure = MakeError("exchange: unknown failure");
    }
  }
  if (!ex.failure && ex.status == 0)
    ex.failure = ex.aborted ? ex.aborted : MakeError("no response");
  if (ex.failure) {
    out.transport = Wrap(step, ex.failure);
    return out;
  }
  out.status = ex.status;
  return out;
}

Error Client::Register(const Context& ctx) {
  Service s;
  s.ID = NewUUIDv4();
  s.RegisteredAt = Timestamp::Now();
  s.HeartbeatAt = Timestamp::Now();
  s.Name = serviceName_;
  s.Type = serviceType_;
  s.Endpoint = endpoint_;
  s.Metadata = metadata_;
  s.Status = "active";
  const std::string url = engineURL_ + "/api/v1/registry/services";
  std::string body = EncodeService(s);

  Outcome r = Send(ctx, "POST", url, std::move(body), /*json=*/true);
  if (r.build) return Wrap("failed to create request", r.build);
  if (r.transport) return Wrap("failed to register service", r.transport);
  if (r.status >= 400) {
    return MakeError("registration failed with status: " + std::to_string(r.status));
  }
  log_.Print("Service " + serviceName_ + " registered successfully at " + endpoint_);
  return {};
}

Error Client::Heartbeat(const Context& ctx) {
  const std::string url = engineURL_ + "/api/v1/registry/services/" + serviceName_ + "/heartbeat";
  Outcome r = Send(ctx, "POST", url, {}, /*json=*/false);
  if (r.build) return Wrap("failed to create heartbeat request", r.build);
  if (r.transport) return Wrap("failed to send heartbeat", r.transport);
  if (r.status >= 400) {
    log_.Print("Heartbeat failed with status: " + std::to_string(r.status) +
               " (service may need re-registration)");
  }
  return {};
}

Error Client::Unregister(const Context& ctx) {
  const std::string url = engineURL_ + "/api/v1/registry/services/" + serviceName_;
  Outcome r = Send(ctx, "DELETE", url, {}, /*json=*/false);
  if (r.build) return Wrap("failed to create unregister request", r.build);
  if (r.transport) return Wrap("failed to unregister service", r.transport);
  return {};
}

void Client::Stop() {
  std::call_once(stopOnce_, [this] {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  });
}

bool Client::Stopped() const {
  std::lock_guard lk(mu_);
  return stopped_;
}

void Client::StartHeartbeat(const Context& ctx, Duration interval) {
  // Wake the wait below when the context ends.
  auto onDone = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  auto ended = [&] { return stopped_ || ctx.Done(); };

  if (interval <= Duration::zero()) {
    log_.Print("Heartbeat disabled: interval " + FormatDuration(interval) + " is not positive");
    std::unique_lock lk(mu_);
    cv_.wait(lk, ended);
    return;
  }

  // Ticks lie on the grid start + k*interval. After a tick is taken, the next
  // one is the first grid point after that moment: ticks missed during a slow
  // heartbeat collapse into one that is due at once.
  const auto start = SteadyClock::now();
  // Saturates instead of overflowing for absurdly long intervals.
  auto gridPoint = [&](int64_t k) {
    const auto room = SteadyClock::time_point::max() - start;
    if (interval > room / k) return SteadyClock::time_point::max();
    return start + k * interval;
  };
  auto nextDue = gridPoint(1);
  for (;;) {
    {
      std::unique_lock lk(mu_);
      cv_.wait_until(lk, nextDue, [&] { return ended() || SteadyClock::now() >= nextDue; });
      if (ended()) break;
    }
    const auto taken = SteadyClock::now();
    nextDue = gridPoint((taken - start) / interval + 1);
    if (Error err = Heartbeat(ctx)) log_.Print("Heartbeat error: " + err.Message());
  }
}

void Client::StartHeartbeatThread(const Context& ctx, Duration interval) {
  std::lock_guard lk(threadsMu_);
  auto [loopCtx, cancel] = WithCancel(ctx);
  threadCancels_.push_back(std::move(cancel));
  threads_.emplace_back(
      [this, loopCtx = std::move(loopCtx), interval] { StartHeartbeat(loopCtx, interval); });
}

std::unique_ptr<Client> NewClient(std::string engineURL, std::string serviceName,
                                  std::string serviceType, std::string endpoint,
                                  MetadataMap metadata, ClientOptions options) {
  return std::make_unique<Client>(std::move(engineURL), std::move(serviceName),
                                  std::move(serviceType), std::move(endpoint), std::move(metadata),
                                  std::move(options));
}

}  // namespace brannow::registry

#include "http/client.h"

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
#include <cctype>
#include <exception>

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

namespace {

// One exchange on an io_context of its own, run on the caller's thread. The
// client's limit and the end of the caller's context both close the
// connection, which makes the pending operation fail.
struct Exchange {
  asio::io_context ioc{1};
  tcp::resolver resolver{ioc};
  asio::steady_timer limit{ioc};
  std::optional<tcp::socket> plain;
  std::optional<ssl::stream<tcp::socket>> secure;
  Error aborted;  // why the exchange was cut short
  ClientResponse response;
  bool answered = false;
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
  asio::awaitable<void> Talk(Stream& stream, bhttp::request<bhttp::string_body>& req) {
    error_code ec;
    co_await bhttp::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      failure = StepError("write request", ec);
      co_return;
    }
    beast::flat_buffer buffer;
    // Interim answers (100 Continue, 103 Early Hints) carry no body and are
    // followed by the real one on the same connection. Only the status line and
    // the header of the final one are read; the connection is closed after it.
    for (;;) {
      bhttp::response_parser<bhttp::empty_body> parser;
      parser.header_limit(64 * 1024);
      co_await bhttp::async_read_header(stream, buffer, parser,
                                        asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        failure = StepError("read response", ec);
        co_return;
      }
      const int status = static_cast<int>(parser.get().result_int());
      if (status >= 100 && status < 200 && status != 101) continue;
      response.status = status;
      for (const auto& f : parser.get()) {
        response.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      }
      answered = true;
      co_return;
    }
  }

  asio::awaitable<void> Run(const ClientRequest::Target& t, bhttp::request<bhttp::string_body>& req,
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
    if (tls == nullptr) {
      co_await Talk(*plain, req);
      co_return;
    }
    error_code addrEc;
    asio::ip::make_address(t.host, addrEc);
    // Server name indication carries host names only, never address literals.
    if (addrEc && !SSL_set_tlsext_host_name(secure->native_handle(), t.host.c_str())) {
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
  }
};

}  // namespace

Client::Client(ClientOptions options) : options_(std::move(options)) {}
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
  req.keep_alive(false);
  req.body() = request.body;
  req.prepare_payload();

  ssl::context* tls = nullptr;
  if (t.tls) {
    auto c = TLSContext();
    if (!c.ok()) return Wrap(step, c.error());
    tls = &(*c)->ctx;
  }
  if (ctx.Done()) return Wrap(step, ctx.Err());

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
  if (!ex.failure && !ex.answered) ex.failure = ex.aborted ? ex.aborted : MakeError("no response");
  if (ex.failure) return Wrap(step, ex.failure);
  return std::move(ex.response);
}

}  // namespace brannow::http

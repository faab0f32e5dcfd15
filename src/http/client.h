// HTTP/1.1 client over Boost.Beast: one exchange per call on a connection of
// its own, HTTP or HTTPS by the URL's scheme. Each exchange is bounded by the
// client's overall limit (connect, TLS handshake, request, response) and ends
// early when the caller's Context ends. Interim 1xx answers are skipped; the
// first final answer is the response, of which the status line and the header
// are read (no caller needs a body, and leaving it out keeps the code small). A TLS context exists
// only once an https URL is used, so a process that never speaks TLS never sets OpenSSL up.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"

namespace brannow::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request whose URL has been read: NewRequest fails on text that is no URL.
struct ClientRequest {
  std::string method;  // "GET", "POST", ...
  std::string url;     // as given
  HeaderList headers;  // sent in this order after Host (and Authorization)
  std::string body;

  // The parts of url an exchange needs.
  struct Target {
    bool tls = false;
    std::string host;           // for resolving: no brackets around IPv6
    std::string port;           // numeric service
    std::string host_header;    // host[:port] as written
    std::string request_path;   // path and query
    std::string authorization;  // "Basic ..." from user information in the URL, or empty
    std::string display;        // the URL for error texts, its password masked
    // Set for a well-formed URL that cannot be sent (a scheme other than http
    // and https, no host): the request exists, sending it fails.
    Error unsendable;
  } target;
};

// Reads url. Fails only for text that is no URL at all ("invalid URL: ...");
// the text itself is not echoed since it may carry credentials.
Result<ClientRequest> NewRequest(std::string method, std::string url, std::string body = {});

// Percent-encodes text for use as one path segment: everything but RFC 3986
// unreserved characters is encoded, "/" included.
std::string EscapePathSegment(std::string_view text);

struct ClientResponse {
  int status = 0;
  HeaderList headers;  // the body is never read

  // The first value of header name (letter case ignored).
  std::optional<std::string> Header(std::string_view name) const;
};

// The error of an exchange that hit the client's overall limit.
class ExchangeTimeoutError : public ErrorBase {
 public:
  explicit ExchangeTimeoutError(Duration limit) : limit_(limit) {}
  std::string Message() const override;
  Duration Limit() const { return limit_; }

 private:
  Duration limit_;
};

struct TLSOptions {
  // PEM certificates trusted for https URLs.
  std::string ca_pem;
  // Trust the system's roots too (beside ca_pem).
  bool system_roots = true;
  // A client certificate (chain) and its key, PEM; both or neither.
  std::string client_cert_pem;
  std::string client_key_pem;
};

struct ClientOptions {
  // Overall limit of one exchange, from connecting until the response has
  // been received and the connection released.
  Duration exchange_limit = std::chrono::seconds(10);
  std::string user_agent = "brannow/1.0";
  TLSOptions tls;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One exchange on the calling thread. The error's text is
  // `<METHOD> "<url>": <cause>` for a transport failure, the limit and the
  // end of ctx included; any received status is a response. Safe from several
  // threads at once.
  Result<ClientResponse> Do(const Context& ctx, const ClientRequest& req);

  const ClientOptions& Options() const { return options_; }

 private:
  struct TLS;
  Result<TLS*> TLSContext();

  const ClientOptions options_;
  std::mutex tls_mu_;
  std::unique_ptr<TLS> tls_;  // made on first use for https
};

}  // namespace brannow::http

// HTTP/1.1 client over Boost.Beast, HTTP or HTTPS by the URL's scheme. A
// client keeps one connection per endpoint (scheme, host, port) alive between
// exchanges and makes it again when the peer has closed it; an exchange that
// finds it busy (another thread's) uses a connection of its own for once.
// Each exchange is bounded by the client's overall limit (connect, TLS
// handshake, request, response) and ends early when the caller's Context
// ends. What a peer can send is bounded too: at most max_interim interim 1xx
// answers and max_head_bytes of heads per exchange (more fails it), and at
// most max_body_bytes of the final answer's body are read; a longer body is
// left unread and the connection closed, and the answer still counts by its
// status. A TLS context exists only once an https URL is used, so a process
// that never speaks TLS never sets OpenSSL up.
//
// Threads: an exchange runs on the caller's thread, on the connection's own
// I/O context, and so does resolving a host name when a connection is made:
// the client makes no thread of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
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
  HeaderList headers;
  // The body when it was read whole (body_complete); else what was read of
  // it, at most max_body_bytes.
  std::string body;
  bool body_complete = false;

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
  // Interim (1xx) answers taken before the final one; one more fails the
  // exchange.
  std::size_t max_interim = 8;
  // Bytes of response heads per exchange, interim ones included.
  std::size_t max_head_bytes = 64 * 1024;
  // Bytes of a final answer's body read at most; past them the connection is
  // closed instead.
  std::size_t max_body_bytes = 64 * 1024;
  // A kept connection unused for longer is made again rather than reused.
  Duration idle_timeout = std::chrono::seconds(90);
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
  // threads at once. A kept connection that fails before any byte of an
  // answer (the peer closed it while it was idle) is replaced by a new one
  // and the request sent once more, within the same limit.
  Result<ClientResponse> Do(const Context& ctx, const ClientRequest& req);

  // Closes the kept connections not in use (at shutdown; the destructor
  // closes them all).
  void CloseIdleConnections();

  const ClientOptions& Options() const { return options_; }

  struct Conn;

 private:
  struct TLS;
  Result<TLS*> TLSContext();
  // The kept connection of `key`, marked busy; null when it is busy already
  // or too many endpoints are kept.
  Conn* Acquire(const std::string& key);
  void Release(Conn* c);

  const ClientOptions options_;
  std::mutex tls_mu_;
  std::unique_ptr<TLS> tls_;  // made on first use for https
  std::mutex conns_mu_;
  std::map<std::string, std::unique_ptr<Conn>> conns_;
};

}  // namespace brannow::http

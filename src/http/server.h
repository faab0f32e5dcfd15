// An HTTP/1.1 server: asynchronous sessions for every connection on one I/O
// thread (the process's event loop when one is given, else a thread of the
// server's own), and a small pool of threads on which the handler runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/duration.h"
#include "core/error.h"
#include "core/log.h"
#include "http/message.h"

namespace brannow {
class EventLoop;
}

namespace brannow::http {

struct ServerOptions {
  // Longest time for reading one whole request, body included, counted from
  // its first byte (from the connection's start for its first request). An
  // idle keep-alive connection is closed after it too.
  Duration read_timeout = std::chrono::seconds(10);
  // Longest time for reading a request's head (request line and header
  // fields), counted like read_timeout; the shorter of the two applies. A
  // head that trickles in is closed without an answer.
  Duration header_timeout = std::chrono::seconds(5);
  // Longest time from the end of a request's header to the end of writing its
  // response; an answer not ready by then is dropped with the connection.
  Duration write_timeout = std::chrono::seconds(15);
  // Open connections at most. At the bound a new connection takes the place
  // of the one that has waited longest for a request head (idle keep-alive
  // connections and unfinished heads), so that a crowd of slow clients
  // cannot lock out a probe; when every connection is busy with a request,
  // the new one is accepted and closed at once. The bound is lowered further
  // so that the server leaves a reserve of the process's descriptor limit to
  // the rest of the program.
  std::size_t max_connections = 1024;
  // Handler threads at most; requests beyond them wait for a free one. A
  // thread that finds no work for handler_idle ends.
  std::size_t max_handler_threads = 4;
  Duration handler_idle = std::chrono::seconds(5);
  // The request line and header fields together, and the number of fields;
  // either overrun is answered 431. A connection never holds more than about
  // this much buffer for a head.
  std::uint32_t header_limit = 16 * 1024;
  std::size_t max_header_fields = 100;
  // The loop whose thread does the server's I/O; null for a thread of the
  // server's own. The loop must outlive the server.
  EventLoop* loop = nullptr;
  // Called once, on the I/O thread, when accepting failed for good and the
  // server stopped serving on its own (not after a Shutdown).
  std::function<void(const Error&)> on_serve_error;
};

// Request bodies are read and discarded within the read timeout: handlers see
// the request line and header with an empty body. Heads that HTTP/1.1 asks a
// server to refuse are answered 400, 431 or 501 and the connection closed
// (http/request_parser.h). A handler that throws ends its connection without
// an answer; nothing a peer sends ends the server. The memory of a
// connection is given back to the system when a crowd of them has ended.
class Server {
 public:
  // `log` receives the server's own warnings (accept failures, exhausted
  // threads).
  Server(Handler handler, ServerOptions opts = {}, Logger log = Logger());
  // Closes every connection, then joins the I/O thread (or waits until the
  // loop has let go of every connection) and the handler threads (so it
  // waits for a handler that is still running).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket on `addr` ("host:port"; the host may be empty
  // for every interface, a name, an IPv4 address or an IPv6 address with or
  // without brackets). Errors read "listen tcp <addr>: ...".
  Error Listen(const std::string& addr);
  // The bound port after a successful Listen, else 0.
  uint16_t Port() const;

  // Starts serving and returns: on the loop of ServerOptions::loop, or on an
  // I/O thread of the server's own. Fails when not listening or serving
  // already; after a Shutdown (also one that came first) it does nothing.
  Error Start();
  // Start, then waits until the server stops serving. Returns nothing after a
  // Shutdown, the error when accepting failed for good.
  Error Serve();

  // Stops accepting, closes idle connections and waits up to `timeout` for
  // the others to finish their request; "context deadline exceeded" when some
  // are still busy then (they go on and end on their own). Any thread.
  Error Shutdown(Duration timeout);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace brannow::http

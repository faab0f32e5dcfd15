// An HTTP/1.1 server: one I/O thread with asynchronous sessions for every
// connection, and a small pool of threads on which the handler runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/duration.h"
#include "core/error.h"
#include "core/log.h"
#include "http/message.h"

namespace brannow::http {

struct ServerOptions {
  // Longest time for reading one whole request, body included, counted from
  // when the connection starts waiting for it (an idle keep-alive connection
  // is closed after it too).
  Duration read_timeout = std::chrono::seconds(10);
  // Longest time from the end of a request's header to the end of writing its
  // response; an answer not ready by then is dropped with the connection.
  Duration write_timeout = std::chrono::seconds(15);
  // Open connections at most; further ones are accepted and closed at once.
  // The bound is lowered further so that the server leaves a reserve of the
  // process's descriptor limit to the rest of the program.
  std::size_t max_connections = 1024;
  // Handler threads at most; requests beyond them wait for a free one. A
  // thread that finds no work for HandlerIdle ends.
  std::size_t max_handler_threads = 4;
  Duration handler_idle = std::chrono::seconds(5);
  // The request line and header fields together; a single field name or
  // value is further bounded by what a Beast message can hold (65,533
  // bytes). Either overrun is answered 431.
  std::uint32_t header_limit = 1 << 20;
};

// Request bodies are read and discarded within the read timeout: handlers see
// the request line and header with an empty body. A handler that throws ends
// its connection without an answer; nothing a peer sends ends the server.
class Server {
 public:
  // `log` receives the server's own warnings (accept failures, exhausted
  // threads).
  Server(Handler handler, ServerOptions opts = {}, Logger log = Logger());
  // Closes every connection, then joins the I/O thread and the handler
  // threads (so it waits for a handler that is still running).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket on `addr` ("host:port"; the host may be empty
  // for every interface, a name, an IPv4 address or an IPv6 address with or
  // without brackets). Errors read "listen tcp <addr>: ...".
  Error Listen(const std::string& addr);
  // The bound port after a successful Listen, else 0.
  uint16_t Port() const;

  // Serves until Shutdown, on an I/O thread owned by the server; the caller
  // waits. Returns nothing after a Shutdown (also one that came first), the
  // error when accepting failed for good.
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

// The service's HTTP server: its route table (the health endpoints with the
// checks "nats", "service" and, when given, "subscription", the API description at "/openapi.yaml")
// on the general server of http/server.h, driven by the runner as a ManagedServer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/duration.h"
#include "core/error.h"
#include "core/log.h"
#include "core/time.h"
#include "servicekit/health.h"
#include "servicekit/lifecycle.h"

namespace brannow::service {

struct ServerOptions {
  // Longest time for reading one whole request, body included, counted from
  // when the connection starts waiting for it.
  Duration read_timeout = std::chrono::seconds(10);
  // Longest time for reading a request's head, counted the same way; the
  // shorter of the two applies to the head.
  Duration header_timeout = std::chrono::seconds(5);
  // Longest time from the end of a request's header to the end of writing its
  // response.
  Duration write_timeout = std::chrono::seconds(15);
  // How long Stop waits for requests in progress.
  Duration shutdown_timeout = std::chrono::seconds(5);
  // Open connections at most (at the bound a new one replaces the one that
  // has waited longest for a request head), and threads running the routes
  // at most.
  std::size_t max_connections = 1024;
  std::size_t max_handler_threads = 4;
  // Served at "/openapi.yaml", read afresh on every request.
  std::string openapi_path = "/app/api/openapi.yaml";
  HealthClock clock;
  // When set, the check "subscription": whether the command subscription is
  // in place. A connected service that takes no commands is not ready.
  BoolCheck subscription;
};

// Serves on `addr` ("host:port"; the host may be empty for every interface,
// a name, an IPv4 address or an IPv6 address with or without brackets).
//
// Threads: Start returns once the server serves; the process's event loop
// does the I/O of every connection and a few handler threads run the routes.
// Connections still busy when Stop gives up go on and are answered; the last
// owner's destructor ends them and may wait for a route that is still running.
class Server final : public ManagedServer {
 public:
  Server(std::string addr, std::string serviceName, Logger logger, ServerOptions opts = {});
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket, so that an address that cannot be bound is
  // known before the service starts; logs "HTTP server listening" once it
  // listens. Connections wait in the backlog until Start serves them. A
  // second call does nothing; a call after Stop fails.
  Error Listen();
  // Starts serving and returns, listening first when Listen was not called
  // (then an address that cannot be bound is logged as "HTTP server stopped
  // with error"). A Start after Stop does not listen.
  void Start(Timestamp startTime, BoolCheck natsConnected, BoolCheck depCheck) override;
  // Graceful stop: no new connections, idle ones closed, requests in progress
  // given shutdown_timeout to finish; "context deadline exceeded" otherwise.
  Error Stop() override;

  // The bound port once the server listens; 0 when it does not within
  // `timeout` (not started, failed or stopped).
  uint16_t WaitListening(Duration timeout) const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

std::shared_ptr<Server> NewServer(std::string addr, std::string serviceName, Logger logger,
                                  ServerOptions opts = {});

}  // namespace brannow::service

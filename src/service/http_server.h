// The service's HTTP server: the health endpoints with the checks "nats" and
// "service", and the API description at "/openapi.yaml".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/duration.h"
#include "core/error.h"
#include "core/log.h"
#include "core/time.h"
#include "servicekit/health.h"
#include "servicekit/lifecycle.h"

namespace brannow {

struct ServerOptions {
  // Longest time for reading one whole request, body included, counted from
  // when the connection starts waiting for it.
  Duration ReadTimeout = std::chrono::seconds(10);
  // Longest time from the end of a request's header to the end of writing its
  // response.
  Duration WriteTimeout = std::chrono::seconds(15);
  // How long Stop waits for requests in progress.
  Duration ShutdownTimeout = std::chrono::seconds(5);
  // Served at "/openapi.yaml", read afresh on every request.
  std::string OpenAPIPath = "/app/api/openapi.yaml";
  HealthClock Clock;
};

// Serves on `addr` ("host:port"; the host may be empty for every interface,
// a name, an IPv4 address or an IPv6 address with or without brackets).
//
// Threads: Start runs the accept loop on its caller's thread; every accepted
// connection gets a thread of its own, owned by the Server. Stop waits for
// them; those still busy when Stop gives up are joined by the destructor, so
// the destructor may wait for a handler that is still running.
class Server final : public ManagedServer {
 public:
  Server(std::string addr, std::string serviceName, Logger logger, ServerOptions opts = {});
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Blocks while the server serves. A Start after Stop does not listen.
  void Start(Timestamp startTime, BoolCheck natsConnected, BoolCheck depCheck) override;
  // Graceful stop: no new connections, idle ones closed, requests in progress
  // given ShutdownTimeout to finish; "context deadline exceeded" otherwise.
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

}  // namespace brannow

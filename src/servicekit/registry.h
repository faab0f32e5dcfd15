// Client of the workflow engine's service registry: registers the service,
// keeps the registration alive with periodic heartbeats and withdraws it.
//
//   POST   {engineURL}/api/v1/registry/services                  (Service JSON)
//   POST   {engineURL}/api/v1/registry/services/{name}/heartbeat
//   DELETE {engineURL}/api/v1/registry/services/{name}
//
// The engine URL is used as given; the name is percent-encoded as one path
// segment, so a blank or a "/" in it cannot break or redirect the request.
// Each exchange is bounded by the client's limit (10 seconds by default) and
// by the caller's Context; the status alone decides. Bodies are never
// interpreted: one of up to 64 KiB is read off so that the one kept-alive
// connection can carry the next exchange, a longer one closes it. Nothing is
// retried (but a request that finds the kept connection closed by the
// registry is sent once more on a new one). The connection closes with the
// client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/log.h"
#include "core/time.h"
#include "http/client.h"

namespace brannow::registry {

// Free-form labels sent at registration; absent is sent as JSON null.
using MetadataMap = std::optional<std::map<std::string, std::string>>;

inline constexpr Duration kDefaultExchangeLimit = std::chrono::seconds(10);

// The registration record, the body of the register request.
struct Service {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Endpoint;
  MetadataMap Metadata;
  std::string Status;
  Timestamp HeartbeatAt;
  Timestamp RegisteredAt;
};

// Compact JSON with the keys "id", "name", "type", "endpoint", "metadata",
// "status", "heartbeat_at", "registered_at" in that order; metadata keys in
// ascending byte order; HTML-safe escapes; no line end.
std::string EncodeService(const Service& s);

// The error of an exchange that hit the client's limit.
using ExchangeTimeoutError = http::ExchangeTimeoutError;

struct ClientOptions {
  // Overall limit of one exchange, from connecting until the response header
  // has been received and the connection released.
  Duration exchange_limit = kDefaultExchangeLimit;
  // Where the plain log lines go; standard error when empty.
  LogSink plain_log;
  // PEM certificates trusted for https engine URLs beside the system's roots
  // (a cluster-internal CA). Peer and host name verification stay on.
  std::string extra_ca_pem;
  // Told the registration's state: true once a registration was accepted;
  // false once the unregister request was sent, or when the engine answers a
  // heartbeat with 404 (it no longer knows the service). Empty: nobody.
  std::function<void(bool registered)> on_registered;
  // Told each heartbeat that failed: "status" (the engine answered with 400
  // or more) or "unreachable" (no answer, or no request could be made).
  std::function<void(std::string_view reason)> on_heartbeat_failure;
};

class Client {
 public:
  Client(std::string engineURL, std::string serviceName, std::string serviceType,
         std::string endpoint, MetadataMap metadata, ClientOptions options = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Raises the stop signal, aborts heartbeats still in flight on threads the
  // client owns, and joins those threads.
  ~Client();

  // Sends a fresh registration record (new id, status "active"). Fails on a
  // transport error or a status of 400 or higher.
  Error Register(const Context& ctx);
  // Sends one heartbeat. Any status counts as success; 400 or higher writes a
  // log line. Fails only on a transport error.
  Error Heartbeat(const Context& ctx);
  // Sends the unregister request; any status counts as success.
  Error Unregister(const Context& ctx);

  // Runs the heartbeat loop on the calling thread: one heartbeat per
  // `interval`, the first one interval after the start. Returns when ctx ends
  // or the stop signal is raised (checked whenever the loop waits). Ticks that
  // fall due during a slow heartbeat collapse into one, so there is never a
  // burst. A zero or negative interval sends nothing: the loop writes one log
  // line and just waits for ctx or the stop signal.
  void StartHeartbeat(const Context& ctx, Duration interval);

  // Runs StartHeartbeat on a thread owned by this client. Stop ends the loop
  // at its next wait; the destructor ends it at once and joins the thread.
  void StartHeartbeatThread(const Context& ctx, Duration interval);

  // Raises the stop signal the first time; later calls do nothing. Safe from
  // any thread. Does not abort an exchange in flight.
  void Stop();
  bool Stopped() const;

  const std::string& EngineURL() const { return engineURL_; }
  const std::string& ServiceName() const { return serviceName_; }

 private:
  struct Outcome {
    int status = 0;
    Error transport;  // set when no response was received
    Error build;      // set when the request could not be built
  };
  Outcome Send(const Context& ctx, std::string_view method, const std::string& url,
               std::string body, bool json);

  const std::string engineURL_;
  const std::string serviceName_;
  const std::string serviceType_;
  const std::string endpoint_;
  const MetadataMap metadata_;
  const ClientOptions options_;
  PlainLogger log_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::once_flag stopOnce_;

  http::Client http_;

  std::mutex threads_mu_;
  std::vector<CancelFunc> thread_cancels_;
  std::vector<std::thread> threads_;
};

std::unique_ptr<Client> NewClient(std::string engineURL, std::string serviceName,
                                  std::string serviceType, std::string endpoint,
                                  MetadataMap metadata, ClientOptions options = {});

}  // namespace brannow::registry

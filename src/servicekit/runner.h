// The service runner: one call, Run, drives a service's whole life. It takes
// over the shutdown signals, starts the consumer and the HTTP server (so the probes
// answer while the rest starts), waits for the consumer to be ready, registers
// with the engine, keeps heartbeats going, waits for a signal or the end of
// its context, and shuts everything down in a fixed order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/log.h"
#include "servicekit/lifecycle.h"
#include "servicekit/registry.h"

namespace brannow {

struct RunConfig {
  std::string ServiceName;  // "service" field of the runner's log; registry name
  std::string ServiceType;
  std::string Endpoint;
  registry::MetadataMap Metadata;
  // Not read by Run; the settings the consumer and the server were built from.
  std::string NATSURL;
  std::string NATSPrefix;
  std::string NATSQueueGroup;
  std::string RegistryURL;  // the engine's base URL
  Duration HeartbeatInterval = std::chrono::seconds(30);
  std::string ServerHost;
  int64_t ServerPort = 0;
  std::shared_ptr<ManagedConsumer> Consumer;  // may be null
  std::shared_ptr<ManagedServer> Server;      // may be null
  BoolCheck DependencyCheck;                  // may be empty; handed to the server

  // Seams for tests; the service leaves them at their defaults.
  LogSink Log;                                          // standard error when empty
  registry::ClientOptions Registry;                     // the registry client's options
  Duration ReadinessTimeout = std::chrono::seconds(5);  // wait for the consumer's Ready
  std::function<void()> OnWaiting;  // called once signals are taken over, before the wait
  // Pause before a heartbeat loop that an exception ended is started again.
  Duration HeartbeatRestartPause = std::chrono::seconds(1);
};

// Runs the service until SIGINT, SIGTERM or SIGHUP arrives or ctx ends, then
// shuts down: consumer Close, server Stop, Unregister, registry Stop. Every
// failure on the way is logged and the run goes on; the result is always
// success. Exceptions count as failures: each step catches at its boundary;
// an exception from the server's Start or the heartbeat loop is logged as
// error "Task failed" with "task" and "error", and the heartbeat loop is then
// started again.
//
// Signals: SIGINT, SIGTERM and SIGHUP are caught from the start of Run, for
// the rest of the process, on the process's event loop; SIGUSR1 and SIGUSR2
// are caught and ignored. The first shutdown signal starts the shutdown; one
// that comes during the readiness wait, the registration or a heartbeat ends
// that step at once (the exchange is cancelled) and the shutdown follows,
// without heartbeats. While nobody waits, one is held and more are dropped.
// A later Run takes over afresh and does not see signals that arrived
// before it took over.
//
// Threads: none of its own. The consumer's and the server's Start are
// called on Run's thread and return once each runs in the background; the
// heartbeats are sent from Run's thread while it waits for the shutdown.
// When Run returns, nothing it started still runs.
Error Run(const Context& ctx, RunConfig cfg);

}  // namespace brannow

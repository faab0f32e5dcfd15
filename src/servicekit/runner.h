// The service runner: one call, Run, drives a service's whole life. It takes
// over SIGINT/SIGTERM, starts the consumer and the HTTP server (so the probes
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

// Runs the service until SIGINT or SIGTERM arrives or ctx ends, then shuts
// down: consumer Close, server Stop, Unregister, registry Stop. Every failure
// on the way is logged and the run goes on; the result is always success.
// Exceptions count as failures: each task catches at its boundary and logs
// error "Task failed" with "task" and "error"; the heartbeat loop is then
// started again, the others end.
//
// Signals: SIGINT and SIGTERM are caught from the start of Run, for the rest
// of the process. The first one starts the shutdown; one that comes during
// the readiness wait or the registration ends that step at once (the
// registration is cancelled) and the shutdown follows, without heartbeats.
// While nobody waits, one is held and more are dropped. A later Run takes
// over afresh and does not see signals that arrived before it took over.
//
// Threads: Run starts three, for the consumer's Start, the heartbeat loop and
// the server's Start. It does not wait for them: each ends on its own after
// the shutdown (the consumer after Close, the server after Stop, the heartbeat
// loop at its next wait after the registry's Stop, which is at most one
// exchange limit away). They are owned by a process-wide task list; see
// WaitBackgroundTasks.
Error Run(const Context& ctx, RunConfig cfg);

// Joins the threads that Run left behind, waiting up to `timeout` for those
// still running; true when none is left. Threads still running after that are
// ended with the process.
bool WaitBackgroundTasks(Duration timeout);

}  // namespace brannow

// Health endpoints for the platform's probes: "/health" with one result per
// check, "/ready" and "/live".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "core/time.h"
#include "http/router.h"

namespace brannow {

// The result of one check at the moment it was made.
struct DependencyCheck {
  std::string Name;
  bool OK = false;
};

// The body of "/health".
struct HealthResponse {
  std::string Status;            // "healthy" or "unhealthy"
  std::string ServiceName;       // "service_name"
  brannow::Timestamp Timestamp;  // "timestamp": when the request was answered
  int64_t UptimeSeconds = 0;     // "uptime_seconds"
  json::Object Checks;           // "checks": name -> boolean
};

// The JSON of a health body: one object, keys in declared order, then "\n".
std::string EncodeHealthResponse(const HealthResponse& r);

// Called anew on every "/health" and "/ready" request, possibly from several
// threads at once.
using ChecksProvider = std::function<std::vector<DependencyCheck>()>;

// The clocks the endpoints read; empty members mean the system clocks. The
// uptime is measured on steady_now so that wall-clock changes do not move it.
struct HealthClock {
  std::function<Timestamp()> now;
  std::function<SteadyClock::time_point()> steady_now;
};

// Installs "/health", "/ready" and "/live" on `mux`. `startTime` is a wall
// time; it is pinned to the monotonic clock here, once, so the uptime counts
// from it on the monotonic clock from then on. An empty `deps` reports no
// checks.
void RegisterHealthEndpoints(http::Router& mux, std::string serviceName, Timestamp startTime,
                             ChecksProvider deps, HealthClock clock = {});

}  // namespace brannow

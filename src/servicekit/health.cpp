#include "servicekit/health.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace brannow {

namespace {

constexpr std::string_view kJSON = "application/json";

std::string StatusBody(std::string_view status) {
  std::string out;
  json::ObjectWriter w(out);
  w.String("status", status);
  w.Close();
  out.push_back('\n');
  return out;
}

// Time from b to a, held within +-250 years so that it fits in nanoseconds and
// can be taken from a steady time point (a zero start time would not).
Duration Since(const Timestamp& a, const Timestamp& b) {
  constexpr int64_t kLimit = int64_t{250} * 365 * 24 * 3600;
  const int64_t secs = std::clamp(a.seconds - b.seconds, -kLimit, kLimit);
  return std::chrono::seconds(secs) + std::chrono::nanoseconds(a.nanos - b.nanos);
}

struct HealthState {
  std::string serviceName;
  ChecksProvider deps;
  std::function<Timestamp()> now;
  std::function<SteadyClock::time_point()> steady_now;
  SteadyClock::time_point steady_start;

  std::vector<DependencyCheck> Checks() const {
    return deps ? deps() : std::vector<DependencyCheck>{};
  }
};

}  // namespace

std::string EncodeHealthResponse(const HealthResponse& r) {
  std::string out;
  json::ObjectWriter w(out);
  w.String("status", r.Status)
      .String("service_name", r.ServiceName)
      .String("timestamp", FormatRFC3339Nano(r.Timestamp))
      .Int("uptime_seconds", r.UptimeSeconds)
      .Value("checks", json::Value(r.Checks));
  w.Close();
  out.push_back('\n');
  return out;
}

void RegisterHealthEndpoints(http::Router& mux, std::string serviceName, Timestamp startTime,
                             ChecksProvider deps, HealthClock clock) {
  auto st = std::make_shared<HealthState>();
  st->serviceName = std::move(serviceName);
  st->deps = std::move(deps);
  st->now = clock.now ? std::move(clock.now) : [] { return Timestamp::Now(); };
  st->steady_now =
      clock.steady_now ? std::move(clock.steady_now) : [] { return SteadyClock::now(); };
  // Read the two clocks together and carry the start over to the monotonic
  // clock: what has passed since startTime on the wall clock has passed on
  // the monotonic clock too.
  const Timestamp wallNow = st->now();
  const SteadyClock::time_point steady_now = st->steady_now();
  st->steady_start =
      steady_now - std::chrono::duration_cast<SteadyClock::duration>(Since(wallNow, startTime));

  mux.Handle("/health", [st](const http::Request&, http::Response& res) {
    HealthResponse r;
    r.Status = "healthy";
    for (const auto& c : st->Checks()) {
      r.Checks.insert_or_assign(c.Name, c.OK);
      if (!c.OK) r.Status = "unhealthy";
    }
    r.ServiceName = st->serviceName;
    r.Timestamp = st->now();
    const auto up = st->steady_now() - st->steady_start;
    r.UptimeSeconds = std::chrono::duration_cast<std::chrono::seconds>(up).count();  // toward zero
    res.set(http::bhttp::field::content_type, kJSON);
    if (r.Status == "unhealthy") res.result(http::bhttp::status::service_unavailable);
    res.body() = EncodeHealthResponse(r);
  });

  mux.Handle("/ready", [st](const http::Request&, http::Response& res) {
    bool ready = true;
    for (const auto& c : st->Checks()) {
      if (!c.OK) {
        ready = false;
        break;
      }
    }
    res.set(http::bhttp::field::content_type, kJSON);
    res.result(ready ? http::bhttp::status::ok : http::bhttp::status::service_unavailable);
    res.body() = StatusBody(ready ? "ready" : "not ready");
  });

  mux.Handle("/live", [](const http::Request&, http::Response& res) {
    res.set(http::bhttp::field::content_type, kJSON);
    res.result(http::bhttp::status::ok);
    res.body() = StatusBody("alive");
  });
}

}  // namespace brannow

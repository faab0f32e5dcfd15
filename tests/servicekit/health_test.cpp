/*
 * Checks the health, readiness and liveness endpoints through a loopback server whose clocks are
 * moved by hand. The fixture registers the endpoints with a given checks provider and the fake
 * clocks, and the tests then compare status codes and bodies, in places byte for byte. Advancing
 * the wall and steady clocks by different amounts shows which of them the uptime follows. The
 * start time is read when the endpoints are registered, so clocks are reset before serving and
 * advanced afterwards.
 */
#include "servicekit/health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "testing/http_client.h"
#include "testing/http_test_server.h"

namespace brannow {
namespace {

using namespace std::chrono_literals;
using testing::HTTPGet;
using testing::HTTPRequest;
using testing::HTTPTestServer;

// Clocks the test moves by hand.
struct FakeClocks {
  // Guards both clocks: server threads read them while the test thread moves them.
  std::mutex mu;
  Timestamp wall = Timestamp::FromUnix(1798603506, 500'000'000);  // 2026-12-30T04:05:06.5Z
  SteadyClock::time_point steady = SteadyClock::time_point(1000h);

  // Both functions keep a pointer to this object, so it has to outlive the server that uses them.
  HealthClock Clock() {
    return {[this] {
              std::lock_guard lk(mu);
              return wall;
            },
            [this] {
              std::lock_guard lk(mu);
              return steady;
            }};
  }
  void Reset() {
    std::lock_guard lk(mu);
    wall = Timestamp::FromUnix(1798603506, 500'000'000);
    steady = SteadyClock::time_point(1000h);
  }
  void Advance(Duration wall_by, Duration steady_by) {
    std::lock_guard lk(mu);
    // Works on the part below a second and carries at most one second either way. From .5 s,
    // adding 59.9 s gives 1.4 s: 59 + 1 seconds and .4 s left. Taking off 0.7 s gives -0.2 s: one
    // second is borrowed and .8 s left.
    int64_t ns = int64_t{wall.nanos} + wall_by.count() % 1'000'000'000;
    wall.seconds +=
        wall_by.count() / 1'000'000'000 + (ns >= 1'000'000'000 ? 1 : 0) - (ns < 0 ? 1 : 0);
    // The remainder of a negative number is negative in C++, so a full second is added and the
    // remainder taken again to bring nanos back into 0 to 999,999,999.
    wall.nanos = static_cast<int32_t>((ns % 1'000'000'000 + 1'000'000'000) % 1'000'000'000);
    steady += std::chrono::duration_cast<SteadyClock::duration>(steady_by);
  }
};

class HealthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Fixes the zone before the tests run, so expected timestamps cannot depend on the machine;
    // tzset makes the C library take up the change.
    setenv("TZ", "UTC", 1);
    tzset();
  }

  // Serves the endpoints over loopback with `deps` as the provider.
  void Serve(ChecksProvider deps, std::string name = "brannow") {
    http::Router mux;
    RegisterHealthEndpoints(mux, std::move(name), clocks_.Clock().now(), std::move(deps),
                            clocks_.Clock());
    // Replaces the server of an earlier case, so a test can call Serve once per row.
    server_ = std::make_unique<HTTPTestServer>(std::move(mux));
  }
  http::Response Get(std::string_view target, std::string_view method = "GET") {
    auto r = HTTPRequest(server_->Port(), method, target);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : http::Response{};
  }

  // Declared before server_ and therefore destroyed after it, as the handlers still refer to these
  // clocks.
  FakeClocks clocks_;
  std::unique_ptr<HTTPTestServer> server_;
};

TEST_F(HealthTest, StatusFollowsTheChecks) {
  struct Case {
    const char* name;
    std::vector<DependencyCheck> checks;
    unsigned health_code;
    const char* status;
    const char* checks_json;
    unsigned ready_code;
    const char* ready_body;
  };
  // Names come out sorted, whatever order the provider used. With a duplicate name the object
  // shows the last value, yet an earlier failure still counts: the "failing first" row expects 503
  // next to "nats":true.
  const Case cases[] = {
      {"no checks", {}, 200, "healthy", "{}", 200, "{\"status\":\"ready\"}\n"},
      {"all pass",
       {{"nats", true}, {"service", true}},
       200,
       "healthy",
       R"({"nats":true,"service":true})",
       200,
       "{\"status\":\"ready\"}\n"},
      {"one fails among several",
       {{"zeta", true}, {"nats", false}, {"alpha", true}},
       503,
       "unhealthy",
       R"({"alpha":true,"nats":false,"zeta":true})",
       503,
       "{\"status\":\"not ready\"}\n"},
      {"duplicate name, failing first",
       {{"nats", false}, {"nats", true}},
       503,
       "unhealthy",
       R"({"nats":true})",
       503,
       "{\"status\":\"not ready\"}\n"},
      {"duplicate name, failing last",
       {{"nats", true}, {"nats", false}},
       503,
       "unhealthy",
       R"({"nats":false})",
       503,
       "{\"status\":\"not ready\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The vector is copied into the provider, which hands out a fresh copy per request.
    Serve([checks = c.checks] { return checks; });

    auto h = Get("/health");
    EXPECT_EQ(h.result_int(), c.health_code);
    EXPECT_EQ(h[http::bhttp::field::content_type], "application/json");
    ASSERT_FALSE(h.body().empty());
    EXPECT_EQ(h.body().back(), '\n');
    auto doc = boost::json::parse(h.body()).as_object();
    EXPECT_EQ(doc.at("status").as_string(), c.status);
    EXPECT_EQ(json::Serialize(doc.at("checks")), c.checks_json);

    auto r = Get("/ready");
    EXPECT_EQ(r.result_int(), c.ready_code);
    EXPECT_EQ(r[http::bhttp::field::content_type], "application/json");
    EXPECT_EQ(r.body(), c.ready_body);
  }
}

TEST_F(HealthTest, HealthBodyIsExact) {
  Serve(
      [] {
        return std::vector<DependencyCheck>{{"nats", true}, {"db&<x>", true}};
      },
      "svc<&>\xff");
  // Moves 04:05:06.5 to 04:05:18.5, the timestamp in the body below, and gives the 12 s of uptime.
  clocks_.Advance(12s, 12s);
  auto h = Get("/health");
  EXPECT_EQ(h.result_int(), 200);
  EXPECT_EQ(h.body(),
            "{\"status\":\"healthy\",\"service_name\":\"svc\\u003c\\u0026\\u003e\\ufffd\","
            "\"timestamp\":\"2026-12-30T04:05:18.5Z\",\"uptime_seconds\":12,"
            "\"checks\":{\"db\\u0026\\u003cx\\u003e\":true,\"nats\":true}}\n");
}

TEST_F(HealthTest, UptimeCountsOnTheMonotonicClock) {
  struct Case {
    const char* name;
    Duration wall_by;
    Duration steady_by;
    int64_t want;
  };
  // Uptime is cut to whole seconds, so 59.9 gives 59. In the last two rows the wall clock jumps
  // while the steady clock moves 10 s and 3 s, and the steady figure is the one expected.
  const Case cases[] = {
      {"right after the start", 0s, 0s, 0},
      {"59.9 seconds", 59900ms, 59900ms, 59},
      {"one minute", 60s, 60s, 60},
      {"wall clock set back an hour", -1h, 10s, 10},
      {"wall clock set forward a day", 24h, 3s, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before Serve, which takes the start time from these clocks; otherwise the previous
    // row's jump would carry over.
    clocks_.Reset();
    Serve([] { return std::vector<DependencyCheck>{}; });
    clocks_.Advance(c.wall_by, c.steady_by);
    auto doc = boost::json::parse(Get("/health").body()).as_object();
    EXPECT_EQ(doc.at("uptime_seconds").as_int64(), c.want);
  }
}

TEST_F(HealthTest, StartTimeBeforeRegistrationCounts) {
  // The start was taken 30 s (wall) before the endpoints were installed.
  http::Router mux;
  Timestamp start = clocks_.wall;
  clocks_.Advance(30s, 30s);
  RegisterHealthEndpoints(mux, "svc", start, {}, clocks_.Clock());
  HTTPTestServer srv(std::move(mux));
  clocks_.Advance(5s, 5s);
  auto r = HTTPGet(srv.Port(), "/health");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The start is a wall-clock value, so the 30 s before registration come from the wall clock;
  // with the 5 s after it they make 35.
  EXPECT_EQ(boost::json::parse(r->body()).at("uptime_seconds").as_int64(), 35);
  // An empty provider is accepted and gives an empty checks object.
  EXPECT_EQ(boost::json::parse(r->body()).at("checks").as_object().size(), 0u);
}

TEST_F(HealthTest, ZeroStartTimeGivesALargeUptime) {
  http::Router mux;
  RegisterHealthEndpoints(mux, "svc", Timestamp{}, {}, clocks_.Clock());
  HTTPTestServer srv(std::move(mux));
  auto r = HTTPGet(srv.Port(), "/health");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The 200-year bound is far more than the roughly 57 years from 1970 to the fake date, so a
  // default Timestamp lies long before the Unix epoch and is not replaced by the current time.
  EXPECT_GT(boost::json::parse(r->body()).at("uptime_seconds").as_int64(),
            int64_t{200} * 365 * 86400);
}

TEST_F(HealthTest, ProviderIsCalledOnEveryRequestAndNotByLive) {
  std::atomic<int> calls{0};
  Serve([&] {
    int n = ++calls;
    // Alternates: odd calls fail.
    return std::vector<DependencyCheck>{{"nats", n % 2 == 0}};
  });
  // Calls 1 to 4 alternate between failing and passing. A cached result or a second call within a
  // request would break the sequence.
  EXPECT_EQ(Get("/health").result_int(), 503);
  EXPECT_EQ(Get("/health").result_int(), 200);
  EXPECT_EQ(Get("/ready").result_int(), 503);
  EXPECT_EQ(Get("/ready").result_int(), 200);
  EXPECT_EQ(calls.load(), 4);

  auto live = Get("/live");
  EXPECT_EQ(live.result_int(), 200);
  EXPECT_EQ(live[http::bhttp::field::content_type], "application/json");
  EXPECT_EQ(live.body(), "{\"status\":\"alive\"}\n");
  // Still 4: /live answered without asking the provider.
  EXPECT_EQ(calls.load(), 4);
}

TEST_F(HealthTest, LiveAnswersWhenEveryCheckFails) {
  Serve([] { return std::vector<DependencyCheck>{{"nats", false}, {"service", false}}; });
  EXPECT_EQ(Get("/live").result_int(), 200);
  EXPECT_EQ(Get("/ready").result_int(), 503);
}

TEST_F(HealthTest, RoutesMatchExactPathsForAnyMethod) {
  Serve([] { return std::vector<DependencyCheck>{{"nats", true}}; });
  struct Case {
    std::string_view method;
    std::string_view target;
    unsigned code;
  };
  // The path is decoded before matching, so /heal%74h is /health, and the query is left out. Case
  // and a trailing slash do count.
  const Case cases[] = {
      {"POST", "/health", 200},    {"DELETE", "/ready", 200}, {"PUT", "/live", 200},
      {"GET", "/health?x=1", 200}, {"GET", "/heal%74h", 200}, {"GET", "/health/", 404},
      {"GET", "/Health", 404},     {"POST", "/live/", 404},   {"GET", "/", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    auto r = Get(c.target, c.method);
    EXPECT_EQ(r.result_int(), c.code);
    if (c.code == 404) {
      EXPECT_EQ(r.body(), "404 page not found\n");
      EXPECT_EQ(r[http::bhttp::field::content_type], "text/plain; charset=utf-8");
    }
  }
  auto post = Get("/health", "POST");
  EXPECT_EQ(boost::json::parse(post.body()).at("status").as_string(), "healthy");
}

}  // namespace
}  // namespace brannow

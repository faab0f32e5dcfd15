// The engine's side of the benchmarks: counts the responses as they arrive
// (on the subscriber's delivery thread) and makes numbered health_check
// commands.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace brannow::testing {

struct ResponseCounter {
  using Clock = std::chrono::steady_clock;

  std::mutex mu;
  std::condition_variable cv;
  uint64_t count = 0;
  Clock::time_point last;

  void Add() {
    auto now = Clock::now();
    {
      std::lock_guard lk(mu);
      ++count;
      last = now;
    }
    cv.notify_all();
  }
  uint64_t Count() {
    std::lock_guard lk(mu);
    return count;
  }
  // Waits until n responses have arrived; the arrival time of the n-th.
  std::optional<Clock::time_point> WaitFor(uint64_t n, std::chrono::seconds limit) {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, limit, [&] { return count >= n; })) return std::nullopt;
    return last;
  }
};

// health_check command number i, answered on wf.resp.bench-<i>.
inline std::string HealthCheckCommand(uint64_t i) {
  return R"({"command_id":"c-)" + std::to_string(i) + R"(","instance_id":"bench-)" +
         std::to_string(i) + R"(","token_id":"t","node_id":"n","operation":"health_check"})";
}

}  // namespace brannow::testing

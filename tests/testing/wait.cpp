/*
 * Polls a caller's condition on the calling thread with pauses of 5 ms, timed by the steady clock
 * so that changes of the system time have no effect.
 */
#include "testing/wait.h"

#include <thread>

namespace brannow::testing {

bool WaitFor(std::function<bool()> cond, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

bool HoldsFor(const std::function<bool()>& cond, std::chrono::milliseconds window) {
  const auto end = std::chrono::steady_clock::now() + window;
  while (true) {
    if (!cond()) return false;
    // Checked after cond, so even a zero window asks once.
    if (std::chrono::steady_clock::now() >= end) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace brannow::testing

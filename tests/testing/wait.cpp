#include "testing/wait.h"

#include <thread>

namespace brannow::testing {

bool PollUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool HoldsFor(const std::function<bool()>& pred, std::chrono::milliseconds window) {
  auto end = std::chrono::steady_clock::now() + window;
  while (true) {
    if (!pred()) return false;
    if (std::chrono::steady_clock::now() >= end) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace brannow::testing

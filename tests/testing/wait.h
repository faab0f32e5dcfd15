// Waiting in tests for a condition instead of for a fixed time.
#pragma once

#include <chrono>
#include <functional>

namespace brannow::testing {

// Asks cond every few milliseconds until it holds or timeout has passed;
// true as soon as it holds. cond is asked once more at the end, so a
// condition that became true during the last pause is not missed.
bool WaitFor(std::function<bool()> cond,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// For checks that something does not happen: asks cond every few
// milliseconds for the whole window and returns false as soon as it is false.
bool HoldsFor(const std::function<bool()>& cond, std::chrono::milliseconds window);

}  // namespace brannow::testing

// Waiting in tests for a condition instead of for a fixed time.
#pragma once

#include <chrono>
#include <functional>

namespace brannow::testing {

// Calls pred every few milliseconds until it is true or timeout has passed;
// returns its last answer.
bool PollUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// For checks that something does not happen: calls pred every few
// milliseconds for the whole window and returns false as soon as it is false.
bool HoldsFor(const std::function<bool()>& pred, std::chrono::milliseconds window);

}  // namespace brannow::testing

// Durations: a signed 64-bit count of nanoseconds, with the text syntax that
// commands and the configuration use ("90s", "1h30m", "-2s", "300ms").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace brannow {

using Duration = std::chrono::nanoseconds;

// Parses a duration text. Errors read `time: <message> "<input>"`, with the
// messages "invalid duration", "missing unit in duration" and
// `unknown unit "<unit>" in duration`.
Result<Duration> ParseDuration(std::string_view text);

// Text form for logs and messages: "1h30m0s", "1.5s", "300ms", "0s", "-2s".
std::string FormatDuration(Duration d);

// Go-style %q-like quoting used in duration errors: printable ASCII as is,
// backslash before '"' and '\\', every other byte as \xNN.
std::string QuoteDurationText(std::string_view text);

}  // namespace brannow

// Rate-limited logging for lines a peer can make the service repeat at will
// (a server's -ERR lines, stray messages, re-attach warnings). The first line
// of a kind is written at once; further lines of the same kind within the
// interval are only counted, and the next line written after the interval
// carries that count in a "repeated" field. A kind is a short key chosen by
// the caller, not the message text, so texts that differ in detail (a
// subject, a number) still count as one kind.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/duration.h"
#include "core/log.h"

namespace brannow {

class RateLimitedLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Lines go to `logger`; one line of a kind per `interval` at most. At most
  // `maxKinds` kinds are remembered: past that the oldest-written kind is
  // forgotten (its next line is written at once), so the memory stays bounded
  // whatever keys a caller makes.
  explicit RateLimitedLog(Logger logger, Duration interval = std::chrono::minutes(1),
                          Clock clock = {}, size_t maxKinds = 256);

  // Writes the line at `level` ("warn", "error", "info") when the kind is due;
  // otherwise counts it. Returns true when the line was written.
  bool Log(std::string_view level, std::string_view kind, std::string_view message,
           LogFields fields = {});
  bool Warn(std::string_view kind, std::string_view message, LogFields fields = {}) {
    return Log("warn", kind, message, std::move(fields));
  }
  bool Error(std::string_view kind, std::string_view message, LogFields fields = {}) {
    return Log("error", kind, message, std::move(fields));
  }

 private:
  struct Kind {
    std::chrono::steady_clock::time_point written;
    int64_t repeated = 0;
  };

  Logger logger_;
  Duration interval_;
  Clock clock_;
  size_t max_kinds_;
  std::mutex mu_;
  std::unordered_map<std::string, Kind> kinds_;
};

}  // namespace brannow

#include "core/log_limit.h"

#include <utility>

namespace brannow {

RateLimitedLog::RateLimitedLog(Logger logger, Duration interval, Clock clock, size_t maxKinds)
    : logger_(std::move(logger)),
      interval_(interval),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      max_kinds_(maxKinds == 0 ? 1 : maxKinds) {}

bool RateLimitedLog::Log(std::string_view level, std::string_view kind, std::string_view message,
                         LogFields fields) {
  const auto now = clock_();
  int64_t repeated = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = kinds_.find(std::string(kind));
    if (it != kinds_.end()) {
      if (now - it->second.written < interval_) {
        ++it->second.repeated;
        return false;
      }
      repeated = std::exchange(it->second.repeated, 0);
      it->second.written = now;
    } else {
      if (kinds_.size() >= max_kinds_) {
        auto oldest = kinds_.begin();
        for (auto k = kinds_.begin(); k != kinds_.end(); ++k) {
          if (k->second.written < oldest->second.written) oldest = k;
        }
        kinds_.erase(oldest);
      }
      kinds_.emplace(std::string(kind), Kind{now, 0});
    }
  }
  // Written outside the lock: the sink has its own.
  if (repeated > 0) fields.emplace_back("repeated", repeated);
  logger_.Log(level, message, fields);
  return true;
}

}  // namespace brannow

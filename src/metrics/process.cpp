/*
 * Registers callbacks that read Linux's /proc and the descriptor limit, so nothing is measured
 * before a scrape. The families for CPU, memory and start time share one path: the stat line and
 * the boot time are read, ParseProcStat converts ticks and pages to seconds and bytes, and the
 * callback picks one field. A failure travels as an empty optional and ends as an empty sample
 * list, which leaves the family's HELP and TYPE lines in the text without a value.
 */
#include "metrics/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <sstream>
#include <string>
#include <vector>

#include "core/file.h"

namespace brannow::metrics {

namespace {

// The stat line counts the process's start from boot, so this Unix time is needed to place it on
// the calendar.
std::optional<double> BootTime() {
  auto text = ReadFile("/proc/stat");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("btime ", 0) == 0) {
      double v = 0;
      auto s = std::string_view(line).substr(6);
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec == std::errc()) return v;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<double> OpenFds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return std::nullopt;
  double n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  // With descriptors 0, 1 and 2 open, the listing shows four, because opendir holds one itself;
  // the result is 3.
  return n - 1;  // the directory's own descriptor
}

}  // namespace

std::optional<ProcessStats> ParseProcStat(std::string_view line, double bootTime, long ticks,
                                          long pageSize) {
  // The command name is in parentheses and may hold blanks or parentheses
  // itself: the fields proper start after the last ')'.
  size_t close = line.rfind(')');
  // ticks is a divisor below, and sysconf reports failure as -1, so values that are not positive
  // are refused.
  if (close == std::string_view::npos || ticks <= 0) return std::nullopt;
  std::vector<std::string_view> f;  // f[0] is field 3 (state)
  std::string_view rest = line.substr(close + 1);
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    // For the last field end is npos: substr then takes all that remains, and the line below
    // empties rest.
    size_t end = rest.find_first_of(" \n");
    f.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  // utime 14, stime 15, starttime 22, vsize 23, rss 24 (1-based, as in proc(5)).
  if (f.size() < 22) return std::nullopt;
  // Field numbers start at 3 for f[0], so field 14 is f[11] and field 24 is f[21], which is why 22
  // entries are enough. The whole token must be an integer; "12x" is refused.
  auto num = [&](int field, double& out) {
    std::string_view s = f[field - 3];
    long long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return false;
    out = static_cast<double>(v);
    return true;
  };
  // Left unset on purpose of num's contract: it writes only on success, and the check below
  // returns before an unset value is used.
  double utime, stime, start, vsize, rss;
  if (!num(14, utime) || !num(15, stime) || !num(22, start) || !num(23, vsize) || !num(24, rss)) {
    return std::nullopt;
  }
  ProcessStats s;
  // With 100 ticks per second, a utime of 250 and a stime of 50 give 3 seconds.
  s.cpu_seconds = (utime + stime) / static_cast<double>(ticks);
  s.start_time_seconds = bootTime + start / static_cast<double>(ticks);
  s.virtual_bytes = vsize;
  // The kernel reports rss in pages but vsize in bytes, so only this one is multiplied.
  s.resident_bytes = rss * static_cast<double>(pageSize);
  return s;
}

void AddProcessMetrics(Registry& r) {
  // Each family reads /proc/self/stat on its own: a few microseconds per
  // scrape, and no state shared between the callbacks.
  auto stats = []() -> std::optional<ProcessStats> {
    auto line = ReadFile("/proc/self/stat");
    auto boot = BootTime();
    if (!line || !boot) return std::nullopt;
    return ParseProcStat(*line, *boot, ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE));
  };
  // Wraps a value as one sample without labels, or gives no samples when there is no value.
  auto one = [](std::optional<double> v) {
    return v ? std::vector<Sample>{{{}, *v}} : std::vector<Sample>{};
  };
  // The callbacks capture by value, because they run at scrapes long after this function's locals
  // are gone.
  r.AddCallback("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                Type::kCounter, [=] {
                  auto s = stats();
                  return one(s ? std::optional(s->cpu_seconds) : std::nullopt);
                });
  r.AddCallback("process_open_fds", "Number of open file descriptors.", Type::kGauge,
                [=] { return one(OpenFds()); });
  r.AddCallback("process_max_fds", "Maximum number of open file descriptors.", Type::kGauge, [=] {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return one(std::nullopt);
    // An unlimited soft limit has no number to report, so it is left out like a failed read.
    return one(rl.rlim_cur == RLIM_INFINITY ? std::optional<double>()
                                            : std::optional(static_cast<double>(rl.rlim_cur)));
  });
  r.AddCallback("process_virtual_memory_bytes", "Virtual memory size in bytes.", Type::kGauge, [=] {
    auto s = stats();
    return one(s ? std::optional(s->virtual_bytes) : std::nullopt);
  });
  r.AddCallback("process_resident_memory_bytes", "Resident memory size in bytes.", Type::kGauge,
                [=] {
                  auto s = stats();
                  return one(s ? std::optional(s->resident_bytes) : std::nullopt);
                });
  r.AddCallback("process_start_time_seconds",
                "Start time of the process since unix epoch in seconds.", Type::kGauge, [=] {
                  auto s = stats();
                  return one(s ? std::optional(s->start_time_seconds) : std::nullopt);
                });
}

}  // namespace brannow::metrics

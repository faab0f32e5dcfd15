// The standard process metrics of Prometheus clients, read from /proc/self at
// scrape time: process_cpu_seconds_total, process_open_fds, process_max_fds,
// process_virtual_memory_bytes, process_resident_memory_bytes and
// process_start_time_seconds.
#pragma once

#include <optional>
#include <string_view>

#include "metrics/metrics.h"

namespace brannow::metrics {

struct ProcessStats {
  double cpu_seconds = 0;         // user plus system time
  double start_time_seconds = 0;  // Unix time the process started
  double virtual_bytes = 0;
  double resident_bytes = 0;
};

// Reads the fields of a /proc/<pid>/stat line; `bootTime` is the btime of
// /proc/stat, `ticks` the clock ticks per second, `pageSize` in bytes.
// nullopt when the line is malformed.
std::optional<ProcessStats> ParseProcStat(std::string_view statLine, double bootTime, long ticks,
                                          long pageSize);

// Adds the process families to `r`. A value that cannot be read is left out
// of that scrape.
void AddProcessMetrics(Registry& r);

}  // namespace brannow::metrics

// Metrics in the Prometheus text exposition format (version 0.0.4): a registry
// of families (counters, histograms, and values read by a callback at scrape
// time) and the writer of the text a scrape returns.
//
// Label values are whatever the caller passes; callers that take them from
// outside input must first map them onto a closed set, so that the number of
// series stays bounded. All operations are safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brannow::metrics {

class Counter {
 public:
  void Inc(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class Histogram {
 public:
  // bounds: the upper bounds of the buckets, ascending; "+Inf" is implied.
  explicit Histogram(std::vector<double> bounds);
  void Observe(double v);

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // one per bound, then the +Inf bucket
    double sum = 0;
    uint64_t count = 0;
  };
  Snapshot Read() const;
  const std::vector<double>& Bounds() const { return bounds_; }

 private:
  const std::vector<double> bounds_;
  mutable std::mutex mu_;
  std::vector<uint64_t> counts_;  // per bucket, not cumulative; last is +Inf
  double sum_ = 0;
  uint64_t count_ = 0;
};

using LabelValues = std::vector<std::string>;

// One series of a family: its label values (in the family's label order).
template <class T>
class Family {
 public:
  Family(std::vector<std::string> labelNames, std::function<std::unique_ptr<T>()> make)
      : label_names_(std::move(labelNames)), make_(std::move(make)) {}

  // The series for `values`, made on first use; the reference stays valid for
  // the family's life. A wrong number of values is padded or cut to fit.
  T& With(LabelValues values) {
    values.resize(label_names_.size());
    std::lock_guard lk(mu_);
    auto& slot = series_[std::move(values)];
    if (!slot) slot = make_();
    return *slot;
  }

  const std::vector<std::string>& LabelNames() const { return label_names_; }

  // Calls f(values, series) for every series, in ascending order of values.
  template <class F>
  void ForEach(F&& f) const {
    std::lock_guard lk(mu_);
    for (const auto& [values, series] : series_) f(values, *series);
  }

 private:
  const std::vector<std::string> label_names_;
  const std::function<std::unique_ptr<T>()> make_;
  mutable std::mutex mu_;
  std::map<LabelValues, std::unique_ptr<T>> series_;
};

using CounterFamily = Family<Counter>;
using HistogramFamily = Family<Histogram>;

// A value computed at scrape time, with its labels.
struct Sample {
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
};

enum class Type { kCounter, kGauge, kHistogram };

class Registry {
 public:
  // Each adds a family and returns it; names must be unique and valid
  // Prometheus names (checked by the caller's tests, not at run time).
  CounterFamily& AddCounter(std::string name, std::string help,
                            std::vector<std::string> labelNames = {});
  HistogramFamily& AddHistogram(std::string name, std::string help,
                                std::vector<std::string> labelNames, std::vector<double> bounds);
  // A counter or gauge whose samples `collect` returns at every scrape. It
  // runs on the scraping thread and must be safe to call from any thread.
  void AddCallback(std::string name, std::string help, Type type,
                   std::function<std::vector<Sample>()> collect);

  // The exposition text of every family, in the order they were added.
  std::string WriteText() const;

 private:
  struct Entry {
    std::string name, help;
    Type type;
    std::unique_ptr<CounterFamily> counters;
    std::unique_ptr<HistogramFamily> histograms;
    std::function<std::vector<Sample>()> collect;
  };
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

// The content type of the text WriteText returns.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Writing helpers, exposed for tests.
// A sample value: integers without a fraction, others as the shortest text
// that reads back the same, "+Inf", "-Inf", "NaN".
std::string FormatValue(double v);
// A label value with backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view v);

}  // namespace brannow::metrics

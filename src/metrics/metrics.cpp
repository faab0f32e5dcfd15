/*
 * Keeps metric families and renders them as Prometheus text. Registration appends an entry with
 * one source of values (a counter family, a histogram family or a callback), and WriteText goes
 * through the entries in order, choosing the branch by which source is set, not by the declared
 * type. Code that records values uses the family reference it got at registration, so it does not
 * need the registry's mutex. A scrape locks the registry first, then a family, then a histogram;
 * code added here must keep that order.
 */
#include "metrics/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/strings.h"

namespace brannow::metrics {

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(bounds_.size() + 1, 0) {}

void Histogram::Observe(double v) {
  // The first bucket whose upper bound holds v; NaN lands in +Inf only.
  size_t i = std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();
  // NaN compares false with every bound, so the search above returns index 0 and, without this
  // line, NaN would count in every cumulative bucket. For other values with bounds {1, 5}: 1 gives
  // index 0, 3 gives 1, and 7 gives 2, the +Inf slot.
  if (std::isnan(v)) i = bounds_.size();
  // Bucket, sum and count change under one lock, so a reader never sees an observation half
  // recorded.
  std::lock_guard lk(mu_);
  ++counts_[i];
  sum_ += v;
  ++count_;
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  std::lock_guard lk(mu_);
  s.cumulative.reserve(counts_.size());
  // Turns the separate counts into running totals: {2, 3, 1} becomes {2, 5, 6}, whose last element
  // equals count_.
  uint64_t acc = 0;
  for (uint64_t c : counts_) {
    acc += c;
    s.cumulative.push_back(acc);
  }
  s.sum = sum_;
  s.count = count_;
  return s;
}

CounterFamily& Registry::AddCounter(std::string name, std::string help,
                                    std::vector<std::string> labelNames) {
  auto e = std::make_unique<Entry>();
  e->name = std::move(name);
  e->help = std::move(help);
  e->type = Type::kCounter;
  e->counters = std::make_unique<CounterFamily>(std::move(labelNames),
                                                [] { return std::make_unique<Counter>(); });
  std::lock_guard lk(mu_);
  entries_.push_back(std::move(e));
  // Entry and family are each held by a unique_ptr, so this reference stays valid when entries_
  // grows and moves its pointers.
  return *entries_.back()->counters;
}

HistogramFamily& Registry::AddHistogram(std::string name, std::string help,
                                        std::vector<std::string> labelNames,
                                        std::vector<double> bounds) {
  auto e = std::make_unique<Entry>();
  e->name = std::move(name);
  e->help = std::move(help);
  e->type = Type::kHistogram;
  // The factory owns the bounds and copies them into every series it makes, so all series of the
  // family have the same buckets.
  e->histograms = std::make_unique<HistogramFamily>(
      std::move(labelNames), [b = std::move(bounds)] { return std::make_unique<Histogram>(b); });
  std::lock_guard lk(mu_);
  entries_.push_back(std::move(e));
  return *entries_.back()->histograms;
}

void Registry::AddCallback(std::string name, std::string help, Type type,
                           std::function<std::vector<Sample>()> collect) {
  auto e = std::make_unique<Entry>();
  e->name = std::move(name);
  e->help = std::move(help);
  e->type = type;
  e->collect = std::move(collect);
  std::lock_guard lk(mu_);
  entries_.push_back(std::move(e));
}

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  std::to_chars_result r;
  // The bound keeps the cast within int64_t. The integer path also avoids exponents: 100000 is
  // written as "100000", where the shortest floating-point form would be "1e+05".
  if (v == std::trunc(v) && std::fabs(v) < 1e15) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v);
  }
  return std::string(buf, r.ptr);
}

std::string EscapeLabelValue(std::string_view v) { return EscapeBackslashes(v, "\""); }

namespace {

const char* TypeName(Type t) {
  switch (t) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  return "untyped";
}

// `{a="x",b="y"}`, or nothing when there are no labels.
void AppendLabels(std::string& out, const std::vector<std::string>& names,
                  const LabelValues& values, std::string_view extraName = {},
                  std::string_view extraValue = {}) {
  if (names.empty() && extraName.empty()) return;
  out += '{';
  bool first = true;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!first) out += ',';
    first = false;
    out += names[i];
    out += "=\"";
    // Indexing by name is in range because Family::With resizes the values to the number of label
    // names.
    out += EscapeLabelValue(values[i]);
    out += '"';
  }
  if (!extraName.empty()) {
    if (!first) out += ',';
    out += extraName;
    out += "=\"";
    // Written without escaping: the caller passes only "+Inf" or a formatted number here.
    out += extraValue;
    out += '"';
  }
  out += '}';
}

}  // namespace

std::string Registry::WriteText() const {
  std::string out;
  std::lock_guard lk(mu_);
  for (const auto& e : entries_) {
    out += "# HELP " + e->name + " " + EscapeBackslashes(e->help) + "\n";
    out += "# TYPE " + e->name + " " + TypeName(e->type) + "\n";
    if (e->counters) {
      e->counters->ForEach([&](const LabelValues& values, const Counter& c) {
        out += e->name;
        AppendLabels(out, e->counters->LabelNames(), values);
        out += ' ';
        out += std::to_string(c.Value());
        out += '\n';
      });
    } else if (e->histograms) {
      const auto& names = e->histograms->LabelNames();
      e->histograms->ForEach([&](const LabelValues& values, const Histogram& h) {
        // One snapshot serves all lines of the series, so the +Inf bucket and _count agree even
        // while other threads observe.
        const Histogram::Snapshot s = h.Read();
        for (size_t i = 0; i < s.cumulative.size(); ++i) {
          // The snapshot has one element more than Bounds(); this test keeps the last one from
          // indexing past the bounds.
          const bool inf = i == h.Bounds().size();
          out += e->name + "_bucket";
          AppendLabels(out, names, values, "le", inf ? "+Inf" : FormatValue(h.Bounds()[i]));
          out += ' ' + std::to_string(s.cumulative[i]) + '\n';
        }
        out += e->name + "_sum";
        AppendLabels(out, names, values);
        out += ' ' + FormatValue(s.sum) + '\n';
        out += e->name + "_count";
        AppendLabels(out, names, values);
        out += ' ' + std::to_string(s.count) + '\n';
      });
    } else if (e->collect) {
      // Runs with the registry's mutex held, so a callback that calls a method of this registry
      // would deadlock.
      for (const Sample& s : e->collect()) {
        out += e->name;
        if (!s.labels.empty()) {
          out += '{';
          for (size_t i = 0; i < s.labels.size(); ++i) {
            if (i > 0) out += ',';
            out += s.labels[i].first + "=\"" + EscapeLabelValue(s.labels[i].second) + '"';
          }
          out += '}';
        }
        out += ' ' + FormatValue(s.value) + '\n';
      }
    }
  }
  return out;
}

}  // namespace brannow::metrics

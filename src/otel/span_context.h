// The identity of a span as it travels between processes: trace id, span id,
// trace flags and the vendors' trace state, with the W3C Trace Context texts
// ("traceparent", "tracestate") they are read from and written to. The
// readers are plain functions over text and never fail loudly: a value that
// breaks the recommendation's rules yields nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace brannow::otel {

struct TraceID {
  std::array<uint8_t, 16> bytes{};
  bool IsValid() const;  // not all zero
  std::string Hex() const;
  friend bool operator==(const TraceID&, const TraceID&) = default;
};

struct SpanID {
  std::array<uint8_t, 8> bytes{};
  bool IsValid() const;  // not all zero
  std::string Hex() const;
  friend bool operator==(const SpanID&, const SpanID&) = default;
};

inline constexpr uint8_t kTraceFlagSampled = 0x01;

// The "tracestate" list: at most 32 members, keys unique, in the order
// received (the most recently updated vendor first).
class TraceState {
 public:
  static constexpr size_t kMaxMembers = 32;
  using Member = std::pair<std::string, std::string>;

  TraceState() = default;
  const std::vector<Member>& Members() const { return members_; }
  bool empty() const { return members_.empty(); }
  std::optional<std::string> Get(std::string_view key) const;
  // The header text: "k1=v1,k2=v2".
  std::string Header() const;

  friend bool operator==(const TraceState&, const TraceState&) = default;

 private:
  friend Result<TraceState> ParseTraceState(std::string_view text);
  std::vector<Member> members_;
};

// Reads a "tracestate" value. Empty members (blanks between commas) are
// skipped; a bad key or value, a repeated key or more than 32 members refuse
// the whole list.
Result<TraceState> ParseTraceState(std::string_view text);

// True for a valid tracestate key (simple or "tenant@system") or value.
bool IsValidTraceStateKey(std::string_view key);
bool IsValidTraceStateValue(std::string_view value);

struct SpanContext {
  TraceID trace_id;
  SpanID span_id;
  uint8_t flags = 0;
  TraceState trace_state;
  bool remote = false;  // read from a carrier rather than made here

  bool IsValid() const { return trace_id.IsValid() && span_id.IsValid(); }
  bool IsSampled() const { return (flags & kTraceFlagSampled) != 0; }
};

// The parts of a "traceparent" value.
struct Traceparent {
  uint8_t version = 0;
  TraceID trace_id;
  SpanID span_id;
  uint8_t flags = 0;
};

// Reads a "traceparent" value: version "00" exactly 55 characters; a later
// version at least 55, with a "-" after the flags when longer; "ff" never.
// Lower-case hexadecimal only; all-zero ids are refused.
std::optional<Traceparent> ParseTraceparent(std::string_view text);

// "00-<trace id>-<span id>-<flags>"
std::string FormatTraceparent(const SpanContext& sc);

}  // namespace brannow::otel

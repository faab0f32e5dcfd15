// Wall-clock timestamps and their RFC 3339 texts. Local-zone texts honour TZ.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace brannow {

// An instant as seconds and nanoseconds since 1970-01-01T00:00:00Z. The zero
// Timestamp is 0001-01-01T00:00:00Z, the "no time" value of decoded records.
struct Timestamp {
  int64_t seconds = kZeroSeconds;
  int32_t nanos = 0;  // 0..999'999'999

  static constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  static Timestamp Now();
  static Timestamp FromUnix(int64_t seconds, int32_t nanos = 0) { return {seconds, nanos}; }
  bool IsZero() const { return seconds == kZeroSeconds && nanos == 0; }
  int64_t Unix() const { return seconds; }

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// RFC 3339 in the local zone with up to nine fraction digits, trailing zeros
// dropped (no point when the fraction is zero), "Z" for a zero offset, else
// "+hh:mm"/"-hh:mm". Example: 2026-12-30T04:05:06.5+03:00.
std::string FormatRFC3339Nano(Timestamp t);

// RFC 3339 in the local zone to whole seconds: 2026-12-30T04:05:06Z.
std::string FormatRFC3339Seconds(Timestamp t);

// "YYYY/MM/DD HH:MM:SS" in the local zone.
std::string FormatPlainLogTime(Timestamp t);

// Reads an RFC 3339 date-time: "Z" or a numeric offset, optional fraction.
// The empty text and texts without a zone are errors.
Result<Timestamp> ParseRFC3339(std::string_view text);

}  // namespace brannow

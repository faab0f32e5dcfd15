/*
 * Converts between duration text and a signed nanosecond count. Both directions work on an
 * unsigned magnitude and treat the sign apart, because the most negative count has a magnitude of
 * 2^63, which int64_t cannot hold. Parsing sums number-and-unit terms from left to right, and its
 * errors quote the text through QuoteDurationText.
 */
#include "core/duration.h"

#include <cstdint>
#include <string>

namespace brannow {

namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative count

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Zero stands for an unknown unit, so the caller must test for it before dividing by the result.
uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  // Microseconds may be spelled with the micro sign (U+00B5) or the Greek mu (U+03BC), both in
  // UTF-8.
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return 0;
}

Error Invalid(std::string_view orig) {
  return MakeError("time: invalid duration " + QuoteDurationText(orig));
}

}  // namespace

std::string QuoteDurationText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // The bytes are read as unsigned so that the shift below yields a valid index into kHex.
  for (unsigned char c : text) {
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return Duration(0);
  if (s.empty()) return Invalid(orig);

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Invalid(orig);

    // Whole part; an overflow here is an invalid duration.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Tested before multiplying so that v * 10 cannot wrap; the test after it catches values
      // just past 2^63.
      if (v > kLimit / 10) return Invalid(orig);
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return Invalid(orig);
    }
    bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction; digits past what fits are dropped.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        // Dropped digits are still consumed, so that the unit is found after them.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // "1.s" and ".5s" pass, but ".s" has no digits at all.
    if (!pre && !post) return Invalid(orig);

    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    if (u == 0) return MakeError("time: missing unit in duration " + QuoteDurationText(orig));
    std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = UnitNanos(unitText);
    if (unit == 0) {
      return MakeError("time: unknown unit " + QuoteDurationText(unitText) + " in duration " +
                       QuoteDurationText(orig));
    }
    if (v > kLimit / unit) return Invalid(orig);
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale is 10, so half of 3.6e12 is added to v.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return Invalid(orig);
    }
    // Checked before adding: two terms of 2^63 would wrap to zero.
    if (v > kLimit - total) return Invalid(orig);
    total += v;
  }
  // Unsigned negation lets a total of exactly 2^63 become the minimum count; without the minus
  // sign that total is rejected below.
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return Invalid(orig);
  return Duration(static_cast<int64_t>(total));
}

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);

  // Fraction digits of v below 10^prec, trailing zeros dropped.
  auto frac = [](uint64_t v, int prec) {
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      uint64_t digit = v % 10;
      // Digits come out lowest first, so printing starts at the first non-zero one: 1500 with prec
      // 3 gives ".5" and 1.
      print = print || digit != 0;
      if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    return std::make_pair(print ? "." + digits : std::string(), v);
  };

  std::string out;
  if (u < 1'000'000'000) {
    // Below one second: ns, µs or ms with a fraction.
    int prec;
    const char* unit;
    if (u < 1'000) {
      return std::string(neg ? "-" : "") + std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    auto [f, whole] = frac(u, prec);
    out = std::to_string(whole) + f + unit;
  } else {
    auto [f, secs] = frac(u, 9);
    uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    if (h > 0) out += std::to_string(h) + "h";
    // Zero minutes are kept after hours: 3600 seconds print as "1h0m0s".
    if (h > 0 || m > 0) out += std::to_string(m) + "m";
    out += std::to_string(s) + f + "s";
  }
  return (neg ? "-" : "") + out;
}

}  // namespace brannow

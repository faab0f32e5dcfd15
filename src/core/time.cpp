#include "core/time.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace brannow {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

struct LocalParts {
  std::tm tm{};
  long offset = 0;  // seconds east of UTC
};

LocalParts ToLocal(int64_t seconds) {
  static std::once_flag once;
  std::call_once(once, [] { tzset(); });
  LocalParts p;
  std::time_t t = static_cast<std::time_t>(seconds);
  localtime_r(&t, &p.tm);
  p.offset = p.tm.tm_gmtoff;
  return p;
}

void AppendDateTime(std::string& out, const std::tm& tm, char dateSep, char between) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%c%02d%c%02d%c%02d:%02d:%02d", tm.tm_year + 1900, dateSep,
                tm.tm_mon + 1, dateSep, tm.tm_mday, between, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out += buf;
}

void AppendZone(std::string& out, long offset) {
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  char sign = offset < 0 ? '-' : '+';
  long a = offset < 0 ? -offset : offset;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, a / 3600, (a / 60) % 60);
  out += buf;
}

Error ParseError(std::string_view text, const char* why) {
  std::string t(text);
  return MakeError("parsing time \"" + t + "\" as RFC 3339: " + why);
}

}  // namespace

Timestamp Timestamp::Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  int64_t s = ns / 1'000'000'000;
  int64_t n = ns % 1'000'000'000;
  if (n < 0) {
    n += 1'000'000'000;
    --s;
  }
  return {s, static_cast<int32_t>(n)};
}

std::string FormatRFC3339Nano(Timestamp t) {
  LocalParts p = ToLocal(t.seconds);
  std::string out;
  AppendDateTime(out, p.tm, '-', 'T');
  if (t.nanos != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%09d", t.nanos);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  AppendZone(out, p.offset);
  return out;
}

std::string FormatRFC3339Seconds(Timestamp t) {
  LocalParts p = ToLocal(t.seconds);
  std::string out;
  AppendDateTime(out, p.tm, '-', 'T');
  AppendZone(out, p.offset);
  return out;
}

std::string FormatPlainLogTime(Timestamp t) {
  LocalParts p = ToLocal(t.seconds);
  std::string out;
  AppendDateTime(out, p.tm, '/', ' ');
  return out;
}

Result<Timestamp> ParseRFC3339(std::string_view text) {
  size_t i = 0;
  auto digits = [&](size_t n, int64_t& v) {
    if (i + n > text.size()) return false;
    v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = text[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += n;
    return true;
  };
  auto lit = [&](char c) {
    if (i < text.size() && text[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  int64_t year, mon, day, hour, min, sec;
  if (!digits(4, year) || !lit('-') || !digits(2, mon) || !lit('-') || !digits(2, day) ||
      !lit('T') || !digits(2, hour) || !lit(':') || !digits(2, min) || !lit(':') ||
      !digits(2, sec)) {
    return ParseError(text, "bad date-time syntax");
  }
  if (mon < 1 || mon > 12) return ParseError(text, "month out of range");
  if (day < 1 || day > DaysInMonth(year, static_cast<unsigned>(mon))) {
    return ParseError(text, "day out of range");
  }
  if (hour > 23) return ParseError(text, "hour out of range");
  if (min > 59) return ParseError(text, "minute out of range");
  if (sec > 59) return ParseError(text, "second out of range");
  int64_t nanos = 0;
  if (lit('.')) {
    size_t start = i;
    int64_t scale = 100'000'000;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      nanos += (text[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return ParseError(text, "missing fraction digits");
  }
  int64_t offset = 0;
  if (lit('Z')) {
    offset = 0;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    bool neg = text[i] == '-';
    ++i;
    int64_t oh, om;
    if (!digits(2, oh) || !lit(':') || !digits(2, om)) return ParseError(text, "bad zone offset");
    if (oh > 23 || om > 59) return ParseError(text, "zone offset out of range");
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
  } else {
    return ParseError(text, "missing time zone");
  }
  if (i != text.size()) return ParseError(text, "extra text after date-time");
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day));
  int64_t seconds = days * 86400 + hour * 3600 + min * 60 + sec - offset;
  return Timestamp{seconds, static_cast<int32_t>(nanos)};
}

}  // namespace brannow

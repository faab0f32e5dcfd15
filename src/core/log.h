// Loggers. The structured logger writes one JSON object per line:
//   {"level":..., <context fields>, <event fields>, "time":..., "message":...}
// The plain logger writes "YYYY/MM/DD HH:MM:SS message". Both write each line
// whole, from any number of threads, to an injectable sink (standard error by
// default), so tests can read the lines back.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace brannow {

// Receives one complete line, line end included. Called under the sink's own
// lock, never concurrently with itself.
using LogSink = std::function<void(std::string_view line)>;

// A sink that writes to standard error with one write call per line.
LogSink StderrSink();

struct LogField {
  LogField(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  LogField(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  LogField(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  LogField(std::string k, int64_t v) : key(std::move(k)), value(v) {}
  LogField(std::string k, int v) : key(std::move(k)), value(int64_t{v}) {}
  LogField(std::string k, bool v) : key(std::move(k)), value(v) {}
  // An error field carries the error's text.
  LogField(std::string k, const Error& e) : key(std::move(k)), value(e.Message()) {}

  std::string key;
  std::variant<std::string, int64_t, bool> value;
};

using LogFields = std::vector<LogField>;

// The least severe level written. Fatal lines are always written.
enum class LogLevel { kDebug, kInfo, kWarn, kError };

// "debug", "info", "warn" (or "warning") and "error", in any letter case;
// nullopt for any other text.
std::optional<LogLevel> ParseLogLevel(std::string_view text);
// The level's name as the log lines write it: "debug", "info", "warn", "error".
std::string_view LogLevelName(LogLevel level);

// The process-wide threshold of every structured logger (info until set):
// lines of a lower level are not written. Safe from any thread.
void SetLogLevel(LogLevel level);
LogLevel CurrentLogLevel();
// Whether a line of this level would be written now; lets a caller skip
// building the fields of a debug line.
bool LogEnabled(LogLevel level);

class Logger {
 public:
  // A logger without context fields that writes to `sink` (stderr when empty).
  explicit Logger(LogSink sink = {});

  // A copy with one more context field after the existing ones.
  Logger With(std::string key, std::string value) const;

  // Written only when the process-wide level is debug.
  void Debug(std::string_view message, LogFields fields = {}) const;
  void Info(std::string_view message, LogFields fields = {}) const;
  void Warn(std::string_view message, LogFields fields = {}) const;
  void Error(std::string_view message, LogFields fields = {}) const;
  // Writes the fatal line only; ending the process is the caller's job.
  void Fatal(std::string_view message, LogFields fields = {}) const;

  void Log(std::string_view level, std::string_view message, const LogFields& fields) const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  LogFields context_;
};

// The process-wide structured logger (standard error, no context fields).
Logger& ProcessLogger();

class PlainLogger {
 public:
  explicit PlainLogger(LogSink sink = {});
  void Print(std::string_view message) const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

// Appends s as a JSON string with the log's escaping: no HTML escapes, 0x7f
// escaped, invalid UTF-8 as \ufffd.
void AppendLogString(std::string& out, std::string_view s);

}  // namespace brannow

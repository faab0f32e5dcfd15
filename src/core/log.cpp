#include "core/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "core/json.h"
#include "core/time.h"

namespace brannow {

namespace {

void WriteAll(int fd, std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

namespace {

std::atomic<LogLevel> gLogLevel{LogLevel::kInfo};

// The rank of a level text as the loggers write it; fatal and any text the
// enum does not name are never filtered.
std::optional<LogLevel> LevelOfLine(std::string_view level) {
  if (level == "debug") return LogLevel::kDebug;
  if (level == "info") return LogLevel::kInfo;
  if (level == "warn") return LogLevel::kWarn;
  if (level == "error") return LogLevel::kError;
  return std::nullopt;
}

}  // namespace

std::optional<LogLevel> ParseLogLevel(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "warning") return LogLevel::kWarn;
  return LevelOfLine(lower);
}

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kWarn:
      return "warn";
    case LogLevel::kError:
      return "error";
  }
  return "info";
}

void SetLogLevel(LogLevel level) { gLogLevel.store(level, std::memory_order_relaxed); }
LogLevel CurrentLogLevel() { return gLogLevel.load(std::memory_order_relaxed); }
bool LogEnabled(LogLevel level) { return level >= CurrentLogLevel(); }

void AppendLogString(std::string& out, std::string_view s) {
  json::AppendEscapedString(out, s, {.html = false, .line_separators = false, .del = true});
}

LogSink StderrSink() {
  return [](std::string_view line) { WriteAll(STDERR_FILENO, line); };
}

// One lock per sink, so that lines from many threads never interleave.
struct Logger::Sink {
  std::mutex mu;
  LogSink write;
};

struct PlainLogger::Sink {
  std::mutex mu;
  LogSink write;
};

Logger::Logger(LogSink sink) : sink_(std::make_shared<Sink>()) {
  sink_->write = sink ? std::move(sink) : StderrSink();
}

Logger Logger::With(std::string key, std::string value) const {
  Logger copy = *this;
  copy.context_.emplace_back(std::move(key), std::move(value));
  return copy;
}

namespace {

void AppendField(std::string& line, const LogField& f) {
  line.push_back(',');
  AppendLogString(line, f.key);
  line.push_back(':');
  if (auto* s = std::get_if<std::string>(&f.value)) {
    AppendLogString(line, *s);
  } else if (auto* i = std::get_if<int64_t>(&f.value)) {
    line += std::to_string(*i);
  } else {
    line += std::get<bool>(f.value) ? "true" : "false";
  }
}

}  // namespace

void Logger::Log(std::string_view level, std::string_view message, const LogFields& fields) const {
  if (auto rank = LevelOfLine(level); rank && !LogEnabled(*rank)) return;
  std::string line = "{\"level\":";
  AppendLogString(line, level);
  for (const auto& f : context_) AppendField(line, f);
  for (const auto& f : fields) AppendField(line, f);
  line += ",\"time\":";
  AppendLogString(line, FormatRFC3339Seconds(Timestamp::Now()));
  line += ",\"message\":";
  AppendLogString(line, message);
  line += "}\n";
  std::lock_guard lk(sink_->mu);
  sink_->write(line);
}

void Logger::Debug(std::string_view message, LogFields fields) const {
  Log("debug", message, fields);
}
void Logger::Info(std::string_view message, LogFields fields) const {
  Log("info", message, fields);
}
void Logger::Warn(std::string_view message, LogFields fields) const {
  Log("warn", message, fields);
}
void Logger::Error(std::string_view message, LogFields fields) const {
  Log("error", message, fields);
}
void Logger::Fatal(std::string_view message, LogFields fields) const {
  Log("fatal", message, fields);
}

Logger& ProcessLogger() {
  static Logger logger;
  return logger;
}

PlainLogger::PlainLogger(LogSink sink) : sink_(std::make_shared<Sink>()) {
  sink_->write = sink ? std::move(sink) : StderrSink();
}

void PlainLogger::Print(std::string_view message) const {
  std::string line = FormatPlainLogTime(Timestamp::Now());
  line.push_back(' ');
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lk(sink_->mu);
  sink_->write(line);
}

}  // namespace brannow

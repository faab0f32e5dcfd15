/*
 * Checks the text that the loggers hand to their sink: field order, time format, escaping, whole
 * lines under concurrency and filtering by level. Most tests collect the lines in memory through a
 * sink and compare them afterwards. The time zone and the log level belong to the process, so the
 * tests that depend on them set them first.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace brannow {
namespace {

struct Lines {
  std::vector<std::string> lines;
  LogSink Sink() {
    // The view is copied into a string, since it need not stay valid after the call. The sink
    // captures this, so Lines must outlive the logger.
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

TEST(Logger, WritesFieldsInOrderWithTimeAndMessageLast) {
  // The expected time ends in "Z", which holds only in UTC; tzset makes the C library read the
  // changed variable.
  setenv("TZ", "UTC", 1);
  tzset();
  Lines out;
  Logger base(out.Sink());
  Logger log = base.With("service", "brannow");
  log.Info("Subscribed to NATS", {{"subject", "wf.cmd.>"}, {"queue", "q"}});
  log.Error("Bad command payload", {{"error", MakeError("bad \"json\"")}});
  // The line from base has no "service" field: With returned a new logger and left base as it was.
  base.Warn("w", {{"count", 3}, {"ok", true}});
  ASSERT_EQ(out.lines.size(), 3u);
  std::regex first(
      R"(\{"level":"info","service":"brannow","subject":"wf\.cmd\.>","queue":"q","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","message":"Subscribed to NATS"\}
)");
  // The match covers the whole line, including the newline at the end of the raw string.
  EXPECT_TRUE(std::regex_match(out.lines[0], first)) << out.lines[0];
  EXPECT_NE(
      out.lines[1].find(R"("level":"error","service":"brannow","error":"bad \"json\"","time")"),
      std::string::npos)
      << out.lines[1];
  EXPECT_NE(out.lines[2].find(R"({"level":"warn","count":3,"ok":true,"time")"), std::string::npos);
}

TEST(Logger, EscapesWithTheLogRules) {
  // These rules differ from the JSON writer for peers: <, >, & and U+2028 stay as they are, while
  // 0x7f is escaped.
  const std::pair<std::string, std::string> cases[] = {
      {"<&>", R"("<&>")"},
      {"\x7f", R"("\u007f")"},
      {"\b\f\n\r\t\x01", R"("\b\f\n\r\t\u0001")"},
      {"Запуск сервиса", R"("Запуск сервиса")"},
      {"\xff", R"("\ufffd")"},
      {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},
  };
  for (const auto& [in, want] : cases) {
    std::string got;
    AppendLogString(got, in);
    EXPECT_EQ(got, want);
  }
}

TEST(Logger, LinesStayWholeAcrossThreads) {
  std::string all;
  Logger log([&](std::string_view l) {
    // The logger serialises calls; appending in pieces shows interleaving if not.
    for (char c : l) all.push_back(c);
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    ts.emplace_back([&, t] {
      const std::string message = std::string("m").append(std::to_string(t));
      for (int i = 0; i < 200; ++i) log.Info(message, {{"i", i}});
    });
  }
  for (auto& t : ts) t.join();
  size_t n = 0, pos = 0;
  std::regex line(R"(\{"level":"info","i":\d+,"time":"[^"]+","message":"m\d"\})");
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(std::regex_match(all.substr(pos, end - pos), line));
    pos = end + 1;
    ++n;
  }
  // 8 threads times 200 lines.
  EXPECT_EQ(n, 1600u);
}

TEST(PlainLogger, WritesDateTimeAndMessage) {
  setenv("TZ", "UTC", 1);
  tzset();
  Lines out;
  PlainLogger log(out.Sink());
  log.Print("Service registered");
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(out.lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Service registered
)"))) << out.lines[0];
}

// The threshold is process-wide: every logger, copies and fresh ones alike,
// skips the levels below it; fatal lines always go out.
TEST(Logger, LevelThresholdFiltersEveryLogger) {
  struct Case {
    LogLevel level;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {LogLevel::kDebug, {"debug", "info", "warn", "error", "fatal"}},
      {LogLevel::kInfo, {"info", "warn", "error", "fatal"}},
      {LogLevel::kWarn, {"warn", "error", "fatal"}},
      {LogLevel::kError, {"error", "fatal"}},
  };
  // Saved and put back at the end so that later tests in this process keep their level.
  const LogLevel saved = CurrentLogLevel();
  for (const auto& c : cases) {
    SetLogLevel(c.level);
    Lines out;
    Logger base(out.Sink());
    Logger log = base.With("service", "brannow");
    log.Debug("d");
    base.Info("i");
    log.Warn("w");
    base.Error("e");
    // Control returns from Fatal here: the lines are examined afterwards.
    log.Fatal("f");
    std::vector<std::string> levels;
    for (const auto& l : out.lines) {
      // 9 is the length of "level":" with its quotes and colon, so at points to the first letter
      // of the name.
      auto at = l.find("\"level\":\"") + 9;
      levels.push_back(l.substr(at, l.find('"', at) - at));
    }
    EXPECT_EQ(levels, c.written) << LogLevelName(c.level);
    EXPECT_EQ(LogEnabled(LogLevel::kDebug), c.level == LogLevel::kDebug);
  }
  SetLogLevel(saved);
}

TEST(Logger, ParsesLevelNames) {
  // Case is ignored and "warning" means warn, but spaces are not trimmed, and "fatal" is refused
  // as a threshold.
  const std::pair<const char*, std::optional<LogLevel>> cases[] = {
      {"debug", LogLevel::kDebug},  {"INFO", LogLevel::kInfo},   {"Warn", LogLevel::kWarn},
      {"warning", LogLevel::kWarn}, {"error", LogLevel::kError}, {"fatal", std::nullopt},
      {"", std::nullopt},           {"verbose", std::nullopt},   {"info ", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseLogLevel(text), want) << text;
}

}  // namespace
}  // namespace brannow

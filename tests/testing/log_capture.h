// Collects the lines a Logger or a plain log sink writes, for tests to read.
#pragma once

#include <boost/json/object.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"

namespace brannow::testing {

// One structured log line, parsed.
struct LogLine {
  std::string level, message;
  boost::json::object obj;
  std::vector<std::string> keys;  // in the order written
};

// Copies share the lines, so a sink or logger may outlive the capture it came
// from. Safe to write from any thread.
class LogCapture {
 public:
  LogSink Sink() const;
  Logger Log() const { return Logger(Sink()); }

  // The lines as written, each with its line end.
  std::vector<std::string> Lines() const;
  // All lines in one text.
  std::string All() const;

  // Structured lines (one JSON object each).
  std::vector<LogLine> Parsed() const;
  // "level message" of each line.
  std::vector<std::string> Messages() const;
  // The objects of the lines whose "message" is message.
  std::vector<boost::json::object> With(const std::string& message) const;
  // The first line with message; fails the test when there is none.
  LogLine Find(const std::string& message) const;

  // Plain lines ("2006/01/02 15:04:05 message\n"): the messages without the
  // date, the time and the line end; a line of another form is marked.
  std::vector<std::string> PlainMessages() const;

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace brannow::testing

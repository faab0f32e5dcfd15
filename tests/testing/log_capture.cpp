/*
 * Stores log lines in a state shared by the capture and its sinks, and derives views of them on
 * request. Readers go through Lines(), which copies under the lock, so parsing and matching don't
 * hold up writers. The structured views build on Parsed(), which parses the whole capture again on
 * each call.
 */
#include "testing/log_capture.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <regex>

namespace brannow::testing {

LogSink LogCapture::Sink() const {
  return [state = state_](std::string_view line) {
    std::lock_guard lk(state->mu);
    state->lines.emplace_back(line);
  };
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lk(state_->mu);
  return state_->lines;
}

std::string LogCapture::All() const {
  std::string out;
  for (const auto& l : Lines()) out += l;
  return out;
}

std::vector<LogLine> LogCapture::Parsed() const {
  std::vector<LogLine> out;
  for (const auto& raw : Lines()) {
    LogLine l;
    l.obj = boost::json::parse(raw).as_object();
    for (const auto& kv : l.obj) l.keys.emplace_back(kv.key());
    // at() and as_string() throw when the member is missing or not a string, so a line of another
    // shape ends the read with an exception.
    l.level = l.obj.at("level").as_string().c_str();
    l.message = l.obj.at("message").as_string().c_str();
    out.push_back(std::move(l));
  }
  return out;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  for (const auto& l : Parsed()) out.push_back(l.level + " " + l.message);
  return out;
}

std::vector<boost::json::object> LogCapture::With(const std::string& message) const {
  std::vector<boost::json::object> out;
  for (auto& l : Parsed()) {
    if (l.message == message) out.push_back(std::move(l.obj));
  }
  return out;
}

LogLine LogCapture::Find(const std::string& message) const {
  for (auto& l : Parsed()) {
    if (l.message == message) return l;
  }
  // Marks the test failed but lets it go on, so the caller then gets an empty LogLine.
  ADD_FAILURE() << "no line " << message;
  return {};
}

std::vector<std::string> LogCapture::PlainMessages() const {
  // The whole line must match and "." stops at a newline, so a message with a line break inside
  // counts as malformed.
  static const std::regex kLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n$)");
  std::vector<std::string> out;
  for (const auto& l : Lines()) {
    std::smatch m;
    if (std::regex_match(l, m, kLine)) {
      out.push_back(m[1]);
    } else {
      out.push_back("<malformed line: " + l + ">");
    }
  }
  return out;
}

}  // namespace brannow::testing

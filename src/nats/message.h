// NATS messages and their header blocks.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brannow::nats {

// The header block of a message: an ordered list of names, each with one or
// more values. Names are compared exactly, letter case included ("Traceparent"
// is not "traceparent"), and keep the order in which they were first added.
// Finding a name costs the same however many names there are: past a handful
// of names they are indexed, so that a block of many distinct names (a hostile
// sender's) is read in time linear in its size.
class Headers {
 public:
  using Entry = std::pair<std::string, std::vector<std::string>>;

  // Appends value to the values of name (adding name when new).
  void Add(std::string_view name, std::string_view value);
  // Replaces every value of name with the single value.
  void Set(std::string_view name, std::string_view value);
  // Removes name and all its values; false when it was not present.
  bool Erase(std::string_view name);

  // All values stored under exactly name, or null.
  const std::vector<std::string>* Values(std::string_view name) const;
  // The first value under exactly name; empty text when there is none.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Values(name) != nullptr; }
  // Every name present, once each, in insertion order.
  std::vector<std::string> Keys() const;

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

  friend bool operator==(const Headers& a, const Headers& b) { return a.entries_ == b.entries_; }

 private:
  // Up to this many names a scan is cheaper than an index.
  static constexpr size_t kIndexFrom = 16;
  // The position of name in entries_, or entries_.size().
  size_t Find(std::string_view name) const;
  void Append(std::string_view name, std::string_view value);

  std::vector<Entry> entries_;
  // Name -> position in entries_, kept once entries_ holds more than
  // kIndexFrom names; empty before.
  std::unordered_map<std::string, size_t> index_;
};

// One received (or to-be-sent) message.
struct Message {
  std::string subject;
  std::string reply;  // empty when the sender expects no answer
  std::string data;   // the payload, bytes exact
  Headers headers;
  bool has_headers = false;  // the message came with a header block (HMSG)
  int status = 0;            // status code of the header block ("NATS/1.0 503"); 0 when none
  std::string status_text;   // the description after the status code, if any
};

}  // namespace brannow::nats

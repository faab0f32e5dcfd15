// JSON for peers. Values of "any JSON value" maps are boost::json values; this
// writer applies our wire rules to them:
//   - object keys in ascending byte order, compact output;
//   - strings: \" \\ \b \f \n \r \t, other bytes < 0x20 as \u00xx, '<' '>' '&'
//     as \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 bytes as
//     \ufffd, everything else as is;
//   - integers in decimal, doubles in their shortest round-trip form.
// Records with a declared key order are written field by field with
// AppendString/AppendValue (see ObjectWriter).
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace brannow::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;

void AppendString(std::string& out, std::string_view s);

// The escapes beyond the common ones (\" \\ \b \f \n \r \t, other bytes below
// 0x20 as \u00xx, invalid UTF-8 bytes as \ufffd) that a string form adds.
struct StringEscapes {
  bool html = false;             // < > & as \u003c \u003e \u0026
  bool line_separators = false;  // U+2028 and U+2029 as \u2028 \u2029
  bool del = false;              // 0x7f as \u007f
};
void AppendEscapedString(std::string& out, std::string_view s, StringEscapes esc);
void AppendValue(std::string& out, const Value& v);
std::string Serialize(const Value& v);

// Replaces each byte that is not part of valid UTF-8 with U+FFFD.
std::string ToValidUTF8(std::string_view s);
bool IsValidUTF8(std::string_view s);
// Length of the valid UTF-8 sequence that starts at s[i], or 0 when the byte
// there does not start one.
size_t UTF8SequenceLength(std::string_view s, size_t i);

// Writes one object whose keys appear in the order the caller adds them.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ObjectWriter& String(std::string_view key, std::string_view value);
  ObjectWriter& Int(std::string_view key, int64_t value);
  ObjectWriter& Bool(std::string_view key, bool value);
  ObjectWriter& Value(std::string_view key, const json::Value& value);
  // Writes raw, already-encoded JSON as the value.
  ObjectWriter& Raw(std::string_view key, std::string_view json);
  void Close() { out_.push_back('}'); }

 private:
  void Key(std::string_view key);
  std::string& out_;
  bool first_ = true;
};

}  // namespace brannow::json

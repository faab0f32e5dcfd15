/*
 * Fixes the exact bytes of the JSON writer: string escaping, number formats, key order and UTF-8
 * repair. Serialize sorts the keys of a parsed value, whereas ObjectWriter keeps the order of its
 * calls.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace brannow::json {
namespace {

std::string Str(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

TEST(JSONWriter, EscapesStringsForPeers) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\x7f", "\"\x7f\""},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      {"Привет €𝄞", "\"Привет €𝄞\""},
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
      {"\xC3", R"("\ufffd")"},                                // truncated sequence
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Str(in), want) << in;
}

TEST(JSONWriter, SortsObjectKeysAndIsCompact) {
  // Keys sort by byte value at both levels, so the empty key comes first and "B" (0x42) precedes
  // "a" (0x61); array elements keep their places.
  Value v = boost::json::parse(R"({"b":1,"a":[true,null,"x"],"B":{"z":1,"y":2.5},"":0})");
  EXPECT_EQ(Serialize(v), R"({"":0,"B":{"y":2.5,"z":1},"a":[true,null,"x"],"b":1})");
}

TEST(JSONWriter, WritesNumbers) {
  const std::pair<Value, const char*> cases[] = {
      {Value(int64_t{-42}), "-42"},
      {Value(int64_t{INT64_MAX}), "9223372036854775807"},
      {Value(uint64_t{UINT64_MAX}), "18446744073709551615"},
      {Value(3.0), "3"},
      {Value(0.1), "0.1"},
      {Value(1e21), "1e+21"},
      {Value(1e-7), "1e-7"},
      {Value(123456.789), "123456.789"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(Serialize(v), want);
}

TEST(JSONWriter, ObjectWriterKeepsDeclaredOrder) {
  std::string out;
  ObjectWriter w(out);
  // Raw inserts its text unquoted, so the caller must pass finished JSON.
  w.String("z", "<").Int("a", 5).Bool("m", false).Raw("r", "[1]").Value("v", Value(nullptr));
  w.Close();
  EXPECT_EQ(out, R"({"z":"\u003c","a":5,"m":false,"r":[1],"v":null})");
}

TEST(Utf8, ValidatesAndRepairs) {
  EXPECT_TRUE(IsValidUTF8("ok é 𝄞"));
  EXPECT_FALSE(IsValidUTF8("\xff"));
  EXPECT_EQ(ToValidUTF8("a\xffz"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(ToValidUTF8("é"), "é");
}

}  // namespace
}  // namespace brannow::json

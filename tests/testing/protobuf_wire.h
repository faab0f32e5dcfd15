// A protobuf wire-format reader for tests that check encoded bodies: a
// message is read into its fields by number, each value kept raw (varint,
// fixed, or length-delimited bytes that the test reads further as a nested
// message or as text). Malformed input fails the reading.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brannow::testing {

struct WireValue {
  int wire = 0;         // 0 varint, 1 fixed64, 2 length-delimited, 5 fixed32
  uint64_t number = 0;  // varint and fixed values
  std::string bytes;    // length-delimited values
};

class WireMessage {
 public:
  static std::optional<WireMessage> Parse(std::string_view data);

  const std::vector<WireValue>& All(int field) const;
  bool Has(int field) const { return !All(field).empty(); }
  // The last value of the field (protobuf's rule for singular fields).
  uint64_t Number(int field) const;
  std::string Bytes(int field) const;
  WireMessage Message(int field) const;
  std::vector<WireMessage> Messages(int field) const;

 private:
  std::map<int, std::vector<WireValue>> fields_;
};

}  // namespace brannow::testing

/*
 * Decodes protobuf wire format without a schema, so tests can look up encoded fields by number.
 * Parse walks the input once and collects each field's values in order of arrival, or returns
 * nullopt when the input is malformed. The accessors read from that map, and nested messages are
 * parsed only when asked for.
 */
#include "testing/protobuf_wire.h"

namespace brannow::testing {

namespace {

bool ReadVarint(std::string_view& d, uint64_t& v) {
  v = 0;
  // Each byte gives seven bits, lowest group first: 0xAC 0x02 is 44 + (2 << 7) = 300. If the tenth
  // byte still has its high bit set, the input is rejected.
  for (int shift = 0; shift < 64; shift += 7) {
    if (d.empty()) return false;
    uint8_t b = static_cast<uint8_t>(d[0]);
    d.remove_prefix(1);
    v |= uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

bool ReadFixed(std::string_view& d, int n, uint64_t& v) {
  if (d.size() < static_cast<size_t>(n)) return false;
  v = 0;
  for (int i = 0; i < n; ++i) v |= uint64_t(static_cast<uint8_t>(d[i])) << (8 * i);
  d.remove_prefix(n);
  return true;
}

}  // namespace

std::optional<WireMessage> WireMessage::Parse(std::string_view d) {
  WireMessage m;
  while (!d.empty()) {
    uint64_t tag;
    // The low three bits are the wire type, the rest the field number: 0x12 is field 2, type 2.
    // Field number 0 is not valid.
    if (!ReadVarint(d, tag) || (tag >> 3) == 0) return std::nullopt;
    WireValue v;
    v.wire = static_cast<int>(tag & 7);
    switch (v.wire) {
      case 0:
        if (!ReadVarint(d, v.number)) return std::nullopt;
        break;
      case 1:
        if (!ReadFixed(d, 8, v.number)) return std::nullopt;
        break;
      case 5:
        if (!ReadFixed(d, 4, v.number)) return std::nullopt;
        break;
      case 2: {
        uint64_t len;
        if (!ReadVarint(d, len) || len > d.size()) return std::nullopt;
        v.bytes = std::string(d.substr(0, len));
        d.remove_prefix(len);
        break;
      }
      default:
        return std::nullopt;
    }
    m.fields_[static_cast<int>(tag >> 3)].push_back(std::move(v));
  }
  return m;
}

const std::vector<WireValue>& WireMessage::All(int field) const {
  static const std::vector<WireValue> kNone;
  auto it = fields_.find(field);
  return it == fields_.end() ? kNone : it->second;
}

uint64_t WireMessage::Number(int field) const {
  const auto& all = All(field);
  // The last value wins, as protobuf prescribes for a singular field that occurs more than once.
  return all.empty() ? 0 : all.back().number;
}

std::string WireMessage::Bytes(int field) const {
  const auto& all = All(field);
  return all.empty() ? std::string() : all.back().bytes;
}

WireMessage WireMessage::Message(int field) const {
  auto m = Parse(Bytes(field));
  return m ? *m : WireMessage();
}

std::vector<WireMessage> WireMessage::Messages(int field) const {
  std::vector<WireMessage> out;
  for (const auto& v : All(field)) {
    auto m = Parse(v.bytes);
    // A malformed element becomes an empty message, so the result keeps the count and positions of
    // All(field).
    out.push_back(m ? *m : WireMessage());
  }
  return out;
}

}  // namespace brannow::testing

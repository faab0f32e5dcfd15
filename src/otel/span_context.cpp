/*
 * Converts span identity to and from the two W3C header texts. Both parsers check everything
 * before they hand out a value, so a caller gets a complete result or none, and the validators for
 * keys and values are shared with anyone who needs them alone. ParseTraceState is the only code
 * that fills a TraceState, which is why the header writer can join the members without checking or
 * escaping them.
 */
#include "otel/span_context.h"

#include "core/strings.h"

namespace brannow::otel {

namespace {

constexpr char kHex[] = "0123456789abcdef";

template <size_t N>
bool AllZero(const std::array<uint8_t, N>& a) {
  for (uint8_t b : a) {
    if (b != 0) return false;
  }
  return true;
}

template <size_t N>
std::string ToHex(const std::array<uint8_t, N>& a) {
  std::string out;
  out.reserve(2 * N);
  // The high half goes first: 0xa5 becomes "a5".
  for (uint8_t b : a) out += {kHex[b >> 4], kHex[b & 15]};
  return out;
}

// Lower-case hexadecimal digits only, as both recommendations require.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Needs exactly two digits for each byte: "4b" gives 4 and 11, stored as 0x4b. On a bad digit the
// bytes before it have already been written, so out must be discarded when this returns false.
bool ReadHex(std::string_view s, uint8_t* out, size_t n) {
  if (s.size() != 2 * n) return false;
  for (size_t i = 0; i < n; ++i) {
    int hi = HexValue(s[2 * i]), lo = HexValue(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

bool IsLcAlpha(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsKeyChar(char c) {
  return IsLcAlpha(c) || IsDigit(c) || c == '_' || c == '-' || c == '*' || c == '/';
}

}  // namespace

bool TraceID::IsValid() const { return !AllZero(bytes); }
std::string TraceID::Hex() const { return ToHex(bytes); }
bool SpanID::IsValid() const { return !AllZero(bytes); }
std::string SpanID::Hex() const { return ToHex(bytes); }

bool IsValidTraceStateKey(std::string_view key) {
  // The first "@" selects the form. A further one lands in the system part and is refused there,
  // because "@" is not a key character.
  auto at = key.find('@');
  if (at == std::string_view::npos) {
    // simple-key = lcalpha 0*255( lcalpha / DIGIT / "_" / "-"/ "*" / "/" )
    if (key.empty() || key.size() > 256 || !IsLcAlpha(key[0])) return false;
    for (char c : key.substr(1)) {
      if (!IsKeyChar(c)) return false;
    }
    return true;
  }
  // tenant-id "@" system-id: ( lcalpha / DIGIT ) 0*240( ... ) "@" lcalpha 0*13( ... )
  std::string_view tenant = key.substr(0, at), system = key.substr(at + 1);
  // 241 characters here, the "@" and 14 for the system add up to 256, the same limit as for a
  // simple key. Unlike a simple key, a tenant may start with a digit.
  if (tenant.empty() || tenant.size() > 241 || !(IsLcAlpha(tenant[0]) || IsDigit(tenant[0]))) {
    return false;
  }
  if (system.empty() || system.size() > 14 || !IsLcAlpha(system[0])) return false;
  for (char c : tenant.substr(1)) {
    if (!IsKeyChar(c)) return false;
  }
  for (char c : system.substr(1)) {
    if (!IsKeyChar(c)) return false;
  }
  return true;
}

bool IsValidTraceStateValue(std::string_view value) {
  // value = 0*255(chr) nblk-chr; chr = %x20 / nblk-chr;
  // nblk-chr = %x21-2B / %x2D-3C / %x3E-7E
  if (value.empty() || value.size() > 256 || value.back() == ' ') return false;
  for (char c : value) {
    // Bytes above 0x7f are refused whether char is signed or not: they compare either below 0x20
    // or above 0x7e.
    if (c < 0x20 || c > 0x7e || c == ',' || c == '=') return false;
  }
  return true;
}

Result<TraceState> ParseTraceState(std::string_view text) {
  TraceState ts;
  while (true) {
    auto comma = text.find(',');
    std::string_view member = TrimBlanks(text.substr(0, comma));
    if (!member.empty()) {
      // A second "=" stays in the value, where validation refuses it, so "a=b=c" fails the whole
      // list.
      auto eq = member.find('=');
      if (eq == std::string_view::npos) return MakeError("tracestate: member without \"=\"");
      std::string_view key = member.substr(0, eq), value = member.substr(eq + 1);
      if (!IsValidTraceStateKey(key)) return MakeError("tracestate: invalid key");
      if (!IsValidTraceStateValue(value)) return MakeError("tracestate: invalid value");
      // Checked before the append, so the 32nd member is accepted and the 33rd refuses the list;
      // empty members do not count.
      if (ts.members_.size() == TraceState::kMaxMembers) {
        return MakeError("tracestate: more than 32 members");
      }
      for (const auto& m : ts.members_) {
        if (m.first == key) return MakeError("tracestate: repeated key");
      }
      ts.members_.emplace_back(std::string(key), std::string(value));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return ts;
}

std::optional<std::string> TraceState::Get(std::string_view key) const {
  for (const auto& [k, v] : members_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::string TraceState::Header() const {
  std::string out;
  for (const auto& [k, v] : members_) {
    // An empty out reliably means the first member, since each one writes at least its "=".
    if (!out.empty()) out.push_back(',');
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

std::optional<Traceparent> ParseTraceparent(std::string_view s) {
  // version "-" trace-id "-" parent-id "-" trace-flags
  if (s.size() < 55) return std::nullopt;
  Traceparent tp;
  // The version is read first because it decides whether the length must be exactly 55 or may be
  // greater.
  if (!ReadHex(s.substr(0, 2), &tp.version, 1) || tp.version == 0xff) return std::nullopt;
  if (tp.version == 0 && s.size() != 55) return std::nullopt;
  // A later version may append fields, each after a "-".
  if (s.size() > 55 && s[55] != '-') return std::nullopt;
  // The offsets follow from the field widths: 2 digits, a dash at 2, 32 digits from 3, a dash at
  // 35, 16 digits from 36, a dash at 52 and 2 digits from 53, which makes 55. The length check
  // above keeps these indexes in range.
  if (s[2] != '-' || s[35] != '-' || s[52] != '-') return std::nullopt;
  if (!ReadHex(s.substr(3, 32), tp.trace_id.bytes.data(), 16) ||
      !ReadHex(s.substr(36, 16), tp.span_id.bytes.data(), 8) ||
      !ReadHex(s.substr(53, 2), &tp.flags, 1)) {
    return std::nullopt;
  }
  if (!tp.trace_id.IsValid() || !tp.span_id.IsValid()) return std::nullopt;
  return tp;
}

// Writes version 00 whatever version the context was read from. The ids are not checked here, so a
// caller must test IsValid first, or the text may be one that ParseTraceparent refuses.
std::string FormatTraceparent(const SpanContext& sc) {
  std::string out = "00-";
  out += sc.trace_id.Hex();
  out.push_back('-');
  out += sc.span_id.Hex();
  out.push_back('-');
  out += {kHex[sc.flags >> 4], kHex[sc.flags & 15]};
  return out;
}

}  // namespace brannow::otel

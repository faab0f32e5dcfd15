// Command reading and response writing.
//
// Commands are read with Boost.JSON's event parser and a handler of our own,
// so that keys are seen in document order (last occurrence wins, repeated
// "input_variables" objects merge), field kinds are checked strictly and the
// nesting depth is bounded before anything is built.
#include "servicekit/messages.h"

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "core/strings.h"

namespace brannow {

namespace {

// Deepest nesting of objects and arrays accepted in a command; the command
// object itself is level 1. Parsing, copying and destroying a value recurse
// once per level (up to about 1 KiB of stack a level in instrumented builds),
// so the bound keeps any payload far from the delivery thread's stack limit
// while taking every nesting a workflow plausibly sends.
constexpr std::size_t kMaxDepth = 1000;

enum class Field {
  kUnknown,
  kCommandID,
  kCommandType,
  kInstanceID,
  kTokenID,
  kNodeID,
  kServiceName,
  kOperation,
  kInputVariables,
  kCreatedAt,
  kExpiresAt,
  kRetryCount,
  kMaxRetries,
};

enum class Kind { kText, kInteger, kTimestamp, kVariables, kSkip };

struct FieldInfo {
  std::string_view key;
  Field field;
  Kind kind;
};

constexpr FieldInfo kFields[] = {
    {"command_id", Field::kCommandID, Kind::kText},
    {"command_type", Field::kCommandType, Kind::kText},
    {"instance_id", Field::kInstanceID, Kind::kText},
    {"token_id", Field::kTokenID, Kind::kText},
    {"node_id", Field::kNodeID, Kind::kText},
    {"service_name", Field::kServiceName, Kind::kText},
    {"operation", Field::kOperation, Kind::kText},
    {"input_variables", Field::kInputVariables, Kind::kVariables},
    {"created_at", Field::kCreatedAt, Kind::kTimestamp},
    {"expires_at", Field::kExpiresAt, Kind::kTimestamp},
    {"retry_count", Field::kRetryCount, Kind::kInteger},
    {"max_retries", Field::kMaxRetries, Kind::kInteger},
};

constexpr FieldInfo kUnknownField = {"", Field::kUnknown, Kind::kSkip};

// Case-insensitive comparison of a document key with one of our (lower-case
// ASCII) field keys under Unicode simple case folding: besides ASCII letters
// only U+017F (long s) folds to 's' and U+212A (Kelvin sign) to 'k'.
bool EqualFoldKey(std::string_view doc, std::string_view field) {
  std::size_t i = 0;
  for (char want : field) {
    if (i >= doc.size()) return false;
    unsigned char c = static_cast<unsigned char>(doc[i]);
    if (c < 0x80) {
      char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      if (lower != want) return false;
      ++i;
      continue;
    }
    if (want == 's' && doc.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (want == 'k' && doc.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == doc.size();
}

const FieldInfo& MatchField(std::string_view key) {
  for (const auto& f : kFields) {
    if (f.key == key) return f;
  }
  for (const auto& f : kFields) {
    if (EqualFoldKey(key, f.key)) return f;
  }
  return kUnknownField;
}

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The code unit of a "\uXXXX" escape starting at p[0] == '\\', or -1.
int EscapeUnit(std::string_view s, std::size_t p) {
  if (p + 6 > s.size() || s[p] != '\\' || s[p + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = p + 2; k < p + 6; ++k) {
    int h = HexDigitValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Exponents with more significant digits than this are clamped before
// parsing: the parser refuses exponents beyond 32 bits, and no payload can
// hold enough mantissa digits for such an exponent to leave the value
// anything but infinite or zero.
constexpr std::size_t kMaxExponentDigits = 9;

// Prepares a payload for the parser without changing its length, so parser
// offsets stay true, and without changing what is valid JSON:
//   - every "\uXXXX" escape of a surrogate that is not part of a valid
//     high-low pair becomes "\ufffd" (the parser would reject the string;
//     senders expect the replacement character instead);
//   - a number's exponent of more than kMaxExponentDigits significant digits
//     becomes the largest one of that many digits, padded with leading zeros
//     (valid JSON the parser would otherwise refuse; a skipped field must not
//     fail the command, and the value's meaning, infinity or zero, is kept).
// Returns false when nothing needed rewriting.
bool NormalizePayload(std::string_view in, std::string& out) {
  bool changed = false;
  auto edit = [&] {
    if (!changed) {
      out.assign(in.data(), in.size());
      changed = true;
    }
  };
  bool inString = false;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (!inString) {
      if (c == '"') {
        inString = true;
      } else if ((c == 'e' || c == 'E') && i > 0 && IsDigit(in[i - 1])) {
        std::size_t j = i + 1;
        if (j < in.size() && (in[j] == '+' || in[j] == '-')) ++j;
        const std::size_t digits = j;
        while (j < in.size() && IsDigit(in[j])) ++j;
        std::size_t significant = digits;
        while (significant < j && in[significant] == '0') ++significant;
        if (j - significant > kMaxExponentDigits) {
          edit();
          std::memset(&out[digits], '0', j - digits - kMaxExponentDigits);
          std::memset(&out[j - kMaxExponentDigits], '9', kMaxExponentDigits);
        }
        i = j - 1;
      }
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    if (i + 1 >= in.size()) break;
    if (in[i + 1] != 'u') {
      ++i;  // skip the escaped character, which may itself be a backslash or a quote
      continue;
    }
    int unit = EscapeUnit(in, i);
    if (unit < 0) {
      ++i;
      continue;
    }
    bool lone = false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      int next = EscapeUnit(in, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 11;  // a valid pair: leave both escapes alone
        continue;
      }
      lone = true;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      lone = true;
    }
    if (lone) {
      edit();
      std::memcpy(&out[i + 2], "fffd", 4);
    }
    i += 5;
  }
  return changed;
}

// Parses an integer field's number text: digits with an optional minus sign,
// no fraction or exponent, within 64 signed bits.
bool ParseInteger(std::string_view text, int64_t& out) {
  if (text.find_first_of(".eE") != std::string_view::npos) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

// Parses a number of the input variables as a 64-bit float, correctly
// rounded. Magnitudes too large for a double are errors; too small ones
// become subnormals or zero.
bool ParseFloat(std::string_view text, double& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec == std::errc()) return p == text.data() + text.size();
  if (ec != std::errc::result_out_of_range) return false;
  // from_chars reports both overflow and underflow as out of range; strtod
  // (in the C locale, whatever the process's locale) tells them apart.
  static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  const std::string copy(text);
  double v = ::strtod_l(copy.c_str(), nullptr, cLocale);
  if (std::isinf(v)) return false;
  out = v;
  return true;
}

const char* KindName(boost::json::kind k) {
  switch (k) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

// The event handler behind DecodeWorkflowCommand.
class CommandReader {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  using error_code = boost::json::error_code;

  WorkflowCommand cmd;
  std::string failure;  // set when a value of the wrong kind was met

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    if (!building_.empty()) {
      building_.push_back(Frame{boost::json::object(), {}});
      ++depth_;
      return true;
    }
    if (depth_ == 1 && field_->kind == Kind::kVariables) {
      if (!cmd.InputVariables) cmd.InputVariables.emplace();
      building_.push_back(Frame{nullptr, {}});  // the variables map itself
      ++depth_;
      return true;
    }
    if (depth_ == 1 && field_->kind != Kind::kSkip) return WrongKind(boost::json::kind::object, ec);
    ++depth_;
    return true;
  }

  bool on_object_end(std::size_t, error_code&) {
    --depth_;
    if (!building_.empty()) EndContainer();
    return true;
  }

  bool on_array_begin(error_code& ec) {
    if (depth_ == 0) return WrongTop(boost::json::kind::array, ec);
    if (!building_.empty()) {
      building_.push_back(Frame{boost::json::array(), {}});
      ++depth_;
      return true;
    }
    if (depth_ == 1 && field_->kind != Kind::kSkip) return WrongKind(boost::json::kind::array, ec);
    ++depth_;
    return true;
  }

  bool on_array_end(std::size_t, error_code&) {
    --depth_;
    if (!building_.empty()) EndContainer();
    return true;
  }

  bool on_key_part(boost::json::string_view s, std::size_t, error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }

  bool on_key(boost::json::string_view s, std::size_t, error_code&) {
    buf_.append(s.data(), s.size());
    std::string key = json::ToValidUTF8(buf_);
    buf_.clear();
    if (!building_.empty()) {
      building_.back().key = std::move(key);
    } else if (depth_ == 1) {
      field_ = &MatchField(key);
    }
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }

  bool on_string(boost::json::string_view s, std::size_t, error_code& ec) {
    buf_.append(s.data(), s.size());
    std::string text = json::ToValidUTF8(buf_);
    buf_.clear();
    if (depth_ == 0) return WrongTop(boost::json::kind::string, ec);
    if (!building_.empty()) {
      Add(boost::json::value(boost::json::string(text)));
      return true;
    }
    if (depth_ != 1) return true;
    switch (field_->kind) {
      case Kind::kText:
        TextField() = std::move(text);
        return true;
      case Kind::kTimestamp: {
        auto ts = ParseRFC3339(text);
        if (!ts.ok()) {
          failure = "cannot decode \"" + std::string(field_->key) +
                    "\": expected an RFC 3339 timestamp: " + ts.error().Message();
          return Fail(ec);
        }
        (field_->field == Field::kCreatedAt ? cmd.CreatedAt : cmd.ExpiresAt) = *ts;
        return true;
      }
      case Kind::kSkip:
        return true;
      default:
        return WrongKind(boost::json::kind::string, ec);
    }
  }

  bool on_number_part(boost::json::string_view s, error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t, boost::json::string_view s, error_code& ec) { return Number(s, ec); }
  bool on_uint64(uint64_t, boost::json::string_view s, error_code& ec) { return Number(s, ec); }
  bool on_double(double, boost::json::string_view s, error_code& ec) { return Number(s, ec); }

  bool on_bool(bool b, error_code& ec) {
    if (depth_ == 0) return WrongTop(boost::json::kind::bool_, ec);
    if (!building_.empty()) {
      Add(boost::json::value(b));
      return true;
    }
    if (depth_ == 1 && field_->kind != Kind::kSkip) return WrongKind(boost::json::kind::bool_, ec);
    return true;
  }

  bool on_null(error_code&) {
    if (depth_ == 0) return true;  // the literal null: an empty command
    if (!building_.empty()) {
      Add(boost::json::value(nullptr));
      return true;
    }
    // null empties the field, whatever an earlier occurrence of the key set:
    // empty text, zero integer, zero timestamp, no variables map.
    if (depth_ == 1) ClearField();
    return true;
  }

  bool on_comment_part(boost::json::string_view, error_code&) { return true; }
  bool on_comment(boost::json::string_view, error_code&) { return true; }

 private:
  struct Frame {
    boost::json::value value;  // object or array under construction; null for the root map
    std::string key;           // pending key when value (or the root map) is an object
  };

  bool Fail(error_code& ec) {
    ec = boost::json::error::exception;  // stops the parser; `failure` holds the reason
    return false;
  }

  bool WrongTop(boost::json::kind k, error_code& ec) {
    failure = std::string("cannot decode command: expected a JSON object, got ") + KindName(k);
    return Fail(ec);
  }

  bool WrongKind(boost::json::kind k, error_code& ec) {
    const char* want = "";
    switch (field_->kind) {
      case Kind::kText:
        want = "a string";
        break;
      case Kind::kInteger:
        want = "an integer";
        break;
      case Kind::kTimestamp:
        want = "an RFC 3339 timestamp string";
        break;
      case Kind::kVariables:
        want = "an object";
        break;
      case Kind::kSkip:
        break;
    }
    failure = "cannot decode \"" + std::string(field_->key) + "\": expected " + want + ", got " +
              KindName(k);
    return Fail(ec);
  }

  void ClearField() {
    switch (field_->kind) {
      case Kind::kText:
        TextField().clear();
        break;
      case Kind::kInteger:
        (field_->field == Field::kRetryCount ? cmd.RetryCount : cmd.MaxRetries) = 0;
        break;
      case Kind::kTimestamp:
        (field_->field == Field::kCreatedAt ? cmd.CreatedAt : cmd.ExpiresAt) = Timestamp{};
        break;
      case Kind::kVariables:
        cmd.InputVariables.reset();
        break;
      case Kind::kSkip:
        break;
    }
  }

  std::string& TextField() {
    switch (field_->field) {
      case Field::kCommandID:
        return cmd.CommandID;
      case Field::kCommandType:
        return cmd.CommandType;
      case Field::kInstanceID:
        return cmd.InstanceID;
      case Field::kTokenID:
        return cmd.TokenID;
      case Field::kNodeID:
        return cmd.NodeID;
      case Field::kServiceName:
        return cmd.ServiceName;
      default:
        return cmd.Operation;
    }
  }

  bool Number(boost::json::string_view last, error_code& ec) {
    buf_.append(last.data(), last.size());
    std::string text = std::move(buf_);
    buf_.clear();
    if (depth_ == 0) return WrongTop(boost::json::kind::double_, ec);
    if (!building_.empty()) {
      double d = 0;
      if (!ParseFloat(text, d)) {
        failure = "cannot decode number " + Excerpt(text) + " in \"input_variables\": out of range";
        return Fail(ec);
      }
      Add(boost::json::value(d));
      return true;
    }
    if (depth_ != 1) return true;
    if (field_->kind == Kind::kSkip) return true;
    if (field_->kind != Kind::kInteger) return WrongKind(boost::json::kind::double_, ec);
    int64_t v = 0;
    if (!ParseInteger(text, v)) {
      failure = "cannot decode \"" + std::string(field_->key) +
                "\": expected a 64-bit integer without fraction or exponent, got " + Excerpt(text);
      return Fail(ec);
    }
    (field_->field == Field::kRetryCount ? cmd.RetryCount : cmd.MaxRetries) = v;
    return true;
  }

  // Number texts may be arbitrarily long; error texts show at most 32 bytes.
  static std::string Excerpt(const std::string& text) {
    if (text.size() <= 32) return text;
    return text.substr(0, 32) + "...";
  }

  void Add(boost::json::value v) {
    Frame& top = building_.back();
    if (building_.size() == 1) {
      cmd.InputVariables->insert_or_assign(top.key, std::move(v));
    } else if (top.value.is_object()) {
      top.value.get_object().insert_or_assign(top.key, std::move(v));
    } else {
      top.value.get_array().push_back(std::move(v));
    }
  }

  void EndContainer() {
    Frame done = std::move(building_.back());
    building_.pop_back();
    if (!building_.empty()) Add(std::move(done.value));
  }

  std::size_t depth_ = 0;  // open containers around the current event
  const FieldInfo* field_ = &kUnknownField;
  std::vector<Frame> building_;  // open containers inside "input_variables"
  std::string buf_;              // pieces of the current key, string or number
};

}  // namespace

Result<WorkflowCommand> DecodeWorkflowCommand(std::string_view payload) {
  std::string rewritten;
  std::string_view text = payload;
  if (NormalizePayload(payload, rewritten)) text = rewritten;

  std::size_t start = 0;
  while (start < text.size() && IsJSONSpace(text[start])) ++start;
  if (start == text.size()) return MakeError("invalid JSON: unexpected end of input");

  boost::json::parse_options opts;
  opts.max_depth = kMaxDepth;
  opts.allow_invalid_utf8 = true;  // invalid bytes become U+FFFD in the reader
  boost::json::basic_parser<CommandReader> parser(opts);

  boost::json::error_code ec;
  std::size_t n = 0;
  try {
    n = parser.write_some(false, text.data(), text.size(), ec);
  } catch (const std::exception& e) {
    return MakeError(std::string("invalid JSON: ") + e.what());
  }
  CommandReader& reader = parser.handler();
  if (!reader.failure.empty()) return MakeError(reader.failure);
  if (ec) {
    if (ec == boost::json::error::too_deep) {
      return MakeError("invalid JSON: nesting deeper than " + std::to_string(kMaxDepth) +
                       " levels");
    }
    if (ec == boost::json::error::incomplete) {
      return MakeError("invalid JSON: unexpected end of input");
    }
    // The parser stops at the offending character.
    std::size_t at = n;
    return MakeError("invalid JSON at offset " + std::to_string(at) + ": " + ec.message());
  }
  for (std::size_t i = n; i < text.size(); ++i) {
    if (!IsJSONSpace(text[i])) {
      return MakeError("invalid JSON at offset " + std::to_string(i) +
                       ": unexpected data after the top-level value");
    }
  }
  return std::move(reader.cmd);
}

std::string EncodeServiceResponse(const ServiceResponse& resp) {
  std::string out;
  out.reserve(256);
  json::ObjectWriter w(out);
  w.String("command_id", resp.CommandID)
      .String("instance_id", resp.InstanceID)
      .String("token_id", resp.TokenID)
      .String("node_id", resp.NodeID)
      .String("status", resp.Status);
  if (resp.OutputVariables && !resp.OutputVariables->empty()) {
    w.Value("output_variables", json::Value(*resp.OutputVariables));
  }
  if (!resp.ErrorMessage.empty()) w.String("error_message", resp.ErrorMessage);
  if (!resp.ErrorCode.empty()) w.String("error_code", resp.ErrorCode);
  w.String("processed_at", FormatRFC3339Nano(resp.ProcessedAt));
  w.Close();
  return out;
}

std::string ResponseSubject(std::string_view instanceID) {
  std::string s = "wf.resp.";
  s.append(instanceID);
  return s;
}

}  // namespace brannow

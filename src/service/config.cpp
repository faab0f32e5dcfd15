#include "service/config.h"

#include <fcntl.h>
#include <libfyaml.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/quote.h"

namespace brannow::config {

bool operator==(const Config& a, const Config& b) {
  return a.Server.Host == b.Server.Host && a.Server.Port == b.Server.Port &&
         a.NATS.URL == b.NATS.URL &&
         a.NATS.Subscriber.SubjectPrefix == b.NATS.Subscriber.SubjectPrefix &&
         a.NATS.Subscriber.QueueGroup == b.NATS.Subscriber.QueueGroup &&
         a.NATS.Creds == b.NATS.Creds && a.NATS.NKey == b.NATS.NKey && a.NATS.Cert == b.NATS.Cert &&
         a.NATS.Key == b.NATS.Key && a.NATS.CA == b.NATS.CA &&
         a.Registry.EngineURL == b.Registry.EngineURL &&
         a.Registry.HeartbeatInterval == b.Registry.HeartbeatInterval &&
         a.Service.Name == b.Service.Name && a.Service.Type == b.Service.Type &&
         a.Service.Endpoint == b.Service.Endpoint && a.Service.Metadata == b.Service.Metadata;
}

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::string FileError::Message() const {
  return path_ + ":" + std::to_string(line_) + ": " + message_;
}

namespace {

// ---------------------------------------------------------------------------
// A small YAML tree built from libfyaml's events, keeping each node's line so
// that errors can point into the file.

struct Node;
using NodePtr = std::shared_ptr<const Node>;

struct Node {
  enum class Kind { Scalar, Sequence, Mapping };
  Kind kind = Kind::Scalar;
  int line = 1;                // 1-based
  std::string text;            // scalar content after unescaping
  bool plain = true;           // scalar written without quotes or block style
  std::string tag;             // resolved tag, e.g. "tag:yaml.org,2002:str"; empty when none
  std::vector<NodePtr> items;  // sequence
  std::vector<std::pair<NodePtr, NodePtr>> entries;  // mapping, in file order
};

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";


// The first line holding a byte that is not part of valid UTF-8, or 0. The
// parser does not reliably reject such bytes in every position.
int FirstInvalidUTF8Line(std::string_view s) {
  int line = 1;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\n') {
      ++line;
      ++i;
      continue;
    }
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return line;
    }
    if (i + len > n) return line;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return line;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10ffff))) {
      return line;
    }
    i += len;
  }
  return 0;
}

struct DiagDeleter {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};
struct ParserDeleter {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};

class EventStream {
 public:
  EventStream(fy_parser* p, fy_event* e) : p_(p), e_(e) {}
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  ~EventStream() {
    if (e_ != nullptr) fy_parser_event_free(p_, e_);
  }
  fy_event* get() const { return e_; }

 private:
  fy_parser* p_;
  fy_event* e_;
};

std::string TokenText(fy_token* t) {
  if (t == nullptr) return {};
  size_t len = 0;
  const char* s = fy_token_get_text(t, &len);
  return s == nullptr ? std::string() : std::string(s, len);
}

// Reads one YAML stream into a tree. Holds the anchors seen so far.
class TreeBuilder {
 public:
  explicit TreeBuilder(std::string source) : source_(std::move(source)) {}

  // The root of the single document (null for an empty stream or one with
  // only comments), or an error.
  Result<NodePtr> Build(std::string_view text) {
    if (int bad = FirstInvalidUTF8Line(text); bad != 0) {
      return Fail(bad, "invalid UTF-8 text");
    }
    fy_diag_cfg dcfg;
    fy_diag_cfg_default(&dcfg);
    dcfg.fp = nullptr;
    dcfg.output_fn = [](fy_diag*, void*, const char*, size_t) {};
    dcfg.colorize = false;
    std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&dcfg));
    if (!diag) return MakeError("yaml: cannot create the diagnostics object");
    fy_diag_set_collect_errors(diag.get(), true);

    fy_parse_cfg pcfg{};
    pcfg.flags =
        static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 | FYPCF_JSON_NONE);
    pcfg.diag = diag.get();
    std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&pcfg));
    if (!parser) return MakeError("yaml: cannot create the parser");
    if (fy_parser_set_string(parser.get(), text.data(), text.size()) != 0) {
      return MakeError("yaml: cannot set the parser input");
    }
    parser_ = parser.get();
    diag_ = diag.get();

    NodePtr root;
    int documents = 0;
    for (;;) {
      auto ev = Next();
      if (!ev) return ev.error();
      fy_event* e = (*ev)->get();
      if (e == nullptr) break;  // end of input
      if (e->type == FYET_DOCUMENT_START) {
        ++documents;
        if (documents > 1) {
          return Fail(EventLine(e), "the file holds more than one YAML document");
        }
        auto node = ParseNode();
        if (!node) return node.error();
        root = *node;
        auto end = Next();
        if (!end) return end.error();
        if ((*end)->get() == nullptr || (*end)->get()->type != FYET_DOCUMENT_END) {
          return Fail(last_line_, "unexpected content after the document");
        }
      }
    }
    return root;
  }

 private:
  Error Fail(int line, std::string message) const {
    return NewError<FileError>(source_, line, std::move(message));
  }

  int EventLine(fy_event* e) {
    const fy_mark* m = fy_event_start_mark(e);
    if (m != nullptr && m->line >= 0) last_line_ = m->line + 1;
    return last_line_;
  }

  // The next event, or a null event at the end of the stream; a syntax error
  // becomes an error naming the parser's line.
  Result<std::unique_ptr<EventStream>> Next() {
    for (;;) {
      fy_event* e = fy_parser_parse(parser_);
      if (e == nullptr) {
        if (fy_parser_get_stream_error(parser_) || fy_diag_got_error(diag_)) return SyntaxError();
        return std::make_unique<EventStream>(parser_, nullptr);
      }
      auto holder = std::make_unique<EventStream>(parser_, e);
      if (e->type == FYET_STREAM_START) continue;
      if (e->type == FYET_STREAM_END) return std::make_unique<EventStream>(parser_, nullptr);
      EventLine(e);
      return holder;
    }
  }

  Error SyntaxError() {
    void* it = nullptr;
    fy_diag_error* de = fy_diag_errors_iterate(diag_, &it);
    if (de != nullptr && de->msg != nullptr) {
      return Fail(de->line > 0 ? de->line : last_line_, std::string("syntax error: ") + de->msg);
    }
    return Fail(last_line_, "syntax error");
  }

  Result<NodePtr> ParseNode() {
    auto ev = Next();
    if (!ev) return ev.error();
    fy_event* e = (*ev)->get();
    if (e == nullptr) return Fail(last_line_, "unexpected end of the file");
    return ParseNodeFrom(e);
  }

  void SetTag(Node& n, fy_token* tag) {
    if (tag != nullptr) n.tag = TokenText(tag);
  }

  Result<NodePtr> ParseNodeFrom(fy_event* e) {
    const int line = EventLine(e);
    if (++depth_ > kMaxDepth) return Fail(line, "the document nests too deeply");
    struct DepthGuard {
      int& d;
      ~DepthGuard() { --d; }
    } guard{depth_};

    switch (e->type) {
      case FYET_ALIAS: {
        std::string name = TokenText(e->alias.anchor);
        auto it = anchors_.find(name);
        if (it == anchors_.end())
          return Fail(line, "unknown anchor " + Quote(name) + " referenced");
        return it->second;
      }
      case FYET_SCALAR: {
        auto n = std::make_shared<Node>();
        n->kind = Node::Kind::Scalar;
        n->line = line;
        n->text = TokenText(e->scalar.value);
        n->plain = fy_token_scalar_style(e->scalar.value) == FYSS_PLAIN;
        SetTag(*n, e->scalar.tag);
        Anchor(e->scalar.anchor, n);
        return NodePtr(n);
      }
      case FYET_SEQUENCE_START: {
        auto n = std::make_shared<Node>();
        n->kind = Node::Kind::Sequence;
        n->line = line;
        SetTag(*n, e->sequence_start.tag);
        fy_token* anchor = e->sequence_start.anchor;
        std::string anchor_name = TokenText(anchor);
        for (;;) {
          auto next = Next();
          if (!next) return next.error();
          fy_event* ne = (*next)->get();
          if (ne == nullptr) return Fail(last_line_, "unexpected end of the file");
          if (ne->type == FYET_SEQUENCE_END) break;
          auto item = ParseNodeFrom(ne);
          if (!item) return item.error();
          n->items.push_back(*item);
        }
        if (anchor != nullptr) anchors_[anchor_name] = n;
        return NodePtr(n);
      }
      case FYET_MAPPING_START: {
        auto n = std::make_shared<Node>();
        n->kind = Node::Kind::Mapping;
        n->line = line;
        SetTag(*n, e->mapping_start.tag);
        fy_token* anchor = e->mapping_start.anchor;
        std::string anchor_name = TokenText(anchor);
        std::unordered_map<std::string, int> seen;  // scalar key -> line
        for (;;) {
          auto next = Next();
          if (!next) return next.error();
          fy_event* ke = (*next)->get();
          if (ke == nullptr) return Fail(last_line_, "unexpected end of the file");
          if (ke->type == FYET_MAPPING_END) break;
          auto key = ParseNodeFrom(ke);
          if (!key) return key.error();
          (*next).reset();
          auto value = ParseNode();
          if (!value) return value.error();
          const Node& k = **key;
          if (k.kind == Node::Kind::Scalar) {
            auto [it, inserted] = seen.emplace(k.text, k.line);
            if (!inserted) {
              return Fail(k.line, "mapping key " + Quote(k.text) + " already defined at line " +
                                      std::to_string(it->second));
            }
          }
          n->entries.emplace_back(*key, *value);
        }
        if (anchor != nullptr) anchors_[anchor_name] = n;
        return NodePtr(n);
      }
      default:
        return Fail(line, "unexpected YAML event");
    }
  }

  void Anchor(fy_token* anchor, const NodePtr& n) {
    if (anchor != nullptr) anchors_[TokenText(anchor)] = n;
  }

  static constexpr int kMaxDepth = 200;

  std::string source_;
  fy_parser* parser_ = nullptr;
  fy_diag* diag_ = nullptr;
  int last_line_ = 1;
  int depth_ = 0;
  std::unordered_map<std::string, NodePtr> anchors_;
};

// ---------------------------------------------------------------------------
// Scalar resolution, after the YAML 1.2 core schema.

enum class ScalarKind { Null, Bool, Int, Float, String };

bool IsDecimalInt(std::string_view s) {
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

bool IsPrefixedInt(std::string_view s, std::string_view prefix, int base) {
  if (s.size() <= prefix.size() || s.substr(0, prefix.size()) != prefix) return false;
  for (char c : s.substr(prefix.size())) {
    int d = -1;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    if (d < 0 || d >= base) return false;
  }
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

bool IsSpecialFloat(std::string_view s) {
  static const std::set<std::string_view> kSpecial = {".inf",  ".Inf",  ".INF",  "+.inf",
                                                      "+.Inf", "+.INF", "-.inf", "-.Inf",
                                                      "-.INF", ".nan",  ".NaN",  ".NAN"};
  return kSpecial.count(s) != 0;
}

bool IsNullText(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

bool IsBoolText(std::string_view s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}

ScalarKind Resolve(const Node& n) {
  if (!n.tag.empty()) {
    if (n.tag == std::string(kTagPrefix) + "str") return ScalarKind::String;
    if (n.tag == std::string(kTagPrefix) + "null") return ScalarKind::Null;
    if (n.tag == std::string(kTagPrefix) + "bool") return ScalarKind::Bool;
    if (n.tag == std::string(kTagPrefix) + "int") return ScalarKind::Int;
    if (n.tag == std::string(kTagPrefix) + "float") return ScalarKind::Float;
    // Other tags: fall back to the plain rules below.
  }
  if (!n.plain) return ScalarKind::String;
  if (IsNullText(n.text)) return ScalarKind::Null;
  if (IsBoolText(n.text)) return ScalarKind::Bool;
  if (IsDecimalInt(n.text) || IsPrefixedInt(n.text, "0x", 16) || IsPrefixedInt(n.text, "0o", 8)) {
    return ScalarKind::Int;
  }
  if (IsFloat(n.text) || IsSpecialFloat(n.text)) return ScalarKind::Float;
  return ScalarKind::String;
}

bool IsNull(const NodePtr& n) {
  return n == nullptr || (n->kind == Node::Kind::Scalar && Resolve(*n) == ScalarKind::Null);
}

std::string KindName(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Sequence:
      return "a list";
    case Node::Kind::Mapping:
      return "a mapping";
    case Node::Kind::Scalar:
      break;
  }
  switch (Resolve(n)) {
    case ScalarKind::Null:
      return "null";
    case ScalarKind::Bool:
      return "the boolean " + n.text;
    case ScalarKind::Int:
      return "the number " + n.text;
    case ScalarKind::Float:
      return "the number " + n.text;
    case ScalarKind::String:
      return "the text " + Quote(n.text);
  }
  return "a value";
}

// An integer from a number scalar: integers exactly, other numbers cut to
// their whole part. nullopt when the value has no 64-bit integer form.
std::optional<int64_t> NumberToInt(const Node& n) {
  std::string_view s = n.text;
  if (IsDecimalInt(s)) {
    std::string_view digits = s;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec == std::errc() && p == digits.data() + digits.size()) return v;
    // Too large for an integer: handled as a float below, which is out of range.
  }
  for (auto [prefix, base] : {std::pair<std::string_view, int>{"0x", 16}, {"0o", 8}}) {
    if (IsPrefixedInt(s, prefix, base)) {
      uint64_t v = 0;
      auto body = s.substr(prefix.size());
      auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v, base);
      if (ec != std::errc() || p != body.data() + body.size() ||
          v > static_cast<uint64_t>(INT64_MAX)) {
        return std::nullopt;
      }
      return static_cast<int64_t>(v);
    }
  }
  if (IsFloat(s) || IsDecimalInt(s)) {
    std::string str(s);
    errno = 0;
    char* end = nullptr;
    double d = std::strtod(str.c_str(), &end);
    if (end != str.c_str() + str.size() || !std::isfinite(d)) return std::nullopt;
    d = std::trunc(d);
    // 2^63 is exactly representable; every double below it converts safely.
    if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Decoding the tree onto the record.

class Decoder {
 public:
  explicit Decoder(std::string source) : source_(std::move(source)) {}

  Error Root(Config& cfg, const NodePtr& root) {
    if (IsNull(root)) return {};
    if (root->kind != Node::Kind::Mapping) {
      return Fail(*root, "the top level must be a mapping, not " + KindName(*root));
    }
    return Entries(*root, [&](const std::string& key, const NodePtr& v) -> Error {
      if (key == "server")
        return Section(v, "server", [&](auto& k, auto& n) { return Server(cfg.Server, k, n); });
      if (key == "nats")
        return Section(v, "nats", [&](auto& k, auto& n) { return NATS(cfg.NATS, k, n); });
      if (key == "registry") {
        return Section(v, "registry",
                       [&](auto& k, auto& n) { return Registry(cfg.Registry, k, n); });
      }
      if (key == "service") {
        return Section(v, "service", [&](auto& k, auto& n) { return Service(cfg.Service, k, n); });
      }
      return {};
    });
  }

 private:
  using EntryFn = std::function<Error(const std::string& key, const NodePtr& value)>;

  Error Fail(const Node& n, std::string message) const {
    return NewError<FileError>(source_, n.line, std::move(message));
  }

  // Calls fn for each effective entry of a mapping whose key is a scalar:
  // the mapping's own entries, then entries brought in by merge keys ("<<")
  // that the mapping does not set itself.
  Error Entries(const Node& m, const EntryFn& fn, int merge_depth = 0) {
    std::set<std::string> own;
    for (const auto& [k, v] : m.entries) {
      if (k->kind == Node::Kind::Scalar && !IsMergeKey(*k)) own.insert(k->text);
    }
    for (const auto& [k, v] : m.entries) {
      if (k->kind != Node::Kind::Scalar || IsMergeKey(*k)) continue;
      if (Error err = fn(k->text, v)) return err;
    }
    std::set<std::string> merged;
    for (const auto& [k, v] : m.entries) {
      if (k->kind != Node::Kind::Scalar || !IsMergeKey(*k)) continue;
      if (merge_depth > 16) return Fail(*k, "merge keys nest too deeply");
      std::vector<NodePtr> sources;
      if (v->kind == Node::Kind::Mapping) {
        sources.push_back(v);
      } else if (v->kind == Node::Kind::Sequence) {
        sources = v->items;
      } else {
        return Fail(*v, "a merge key needs a mapping or a list of mappings, not " + KindName(*v));
      }
      for (const auto& src : sources) {
        if (src->kind != Node::Kind::Mapping) {
          return Fail(*src,
                      "a merge key needs a mapping or a list of mappings, not " + KindName(*src));
        }
        Error err = Entries(
            *src,
            [&](const std::string& key, const NodePtr& value) -> Error {
              if (own.count(key) != 0 || !merged.insert(key).second) return {};
              return fn(key, value);
            },
            merge_depth + 1);
        if (err) return err;
      }
    }
    return {};
  }

  static bool IsMergeKey(const Node& k) { return k.plain && k.tag.empty() && k.text == "<<"; }

  Error Section(const NodePtr& v, std::string_view name, const EntryFn& fn) {
    const std::string qualified = Qualified(name);
    if (IsNull(v)) return {};
    if (v->kind != Node::Kind::Mapping) {
      return Fail(*v, Quote(qualified) + " must be a mapping, not " + KindName(*v));
    }
    std::string saved = std::exchange(path_, qualified);
    Error err = Entries(*v, fn);
    path_ = std::move(saved);
    return err;
  }

  // The dotted name of a key in the current section, for messages.
  std::string Qualified(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }

  Error Text(std::string& field, const NodePtr& v, std::string_view key) {
    if (IsNull(v)) return {};
    if (v->kind != Node::Kind::Scalar) {
      return Fail(*v, Quote(Qualified(key)) + " must be a text, not " + KindName(*v));
    }
    field = v->text;
    return {};
  }

  Error Int(int64_t& field, const NodePtr& v, std::string_view key) {
    if (IsNull(v)) return {};
    if (v->kind == Node::Kind::Scalar) {
      ScalarKind kind = Resolve(*v);
      if (kind == ScalarKind::Int || kind == ScalarKind::Float) {
        if (auto n = NumberToInt(*v)) {
          field = *n;
          return {};
        }
        return Fail(*v,
                    Quote(Qualified(key)) + ": " + KindName(*v) + " does not fit a 64-bit integer");
      }
    }
    return Fail(*v, Quote(Qualified(key)) + " must be a number, not " + KindName(*v));
  }

  Error Dur(Duration& field, const NodePtr& v, std::string_view key) {
    if (IsNull(v)) return {};
    if (v->kind != Node::Kind::Scalar || Resolve(*v) != ScalarKind::String) {
      return Fail(
          *v, Quote(Qualified(key)) + " must be a duration text such as 30s, not " + KindName(*v));
    }
    auto d = ParseDuration(v->text);
    if (!d) return Fail(*v, Quote(Qualified(key)) + ": " + d.error().Message());
    field = *d;
    return {};
  }

  Error Server(ServerConfig& c, const std::string& key, const NodePtr& v) {
    if (key == "host") return Text(c.Host, v, key);
    if (key == "port") return Int(c.Port, v, key);
    return {};
  }

  Error NATS(NATSConfig& c, const std::string& key, const NodePtr& v) {
    if (key == "url") return Text(c.URL, v, key);
    if (key == "creds") return Text(c.Creds, v, key);
    if (key == "nkey") return Text(c.NKey, v, key);
    if (key == "cert") return Text(c.Cert, v, key);
    if (key == "key") return Text(c.Key, v, key);
    if (key == "ca") return Text(c.CA, v, key);
    if (key == "subscriber") {
      return Section(v, "subscriber", [&](const std::string& k, const NodePtr& n) -> Error {
        if (k == "subject_prefix") return Text(c.Subscriber.SubjectPrefix, n, k);
        if (k == "queue_group") return Text(c.Subscriber.QueueGroup, n, k);
        return {};
      });
    }
    return {};
  }

  Error Registry(RegistryConfig& c, const std::string& key, const NodePtr& v) {
    if (key == "engine_url") return Text(c.EngineURL, v, key);
    if (key == "heartbeat_interval") return Dur(c.HeartbeatInterval, v, key);
    return {};
  }

  Error Service(ServiceConfig& c, const std::string& key, const NodePtr& v) {
    if (key == "name") return Text(c.Name, v, key);
    if (key == "type") return Text(c.Type, v, key);
    if (key == "endpoint") return Text(c.Endpoint, v, key);
    if (key == "metadata") return MetadataEntries(c.Metadata, v);
    return {};
  }

  // null removes the map; a mapping is merged into it.
  Error MetadataEntries(MetadataMap& md, const NodePtr& v) {
    if (IsNull(v)) {
      md.reset();
      return {};
    }
    if (v->kind != Node::Kind::Mapping) {
      return Fail(*v, Quote(Qualified("metadata")) + " must be a mapping, not " + KindName(*v));
    }
    if (!md) md.emplace();
    for (const auto& [k, val] : v->entries) {
      if (k->kind != Node::Kind::Scalar) {
        return Fail(*k, Quote(Qualified("metadata")) + " keys must be texts, not " + KindName(*k));
      }
    }
    return Entries(*v, [&](const std::string& key, const NodePtr& val) -> Error {
      if (IsNull(val)) {
        md->try_emplace(key);  // a new key gets the empty text; an existing one stays
        return {};
      }
      if (val->kind != Node::Kind::Scalar) {
        return Fail(*val, Quote(Qualified("metadata")) + " value of " + Quote(key) +
                              " must be a text, not " + KindName(*val));
      }
      (*md)[key] = val->text;
      return {};
    });
  }

  std::string source_;
  std::string path_;  // dotted name of the section being decoded
};

}  // namespace

Error ParseYAML(Config& cfg, std::string_view text, std::string_view source) {
  TreeBuilder builder{std::string(source)};
  auto root = builder.Build(text);
  if (!root) return root.error();
  Decoder decoder{std::string(source)};
  return decoder.Root(cfg, *root);
}

Error ParseYAMLFile(Config& cfg, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || !S_ISREG(st.st_mode)) return {};
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};  // unreadable: skipped like a missing file
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return ParseYAML(cfg, text, path);
}

std::optional<int64_t> ParseEnvInt(std::string_view text) {
  if (!IsDecimalInt(text)) return std::nullopt;
  if (text[0] == '+') text.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

void ApplyEnvOverrides(Config& cfg, const EnvLookup& env) {
  auto text = [&](const char* name, std::string& field) {
    if (auto v = env(name)) field = *v;
  };
  text("SERVER_HOST", cfg.Server.Host);
  if (auto v = env("SERVER_PORT")) {
    if (auto n = ParseEnvInt(*v)) cfg.Server.Port = *n;
  }
  text("NATS_URL", cfg.NATS.URL);
  text("NATS_SUBJECT_PREFIX", cfg.NATS.Subscriber.SubjectPrefix);
  text("NATS_QUEUE_GROUP", cfg.NATS.Subscriber.QueueGroup);
  text("NATS_CREDS", cfg.NATS.Creds);
  text("NATS_NKEY", cfg.NATS.NKey);
  text("NATS_CERT", cfg.NATS.Cert);
  text("NATS_KEY", cfg.NATS.Key);
  text("NATS_CA", cfg.NATS.CA);
  text("ENGINE_URL", cfg.Registry.EngineURL);
  if (auto v = env("HEARTBEAT_INTERVAL")) {
    if (auto d = ParseDuration(*v)) cfg.Registry.HeartbeatInterval = *d;
  }
  text("SERVICE_NAME", cfg.Service.Name);
  text("SERVICE_TYPE", cfg.Service.Type);
  text("SERVICE_ENDPOINT", cfg.Service.Endpoint);
}

Result<Config> Load(const EnvLookup& env) {
  Config cfg;
  ApplyEnvOverrides(cfg, env);
  std::string path(kDefaultConfigPath);
  if (auto p = env("CONFIG_PATH"); p && !p->empty()) path = *p;
  if (Error err = ParseYAMLFile(cfg, path)) return err;
  ApplyEnvOverrides(cfg, env);
  return cfg;
}

}  // namespace brannow::config

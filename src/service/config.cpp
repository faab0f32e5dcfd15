/*
 * Builds the service's Config from built-in defaults, environment variables and a YAML file, and
 * checks the result. Load drives it: strict environment values are checked first, then the file is
 * read and parsed into a tree, which a Decoder writes onto the Config field by field. The
 * environment is applied again after the file so that it wins, and only then are ranges checked.
 * Keys that the decoder ignores or finds empty do not fail the load; they go into an optional
 * LoadReport. Errors in the file carry its path and line. The Config is changed in place, so after
 * an error it may be partly filled and Load does not return it.
 */
#include "service/config.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/quote.h"
#include "yaml/scalar.h"
#include "yaml/tree.h"

namespace brannow::service {

// The comparison is written out field by field, so a field added to Config must be added here too,
// or two configs that differ only in it compare equal. AckWait is an optional: unset equals only
// unset, not a set value that happens to match a default.
bool operator==(const Config& a, const Config& b) {
  return a.Server.Host == b.Server.Host && a.Server.Port == b.Server.Port &&
         a.NATS.URL == b.NATS.URL &&
         a.NATS.Subscriber.SubjectPrefix == b.NATS.Subscriber.SubjectPrefix &&
         a.NATS.Subscriber.QueueGroup == b.NATS.Subscriber.QueueGroup &&
         a.NATS.Subscriber.ConsumerMode == b.NATS.Subscriber.ConsumerMode &&
         a.NATS.Subscriber.AckWait == b.NATS.Subscriber.AckWait && a.NATS.Creds == b.NATS.Creds &&
         a.NATS.NKey == b.NATS.NKey && a.NATS.Cert == b.NATS.Cert && a.NATS.Key == b.NATS.Key &&
         a.NATS.CA == b.NATS.CA && a.NATS.InboxPrefix == b.NATS.InboxPrefix &&
         a.Registry.EngineURL == b.Registry.EngineURL &&
         a.Registry.HeartbeatInterval == b.Registry.HeartbeatInterval &&
         a.Service.Name == b.Service.Name && a.Service.Type == b.Service.Type &&
         a.Service.Endpoint == b.Service.Endpoint && a.Service.Metadata == b.Service.Metadata &&
         a.Kubernetes.AllowedNamespaces == b.Kubernetes.AllowedNamespaces &&
         a.Tracing.CommandSpans == b.Tracing.CommandSpans && a.Log.Level == b.Log.Level &&
         a.NATS.Subscriber.MaxInFlight == b.NATS.Subscriber.MaxInFlight &&
         a.NATS.Subscriber.CommandTimeout == b.NATS.Subscriber.CommandTimeout &&
         a.NATS.ReconnectWait == b.NATS.ReconnectWait &&
         a.NATS.MaxReconnects == b.NATS.MaxReconnects && a.NATS.PingInterval == b.NATS.PingInterval;
}

// The lookup keeps an unset variable (nullopt) apart from one set to the empty text, a difference
// ApplyEnvOverrides relies on. The environment is read at the time of each call, not captured
// here.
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

using yaml::IsDecimalInt;
using yaml::IsFloat;
using yaml::IsPrefixedInt;
using yaml::kTagPrefix;
using yaml::Node;
using yaml::NodePtr;
using yaml::ScalarKind;

// ---------------------------------------------------------------------------
// Scalar resolution, after the YAML 1.2 core schema; an explicit tag decides
// first.

ScalarKind Resolve(const Node& n) {
  // The tag settles the kind without a look at the text, and it beats quoting: !!int "5" is an
  // integer and !!str 5 a text. A scalar tagged !!bool can therefore hold text that is no boolean,
  // so the callers still have to parse what they get.
  if (!n.tag.empty()) {
    if (n.tag == std::string(kTagPrefix) + "str") return ScalarKind::kString;
    if (n.tag == std::string(kTagPrefix) + "null") return ScalarKind::kNull;
    if (n.tag == std::string(kTagPrefix) + "bool") return ScalarKind::kBool;
    if (n.tag == std::string(kTagPrefix) + "int") return ScalarKind::kInt;
    if (n.tag == std::string(kTagPrefix) + "float") return ScalarKind::kFloat;
    // Other tags: fall back to the plain rules below.
  }
  // A scalar that was not written plain is text whatever it looks like, so "8080" in quotes is not
  // a number and "null" in quotes is not null.
  if (!n.plain) return ScalarKind::kString;
  return yaml::ResolveCore(n.text);
}

// Covers both a missing node and a scalar that resolves to null. Code that passes this test may
// dereference the node. A quoted empty text is not null.
bool IsNull(const NodePtr& n) {
  return n == nullptr || (n->kind == Node::Kind::kScalar && Resolve(*n) == ScalarKind::kNull);
}

// Words for error messages. The resolved kind is named as well as the text, so a user can tell the
// number 30 from the text "30" when a setting refuses one of them.
std::string KindName(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kSequence:
      return "a list";
    case Node::Kind::kMapping:
      return "a mapping";
    case Node::Kind::kScalar:
      break;
  }
  switch (Resolve(n)) {
    case ScalarKind::kNull:
      return "null";
    case ScalarKind::kBool:
      return "the boolean " + n.text;
    case ScalarKind::kInt:
      return "the number " + n.text;
    case ScalarKind::kFloat:
      return "the number " + n.text;
    case ScalarKind::kString:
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
    // std::from_chars takes a leading minus but not a leading plus, so the plus is cut off first.
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec == std::errc() && p == digits.data() + digits.size()) return v;
    // Too large for an integer: handled as a float below, which is out of range.
  }
  // The prefix is cut off because std::from_chars does not accept it: "0x1F" is read as 1F in base
  // 16 and gives 31, "0o17" gives 15. Parsing into an unsigned value lets results above INT64_MAX
  // be seen and refused instead of turning negative in the cast.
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
    // The whole text must be consumed, so a number strtod reads only in part is refused rather
    // than shortened. Infinity and NaN have no whole part.
    if (end != str.c_str() + str.size() || !std::isfinite(d)) return std::nullopt;
    // Cuts toward zero: 1.9 becomes 1, -1.9 becomes -1, and 1e3 stays 1000.
    d = std::trunc(d);
    // 2^63 is exactly representable; every double below it converts safely.
    if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Decoding the tree onto the record.

// The 1-based line on which the text so far ends.
int LineCount(std::string_view text) {
  return 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Walks one parsed file and writes its values straight into the Config. The three pieces of
// running state (known_, path_ and entry_budget_) belong to that one walk, so a Decoder is made
// anew for each file. Fields written before an error keep their new values.
class Decoder {
 public:
  Decoder(std::string source, LoadReport* report) : source_(std::move(source)), report_(report) {}

  Error Root(Config& cfg, const NodePtr& root) {
    // An empty document is valid and leaves the config as it was.
    if (IsNull(root)) return {};
    if (root->kind != Node::Kind::kMapping) {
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
      if (key == "kubernetes") {
        return Section(v, "kubernetes",
                       [&](auto& k, auto& n) { return Kubernetes(cfg.Kubernetes, k, n); });
      }
      if (key == "tracing") {
        return Section(v, "tracing", [&](auto& k, auto& n) { return Tracing(cfg.Tracing, k, n); });
      }
      if (key == "log") {
        return Section(v, "log", [&](auto& k, auto& n) { return Log(cfg.Log, k, n); });
      }
      // No section has this name. Returning without a call to Known is what makes Decode note the
      // key as unknown; the section functions below end the same way.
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
  Error Entries(const Node& m, const EntryFn& fn, int mergeDepth = 0) {
    // Aliases share nodes, so merge keys can name one mapping many times
    // over (each level multiplying the one below): the entries walked are
    // counted against one budget for the whole file.
    if (m.entries.size() > entry_budget_) {
      return Fail(m, "the file expands to more than " + std::to_string(kEntryBudget) +
                         " mapping entries through aliases and merge keys");
    }
    // The charge is made per visit and never given back: a mapping of 10 entries merged in 3
    // places costs 30. The comparison above comes first, so this unsigned subtraction cannot wrap.
    entry_budget_ -= m.entries.size();
    // The mapping's own keys are gathered in full before any merge is looked at, so an own key
    // wins even when it stands below the "<<" line.
    std::set<std::string> own;
    for (const auto& [k, v] : m.entries) {
      if (k->kind == Node::Kind::kScalar && !IsMergeKey(*k)) own.insert(k->text);
    }
    for (const auto& [k, v] : m.entries) {
      // Keys that are themselves lists or mappings are passed over here without an error or a
      // note. MetadataEntries, which wants them refused, checks for them before it calls this.
      if (k->kind != Node::Kind::kScalar || IsMergeKey(*k)) continue;
      if (Error err = Decode(fn, *k, v)) return err;
    }
    // Shared by all sources of this mapping, so the first source to bring in a key wins: with <<:
    // [*a, *b] and port in both, the port of a is used.
    std::set<std::string> merged;
    for (const auto& [k, v] : m.entries) {
      if (k->kind != Node::Kind::kScalar || !IsMergeKey(*k)) continue;
      // Bounds the recursion: merge keys are followed at depths 0 to 16, and one met at depth 17
      // is an error.
      if (mergeDepth > 16) return Fail(*k, "merge keys nest too deeply");
      std::vector<NodePtr> sources;
      if (v->kind == Node::Kind::kMapping) {
        sources.push_back(v);
      } else if (v->kind == Node::Kind::kSequence) {
        sources = v->items;
      } else {
        return Fail(*v, "a merge key needs a mapping or a list of mappings, not " + KindName(*v));
      }
      for (const auto& src : sources) {
        if (src->kind != Node::Kind::kMapping) {
          return Fail(*src,
                      "a merge key needs a mapping or a list of mappings, not " + KindName(*src));
        }
        // A merged mapping goes through the same walk, so its own merge keys are resolved by the
        // same precedence. The wrapper around fn drops keys already set at this level; with nested
        // merges a key has to get through one such wrapper per level before it reaches a field.
        Error err = Entries(
            *src,
            [&](const std::string& key, const NodePtr& value) -> Error {
              // A key dropped here is not decoded, so a wrong value in a merged mapping raises no
              // error when something nearer overrides it. insert runs only for keys the mapping
              // does not set itself.
              if (own.count(key) != 0 || !merged.insert(key).second) {
                Known();  // set by the mapping itself or an earlier merge
                return {};
              }
              return fn(key, value);
            },
            mergeDepth + 1);
        if (err) return err;
      }
    }
    return {};
  }

  // Calls fn for one entry and notes its key when no setting took it: every
  // decoding helper below marks the key as known once it has read it.
  Error Decode(const EntryFn& fn, const Node& key, const NodePtr& value) {
    // Cleared before fn so that a true value afterwards can only come from a helper that took this
    // key. Nested entries pass through here as well and use the same flag.
    known_ = false;
    Error err = fn(key.text, value);
    // A key is noted as unknown only when decoding it succeeded; after an error the load stops
    // anyway.
    if (!err && !known_ && report_)
      report_->unknown_keys.push_back({Qualified(key.text), key.line});
    // Leaves the flag set for the enclosing entry. Otherwise an unknown last key inside a section
    // would make the section's own key look unknown too.
    known_ = true;
    return err;
  }

  void Known() { known_ = true; }

  // A key with no value keeps the field as it is; noted for the report.
  bool Empty(const NodePtr& v, std::string_view key) {
    // The first step of most field helpers. For "port:" with nothing after it, the field keeps its
    // earlier value, the key is reported as empty with its line (0 when there is no node), and the
    // caller returns at once. After a false result, v is not null and may be dereferenced.
    if (!IsNull(v)) return false;
    if (report_) report_->empty_keys.push_back({Qualified(key), v ? v->line : 0});
    Known();
    return true;
  }

  // Only a plain, untagged << merges. In quotes it is an ordinary key, which lets it serve as a
  // label in the metadata.
  static bool IsMergeKey(const Node& k) { return k.plain && k.tag.empty() && k.text == "<<"; }

  Error Section(const NodePtr& v, std::string_view name, const EntryFn& fn) {
    // Worked out while path_ still names the enclosing section: "subscriber" inside "nats" gives
    // "nats.subscriber".
    const std::string qualified = Qualified(name);
    Known();
    // A section with no value leaves its fields alone and, unlike a setting with no value, is not
    // noted as empty.
    if (IsNull(v)) return {};
    if (v->kind != Node::Kind::kMapping) {
      return Fail(*v, Quote(qualified) + " must be a mapping, not " + KindName(*v));
    }
    // The helpers below build their messages from path_, so it must name this section while the
    // entries are decoded. It is put back before the error is returned.
    std::string saved = std::exchange(path_, qualified);
    Error err = Entries(*v, fn);
    path_ = std::move(saved);
    // Called again because the entries just decoded have changed the flag since the first call.
    Known();
    return err;
  }

  // The dotted name of a key in the current section, for messages.
  std::string Qualified(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }

  // Takes a scalar as it is written, whatever it resolves to: host: 8080 gives "8080". A quoted
  // empty text is a value and empties the field, while a null leaves it alone.
  Error Text(std::string& field, const NodePtr& v, std::string_view key) {
    if (Empty(v, key)) return {};
    Known();
    if (v->kind != Node::Kind::kScalar) {
      return Fail(*v, Quote(Qualified(key)) + " must be a text, not " + KindName(*v));
    }
    field = v->text;
    return {};
  }

  Error Int(int64_t& field, const NodePtr& v, std::string_view key) {
    if (Empty(v, key)) return {};
    Known();
    if (v->kind == Node::Kind::kScalar) {
      ScalarKind kind = Resolve(*v);
      // Fractional numbers are accepted and cut, so 8080.5 sets 8080. A quoted number resolves to
      // text and is refused below.
      if (kind == ScalarKind::kInt || kind == ScalarKind::kFloat) {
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
    if (Empty(v, key)) return {};
    Known();
    // A bare number is refused because it has no unit: 30 resolves to an integer, while 30s
    // resolves to text and goes on to ParseDuration.
    if (v->kind != Node::Kind::kScalar || Resolve(*v) != ScalarKind::kString) {
      return Fail(
          *v, Quote(Qualified(key)) + " must be a duration text such as 30s, not " + KindName(*v));
    }
    auto d = ParseDuration(v->text);
    if (!d) return Fail(*v, Quote(Qualified(key)) + ": " + d.error().Message());
    field = *d;
    return {};
  }

  Error Bool(bool& field, const NodePtr& v, std::string_view key) {
    if (Empty(v, key)) return {};
    Known();
    std::optional<bool> b;
    // Resolve can answer kBool on the strength of a tag alone, so ParseBool still decides on the
    // text. When it finds no boolean, b stays empty and the error below is given.
    if (v->kind == Node::Kind::kScalar && Resolve(*v) == ScalarKind::kBool) b = ParseBool(v->text);
    if (!b) return Fail(*v, Quote(Qualified(key)) + " must be true or false, not " + KindName(*v));
    field = *b;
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
    if (key == "inbox_prefix") return Text(c.InboxPrefix, v, key);
    if (key == "reconnect_wait") return Dur(c.ReconnectWait, v, key);
    if (key == "max_reconnects") return Int(c.MaxReconnects, v, key);
    if (key == "ping_interval") return Dur(c.PingInterval, v, key);
    if (key == "subscriber") {
      // Runs as a section inside a section, so messages and report entries carry the full name,
      // such as "nats.subscriber.queue_group".
      return Section(v, "subscriber", [&](const std::string& k, const NodePtr& n) -> Error {
        if (k == "subject_prefix") return Text(c.Subscriber.SubjectPrefix, n, k);
        if (k == "queue_group") return Text(c.Subscriber.QueueGroup, n, k);
        if (k == "max_in_flight") return Int(c.Subscriber.MaxInFlight, n, k);
        if (k == "command_timeout") return Dur(c.Subscriber.CommandTimeout, n, k);
        if (k == "consumer_mode") return Text(c.Subscriber.ConsumerMode, n, k);
        if (k == "ack_wait") {
          if (IsNull(n)) return {};
          // AckWait is an optional and Dur writes a plain Duration, so the value goes through a
          // local. An error returns before the assignment and leaves AckWait as it was.
          Duration d{0};
          if (Error err = Dur(d, n, k)) return err;
          c.Subscriber.AckWait = d;
          return {};
        }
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

  Error Kubernetes(KubernetesConfig& c, const std::string& key, const NodePtr& v) {
    if (key == "allowed_namespaces") return NameList(c.AllowedNamespaces, v, key);
    return {};
  }

  // A list of texts, or one text of comma-separated names.
  Error NameList(std::vector<std::string>& field, const NodePtr& v, std::string_view key) {
    if (Empty(v, key)) return {};
    Known();
    // A single text is split at its commas: "dev, test" gives dev and test.
    if (v->kind == Node::Kind::kScalar) {
      field = SplitNameList(v->text);
      return {};
    }
    if (v->kind != Node::Kind::kSequence) {
      return Fail(*v, Quote(Qualified(key)) + " must be a list of names, not " + KindName(*v));
    }
    // Names are collected apart from the field, so a bad entry leaves the old list whole. On
    // success the new list replaces the old one instead of adding to it, and an empty list clears
    // it.
    std::vector<std::string> names;
    for (const auto& item : v->items) {
      if (item->kind != Node::Kind::kScalar || IsNull(item)) {
        return Fail(*item,
                    Quote(Qualified(key)) + " entries must be names, not " + KindName(*item));
      }
      // A list entry may hold commas as well: ["a,b", "c"] gives a, b and c.
      for (auto& n : SplitNameList(item->text)) names.push_back(std::move(n));
    }
    field = std::move(names);
    return {};
  }

  Error Tracing(TracingConfig& c, const std::string& key, const NodePtr& v) {
    if (key == "command_spans") return Bool(c.CommandSpans, v, key);
    return {};
  }

  Error Log(LogConfig& c, const std::string& key, const NodePtr& v) {
    if (key == "level") return Level(c.Level, v, key);
    return {};
  }

  Error Level(LogLevel& field, const NodePtr& v, std::string_view key) {
    if (Empty(v, key)) return {};
    Known();
    std::optional<LogLevel> level;
    // The level is read from the scalar's text whatever kind it resolves to; ParseLogLevel alone
    // decides whether it is valid.
    if (v->kind == Node::Kind::kScalar) level = ParseLogLevel(v->text);
    if (!level) {
      return Fail(
          *v, Quote(Qualified(key)) + " must be debug, info, warn or error, not " + KindName(*v));
    }
    field = *level;
    return {};
  }

  // null removes the map; a mapping is merged into it.
  Error MetadataEntries(MetadataMap& md, const NodePtr& v) {
    // Marked by hand because this helper does not go through Empty: a null has a meaning of its
    // own here.
    Known();
    if (IsNull(v)) {
      md.reset();
      return {};
    }
    if (v->kind != Node::Kind::kMapping) {
      return Fail(*v, Quote(Qualified("metadata")) + " must be a mapping, not " + KindName(*v));
    }
    // Labels already in the map stay unless the file sets the same key, since the entries are
    // written into the existing map.
    if (!md) md.emplace();
    // Looks for keys that are not scalars before any label is written, because Entries would skip
    // them silently. Only the mapping's own keys are checked, not those of mappings it merges in.
    for (const auto& [k, val] : v->entries) {
      if (k->kind != Node::Kind::kScalar) {
        return Fail(*k, Quote(Qualified("metadata")) + " keys must be texts, not " + KindName(*k));
      }
    }
    Error err = Entries(*v, [&](const std::string& key, const NodePtr& val) -> Error {
      Known();  // any key is a label
      if (IsNull(val)) {
        md->try_emplace(key);  // a new key gets the empty text; an existing one stays
        return {};
      }
      if (val->kind != Node::Kind::kScalar) {
        return Fail(*val, Quote(Qualified("metadata")) + " value of " + Quote(key) +
                              " must be a text, not " + KindName(*val));
      }
      (*md)[key] = val->text;
      return {};
    });
    // The entries reset the flag as they were decoded, so the metadata key itself is marked again.
    Known();
    return err;
  }

  static constexpr size_t kEntryBudget = 100'000;

  std::string source_;
  LoadReport* report_ = nullptr;  // where ignored keys are noted; may be null
  bool known_ = false;            // a setting took the entry being decoded
  std::string path_;              // dotted name of the section being decoded
  // Set once when the Decoder is made and only ever reduced, so all sections of the file draw on
  // the same amount.
  size_t entry_budget_ = kEntryBudget;
};

}  // namespace

// Writes into the cfg it is given, so settings the text does not mention keep their present
// values. report may be null.
Error ParseYAML(Config& cfg, std::string_view text, std::string_view source, LoadReport* report) {
  auto root = yaml::ParseTree(text);
  if (!root) {
    // A syntax error is rebuilt as a FileError so that it reads like the decoder's own errors,
    // with source and line. Errors of another kind are passed on unchanged.
    if (const auto* pe = root.error().As<yaml::ParseError>()) {
      return NewError<FileError>(std::string(source), pe->Line(), pe->Detail());
    }
    return root.error();
  }
  Decoder decoder{std::string(source), report};
  return decoder.Root(cfg, *root);
}

Error ParseYAMLFile(Config& cfg, const std::string& path, const FileLimits& limits,
                    LoadReport* report) {
  // Set before the file is opened, so the report names the path even when nothing could be read
  // from it.
  if (report) report->path = path;
  // Without blocking: opening a FIFO waits for no writer, and reads below
  // wait only as long as the limit allows.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  // A file that cannot be opened is not an error: cfg stays as it is, and the report shows it by
  // file_read not being set.
  if (fd < 0) return {};
  // Closes the descriptor on all the return paths below.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) return {};
  // Regular files, pipes (a FIFO, <(...) on a shell) and devices are read;
  // those that do not end are stopped by the size and time limits.
  const auto deadline = SaturatingAdd(SteadyClock::now(), limits.read_timeout);
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      // Checked after each block of up to 8192 bytes, so the text in memory passes the limit by
      // one block at most. A file of exactly max_bytes is accepted.
      if (text.size() > limits.max_bytes) {
        return NewError<FileError>(
            path, LineCount(text),
            "the file is larger than " + std::to_string(limits.max_bytes) + " bytes");
      }
      // While data keeps coming the deadline is not looked at; a source that never stops sending
      // is ended by the size limit. The deadline covers sources that stay open but have nothing
      // ready.
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {};  // unreadable: skipped
    // Rounded up, so that a last fraction of a millisecond still counts as 1 and not as time run
    // out.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) {
      return NewError<FileError>(
          path, LineCount(text),
          "the file did not end within " + FormatDuration(limits.read_timeout));
    }
    // Waits until data may be ready, for a second at most, then goes round again. The result of
    // poll is not needed, since the next read and the deadline check decide what happens. The cap
    // also keeps the value within an int.
    pollfd pfd{fd, POLLIN, 0};
    ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
  }
  // Set once the end was reached and before parsing, so it is true even when the content turns out
  // to be invalid.
  if (report) report->file_read = true;
  return ParseYAML(cfg, text, path, report);
}

// Spaces and tabs around a name are cut and empty names dropped: " a, ,b," gives a and b. Empty
// text gives an empty list. Order and duplicates are kept.
std::vector<std::string> SplitNameList(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const size_t comma = text.find(',');
    std::string_view name = text.substr(0, comma);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (!name.empty()) out.emplace_back(name);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// Only positive values below the minimum are raised to it. Zero and negative values are returned
// unchanged, so a caller still sees them as such.
Duration EffectiveHeartbeatInterval(Duration configured) {
  if (configured > Duration::zero() && configured < kMinHeartbeatInterval) {
    return kMinHeartbeatInterval;
  }
  return configured;
}

// Stricter than the reading of numbers in the file: decimal integers only, so "1.5" and "0x10"
// give nullopt, as does a value that does not fit 64 bits. "+5" gives 5.
std::optional<int64_t> ParseEnvInt(std::string_view text) {
  if (!IsDecimalInt(text)) return std::nullopt;
  if (text[0] == '+') text.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// Reports nothing: a value that does not parse leaves its field as it was. CheckEnv refuses such
// values for the strict variables before this runs, and IgnoredEnvValues lists those of the
// lenient ones.
void ApplyEnvOverrides(Config& cfg, const EnvLookup& env) {
  // For text settings, a variable that is set but empty counts and empties the field. The numeric,
  // duration and switch variables that test for !v->empty() treat empty as unset instead.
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
  text("NATS_CONSUMER_MODE", cfg.NATS.Subscriber.ConsumerMode);
  if (auto v = env("NATS_ACK_WAIT"); v && !v->empty()) {
    if (auto d = ParseDuration(*v)) cfg.NATS.Subscriber.AckWait = *d;
  }
  text("NATS_CREDS", cfg.NATS.Creds);
  text("NATS_NKEY", cfg.NATS.NKey);
  text("NATS_CERT", cfg.NATS.Cert);
  text("NATS_KEY", cfg.NATS.Key);
  text("NATS_CA", cfg.NATS.CA);
  text("NATS_INBOX_PREFIX", cfg.NATS.InboxPrefix);
  if (auto v = env("NATS_MAX_IN_FLIGHT"); v && !v->empty()) {
    if (auto n = ParseEnvInt(*v)) cfg.NATS.Subscriber.MaxInFlight = *n;
  }
  if (auto v = env("NATS_MAX_RECONNECTS"); v && !v->empty()) {
    if (auto n = ParseEnvInt(*v)) cfg.NATS.MaxReconnects = *n;
  }
  if (auto v = env("NATS_RECONNECT_WAIT"); v && !v->empty()) {
    if (auto d = ParseDuration(*v)) cfg.NATS.ReconnectWait = *d;
  }
  if (auto v = env("NATS_PING_INTERVAL"); v && !v->empty()) {
    if (auto d = ParseDuration(*v)) cfg.NATS.PingInterval = *d;
  }
  if (auto v = env("NATS_COMMAND_TIMEOUT"); v && !v->empty()) {
    if (auto d = ParseDuration(*v)) cfg.NATS.Subscriber.CommandTimeout = *d;
  }
  text("ENGINE_URL", cfg.Registry.EngineURL);
  if (auto v = env("HEARTBEAT_INTERVAL")) {
    if (auto d = ParseDuration(*v)) cfg.Registry.HeartbeatInterval = *d;
  }
  text("SERVICE_NAME", cfg.Service.Name);
  text("SERVICE_TYPE", cfg.Service.Type);
  text("SERVICE_ENDPOINT", cfg.Service.Endpoint);
  // No test for empty here: a variable set to the empty text replaces the list from the file with
  // an empty one.
  if (auto v = env("KUBERNETES_ALLOWED_NAMESPACES")) {
    cfg.Kubernetes.AllowedNamespaces = SplitNameList(*v);
  }
  if (auto v = env("TRACING_COMMAND_SPANS"); v && !v->empty()) {
    if (auto b = ParseBool(*v)) cfg.Tracing.CommandSpans = *b;
  }
  if (auto v = env("LOG_LEVEL"); v && !v->empty()) {
    if (auto level = ParseLogLevel(*v)) cfg.Log.Level = *level;
  }
}

std::optional<bool> ParseBool(std::string_view text) {
  if (yaml::ResolveCore(text) != ScalarKind::kBool) return std::nullopt;
  // ResolveCore has accepted the whole word by now, so the first letter is enough to tell true
  // from false.
  return text[0] == 't' || text[0] == 'T';
}

// Only the form of the values is checked, and the first bad one is returned. Whether a number lies
// in its range is left to CheckRanges, which sees the final value.
Error CheckEnv(const EnvLookup& env) {
  if (auto v = env("TRACING_COMMAND_SPANS"); v && !v->empty() && !ParseBool(*v)) {
    return MakeError("TRACING_COMMAND_SPANS: " + Quote(*v) + " is neither true nor false");
  }
  if (auto v = env("LOG_LEVEL"); v && !v->empty() && !ParseLogLevel(*v)) {
    return MakeError("LOG_LEVEL: " + Quote(*v) + " is none of debug, info, warn, error");
  }
  for (const char* name : {"NATS_MAX_IN_FLIGHT", "NATS_MAX_RECONNECTS"}) {
    if (auto v = env(name); v && !v->empty() && !ParseEnvInt(*v)) {
      return MakeError(std::string(name) + ": " + Quote(*v) + " is not a whole number");
    }
  }
  for (const char* name : {"NATS_RECONNECT_WAIT", "NATS_PING_INTERVAL", "NATS_COMMAND_TIMEOUT"}) {
    if (auto v = env(name); v && !v->empty()) {
      if (auto d = ParseDuration(*v); !d) return Wrap(name, d.error());
    }
  }
  if (auto v = env("NATS_ACK_WAIT"); v && !v->empty()) {
    if (auto d = ParseDuration(*v); !d) {
      return MakeError("NATS_ACK_WAIT: " + Quote(*v) + ": " + d.error().Message());
    }
  }
  return {};
}

Error CheckSubscriber(const SubscriberConfig& s) {
  if (s.ConsumerMode != "push" && s.ConsumerMode != "pull") {
    return MakeError("nats.subscriber.consumer_mode (NATS_CONSUMER_MODE): " +
                     Quote(s.ConsumerMode) + " is neither \"push\" nor \"pull\"");
  }
  // An unset AckWait passes; only a value that was given is held to the minimum.
  if (s.AckWait && *s.AckWait < kMinAckWait) {
    return MakeError("nats.subscriber.ack_wait (NATS_ACK_WAIT): " + FormatDuration(*s.AckWait) +
                     " is below the least acknowledgement wait of " + FormatDuration(kMinAckWait));
  }
  return {};
}

// Works on the merged config, where a value may come from the file or the environment, so the
// message names both the key and the variable. All bounds are inclusive, and the first value
// outside them is returned.
Error CheckRanges(const Config& cfg) {
  auto outside = [](const char* key, const char* var, const std::string& value,
                    const std::string& bounds) {
    return MakeError(std::string(key) + " (" + var + "): " + value + " is outside " + bounds);
  };
  const auto& n = cfg.NATS;
  if (n.Subscriber.MaxInFlight < kMinMaxInFlight || n.Subscriber.MaxInFlight > kMaxMaxInFlight) {
    return outside("nats.subscriber.max_in_flight", "NATS_MAX_IN_FLIGHT",
                   std::to_string(n.Subscriber.MaxInFlight),
                   std::to_string(kMinMaxInFlight) + ".." + std::to_string(kMaxMaxInFlight));
  }
  // The bounds in the message are written out by hand here and in the checks below, so a changed
  // limit must be changed in its text too.
  if (n.ReconnectWait < std::chrono::milliseconds(1) ||
      n.ReconnectWait > std::chrono::minutes(10)) {
    return outside("nats.reconnect_wait", "NATS_RECONNECT_WAIT", FormatDuration(n.ReconnectWait),
                   "1ms..10m");
  }
  if (n.MaxReconnects < 0 || n.MaxReconnects > 1000000) {
    return outside("nats.max_reconnects", "NATS_MAX_RECONNECTS", std::to_string(n.MaxReconnects),
                   "0..1000000");
  }
  if (n.PingInterval < std::chrono::milliseconds(100) ||
      n.PingInterval > std::chrono::minutes(10)) {
    return outside("nats.ping_interval", "NATS_PING_INTERVAL", FormatDuration(n.PingInterval),
                   "100ms..10m");
  }
  if (n.Subscriber.CommandTimeout < std::chrono::seconds(2) ||
      n.Subscriber.CommandTimeout > std::chrono::minutes(5)) {
    return outside("nats.subscriber.command_timeout", "NATS_COMMAND_TIMEOUT",
                   FormatDuration(n.Subscriber.CommandTimeout), "2s..5m");
  }
  return {};
}

std::string ConfigPath(const EnvLookup& env) {
  // An empty CONFIG_PATH counts as unset and gives the default path.
  if (auto p = env("CONFIG_PATH"); p && !p->empty()) return *p;
  return std::string(kDefaultConfigPath);
}

// Covers the two variables whose bad values ApplyEnvOverrides drops without CheckEnv refusing
// them. A SERVER_PORT set to the empty text is listed as well, since it is no integer.
std::vector<std::string> IgnoredEnvValues(const EnvLookup& env) {
  std::vector<std::string> out;
  if (auto v = env("SERVER_PORT"); v && !ParseEnvInt(*v)) {
    out.push_back("SERVER_PORT=" + Quote(*v) + ": not a decimal integer, ignored");
  }
  if (auto v = env("HEARTBEAT_INTERVAL")) {
    if (auto d = ParseDuration(*v); !d) {
      out.push_back("HEARTBEAT_INTERVAL=" + Quote(*v) + ": " + d.error().Message() + ", ignored");
    }
  }
  return out;
}

Result<Config> Load(const EnvLookup& env) { return Load(env, nullptr); }

Result<Config> Load(const EnvLookup& env, LoadReport* report) {
  // Done before the file is touched, so a malformed strict variable fails the load whatever the
  // file says.
  if (Error err = CheckEnv(env)) return err;
  Config cfg;
  ApplyEnvOverrides(cfg, env);
  const std::string path = ConfigPath(env);
  if (Error err = ParseYAMLFile(cfg, path, {}, report)) return err;
  // This pass gives the environment the last word: with port 9000 in the file and
  // SERVER_PORT=8000, the result is 8000. Without it the file would win.
  ApplyEnvOverrides(cfg, env);
  // Must follow the second pass, so that only the values in effect are judged: max_reconnects: -1
  // in the file does no harm when NATS_MAX_RECONNECTS=5 replaces it.
  if (Error err = CheckRanges(cfg)) return err;
  if (Error err = CheckSubscriber(cfg.NATS.Subscriber)) return err;
  return cfg;
}

}  // namespace brannow::service

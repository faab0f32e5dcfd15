/*
 * Turns YAML text into a tree of shared, line-numbered nodes by pulling events from libyaml one at
 * a time. ParseTree makes a TreeBuilder, whose Build first checks the UTF-8, then walks the stream
 * and hands the document's content to ParseNode. That function and ParseNodeFrom call each other
 * down through nested collections, drawing on one parser, one anchor table and running counts of
 * depth and nodes. The first error ends the build and is passed up unchanged with its line.
 */
#include "yaml/tree.h"

#include <yaml.h>

#include <cstdint>
#include <unordered_map>

#include "core/quote.h"

namespace brannow::yaml {

namespace {

// The first line holding a byte that is not part of valid UTF-8, or 0.
// Checked before parsing so the error names the line, not a byte offset.
int FirstInvalidUTF8Line(std::string_view s) {
  int line = 1;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Newlines are counted as they are passed, so a bad sequence is reported on the line where it
    // starts.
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
      // The bytes 80 to C1 and F5 to FF cannot start a character.
      return line;
    }
    // The text ends in the middle of a character.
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

// The 1-based line of a byte offset.
int LineOfOffset(std::string_view s, size_t offset) {
  int line = 1;
  for (size_t i = 0; i < offset && i < s.size(); ++i) {
    if (s[i] == '\n') ++line;
  }
  return line;
}

// libyaml leaves an absent anchor or tag null, and building a std::string from a null pointer is
// undefined.
std::string Text(const yaml_char_t* s) {
  return s == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(s));
}

// Owns the parser; the input text must outlive it.
class Parser {
 public:
  explicit Parser(std::string_view text) {
    ok_ = yaml_parser_initialize(&p_) != 0;
    if (ok_) {
      // libyaml wants a non-null pointer, also for the empty text.
      const char* data = text.empty() ? "" : text.data();
      yaml_parser_set_input_string(&p_, reinterpret_cast<const unsigned char*>(data), text.size());
      // A fixed encoding keeps libyaml from guessing one from the first bytes, in step with Build,
      // which checks the text as UTF-8.
      yaml_parser_set_encoding(&p_, YAML_UTF8_ENCODING);
    }
  }
  // The struct holds buffers that yaml_parser_delete frees, so a copy would free them twice.
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  ~Parser() {
    if (ok_) yaml_parser_delete(&p_);
  }
  bool ok() const { return ok_; }
  yaml_parser_t* get() { return &p_; }

 private:
  yaml_parser_t p_{};
  bool ok_ = false;
};

// Owns one event.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() { yaml_event_delete(&e_); }
  yaml_event_t* get() { return &e_; }
  const yaml_event_t& operator*() const { return e_; }
  const yaml_event_t* operator->() const { return &e_; }

 private:
  // Zeroed, so that the destructor finds no data to free in an event that was never filled.
  yaml_event_t e_{};
};

// Good for one Build call: the parser uses up its input, and neither the counts nor the anchors
// are reset.
class TreeBuilder {
 public:
  TreeBuilder(std::string_view text, const TreeLimits& limits)
      : text_(text), limits_(limits), parser_(text) {}

  Result<NodePtr> Build() {
    if (int bad = FirstInvalidUTF8Line(text_); bad != 0) return Fail(bad, "invalid UTF-8 text");
    if (!parser_.ok()) return MakeError("yaml: cannot create the parser");
    NodePtr root;
    int documents = 0;
    for (;;) {
      // A fresh Event each round, because yaml_parser_parse overwrites the struct without freeing
      // what it held.
      auto ev = std::make_unique<Event>();
      if (Error err = Next(*ev)) return err;
      yaml_event_type_t type = (*ev)->type;
      // libyaml hands out empty events once the stream is over, so both types must end the loop.
      if (type == YAML_STREAM_END_EVENT || type == YAML_NO_EVENT) break;
      if (type == YAML_STREAM_START_EVENT || type == YAML_DOCUMENT_END_EVENT) continue;
      if (type != YAML_DOCUMENT_START_EVENT) return Fail(LineOf(**ev), "unexpected YAML event");
      if (++documents > 1) return Fail(LineOf(**ev), "the file holds more than one YAML document");
      auto node = ParseNode();
      if (!node) return node.error();
      root = *node;
    }
    return root;
  }

 private:
  Error Fail(int line, std::string message) const {
    return NewError<ParseError>(line, std::move(message));
  }

  // libyaml counts lines from 0.
  static int LineOf(const yaml_event_t& e) { return static_cast<int>(e.start_mark.line) + 1; }

  // The next event; a syntax error names the parser's line.
  Error Next(Event& ev) {
    if (yaml_parser_parse(parser_.get(), ev.get()) != 0) return {};
    const yaml_parser_t& p = *parser_.get();
    if (p.error == YAML_MEMORY_ERROR) return Fail(1, "out of memory");
    // A reader error comes with a byte offset instead of a mark, so its line has to be counted
    // from the text.
    int line = p.error == YAML_READER_ERROR ? LineOfOffset(text_, p.problem_offset)
                                            : static_cast<int>(p.problem_mark.line) + 1;
    std::string message = "syntax error: ";
    // The context tells what was being read and the problem what went wrong, as in "while parsing
    // a block mapping, did not find expected key".
    if (p.context != nullptr) message += std::string(p.context) + ", ";
    message += p.problem != nullptr ? p.problem : "invalid YAML";
    return Fail(line, std::move(message));
  }

  Result<NodePtr> ParseNode() {
    // Lives until the whole subtree is read, since ParseNodeFrom goes back to this event for the
    // anchor after the children are done.
    Event ev;
    if (Error err = Next(ev)) return err;
    return ParseNodeFrom(*ev);
  }

  Result<std::shared_ptr<Node>> NewNode(Node::Kind kind, const yaml_event_t& e,
                                        const yaml_char_t* tag) {
    // Counted before the allocation, so the node that would exceed the limit is never made.
    // Aliases do not come through here and add nothing.
    if (++nodes_ > limits_.max_nodes) {
      return Fail(LineOf(e),
                  "the file holds more than " + std::to_string(limits_.max_nodes) + " YAML nodes");
    }
    auto n = std::make_shared<Node>();
    n->kind = kind;
    n->line = LineOf(e);
    n->tag = Text(tag);
    return n;
  }

  Result<NodePtr> ParseNodeFrom(const yaml_event_t& e) {
    const int line = LineOf(e);
    // Scalars and aliases take a level too: with a limit of 2, "[[1]]" fails, as the sequences
    // stand at depths 1 and 2 and the scalar at 3.
    if (++depth_ > limits_.max_depth) return Fail(line, "the document nests too deeply");
    // Lowers the depth on every way out of the switch, so siblings do not add up.
    struct DepthGuard {
      int& d;
      ~DepthGuard() { --d; }
    } guard{depth_};

    switch (e.type) {
      case YAML_ALIAS_EVENT: {
        std::string name = Text(e.data.alias.anchor);
        auto it = anchors_.find(name);
        if (it == anchors_.end()) {
          return Fail(line, "unknown anchor " + Quote(name) + " referenced");
        }
        return it->second;
      }
      // The content is copied by length, so an escaped NUL in a quoted scalar does not cut it
      // short.
      case YAML_SCALAR_EVENT: {
        auto n = NewNode(Node::Kind::kScalar, e, e.data.scalar.tag);
        if (!n) return n.error();
        (*n)->text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        (*n)->plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        // A repeated anchor name replaces the earlier node, and later aliases get the new one.
        if (e.data.scalar.anchor != nullptr) anchors_[Text(e.data.scalar.anchor)] = *n;
        return NodePtr(*n);
      }
      case YAML_SEQUENCE_START_EVENT: {
        auto n = NewNode(Node::Kind::kSequence, e, e.data.sequence_start.tag);
        if (!n) return n.error();
        std::string anchor = Text(e.data.sequence_start.anchor);
        for (;;) {
          Event next;
          if (Error err = Next(next)) return err;
          if (next->type == YAML_SEQUENCE_END_EVENT) break;
          auto item = ParseNodeFrom(*next);
          if (!item) return item.error();
          (*n)->items.push_back(*item);
        }
        // Recorded only after the last item, so "&a [*a]" fails with an unknown anchor. This keeps
        // cycles out of the tree, which shared pointers would never free and a recursive walk
        // would never leave.
        if (e.data.sequence_start.anchor != nullptr) anchors_[anchor] = *n;
        return NodePtr(*n);
      }
      case YAML_MAPPING_START_EVENT: {
        auto n = NewNode(Node::Kind::kMapping, e, e.data.mapping_start.tag);
        if (!n) return n.error();
        std::string anchor = Text(e.data.mapping_start.anchor);
        std::unordered_map<std::string, int> seen;  // scalar key -> line
        for (;;) {
          Event next;
          if (Error err = Next(next)) return err;
          if (next->type == YAML_MAPPING_END_EVENT) break;
          auto key = ParseNodeFrom(*next);
          if (!key) return key.error();
          // libyaml supplies an empty scalar for a missing value, as in "a:", so a value always
          // follows a key and the end of the mapping can only turn up in a key's place.
          auto value = ParseNode();
          if (!value) return value.error();
          const Node& k = **key;
          // Keys are compared by text alone, so 1 and "1" in one mapping clash. Collections used
          // as keys are not compared.
          if (k.kind == Node::Kind::kScalar) {
            // emplace keeps the first entry, which gives the message its earlier line. A key
            // written as an alias carries the line of its anchor, since the node is shared.
            auto [it, inserted] = seen.emplace(k.text, k.line);
            if (!inserted) {
              return Fail(k.line, "mapping key " + Quote(k.text) + " already defined at line " +
                                      std::to_string(it->second));
            }
          }
          (*n)->entries.emplace_back(*key, *value);
        }
        // As for sequences, set only when the mapping is complete.
        if (e.data.mapping_start.anchor != nullptr) anchors_[anchor] = *n;
        return NodePtr(*n);
      }
      default:
        return Fail(line, "unexpected YAML event");
    }
  }

  std::string_view text_;
  TreeLimits limits_;
  Parser parser_;
  int depth_ = 0;
  size_t nodes_ = 0;
  // Never cleared between documents, as Build refuses a second one.
  std::unordered_map<std::string, NodePtr> anchors_;
};

}  // namespace

// The nodes own their strings, so the returned tree may outlive both the builder and the text.
Result<NodePtr> ParseTree(std::string_view text, const TreeLimits& limits) {
  TreeBuilder builder(text, limits);
  return builder.Build();
}

}  // namespace brannow::yaml

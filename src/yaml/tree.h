// A small YAML tree read with libyaml, keeping each node's line so that
// errors can point into the file.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace brannow::yaml {

struct Node;
using NodePtr = std::shared_ptr<const Node>;

struct Node {
  enum class Kind { kScalar, kSequence, kMapping };
  Kind kind = Kind::kScalar;
  int line = 1;                // 1-based
  std::string text;            // scalar content after unescaping
  bool plain = true;           // scalar written without quotes or block style
  std::string tag;             // resolved tag, e.g. "tag:yaml.org,2002:str"; empty when none
  std::vector<NodePtr> items;  // sequence
  std::vector<std::pair<NodePtr, NodePtr>> entries;  // mapping, in file order
};

inline constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// A text that is no acceptable YAML stream, with the 1-based line.
class ParseError : public ErrorBase {
 public:
  ParseError(int line, std::string detail) : line_(line), detail_(std::move(detail)) {}
  std::string Message() const override { return "line " + std::to_string(line_) + ": " + detail_; }
  int Line() const { return line_; }
  const std::string& Detail() const { return detail_; }

 private:
  int line_;
  std::string detail_;
};

struct TreeLimits {
  int max_depth = 200;         // nested collections
  size_t max_nodes = 100'000;  // scalars and collections written in the text
};

// Reads a stream of at most one document. The root is null for an empty
// stream or one with only comments. A repeated scalar key within one mapping,
// an alias to an unknown anchor, invalid UTF-8, a second document, or more
// depth or nodes than the limits allow are errors. An alias shares the node
// of its anchor: nothing is copied, so aliases cost no memory here (users
// that walk the tree bound their own walk).
Result<NodePtr> ParseTree(std::string_view text, const TreeLimits& limits = {});

}  // namespace brannow::yaml

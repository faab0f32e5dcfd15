/*
 * Checks the tree ParseTree builds and the errors it gives instead. On success the tests walk the
 * nodes for kind, text, style, tag, line and order; on failure they take the ParseError out of the
 * result and check its line and detail. Lines count from 1. A successful result can still hold a
 * null root, so the root is checked apart from ok() where that matters. The limits are tested from
 * both sides, with inputs that just fit and inputs one step over.
 */
#include "yaml/tree.h"

#include <gtest/gtest.h>

#include <string>

namespace brannow::yaml {
namespace {

using Kind = Node::Kind;

// Returns the first value whose key is a scalar with this text, or null if there is none, so
// callers assert before they dereference. The pointer is borrowed from the tree and is valid only
// while the tree lives.
const Node* Get(const Node& m, std::string_view key) {
  for (const auto& [k, v] : m.entries) {
    if (k->kind == Kind::kScalar && k->text == key) return v.get();
  }
  return nullptr;
}

TEST(ParseTree, EmptyStreamsHaveNoRoot) {
  // The first view has a null data pointer and the second a valid one of length zero; both must
  // read as an empty stream.
  for (std::string_view text :
       {std::string_view(), std::string_view(""), std::string_view("# only\n# comments\n")}) {
    auto root = ParseTree(text);
    ASSERT_TRUE(root.ok()) << root.error().Message();
    EXPECT_EQ(*root, nullptr) << ::testing::PrintToString(text);
  }
  // An explicit document holds one node, the empty plain scalar (a null).
  auto root = ParseTree("---\n...\n");
  ASSERT_TRUE(root.ok()) << root.error().Message();
  ASSERT_NE(*root, nullptr);
  EXPECT_EQ((*root)->kind, Kind::kScalar);
  EXPECT_EQ((*root)->text, "");
  EXPECT_TRUE((*root)->plain);
}

TEST(ParseTree, KeepsLinesStylesTagsAndOrder) {
  auto root = ParseTree(
      "b: plain\n"
      "a: 'quoted'\n"
      "tagged: !!str 12\n"
      "list:\n"
      "  - |\n"
      "    block\n"
      "  - {x: 1}\n");
  ASSERT_TRUE(root.ok()) << root.error().Message();
  const Node& m = **root;
  ASSERT_EQ(m.kind, Kind::kMapping);
  ASSERT_EQ(m.entries.size(), 4u);
  EXPECT_EQ(m.entries[0].first->text, "b");  // file order, not sorted
  EXPECT_EQ(m.entries[1].first->text, "a");

  const Node* b = Get(m, "b");
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(b->plain);
  EXPECT_EQ(b->line, 1);
  EXPECT_EQ(b->tag, "");
  const Node* a = Get(m, "a");
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(a->plain);
  EXPECT_EQ(a->text, "quoted");
  EXPECT_EQ(a->line, 2);
  const Node* tagged = Get(m, "tagged");
  ASSERT_NE(tagged, nullptr);
  // The "!!" shorthand is expanded to the full prefix, while the text stays "12" as written.
  EXPECT_EQ(tagged->tag, std::string(kTagPrefix) + "str");
  EXPECT_EQ(tagged->text, "12");

  const Node* list = Get(m, "list");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->kind, Kind::kSequence);
  ASSERT_EQ(list->items.size(), 2u);
  // The "|" style keeps the final line break. The node's line is 5, where the "|" stands, and not
  // 6, where its text begins.
  EXPECT_EQ(list->items[0]->text, "block\n");
  EXPECT_FALSE(list->items[0]->plain);
  EXPECT_EQ(list->items[0]->line, 5);
  EXPECT_EQ(list->items[1]->kind, Kind::kMapping);
  EXPECT_EQ(list->items[1]->line, 7);
}

// An alias is the anchored node itself, not a copy.
TEST(ParseTree, AliasesShareTheAnchoredNode) {
  auto root = ParseTree("base: &b {k: v}\none: *b\ntwo: *b\n");
  ASSERT_TRUE(root.ok()) << root.error().Message();
  const Node* base = Get(**root, "base");
  // Get returns addresses, so equality here means the same node and not merely equal content.
  EXPECT_EQ(Get(**root, "one"), base);
  EXPECT_EQ(Get(**root, "two"), base);
}

TEST(ParseTree, ErrorsNameTheLine) {
  struct Case {
    const char* name;
    std::string text;
    TreeLimits limits;
    int line;
    std::string detail;
  } cases[] = {
      {"duplicate key",
       "a:\n  port: 1\n  host: x\n  port: 2\n",
       {},
       4,
       "mapping key \"port\" already defined at line 2"},
      {"the same key in two mappings is no duplicate",
       "a: {k: 1}\nb: {k: 1}\nb: 2\n",
       {},
       3,
       "mapping key \"b\" already defined at line 2"},
      {"unknown anchor", "a: 1\nb: *nope\n", {}, 2, "unknown anchor \"nope\" referenced"},
      {"alias inside its own anchor", "a: &a [*a]\n", {}, 1, "unknown anchor \"a\" referenced"},
      {"second document", "a: 1\n---\nb: 2\n", {}, 2, "the file holds more than one YAML document"},
      {"invalid UTF-8", "a: 1\nb: \xff\xfe\n", {}, 2, "invalid UTF-8 text"},
      {"depth over the limit", "a: [[1]]\n", {.max_depth = 3}, 1, "the document nests too deeply"},
      {"nodes over the limit",
       "a: 1\nb: 2\nc: 3\n",
       {.max_nodes = 5},
       3,
       "the file holds more than 5 YAML nodes"},
      {"tab indentation", "a:\n\tb: 1\n", {}, 2, ""},
  };
  for (const auto& c : cases) {
    auto got = ParseTree(c.text, c.limits);
    ASSERT_FALSE(got.ok()) << c.name;
    // As gives null for another error type, so this also checks that the failure is a ParseError.
    const auto* pe = got.error().As<ParseError>();
    ASSERT_NE(pe, nullptr) << c.name << ": " << got.error().Message();
    EXPECT_EQ(pe->Line(), c.line) << c.name << ": " << got.error().Message();
    if (!c.detail.empty()) {
      EXPECT_EQ(pe->Detail(), c.detail) << c.name;
    }
    EXPECT_EQ(got.error().Message(), "line " + std::to_string(pe->Line()) + ": " + pe->Detail());
  }
}

// For depth, the mapping is 1, the sequence 2 and the scalar 3; the error table's "[[1]]" adds a
// fourth level. For nodes, the mapping, two keys and two values make 5, and a third key would be
// the sixth.
TEST(ParseTree, LimitsAreInclusive) {
  EXPECT_TRUE(ParseTree("a: [1]\n", {.max_depth = 3}).ok());
  EXPECT_TRUE(ParseTree("a: 1\nb: 2\n", {.max_nodes = 5}).ok());
}

TEST(ParseTree, ManyNodesFailAtTheDefaultLimit) {
  std::string yaml = "extra: [";
  // The 100,001 items exceed the limit by themselves, without the nodes around them. YAML allows
  // the trailing comma in a flow sequence, so it is no error of its own.
  for (int i = 0; i < 100'001; ++i) yaml += "1,";
  yaml += "]\n";
  auto got = ParseTree(yaml);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Message().find("more than 100000 YAML nodes"), std::string::npos)
      << got.error().Message();
}

TEST(ParseTree, SyntaxErrorNamesAPlausibleLine) {
  auto got = ParseTree("server:\n  port: 1\nnats:\n  url: \"unterminated\n");
  ASSERT_FALSE(got.ok());
  const auto* pe = got.error().As<ParseError>();
  ASSERT_NE(pe, nullptr) << got.error().Message();
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(pe->Detail().rfind("syntax error: ", 0), 0u) << pe->Detail();
  EXPECT_GE(pe->Line(), 4) << got.error().Message();
  EXPECT_LE(pe->Line(), 5) << got.error().Message();
}

// Inputs that crashed or leaked in an earlier YAML library, and findings of
// the configuration fuzzer: each is read or fails cleanly with a line.
TEST(ParseTree, MalformedInputsFailCleanly) {
  // The input with a NUL as its last byte is given its length, 12, or the string would stop before
  // that byte. The "\\0" earlier in it is a YAML escape, not a NUL in the input.
  const std::string cases[] = {
      "? ?:\t?",
      "? ?:\t?\n",
      "?\n? ?: ?",
      "[? ?: ?",
      "{? ?: ?, ",
      "- ? ?:\t?\n",
      "&a [*a]\n",
      "a: &a\n  b: *a\n  c: *a\n  <<: *a\n",
      std::string("a: \"\\0\"\nb: \0", 12),
      "%YAML 1.1\n%YAML 1.1\n---\n",
      "%TAG ! !\n%TAG ! !\n---\n",
      "a: !<tag:yaml.org,2002:str\n",
      "\xef\xbb\xbf\xef\xbb\xbf",
      "'",
      "a: |\n b\n  c\n d\n",
  };
  for (const auto& yaml : cases) {
    auto got = ParseTree(yaml);
    if (got.ok()) continue;  // some of them are valid YAML
    const auto* pe = got.error().As<ParseError>();
    ASSERT_NE(pe, nullptr) << ::testing::PrintToString(yaml) << ": " << got.error().Message();
    EXPECT_GT(pe->Line(), 0) << ::testing::PrintToString(yaml);
  }
}

}  // namespace
}  // namespace brannow::yaml

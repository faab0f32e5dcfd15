// The manifest values against a real YAML reader: every value that can be
// one line of text must read back from the manifest as a string of exactly
// that text (plain when the plain-text check lets it in as it is, quoted
// otherwise), and leave the other lines alone.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ops/manifests.h"
#include "yaml/scalar.h"
#include "yaml/tree.h"

using namespace brannow;

namespace {

const yaml::Node* Get(const yaml::Node& m, std::string_view key) {
  if (m.kind != yaml::Node::Kind::kMapping) return nullptr;
  for (const auto& [k, v] : m.entries) {
    if (k->kind == yaml::Node::Kind::kScalar && k->text == key) return v.get();
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  if (!yaml::LineTextProblem(value).empty()) return 0;
  const bool plain = yaml::PlainTextProblem(value).empty();
  auto tree = yaml::ParseTree(ops::ServiceAccountManifest(value, "ns"));
  if (!tree.ok() || *tree == nullptr) std::abort();
  const yaml::Node* metadata = Get(**tree, "metadata");
  if (metadata == nullptr || metadata->entries.size() != 2) std::abort();
  const yaml::Node* name = Get(*metadata, "name");
  const yaml::Node* ns = Get(*metadata, "namespace");
  if (name == nullptr || ns == nullptr) std::abort();
  if (name->kind != yaml::Node::Kind::kScalar || name->plain != plain || !name->tag.empty() ||
      name->text != value) {
    std::abort();
  }
  if (plain && yaml::ResolveCore(name->text) != yaml::ScalarKind::kString) std::abort();
  if (ns->text != "ns" || (*tree)->entries.size() != 4) std::abort();
  return 0;
}

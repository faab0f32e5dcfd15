/*
 * Splits text at "---" lines, has ParseTree read each piece and turns the tree recursively into a
 * JSON value. A piece that fails to parse or has no root adds nothing to the result.
 */
#include "testing/yaml_json.h"

#include <regex>
#include <sstream>

namespace brannow::testing {

namespace bj = boost::json;

bj::value ToJSON(const yaml::Node& n) {
  using Kind = yaml::Node::Kind;
  if (n.kind == Kind::kSequence) {
    bj::array a;
    for (const auto& item : n.items) a.push_back(ToJSON(*item));
    return a;
  }
  if (n.kind == Kind::kMapping) {
    bj::object o;
    for (const auto& [k, v] : n.entries) o[k->text] = ToJSON(*v);
    return o;
  }
  if (n.plain) {
    static const std::regex integer("-?[0-9]+");
    // Base 10, so 007 becomes 7; std::stoll throws std::out_of_range for digits beyond the range
    // of long long.
    if (std::regex_match(n.text, integer)) return std::stoll(n.text);
    if (n.text == "true" || n.text == "false") return n.text == "true";
    if (n.text == "null" || n.text == "~" || n.text.empty()) return nullptr;
  }
  return bj::string(n.text);
}

std::vector<bj::value> YAMLDocuments(const std::string& text) {
  std::vector<bj::value> docs;
  std::istringstream in(text);
  std::string line, doc;
  auto flush = [&] {
    auto tree = yaml::ParseTree(doc);
    if (tree.ok() && tree.value()) docs.push_back(ToJSON(*tree.value()));
    doc.clear();
  };
  while (std::getline(in, line)) {
    if (line == "---") {
      flush();
      continue;
    }
    doc += line + "\n";
  }
  // The last document has no "---" after it to flush it.
  flush();
  return docs;
}

}  // namespace brannow::testing

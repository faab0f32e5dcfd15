// YAML documents read as JSON values, for tests that check manifests, rule
// files and the documentation's examples.
#pragma once

#include <boost/json/value.hpp>
#include <initializer_list>
#include <string>
#include <vector>

#include "yaml/tree.h"

namespace brannow::testing {

// A YAML node as JSON: plain scalars that read as integers, booleans or null
// become those, everything else a string (enough for Kubernetes manifests).
boost::json::value ToJSON(const yaml::Node& n);

// Every YAML document of text (separated by "---" lines), as JSON.
std::vector<boost::json::value> YAMLDocuments(const std::string& text);

}  // namespace brannow::testing

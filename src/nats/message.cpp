/*
 * Keeps message headers in a vector of names with their value lists, plus a hash index from name
 * to position that is filled only while there are many names. Lookups and edits go through Find,
 * which answers with the entry count for a missing name; Add and Set then change the entry found
 * or hand over to Append. Append and Erase change which positions exist, so they also keep the
 * index in step.
 */
#include "nats/message.h"

#include <cstddef>

namespace brannow::nats {

size_t Headers::Find(std::string_view name) const {
  if (!index_.empty()) {
    auto it = index_.find(std::string(name));
    return it == index_.end() ? entries_.size() : it->second;
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].first == name) return i;
  }
  return entries_.size();
}

// The name must not be present yet: Find stops at the first entry of a name, so a second one would
// never be reached.
void Headers::Append(std::string_view name, std::string_view value) {
  entries_.emplace_back(std::string(name), std::vector<std::string>{std::string(value)});
  if (!index_.empty()) {
    index_.emplace(entries_.back().first, entries_.size() - 1);
  } else if (entries_.size() > kIndexFrom) {
    // The 17th name gets here and indexes all 17; later ones take the branch above.
    index_.reserve(entries_.size() * 2);
    for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
  }
}

void Headers::Add(std::string_view name, std::string_view value) {
  size_t i = Find(name);
  if (i < entries_.size()) {
    entries_[i].second.emplace_back(value);
    return;
  }
  Append(name, value);
}

void Headers::Set(std::string_view name, std::string_view value) {
  size_t i = Find(name);
  if (i < entries_.size()) {
    entries_[i].second.assign(1, std::string(value));
    return;
  }
  Append(name, value);
}

bool Headers::Erase(std::string_view name) {
  size_t i = Find(name);
  if (i == entries_.size()) return false;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  if (!index_.empty()) {
    // Rare (the client erases nothing on the read path): the positions after
    // i moved down, so the index is made again.
    index_.clear();
    if (entries_.size() > kIndexFrom) {
      for (size_t k = 0; k < entries_.size(); ++k) index_.emplace(entries_[k].first, k);
    }
  }
  return true;
}

const std::vector<std::string>* Headers::Values(std::string_view name) const {
  size_t i = Find(name);
  return i < entries_.size() ? &entries_[i].second : nullptr;
}

std::string Headers::Get(std::string_view name) const {
  const auto* v = Values(name);
  if (v == nullptr || v->empty()) return {};
  return v->front();
}

std::vector<std::string> Headers::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(entries_.size());
  for (const auto& e : entries_) keys.push_back(e.first);
  return keys;
}

}  // namespace brannow::nats

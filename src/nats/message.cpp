#include "nats/message.h"

#include <algorithm>

namespace brannow::nats {

void Headers::Add(std::string_view name, std::string_view value) {
  for (auto& e : entries_) {
    if (e.first == name) {
      e.second.emplace_back(value);
      return;
    }
  }
  entries_.emplace_back(std::string(name), std::vector<std::string>{std::string(value)});
}

void Headers::Set(std::string_view name, std::string_view value) {
  for (auto& e : entries_) {
    if (e.first == name) {
      e.second.assign(1, std::string(value));
      return;
    }
  }
  entries_.emplace_back(std::string(name), std::vector<std::string>{std::string(value)});
}

bool Headers::Erase(std::string_view name) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.first == name; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

const std::vector<std::string>* Headers::Values(std::string_view name) const {
  for (const auto& e : entries_) {
    if (e.first == name) return &e.second;
  }
  return nullptr;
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

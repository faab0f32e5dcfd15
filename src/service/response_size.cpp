#include "service/response_size.h"

#include <algorithm>

namespace brannow::service {

int64_t MessageLimits::Largest() const {
  int64_t out = 0;
  for (int64_t l : {max_payload, max_msg_size}) {
    if (l > 0) out = out == 0 ? l : std::min(out, l);
  }
  return out;
}

size_t MessageSize(std::string_view payload, const Headers* headers) {
  size_t n = payload.size();
  if (headers != nullptr) {
    // As the client writes the block: "NATS/1.0\r\n", "name: value\r\n"
    // per field, and the closing "\r\n".
    n += 10 + 2;
    for (const auto& f : *headers) n += f.name.size() + 2 + f.value.size() + 2;
  }
  return n;
}

Error CheckMessageSize(size_t size, const MessageLimits& limits) {
  const int64_t largest = limits.Largest();
  if (largest <= 0 || size <= static_cast<uint64_t>(largest)) return {};
  auto limit = [](int64_t v) { return v > 0 ? std::to_string(v) : std::string("none"); };
  return MakeError("response of " + std::to_string(size) +
                   " bytes exceeds the largest message allowed, " + std::to_string(largest) +
                   " bytes (server max_payload " + limit(limits.max_payload) +
                   ", stream max_msg_size " + limit(limits.max_msg_size) + ")");
}

}  // namespace brannow::service

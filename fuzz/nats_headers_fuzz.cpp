// The header block of a received NATS message ("NATS/1.0[ status[ text]]",
// then "Name: value" lines) on arbitrary bytes. The first byte picks the
// field bound (so that it is reached often); the rest is the block. Checked:
// a block is read or refused, never half-read; a read block has at most the
// bound's fields, each name non-empty and free of ':' and CRLF, each value
// free of CRLF and of surrounding blanks; every name is found again
// by lookup; a refused one that does not open with "NATS/1.0" says so; and
// a block written back from the headers read gives the same headers.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nats/message.h"
#include "nats/protocol.h"

using namespace brannow;
using namespace brannow::nats;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t maxFields = data[0] % 64;
  std::string_view block(reinterpret_cast<const char*>(data + 1), size - 1);

  Message m;
  Error err = detail::ParseHeaderBlock(block, m, maxFields);
  if (err) {
    if (!m.headers.empty()) std::abort();  // nothing half-read is left behind
    if (block.substr(0, 8) != "NATS/1.0" && err.Message() != "nats: bad header block") {
      std::abort();
    }
    return 0;
  }
  if (!m.has_headers || block.substr(0, 8) != "NATS/1.0") std::abort();
  size_t fields = 0;
  for (const auto& [name, values] : m.headers) {
    if (name.empty() || name.find(':') != std::string::npos ||
        name.find("\r\n") != std::string::npos) {
      std::abort();
    }
    const auto* found = m.headers.Values(name);
    if (found == nullptr || found != &values || values.empty()) std::abort();
    for (const auto& v : values) {
      if (v.find("\r\n") != std::string::npos) std::abort();
      if (!v.empty() &&
          (v.front() == ' ' || v.front() == '\t' || v.back() == ' ' || v.back() == '\t')) {
        std::abort();
      }
      ++fields;
    }
  }
  if (fields > maxFields) std::abort();

  // What was read survives being written and read again, when it can be
  // written at all (names with blanks or controls are refused for sending).
  if (!detail::ValidateHeaders(m.headers)) {
    std::string again;
    detail::AppendHeaderBlock(again, m.headers);
    Message back;
    if (detail::ParseHeaderBlock(again, back, maxFields)) std::abort();
    if (!(back.headers == m.headers)) std::abort();
  }
  return 0;
}

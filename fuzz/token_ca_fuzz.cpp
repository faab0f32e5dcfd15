// The token-and-CA builder and its base64: the first byte picks the part.
// A document that is built is a compact JSON object of texts with the two
// members; base64 that decodes encodes back to the same bytes' decoding.
#include <boost/json/parse.hpp>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/strings.h"
#include "ops/token_ca.h"

using namespace brannow;
using namespace brannow::ops;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 3;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (mode == 0) {
    auto doc = buildTokenAndCAJSON(text);
    if (!doc.ok()) return 0;
    boost::system::error_code ec;
    auto v = boost::json::parse(*doc, ec);
    if (ec || !v.is_object() || v.as_object().size() != 2) std::abort();
    for (const auto& [k, val] : v.as_object()) {
      if (!val.is_string()) std::abort();
    }
    auto withHost = injectKubernetesHost(*doc, " https://10.0.0.1:6443 ");
    if (!withHost.ok()) std::abort();
    auto h = boost::json::parse(*withHost, ec);
    if (ec || h.as_object().size() != 3 ||
        h.as_object().at("kubernetes_host") != "https://10.0.0.1:6443") {
      std::abort();
    }
  } else if (mode == 1) {
    auto bytes = DecodeBase64(text);
    if (!bytes.ok()) return 0;
    auto again = DecodeBase64(EncodeBase64(*bytes));
    if (!again.ok() || *again != *bytes) std::abort();
  } else {
    // Any text as the document given to the host injection.
    auto out = injectKubernetesHost(text, "h");
    if (out.ok()) {
      boost::system::error_code ec;
      auto v = boost::json::parse(*out, ec);
      if (ec || !v.is_object()) std::abort();
    }
  }
  return 0;
}

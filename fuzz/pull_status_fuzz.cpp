// Status messages on a pull request's inbox, read the way the pull
// subscription reads them: every message the parser makes of the bytes is
// classified, and a status keeps its code, a description cleaned of control
// bytes within 256 bytes, and a pending count that is absent or not negative.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "nats/jetstream_pull.h"
#include "nats/parser.h"

using namespace brannow;
using namespace brannow::nats;

namespace {

struct Events : ParserEvents {
  std::vector<Message> msgs;
  void OnInfo(const ServerInfo&) override {}
  void OnMsg(uint64_t, Message m) override {
    if (msgs.size() < 64) msgs.push_back(std::move(m));
  }
  void OnPing() override {}
  void OnPong() override {}
  void OnErr(const std::string&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Parser p;
  Events ev;
  std::ignore = p.Feed(text, ev);  // a protocol error ends the input; what came before counts
  for (const Message& m : ev.msgs) {
    const PullStatus st = ClassifyPullStatus(m);
    if (st.code != m.status) std::abort();
    if (st.description.size() > 256 + 16) std::abort();
    for (unsigned char c : st.description) {
      if (c < 0x20 || c == 0x7f) std::abort();
    }
    if (st.pending_messages < -1) std::abort();
    if (m.status == 100 && st.kind != PullStatusKind::kHeartbeat) std::abort();
    if ((m.status == 404 || m.status == 408) && st.kind != PullStatusKind::kRequestEnded) {
      std::abort();
    }
    if (std::string(ToString(st.kind)).empty()) std::abort();
  }
  return 0;
}

// The NATS protocol parser on arbitrary server bytes in arbitrary pieces. The
// first byte says how many of the next bytes give the piece sizes (used in
// turn); the rest is the stream. Odd sids take at most 64 bytes a message.
// Checked: the events and the error are the same as when the stream comes
// whole (messages read past included); an error is a protocol error value and
// sticks; each message's payload has the size its control line announced.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "nats/parser.h"

using namespace brannow;
using namespace brannow::nats;

namespace {

class Recorder : public ParserEvents {
 public:
  std::vector<std::string> events;
  std::vector<size_t> msg_sizes;  // payload (after headers) of each message, in order
  void OnInfo(const ServerInfo& info) override {
    events.push_back("INFO " + std::to_string(info.max_payload) + " " +
                     std::to_string(info.connect_urls.size()));
  }
  void OnMsg(uint64_t sid, Message m) override {
    std::string e = "MSG " + m.subject + " " + std::to_string(sid) + " " + m.reply + " " + m.data;
    for (const auto& [k, vs] : m.headers) {
      for (const auto& v : vs) e += " " + k + ":" + v;
    }
    e += " status=" + std::to_string(m.status);
    events.push_back(std::move(e));
    msg_sizes.push_back(m.data.size());
  }
  void OnPing() override { events.push_back("PING"); }
  void OnPong() override { events.push_back("PONG"); }
  void OnOk() override { events.push_back("+OK"); }
  void OnErr(const std::string& text) override { events.push_back("-ERR " + text); }
  void OnBadHeaders(const std::string& subject, const Error&) override {
    events.push_back("BAD " + subject);
    msg_sizes.push_back(SIZE_MAX);  // skipped: its size is not checked
  }
  // Odd sids take at most 64 bytes, so that messages are also read past.
  size_t MessageLimit(uint64_t sid) override { return sid % 2 == 1 ? 64 : SIZE_MAX; }
  void OnTooLarge(uint64_t sid, const std::string& subject, size_t size) override {
    if (sid % 2 != 1 || size <= 64) std::abort();
    events.push_back("TOO LARGE " + subject + " " + std::to_string(sid) + " " +
                     std::to_string(size));
    msg_sizes.push_back(SIZE_MAX);  // dropped unread: its size is not checked
  }
};

// Blank-separated fields, as the protocol has them; written here again on
// purpose, so that the check below does not rest on the parser's own code.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The payload sizes the control lines of the first `count` messages announce,
// read independently of the parser (which has accepted those lines).
std::vector<size_t> AnnouncedSizes(std::string_view s, size_t count) {
  std::vector<size_t> out;
  size_t pos = 0;
  while (out.size() < count) {
    size_t eol = s.find("\r\n", pos);
    if (eol == std::string_view::npos) std::abort();  // the parser saw a message here
    auto f = Fields(s.substr(pos, eol - pos));
    pos = eol + 2;
    if (f.empty()) continue;
    const std::string op = Upper(f[0]);
    if (op != "MSG" && op != "HMSG") continue;
    const size_t total = std::stoull(std::string(f.back()));
    const size_t hdr = op == "HMSG" ? std::stoull(std::string(f[f.size() - 2])) : 0;
    out.push_back(total - hdr);
    pos += total + 2;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t n_sizes = std::min<size_t>(data[0] % 8 + 1, size - 1);
  const uint8_t* sizes = data + 1;
  std::string_view stream(reinterpret_cast<const char*>(data + 1 + n_sizes), size - 1 - n_sizes);

  // Small limits so that the size checks are reached often.
  Recorder whole_ev;
  Parser whole(512);
  const Error whole_err = whole.Feed(stream, whole_ev);

  Recorder ev;
  Parser p(512);
  Error err;
  size_t pos = 0;
  for (size_t i = 0; pos < stream.size(); ++i) {
    size_t piece = n_sizes == 0 ? stream.size() : sizes[i % n_sizes];
    if (piece == 0) {  // an empty piece, then one byte
      if ((err = p.Feed({}, ev))) break;
      piece = 1;
    }
    piece = std::min(piece, stream.size() - pos);
    err = p.Feed(stream.substr(pos, piece), ev);
    pos += piece;
    if (err) break;
  }
  if (ev.events != whole_ev.events) std::abort();
  if (static_cast<bool>(err) != static_cast<bool>(whole_err)) std::abort();
  if (err) {
    if (err.Message() != whole_err.Message()) std::abort();
    if (err.Message().rfind("nats: protocol error: ", 0) != 0) std::abort();
    if (p.Buffered() != 0) std::abort();
    // It sticks: the same error, and nothing more is read.
    if (!(p.Feed("PING\r\n", ev) == err) || ev.events.size() != whole_ev.events.size()) {
      std::abort();
    }
  } else if (p.Buffered() != whole.Buffered()) {
    std::abort();
  }

  const auto announced = AnnouncedSizes(stream, ev.msg_sizes.size());
  for (size_t i = 0; i < announced.size(); ++i) {
    if (ev.msg_sizes[i] != SIZE_MAX && ev.msg_sizes[i] != announced[i]) std::abort();
  }
  return 0;
}

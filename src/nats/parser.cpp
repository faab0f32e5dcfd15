#include "nats/parser.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <charconv>

#include "core/strings.h"
#include "nats/protocol.h"

namespace brannow::nats {

namespace {

// Capacity the read buffer may keep between messages.
constexpr size_t kKeptBuffer = 256 * 1024;

// Splits a control line into blank-separated fields.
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

// A decimal count: digits only, no sign, within uint64_t.
bool ParseCount(std::string_view s, uint64_t& v) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

// Longest -ERR text kept: it goes into errors and log lines.
constexpr size_t kMaxErrText = 1024;

std::string ErrText(std::string_view rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (rest.size() >= 2 && rest.front() == '\'' && rest.back() == '\'') {
    rest = rest.substr(1, rest.size() - 2);
  }
  return CutText(CleanPeerText(AsciiLower(rest)), kMaxErrText);
}

}  // namespace

Result<ServerInfo> ParseServerInfo(std::string_view json) {
  boost::system::error_code ec;
  auto v = boost::json::parse(json, ec);
  if (ec || !v.is_object()) return MakeError("nats: bad INFO from server");
  const auto& o = v.as_object();
  ServerInfo info;
  if (auto* p = o.if_contains("max_payload")) {
    // Held as int64 or uint64 by the JSON reader; anything else, or a value
    // outside 1..ceiling, cannot be a real server's limit.
    int64_t mp = 0;
    if (p->is_int64()) {
      mp = p->as_int64();
    } else if (!p->is_uint64()) {
      return MakeError("nats: bad INFO from server: max_payload is not an integer");
    } else {
      mp = -1;  // beyond int64_t, so beyond the ceiling
    }
    if (mp < 1 || mp > kMaxPayloadCeiling) {
      return MakeError("nats: bad INFO from server: max_payload out of range");
    }
    info.max_payload = mp;
    info.max_payload_given = true;
  }
  if (auto* p = o.if_contains("headers"); p && p->is_bool()) info.headers = p->as_bool();
  if (auto* p = o.if_contains("tls_required"); p && p->is_bool()) info.tls_required = p->as_bool();
  if (auto* p = o.if_contains("auth_required"); p && p->is_bool()) {
    info.auth_required = p->as_bool();
  }
  if (auto* p = o.if_contains("nonce"); p && p->is_string()) info.nonce = p->as_string();
  if (auto* p = o.if_contains("connect_urls"); p && p->is_array()) {
    for (const auto& u : p->as_array()) {
      if (u.is_string()) info.connect_urls.emplace_back(u.as_string());
    }
  }
  return info;
}

Error Parser::Fail(std::string text) {
  failed_ = MakeError("nats: protocol error: " + text);
  buf_.clear();
  buf_.shrink_to_fit();
  scanned_ = 0;
  pending_ = {};
  return failed_;
}

Error Parser::Feed(std::string_view data, ParserEvents& ev) {
  if (failed_) return failed_;
  // A message over the receiver's limit is dropped as it comes, never held.
  if (pending_.active && pending_.skip && pending_.skip_left > 0 && buf_.empty()) {
    const size_t n = std::min(pending_.skip_left, data.size());
    pending_.skip_left -= n;
    data.remove_prefix(n);
  }
  buf_.append(data);
  size_t pos = 0;
  for (;;) {
    if (pending_.active && pending_.skip) {
      const size_t n = std::min(pending_.skip_left, buf_.size() - pos);
      pending_.skip_left -= n;
      pos += n;
      if (pending_.skip_left > 0 || buf_.size() - pos < 2) break;
      if (buf_[pos] != '\r' || buf_[pos + 1] != '\n') return Fail("message not followed by CRLF");
      pos += 2;
      Pending p = std::move(pending_);
      pending_ = {};
      ev.OnTooLarge(p.sid, p.subject, p.total);
      continue;
    }
    if (pending_.active) {
      // total is at most max_payload (checked on its line), so this cannot wrap.
      const size_t need = pending_.total + 2;
      if (buf_.size() - pos < need) break;
      if (buf_[pos + pending_.total] != '\r' || buf_[pos + pending_.total + 1] != '\n') {
        return Fail("message not followed by CRLF");
      }
      std::string_view body(buf_.data() + pos, pending_.total);
      Message m;
      m.subject = std::move(pending_.subject);
      m.reply = std::move(pending_.reply);
      const uint64_t sid = pending_.sid;
      const bool hasHdr = pending_.has_hdr;
      const size_t hdrLen = pending_.hdr_len;
      pending_ = {};
      pos += need;
      if (hasHdr) {
        if (Error err = detail::ParseHeaderBlock(body.substr(0, hdrLen), m)) {
          ev.OnBadHeaders(m.subject, err);
          continue;
        }
      }
      m.data.assign(body.substr(hdrLen));
      ev.OnMsg(sid, std::move(m));
      continue;
    }
    // Where the search for this line's end stopped last time (less one byte,
    // in case a CR was the last byte seen).
    const size_t from = std::max(pos, scanned_ > 0 ? scanned_ - 1 : 0);
    auto eol = buf_.find("\r\n", from);
    scanned_ = 0;
    if (eol == std::string::npos) {
      if (buf_.size() - pos > kMaxServerControlLine) return Fail("control line too long");
      scanned_ = buf_.size() - pos;  // relative to the line's start, which moves to 0 below
      break;
    }
    if (eol - pos > kMaxServerControlLine) return Fail("control line too long");
    std::string_view line(buf_.data() + pos, eol - pos);
    pos = eol + 2;
    if (auto e = Line(line, ev)) return e;
  }
  buf_.erase(0, pos);
  // After a big message the buffer would keep its size for good; what
  // remains is moved to a buffer of its own size instead, and the big one
  // given back.
  if (buf_.capacity() > kKeptBuffer && buf_.size() <= kKeptBuffer / 2) buf_.shrink_to_fit();
  return {};
}

Error Parser::Line(std::string_view line, ParserEvents& ev) {
  auto f = Fields(line);
  if (f.empty()) return {};
  auto op = f[0];
  if (EqualsNoCase(op, "MSG") || EqualsNoCase(op, "HMSG")) {
    // MSG <subject> <sid> [reply] <size>
    // HMSG <subject> <sid> [reply] <header size> <total size>
    const bool hdr = op.size() == 4;
    const size_t need = hdr ? 5 : 4;
    if (f.size() != need && f.size() != need + 1) return Fail("bad MSG line");
    Pending p;
    p.active = true;
    p.has_hdr = hdr;
    p.subject = std::string(f[1]);
    if (!ParseCount(f[2], p.sid)) return Fail("bad sid");
    size_t i = 3;
    if (f.size() == need + 1) p.reply = std::string(f[i++]);
    uint64_t hdrLen = 0, total = 0;
    if (hdr && !ParseCount(f[i++], hdrLen)) return Fail("bad header size");
    if (!ParseCount(f[i], total)) return Fail("bad message size");
    if (total > static_cast<uint64_t>(max_payload_)) {
      return Fail("message size " + std::to_string(total) + " exceeds max_payload " +
                  std::to_string(max_payload_));
    }
    if (hdrLen > total) return Fail("header larger than message");
    p.hdr_len = static_cast<size_t>(hdrLen);
    p.total = static_cast<size_t>(total);
    if (p.total > ev.MessageLimit(p.sid)) {
      p.skip = true;
      p.skip_left = p.total;
    }
    pending_ = std::move(p);
    return {};
  }
  if (EqualsNoCase(op, "PING")) {
    ev.OnPing();
    return {};
  }
  if (EqualsNoCase(op, "PONG")) {
    ev.OnPong();
    return {};
  }
  if (EqualsNoCase(op, "+OK")) {
    ev.OnOk();
    return {};
  }
  if (EqualsNoCase(op, "-ERR")) {
    ev.OnErr(ErrText(line.substr(4)));
    return {};
  }
  if (EqualsNoCase(op, "INFO")) {
    auto info = ParseServerInfo(line.size() > 5 ? line.substr(5) : std::string_view());
    if (!info.ok()) {
      std::string why = info.error().Message();
      if (why.rfind("nats: ", 0) == 0) why.erase(0, 6);
      return Fail(why);
    }
    if (info->max_payload_given) max_payload_ = info->max_payload;
    ev.OnInfo(*info);
    return {};
  }
  return Fail("unknown operation");
}

}  // namespace brannow::nats

/*
 * Turns server addresses into ServerURL values and converts header blocks between Headers and
 * their wire text. A comma-separated list is cut into items, ParseOne takes scheme and credentials
 * off each, and ParseHostAndPort reads what is left; ParseHostPort enters at that last step for
 * bare addresses. AppendHeaderBlock writes names and values unchecked, so ValidateHeaders has to
 * pass first on headers that may hold line breaks. ParseHeaderBlock fills the message it is given
 * as it goes, so a failure can leave it partly set.
 */
#include "nats/protocol.h"

#include <charconv>

#include "core/strings.h"

namespace brannow::nats::detail {
namespace {

// Runs on parts already split at '@' and ':', so an escaped separator stays inside its part:
// "p%3Aq" becomes the password "p:q".
Result<std::string> DecodeCredential(std::string_view s) {
  auto out = PercentDecode(s);
  if (!out) return MakeError("bad percent escape in credentials");
  return std::move(*out);
}

Error ParseHostAndPort(std::string_view hp, ServerURL& u) {
  std::string_view host, port;
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return MakeError("unterminated IPv6 address");
    host = hp.substr(1, close - 1);
    auto rest = hp.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return MakeError("unexpected text after IPv6 address");
      port = rest.substr(1);
      if (port.empty()) return MakeError("missing port");
    }
  } else {
    // The first and last colon must be the same one: "::1" is refused here, because its last group
    // could not be told from a port.
    auto colon = hp.rfind(':');
    if (colon != std::string_view::npos) {
      if (hp.find(':') != colon) return MakeError("IPv6 address without brackets");
      host = hp.substr(0, colon);
      port = hp.substr(colon + 1);
      if (port.empty()) return MakeError("missing port");
    } else {
      host = hp;
    }
  }
  if (host.empty()) return MakeError("missing host");
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '@' || c == '?' || c == '#') {
      return MakeError("invalid host");
    }
  }
  u.host = std::string(host);
  // Without a port the value already in u stays. The number must take up the whole text, so "42x"
  // fails, as do 0 and 65536.
  if (!port.empty()) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    if (ec != std::errc() || p != port.data() + port.size() || v == 0 || v > 65535) {
      return MakeError("invalid port");
    }
    u.port = static_cast<uint16_t>(v);
  }
  return {};
}

Result<ServerURL> ParseOne(std::string_view s) {
  ServerURL u;
  auto sep = s.find("://");
  if (sep != std::string_view::npos) {
    std::string scheme = AsciiLower(s.substr(0, sep));
    if (scheme == "tls") {
      u.tls = true;
    } else if (scheme != "nats") {
      return MakeError("unsupported scheme (use nats:// or tls://)");
    }
    s.remove_prefix(sep + 3);
  }
  // Path, query or fragment carry nothing for NATS; a bare trailing slash is fine.
  auto end = s.find_first_of("/?#");
  // This cut comes before the search for '@', so a '/', '?' or '#' in a password has to be
  // percent-encoded.
  if (end != std::string_view::npos) {
    if (s.substr(end) != "/") return MakeError("unexpected path in server URL");
    s = s.substr(0, end);
  }
  // The last '@' ends the credentials and the first ':' splits them: "u:a:b@c@host" gives user
  // "u", password "a:b@c" and host "host". With no colon the whole text is a token.
  auto at = s.rfind('@');
  if (at != std::string_view::npos) {
    auto userinfo = s.substr(0, at);
    s.remove_prefix(at + 1);
    auto colon = userinfo.find(':');
    if (colon == std::string_view::npos) {
      auto tok = DecodeCredential(userinfo);
      if (!tok) return tok.error();
      u.token = *tok;
    } else {
      auto user = DecodeCredential(userinfo.substr(0, colon));
      if (!user) return user.error();
      auto pass = DecodeCredential(userinfo.substr(colon + 1));
      if (!pass) return pass.error();
      u.user = *user;
      u.password = *pass;
    }
  }
  if (auto err = ParseHostAndPort(s, u)) return err;
  return u;
}

}  // namespace

// Leaves out the user, password and token, so the text can go where credentials must not.
std::string ServerURL::Redacted() const {
  return std::string(tls ? "tls://" : "nats://") + HostPort();
}

std::string ServerURL::HostPort() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

Result<std::vector<ServerURL>> ParseServerURLs(std::string_view urls) {
  std::vector<ServerURL> out;
  size_t index = 0;
  while (true) {
    auto comma = urls.find(',');
    auto part = TrimBlanks(urls.substr(0, comma));
    // Blank items are skipped but still counted, so for "a,,b:0" the error names #3.
    ++index;
    if (!part.empty()) {
      auto u = ParseOne(part);
      if (!u) {
        return Wrap("nats: invalid server URL #" + std::to_string(index), u.error());
      }
      out.push_back(std::move(*u));
    }
    if (comma == std::string_view::npos) break;
    urls.remove_prefix(comma + 1);
  }
  if (out.empty()) return MakeError("nats: no server URL given");
  return out;
}

Result<ServerURL> ParseHostPort(std::string_view hostport) {
  ServerURL u;
  if (auto err = ParseHostAndPort(TrimBlanks(hostport), u)) return err;
  u.implicit = true;
  return u;
}

// A colon in a name would move the point where the reader splits the line, and a CR or LF in a
// value would break the line in two.
Error ValidateHeaders(const Headers& h) {
  for (const auto& [name, values] : h) {
    if (name.empty()) return MakeError("nats: empty header name");
    for (char c : name) {
      auto uc = static_cast<unsigned char>(c);
      if (uc <= ' ' || uc == 0x7f || c == ':') {
        return MakeError("nats: invalid header name");
      }
    }
    for (const auto& v : values) {
      if (v.find_first_of("\r\n") != std::string::npos) {
        return MakeError("nats: invalid header value for \"" + name + "\"");
      }
    }
  }
  return {};
}

void AppendHeaderBlock(std::string& out, const Headers& h) {
  out += "NATS/1.0\r\n";
  for (const auto& [name, values] : h) {
    // Each value gets its own line under the repeated name, which ParseHeaderBlock gathers again
    // through Add; a name without values writes nothing.
    for (const auto& v : values) {
      out += name;
      out += ": ";
      out += v;
      out += "\r\n";
    }
  }
  out += "\r\n";
}

Error ParseHeaderBlock(std::string_view block, Message& msg, size_t maxFields) {
  constexpr std::string_view kPrefix = "NATS/1.0";
  if (block.substr(0, kPrefix.size()) != kPrefix) return MakeError("nats: bad header block");
  msg.has_headers = true;
  auto eol = block.find("\r\n");
  if (eol == std::string_view::npos) return MakeError("nats: bad header block");
  auto status = TrimBlanks(block.substr(kPrefix.size(), eol - kPrefix.size()));
  if (!status.empty()) {
    auto sp = status.find(' ');
    auto code = status.substr(0, sp);
    int v = 0;
    auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), v);
    if (ec != std::errc() || p != code.data() + code.size()) {
      return MakeError("nats: bad status in header block");
    }
    msg.status = v;
    if (sp != std::string_view::npos)
      msg.status_text = std::string(TrimBlanks(status.substr(sp + 1)));
  }
  block.remove_prefix(eol + 2);
  // Counts header lines, not distinct names, so one name repeated often enough also reaches the
  // limit.
  size_t fields = 0;
  while (!block.empty()) {
    eol = block.find("\r\n");
    auto line = block.substr(0, eol);
    // A last line without CRLF is still read; emptying the block then ends the loop.
    block.remove_prefix(eol == std::string_view::npos ? block.size() : eol + 2);
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;  // not a header line
    if (++fields > maxFields) {
      msg.headers = Headers();
      return MakeError("nats: header block has more than " + std::to_string(maxFields) + " fields");
    }
    msg.headers.Add(line.substr(0, colon), TrimBlanks(line.substr(colon + 1)));
  }
  return {};
}

}  // namespace brannow::nats::detail

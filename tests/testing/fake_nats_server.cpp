/*
 * A background thread plays the server for one client at a time, while test threads register
 * answers, push raw bytes and read what was recorded. Loop accepts a connection and hands it to
 * Serve, which greets it, buffers its input and lets Handle take one protocol item at a time off
 * the front. A publication with a reply subject is answered by looking up the client's own
 * subscription for that subject and sending a MSG under its sid. The destructor ends both loops
 * through a pipe that each polls beside its socket.
 */
#include "testing/fake_nats_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <tuple>
#include <vector>

namespace brannow::testing {

namespace {

bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    // send may take only part of the bytes, hence the loop; MSG_NOSIGNAL turns a closed peer into
    // a false return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The fields are views into line, so they last only as long as the buffer behind it; runs of
// blanks yield no empty fields.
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

// Reads leading digits only: "12x" gives 12, while text without a leading digit or a number too
// large for size_t gives 0.
size_t Number(std::string_view s) {
  size_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// NATS subject matching with "*" and ">" in the pattern.
bool Matches(std::string_view pattern, std::string_view subject) {
  // Compares one dot-separated token per turn. Pattern "a.*" against "a.b.c" passes "a" and "b",
  // then fails because only the subject has a token left.
  for (;;) {
    size_t pd = pattern.find('.'), sd = subject.find('.');
    std::string_view pt = pattern.substr(0, pd), st = subject.substr(0, sd);
    if (pt == ">") return true;
    if (pt != "*" && pt != st) return false;
    if (pd == std::string_view::npos || sd == std::string_view::npos) {
      return pd == std::string_view::npos && sd == std::string_view::npos;
    }
    pattern.remove_prefix(pd + 1);
    subject.remove_prefix(sd + 1);
  }
}

}  // namespace

FakeNATSServer::FakeNATSServer(std::string info) : info_(std::move(info)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
  // back into a.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::listen(listen_fd_, 8) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::pipe2(wake_fd_, O_CLOEXEC) != 0) {
    return;
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Loop(); });
}

FakeNATSServer::~FakeNATSServer() {
  // Set before the wake byte, so a loop woken by it sees the flag. The byte is never read, which
  // keeps the pipe readable for Serve's poll and then Loop's.
  stop_ = true;
  if (wake_fd_[1] >= 0) {
    char b = 1;
    std::ignore = ::write(wake_fd_[1], &b, 1);  // a full pipe already wakes the loop
  }
  {
    std::lock_guard lk(mu_);
    if (client_fd_ >= 0) ::shutdown(client_fd_, SHUT_RDWR);
  }
  // The descriptors are closed only after the join, since the thread polls them until it ends.
  if (thread_.joinable()) thread_.join();
  for (int fd : {listen_fd_, wake_fd_[0], wake_fd_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void FakeNATSServer::Answer(std::string prefix, Answerer f) {
  std::lock_guard lk(mu_);
  answers_[std::move(prefix)] = std::move(f);
}

bool FakeNATSServer::Send(std::string_view bytes) {
  std::lock_guard lk(mu_);
  return client_fd_ >= 0 && SendAll(client_fd_, bytes);
}

std::string FakeNATSServer::Msg(std::string_view subject, uint64_t sid, std::string_view payload,
                                std::string_view reply) {
  std::string m = "MSG ";
  m += subject;
  m += ' ';
  m += std::to_string(sid);
  m += ' ';
  if (!reply.empty()) {
    m += reply;
    m += ' ';
  }
  m += std::to_string(payload.size());
  m += "\r\n";
  m += payload;
  m += "\r\n";
  return m;
}

uint64_t FakeNATSServer::SidFor(std::string_view subject) {
  std::lock_guard lk(mu_);
  // Subscriptions are visited in sid order, so the lowest matching sid wins.
  for (const auto& [sid, pattern] : subs_) {
    if (Matches(pattern, subject)) return sid;
  }
  return 0;
}

std::vector<std::string> FakeNATSServer::PubSubjects() {
  std::lock_guard lk(mu_);
  return pub_subjects_;
}

std::map<uint64_t, std::string> FakeNATSServer::Subs() {
  std::lock_guard lk(mu_);
  return subs_;
}

void FakeNATSServer::Loop() {
  while (!stop_) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) <= 0 || (p[1].revents & POLLIN) != 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_.fetch_add(1);
    Serve(fd);
  }
}

void FakeNATSServer::Serve(int fd) {
  {
    std::lock_guard lk(mu_);
    client_fd_ = fd;
    subs_.clear();
    unanswered_pings_ = 0;
    // Sent under the same lock that publishes client_fd_, so bytes from Send cannot get ahead of
    // the greeting.
    SendAll(fd, "INFO " + info_ + "\r\n");
  }
  std::string in;
  std::vector<char> buf(64 * 1024);
  while (!stop_) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) <= 0) continue;
    if ((p[1].revents & POLLIN) != 0) break;
    // A new client replaces this one.
    pollfd l{listen_fd_, POLLIN, 0};
    if (::poll(&l, 1, 0) > 0) break;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    in.append(buf.data(), static_cast<size_t>(n));
    // One recv can bring several items or a fragment; whatever Handle cannot use yet stays in the
    // buffer for the next read.
    for (;;) {
      size_t used = Handle(fd, in);
      if (used == 0) break;
      in.erase(0, used);
    }
  }
  std::lock_guard lk(mu_);
  // Cleared and closed under one lock, so Send never writes to a descriptor number that has been
  // closed.
  client_fd_ = -1;
  if (ignore_pings_) last_unanswered_pings_ = unanswered_pings_.load();
  ::close(fd);
}

size_t FakeNATSServer::Handle(int fd, std::string_view in) {
  size_t eol = in.find("\r\n");
  if (eol == std::string_view::npos) return 0;
  auto f = Fields(in.substr(0, eol));
  size_t used = eol + 2;
  if (f.empty()) return used;
  const std::string_view op = f[0];
  if (op == "PING") {
    if (ignore_pings_) {
      ++unanswered_pings_;
      return used;
    }
    std::lock_guard lk(mu_);
    SendAll(fd, "PONG\r\n");
  } else if (op == "SUB" && f.size() >= 3) {
    std::lock_guard lk(mu_);
    subs_[Number(f.back())] = std::string(f[1]);
  } else if (op == "UNSUB" && f.size() >= 2) {
    std::lock_guard lk(mu_);
    subs_.erase(Number(f[1]));
  } else if ((op == "PUB" || op == "HPUB") && f.size() >= 3) {
    const bool hdr = op == "HPUB";
    const size_t total = Number(f.back());
    // The last size of HPUB includes the headers: sizes 12 and 17 mean 12 bytes of headers and 5
    // of payload.
    const size_t hdrLen = hdr ? Number(f[f.size() - 2]) : 0;
    // Waits for the body and its closing line break before recording anything, because the same
    // item is parsed again from its start once more bytes arrive.
    if (in.size() < used + total + 2) return 0;
    Pub pub;
    pub.subject = std::string(f[1]);
    if (f.size() == (hdr ? 5u : 4u)) pub.reply = std::string(f[2]);
    pub.headers = std::string(in.substr(used, hdrLen));
    pub.payload = std::string(in.substr(used + hdrLen, total - hdrLen));
    used += total + 2;
    pubs_.fetch_add(1);
    Answerer answer;
    {
      std::lock_guard lk(mu_);
      pub_subjects_.push_back(pub.subject);
      for (const auto& [prefix, fn] : answers_) {
        if (pub.subject.rfind(prefix, 0) == 0) answer = fn;  // later keys are longer
      }
    }
    if (answer && !pub.reply.empty()) {
      // Runs on a copy of the function with mu_ released, so an answerer may itself call methods
      // that lock it, as SidFor does next.
      std::string payload = answer(pub);
      uint64_t sid = SidFor(pub.reply);
      if (sid != 0) {
        std::string m = Msg(pub.reply, sid, payload);
        payload.clear();
        payload.shrink_to_fit();
        std::lock_guard lk(mu_);
        SendAll(fd, m);
      }
    }
  }
  // Other operations, such as CONNECT, are consumed without a response.
  return used;
}

}  // namespace brannow::testing

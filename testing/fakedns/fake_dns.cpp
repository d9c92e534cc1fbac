/*
 * Answers DNS queries on a single thread that polls a UDP socket, a TCP listener and a wake pipe.
 * A query read from either socket is counted and then turned into reply bytes by answer, where an
 * empty result means no reply. Modes, records and aliases are shared with the calling threads
 * under mu_, so they can be changed while the server runs; the counters have their own lock for
 * the waiters. Destruction wakes the thread, joins it and only then closes the descriptors.
 */
#include "testing/fakedns/fake_dns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/ascii.h"
#include "testing/netns/sockets.h"

namespace quilo::fakedns {
namespace {

inline const base::Error ErrFakeDns = base::Error::New("fake DNS server failed");

// Appends in network byte order: 0x8180 goes out as 0x81, then 0x80.
void put16(std::string& s, uint16_t v) {
  s += char(v >> 8);
  s += char(v & 0xFF);
}

// The caller makes sure that at + 1 is inside s. The uint8_t casts keep bytes above 0x7F from
// being sign-extended.
uint16_t get16(std::string_view s, size_t at) {
  return static_cast<uint16_t>(uint8_t(s[at]) << 8 | uint8_t(s[at + 1]));
}

// Writes each label behind its length byte and ends with a zero: "a.test" becomes 1, a, 4, test,
// 0. A trailing dot adds nothing. Labels must fit DNS's limit of 63 bytes.
void putName(std::string& out, const std::string& name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out += char(dot - start);
    out.append(name, start, dot - start);
    start = dot + 1;
  }
  out += '\0';
}

// TCP may deliver a message in pieces, so this reads on until n bytes are there. A close, an error
// or a receive timeout gives false.
bool readFull(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Start(base::IpAddress address, uint16_t port) {
  std::unique_ptr<Server> s(new Server());
  s->address_ = address;
  const int family = address.IsV4() ? AF_INET : AF_INET6;
  // A free UDP port that is free for TCP too.
  for (int tries = 0; tries < 20; ++tries) {
    int u = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int t = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(t, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss;
    socklen_t len = netns::ToSockaddr(address, port, ss);
    bool ok = u >= 0 && t >= 0 && ::bind(u, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    if (ok) {
      // With port 0 the kernel picks the UDP port; reading it back into ss makes the TCP bind
      // below ask for that same number. If TCP can't have it, both sockets are closed and another
      // port is tried.
      socklen_t got = sizeof ss;
      ::getsockname(u, reinterpret_cast<sockaddr*>(&ss), &got);
      ok = ::bind(t, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(t, 16) == 0;
      s->port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    }
    if (ok) {
      s->udp_fd_ = u;
      s->tcp_fd_ = t;
      break;
    }
    if (u >= 0) ::close(u);
    if (t >= 0) ::close(t);
    // A port the caller fixed would be the same on another try.
    if (port != 0) break;
  }
  if (s->udp_fd_ < 0) {
    return base::Fail(base::Wrap(ErrFakeDns, "bind " + address.String() + ": %w"));
  }
  if (::pipe2(s->wake_, O_CLOEXEC) != 0) return base::Fail(ErrFakeDns);
  // Started last, because serve reads the descriptors without a lock. The raw pointer stays valid
  // when the unique_ptr is moved, and the destructor joins before the object goes.
  s->thread_ = std::thread([p = s.get()] { p->serve(); });
  return s;
}

Server::~Server() {
  // There is no thread to join when Start failed earlier. Otherwise the join must precede the
  // closing below, as serve still uses the descriptors and held_ has no lock.
  if (thread_.joinable()) {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
  }
  for (int fd : {udp_fd_, tcp_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  for (int fd : held_) ::close(fd);
}

void Server::SetMode(Mode m) {
  std::lock_guard lock(mu_);
  mode_ = m;
}

void Server::SetModeFor(uint16_t type, Mode m) {
  std::lock_guard lock(mu_);
  type_modes_[type] = m;
}

void Server::Add(const std::string& name, const base::IpAddress& a) {
  std::lock_guard lock(mu_);
  // Lowered here and again at lookup, so letter case doesn't matter. Repeated calls add further
  // addresses, answered in the order added.
  records_[base::AsciiLowered(name)].push_back(a);
}

void Server::Alias(const std::string& name, const std::string& target) {
  std::lock_guard lock(mu_);
  aliases_[base::AsciiLowered(name)] = base::AsciiLowered(target);
}

std::string Server::answer(std::string_view q, bool over_udp) {
  // Header, then one question: its name ends at the first zero length byte.
  if (q.size() < 17) return {};
  size_t end = 12;
  std::string name;
  // Leaves end on the zero byte after the last label. For "a.test" the name starts at 12 and end
  // becomes 19. Compression pointers are not followed here.
  while (end < q.size() && q[end] != 0) {
    const size_t len = uint8_t(q[end]);
    if (end + 1 + len > q.size()) return {};
    if (!name.empty()) name += '.';
    name.append(q.substr(end + 1, len));
    end += 1 + len;
  }
  // The zero byte, type and class take five bytes. This also rejects a name that ran to the end of
  // the query without a zero.
  if (end + 5 > q.size()) return {};
  const uint16_t type = get16(q, end + 1);
  const std::string_view question = q.substr(12, end + 5 - 12);

  std::lock_guard lock(mu_);
  auto typed = type_modes_.find(type);
  const Mode mode = typed != type_modes_.end() ? typed->second : mode_;
  if (mode == Mode::kSilent) return {};
  uint16_t rcode = 0;
  bool truncated = false;
  if (mode == Mode::kServerFailure) rcode = 2;
  if (mode == Mode::kNameError) rcode = 3;
  if (mode == Mode::kTruncate && over_udp) truncated = true;

  std::string body;
  uint16_t count = 0;
  if (rcode == 0 && !truncated) {
    std::string owner = base::AsciiLowered(name);
    uint16_t owner_at = 12;  // a compression pointer to the question's name
    // The limit of four hops ends a circle of aliases; each hop adds one CNAME record.
    for (int hop = 0; hop < 4; ++hop) {
      auto alias = aliases_.find(owner);
      if (alias == aliases_.end()) break;
      put16(body, uint16_t(0xC000 | owner_at));
      // Type 5 is CNAME and class 1 is IN; the 32-bit lifetime of 60 seconds is written as two
      // halves.
      put16(body, 5);
      put16(body, 1);
      put16(body, 0);
      put16(body, 60);
      std::string target;
      putName(target, alias->second);
      put16(body, uint16_t(target.size()));
      // Where the target name will start in the whole message, so it must be taken before the
      // append. For "a.test" the first alias gives 12 + 12 + 12 = 36, and the next record's owner
      // points there.
      owner_at = uint16_t(12 + question.size() + body.size());
      body += target;
      ++count;
      owner = alias->second;
    }
    auto it = records_.find(owner);
    if (it != records_.end()) {
      for (const base::IpAddress& a : it->second) {
        // Type 1 takes only IPv4 addresses and 28 only IPv6; any other type gets no address
        // record, though the CNAMEs stay.
        if ((type == 1) != a.IsV4() || (type != 1 && type != 28)) continue;
        put16(body, uint16_t(0xC000 | owner_at));
        put16(body, type);
        put16(body, 1);
        put16(body, 0);
        put16(body, 60);
        const size_t n = a.IsV4() ? 4 : 16;
        put16(body, uint16_t(n));
        body.append(reinterpret_cast<const char*>(a.bytes().data()), n);
        ++count;
      }
    }
  }
  std::string out;
  out.append(q.substr(0, 2));  // id
  // 0x8180 marks a response with recursion desired and available. Truncation makes it 0x8380, a
  // name error 0x8183.
  put16(out, uint16_t(0x8180 | (truncated ? 0x0200 : 0) | rcode));
  put16(out, 1);
  put16(out, count);
  put16(out, 0);
  put16(out, 0);
  out += question;
  out += body;
  return out;
}

void Server::count(std::atomic<int>& counter) {
  // Without this lock a change could fall between a waiter's check and its sleep, and the wake-up
  // would be lost.
  std::lock_guard lock(count_mu_);
  ++counter;
  counted_.notify_all();
}

bool Server::WaitForUdpQueries(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(count_mu_);
  return counted_.wait_for(lock, limit, [&] { return udp_.load() >= n; });
}

bool Server::WaitForTcpQueries(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(count_mu_);
  return counted_.wait_for(lock, limit, [&] { return tcp_.load() >= n; });
}

// Takes over fd: each path either closes it or keeps it in held_.
void Server::handleTcp(int fd) {
  count(tcp_);
  // Limits each receive to a second, since a client that sends nothing would otherwise block the
  // only serving thread, and the destructor's join with it.
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char len[2];
  if (!readFull(fd, len, 2)) return (void)::close(fd);
  const size_t size = size_t{uint8_t(len[0])} << 8 | uint8_t(len[1]);
  std::string q(size, '\0');
  if (!readFull(fd, q.data(), q.size())) return (void)::close(fd);
  Mode mode;
  {
    std::lock_guard lock(mu_);
    mode = mode_;
  }
  if (mode == Mode::kSilent) {
    // Kept open so that the client sees silence, not a closed connection.
    held_.push_back(fd);
    return;
  }
  std::string a = answer(q, false);
  if (a.empty()) {  // silent for this query's type, or not a query
    held_.push_back(fd);
    return;
  }
  std::string framed;
  put16(framed, uint16_t(a.size()));
  framed += a;
  (void)!::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL);
  ::close(fd);
}

void Server::serve() {
  char buf[1500];
  while (true) {
    pollfd p[3] = {{udp_fd_, POLLIN, 0}, {tcp_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the sockets, so a stop wins over queries still waiting.
    if (p[2].revents) return;
    if (p[0].revents & POLLIN) {
      sockaddr_storage from;
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(udp_fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n > 0) {
        // Counted before the mode is looked at, so a test can wait for a query that gets no
        // answer.
        count(udp_);
        Mode mode;
        {
          std::lock_guard lock(mu_);
          mode = mode_;
        }
        if (mode != Mode::kSilent) {
          std::string a = answer(std::string_view(buf, size_t(n)), true);
          if (!a.empty() && mode == Mode::kForgedFirst) {
            std::string forged = a;
            // Inverting the first id byte, say 0x12 to 0xED, guarantees a different id while the
            // rest stays equal to the real answer.
            forged[0] = char(~forged[0]);
            ::sendto(udp_fd_, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&from),
                     fl);
          }
          if (!a.empty()) {
            ::sendto(udp_fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
          }
        }
      }
    }
    if (p[1].revents & POLLIN) {
      int c = ::accept4(tcp_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) handleTcp(c);
    }
  }
}

}  // namespace quilo::fakedns

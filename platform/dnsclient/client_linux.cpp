#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include "base/random.h"
#include "platform/dnsclient/client.h"
#include "platform/dnsclient/message.h"

namespace quilo::dnsclient {
namespace {

constexpr size_t kMaxUdp = 1232;

// Why one attempt at one server did not give an answer.
enum class Miss { kUnusable, kEnded };

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

socklen_t toSockaddr(const Server& s, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (s.address.IsV4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(s.port);
    std::memcpy(&sin->sin_addr, s.address.bytes().data(), 4);
    return sizeof *sin;
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(s.port);
  std::memcpy(&sin6->sin6_addr, s.address.bytes().data(), 16);
  sin6->sin6_scope_id = s.address.scope_id();
  return sizeof *sin6;
}

// Waits until fd has `events` or the attempt's context ends. False when it ended.
bool waitFor(int fd, short events, const base::Context& attempt) {
  auto done = attempt.DoneFd();
  if (!done) return false;
  while (true) {
    pollfd p[2] = {{fd, events, 0}, {*done, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents & POLLIN)) return false;
    if (p[0].revents) return true;
  }
}

class Exchange {
 public:
  Exchange(const Options& o, const Server& s, std::string_view name, uint16_t type, uint16_t id,
           base::Error& hook_error)
      : o_(o), server_(s), name_(name), type_(type), id_(id), hook_error_(hook_error) {}

  // One UDP attempt, then, when the answer was truncated, one TCP attempt.
  std::variant<Response, Miss> Run(const base::Context& ctx, base::Clock& clock) {
    auto udp = attempt(ctx, clock, false);
    if (auto* r = std::get_if<Response>(&udp); r && r->truncated) return attempt(ctx, clock, true);
    return udp;
  }

 private:
  std::variant<Response, Miss> attempt(const base::Context& ctx, base::Clock& clock, bool tcp) {
    auto [a, cancel] = base::WithTimeout(ctx, clock, o_.attempt_limit);
    auto out = tcp ? overTcp(a) : overUdp(a);
    cancel();
    if (std::holds_alternative<Miss>(out) && ctx.Done()) return Miss::kEnded;
    return out;
  }

  std::optional<Fd> open(int type) {
    Fd fd(::socket(server_.address.IsV4() ? AF_INET : AF_INET6,
                   type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::nullopt;
    if (o_.socket_hook) {
      if (base::Error err = o_.socket_hook(fd.get())) {
        hook_error_ = err;
        return std::nullopt;
      }
    }
    sockaddr_storage ss;
    const socklen_t len = toSockaddr(server_, ss);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
      return std::nullopt;
    }
    return std::optional<Fd>(std::move(fd));
  }

  std::variant<Response, Miss> overUdp(const base::Context& a) {
    auto fd = open(SOCK_DGRAM);
    if (!fd) return Miss::kUnusable;
    const std::string q = EncodeQuery(id_, name_, type_);
    if (::send(fd->get(), q.data(), q.size(), MSG_NOSIGNAL) != ssize_t(q.size())) {
      return Miss::kUnusable;
    }
    std::string buf(kMaxUdp, '\0');
    while (true) {
      if (!waitFor(fd->get(), POLLIN, a)) return Miss::kUnusable;
      ssize_t n = ::recv(fd->get(), buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return Miss::kUnusable;  // refused (port unreachable) and the like
      }
      // Anything that is not the answer to this query (another id, another question) is
      // ignored: it may be forged, and the real answer can still come.
      auto r = ParseResponse(std::string_view(buf.data(), size_t(n)), id_, name_, type_);
      if (r) return *r;
    }
  }

  bool sendAll(int fd, std::string_view data, const base::Context& a) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) return false;
        if (!waitFor(fd, POLLOUT, a)) return false;
        continue;
      }
      data.remove_prefix(size_t(n));
    }
    return true;
  }

  bool readAll(int fd, char* out, size_t len, const base::Context& a) {
    while (len > 0) {
      ssize_t n = ::recv(fd, out, len, 0);
      if (n == 0) return false;
      if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) return false;
        if (!waitFor(fd, POLLIN, a)) return false;
        continue;
      }
      out += n;
      len -= size_t(n);
    }
    return true;
  }

  std::variant<Response, Miss> overTcp(const base::Context& a) {
    auto fd = open(SOCK_STREAM);
    if (!fd) return Miss::kUnusable;
    if (!waitFor(fd->get(), POLLOUT, a)) return Miss::kUnusable;
    int so = 0;
    socklen_t sl = sizeof so;
    if (::getsockopt(fd->get(), SOL_SOCKET, SO_ERROR, &so, &sl) != 0 || so != 0) {
      return Miss::kUnusable;
    }
    const std::string q = EncodeQuery(id_, name_, type_);
    std::string framed;
    framed += char(q.size() >> 8);
    framed += char(q.size() & 0xFF);
    framed += q;
    if (!sendAll(fd->get(), framed, a)) return Miss::kUnusable;
    unsigned char len[2];
    if (!readAll(fd->get(), reinterpret_cast<char*>(len), 2, a)) return Miss::kUnusable;
    const size_t size = size_t{len[0]} << 8 | len[1];
    std::string msg(size, '\0');
    if (!readAll(fd->get(), msg.data(), msg.size(), a)) {
      return Miss::kUnusable;
    }
    auto r = ParseResponse(msg, id_, name_, type_);
    if (!r || r->truncated) return Miss::kUnusable;
    return *r;
  }

  const Options& o_;
  const Server& server_;
  std::string_view name_;
  uint16_t type_;
  uint16_t id_;
  base::Error& hook_error_;  // the hook's last refusal, for the lookup's error
};

base::Error lookupError(const base::Error& kind, std::string_view host) {
  return base::Wrap(kind, "lookup " + std::string(host) + ": %w");
}

}  // namespace

base::Result<std::vector<base::IpAddress>> Client::Lookup(const base::Context& ctx,
                                                          std::string_view host, Want want) {
  if (auto ip = base::IpAddress::Parse(host)) return std::vector<base::IpAddress>{*ip};
  auto name = CanonicalName(host);
  if (!name) return base::Fail(lookupError(ErrBadName, host));
  base::Clock& clock = options_.clock ? *options_.clock : base::RealClock();

  std::vector<uint16_t> types;
  if (want != Want::kV6) types.push_back(kTypeA);
  if (want != Want::kV4) types.push_back(kTypeAaaa);
  std::set<size_t> unusable;  // servers that failed once are passed over for the other type
  std::vector<base::IpAddress> out;
  bool no_such_host = false;
  base::Error hook_error;
  for (uint16_t type : types) {
    auto id_bytes = base::RandomBytes(2);
    if (!id_bytes) return base::Fail(id_bytes.error());
    const auto id = static_cast<uint16_t>(uint8_t((*id_bytes)[0]) << 8 | uint8_t((*id_bytes)[1]));
    std::optional<Response> answer;
    for (size_t i = 0; i < options_.servers.size() && !answer; ++i) {
      if (unusable.count(i)) continue;
      if (ctx.Done()) return base::Fail(base::Wrap(ctx.Err(), "lookup " + *name + ": %w"));
      Exchange ex(options_, options_.servers[i], *name, type, id, hook_error);
      auto got = ex.Run(ctx, clock);
      if (auto* r = std::get_if<Response>(&got)) {
        answer = *r;
      } else if (std::get<Miss>(got) == Miss::kEnded) {
        return base::Fail(base::Wrap(ctx.Err(), "lookup " + *name + ": %w"));
      } else {
        unusable.insert(i);
      }
    }
    if (!answer) return base::Fail(base::Join({lookupError(ErrNoServer, *name), hook_error}));
    if (answer->rcode == kRcodeNameError) {
      no_such_host = true;
    } else if (answer->rcode != kRcodeNoError) {
      return base::Fail(lookupError(ErrServerFailure, *name));
    }
    out.insert(out.end(), answer->addresses.begin(), answer->addresses.end());
  }
  if (no_such_host || out.empty()) return base::Fail(lookupError(ErrNoSuchHost, *name));
  return out;
}

base::Result<std::shared_ptr<base::Resolver>> Client::WithSocketHook(base::SocketHook hook) const {
  Options o = options_;
  if (o.socket_hook && hook) {
    o.socket_hook = [first = std::move(o.socket_hook), then = std::move(hook)](int fd) {
      if (base::Error err = first(fd)) return err;
      return then(fd);
    };
  } else if (hook) {
    o.socket_hook = std::move(hook);
  }
  return std::shared_ptr<base::Resolver>(std::make_shared<Client>(std::move(o)));
}

}  // namespace quilo::dnsclient

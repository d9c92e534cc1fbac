#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "base/fd.h"
#include "base/random.h"
#include "platform/dnsclient/client.h"
#include "platform/dnsclient/message.h"

namespace quilo::dnsclient {
namespace {

constexpr size_t kMaxUdp = 1232;

// Why one attempt at one server did not give an answer.
enum class Miss { kUnusable, kEnded };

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

// One query of a lookup: its type and id.
struct Query {
  uint16_t type = 0;
  uint16_t id = 0;
};

// A response that decides the lookup by itself: anything but an answer or "no such name" fails
// it, whatever the other query says.
bool decisive(const Response& r) {
  return r.rcode != kRcodeNoError && r.rcode != kRcodeNameError;
}

// The queries of one lookup at one server: sent together over UDP from one socket (so the two
// families take one round trip, not two), then each truncated answer asked again over TCP.
class Exchange {
 public:
  Exchange(const Options& o, const Server& s, std::string_view name, std::span<const Query> queries,
           base::Error& hook_error)
      : o_(o), server_(s), name_(name), queries_(queries), hook_error_(hook_error) {}

  // A result for each query, in the order given.
  std::vector<std::variant<Response, Miss>> Run(const base::Context& ctx, base::Clock& clock) {
    std::vector<std::variant<Response, Miss>> out;
    {
      auto [a, cancel] = base::WithTimeout(ctx, clock, o_.attempt_limit);
      out = overUdp(a);
      cancel();
    }
    for (size_t i = 0; i < out.size(); ++i) {
      auto* r = std::get_if<Response>(&out[i]);
      if (r == nullptr || !r->truncated) continue;
      auto [a, cancel] = base::WithTimeout(ctx, clock, o_.attempt_limit);
      out[i] = overTcp(a, queries_[i]);
      cancel();
      if (ctx.Done()) break;
    }
    if (ctx.Done()) {
      for (auto& result : out) {
        if (std::holds_alternative<Miss>(result)) result = Miss::kEnded;
      }
    }
    return out;
  }

 private:
  // A connected socket to the server, or an empty one when it cannot be had.
  base::UniqueFd open(int type) {
    base::UniqueFd fd(::socket(server_.address.IsV4() ? AF_INET : AF_INET6,
                               type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    if (o_.socket_hook) {
      if (base::Error err = o_.socket_hook(fd.get())) {
        hook_error_ = err;
        return {};
      }
    }
    sockaddr_storage ss;
    const socklen_t len = toSockaddr(server_, ss);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
      return {};
    }
    return fd;
  }

  std::vector<std::variant<Response, Miss>> overUdp(const base::Context& a) {
    std::vector<std::variant<Response, Miss>> out(queries_.size(), Miss::kUnusable);
    auto fd = open(SOCK_DGRAM);
    if (!fd) return out;
    for (const Query& q : queries_) {
      const std::string msg = EncodeQuery(q.id, name_, q.type);
      if (::send(fd.get(), msg.data(), msg.size(), MSG_NOSIGNAL) != ssize_t(msg.size())) {
        return out;
      }
    }
    size_t waiting = queries_.size();
    std::string buf(kMaxUdp, '\0');
    while (waiting > 0) {
      // Answers that arrived before the attempt ended still count: they are read before the
      // end is taken.
      const bool live = waitFor(fd.get(), POLLIN, a);
      ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EINTR || (errno == EAGAIN && live)) continue;
        return out;  // the attempt ended, or refused (port unreachable) and the like
      }
      // Anything that answers none of the queries still waiting (another id, another question)
      // is ignored: it may be forged, and the real answers can still come.
      const std::string_view msg(buf.data(), size_t(n));
      for (size_t i = 0; i < queries_.size(); ++i) {
        if (!std::holds_alternative<Miss>(out[i])) continue;
        auto r = ParseResponse(msg, queries_[i].id, name_, queries_[i].type);
        if (!r) continue;
        --waiting;
        out[i] = *r;
        // The lookup fails with this answer; the other one need not be waited for.
        if (decisive(*r)) return out;
        break;
      }
    }
    return out;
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

  std::variant<Response, Miss> overTcp(const base::Context& a, const Query& query) {
    auto fd = open(SOCK_STREAM);
    if (!fd) return Miss::kUnusable;
    if (!waitFor(fd.get(), POLLOUT, a)) return Miss::kUnusable;
    int so = 0;
    socklen_t sl = sizeof so;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so, &sl) != 0 || so != 0) {
      return Miss::kUnusable;
    }
    const std::string q = EncodeQuery(query.id, name_, query.type);
    std::string framed;
    framed += char(q.size() >> 8);
    framed += char(q.size() & 0xFF);
    framed += q;
    if (!sendAll(fd.get(), framed, a)) return Miss::kUnusable;
    unsigned char len[2];
    if (!readAll(fd.get(), reinterpret_cast<char*>(len), 2, a)) return Miss::kUnusable;
    const size_t size = size_t{len[0]} << 8 | len[1];
    std::string msg(size, '\0');
    if (!readAll(fd.get(), msg.data(), msg.size(), a)) {
      return Miss::kUnusable;
    }
    auto r = ParseResponse(msg, query.id, name_, query.type);
    if (!r || r->truncated) return Miss::kUnusable;
    return *r;
  }

  const Options& o_;
  const Server& server_;
  std::string_view name_;
  std::span<const Query> queries_;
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
  auto ended = [&] { return base::Fail(base::Wrap(ctx.Err(), "lookup " + *name + ": %w")); };

  std::vector<Query> queries;
  if (want != Want::kV6) queries.push_back({kTypeA, 0});
  if (want != Want::kV4) queries.push_back({kTypeAaaa, 0});
  for (Query& q : queries) {
    auto id_bytes = base::RandomBytes(2);
    if (!id_bytes) return base::Fail(id_bytes.error());
    q.id = static_cast<uint16_t>(uint8_t((*id_bytes)[0]) << 8 | uint8_t((*id_bytes)[1]));
  }
  // Servers in order; a query a server did not answer goes on to the next one, so a server that
  // failed once is not asked again in this lookup.
  std::vector<std::optional<Response>> answers(queries.size());
  base::Error hook_error;
  for (size_t i = 0; i < options_.servers.size(); ++i) {
    std::vector<Query> pending;
    std::vector<size_t> slots;
    for (size_t k = 0; k < queries.size(); ++k) {
      if (!answers[k]) pending.push_back(queries[k]), slots.push_back(k);
    }
    if (pending.empty()) break;
    if (ctx.Done()) return ended();
    Exchange ex(options_, options_.servers[i], *name, pending, hook_error);
    auto got = ex.Run(ctx, clock);
    for (size_t k = 0; k < got.size(); ++k) {
      if (auto* r = std::get_if<Response>(&got[k])) {
        if (decisive(*r)) return base::Fail(lookupError(ErrServerFailure, *name));
        answers[slots[k]] = *r;
      } else if (std::get<Miss>(got[k]) == Miss::kEnded) {
        return ended();
      }
    }
  }
  std::vector<base::IpAddress> out;
  bool no_such_host = false;
  for (const auto& answer : answers) {
    if (!answer) return base::Fail(base::Join({lookupError(ErrNoServer, *name), hook_error}));
    if (answer->rcode == kRcodeNameError) no_such_host = true;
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

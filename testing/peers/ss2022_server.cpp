// The server side of the 2022 Shadowsocks framing, written apart from the engine's client so that
// the two check each other: salt, sealed fixed header (type 0, timestamp, length), sealed
// variable header (target, padding, payload), then chunks; answers start with a salt and a fixed
// header naming the request's salt.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "base/random.h"
#include "proxyengine/datapath/ss_cipher.h"
#include "platform/socket/sockaddr_linux.h"
#include "testing/peers/peers.h"

#include <map>

namespace quilo::peers {
namespace {

// Loops because recv may deliver less than asked. End of stream, an error and an expired receive
// timeout all give false, with the bytes read so far left in the buffer; n of 0 succeeds without
// reading.
bool readFull(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A blocking send takes the whole string unless something goes wrong, so a short count is treated
// as failure. MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE, which
// would end the process by default.
bool writeAll(int fd, const std::string& s) {
  return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

}  // namespace

// Checks the method and keys first, then binds TCP and UDP to the same address and port inside ns.
// The threads start last, when everything they read is in place, so an earlier error returns with
// no thread to join.
base::Result<std::unique_ptr<Ss2022Server>> Ss2022Server::Start(const Netns& ns,
                                                                 const base::IpAddress& address,
                                                                 uint16_t port,
                                                                 const std::string& method,
                                                                 const std::string& key_base64) {
  const datapath::SsMethod* m = datapath::FindSsMethod(method);
  if (m == nullptr || !m->v2022) return base::Fail(base::Wrap(ErrPeer, "not a 2022 method: %w"));
  auto keys = datapath::Ss2022Keys(key_base64, m->key);
  if (!keys) return base::Fail(keys.error());
  std::unique_ptr<Ss2022Server> s(new Ss2022Server());
  s->method_ = method;
  // With a single key, identity_key_ stays empty, and serve then expects no identity header.
  s->key_ = keys->back();
  // "iPSK:uPSK": the server holds the identity key, and knows the user by the identity header.
  if (keys->size() > 1) s->identity_key_ = keys->front();
  base::Error err;
  auto ran = ns.Run([&] {
    auto l = socket::Listener::Listen(address, port);
    if (!l) err = l.error();
    if (l) s->listener_ = std::move(*l);
    sockaddr_storage ss;
    socklen_t len = socket::ToSockaddr(address, port, &ss);
    s->udp_.reset(::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s->udp_ || bind(s->udp_.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      err = base::Wrap(ErrPeer, "udp bind: %w");
    }
  });
  if (!ran) return base::Fail(ran.error());
  if (err) return base::Fail(base::Wrap(err, "shadowsocks 2022 server: %w"));
  // Neither thread reads the counter back, so the destructor's one write keeps it readable and
  // ends both polls.
  s->wake_.reset(eventfd(0, EFD_CLOEXEC));
  Ss2022Server* self = s.get();
  s->thread_ = ns.Start([self] {
    for (;;) {
      pollfd p[2] = {{self->listener_.handle(), POLLIN, 0}, {self->wake_.get(), POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents != 0) return;
      int fd = accept4(self->listener_.handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(self->mu_);
      // A thread starts in the network namespace of the thread that creates it, so serve dials its
      // targets from the accept thread's namespace. A finished thread stays in conns_ until the
      // destructor joins it.
      self->conns_.emplace_back([self, fd] {
        self->track(fd);
        self->serve(fd);
        self->untrack(fd);
        close(fd);
      });
    }
  });
  s->udp_thread_ = ns.Start([self] { self->serveUdp(); });
  return s;
}

// The accept thread is joined first, so conns_ gains no entry after it is swapped out. The relays
// are joined outside mu_, because they need it themselves in track and untrack.
Ss2022Server::~Ss2022Server() {
  uint64_t one = 1;
  if (write(wake_.get(), &one, sizeof(one)) < 0) {
    // Cannot fail for one write.
  }
  if (thread_.joinable()) thread_.join();
  if (udp_thread_.joinable()) udp_thread_.join();
  // A relay waits on its client and its upstream, either of which may stay open for good (a
  // keep-alive connection, a client that went away unseen): shut both down so every relay ends.
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
    conns.swap(conns_);
  }
  for (std::thread& t : conns) t.join();
}

// A socket is either in open_ when the destructor walks it, or arrives after stopping_ is set and
// is shut down here. Doing both steps under mu_ leaves no gap between the two cases.
void Ss2022Server::track(int fd) {
  std::lock_guard lock(mu_);
  open_.push_back(fd);
  if (stopping_) shutdown(fd, SHUT_RDWR);
}

// Call this before close: the kernel may give a closed descriptor's number to another socket,
// which the destructor would then shut down.
void Ss2022Server::untrack(int fd) {
  std::lock_guard lock(mu_);
  std::erase(open_, fd);
}

// Checks the request, dials its target, then relays until both directions have ended. A connection
// adds one to either refused_ or served_, and refused_ also counts targets that could not be
// dialled. The caller tracks and closes fd; serve does the same for the upstream socket.
void Ss2022Server::serve(int fd) {
  // Start has already found this method name, so the lookup is dereferenced without a check.
  const datapath::SsMethod& m = *datapath::FindSsMethod(method_);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  auto refuse = [&] { ++refused_; };
  std::vector<uint8_t> salt(m.key);
  if (!readFull(fd, salt.data(), salt.size())) return refuse();
  // The identity header follows the salt and is not one of the pieces in opens, so its 16 bytes
  // have to be consumed before the first Open.
  if (!identity_key_.empty()) {
    uint8_t header[16];
    auto want = datapath::Ss2022IdentityHeader(m, identity_key_, salt, key_);
    if (!readFull(fd, header, sizeof header) || !want ||
        std::memcmp(header, want->data(), sizeof header) != 0) {
      return refuse();
    }
  }
  auto sub = datapath::SsSubkey(m, key_, salt);
  datapath::SsAead in;
  if (!sub || in.Init(m, *sub)) return refuse();
  std::vector<uint8_t> sealed(11 + datapath::kSsTag), fixed;
  // The order of the conditions matters: fixed is indexed only after Open succeeded and filled it
  // with one byte of type, eight of timestamp and two of length.
  if (!readFull(fd, sealed.data(), sealed.size()) || in.Open(sealed, fixed) || fixed[0] != 0) {
    return refuse();
  }
  int64_t ts = 0;
  for (int i = 1; i <= 8; ++i) ts = ts << 8 | fixed[static_cast<size_t>(i)];
  // The timestamp is in big-endian seconds. A difference of 30 seconds either way passes, 31 is
  // refused.
  if (std::abs(ts - static_cast<int64_t>(time(nullptr))) > 30) return refuse();
  // Bytes 0x01 0x2C give 300, so the next read takes 300 bytes plus the tag.
  size_t var_len = static_cast<size_t>(fixed[9] << 8 | fixed[10]);
  std::vector<uint8_t> var;
  sealed.resize(var_len + datapath::kSsTag);
  if (!readFull(fd, sealed.data(), sealed.size()) || in.Open(sealed, var)) return refuse();
  // ATYP 1 (IPv4) or 4 (IPv6), then the port, the padding length and the padding; the rest is
  // payload.
  const size_t alen = !var.empty() && var[0] == 4 ? 16 : 4;
  // The smallest size is 9 for IPv4 and 21 for IPv6: type, address, two bytes of port and two of
  // padding length. The fixed offsets below rely on this check.
  if (var.empty() || (var[0] != 1 && var[0] != 4) || var.size() < 1 + alen + 4) return refuse();
  sockaddr_storage target{};
  socklen_t target_len = 0;
  if (alen == 4) {
    auto* t = reinterpret_cast<sockaddr_in*>(&target);
    t->sin_family = AF_INET;
    std::memcpy(&t->sin_addr, &var[1], 4);
    // The port is in network byte order on both sides, so it is copied without a swap.
    std::memcpy(&t->sin_port, &var[5], 2);
    target_len = sizeof(sockaddr_in);
  } else {
    auto* t = reinterpret_cast<sockaddr_in6*>(&target);
    t->sin6_family = AF_INET6;
    std::memcpy(&t->sin6_addr, &var[1], 16);
    std::memcpy(&t->sin6_port, &var[17], 2);
    target_len = sizeof(sockaddr_in6);
  }
  const size_t at = 1 + alen + 2;
  size_t pad = static_cast<size_t>(var[at] << 8 | var[at + 1]);
  // For IPv4, at is 7; with 5 bytes of padding the payload starts at var[14]. A var of exactly 14
  // bytes is valid and carries no payload.
  if (at + 2 + pad > var.size()) return refuse();
  std::string payload(var.begin() + static_cast<long>(at + 2 + pad), var.end());
  int up = ::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (up < 0) return refuse();
  track(up);
  if (connect(up, reinterpret_cast<sockaddr*>(&target), target_len) != 0) {
    untrack(up);
    close(up);
    return refuse();
  }
  ++served_;
  if (!payload.empty()) writeAll(up, payload);

  // Answers get a random salt and a subkey of their own, so the two directions do not seal under
  // the same key.
  auto rsalt = base::RandomBytes(m.key);
  datapath::SsAead out;
  auto rsub = datapath::SsSubkey(m, key_, std::span<const uint8_t>(
                                         reinterpret_cast<const uint8_t*>(rsalt->data()), m.key));
  out.Init(m, *rsub);
  std::string head = *rsalt;
  std::string rfixed(1, '\x01');
  uint64_t now = static_cast<uint64_t>(time(nullptr));
  for (int i = 7; i >= 0; --i) rfixed.push_back(static_cast<char>(now >> (8 * i)));
  rfixed.append(reinterpret_cast<const char*>(salt.data()), salt.size());
  rfixed.append("\0\0", 2);  // an empty first payload
  auto bytes = [](const std::string& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  out.Seal(bytes(rfixed), head);
  // The header announced a first payload of 0 bytes, but the framing still expects its sealed
  // form: a bare tag, which uses up a nonce like any other piece.
  out.Seal({}, head);
  writeAll(fd, head);

  // Upstream answers, sealed in chunks, on a thread of their own.
  std::thread down([&] {
    // From here on, out is used by this thread alone and in by the loop below, so neither needs a
    // lock. A read of at most 16384 bytes fits the two-byte length: 300 bytes are announced as
    // 0x01 0x2C.
    std::vector<uint8_t> buf(16384);
    for (;;) {
      ssize_t n = recv(up, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      std::string len{static_cast<char>(n >> 8), static_cast<char>(n)};
      std::string chunk;
      out.Seal(bytes(len), chunk);
      out.Seal(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), chunk);
      if (!writeAll(fd, chunk)) break;
    }
    // Passes the upstream's end on as a half-close, so the client can still send.
    shutdown(fd, SHUT_WR);
  });
  for (;;) {
    // A chunk is a sealed two-byte length, then that many bytes of data sealed separately. The
    // pieces must be opened in the order they were sent, because the framing counts the nonce up
    // with each one.
    std::vector<uint8_t> len_sealed(2 + datapath::kSsTag), len_plain, data;
    if (!readFull(fd, len_sealed.data(), len_sealed.size()) || in.Open(len_sealed, len_plain)) {
      break;
    }
    std::vector<uint8_t> chunk(static_cast<size_t>(len_plain[0] << 8 | len_plain[1]) + datapath::kSsTag);
    if (!readFull(fd, chunk.data(), chunk.size()) || in.Open(chunk, data)) break;
    if (send(up, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size())) break;
  }
  // The upstream sees the end of the request but can still answer, and down keeps relaying until
  // that ends. It uses up, fd and out by reference, so it must be joined before up is closed and
  // the locals go away.
  shutdown(up, SHUT_WR);
  down.join();
  untrack(up);
  close(up);
}

// UDP: a packet is the separate header (client session id, packet id) under the key's block
// cipher, then the body (type 0, timestamp, padding, target, payload) sealed with the session's
// subkey under the header's last 12 bytes; for the ChaCha20 method, a random nonce and then
// header and body sealed together with XChaCha20-Poly1305 under the key. Each client session gets an upstream socket of its
// own; answers carry a server session of their own and name the client's.
void Ss2022Server::serveUdp() {
  const datapath::SsMethod& m = *datapath::FindSsMethod(method_);
  // State for one client session id. The upstream socket is not shared, so the socket an answer
  // arrives on tells which client it belongs to.
  struct Session {
    sockaddr_storage client;
    socklen_t client_len = 0;
    base::UniqueFd up;
    std::string client_id, server_id;
    uint64_t next_id = 0;
    datapath::SsAead out;
  };
  std::map<std::string, Session> sessions;
  auto bytes = [](const std::string& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  std::vector<uint8_t> buf(65536);
  for (;;) {
    std::vector<pollfd> p = {{udp_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    // Entry i here belongs to p[2 + i]. The pointers stay valid when a packet below adds a
    // session, since inserting into a std::map does not move its elements; the new session is
    // polled from the next round.
    std::vector<Session*> order;
    for (auto& [id, sess] : sessions) {
      p.push_back({sess.up.get(), POLLIN, 0});
      order.push_back(&sess);
    }
    if (poll(p.data(), p.size(), -1) < 0 && errno != EINTR) return;
    if (p[1].revents != 0) return;
    if (p[0].revents != 0) {
      sockaddr_storage from{};
      socklen_t from_len = sizeof(from);
      ssize_t n = recvfrom(udp_.get(), buf.data(), buf.size(), 0,
                           reinterpret_cast<sockaddr*>(&from), &from_len);
      auto refuse = [&] { ++udp_refused_; };
      // Wrapped in a lambda so that a refusal leaves only this packet: the upstream answers below
      // are still handled in the same round.
      [&] {
        std::string client_id;
        std::vector<uint8_t> body;
        if (m.header_block == nullptr) {
          // XChaCha20-Poly1305 over header and body, under the key and the packet's nonce.
          constexpr size_t kNonce = datapath::kXChachaNonce;
          std::vector<uint8_t> plain;
          // The cast keeps the comparison signed, so a failed recvfrom with n of -1 is refused
          // too. The minimum size guarantees the 16 header bytes that are taken from plain below.
          if (n < static_cast<ssize_t>(kNonce + 16 + datapath::kSsTag) ||
              datapath::XChachaOpen(key_, std::span<const uint8_t, kNonce>(buf.data(), kNonce),
                                    std::span<const uint8_t>(buf.data() + kNonce,
                                                             static_cast<size_t>(n) - kNonce),
                                    plain)) {
            return refuse();
          }
          client_id.assign(reinterpret_cast<const char*>(plain.data()), 8);
          body.assign(plain.begin() + 16, plain.end());
        } else {
          if (n < static_cast<ssize_t>(16 + datapath::kSsTag)) return refuse();
          std::array<uint8_t, 16> header;
          std::memcpy(header.data(), buf.data(), 16);
          // Opened in place first, because the session id, and through it the subkey, and the
          // nonce are all read from the plain header.
          if (datapath::SsHeaderBlock(m, key_, header, false)) return refuse();
          client_id.assign(reinterpret_cast<const char*>(header.data()), 8);
          auto sub = datapath::SsSubkey(m, key_, bytes(client_id));
          datapath::SsAead in;
          if (!sub || in.Init(m, *sub)) return refuse();
          in.SetNonce(std::span<const uint8_t, 12>(header.data() + 4, 12));
          if (in.Open(std::span<const uint8_t>(buf.data() + 16, static_cast<size_t>(n) - 16),
                      body)) {
            return refuse();
          }
        }
        if (body.size() < 1 + 8 + 2 || body[0] != 0) return refuse();
        int64_t ts = 0;
        for (size_t i = 1; i <= 8; ++i) ts = ts << 8 | body[i];
        if (std::abs(ts - static_cast<int64_t>(time(nullptr))) > 30) return refuse();
        // Skips the 11 fixed bytes and the padding, so at points to the address type.
        size_t at = 11 + static_cast<size_t>(body[9] << 8 | body[10]);
        if (at + 1 > body.size()) return refuse();
        base::IpAddress to;
        size_t addr_len;
        // Seven bytes are type, address and port, so an empty payload passes. Without padding, at
        // is 11, the port lies in body[16] and body[17], and the payload starts at 18.
        if (body[at] == 1 && at + 7 <= body.size()) {
          to = base::IpAddress::V4({body[at + 1], body[at + 2], body[at + 3], body[at + 4]});
          addr_len = 4;
        } else if (body[at] == 4 && at + 19 <= body.size()) {
          std::array<uint8_t, 16> b;
          std::memcpy(b.data(), &body[at + 1], 16);
          to = base::IpAddress::V6(b);
          addr_len = 16;
        } else {
          return refuse();
        }
        uint16_t port = static_cast<uint16_t>(body[at + 1 + addr_len] << 8 | body[at + 2 + addr_len]);
        at += 3 + addr_len;
        // Reached only once the packet has been opened and parsed, so a refused packet before this
        // point creates no session.
        Session& sess = sessions[client_id];
        if (!sess.up) {
          sess.client_id = client_id;
          auto sid = base::RandomBytes(8);
          auto ssub = datapath::SsSubkey(m, key_, bytes(*sid));
          sess.server_id = *sid;
          // The XChaCha20 method seals answers under key_ directly and leaves out unused.
          if (m.header_block != nullptr) sess.out.Init(m, *ssub);
          // With V6ONLY off, one IPv6 socket reaches both families; IPv4 targets go out as mapped
          // addresses.
          sess.up.reset(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
          int off = 0;
          setsockopt(sess.up.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
        }
        // Refreshed with each packet, so answers follow a client whose address or port changes.
        sess.client = from;
        sess.client_len = from_len;
        sockaddr_storage target;
        socklen_t tlen = socket::ToSockaddrV6(to, port, &target);
        if (sendto(sess.up.get(), body.data() + at, body.size() - at, 0,
                   reinterpret_cast<sockaddr*>(&target), tlen) < 0) {
          return refuse();
        }
        ++udp_served_;
      }();
    }
    for (size_t i = 0; i < order.size(); ++i) {
      if (p[2 + i].revents == 0) continue;
      Session& sess = *order[i];
      sockaddr_storage from{};
      socklen_t from_len = sizeof(from);
      ssize_t n = recvfrom(sess.up.get(), buf.data(), buf.size(), 0,
                           reinterpret_cast<sockaddr*>(&from), &from_len);
      // Only a failed read is skipped; n of 0 is an empty datagram and is relayed like any other.
      if (n < 0) continue;
      auto [src, src_port] = socket::FromSockaddr(from);
      // Turns a mapped source back into plain IPv4, so that it is written below as type 1 with 4
      // bytes.
      src = src.Unmap();
      std::string body(1, '\x01');
      uint64_t now = static_cast<uint64_t>(time(nullptr));
      for (int k = 7; k >= 0; --k) body.push_back(static_cast<char>(now >> (8 * k)));
      body += sess.client_id;
      body.append("\0\0", 2);  // no padding
      body.push_back(src.IsV4() ? 1 : 4);
      body.append(reinterpret_cast<const char*>(src.bytes().data()), src.IsV4() ? 4 : 16);
      body.push_back(static_cast<char>(src_port >> 8));
      body.push_back(static_cast<char>(src_port));
      body.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
      std::array<uint8_t, 16> header;
      std::memcpy(header.data(), sess.server_id.data(), 8);
      uint64_t id = sess.next_id++;
      // Writes the packet id in big-endian order after the server session id: id 258 ends in 0x01
      // 0x02. The id grows with each answer, so the nonce taken from this header does not repeat
      // within the session.
      for (int k = 0; k < 8; ++k) header[8 + static_cast<size_t>(k)] = static_cast<uint8_t>(id >> (56 - 8 * k));
      std::string packet;
      if (m.header_block == nullptr) {
        auto nonce = base::RandomBytes(datapath::kXChachaNonce);
        std::string plain(reinterpret_cast<const char*>(header.data()), 16);
        plain += body;
        packet = *nonce;
        datapath::XChachaSeal(key_,
                              std::span<const uint8_t, datapath::kXChachaNonce>(
                                  bytes(*nonce).data(), datapath::kXChachaNonce),
                              bytes(plain), packet);
      } else {
        // The nonce has to be taken while the header is still plain, since SsHeaderBlock below
        // encrypts it in place.
        sess.out.SetNonce(std::span<const uint8_t, 12>(header.data() + 4, 12));
        std::string sealed;
        sess.out.Seal(bytes(body), sealed);
        datapath::SsHeaderBlock(m, key_, header, true);
        packet.assign(reinterpret_cast<const char*>(header.data()), 16);
        packet += sealed;
      }
      // Sent from the listening socket, so the client sees the answer come from the port it wrote
      // to.
      sendto(udp_.get(), packet.data(), packet.size(), 0,
             reinterpret_cast<sockaddr*>(&sess.client), sess.client_len);
    }
  }
}

}  // namespace quilo::peers

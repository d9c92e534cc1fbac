/*
 * Sorts connections by their first record: a hello with the right tag gets a handshake through the
 * site and then a stream to the backend, any other a plain relay to the site. Start listens and
 * passes each accepted socket to serve, which reads the hello, connects to the site and picks
 * carry or a pair of pipes. Either way one extra thread handles the opposite direction, since the
 * reads block. Inside carry the tag chains have to see records in stream order, and the site's
 * thread must be finished before backend data may reach the client.
 */
#include "testing/shadowtlsserver/shadowtlsserver.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <thread>

#include "platform/socket/sockaddr_linux.h"
#include "proxyengine/reality/hello.h"
#include "proxyengine/shadowtls/protocol.h"

namespace quilo::shadowtlsserver {
namespace {

namespace st = shadowtls;

int connectTcp(const base::IpAddress& ip, uint16_t port) {
  sockaddr_storage ss;
  socklen_t len = socket::ToSockaddr(ip, port, &ss);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// End of stream counts as failure even when part of the bytes came. Asking for 0 bytes succeeds
// without a recv, so a record with an empty payload reads normally.
bool readFull(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Makes a single send and reports anything short of the full length as failure. MSG_NOSIGNAL turns
// a closed peer into an error return instead of a SIGPIPE that would end the process.
bool writeAll(int fd, std::string_view data) {
  return send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

struct Record {
  uint8_t type = 0;
  std::string payload;
  std::string raw() const { return st::EncodeRecord(type, payload); }
};

// Gives nullopt for end of stream, a socket error and a refused header alike, so loops over it
// stop on any of them.
std::optional<Record> readRecord(int fd) {
  char head[st::kRecordHeaderSize];
  if (!readFull(fd, head, sizeof head)) return std::nullopt;
  auto h = st::ParseRecordHeader(std::string_view(head, sizeof head));
  if (!h) return std::nullopt;
  Record r{h->type, std::string(h->length, '\0')};
  if (!readFull(fd, r.payload.data(), r.payload.size())) return std::nullopt;
  return r;
}

// Copies from one socket to the other until the end, passing the end on as a half-close.
void pipe(int from, int to) {
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = recv(from, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !writeAll(to, std::string_view(buf, static_cast<size_t>(n)))) break;
  }
  shutdown(to, SHUT_WR);
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Start(Options options) {
  std::unique_ptr<Server> s(new Server());
  s->options_ = std::move(options);
  auto tcp = peers::TcpServer::Listen(s->options_.address, s->options_.port);
  if (!tcp) return base::Fail(base::Wrap(tcp.error(), "shadowtls server: %w"));
  s->tcp_ = std::move(*tcp);
  // The handler holds a bare pointer, so the Server has to outlive the serving; handing the
  // unique_ptr to the caller does not move the object.
  s->tcp_->Serve([p = s.get()](int fd) { p->serve(fd); });
  return s;
}

Server::~Server() { tcp_->Stop(); }

void Server::serve(int client) {
  std::optional<Record> hello = readRecord(client);
  if (!hello || hello->type != st::kHandshake) return;
  base::UniqueFd site(connectTcp(options_.site_address, options_.site_port));
  if (!site) return;
  tcp_->Track(site.get());
  auto parsed = reality::ParseClientHello(hello->payload);
  // The order of the tests matters: the size is checked before the session id is cut into its
  // first 28 bytes, which the tag is computed over together with the server name, and the rest,
  // which must equal that tag.
  bool ours = options_.fault != Fault::kPlainRelay && parsed &&
              parsed->session_id.size() == st::kSessionIdSize &&
              st::SessionIdTag(options_.password, parsed->session_id.substr(0, 28),
                               parsed->server_name) == parsed->session_id.substr(28);
  // The hello has already been taken off the client's socket, so it is passed on here for both
  // paths and neither sends it again.
  if (!writeAll(site.get(), hello->raw())) ours = false;
  if (ours) {
    carry(client, site.get());
  } else {
    ++relayed_;
    std::thread down([&] { pipe(site.get(), client); });
    pipe(client, site.get());
    down.join();
  }
  // Done before the UniqueFd closes at scope end, so tcp_ does not keep a descriptor number that
  // the kernel may reuse.
  tcp_->Untrack(site.get());
}

// The handshake relayed with the site's records rewritten, then the stream to the backend.
void Server::carry(int client, int site) {
  std::mutex mu;  // guards random, switched and writes to the client while the site's relay runs
  std::string random;
  bool switched = false;
  // Passes the site's records on as they are until one yields the server random. From then on
  // application data is XORed with the key and prefixed with a tag computed over the XORed bytes.
  std::thread down([&] {
    std::optional<st::Chain> h;
    std::string key;
    while (std::optional<Record> r = readRecord(site)) {
      std::lock_guard lock(mu);
      // A record that was still being read when the switch happened is dropped here.
      if (switched) break;
      if (random.empty() && r->type == st::kHandshake) {
        if (auto got = st::ServerRandomOf(r->payload)) {
          random = *got;
          h.emplace(options_.password, random, 'H');
          key = st::XorKey(options_.password, random);
        }
      } else if (r->type == st::kApplicationData && h) {
        st::Xor(r->payload, key);
        r->payload = h->Sign(r->payload) + r->payload;
      }
      if (!writeAll(client, r->raw())) break;
    }
  });
  std::optional<st::Chain> c;
  std::string first;
  bool ok = false;
  while (std::optional<Record> r = readRecord(client)) {
    // The chain can only start once the other thread has found the random; until then the client's
    // records go to the site unchecked.
    if (!c) {
      std::lock_guard lock(mu);
      if (!random.empty()) c.emplace(options_.password, random, 'C');
    }
    std::string_view p = r->payload;
    if (c && r->type == st::kApplicationData && p.size() >= st::kTagSize &&
        c->Verify(p.substr(st::kTagSize), p.substr(0, st::kTagSize))) {
      first.assign(p.substr(st::kTagSize));
      ok = true;
      break;
    }
    if (!writeAll(site, r->raw())) break;
  }
  {
    // Taking the lock lets a record being written to the client finish first, and none follows it,
    // so site and backend bytes cannot mix.
    std::lock_guard lock(mu);
    switched = true;
  }
  // Wakes the site's thread if it is blocked in readRecord; without it the join could wait for as
  // long as the site stays silent.
  shutdown(site, SHUT_RDWR);
  down.join();
  if (!ok) return;
  base::UniqueFd backend(connectTcp(options_.backend_address, options_.backend_port));
  if (!backend || !writeAll(backend.get(), first)) return;
  tcp_->Track(backend.get());
  ++served_;
  // Reads random without the lock, which is possible because the thread that wrote it has been
  // joined.
  st::Chain s(options_.password, random, 'S');
  // Goes on with the same chain that accepted the first record. The half-close at its end lets the
  // backend finish its answer.
  std::thread up([&] {
    while (std::optional<Record> r = readRecord(client)) {
      std::string_view p = r->payload;
      if (r->type != st::kApplicationData || p.size() < st::kTagSize ||
          !c->Verify(p.substr(st::kTagSize), p.substr(0, st::kTagSize))) {
        shutdown(client, SHUT_RDWR);
        break;
      }
      if (!writeAll(backend.get(), p.substr(st::kTagSize))) break;
    }
    shutdown(backend.get(), SHUT_WR);
  });
  char buf[8 * 1024];
  bool first_record = true;
  for (;;) {
    ssize_t n = recv(backend.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view data(buf, static_cast<size_t>(n));
    std::string tag = s.Sign(data);
    // Signing is already done, so only the sent tag is wrong: XOR with 0x55 changes any byte, for
    // example 0x00 to 0x55.
    if (first_record && options_.fault == Fault::kBadTag) tag[0] ^= 0x55;
    std::string record = st::EncodeRecord(st::kApplicationData, tag + std::string(data));
    if (first_record && options_.fault == Fault::kTruncated) {
      writeAll(client, std::string_view(record).substr(0, record.size() / 2));
      shutdown(client, SHUT_RDWR);
      break;
    }
    first_record = false;
    if (!writeAll(client, record)) break;
  }
  shutdown(client, SHUT_WR);
  up.join();
  tcp_->Untrack(backend.get());
}

}  // namespace quilo::shadowtlsserver

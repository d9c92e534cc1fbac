/*
 * Ends a disguised, encrypted stream and relays its contents to the target named in the request.
 * Incoming bytes climb through Io, which strips the disguise, then Chunks, which opens the AEAD
 * layer, then the request parser; replies go down the same layers. The order in serve is fixed:
 * the disguise's opening, the client's salt, the request, then the server's own salt ahead of its
 * first sealed chunk. After the tunnel reply each direction has its own thread and its own Chunks,
 * so neither cipher state is shared.
 */
#include "testing/snellserver/snellserver.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "base/random.h"
#include "platform/socket/sockaddr_linux.h"
#include "proxyengine/datapath/ss_cipher.h"
#include "proxyengine/snell/protocol.h"

namespace quilo::snellserver {
namespace {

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

// One send only: a short count is a failure like an error, and a closed peer gives an error rather
// than SIGPIPE.
bool sendAll(int fd, std::string_view data) {
  return send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// The client's connection with its disguise taken off. Reads on one thread, writes on another.
class Io {
 public:
  Io(int fd, snell::Obfs mode) : fd_(fd), mode_(mode) {}

  // Takes the disguise's opening and answers it.
  bool Open() {
    if (mode_ == snell::Obfs::kNone) return true;
    if (mode_ == snell::Obfs::kHttp) {
      size_t end;
      while ((end = raw_.find("\r\n\r\n")) == std::string::npos) {
        // The limit is tested before each further recv, so raw_ can reach 16384 + 16384 = 32768
        // bytes at most before the opening is given up.
        if (raw_.size() > 16 * 1024 || !recvMore()) return false;
      }
      // end + 2 keeps the line break of the last header line and end + 4 skips the blank line. For
      // "GET / HTTP/1.1" followed by the blank line, end is 14, the head is 16 bytes and the
      // stream starts at 18. Bytes from there on already belong to the stream, so they go to in_.
      auto key = snell::HttpOpeningKey(raw_.substr(0, end + 2));
      if (!key || !raw_.starts_with("GET ")) return false;
      in_ = raw_.substr(end + 4);
      raw_.clear();
      return sendAll(fd_, snell::HttpAnswer(*key));
    }
    // Only the record's type is checked. Whatever arrived behind it stays in raw_ for ReadFull.
    auto hello = record();
    if (!hello || hello->first != snell::kTlsHandshake) return false;
    return sendAll(fd_, snell::TlsAnswerRecords());
  }

  // Record and recv boundaries need not match n: the surplus waits in in_ for the next call. Under
  // the TLS disguise a record of another type than application data ends the stream.
  bool ReadFull(uint8_t* out, size_t n) {
    while (in_.size() < n) {
      if (mode_ != snell::Obfs::kTls) {
        if (!recvMore()) return false;
        in_ += raw_;
        raw_.clear();
        continue;
      }
      auto r = record();
      if (!r || r->first != snell::kTlsApplicationData) return false;
      in_ += r->second;
    }
    std::copy_n(in_.begin(), n, out);
    in_.erase(0, n);
    return true;
  }

  bool Write(std::string_view data) {
    if (mode_ != snell::Obfs::kTls) return sendAll(fd_, data);
    std::string out;
    // substr clamps the last piece, and the records are joined so that they leave in one send.
    for (size_t at = 0; at < data.size(); at += snell::kTlsMaxPayload) {
      out += snell::TlsRecord(snell::kTlsApplicationData, data.substr(at, snell::kTlsMaxPayload));
    }
    return sendAll(fd_, out);
  }

 private:
  bool recvMore() {
    char buf[16 * 1024];
    for (;;) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      raw_.append(buf, static_cast<size_t>(n));
      return true;
    }
  }
  // Takes one whole record off the front of raw_ and leaves the start of the next one there. The
  // length is big-endian in bytes 3 and 4: 0x01 0x2C means 300 payload bytes after the header.
  std::optional<std::pair<uint8_t, std::string>> record() {
    while (raw_.size() < snell::kTlsHeaderSize) {
      if (!recvMore()) return std::nullopt;
    }
    size_t len = static_cast<uint8_t>(raw_[3]) << 8 | static_cast<uint8_t>(raw_[4]);
    while (raw_.size() < snell::kTlsHeaderSize + len) {
      if (!recvMore()) return std::nullopt;
    }
    std::pair<uint8_t, std::string> r{static_cast<uint8_t>(raw_[0]),
                                      raw_.substr(snell::kTlsHeaderSize, len)};
    raw_.erase(0, snell::kTlsHeaderSize + len);
    return r;
  }

  int fd_;
  snell::Obfs mode_;
  std::string raw_;  // received, disguise still on
  std::string in_;   // received, disguise off
};

// One direction's AEAD chunks over the Io.
struct Chunks {
  const datapath::SsMethod& m = *datapath::FindSsMethod(snell::kMethod);
  datapath::SsAead aead;

  // A chunk is two sealed pieces: a 2-byte length with its tag, then the payload with its tag.
  // Length bytes 0x12 0x34 give 0x1234 = 4660, so 4660 + kSsTag bytes are read next. Open returns
  // an error value, so a true result means failure.
  bool Read(Io& io, std::vector<uint8_t>& plain) {
    std::vector<uint8_t> sealed(2 + datapath::kSsTag), len;
    if (!io.ReadFull(sealed.data(), sealed.size()) || aead.Open(sealed, len)) return false;
    sealed.resize((static_cast<size_t>(len[0]) << 8 | len[1]) + datapath::kSsTag);
    return io.ReadFull(sealed.data(), sealed.size()) && !aead.Open(sealed, plain);
  }
  std::string Seal(std::string_view data) {
    std::string out;
    // 0x3FFF (16383) bytes is the most one chunk carries: 40000 bytes become chunks of 16383,
    // 16383 and 7234. The length is sealed before its payload, the order in which Read opens them.
    // Empty data yields no chunk.
    for (size_t at = 0; at < data.size(); at += 0x3FFF) {
      std::string_view chunk = data.substr(at, 0x3FFF);
      const uint8_t len[2] = {static_cast<uint8_t>(chunk.size() >> 8),
                              static_cast<uint8_t>(chunk.size())};
      aead.Seal(len, out);
      aead.Seal(std::span(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()), out);
    }
    return out;
  }
};

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Start(Options options) {
  // Checked before listening because serve dereferences the result of the same lookup without a
  // test.
  if (!snell::ObfsOf(options.obfs_mode)) return base::Fail(base::Wrap(ErrServer, "%w: obfs mode"));
  std::unique_ptr<Server> s(new Server());
  s->options_ = std::move(options);
  auto tcp = peers::TcpServer::Listen(s->options_.address, s->options_.port);
  if (!tcp) return base::Fail(base::Wrap(tcp.error(), "snell server: %w"));
  s->tcp_ = std::move(*tcp);
  s->tcp_->Serve([p = s.get()](int fd) {
    p->serve(fd);
    // A half-close first, so the client reads the end rather than a reset.
    shutdown(fd, SHUT_WR);
  });
  return s;
}

Server::~Server() { tcp_->Stop(); }

void Server::serve(int fd) {
  Io io(fd, *snell::ObfsOf(options_.obfs_mode));
  const std::string key = snell::StreamKey(options_.psk);
  Chunks in, out;
  std::vector<uint8_t> salt(in.m.key);
  // Up to the point where the request is parsed, a refusal sends no error reply, since the sending
  // cipher has no key yet.
  if (!io.Open() || !io.ReadFull(salt.data(), salt.size())) return void(++refused_);
  auto sub = datapath::SsSubkey(in.m, key, salt);
  if (!sub || in.aead.Init(in.m, *sub)) return void(++refused_);
  std::string request;
  std::optional<snell::ParsedRequest> parsed;
  // A request may be spread over several chunks, so the plain text is gathered and parsed again
  // from the start each time. An empty optional from the parser means that more is needed; an
  // error ends the connection.
  while (!parsed) {
    std::vector<uint8_t> plain;
    if (!in.Read(io, plain)) return void(++refused_);
    request.append(plain.begin(), plain.end());
    auto p = snell::ParseRequest(request);
    if (!p) return void(++refused_);
    parsed = std::move(*p);
  }
  // The server's direction gets its own salt and subkey. The salt travels in the clear, once, in
  // front of whichever reply is sent first.
  auto out_salt = base::RandomBytes(out.m.key);
  auto out_sub = datapath::SsSubkey(
      out.m, key, std::span(reinterpret_cast<const uint8_t*>(out_salt->data()), out_salt->size()));
  out.aead.Init(out.m, *out_sub);
  // Usable only before the tunnel reply, because it sends the salt itself.
  auto refuse = [&](std::string_view why) {
    ++refused_;
    io.Write(*out_salt + out.Seal(snell::EncodeErrorReply(1, why)));
  };
  const snell::Request& r = parsed->request;
  if (!options_.userkey.empty() && r.userkey != options_.userkey) return refuse("unknown user");
  std::optional<base::IpAddress> ip;
  if (auto literal = base::IpAddress::Parse(r.host)) {
    ip = *literal;
  } else {
    auto known = std::find_if(options_.hosts.begin(), options_.hosts.end(),
                              [&](const auto& h) { return h.first == r.host; });
    if (known != options_.hosts.end()) ip = known->second;
  }
  // A name missing from the table leaves ip empty and so ends in the same refusal as a failed
  // connect.
  base::UniqueFd target(ip ? connectTcp(*ip, r.port) : -1);
  if (!target) return refuse("target unreachable");
  tcp_->Track(target.get());
  ++served_;
  // Bytes behind the request are already payload: with 40 bytes gathered and a request of 30, the
  // last 10 go to the target. This has to come before the upload thread starts, or later data
  // could overtake them.
  if (request.size() > parsed->size)
    sendAll(target.get(), std::string_view(request).substr(parsed->size));
  if (!io.Write(*out_salt + out.Seal(std::string(1, static_cast<char>(snell::kReplyTunnel))))) {
    tcp_->Untrack(target.get());
    return;
  }
  std::thread up([&] {
    std::vector<uint8_t> plain;
    while (in.Read(io, plain)) {
      if (!sendAll(target.get(),
                   std::string_view(reinterpret_cast<char*>(plain.data()), plain.size())))
        break;
    }
    shutdown(target.get(), SHUT_WR);
  });
  char buf[16 * 1024];
  bool first = true;
  for (;;) {
    ssize_t n = recv(target.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string sealed = out.Seal(std::string_view(buf, static_cast<size_t>(n)));
    // Changes the last sealed byte, so the length piece still opens but the authentication of the
    // payload fails.
    if (first && options_.fault == Fault::kBadChunk) sealed[sealed.size() - 1] ^= 0x55;
    if (first && options_.fault == Fault::kTruncatedChunk) {
      io.Write(std::string_view(sealed).substr(0, sealed.size() / 2));
      break;
    }
    first = false;
    if (!io.Write(sealed)) break;
  }
  // The client learns here that no more data comes; the join then waits until the client ends its
  // side or the upload fails.
  shutdown(fd, SHUT_WR);
  up.join();
  tcp_->Untrack(target.get());
}

}  // namespace quilo::snellserver

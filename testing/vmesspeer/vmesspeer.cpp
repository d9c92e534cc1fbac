/*
 * Serves one VMess connection on a Duplex: opens the sealed request in two reads, connects to the
 * target, writes the sealed response header, then relays chunks until both directions are done.
 * The calling thread carries client to target, and a second thread runs relayDown for the way
 * back. The two share the stream, the target's descriptor and an eventfd with which the first
 * tells the second to stop. Each direction has its own ChunkCodec, so the threads share no codec.
 */
#include "testing/vmesspeer/vmesspeer.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "platform/socket/sockaddr_linux.h"
#include "proxyengine/vmess/vmess.h"

namespace quilo::vmesspeer {
namespace {

// Read may give fewer bytes than asked, so the span shrinks until it is filled. An end part way
// through fails just as a lost stream does, and an empty span succeeds without reading.
bool readFull(vlessserver::Duplex& d, std::span<uint8_t> out) {
  while (!out.empty()) {
    auto n = d.Read(out);
    if (!n || *n == 0) return false;
    out = out.subspan(*n);
  }
  return true;
}

// The next chunk's payload; nullopt at the client's end or on a failure (failed is set then).
std::optional<std::vector<uint8_t>> readChunk(vlessserver::Duplex& d, vmess::ChunkCodec& c,
                                              bool& failed) {
  uint8_t length[2];
  // An end here, between chunks or inside the two length bytes, counts as the client's end, so
  // failed stays as it was.
  if (!readFull(d, length)) return std::nullopt;
  std::vector<uint8_t> chunk(c.OpenLength(std::span<const uint8_t, 2>(length, 2)));
  // Once a length has been read its bytes are owed, so an end here is a failure.
  if (!readFull(d, chunk)) {
    failed = true;
    return std::nullopt;
  }
  auto payload = c.Open(chunk);
  if (!payload) failed = true;
  // A chunk that opens to an empty payload is the end mark: the result is nullopt with failed
  // untouched.
  if (!payload || payload->empty()) return std::nullopt;
  return std::vector<uint8_t>(payload->begin(), payload->end());
}

// Returns a descriptor the caller must close, or -1. For UDP, connect only fixes the peer, which
// lets the relay use plain send and recv for both kinds of socket.
int connectTo(const base::IpAddress& ip, uint16_t port, bool udp) {
  sockaddr_storage ss;
  socklen_t len = socket::ToSockaddr(ip, port, &ss);
  int fd = ::socket(ss.ss_family, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Target to client as chunks, until the target ends, the stream goes or wake is raised.
void relayDown(vlessserver::Duplex& stream, vmess::ChunkCodec& writer, int target, int wake,
               bool udp, Fault fault) {
  std::vector<uint8_t> buf(vmess::kMaxChunkPayload);
  bool first = true;
  for (;;) {
    pollfd p[2] = {{target, POLLIN, 0}, {wake, POLLIN, 0}};
    // The 100 ms limit lets the loop look at stream.Gone() even while the target is silent.
    int r = poll(p, 2, 100);
    if (r < 0 && errno != EINTR) break;
    if (p[1].revents != 0 || stream.Gone()) return stream.CloseWrite();
    if (r <= 0) continue;
    ssize_t n = recv(target, buf.data(), buf.size(), 0);
    // On a connected UDP socket a refusal reports an earlier datagram's ICMP error; the socket
    // still works, so the relay goes on.
    if (n < 0 && (errno == EINTR || (udp && errno == ECONNREFUSED))) continue;
    if (n <= 0) break;
    std::vector<uint8_t> out;
    if (writer.Seal(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), out)) break;
    if (first && fault == Fault::kTruncatedChunk) {
      // Half of the sealed bytes go out, so a 100-byte chunk leaves as 50 and the client waits for
      // bytes that never come.
      out.resize(out.size() / 2);
      stream.Write(out);
      return stream.CloseWrite();
    }
    first = false;
    if (!stream.Write(out)) return stream.CloseWrite();
  }
  std::vector<uint8_t> end;
  // Sealing an empty payload makes the end mark, the same one readChunk looks for in the other
  // direction.
  if (!writer.Seal({}, end)) stream.Write(end);
  stream.CloseWrite();
}

}  // namespace

void ServeStream(const base::Uuid& user, const vlessserver::Hosts& hosts,
                 vlessserver::Duplex& stream, Counts& counts, Fault fault) {
  auto refuse = [&] {
    ++counts.refused;
    stream.CloseWrite();
  };
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  vmess::RequestOpener opener(vmess::CmdKey(user), now);
  // These three fields have fixed sizes, so they can be read before anything is known of the
  // request; OpenHead gets from them the size of the sealed header that follows.
  std::vector<uint8_t> head(vmess::kAuthIdSize + vmess::kSealedLengthSize + vmess::kNonceSize);
  if (!readFull(stream, head)) return refuse();
  auto size = opener.OpenHead(head);
  if (!size) return refuse();
  std::vector<uint8_t> sealed(*size);
  if (!readFull(stream, sealed)) return refuse();
  auto request = opener.OpenHeader(sealed);
  if (!request) return refuse();
  base::IpAddress to = request->target.ip;
  if (request->target.IsDomain()) {
    auto known = std::find_if(hosts.begin(), hosts.end(),
                              [&](const auto& h) { return h.first == request->target.domain; });
    if (known == hosts.end()) return refuse();
    to = known->second;
  }
  const bool udp = request->command == vmess::Command::kUdp;
  base::UniqueFd target(connectTo(to, request->target.port, udp));
  if (!target) return refuse();
  vmess::Request answered = *request;
  // Flipping all eight bits gives a byte that differs from the request's whatever it was: 0x3C
  // becomes 0xC3. Only the copy changes.
  if (fault == Fault::kWrongResponse) answered.response_auth ^= 0xFF;
  auto response = vmess::SealResponse(answered);
  auto reader = vmess::ChunkCodec::New(request->security, request->option, request->body_key,
                                       request->body_iv, false);
  auto writer = vmess::ChunkCodec::New(request->security, request->option,
                                       vmess::ResponseKey(request->body_key),
                                       vmess::ResponseKey(request->body_iv), true);
  // Checked before the first byte is written, so a request refused here gets no response header.
  if (!response || !reader || !writer) return refuse();
  if (!stream.Write(
          std::span(reinterpret_cast<const uint8_t*>(response->data()), response->size()))) {
    return refuse();
  }
  ++counts.served;
  base::UniqueFd wake(eventfd(0, EFD_CLOEXEC));
  // Started only after the response header is written, so no chunk can get ahead of it.
  std::thread down([&] { relayDown(stream, *writer, target.get(), wake.get(), udp, fault); });
  bool failed = false;
  while (auto payload = readChunk(stream, *reader, failed)) {
    if (send(target.get(), payload->data(), payload->size(), MSG_NOSIGNAL) < 0) {
      failed = true;
      break;
    }
    if (udp) ++counts.udp_datagrams;
  }
  // A UDP target gives no end of stream to wait for, and after a failure nothing more is wanted,
  // so the eventfd ends relayDown in both cases.
  if (udp || failed) {
    uint64_t one = 1;
    (void)!write(wake.get(), &one, sizeof one);
  } else {
    shutdown(target.get(), SHUT_WR);  // the client's end; the target's answer still comes down
  }
  // The thread uses writer, target and wake by reference, so it has to end before they go out of
  // scope.
  down.join();
}

}  // namespace quilo::vmesspeer

// VMess with AEAD headers (proxyengine/vmess) over TLS and a stream transport: the sealed request
// header goes before the first bytes, the server's response header is checked on the first read,
// and the bytes go both ways as sealed chunks. UDP carries the datagrams of one destination over
// such a stream, one chunk each.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/uuid.h"
#include "proxyengine/datapath/outbound.h"
#include "proxyengine/vmess/vmess.h"

namespace quilo::datapath {
namespace {

// Joining keeps both errors in the result, so base::Is finds ErrProtocol while the text still
// carries the codec's own reason. Failures of the transport itself are returned as they are,
// without this mark.
base::Error protocolError(const base::Error& err) { return base::Join({ErrProtocol, err}); }

// One VMess connection: the writer's chunks and the reader's, each used by one thread.
class VmessConn {
 public:
  VmessConn(std::unique_ptr<Stream> inner, vmess::Request request, vmess::ChunkCodec writer)
      : inner_(std::move(inner)), request_(std::move(request)), writer_(std::move(writer)) {}
  // Aborts the transport on destruction, so dropping a VmessStream or VmessPacketConn ends its
  // connection even when nobody called Abort.
  ~VmessConn() { inner_->Abort(); }

  Stream& inner() { return *inner_; }

  // The next chunk's payload (valid until the next call); nullopt at the direction's end.
  base::Result<std::optional<std::span<uint8_t>>> ReadChunk() {
    // An empty reader_ means the response header has not been read yet. It precedes the first
    // chunk, and checking it here rather than while dialling lets the caller send data before the
    // server has answered.
    if (!reader_) {
      if (base::Error err = readResponse()) return base::Fail(err);
    }
    uint8_t length[2];
    // The first length byte is read alone because Read reports a close as 0. A close at this point
    // falls between chunks and counts as the end, while one after this byte makes ReadFull fail as
    // a cut chunk.
    auto n = inner_->Read(std::span<uint8_t>(length, 1));
    if (!n) return base::Fail(n.error());
    if (*n == 0) return std::optional<std::span<uint8_t>>();  // closed between chunks
    if (base::Error err = inner_->ReadFull(std::span<uint8_t>(length + 1, 1))) {
      return base::Fail(err);
    }
    const size_t size = reader_->OpenLength(std::span<const uint8_t, 2>(length, 2));
    // The buffer is reused for each chunk, which is why a payload handed out earlier is gone after
    // the next call.
    chunk_.resize(size);
    if (base::Error err = inner_->ReadFull(chunk_)) return base::Fail(err);
    auto payload = reader_->Open(chunk_);
    if (!payload) return base::Fail(protocolError(payload.error()));
    // An authenticated empty chunk is the peer's end mark, the counterpart of WriteEnd. So a span
    // that is returned holds at least one byte, and VmessStream::Read relies on that.
    if (payload->empty()) return std::optional<std::span<uint8_t>>();
    return std::optional<std::span<uint8_t>>(*payload);
  }

  // data as chunks (one chunk, for a datagram); nothing for empty data, which would end the
  // direction.
  base::Error Write(std::span<const uint8_t> data, bool datagram) {
    // A datagram has to fit one chunk, since the receiver takes chunk borders as datagram borders.
    // A stream has no such borders and is split in the loop below.
    if (datagram && data.size() > vmess::kMaxChunkPayload) {
      return base::Wrap(ErrProtocol, "%w: datagram too long for a vmess chunk");
    }
    // Held over sealing and writing together, so that chunks reach the transport in the order in
    // which the writer sealed them.
    std::lock_guard lock(write_mu_);
    out_.clear();
    while (!data.empty()) {
      const size_t n = std::min(data.size(), vmess::kMaxChunkPayload);
      if (base::Error err = writer_.Seal(data.first(n), out_)) return protocolError(err);
      data = data.subspan(n);
      // Sealed chunks gather in out_ until it holds 64 KiB or the data runs out, so a large write
      // costs few transport writes. The size is tested after a chunk is added, so a batch can pass
      // 64 KiB by part of a chunk.
      if (out_.size() >= 64 * 1024 || data.empty()) {
        if (base::Error err = inner_->Write(out_)) return err;
        out_.clear();
      }
    }
    return {};
  }

  // The empty chunk that tells the server nothing more comes; the transport stays open for the
  // answer.
  void WriteEnd() {
    std::lock_guard lock(write_mu_);
    // The end mark is sent at most once; later calls return here without sealing anything.
    if (ended_) return;
    ended_ = true;
    out_.clear();
    // An Error is true on failure, so the write happens only when sealing worked. The write's own
    // error is dropped, as this method has no result to carry it.
    if (!writer_.Seal({}, out_)) (void)inner_->Write(out_);
  }

 private:
  base::Error readResponse() {
    uint8_t sealed_length[vmess::kSealedLengthSize];
    // One byte is read first to tell a server that closed without a word, which gets its own
    // message, from one that broke off inside the header, which shows up as a ReadFull error.
    auto n = inner_->Read(std::span<uint8_t>(sealed_length, 1));
    if (!n) return n.error();
    if (*n == 0) return base::Wrap(ErrProtocol, "%w: vmess server closed without answering");
    if (base::Error err =
            inner_->ReadFull(std::span<uint8_t>(sealed_length + 1, sizeof sealed_length - 1))) {
      return err;
    }
    // The response header comes in two sealed parts: a length of fixed size, then a body whose
    // size only the opened length tells. Both are opened with the state of the request that was
    // sent, so an answer to another request does not pass.
    auto size = vmess::OpenResponseLength(request_, sealed_length);
    if (!size) return protocolError(size.error());
    std::vector<uint8_t> sealed(*size);
    if (base::Error err = inner_->ReadFull(sealed)) return err;
    if (base::Error err = vmess::OpenResponse(request_, sealed)) return protocolError(err);
    // The server's direction has its own key and IV, both derived from those of the request. The
    // last argument is false for the opening side; the writer in Vmess::open is made with true.
    auto reader = vmess::ChunkCodec::New(request_.security, request_.option,
                                         vmess::ResponseKey(request_.body_key),
                                         vmess::ResponseKey(request_.body_iv), false);
    if (!reader) return protocolError(reader.error());
    // Set last, so a reader exists only once the response header has been checked.
    reader_ = std::move(*reader);
    return {};
  }

  std::unique_ptr<Stream> inner_;
  // Kept after the header is sent because readResponse needs its keys, security and option to open
  // the answer.
  vmess::Request request_;
  // Used only by the reading thread.
  std::optional<vmess::ChunkCodec> reader_;
  std::vector<uint8_t> chunk_;
  std::mutex write_mu_;  // guards the writer's state below
  vmess::ChunkCodec writer_;
  std::vector<uint8_t> out_;
  bool ended_ = false;
};

// Turns chunks into a byte stream: what a Read leaves over from a chunk stays in pending_ for the
// next one.
class VmessStream : public Stream {
 public:
  explicit VmessStream(std::unique_ptr<VmessConn> c) : c_(std::move(c)) {}

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // A new chunk is fetched only when the last is used up, because pending_ points into the
    // connection's chunk buffer and ReadChunk overwrites it. With a chunk of 1000 bytes and a
    // buffer of 400, three reads return 400, 400 and 200, and the fourth fetches.
    while (pending_.empty()) {
      if (done_) return 0;
      auto chunk = c_->ReadChunk();
      if (!chunk) return base::Fail(chunk.error());
      if (!*chunk) {
        // Remembers the end, so later reads return 0 without touching the transport again.
        done_ = true;
        return 0;
      }
      pending_ = **chunk;
    }
    const size_t n = std::min(buf.size(), pending_.size());
    std::memcpy(buf.data(), pending_.data(), n);
    pending_ = pending_.subspan(n);
    return n;
  }
  base::Error Write(std::span<const uint8_t> data) override { return c_->Write(data, false); }
  void CloseWrite() override { c_->WriteEnd(); }
  void Abort() override { c_->inner().Abort(); }

 private:
  std::unique_ptr<VmessConn> c_;
  std::span<uint8_t> pending_;  // the rest of the last chunk; used only by the reading thread
  bool done_ = false;
};

class VmessPacketConn : public PacketConn {
 public:
  VmessPacketConn(std::unique_ptr<VmessConn> c, Destination dest)
      : c_(std::move(c)), dest_(std::move(dest)) {}

  base::Error Send(const Destination& to, std::span<const uint8_t> payload) override {
    // The destination went into the request header when the stream was opened and chunks carry no
    // address, so a datagram for another one cannot be expressed and is refused.
    if (to.ip != dest_.ip || to.domain != dest_.domain || to.port != dest_.port) {
      return base::Wrap(ErrProtocol, "%w: a vmess udp stream carries one destination");
    }
    // Write would send nothing for it anyway, since an empty chunk means the end; the empty
    // datagram is dropped and reported as success.
    if (payload.empty()) return {};
    return c_->Write(payload, true);
  }

  int handle() const override { return -1; }

  base::Result<Datagram> Receive() override {
    auto chunk = c_->ReadChunk();
    if (!chunk) return base::Fail(chunk.error());
    // A datagram reader has no end value as a stream has, so the end of the stream becomes an
    // error.
    if (!*chunk) return base::Fail(base::Wrap(ErrProtocol, "%w: vmess udp stream ended"));
    // The payload is copied because the span is valid only until the next ReadChunk. The sender is
    // given as dest_, the one destination this stream serves.
    return Datagram{dest_, std::vector<uint8_t>((*chunk)->begin(), (*chunk)->end())};
  }

  void Abort() override { c_->inner().Abort(); }

 private:
  std::unique_ptr<VmessConn> c_;
  Destination dest_;
};

class Vmess : public Outbound {
 public:
  Vmess(std::string tag, VmessSettings s, vmess::Security security, vmess::Key16 key, DialEnv env)
      : tag_(std::move(tag)),
        s_(std::move(s)),
        security_(security),
        key_(key),
        env_(std::move(env)) {}
  // Wipes this object's copy of the key. OPENSSL_cleanse is used because a plain memset just
  // before destruction may be optimised away.
  ~Vmess() override { OPENSSL_cleanse(key_.data(), key_.size()); }
  const std::string& tag() const override { return tag_; }

  base::Result<std::unique_ptr<Stream>> Dial(const base::Context& ctx,
                                             const Destination& dest) override {
    auto c = open(ctx, vmess::Command::kTcp, dest);
    if (!c) return base::Fail(c.error());
    return std::unique_ptr<Stream>(std::make_unique<VmessStream>(std::move(*c)));
  }

  base::Result<std::unique_ptr<PacketConn>> ListenPacket(const base::Context& ctx,
                                                         const Destination& first) override {
    auto c = open(ctx, vmess::Command::kUdp, first);
    if (!c) return base::Fail(c.error());
    return std::unique_ptr<PacketConn>(std::make_unique<VmessPacketConn>(std::move(*c), first));
  }

  // Tells the caller to open one PacketConn for each destination, which is the rule
  // VmessPacketConn::Send enforces.
  bool UdpPerDestination() const override { return true; }

 private:
  // A connection to the server with the request header written.
  base::Result<std::unique_ptr<VmessConn>> open(const base::Context& ctx, vmess::Command cmd,
                                                const Destination& dest) {
    // A name goes out with a one-byte length, so 255 is the longest that fits. The name is not
    // checked when a valid IP is present.
    if (!dest.ip.valid() && dest.domain.size() > 255) {
      return base::Fail(base::Wrap(ErrProtocol, "%w: vmess target name too long"));
    }
    auto request = vmess::NewRequest(security_, cmd, ToSocks(dest));
    if (!request) return base::Fail(protocolError(request.error()));
    // The sealed header carries the time in whole Unix seconds, and VMess servers refuse a header
    // whose time is too far from their own clock.
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(s_.clock->Now().time_since_epoch())
            .count();
    auto head = vmess::SealRequest(*request, key_, now);
    if (!head) return base::Fail(protocolError(head.error()));
    // The writer takes the body key and IV that the sealed header tells the server. It is made
    // before dialling, like the header, so a failure in either opens no connection.
    auto writer = vmess::ChunkCodec::New(security_, request->option, request->body_key,
                                         request->body_iv, true);
    if (!writer) return base::Fail(protocolError(writer.error()));
    auto conn = DialServer(ctx, env_, s_.server, &s_.tls, "vmess");
    if (!conn) return base::Fail(conn.error());
    // Written before the VmessConn exists, so no chunk can get ahead of the header.
    if (base::Error err = (*conn)->Write(*head)) return base::Fail(err);
    // The request is moved only now, after the header and the writer have been made from it.
    return std::make_unique<VmessConn>(std::move(*conn), std::move(*request), std::move(*writer));
  }

  std::string tag_;
  VmessSettings s_;
  vmess::Security security_;
  vmess::Key16 key_;
  DialEnv env_;
};

}  // namespace

// Returns the reason why the settings cannot run, or an empty string when they can. NewVmess
// depends on it to reject security names that SecurityOf does not know.
std::string VmessUnsupported(const VmessSettings& s) {
  if (s.alter_id != 0) {
    return "alter_id " + std::to_string(s.alter_id) + ": only 0 (AEAD headers) runs";
  }
  if (!vmess::SecurityOf(s.security)) return "security \"" + s.security + "\"";
  return "";
}

base::Result<std::unique_ptr<Outbound>> NewVmess(std::string tag, VmessSettings s, DialEnv env) {
  if (base::Error err = CheckServer(s.server, "vmess")) return base::Fail(err);
  if (std::string why = VmessUnsupported(s); !why.empty()) {
    return base::Fail(base::Wrap(ErrProtocol, "vmess " + why + ": %w"));
  }
  auto id = base::ParseUuid(s.uuid);
  if (!id) return base::Fail(base::Wrap(ErrProtocol, "vmess uuid: %w"));
  // open() uses the clock without a null check, so a default is put in before the settings are
  // stored.
  if (s.clock == nullptr) s.clock = &base::RealClock();
  // The optional cannot be empty here, since VmessUnsupported has already turned away unknown
  // names. It is also read before s is moved into the object below.
  const vmess::Security security = *vmess::SecurityOf(s.security);
  const vmess::Key16 key = vmess::CmdKey(*id);
  return std::unique_ptr<Outbound>(
      std::make_unique<Vmess>(std::move(tag), std::move(s), security, key, std::move(env)));
}

}  // namespace quilo::datapath

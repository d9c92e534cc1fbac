// The XHTTP transport of a VLESS outbound: how one proxy connection becomes HTTP requests to the
// server, and the client cache that shares dialer clients between those connections.
//
//   auto t = second::NewXhttpTransport(stream_settings, server, env);   // one per outbound
//   auto conn = (*t)->Dial(ctx);         // a lifetime::Connection, the split connection
//   ... conn->Close();                   // every stream, post and lease of it closed
//   (*t)->Close();                       // after the outbound's flows: every dialer client too
//
// Modes: "stream-one" is one full-duplex POST; "stream-up" a download GET beside a streaming
// upload POST; "packet-up" a download GET beside numbered posts (xhttp_upload.h); "auto" is
// stream-one with Reality, packet-up without. The HTTP version follows the security: Reality
// speaks HTTP/2; TLS with the single ALPN entry "http/1.1" speaks HTTP/1.1, "h3" is refused
// (ErrHttp3Unsupported), anything else HTTP/2.
//
// Requests go to <scheme>://<host><path>/<session>[/<seq>]: the host is the configured one, else
// the server name, else the server's address (with the port when it is not the scheme's own);
// the session id is a random UUID per connection (none in stream-one); packets carry their
// sequence number; every request carries the padding header (xhttp_request.h).
//
// Ownership: the split connection owns its writer (the upload pipe or the packet upload), its
// reader (the download or the one stream), the separate upload stream and its XMUX lease. Reads
// and writes are admitted until the close starts; Close closes them all at once, waits for every
// admitted call, releases the lease (closing a dialer client the cache had dropped once its last
// lease is back) and returns the joined cleanup failures; every caller gets that result.
//
// The client cache belongs to the transport, so to the engine instance whose outbound made it:
// Close of the transport retires every dialer client it ever made (pooled HTTP/1.1 sockets and
// HTTP/2 connections with them) and waits for them, so nothing a run dialled outlives the run.
//
// A host, path or server name that a request line or header cannot carry fails every dial with
// ErrXhttpBadTarget.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/once.h"
#include "base/task_group.h"
#include "proxyengine/datapath/tls.h"
#include "proxyengine/lifetime/connection.h"
#include "proxyengine/second/config.h"
#include "proxyengine/second/outbound.h"
#include "proxyengine/second/xhttp_client.h"
#include "proxyengine/second/xhttp_request.h"
#include "proxyengine/second/xhttp_upload.h"
#include "proxyengine/second/xhttp_xmux.h"

namespace quilo::second {

inline const base::Error ErrPacketUploadSize =
    base::Error::New("XHTTP packet upload size must be positive");
inline const base::Error ErrConnIoPanicked =
    base::Error::New("XHTTP client connection I/O panicked");
inline const base::Error ErrConnClosePanicked =
    base::Error::New("XHTTP connection native close panicked");
inline const base::Error ErrConnCallbackPanicked =
    base::Error::New("XHTTP connection close callback panicked");
inline const base::Error ErrSplitCleanupIncomplete =
    base::Error::New("XHTTP connection cleanup incomplete");
// The transport was closed (its outbound is closing).
inline const base::Error ErrXhttpTransportClosed = base::Error::New("XHTTP transport closed");

// Where a connection writes: the upload pipe or the packet upload.
class SplitWriter {
 public:
  virtual ~SplitWriter() = default;
  // All of data, or ErrClosedPipe once the writer ended.
  virtual base::Error Write(std::span<const uint8_t> data) = 0;
  // Ends the upload after what was written, where the mode can say so (not packet-up).
  virtual void CloseWrite() = 0;
  // Ends the writer and waits for what it owns; its cleanup failures.
  virtual base::Error Close() = 0;
};

class SplitConnection final : public lifetime::Connection,
                              public std::enable_shared_from_this<SplitConnection> {
 public:
  // close_tasks runs the close; client_owned admits reads and writes (a server side's are not).
  SplitConnection(base::TaskGroup& close_tasks, bool client_owned)
      : tasks_(close_tasks), client_owned_(client_owned) {}
  ~SplitConnection() override;

  // Set by the dial before the connection is handed out.
  std::shared_ptr<SplitWriter> writer;
  std::shared_ptr<httpwire::Body> reader;
  std::shared_ptr<httpwire::Body> upload;
  socket::Address remote_addr, local_addr;
  std::function<base::Error()> on_close;

  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Error Write(std::span<const uint8_t> data) override;
  using Stream::Write;
  void CloseWrite() override;
  void Abort() override { Retire(); }
  // Close-and-wait; every caller gets the same result.
  base::Error Close() override;
  // Starts the close without waiting; later calls do nothing.
  void Retire();

 private:
  bool admit();
  void returned(const base::Error& err);
  void finishClose();

  base::TaskGroup& tasks_;
  const bool client_owned_;
  std::mutex mu_;  // guards everything below; never held across I/O or a wait
  std::condition_variable cv_;
  bool retired_ = false;
  bool done_ = false;
  int active_ = 0;
  base::Error cleanup_;
};

// The dialer lock's map: one XMUX manager per destination, for the life of its transport.
class XhttpClientCache {
 public:
  using CreateFn = std::function<std::shared_ptr<XmuxConnection>()>;
  struct Borrowed {
    std::shared_ptr<DialerClient> client;
    std::shared_ptr<XmuxLease> lease;
  };
  explicit XhttpClientCache(base::Clock& clock = base::RealClock()) : clock_(clock) {}
  ~XhttpClientCache();
  // A dialer client and a lease on it, the manager for key made on first use; every dropped
  // client settled first. The lease is released before any error is returned.
  base::Result<Borrowed> Lookup(const base::Context& ctx, const std::string& key,
                                const XmuxSettings& settings, const CreateFn& create);
  // Once: no more lookups; every client of every manager retired and awaited (a client still
  // leased is closed by its last release). The joined retirement errors.
  base::Error Close();

 private:
  base::Clock& clock_;
  std::mutex mu_;  // the dialer lock: guards managers_ and closed_
  std::map<std::string, std::unique_ptr<XmuxManager>> managers_;
  bool closed_ = false;
  base::Once<base::Error> close_{ErrSplitCleanupIncomplete};
};

class XhttpTransport {
 public:
  // Dials one split connection in the configured mode. Errors carry, with WithStreamCleanup,
  // the result of closing whatever the dial had made.
  base::Result<std::shared_ptr<lifetime::Connection>> Dial(const base::Context& ctx);
  // Once: every close task, then every dialer client of the cache; the joined errors.
  base::Error Close();
  ~XhttpTransport();

  struct Parts;
  explicit XhttpTransport(std::unique_ptr<Parts> parts);

 private:
  base::Result<std::shared_ptr<lifetime::Connection>> dialSteps(
      const base::Context& ctx, XhttpClientCache::Borrowed got,
      std::shared_ptr<SplitConnection>& conn);
  base::Result<XhttpClientCache::Borrowed> lookup(const base::Context& ctx);

  std::unique_ptr<Parts> parts_;
  base::TaskGroup close_tasks_;
  base::Once<base::Error> close_{ErrSplitCleanupIncomplete};
};

// The server of an XHTTP transport and its security: TLS, or Reality in its place.
struct XhttpEndpoint {
  datapath::Destination server;
  datapath::TlsSettings tls;
  std::optional<reality::Options> reality;
};

// The transport of a VLESS outbound with network "xhttp". Fails only for a server without an
// address; a target a request cannot carry, or HTTP/3, fails each dial instead.
base::Result<std::unique_ptr<XhttpTransport>> NewXhttpTransport(XhttpTransportConfig config,
                                                                XhttpEndpoint endpoint,
                                                                const OutboundEnv& env);

// The config the engine's settings give (path, host, mode; the rest default).
XhttpTransportConfig XhttpConfigFrom(const XhttpSettings& settings);

}  // namespace quilo::second

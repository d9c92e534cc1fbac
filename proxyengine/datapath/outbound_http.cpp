// HTTP proxies by CONNECT, over TLS for https proxies.
#include "base/encoding.h"
#include "proxyengine/datapath/outbound.h"

namespace quilo::datapath {
namespace {

constexpr size_t kMaxResponseHead = 16 * 1024;

// Each Dial opens its own connection to the proxy, which then carries that one tunnel; the
// destination's name is not resolved here.
class Http : public Outbound {
 public:
  Http(std::string tag, HttpSettings s, DialEnv env)
      : tag_(std::move(tag)), s_(std::move(s)), env_(std::move(env)) {}
  const std::string& tag() const override { return tag_; }

  base::Result<std::unique_ptr<Stream>> Dial(const base::Context& ctx,
                                             const Destination& dest) override {
    auto conn = DialServer(ctx, env_, s_.server, &s_.tls, "http proxy");
    if (!conn) return base::Fail(conn.error());
    std::unique_ptr<Stream> c = std::move(*conn);
    // Filled by connect through the lambda's reference, so it must outlive the Handshake call.
    std::string leftover;
    if (base::Error err = Handshake(ctx, *c, [&] { return connect(*c, dest, leftover); })) {
      return base::Fail(base::Wrap(err, "http proxy server " + s_.server.server + ": %w"));
    }
    // Bytes that arrived behind the answer are already off the connection and belong to the
    // tunnel, so they travel with the stream.
    if (leftover.empty()) return c;
    return std::unique_ptr<Stream>(std::make_unique<PrefixedStream>(std::move(c),
                                                                    std::move(leftover)));
  }

 private:
  base::Error connect(Stream& c, const Destination& dest, std::string& leftover) {
    std::string target = dest.String();
    std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    // Either field alone is enough to send the header: username "u" with no password encodes "u:".
    if (!s_.username.empty() || !s_.password.empty()) {
      std::string cred = s_.username + ":" + s_.password.Reveal();
      req += "Proxy-Authorization: Basic " + base::Base64Encode(cred) + "\r\n";
      base::Secret(std::move(cred)).Clear();
    }
    req += "\r\n";
    base::Error err = c.Write(req);
    // Done before err is checked, so that a failed write does not skip it.
    base::Secret(std::move(req)).Clear();
    if (err) return err;

    std::string head;
    std::vector<uint8_t> buf(4096);
    size_t end;
    for (;;) {
      auto n = c.Read(buf);
      if (!n) return n.error();
      if (*n == 0) return base::Wrap(ErrProtocol, "%w: connection closed before the answer");
      head.append(reinterpret_cast<const char*>(buf.data()), *n);
      // Searches all of head after each read, since the blank line may be split between two reads.
      end = head.find("\r\n\r\n");
      if (end != std::string::npos) break;
      // Tested only while the end is missing, so head can reach 16384 + 4096 = 20480 bytes before
      // the loop gives up.
      if (head.size() > kMaxResponseHead) return base::Wrap(ErrProtocol, "%w: answer too long");
    }
    // Must come before the resize, which drops these bytes; when nothing follows the blank line,
    // substr starts at head's size and gives an empty string.
    leftover = head.substr(end + 4);
    head.resize(end);
    // "HTTP/1.1 200 Connection established"
    if (head.size() < 12 || head.compare(0, 7, "HTTP/1.") != 0 || head[8] != ' ') {
      return base::Wrap(ErrProtocol, "%w: not an http answer");
    }
    std::string status = head.substr(9, 3);
    // Any 2xx status opens the tunnel. "HTTP/1.1 407 ..." has its status at offsets 9 to 11, so it
    // fails with "CONNECT answered 407".
    if (status[0] != '2') return base::Wrap(ErrProtocol, "%w: CONNECT answered " + status);
    return {};
  }

  std::string tag_;
  HttpSettings s_;
  DialEnv env_;
};

}  // namespace

base::Result<std::unique_ptr<Outbound>> NewHttp(std::string tag, HttpSettings s, DialEnv env) {
  if (base::Error err = CheckServer(s.server, "http")) return base::Fail(err);
  return std::unique_ptr<Outbound>(std::make_unique<Http>(std::move(tag), std::move(s),
                                                          std::move(env)));
}

}  // namespace quilo::datapath

// The XHTTP test peer on loopback, driven by curl: the three upload modes over HTTP/1.1 and
// HTTP/2 (over TLS, and HTTP/2 in the clear as a Reality relay hands it over), the reordering of
// numbered posts and its limit, and the routing table.
#include "testing/xhttppeer/xhttppeer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "base/files.h"
#include "proxyengine/vless/vless.h"
#include "testing/peers/peers.h"
#include "testing/xhttppeer/connection.h"

namespace quilo::xhttppeer {
namespace {

using namespace std::chrono_literals;

// Runs a real Peer on loopback and drives it with the curl command line, then checks both the
// bytes that come back and the counts the peer kept. PeerTest starts a fresh peer for each test
// and transport. A test uploads a VLESS header followed by a payload, the peer relays the payload
// to a ReplyServer, and the answer returns through a download that curl writes to a file. Progress
// is awaited through waitSession, so a check runs only once the session has reached the state it
// needs. The routing table is tested apart, without any network.
const base::IpAddress kLoopback = base::IpAddress::V4({127, 0, 0, 1});
constexpr std::string_view kUser = "6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b";

TEST(RouteRequest, SendsEachFormToItsMode) {
  struct Case {
    std::string_view method, target;
    Route::Kind kind;
    std::string_view session;
    uint64_t seq;
  } cases[] = {
      {"GET", "/xh/abc", Route::kDownload, "abc", 0},
      {"GET", "/xh/abc/?x=1", Route::kDownload, "abc", 0},
      {"POST", "/xh/abc/7", Route::kPacket, "abc", 7},
      {"PUT", "/xh/abc/0?x_padding=000", Route::kPacket, "abc", 0},
      {"POST", "/xh/abc", Route::kStreamUp, "abc", 0},
      {"POST", "/xh", Route::kStreamOne, "", 0},
      {"POST", "/xh/", Route::kStreamOne, "", 0},
      {"GET", "/xh", Route::kNone, "", 0},        // a download needs its session
      {"GET", "/xh/abc/7", Route::kNone, "", 0},  // a packet needs a body
      {"POST", "/xh/abc/-1", Route::kNone, "", 0},
      {"POST", "/xh/abc/7x", Route::kNone, "", 0},
      {"POST", "/xhx/abc", Route::kNone, "", 0},  // not below the path
      {"POST", "/other", Route::kNone, "", 0},
  };
  for (const Case& c : cases) {
    // The configured path is passed with its trailing slash, yet "/xh" without one must still
    // route to stream-one.
    Route r = RouteRequest("/xh/", c.method, c.target);
    EXPECT_EQ(r.kind, c.kind) << c.method << " " << c.target;
    // Rows that expect kNone are compared by kind alone; their session and seq are only fillers.
    if (r.kind != Route::kNone) {
      EXPECT_EQ(r.session, c.session) << c.target;
      EXPECT_EQ(r.seq, c.seq) << c.target;
    }
  }
  // With the root as configured path, the session id follows the first slash directly.
  EXPECT_EQ(RouteRequest("/", "GET", "/s1").kind, Route::kDownload);
}

// The VLESS target: reads `expect` bytes (or to the end), answers "got:" and them, and closes.
class ReplyServer {
 public:
  // The listener is opened before the thread starts, so port() is usable as soon as the object
  // exists. Connections are served one after another.
  explicit ReplyServer(size_t expect) : expect_(expect) {
    listener_ = std::move(*socket::Listener::Listen(kLoopback, 0));
    thread_ = std::thread([this] {
      for (;;) {
        auto a = listener_.Accept();
        // A failing Accept is the only way out of this loop; the destructor brings it about.
        if (!a) return;
        std::string got;
        uint8_t buf[4096];
        // One read may return only part of the payload, so reads are gathered until expect_ bytes
        // are in. Too large an expect_ would hold the answer back until the upload ends.
        while (got.size() < expect_) {
          auto n = a->conn.Read(buf);
          if (!n || *n == 0) break;
          got.append(reinterpret_cast<char*>(buf), *n);
        }
        const std::string reply = "got:" + got;
        (void)a->conn.Write(
            std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
      }
    });
  }
  // Shutdown has to come before join: the thread would otherwise stay blocked in Accept and join
  // would never return.
  ~ReplyServer() {
    listener_.Shutdown();
    thread_.join();
  }
  uint16_t port() const { return listener_.port(); }

 private:
  size_t expect_;
  socket::Listener listener_;
  std::thread thread_;
};

// The command goes through the shell, hence the quotes in the callers' arguments. Standard error
// is merged into the result, so a failed curl shows its message in the comparison that fails.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

struct Transport {
  std::string name;
  bool tls;
  // Also what expectedProtocol decides by, so the flag must match exactly.
  std::string curl_flag;
};

class PeerTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    // Made for the cleartext transport too, because curl() always passes the CA file.
    auto certs = peers::Certificates::Make(dir_, {kLoopback}, "xhttp.test");
    ASSERT_TRUE(certs) << certs.error().Text();
    certs_ = *certs;
    Peer::Options o;
    o.address = kLoopback;
    o.path = "/xh";
    o.user = *base::ParseUuid(kUser);
    // Without TLS both PEM strings stay empty, which makes the peer serve in the clear.
    if (GetParam().tls) {
      o.cert_pem = *base::ReadFileCapped(certs_.cert_file, 1 << 20);
      o.key_pem = *base::ReadFileCapped(certs_.key_file, 1 << 20);
    }
    auto p = Peer::Start(o);
    ASSERT_TRUE(p) << p.error().Text();
    peer_ = std::move(*p);
  }
  void TearDown() override {
    peer_.reset();  // ends any download still open, so the curls below return
    // A test that joined its own download has also popped it, so each thread left here is still
    // joinable. Destroying a joinable thread would end the process.
    for (auto& t : background_) t.join();
  }

  std::string url(const std::string& path) const {
    return std::string(GetParam().tls ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(peer_->port()) + path;
  }
  std::string curl(const std::string& args) const {
    return run("curl -sS --max-redirs 0 " + GetParam().curl_flag + " --cacert " + certs_.ca_file +
               " " + args);
  }
  // A file holding bytes, for --data-binary.
  std::string file(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.File(name);
    EXPECT_TRUE(base::AtomicWrite(path, bytes, 0600).ok());
    return path;
  }
  // The bytes every upload must begin with: they name the user and send the relay to the given
  // loopback port. The payload follows directly.
  std::string vlessHeader(uint16_t port) const {
    vless::Request r;
    r.user = *base::ParseUuid(kUser);
    r.target.ip = kLoopback;
    r.target.port = port;
    return *vless::EncodeRequest(r);
  }
  // A download (GET) on a thread of its own, into a file.
  std::string download(const std::string& session) {
    const std::string out = dir_.File("down-" + session);
    background_.emplace_back(
        [this, out, u = url("/xh/" + session)] { curl("-o " + out + " " + u); });
    return out;
  }
  // Returns the HTTP status as text, such as "200"; the response body is discarded.
  std::string post(const std::string& path, const std::string& body_file,
                   const std::string& extra = "") const {
    return curl("-o /dev/null -w '%{http_code}' " + extra + " --data-binary @" + body_file + " " +
                url(path));
  }
  // Returns a copy of the first session, in the order they began, that satisfies pred. After 60
  // seconds without one it records a test failure and returns default counts.
  SessionCounts waitSession(const std::function<bool(const SessionCounts&)>& pred) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), base::RealClock(), 60s);
    SessionCounts found;
    base::Error e = peer_->WaitFor(ctx, [&](const Snapshot& s) {
      for (const auto& c : s.sessions) {
        if (pred(c)) {
          found = c;
          return true;
        }
      }
      return false;
    });
    EXPECT_FALSE(e) << "no session as awaited";
    return found;
  }
  std::string expectedProtocol() const {
    return GetParam().curl_flag == "--http1.1" ? "http/1.1" : "h2";
  }

  peers::TempDir dir_;
  peers::Certificates certs_;
  std::unique_ptr<Peer> peer_;
  std::vector<std::thread> background_;
};

TEST_P(PeerTest, PacketsAreReorderedIntoTheRelayAndTheDownloadCarriesItsAnswer) {
  // Ten bytes are "abcde" from packet 0 plus "fghij" from packet 1; the VLESS header is consumed
  // before the target.
  ReplyServer target(10);
  const std::string down = download("s1");
  waitSession([](const SessionCounts& c) { return c.id == "s1" && c.download; });
  // The second packet first: it is held until the first arrives.
  EXPECT_EQ(post("/xh/s1/1", file("p1", "fghij")), "200");
  SessionCounts held = waitSession([](const SessionCounts& c) { return c.posts == 1; });
  EXPECT_EQ(held.most_held, 1);
  // Packet 1 was accepted but cannot be handed on while packet 0 is missing.
  EXPECT_EQ(held.up_bytes, 0u);
  const std::string first = vlessHeader(target.port()) + "abcde";
  EXPECT_EQ(
      post("/xh/s1/0", file("p0", first), "-H 'Referer: https://xhttp.test/xh?x_padding=00000000'"),
      "200");
  // The counts show the session's end, but the output file is complete only once curl has exited,
  // hence the join before reading it.
  SessionCounts done = waitSession([](const SessionCounts& c) { return c.ended; });
  background_.back().join();
  background_.pop_back();
  // Sixteen bytes: the two zero bytes of the VLESS response header, four of "got:" and ten of
  // payload. The length is given because the literal starts with a NUL.
  EXPECT_EQ(*base::ReadFileCapped(down, 1 << 20), std::string("\0\0got:abcdefghij", 16));
  EXPECT_EQ(done.mode, Mode::kPacketUp);
  EXPECT_EQ(done.protocol, expectedProtocol());
  EXPECT_EQ(done.posts, 2);
  EXPECT_EQ(done.up_bytes, first.size() + 5);
  EXPECT_EQ(done.down_bytes, 16u);
  // Only the post of packet 0 carried the Referer with x_padding.
  EXPECT_EQ(peer_->Now().counts.padded, 1);
  EXPECT_EQ(peer_->Vless().served.load(), 1);
  // The session is over: a late packet is refused.
  EXPECT_EQ(post("/xh/s1/2", file("p2", "late")), "400");
}

TEST_P(PeerTest, PacketsFarAheadOrRepeatedAreRefused) {
  download("s2");
  waitSession([](const SessionCounts& c) { return c.id == "s2" && c.download; });
  const std::string body = file("p", "x");
  EXPECT_EQ(post("/xh/s2/31", body), "400");  // past the 30 that may wait for packet 0
  // Packet 0 is the next expected one, so 30 is the farthest number that may still be held.
  EXPECT_EQ(post("/xh/s2/30", body), "200");
  EXPECT_EQ(post("/xh/s2/30", body), "400");  // already held
  SessionCounts c = waitSession([](const SessionCounts& c) { return c.refused_posts == 2; });
  EXPECT_EQ(c.posts, 1);
  EXPECT_EQ(c.most_held, 1);
  // Packet 0 never comes, so nothing is relayed and the download stays open until TearDown.
  EXPECT_EQ(c.up_bytes, 0u);
}

TEST_P(PeerTest, AStreamedUploadFeedsItsSessionsDownload) {
  ReplyServer target(6);
  const std::string down = download("s3");
  waitSession([](const SessionCounts& c) { return c.id == "s3" && c.download; });
  EXPECT_EQ(post("/xh/s3", file("up", vlessHeader(target.port()) + "stream")), "200");
  SessionCounts done = waitSession([](const SessionCounts& c) { return c.ended; });
  background_.back().join();
  background_.pop_back();
  EXPECT_EQ(*base::ReadFileCapped(down, 1 << 20), std::string("\0\0got:stream", 12));
  EXPECT_EQ(done.mode, Mode::kStreamUp);
  // Only numbered packets count as posts; a streamed body leaves this at 0.
  EXPECT_EQ(done.posts, 0);
}

TEST_P(PeerTest, StreamOneAnswersInTheSameExchange) {
  ReplyServer target(3);
  const std::string out = dir_.File("one");
  const std::string got =
      curl("-o " + out + " --data-binary @" + file("one-up", vlessHeader(target.port()) + "one") +
           " " + url("/xh"));
  // No status is requested here, so any output would be an error message from curl.
  EXPECT_EQ(got, "");
  EXPECT_EQ(*base::ReadFileCapped(out, 1 << 20), std::string("\0\0got:one", 9));
  SessionCounts done = waitSession([](const SessionCounts& c) { return c.ended; });
  EXPECT_EQ(done.mode, Mode::kStreamOne);
  EXPECT_EQ(done.id, "");
  EXPECT_EQ(done.protocol, expectedProtocol());
}

TEST_P(PeerTest, AWrongUserOrPathGetsNothingThrough) {
  ReplyServer target(1);
  vless::Request r;
  // A well-formed id that differs from kUser. The target is reachable, so the user is the only
  // reason for refusal.
  r.user = *base::ParseUuid("00000000-0000-4000-8000-000000000000");
  r.target.ip = kLoopback;
  r.target.port = target.port();
  const std::string out = dir_.File("wrong");
  curl("-o " + out + " --data-binary @" + file("w", *vless::EncodeRequest(r) + "x") + " " +
       url("/xh"));
  // curl may leave no file when no body arrives; a missing file counts as empty.
  EXPECT_EQ(base::ReadFileCapped(out, 1 << 20).value_or(""), "");
  // A refused user still gets a session, and its end is awaited before the VLESS counts are read.
  waitSession([](const SessionCounts& c) { return c.ended; });
  EXPECT_EQ(peer_->Vless().refused.load(), 1);
  EXPECT_EQ(peer_->Vless().served.load(), 0);
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + url("/elsewhere/s")), "404");
  EXPECT_EQ(peer_->Now().counts.not_found, 1);
}

// The suite name and these transport names become part of each test's name, so they hold only
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Transports, PeerTest,
                         ::testing::Values(Transport{"H1OverTls", true, "--http1.1"},
                                           Transport{"H2OverTls", true, "--http2"},
                                           Transport{"H2InTheClear", false,
                                                     "--http2-prior-knowledge"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quilo::xhttppeer

// Packet posts of the dialer client over a scripted HTTP/2 transport: what a closed client sends,
// the answer's status and length, the close with posts in flight, a throwing hook; and the owned
// payload and how a post request is filled.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "base/encoding.h"
#include "proxyengine/lifetime/cleanup.h"
#include "proxyengine/second/xhttp_client.h"
#include "proxyengine/second/xhttp_request.h"

namespace quilo::second {
namespace {

using namespace std::chrono_literals;

// What ScriptedTransport answers. Headers and body are independent, so a length of 10 can be
// declared over a 5-byte body.
struct Canned {
  int status = 200;
  httpwire::Headers headers;
  std::string body;
  bool hold = false;  // no answer until the request's context ends
};

// An HTTP/2 transport stand-in: reads the request body, reports the connection and the written
// request through the request's hooks, then answers as canned.
class ScriptedTransport final : public httpwire::RoundTripper {
 public:
  explicit ScriptedTransport(Canned canned) : canned_(std::move(canned)) {}
  base::Result<httpwire::Response> RoundTrip(const base::Context& ctx,
                                             httpwire::Request request) override {
    {
      std::lock_guard lock(mu_);
      // Counted on entry, so WaitCalls(n) can return while those calls are still in progress.
      ++calls_;
      cv_.notify_all();
    }
    auto trace = ctx.Value(httpwire::kClientTraceKey);
    if (trace && trace->got_conn) trace->got_conn({});
    std::string body;
    // The body is read to its end before the answer, as the tests compare the bytes sent; a read
    // error also ends it, with what has arrived so far.
    if (request.body) {
      uint8_t buf[4096];
      for (;;) {
        auto n = request.body->Read(buf);
        if (!n || *n == 0) break;
        body.append(reinterpret_cast<char*>(buf), *n);
      }
    }
    {
      std::lock_guard lock(mu_);
      bodies_.push_back(body);
    }
    // A hook that throws leaves RoundTrip here, before any answer is made.
    if (trace && trace->wrote_request) trace->wrote_request({});
    base::Result<httpwire::Response> out = base::Fail(base::ErrCanceled);
    if (canned_.hold) {
      // Holds the exchange open until its context is cancelled, then fails with the context's
      // error.
      ctx.Wait();
      out = base::Fail(ctx.Err());
    } else {
      httpwire::Response r;
      r.status = canned_.status;
      r.headers = canned_.headers;
      r.body = std::make_shared<httpwire::BytesBody>(canned_.body);
      out = std::move(r);
    }
    std::lock_guard lock(mu_);
    // Counted last, so Returned() tells how many exchanges have come to an end.
    ++returned_;
    return out;
  }
  bool WaitCalls(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return calls_ >= n; });
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int Returned() {
    std::lock_guard lock(mu_);
    return returned_;
  }
  // Read by the tests without mu_, so only after the posts have returned.
  std::vector<std::string> bodies_;

 private:
  Canned canned_;
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0, returned_ = 0;
};

struct Made {
  std::shared_ptr<DialerClient> client;
  std::shared_ptr<ScriptedTransport> transport;
};

Made client(Canned canned, std::string method = "") {
  auto t = std::make_shared<ScriptedTransport>(std::move(canned));
  DialerClient::Options o;
  o.version = httpwire::Version::k2;
  o.transport = t;
  o.uplink_method = std::move(method);
  auto c = DialerClient::Make(std::move(o));
  EXPECT_TRUE(c);
  return {*c, t};
}

// One buffer for each part, so a test picks the buffer boundaries; an empty part gives an empty
// buffer, and a part must fit in a single buffer.
MultiBuffer buffers(std::initializer_list<std::string_view> parts) {
  MultiBuffer out;
  for (std::string_view p : parts) {
    BufferPtr b = NewBuffer();
    std::memcpy(b->data.data(), p.data(), p.size());
    b->end = p.size();
    out.push_back(std::move(b));
  }
  return out;
}

const StreamTarget kTarget{"https", "peer.test", "/x"};

base::Error post(DialerClient& c, std::string_view data, const base::Context& ctx = {}) {
  return c.PostPacket(ctx, kTarget, "sid", "0", buffers({data}));
}

TEST(PacketPost, AClosedClientSendsNothingAndReleasesTheBuffers) {
  auto [c, t] = client({});
  ASSERT_TRUE(c->Close().ok());
  MultiBuffer b = buffers({"abc", "def"});
  // Measured after both buffers were taken, so their release shows as a rise of 2.
  const size_t pooled = PooledBuffers();
  EXPECT_EQ(c->PostPacket({}, kTarget, "sid", "0", std::move(b)), httpwire::ErrClosedPipe);
  EXPECT_EQ(PooledBuffers(), pooled + 2);
  EXPECT_EQ(t->Calls(), 0);
}

TEST(PacketPost, TheAnswersStatusAndLengthDecide) {
  const httpwire::Headers length10{{"content-length", "10"}};
  const httpwire::Headers length5{{"content-length", "5"}};
  struct Case {
    const char* name;
    std::string method;
    Canned canned;
    base::Error want;  // compared with Is; empty: success
    bool length_error;
  };
  // The status decides before the length: 204 declares 10 and sends nothing, yet fails only for
  // its status. With 200, a declared 10 over 5 bytes is ErrUnexpectedEnd, an absent length accepts
  // what comes, and HEAD may declare 10 with no body because its answer never has one.
  const Case cases[] = {
      {"declared and whole", "", {200, length5, "hello"}, {}, false},
      {"shorter than declared", "", {200, length10, "hello"}, httpwire::ErrUnexpectedEnd, true},
      {"undeclared", "", {200, {}, "hello"}, {}, false},
      {"204", "", {204, length10, ""}, ErrPacketStatusNot200, false},
      {"500", "", {500, {}, "no"}, ErrPacketStatusNot200, false},
      {"HEAD", "HEAD", {200, length10, ""}, {}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto [c, t] = client(k.canned, k.method);
    base::Error err = post(*c, "payload");
    if (!k.want) {
      EXPECT_TRUE(err.ok()) << err.Text();
    } else {
      EXPECT_TRUE(base::Is(err, k.want)) << err.Text();
    }
    EXPECT_EQ(base::Is(err, httpwire::ErrUnexpectedEnd), k.length_error);
    ASSERT_EQ(t->bodies_.size(), 1u);
    EXPECT_EQ(t->bodies_[0], "payload");
    EXPECT_TRUE(c->Close().ok());
  }
}

TEST(PacketPost, ACancelledCallerEndsThePostWithItsError) {
  auto [c, t] = client({.hold = true});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancels only when the transport has been called, so the post is in flight and not refused up
  // front.
  std::thread canceller([&, t = t] {
    ASSERT_TRUE(t->WaitCalls(1));
    cancel();
  });
  EXPECT_EQ(post(*c, "p", ctx), base::ErrCanceled);
  canceller.join();
  EXPECT_EQ(t->Returned(), 1);  // the aborted exchange has ended
  EXPECT_TRUE(c->Close().ok());
}

TEST(PacketPost, CloseEndsThePostsInFlightAndWaitsForThem) {
  auto [c, t] = client({.hold = true});
  // One slot for each thread, sized beforehand and read after the joins, so no lock is needed.
  std::vector<base::Error> results(3);
  std::vector<std::thread> posts;
  for (int i = 0; i < 3; ++i) {
    posts.emplace_back([&, i, c = c] { results[i] = post(*c, "p"); });
  }
  ASSERT_TRUE(t->WaitCalls(3));
  const base::Error first = c->Close();
  EXPECT_TRUE(first.ok()) << first.Text();
  EXPECT_EQ(t->Returned(), 3);  // every exchange ended before the close returned
  // Joined after the check above, which would prove nothing about Close if the posts had been
  // waited for first.
  for (auto& p : posts) p.join();
  // Posts cut off by the close get the same error as the one made after it.
  for (const base::Error& r : results) EXPECT_EQ(r, httpwire::ErrClosedPipe);
  EXPECT_EQ(c->Close(), first);
  EXPECT_EQ(post(*c, "late"), httpwire::ErrClosedPipe);
  // Still 3: the late post was refused before it reached the transport.
  EXPECT_EQ(t->Calls(), 3);
}

TEST(PacketPost, AThrowingRequestWrittenHookIsACleanupFailure) {
  auto [c, t] = client({});
  auto trace = std::make_shared<httpwire::ClientTrace>();
  // The transport runs this hook inside RoundTrip, so the exception has to be turned into an error
  // rather than escape to the caller of the post.
  trace->wrote_request = [](const base::Error&) { throw std::runtime_error("hook"); };
  auto ctx = base::WithValue(base::Context::Background(), httpwire::kClientTraceKey,
                             std::shared_ptr<const httpwire::ClientTrace>(trace));
  const base::Error err = post(*c, "p", ctx);
  EXPECT_TRUE(base::Is(err, ErrPacketCallbackPanicked)) << err.Text();
  EXPECT_TRUE(lifetime::CleanupCause(err));
  // The client keeps the failure for its close.
  EXPECT_TRUE(base::Is(c->Close(), ErrPacketCallbackPanicked));
}

TEST(PacketPayload, CopyAndCloseTakesTheBytesInOrderOnce) {
  PacketPayload p(buffers({"abc", "", "defgh"}));
  // 3 + 0 + 5 bytes: the empty buffer adds nothing and does not end the payload.
  EXPECT_EQ(p.Length(), 8u);
  EXPECT_EQ(p.CopyAndClose(), "abcdefgh");
  EXPECT_EQ(p.CopyAndClose(), "");
  EXPECT_EQ(p.Length(), 0u);
  uint8_t buf[4];
  // A spent payload fails a read with an error; a plain 0 would look like the normal end of a
  // body.
  auto n = p.Read(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), httpwire::ErrClosedPipe);
}

TEST(FillOwnedPacketRequest, PlacesThePayloadAndReleasesItUnlessTheBodyTakesIt) {
  for (UplinkPlacement placement :
       {UplinkPlacement::kBody, UplinkPlacement::kHeader, UplinkPlacement::kCookie}) {
    SCOPED_TRACE(json::EnumName(placement));
    XhttpTransportConfig config;
    config.placement = placement;
    // Equal bounds fix the padding at three characters, which makes the referer below exact:
    // x_padding=XXX.
    config.padding_bytes = {3, 3};
    auto payload = std::make_shared<PacketPayload>(buffers({"hi", "!"}));
    httpwire::Request r;
    r.method = "POST";
    r.authority = "peer.test";
    r.path = "/x?q=1";
    ASSERT_TRUE(FillOwnedPacketRequest(r, config, "sid", "7", payload).ok());
    // The two ids go in before the query: /x?q=1 with sid and 7 becomes /x/sid/7?q=1. The referer
    // keeps the plain path and has the padding in place of the query.
    EXPECT_EQ(r.path, "/x/sid/7?q=1");
    EXPECT_EQ(httpwire::FindHeader(r.headers, "referer"),
              std::optional<std::string_view>("https://peer.test/x?x_padding=XXX"));
    // The parts join to three bytes, which encode as aGkh; the header and the cookie carry this
    // text.
    const std::string encoded =
        base::Base64Encode("hi!", base::Base64Alphabet::kUrl, base::Base64Padding::kUnpadded);
    if (placement == UplinkPlacement::kBody) {
      // The same object, not a copy, so the bytes stay in it until the request body is read.
      EXPECT_EQ(r.body, payload);  // the request owns it now
      EXPECT_EQ(r.content_length, 3u);
      EXPECT_EQ(payload->Length(), 3u);
    } else {
      EXPECT_EQ(r.body, nullptr);
      EXPECT_EQ(payload->Length(), 0u);  // released at once
      if (placement == UplinkPlacement::kHeader) {
        EXPECT_EQ(httpwire::FindHeader(r.headers, kPacketDataHeader),
                  std::optional<std::string_view>(encoded));
      } else {
        EXPECT_EQ(httpwire::FindHeader(r.headers, "cookie"),
                  std::optional<std::string_view>(std::string(kPacketDataCookie) + "=" + encoded));
      }
    }
  }
}

}  // namespace
}  // namespace quilo::second

/*
 * Streams are driven in two ways: directly, with the test playing the producer and the HTTP
 * client, and through DialerClient::OpenStream over a fake transport. ProbeBody counts the closes
 * that reach the raw body, which shows whether the wrappers collapse repeated closes into one.
 * FakeTransport reports its connection through the trace in the request's context, the same hook
 * that publishes a stream's addresses. Direct tests must call ProducerDone before Close, or Close
 * would wait forever.
 */
#include "proxyengine/second/xhttp_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "base/event.h"
#include "proxyengine/lifetime/cleanup.h"
#include "proxyengine/second/xhttp_client.h"

namespace quilo::second {
namespace {

const base::Error kFailure = base::Error::New("test failure");
// Two distinct causes, so that base::Is can tell whether joining kept both.
const base::Error kC1 = base::Error::New("cleanup one");
const base::Error kC2 = base::Error::New("cleanup two");

// A body that counts its closes; its reads block until it is closed when blocking is set.
class ProbeBody final : public httpwire::Body {
 public:
  explicit ProbeBody(std::string data = "", bool blocking = false, base::Error close_result = {})
      : data_(std::move(data)), blocking_(blocking), close_result_(close_result) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lock(mu_);
    if (blocking_) {
      // Set before the wait, so a test can hold its Close until the read is really inside the
      // body. The wait lets go of mu_, which Close needs to set closed_.
      reading_.Set();
      cv_.wait(lock, [&] { return closed_; });
    }
    // Unread data is lost after the close, so a read that got past the wrapper would show up as
    // ErrClosedPipe from here.
    if (closed_) return base::Fail(httpwire::ErrClosedPipe);
    // Becomes 0 once pos_ reaches the end of the data, which is how a body reports its end.
    const size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Error Close() override {
    // Repeated closes are counted and not absorbed: a count of 1 in a test is the work of
    // StreamBody, not of this class.
    closes_.fetch_add(1);
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return close_result_;
  }
  int closes() const { return closes_.load(); }
  base::Event reading_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  size_t pos_ = 0;
  bool blocking_;
  bool closed_ = false;
  base::Error close_result_;
  // Atomic because the close runs on a task while the test thread may read the count.
  std::atomic<int> closes_{0};
};

// A transport that reports a connection and answers from a table, or throws.
class FakeTransport final : public httpwire::RoundTripper {
 public:
  int status = 200;
  std::string body = "downloaded";
  bool report_conn = true;
  base::Error fail;
  std::atomic<int> calls{0};
  base::Result<httpwire::Response> RoundTrip(const base::Context& ctx,
                                             httpwire::Request request) override {
    calls.fetch_add(1);
    // Takes the place of a client that finishes with the request body, and does so before the
    // failure below, so a failing request has closed its body too.
    if (request.body) (void)request.body->Close();
    // Returns before the connection is reported, so the stream has no published addresses when the
    // producer learns of the failure.
    if (fail) return base::Fail(fail);
    auto trace = ctx.Value(httpwire::kClientTraceKey);
    if (report_conn && trace && trace->got_conn) {
      httpwire::ConnInfo info;
      // The two ports differ so that a mix-up of remote and local would be noticed by the download
      // test.
      info.remote = {*base::IpAddress::Parse("198.18.0.2"), 443};
      info.local = {*base::IpAddress::Parse("198.18.0.1"), 40000};
      trace->got_conn(info);
    }
    httpwire::Response r;
    r.status = status;
    r.body = std::make_shared<ProbeBody>(body);
    return r;
  }
};

std::string readAll(httpwire::Body& b, base::Error* err = nullptr) {
  std::string out;
  // Smaller than the test data, so a body takes several reads: "downloaded" arrives as 4, 4 and 2
  // bytes, then 0.
  uint8_t buf[4];
  for (;;) {
    auto n = b.Read(buf);
    if (!n) {
      // What was read before the failure is still returned; a caller that passes no err cannot
      // tell a failure from the end.
      if (err) *err = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

TEST(WithStreamCleanup, Identities) {
  EXPECT_EQ(WithStreamCleanup(kFailure, {}), kFailure);
  EXPECT_TRUE(WithStreamCleanup({}, {}).ok());
  // Without an operation the join holds one part, hence the single line of text.
  base::Error only_cleanup = WithStreamCleanup({}, kC1);
  EXPECT_EQ(only_cleanup.Text(), "native cleanup incomplete");
  EXPECT_EQ(lifetime::CleanupCause(only_cleanup), kC1);
  // The inner call gives cleanup(C1) and the failure; the outer one puts cleanup(C1, C2) in front.
  // That makes two cleanup lines before "test failure", and the first cause found already contains
  // both.
  base::Error both = WithStreamCleanup(WithStreamCleanup(kFailure, kC1), kC2);
  EXPECT_EQ(both.Text(), "native cleanup incomplete\nnative cleanup incomplete\ntest failure");
  base::Error cause = lifetime::CleanupCause(both);
  EXPECT_TRUE(base::Is(cause, kC1));
  EXPECT_TRUE(base::Is(cause, kC2));
  EXPECT_TRUE(base::Is(both, kFailure));
}

TEST(HttpStream, BodyObservedTwiceIsWrappedAndClosedOnce) {
  base::TaskGroup tasks;
  auto stream = HttpStream::New(tasks).stream;
  auto raw = std::make_shared<ProbeBody>("abc", false, kC1);
  auto first = stream->Observe(raw);
  auto again = stream->Observe(raw);
  EXPECT_EQ(first, again);
  EXPECT_EQ(stream->Observe(first), first);  // a body of this stream is its own wrapper
  // The wrapper hands back the raw body's close result. The second Close finds the body retired
  // and returns the stored result without reaching the raw body again.
  EXPECT_EQ(first->Close(), kC1);
  EXPECT_EQ(again->Close(), kC1);
  EXPECT_EQ(raw->closes(), 1);
  stream->ProducerDone();
  // The wrapped close's failure becomes the stream's cleanup failure.
  EXPECT_TRUE(base::Is(stream->Close(), kC1));
  EXPECT_EQ(raw->closes(), 1);
}

TEST(HttpStream, BodyObservedAfterRetirementIsClosedAtOnce) {
  base::TaskGroup tasks;
  auto stream = HttpStream::New(tasks).stream;
  stream->ProducerDone();
  // Retired while the list is empty, so the close of the body below can come just from Observe
  // noticing the retirement.
  stream->Retire(kFailure);
  auto raw = std::make_shared<ProbeBody>("abc");
  auto body = stream->Observe(raw);
  // Succeeds although the stream retired with kFailure: that is an operation error, and Close
  // returns cleanup failures.
  EXPECT_TRUE(stream->Close().ok());
  EXPECT_EQ(raw->closes(), 1);
  uint8_t buf[4];
  // The body refuses with the fixed closed error, while the stream gives its own reason. With no
  // cleanup failure attached that reason is the unchanged value, so plain equality holds.
  EXPECT_EQ(body->Read(buf).error(), httpwire::ErrClosedPipe);
  EXPECT_EQ(stream->Read(buf).error(), kFailure);
}

TEST(HttpStream, CloseAbortsABlockedRead) {
  base::TaskGroup tasks;
  auto stream = HttpStream::New(tasks).stream;
  auto raw = std::make_shared<ProbeBody>("", true);
  stream->SetResponse(stream->Observe(raw));
  stream->ProducerDone();
  base::Error read_err;
  std::thread reader([&] {
    uint8_t buf[8];
    auto n = stream->Read(buf);
    read_err = n ? base::Error() : n.error();
  });
  // Without this wait Close could retire the stream before the read began, and the test would pass
  // without a blocked read.
  ASSERT_TRUE(raw->reading_.Wait(base::Context::Background()).ok());
  // Retirement closes the raw body on a task, which wakes the read; the read fails with
  // ErrClosedPipe, leaves, and lets Close finish. That error carries no cleanup cause, so the
  // result is a success.
  EXPECT_TRUE(stream->Close().ok());
  // Close returned only after the read had left.
  EXPECT_TRUE(stream->Done());
  // read_err is written by the thread and may be looked at after the join.
  reader.join();
  EXPECT_EQ(read_err, httpwire::ErrClosedPipe);
  EXPECT_EQ(raw->closes(), 1);
}

TEST(HttpStream, ThrowingConnectionHookRetiresWithItsError) {
  base::TaskGroup tasks;
  auto stream = HttpStream::New(tasks).stream;
  stream->GotConn([]() -> httpwire::ConnInfo { throw std::runtime_error("boom"); });
  EXPECT_TRUE(stream->Retired());
  stream->ProducerDone();
  // The exception counts as a cleanup failure as well as the reason for retiring, so unlike
  // kFailure above it does come back from Close.
  base::Error err = stream->Close();
  EXPECT_TRUE(base::Is(err, ErrStreamCallbackPanicked));
  uint8_t buf[4];
  auto n = stream->Read(buf);
  ASSERT_FALSE(n.has_value());
  // The read's error is a join of the reason and the cleanup part, so the test looks inside it and
  // does not compare for equality.
  EXPECT_TRUE(base::Is(lifetime::CleanupCause(n.error()), ErrStreamCallbackPanicked));
}

class OpenStreamTest : public ::testing::Test {
 protected:
  std::shared_ptr<DialerClient> client(std::shared_ptr<FakeTransport> t) {
    DialerClient::Options o;
    o.transport = t;
    auto c = DialerClient::Make(o);
    EXPECT_TRUE(c.has_value());
    return *c;
  }
  StreamTarget target{"https", "peer.test", "/x"};
};

TEST_F(OpenStreamTest, DownloadReadsTheBodyThenTheEndForGood) {
  auto t = std::make_shared<FakeTransport>();
  auto c = client(t);
  auto opened = c->OpenStream(base::Context::Background(), target, "sid", nullptr, false);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  EXPECT_EQ(opened->remote.port, 443);
  EXPECT_EQ(opened->local.port, 40000);
  EXPECT_EQ(readAll(*opened->stream), "downloaded");
  uint8_t buf[4];
  // The first 0 retired the stream with ErrEndOfData; these reads no longer touch the body and get
  // their 0 from the stored error.
  EXPECT_EQ(opened->stream->Read(buf).value(), 0u);
  EXPECT_EQ(opened->stream->Read(buf).value(), 0u);
  EXPECT_TRUE(opened->stream->Close().ok());
  EXPECT_TRUE(c->Close().ok());
}

TEST_F(OpenStreamTest, AnswersOtherThan200AndFailures) {
  {
    // A download answered 404 is handed over; its first read is the end (the body was drained).
    auto t = std::make_shared<FakeTransport>();
    t->status = 404;
    auto c = client(t);
    auto opened = c->OpenStream(base::Context::Background(), target, "", nullptr, false);
    // Holds whether the drain ends before or after the handover, because HandOver accepts a stream
    // that ended with ErrEndOfData and no cleanup failure.
    ASSERT_TRUE(opened.has_value());
    uint8_t buf[4];
    EXPECT_EQ(opened->stream->Read(buf).value(), 0u);
    EXPECT_TRUE(opened->stream->Close().ok());
  }
  {
    // A failed download marks the client closed and returns the sending error.
    auto t = std::make_shared<FakeTransport>();
    t->fail = kFailure;
    auto c = client(t);
    auto opened = c->OpenStream(base::Context::Background(), target, "", nullptr, false);
    ASSERT_FALSE(opened.has_value());
    // Equality shows that the transport's error arrives with nothing joined to it.
    EXPECT_EQ(opened.error(), kFailure);
    EXPECT_TRUE(c->IsClosed());
  }
  {
    // The producer ends without a connection and without an error.
    auto t = std::make_shared<FakeTransport>();
    t->report_conn = false;
    auto c = client(t);
    auto opened = c->OpenStream(base::Context::Background(), target, "", nullptr, false);
    ASSERT_FALSE(opened.has_value());
    // HandOver's last resort: neither the stream nor the context had an error to give. Unlike the
    // failed download, this leaves the client open.
    EXPECT_EQ(opened.error(), ErrStreamNotPublished);
    EXPECT_FALSE(c->IsClosed());
  }
  {
    // An upload: its answer is drained, its body closed once, and the stream ends.
    auto t = std::make_shared<FakeTransport>();
    auto c = client(t);
    auto body = std::make_shared<ProbeBody>("up");
    auto opened = c->OpenStream(base::Context::Background(), target, "", body, true);
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    uint8_t buf[4];
    EXPECT_EQ(opened->stream->Read(buf).value(), 0u);
    EXPECT_TRUE(opened->stream->Close().ok());
    // The fake transport closes the request body and the stream's retirement closes what it
    // observed; both go through one StreamBody, so the raw body sees a single close.
    EXPECT_EQ(body->closes(), 1);
  }
}

TEST_F(OpenStreamTest, PreCancelledContextReturnsItsErrorAndNoStream) {
  auto t = std::make_shared<FakeTransport>();
  auto c = client(t);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call, so the outcome does not depend on timing.
  cancel();
  auto body = std::make_shared<ProbeBody>("up");
  auto opened = c->OpenStream(ctx, target, "sid", body, false);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), base::ErrCanceled);
  // OpenStream takes over the body even when it returns no stream: the test does not close it, yet
  // it was closed once.
  EXPECT_EQ(body->closes(), 1);
  EXPECT_TRUE(c->Close().ok());
}

TEST(DialerClient, RefusesHttp3) {
  DialerClient::Options o;
  o.version = httpwire::Version::k3;
  // With a transport given, the version is the one setting that differs from the clients made
  // above, so the refusal is due to it.
  o.transport = std::make_shared<FakeTransport>();
  auto c = DialerClient::Make(o);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), httpwire::ErrHttp3Unsupported);
}

}  // namespace
}  // namespace quilo::second

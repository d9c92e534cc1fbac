/*
 * Drives the dispatcher end to end with in-memory pipes and an outbound that the test controls, so
 * no socket is opened. EchoOutbound runs inside the dispatcher's producer task and sends the
 * uplink back on the downlink; its events let the test thread fix the order of steps that would
 * otherwise race. The tests go from the pipe alone, through dispatches with and without a receipt
 * and the multiplexing forwarder, to DispatchConnection relaying a whole connection.
 */
#include "proxyengine/second/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "base/event.h"
#include "proxyengine/lifetime/cleanup.h"
#include "proxyengine/second/testing/pipe_connection.h"

namespace quilo::second {
namespace {

using testing::PipeConnection;

// Copies the bytes out and leaves the buffers in mb, so they stay in use until mb itself goes
// away.
std::string text(MultiBuffer& mb) {
  std::string s;
  for (BufferPtr& b : mb) s.append(reinterpret_cast<const char*>(b->Bytes().data()), b->Len());
  return s;
}

std::span<const uint8_t> bytes(std::string_view s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(Pipe, HoldsUpToItsLimitEndsAfterCloseAndInterruptFailsBothEnds) {
  Pipe pipe(kBufferSize);
  // With no reader yet, this write must fit the limit exactly; a smaller limit would block the
  // test here.
  ASSERT_FALSE(pipe.Write(bytes(std::string(kBufferSize, 'a'))));
  // Full: the next write waits for the reader.
  std::atomic<bool> written{false};
  std::thread writer([&] {
    EXPECT_FALSE(pipe.Write(bytes("b")));
    written = true;
  });
  // The pipe stays full until this read, so "b" cannot be part of it, whichever thread runs first.
  auto first = pipe.ReadMulti();
  ASSERT_TRUE(first);
  EXPECT_EQ(text(*first).size(), kBufferSize);
  writer.join();
  EXPECT_TRUE(written);
  // Closing still lets the held "b" out. Only then does a read succeed with no buffers, which is
  // how a pipe reports its end.
  pipe.Close();
  auto rest = pipe.ReadMulti();
  ASSERT_TRUE(rest);
  EXPECT_EQ(text(*rest), "b");
  auto end = pipe.ReadMulti();
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->empty());
  EXPECT_EQ(pipe.Write(bytes("c")), ErrPipeClosed);

  // An interrupt discards what is held and fails both ends, also a reader already waiting.
  Pipe held;
  ASSERT_FALSE(held.Write(bytes("dropped")));
  held.Interrupt();
  EXPECT_EQ(held.ReadMulti().error(), ErrPipeInterrupted);
  EXPECT_EQ(held.Write(bytes("x")), ErrPipeInterrupted);
  Pipe waiting;
  // The interrupt may come before or after this read starts waiting; both orders must give the
  // same error, so nothing synchronises them.
  std::thread reader([&] { EXPECT_EQ(waiting.ReadMulti().error(), ErrPipeInterrupted); });
  waiting.Interrupt();
  reader.join();
}

// Sends s as a single buffer; s must fit in one, because nothing here splits it.
base::Error writeText(LinkWriter& w, std::string_view s) {
  BufferPtr b = NewBuffer();
  std::memcpy(b->data.data(), s.data(), s.size());
  b->end = s.size();
  MultiBuffer mb;
  mb.push_back(std::move(b));
  return w.WriteMulti(std::move(mb));
}

// An outbound whose flow the test drives: it records the flow's start, echoes the uplink into
// the downlink, and ends with the first failure of its link.
class EchoOutbound final : public OutboundHandler {
 public:
  const std::string& Tag() const override { return tag_; }
  base::Error Start() override { return {}; }
  base::Error Close() override { return {}; }
  // Runs in the producer task. Each return path sets ended just before returning, so ended alone
  // does not prove that the producer task is over; CloseAndWait or WaitProducer does.
  base::Error Process(const base::Context&, const Destination& dest, Link link) override {
    last_port = dest.address.port;
    started.Set();
    if (hold_before_reading) (void)release.Wait(base::Context::Background());
    // A clean return with the uplink unread: the dispatcher then closes the downlink but does not
    // interrupt the uplink.
    if (read_nothing) {
      ended.Set();
      return {};
    }
    for (;;) {
      auto mb = link.reader->ReadMulti();
      if (!mb) {
        error = mb.error();
        ended.Set();
        return mb.error();
      }
      // An empty result without an error is the uplink's end, so the flow finishes cleanly.
      if (mb->empty()) {
        ended.Set();
        return {};
      }
      if (base::Error err = link.writer->WriteMulti(std::move(*mb))) {
        error = err;
        ended.Set();
        return err;
      }
    }
  }

  bool hold_before_reading = false;
  bool read_nothing = false;
  // The test waits on started and ended, and sets release to let a held Process go on.
  base::Event started, release, ended;
  base::Error error;  // read after ended
  std::atomic<uint16_t> last_port{0};

 private:
  std::string tag_ = "echo";
};

// The address is from a range reserved for documentation; nothing connects to it, since the
// outbound works on the link alone.
Destination tcpTo(uint16_t port) {
  Destination d;
  d.network = TargetNetwork::kTcp;
  d.address.ip = *base::IpAddress::Parse("192.0.2.1");
  d.address.port = port;
  return d;
}

TEST(DispatchWithReceipt, EarlyRefusalsGiveNoReceipt) {
  EchoOutbound echo;
  Dispatcher dispatcher([&](const Destination&) { return &echo; });
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  struct Case {
    const char* name;
    base::Context ctx;
    Destination dest;
    base::Error want;
  } cases[] = {
      {"unset network", base::Context::Background(), Destination{}, ErrInvalidDestination},
      {"ended context", ended, tcpTo(80), base::ErrCanceled},
  };
  for (Case& c : cases) {
    Dispatched d = dispatcher.DispatchWithReceipt(c.ctx, c.dest);
    EXPECT_TRUE(base::Is(d.err, c.want)) << c.name << ": " << d.err.Text();
    EXPECT_FALSE(d.receipt) << c.name;
    EXPECT_FALSE(d.link.reader) << c.name;
  }
  // Neither refusal got as far as making a run, so no producer could have called Process.
  EXPECT_FALSE(echo.started.IsSet());
}

TEST(DispatchWithReceipt, CarriesTheFlowAndCloseAndWaitStopsARunningOutbound) {
  EchoOutbound echo;
  Dispatcher dispatcher([&](const Destination&) { return &echo; });
  Dispatched d = dispatcher.DispatchWithReceipt(base::Context::Background(), tcpTo(8080));
  ASSERT_FALSE(d.err) << d.err.Text();
  ASSERT_TRUE(d.receipt);
  ASSERT_FALSE(writeText(*d.link.writer, "ping"));
  auto back = d.link.reader->ReadMulti();
  ASSERT_TRUE(back);
  EXPECT_EQ(text(*back), "ping");
  EXPECT_EQ(echo.last_port.load(), 8080);

  // The outbound is blocked reading the uplink: the close makes that read fail and returns
  // only after the producer ended.
  base::Error first = d.receipt->CloseAndWait();
  EXPECT_TRUE(echo.ended.IsSet());
  EXPECT_EQ(echo.error, ErrPipeInterrupted);
  // The outbound's ErrPipeInterrupted is not in the receipt's result: the dispatcher uses a flow's
  // error only to interrupt the link.
  EXPECT_FALSE(first) << first.Text();
  EXPECT_EQ(d.receipt->CloseAndWait(), first);
  EXPECT_EQ(d.link.reader->ReadMulti().error(), ErrPipeInterrupted);
  EXPECT_EQ(writeText(*d.link.writer, "late"), ErrPipeInterrupted);
}

TEST(DispatchWithReceipt, ClosingTheDispatcherRetiresLiveDispatchesAndRefusesNewOnes) {
  EchoOutbound echo;
  Dispatcher dispatcher([&](const Destination&) { return &echo; });
  // No receipt comes back here; the dispatcher's own set of live runs is what lets Close find and
  // retire this one.
  auto plain = dispatcher.Dispatch(base::Context::Background(), tcpTo(1));
  ASSERT_TRUE(plain) << plain.error().Text();
  // Without this wait Close could retire the run before its producer begins; the work would then
  // be skipped and ended never set.
  ASSERT_FALSE(echo.started.Wait(base::Context::Background()));
  EXPECT_FALSE(dispatcher.Close());
  EXPECT_TRUE(echo.ended.IsSet());
  Dispatched late = dispatcher.DispatchWithReceipt(base::Context::Background(), tcpTo(2));
  EXPECT_TRUE(base::Is(late.err, ErrNoRoute)) << late.err.Text();
  // The run was made before the closed dispatcher refused it, and was finished on the spot, so
  // closing its receipt returns at once.
  ASSERT_TRUE(late.receipt);  // a finished one
  EXPECT_FALSE(late.receipt->CloseAndWait());
}

TEST(DispatchWithReceipt, TheCachingReaderHandsOutWhatArrivedFirstAndItsCloseReleasesIt) {
  for (const bool read_it : {true, false}) {
    EchoOutbound echo;
    echo.hold_before_reading = true;
    echo.read_nothing = !read_it;
    base::Event written;
    // Routing comes before caching in the producer task, so holding the route until the write is
    // done ensures that the cache, which never waits, finds the bytes.
    Dispatcher dispatcher([&](const Destination&) {
      (void)written.Wait(base::Context::Background());  // the bytes are in the uplink now
      return &echo;
    });
    auto ctx = base::WithValue(base::Context::Background(), kSniffingKey,
                               std::make_shared<const SniffingRequest>(SniffingRequest{true}));
    Dispatched d = dispatcher.DispatchWithReceipt(ctx, tcpTo(443));
    ASSERT_FALSE(d.err) << d.err.Text();
    ASSERT_FALSE(writeText(*d.link.writer, "client hello"));
    written.Set();
    ASSERT_FALSE(echo.started.Wait(base::Context::Background()));
    // Counted once Process has started, when the bytes have already moved from the pipe into the
    // cache.
    const size_t pooled = PooledBuffers();
    if (read_it) {
      echo.release.Set();
      auto back = d.link.reader->ReadMulti();
      ASSERT_TRUE(back);
      EXPECT_EQ(text(*back), "client hello");
      EXPECT_FALSE(d.receipt->CloseAndWait());
    } else {
      // The outbound never read the cached bytes: the close gives their buffer back.
      echo.release.Set();
      ASSERT_FALSE(echo.ended.Wait(base::Context::Background()));
      // A clean end leaves the cache alone; the run still holds the buffer until the receipt is
      // closed.
      EXPECT_EQ(PooledBuffers(), pooled);
      EXPECT_FALSE(d.receipt->CloseAndWait());
      // The text was written as one buffer, so exactly one returns to the pool.
      EXPECT_EQ(PooledBuffers(), pooled + 1);
    }
  }
}

class FakeDispatcher final : public RetainedDispatcher {
 public:
  base::Error Close() override { return {}; }
  base::Result<Link> Dispatch(const base::Context&, const Destination&) override {
    return base::Fail(want);
  }
  Dispatched DispatchWithReceipt(const base::Context&, const Destination& dest) override {
    ++calls;
    last = dest.address.domain;
    // Answers like an early refusal, with no receipt, so the caller has nothing to close.
    return {{}, nullptr, want};
  }
  base::Error Start() override { return {}; }
  base::Error want = base::Error::New("inner answer");
  int calls = 0;
  std::string last;
};

TEST(MuxForwarder, RefusesThePlaceholderAndPassesEverythingElseOnUnchanged) {
  FakeDispatcher inner;
  MuxForwarder mux(inner);
  Destination placeholder = tcpTo(9);
  placeholder.address.domain = std::string(kMuxPlaceholderDomain);
  Dispatched refused = mux.DispatchWithReceipt(base::Context::Background(), placeholder);
  EXPECT_EQ(refused.err, lifetime::ErrUnsupportedOperation);
  EXPECT_EQ(inner.calls, 0);
  Destination named = tcpTo(9);
  named.address.domain = "example.test";
  Dispatched passed = mux.DispatchWithReceipt(base::Context::Background(), named);
  EXPECT_EQ(passed.err, inner.want);
  EXPECT_EQ(inner.calls, 1);
  EXPECT_EQ(inner.last, "example.test");
}

TEST(DispatchConnection, RelaysBothWaysAndEndsWithTheInboundsContext) {
  EchoOutbound echo;
  Dispatcher dispatcher([&](const Destination&) { return &echo; });
  auto [inbound, client] = PipeConnection::Make();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error result;
  std::thread flow(
      [&, in = inbound, c = ctx] { result = DispatchConnection(c, dispatcher, tcpTo(7), *in); });
  ASSERT_FALSE(client->Write(bytes("hello")));
  // The echo proves that the outbound is running; an earlier cancel could end the dispatch before
  // Process was ever called.
  EXPECT_EQ(client->ReadN(5), "hello");
  cancel();  // the worker retires the connection
  flow.join();
  EXPECT_TRUE(result) << "a flow cut short reports it";
  // The error is the cut copy's alone; retiring the dispatch itself succeeded.
  EXPECT_FALSE(lifetime::CleanupCause(result));
  EXPECT_TRUE(echo.ended.IsSet());
  EXPECT_EQ(inbound->Closes(), 0) << "the connection stays the inbound's";
}

TEST(DispatchConnection, AFlowThatEndsCleanlyEndsTheConnectionsHalves) {
  EchoOutbound echo;
  Dispatcher dispatcher([&](const Destination&) { return &echo; });
  auto [inbound, client] = PipeConnection::Make();
  base::Error result;
  std::thread flow([&, in = inbound] {
    result = DispatchConnection(base::Context::Background(), dispatcher, tcpTo(7), *in);
  });
  ASSERT_FALSE(client->Write(bytes("bye")));
  client->CloseWrite();
  // Asking for 100 bytes and getting 3 shows that the end arrived: the client's half-close ended
  // the uplink, the echo returned cleanly, and the downlink's end was passed on.
  EXPECT_EQ(client->ReadN(100), "bye");  // then the end of the stream
  flow.join();
  EXPECT_FALSE(result) << result.Text();
}

// The outbound answered and ended while the client neither sends nor closes: nothing would carry
// what it sends, so the flow ends instead of waiting for the client for good.
TEST(DispatchConnection, AClientLeftOpenAfterTheOutboundEndedIsCut) {
  EchoOutbound done;
  done.read_nothing = true;
  Dispatcher dispatcher([&](const Destination&) { return &done; });
  auto [inbound, client] = PipeConnection::Make();
  std::thread flow([&, in = inbound] {
    (void)DispatchConnection(base::Context::Background(), dispatcher, tcpTo(7), *in);
  });
  EXPECT_EQ(client->ReadN(1), "");  // the answer's end
  // The uplink copy is still blocked reading from the silent client; the join returns because the
  // connection is aborted once the producer has ended.
  flow.join();
  EXPECT_TRUE(done.ended.IsSet());
}

}  // namespace
}  // namespace quilo::second

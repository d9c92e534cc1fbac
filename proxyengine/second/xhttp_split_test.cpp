// The split connection with stand-in sides: admission after the close, every closer closed once
// and all at once, one resource closed once, cleanup failures and exceptions of reads reported by
// the close, and the close callback.
#include <gtest/gtest.h>

#include <thread>

#include "base/event.h"
#include "proxyengine/lifetime/cleanup.h"
#include "proxyengine/second/xhttp_dial.h"

namespace quilo::second {
namespace {

const base::Error kReadFailed = base::Error::New("test read failed");
const base::Error kLost = base::Error::New("test cleanup lost");

// A reader or upload side: counts its closes; reads do what read says.
class Side final : public httpwire::Body {
 public:
  std::function<base::Result<size_t>(std::span<uint8_t>)> read;
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (read) return read(buf);
    closed_event.Wait(base::Context::Background());
    return 0;
  }
  base::Error Close() override {
    closes.fetch_add(1);
    closed_event.Set();
    return {};
  }
  std::atomic<int> closes{0};
  base::Event closed_event;
};

// A writer side whose close waits until another side has been closed (as a pipe's writer can
// wait for its reader).
class Writer final : public SplitWriter {
 public:
  explicit Writer(Side* waits_for = nullptr) : waits_for_(waits_for) {}
  base::Error Write(std::span<const uint8_t> data) override {
    writes.fetch_add(1);
    (void)data;
    return {};
  }
  void CloseWrite() override {}
  base::Error Close() override {
    closes.fetch_add(1);
    if (waits_for_) (void)waits_for_->closed_event.Wait(base::Context::Background());
    return {};
  }
  std::atomic<int> writes{0}, closes{0};

 private:
  Side* waits_for_;
};

struct Fixture {
  base::TaskGroup tasks;
  std::shared_ptr<SplitConnection> conn = std::make_shared<SplitConnection>(tasks, true);
  ~Fixture() {
    (void)conn->Close();
    tasks.Close();
    (void)tasks.Wait();
  }
};

TEST(SplitConnection, EveryCloserIsClosedOnceAllAtOnceAndCallersShareTheResult) {
  Fixture f;
  auto reader = std::make_shared<Side>();
  auto upload = std::make_shared<Side>();
  auto writer = std::make_shared<Writer>(reader.get());  // its close waits for the reader's
  std::atomic<int> callbacks{0};
  f.conn->writer = writer;
  f.conn->reader = reader;
  f.conn->upload = upload;
  f.conn->on_close = [&] {
    callbacks.fetch_add(1);
    return kLost;
  };
  f.conn->Retire();
  const base::Error first = f.conn->Close();
  EXPECT_TRUE(base::Is(first, kLost));
  EXPECT_EQ(f.conn->Close(), first);
  EXPECT_EQ(writer->closes.load(), 1);
  EXPECT_EQ(reader->closes.load(), 1);
  EXPECT_EQ(upload->closes.load(), 1);
  EXPECT_EQ(callbacks.load(), 1);
  // Nothing is admitted after the close.
  EXPECT_EQ(f.conn->Write("late"), httpwire::ErrClosedPipe);
  EXPECT_EQ(writer->writes.load(), 0);
}

TEST(SplitConnection, OneResourceAsReaderAndUploadIsClosedOnce) {
  Fixture f;
  auto side = std::make_shared<Side>();
  f.conn->writer = std::make_shared<Writer>();
  f.conn->reader = side;
  f.conn->upload = side;
  EXPECT_TRUE(f.conn->Close().ok());
  EXPECT_EQ(side->closes.load(), 1);
}

TEST(SplitConnection, TheCloseWaitsForAdmittedReadsAndReportsTheirCleanupFailures) {
  Fixture f;
  auto reader = std::make_shared<Side>();
  base::Event reading;
  reader->read = [&](std::span<uint8_t>) -> base::Result<size_t> {
    reading.Set();
    reader->closed_event.Wait(base::Context::Background());  // the close ends the read
    return base::Fail(lifetime::WithCleanup(kReadFailed, kLost));
  };
  f.conn->writer = std::make_shared<Writer>();
  f.conn->reader = reader;
  base::Result<size_t> got = 0;
  std::thread t([&] {
    uint8_t buf[8];
    got = f.conn->Read(buf);
  });
  ASSERT_TRUE(reading.Wait(base::Context::Background()).ok());
  const base::Error closed = f.conn->Close();
  t.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), kReadFailed));  // the read keeps its own error
  EXPECT_TRUE(base::Is(closed, kLost));             // the close reports the cleanup failure
}

TEST(SplitConnection, AThrowingReadReachesItsCallerAndTheClose) {
  Fixture f;
  auto reader = std::make_shared<Side>();
  reader->read = [](std::span<uint8_t>) -> base::Result<size_t> {
    throw std::runtime_error("read");
  };
  f.conn->writer = std::make_shared<Writer>();
  f.conn->reader = reader;
  uint8_t buf[8];
  auto got = f.conn->Read(buf);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrConnIoPanicked));
  EXPECT_TRUE(base::Is(f.conn->Close(), ErrConnIoPanicked));
}

}  // namespace
}  // namespace quilo::second

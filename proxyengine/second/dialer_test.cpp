#include "proxyengine/second/dialer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "testing/testos/testos.h"

namespace quilo::second {
namespace {

const base::IpAddress kLoopback = *base::IpAddress::Parse("127.0.0.1");
const base::Error kRefused = base::Error::New("socket could not be protected");

// A listener that never blocks: Accept tells at once whether a connection has arrived.
socket::Listener listener() {
  auto l = socket::Listener::Listen(kLoopback, 0, {.freebind = false, .nonblocking = true});
  EXPECT_TRUE(l) << l.error().Text();
  return l ? std::move(*l) : socket::Listener();
}

// A refused socket never connects: the only connection the listener ever sees is the one dialled
// after it. The dialer closes the refused socket itself: no descriptor is left behind.
TEST(Dialer, ARefusingHookFailsTheDialBeforeAnyConnect) {
  socket::Listener l = listener();
  ASSERT_TRUE(l.valid());
  Dialer dialer;
  std::atomic<int> seen{-1};
  dialer.SetControlHook([&](int fd) {
    seen = fd;
    return kRefused;
  });
  const testos::Footprint before;
  auto refused = dialer.DialTcp(base::Context::Background(), kLoopback, l.port());
  const testos::Footprint after;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kRefused);
  EXPECT_GE(seen.load(), 0);  // the hook had the raw socket
  EXPECT_EQ(after.fds, before.fds);

  dialer.SetControlHook({});
  auto control = dialer.DialTcp(base::Context::Background(), kLoopback, l.port());
  ASSERT_TRUE(control) << control.error().Text();
  EXPECT_TRUE(l.Accept());   // the control connection
  EXPECT_FALSE(l.Accept());  // and nothing before it
}

TEST(Dialer, AnAllowingHookSeesTheSocketAndTheDialConnects) {
  socket::Listener l = listener();
  ASSERT_TRUE(l.valid());
  Dialer dialer;
  std::atomic<int> calls{0};
  dialer.SetControlHook([&](int) {
    calls.fetch_add(1);
    return base::Error();
  });
  auto conn = dialer.DialTcp(base::Context::Background(), kLoopback, l.port());
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ(calls.load(), 1);
  auto accepted = l.Accept();
  ASSERT_TRUE(accepted);
  EXPECT_FALSE((*conn)->Write(std::string_view("hi")));
  uint8_t buf[2];
  auto got = accepted->conn.Read(buf);
  ASSERT_TRUE(got);
  EXPECT_GT(*got, 0u);

  // Closed once: reads then fail, and a second close says it was closed before.
  EXPECT_FALSE((*conn)->Close());
  EXPECT_EQ((*conn)->Close(), lifetime::ErrConnectionClosed);
  EXPECT_EQ((*conn)->Read(buf).error(), lifetime::ErrConnectionClosed);
}

// Engine code that looks for the socket under the lifetime wrappers reaches the dialled one.
TEST(Dialer, TheDialledConnectionIsFoundUnderTheWrappers) {
  socket::Listener l = listener();
  ASSERT_TRUE(l.valid());
  auto dialled = Dialer().DialTcp(base::Context::Background(), kLoopback, l.port());
  ASSERT_TRUE(dialled) << dialled.error().Text();
  std::shared_ptr<TcpConnection> tcp = std::move(*dialled);
  auto wrapped =
      std::make_shared<lifetime::CountingConnection>(lifetime::NewCloseOnceConnection(tcp));
  EXPECT_EQ(lifetime::Unwrap(wrapped.get()), tcp.get());
  EXPECT_EQ(lifetime::Unwrap(wrapped.get())->Socket(), tcp->Socket());
  EXPECT_FALSE(wrapped->Close());
  EXPECT_EQ(tcp->Close(), lifetime::ErrConnectionClosed);  // the wrapper closed it
}

TEST(Dialer, AThrowingHookRefusesTheSocket) {
  socket::Listener l = listener();
  ASSERT_TRUE(l.valid());
  Dialer dialer;
  dialer.SetControlHook([](int) -> base::Error { throw std::runtime_error("hook blew up"); });
  auto conn = dialer.DialTcp(base::Context::Background(), kLoopback, l.port());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), ErrDialHookFailed);
  EXPECT_FALSE(l.Accept());
}

}  // namespace
}  // namespace quilo::second

#include "proxyengine/datapath/stream.h"

#include <gtest/gtest.h>

#include "platform/socket/socket.h"

namespace quilo::datapath {
namespace {

// A companion's proxy listens on loopback while the engine pins its sockets to the physical
// interface: a pinned loopback socket could reach nothing, so loopback dials stay unpinned. An
// interface index that exists nowhere shows it: pinning to it would fail the dial.
TEST(DialTcpTest, LoopbackIsReachedWhateverInterfaceTheSocketsArePinnedTo) {
  const base::IpAddress loopback = *base::IpAddress::Parse("127.0.0.1");
  auto listener = socket::Listener::Listen(loopback, 0);
  ASSERT_TRUE(listener) << listener.error().Text();
  const SocketOptions pinned{.bind_interface = 999'999, .pin_required = true};
  auto conn = DialTcp(base::Context::Background(), loopback, listener->port(), pinned);
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_TRUE(listener->Accept());

  // Elsewhere the pin still holds: no interface to pin to means no socket at all.
  const base::IpAddress elsewhere = *base::IpAddress::Parse("192.0.2.1");
  auto refused = DialTcp(base::Context::Background(), elsewhere, 9, {.pin_required = true});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrNoInterface));
}

}  // namespace
}  // namespace quilo::datapath

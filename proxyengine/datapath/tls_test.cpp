#include "proxyengine/datapath/tls.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/broken_pipe.h"
#include "platform/socket/socket.h"
#include "testing/peers/peers.h"

namespace quilo::datapath {
namespace {

// A peer that resets in the middle of a large write fails that write and the next one with an
// error. SIGPIPE keeps its default disposition here, so a send path that raised it would end the
// test process instead.
TEST(TlsTest, APeerThatResetsMidWriteFailsTheWriteNotTheProcess) {
  base::DefaultBrokenPipe default_disposition;
  const base::IpAddress loopback = *base::IpAddress::Parse("127.0.0.1");
  auto dir = peers::TempDir::Make();
  ASSERT_TRUE(dir) << dir.error().Text();
  auto certs = peers::Certificates::Make(*dir, {loopback}, "peer.test");
  ASSERT_TRUE(certs) << certs.error().Text();
  auto server =
      peers::ResettingTlsServer::Start(loopback, certs->cert_file, certs->key_file, 1 << 20);
  ASSERT_TRUE(server) << server.error().Text();

  const base::Context ctx = base::Context::Background();
  auto conn = socket::DialTcp(ctx, loopback, (*server)->port());
  ASSERT_TRUE(conn) << conn.error().Text();
  auto tls = TlsClient(ctx, std::make_unique<SocketStream>(std::move(*conn)),
                       TlsSettings{.server_name = "127.0.0.1", .insecure = true});
  ASSERT_TRUE(tls) << tls.error().Text();

  // Far more than the peer reads and both socket buffers hold.
  std::vector<uint8_t> large(64 << 20, 'x');
  EXPECT_TRUE((*tls)->Write(large));
  ASSERT_FALSE((*server)->Done().Wait(ctx));
  EXPECT_TRUE((*server)->WasReset());
  // The reset is known now: this send meets a connection that is gone (EPIPE).
  EXPECT_TRUE((*tls)->Write(std::string_view("after the reset")));
}

}  // namespace
}  // namespace quilo::datapath

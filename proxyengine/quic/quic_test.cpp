/*
 * Sends 3 MiB through an echoing server on loopback, once per address family, and compares what
 * returns. One thread writes and another runs EchoStreams while the test thread reads, so data
 * flows both ways at once. EchoStreams returns only when accepting a stream fails, so both
 * connections are closed before the destructor of the echo thread joins it.
 */
#include "proxyengine/quic/quic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/fake_clock.h"
#include "proxyengine/quic/testing/pair.h"

namespace quilo::quic {
namespace {

using testing::QuicPair;

// The i >> 10 term changes the pattern from one KiB to the next: with seed 7, byte 0 is 7 and byte
// 1024 is 8.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + seed + (i >> 10));
  return v;
}

std::vector<uint8_t> ReadAll(Stream& s) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(32 << 10);
  for (;;) {
    auto n = s.Read(buf);
    EXPECT_TRUE(n) << n.error().Text();
    if (!n || *n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
}

// The server echoes every bidirectional stream back until its FIN.
void EchoStreams(Connection& server) {
  std::vector<std::jthread> echoes;
  for (;;) {
    auto s = server.AcceptBidi(base::Context::Background());
    if (!s) return;
    // The thread owns its stream, which therefore outlives this round of the loop. When accepting
    // fails, the vector's destructor joins every echo thread before the function returns.
    echoes.emplace_back([s = std::shared_ptr<Stream>(std::move(*s))] {
      std::vector<uint8_t> buf(16 << 10);
      for (;;) {
        auto n = s->Read(buf);
        if (!n || *n == 0) break;
        if (s->Write(std::span(buf).first(*n))) return;
      }
      s->CloseWrite();
    });
  }
}

class QuicLoopback : public ::testing::TestWithParam<const char*> {};

TEST_P(QuicLoopback, EchoesMebibytesOnABidiStream) {
  auto pair = QuicPair::Make(GetParam(), {});
  ASSERT_TRUE(pair) << pair.error().Text();
  EXPECT_EQ((*pair)->client->NegotiatedAlpn(), "test/1");
  std::jthread echo([&] { EchoStreams(*(*pair)->server); });

  auto s = (*pair)->client->OpenBidi(base::Context::Background());
  ASSERT_TRUE(s) << s.error().Text();
  const auto data = Pattern(3 << 20, 7);
  std::jthread writer([&] {
    EXPECT_FALSE((*s)->Write(data));
    (*s)->CloseWrite();
  });
  EXPECT_EQ(ReadAll(**s), data);
  writer.join();
  (*pair)->client->Close();
  (*pair)->server->Close();
}

INSTANTIATE_TEST_SUITE_P(Families, QuicLoopback, ::testing::Values("127.0.0.1", "::1"));

}  // namespace
}  // namespace quilo::quic

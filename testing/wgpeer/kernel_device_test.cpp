#include "testing/wgpeer/kernel_device.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "testing/netns/netns.h"

namespace quilo::wgpeer {
namespace {

// GTEST_SKIP returns from the function it stands in, so this belongs in the test body itself,
// before any namespace is made.
#define REQUIRE_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces"

// Uses EXPECT because ASSERT cannot return from a function with a result; callers must check for
// nullptr.
std::shared_ptr<KernelDevice> makeDevice(const std::string& name) {
  tun::Options o;
  o.name = name;
  o.addresses = {{*base::IpAddress::Parse("10.77.0.1"), 24}};
  o.mtu = 1420;
  auto t = tun::Tun::Create(o);
  EXPECT_TRUE(t.has_value()) << t.error().Text();
  if (!t) return nullptr;
  auto d = KernelDevice::Create(std::move(*t));
  EXPECT_TRUE(d.has_value()) << d.error().Text();
  return d ? *d : nullptr;
}

// A UDP datagram from the namespace's own stack to 10.77.0.5, which the interface's route takes.
void sendDatagram(size_t payload_size, uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "10.77.0.5", &to.sin_addr);
  std::vector<uint8_t> payload(payload_size, 0x5a);
  ASSERT_EQ(::sendto(fd.get(), payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to),
            static_cast<ssize_t>(payload.size()));
}

// The next IPv4 packet the device gives (IPv6 upkeep of the link is passed over).
std::vector<uint8_t> readIPv4(KernelDevice& d, size_t room) {
  std::vector<uint8_t> buf(room);
  for (;;) {
    base::Result<size_t> n = d.Read(buf);
    if (!n) {
      ADD_FAILURE() << n.error().Text();
      return {};
    }
    // The top four bits of an IP packet's first byte are its version, so an IPv6 packet gives 6
    // here and is skipped.
    if (*n > 0 && (buf[0] >> 4) == 4) return {buf.begin(), buf.begin() + *n};
  }
}

// The Internet checksum: 16-bit big-endian words are added, carries are folded back in and the
// result is inverted. A sum of 0x1fffe folds to 0xffff and gives 0. An odd last byte would be left
// out, which the 20-byte header never has.
uint16_t ipChecksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv4 UDP packet from 10.77.0.5:7 to 10.77.0.1:port (no UDP checksum, which IPv4 allows).
std::vector<uint8_t> udpPacket(uint16_t port, std::string_view payload) {
  // 28 is 20 bytes of IPv4 header plus 8 of UDP header; the vector starts zeroed, so fields not
  // set below stay 0.
  std::vector<uint8_t> p(28 + payload.size());
  // Version 4 and a header of five 32-bit words.
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  const uint8_t src[4] = {10, 77, 0, 5}, dst[4] = {10, 77, 0, 1};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  // Taken while bytes 10 and 11 are still zero, as the checksum must be computed with its own
  // field at zero.
  const uint16_t sum = ipChecksum(p.data(), 20);
  p[10] = static_cast<uint8_t>(sum >> 8);
  p[11] = static_cast<uint8_t>(sum);
  p[20] = 0;
  p[21] = 7;
  // Network byte order, high byte first: port 6000 is 0x1770, sent as 0x17 then 0x70.
  p[22] = static_cast<uint8_t>(port >> 8);
  p[23] = static_cast<uint8_t>(port);
  // The UDP length counts its own header, so the 7-byte "inbound" gives 15 here and 35 for the
  // whole packet.
  const size_t udp_len = 8 + payload.size();
  p[24] = static_cast<uint8_t>(udp_len >> 8);
  p[25] = static_cast<uint8_t>(udp_len);
  std::memcpy(&p[28], payload.data(), payload.size());
  return p;
}

TEST(KernelDevice, CarriesPacketsBothWaysAndDropsOnesTooLongForTheBuffer) {
  REQUIRE_ROOT();
  auto ns = netns::NetNamespace::Create();
  ASSERT_TRUE(ns.has_value());
  auto ran = ns->Run([] {
    std::shared_ptr<KernelDevice> d = makeDevice("wpk0");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Name(), "wpk0");
    EXPECT_EQ(d->Mtu(), 1420u);

    // Out of the namespace's stack into the device.
    sendDatagram(100, 5000);
    std::vector<uint8_t> got = readIPv4(*d, 2048);
    // 100 bytes of payload plus 28 of headers.
    ASSERT_EQ(got.size(), 128u);
    // Byte 9 is the protocol, 17 for UDP, and byte 19 is the last byte of the destination address.
    EXPECT_EQ(got[9], 17);
    EXPECT_EQ(got[19], 5);  // to 10.77.0.5

    // A packet longer than the reader's buffer is dropped; the one after it is read whole.
    sendDatagram(1000, 5001);
    sendDatagram(10, 5002);
    got = readIPv4(*d, 200);
    // The first packet is 1028 bytes and cannot fit in 200; the second is 10 + 28 = 38.
    ASSERT_EQ(got.size(), 38u);
    // Byte 23 is the low byte of the destination port: 138 for 5002, where the dropped packet to
    // 5001 would show 137.
    EXPECT_EQ(got[23], 5002 & 0xff);

    // From the device into the namespace's stack.
    base::UniqueFd in(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(6000);
    ::inet_pton(AF_INET, "10.77.0.1", &at.sin_addr);
    // Bound before the write, so the stack has a socket to deliver the packet to.
    ASSERT_EQ(::bind(in.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    // An Error converts to true when it holds a failure, so EXPECT_FALSE means the call succeeded.
    EXPECT_FALSE(d->Write(udpPacket(6000, "inbound")));
    char buf[64];
    const ssize_t n = ::recv(in.get(), buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "inbound");
    EXPECT_FALSE(d->Close());
  });
  ASSERT_TRUE(ran.has_value()) << ran.error().Text();
}

TEST(KernelDevice, CloseWakesABlockedReaderAndEndsEveryLaterCall) {
  REQUIRE_ROOT();
  auto ns = netns::NetNamespace::Create();
  ASSERT_TRUE(ns.has_value());
  auto ran = ns->Run([] {
    std::shared_ptr<KernelDevice> d = makeDevice("wpk1");
    ASSERT_TRUE(d);
    base::Error read_err;
    std::thread reader([&] {
      std::vector<uint8_t> buf(2048);
      // Loops because the stack may send packets of its own before Close; only an error ends the
      // thread.
      for (;;) {
        base::Result<size_t> n = d->Read(buf);
        if (!n) {
          read_err = n.error();
          return;
        }
      }
    });
    // The reader may be asleep in Read or not yet inside it; both cases must end in
    // ErrDeviceClosed, so the test needs no delay.
    EXPECT_FALSE(d->Close());
    // The join also makes read_err safe to look at from this thread.
    reader.join();
    EXPECT_TRUE(base::Is(read_err, tun::ErrDeviceClosed)) << read_err.Text();

    std::vector<uint8_t> buf(64);
    base::Result<size_t> after = d->Read(buf);
    ASSERT_FALSE(after.has_value());
    EXPECT_TRUE(base::Is(after.error(), tun::ErrDeviceClosed));
    EXPECT_TRUE(base::Is(d->Write(udpPacket(1, "x")), tun::ErrDeviceClosed));
    EXPECT_FALSE(d->Close());  // the first result again
    // The interface itself must be gone from the namespace, not just its descriptor closed.
    EXPECT_FALSE(netns::NetNamespace::OfCallingThread()->IfIndex("wpk1").has_value());
  });
  ASSERT_TRUE(ran.has_value()) << ran.error().Text();
}

}  // namespace
}  // namespace quilo::wgpeer

// A NETLINK_ROUTE socket over libmnl: requests that wait for the kernel's acknowledgement, dumps,
// and event subscriptions. The network facilities (netif, tun) build their messages with libmnl
// and send them through this one type, so sequence numbers, acknowledgements and error numbers
// are handled in one place.
#pragma once

#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quilo::netif {

// A message being built: a buffer big enough for one rtnetlink request and its attributes.
class NetlinkMessage {
 public:
  // A request of the given type and flags (NLM_F_REQUEST is always added) with a payload header
  // of header_size bytes, zeroed, returned by Header().
  NetlinkMessage(uint16_t type, uint16_t flags, size_t header_size);
  nlmsghdr* nlh() { return nlh_; }
  template <typename T>
  T* Header() {
    return static_cast<T*>(mnl_nlmsg_get_payload(nlh_));
  }
  void PutU32(uint16_t attr, uint32_t value) { mnl_attr_put_u32(nlh_, attr, value); }
  void PutBytes(uint16_t attr, const void* data, size_t len) { mnl_attr_put(nlh_, attr, len, data); }

 private:
  std::vector<char> buf_;
  nlmsghdr* nlh_;
};

class Netlink {
 public:
  // A socket for requests and dumps; with groups, also subscribed to those multicast groups
  // (RTMGRP_* bits).
  static base::Result<Netlink> Open(uint32_t groups = 0);
  Netlink(Netlink&& other) noexcept;
  Netlink& operator=(Netlink&& other) noexcept;
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;
  ~Netlink();

  // Sends msg with NLM_F_ACK and waits for the answer. A negative acknowledgement becomes an
  // OsError for op carrying the kernel's error number.
  base::Error Request(NetlinkMessage& msg, std::string_view op);
  // Sends a dump request (NLM_F_DUMP is added) and calls each for every message of the answer.
  base::Error Dump(NetlinkMessage& msg, std::string_view op,
                   const std::function<void(const nlmsghdr*)>& each);

  // The socket, to poll for events of the subscribed groups.
  int fd() const;
  // Reads the waiting event messages without blocking and calls each for every one. Returns
  // how many were read; ENOBUFS (events lost) is reported as one event so callers re-read state.
  base::Result<int> DrainEvents(const std::function<void(const nlmsghdr*)>& each);

 private:
  explicit Netlink(mnl_socket* s) : sock_(s) {}
  base::Error receive(uint32_t seq, std::string_view op,
                      const std::function<void(const nlmsghdr*)>* each);
  mnl_socket* sock_ = nullptr;
  uint32_t seq_ = 0;
};

// The attributes of one rtnetlink message after its header of header_size bytes, by type
// (entries are null when absent).
std::vector<const nlattr*> ParseAttributes(const nlmsghdr* nlh, size_t header_size,
                                           uint16_t max_type);

}  // namespace quilo::netif

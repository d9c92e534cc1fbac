/*
 * Implements the netlink socket and its messages over libmnl. Request and Dump stamp a message
 * with the next sequence number, send it and leave the answer to receive, which reads until libmnl
 * reports the end or an error. DrainEvents serves subscribed sockets and never waits. Message
 * pointers handed to a callback lie in a local receive buffer, so they are valid only during that
 * call.
 */
#include "platform/netif/rtnetlink.h"

#include <errno.h>
#include <time.h>

#include <cstring>

#include "base/fd.h"

namespace quilo::netif {
namespace {
// Room for one datagram; mnl_socket_recvfrom reports a longer one as an error and does not pass on
// a cut one.
constexpr size_t kReceiveBufferSize = 32768;
}  // namespace

// nlh_ points into buf_, which gets its full size here and is not resized, so the pointer holds
// while attributes are appended.
NetlinkMessage::NetlinkMessage(uint16_t type, uint16_t flags, size_t header_size)
    : buf_(MNL_SOCKET_BUFFER_SIZE, 0) {
  nlh_ = mnl_nlmsg_put_header(buf_.data());
  nlh_->nlmsg_type = type;
  nlh_->nlmsg_flags = NLM_F_REQUEST | flags;
  mnl_nlmsg_put_extra_header(nlh_, header_size);
}

base::Result<Netlink> Netlink::Open(uint32_t groups) {
  mnl_socket* s = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (s == nullptr) return base::Fail(base::OsErr("netlink socket", "", errno));
  // Takes ownership before the bind, so a failed bind closes the socket on return.
  Netlink nl(s);
  if (mnl_socket_bind(s, groups, MNL_SOCKET_AUTOPID) < 0) {
    return base::Fail(base::OsErr("netlink bind", "", errno));
  }
  nl.seq_ = static_cast<uint32_t>(time(nullptr));
  return nl;
}

Netlink::Netlink(Netlink&& other) noexcept : sock_(other.sock_), seq_(other.seq_) {
  // Leaves one owner, so the socket is closed once.
  other.sock_ = nullptr;
}

Netlink& Netlink::operator=(Netlink&& other) noexcept {
  if (this != &other) {
    if (sock_ != nullptr) mnl_socket_close(sock_);
    sock_ = other.sock_;
    seq_ = other.seq_;
    other.sock_ = nullptr;
  }
  return *this;
}

Netlink::~Netlink() {
  if (sock_ != nullptr) mnl_socket_close(sock_);
}

int Netlink::fd() const { return mnl_socket_get_fd(sock_); }

base::Error Netlink::Request(NetlinkMessage& msg, std::string_view op) {
  nlmsghdr* nlh = msg.nlh();
  // Without this flag the kernel stays silent on success and receive would wait for an answer that
  // does not come.
  nlh->nlmsg_flags |= NLM_F_ACK;
  nlh->nlmsg_seq = ++seq_;
  if (mnl_socket_sendto(sock_, nlh, nlh->nlmsg_len) < 0) {
    return base::OsErr(std::string(op), "", errno);
  }
  return receive(nlh->nlmsg_seq, op, nullptr);
}

base::Error Netlink::Dump(NetlinkMessage& msg, std::string_view op,
                          const std::function<void(const nlmsghdr*)>& each) {
  nlmsghdr* nlh = msg.nlh();
  nlh->nlmsg_flags |= NLM_F_DUMP;
  nlh->nlmsg_seq = ++seq_;
  if (mnl_socket_sendto(sock_, nlh, nlh->nlmsg_len) < 0) {
    return base::OsErr(std::string(op), "", errno);
  }
  return receive(nlh->nlmsg_seq, op, &each);
}

namespace {

struct CallbackState {
  const std::function<void(const nlmsghdr*)>* each;
};

int dataCallback(const nlmsghdr* nlh, void* data) {
  auto* state = static_cast<CallbackState*>(data);
  if (state->each != nullptr) (*state->each)(nlh);
  // MNL_CB_OK lets mnl_cb_run go on to the next message in the buffer; libmnl handles
  // acknowledgements and the end of a dump itself.
  return MNL_CB_OK;
}

}  // namespace

base::Error Netlink::receive(uint32_t seq, std::string_view op,
                             const std::function<void(const nlmsghdr*)>* each) {
  std::vector<char> buf(kReceiveBufferSize);
  unsigned portid = mnl_socket_get_portid(sock_);
  CallbackState state{each};
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(sock_, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::OsErr(std::string(op), "", errno);
    }
    // A positive result means that the answer continues in another datagram, so the loop reads on.
    int ret = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, portid, dataCallback, &state);
    if (ret == MNL_CB_STOP) return {};
    if (ret < 0) {
      // Messages of other sequence numbers (late answers to an earlier request) are skipped.
      if (errno == EPROTO || errno == ESRCH) continue;
      return base::OsErr(std::string(op), "", errno);
    }
  }
}

base::Result<int> Netlink::DrainEvents(const std::function<void(const nlmsghdr*)>& each) {
  std::vector<char> buf(kReceiveBufferSize);
  int count = 0;
  for (;;) {
    ssize_t n = recv(fd(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return count;
      if (errno == ENOBUFS) {
        ++count;
        continue;
      }
      return base::Fail(base::OsErr("netlink events", "", errno));
    }
    CallbackState state{&each};
    // Events answer no request, so zeros turn off the sequence and port checks. The count rises
    // once per datagram, however many messages it holds.
    mnl_cb_run(buf.data(), static_cast<size_t>(n), 0, 0, dataCallback, &state);
    ++count;
  }
}

std::vector<const nlattr*> ParseAttributes(const nlmsghdr* nlh, size_t header_size,
                                           uint16_t max_type) {
  // One extra entry makes max_type itself a valid index. Higher types are ignored, and a repeated
  // type keeps its last attribute.
  std::vector<const nlattr*> out(max_type + 1u, nullptr);
  auto* attr = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(nlh, header_size));
  const char* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh));
  while (mnl_attr_ok(attr, static_cast<int>(tail - reinterpret_cast<const char*>(attr)))) {
    uint16_t type = mnl_attr_get_type(attr);
    if (type <= max_type) out[type] = attr;
    attr = mnl_attr_next(attr);
  }
  return out;
}

}  // namespace quilo::netif

/*
 * Deletes or counts conntrack entries by mark over netlink. Both public calls go through one
 * exchange, which opens its own socket, sends a single request and reads replies until the kernel
 * ends them. No state outlives a call, and the mark comparison is left to the kernel.
 */
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <sys/socket.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <vector>

#include "base/fd.h"
#include "platform/wfp/conntrack.h"

namespace quilo::wfp {
namespace {

struct SocketCloser {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};
using Socket = std::unique_ptr<mnl_socket, SocketCloser>;

// One conntrack request filtered by mark; its replies (the entries of a dump, or the
// acknowledgement) go to on_entry. Returns the entries seen.
base::Result<size_t> exchange(uint16_t type, uint16_t flags, uint32_t mark, uint32_t mask,
                              const char* op) {
  Socket sock(mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC));
  if (!sock) return base::Fail(base::OsErr("netlink socket", op, errno));
  if (mnl_socket_bind(sock.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
    return base::Fail(base::OsErr("netlink bind", op, errno));
  }
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  // The high byte selects the subsystem, the low byte the message: conntrack is 1 and delete is 2,
  // giving 0x0102.
  nlh->nlmsg_type = static_cast<uint16_t>(NFNL_SUBSYS_CTNETLINK << 8 | type);
  nlh->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
  const auto seq = static_cast<uint32_t>(std::time(nullptr));
  nlh->nlmsg_seq = seq;
  auto* nfg = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
  nfg->nfgen_family = AF_UNSPEC;  // both address families
  nfg->version = NFNETLINK_V0;
  nfg->res_id = 0;
  // Conntrack attributes travel in network byte order, unlike the netlink header fields above.
  mnl_attr_put_u32(nlh, CTA_MARK, htonl(mark));
  mnl_attr_put_u32(nlh, CTA_MARK_MASK, htonl(mask));
  if (mnl_socket_sendto(sock.get(), nlh, nlh->nlmsg_len) < 0) {
    return base::Fail(base::OsErr("netlink send", op, errno));
  }
  const unsigned portid = mnl_socket_get_portid(sock.get());
  size_t entries = 0;
  // Sees data messages only; libmnl handles the closing acknowledgement or end of dump itself, so
  // a delete counts 0.
  auto count = [](const nlmsghdr*, void* data) {
    ++*static_cast<size_t*>(data);
    return MNL_CB_OK;
  };
  // A dump can span several receives. They overwrite the request in buf, so nlh must not be used
  // from here on.
  while (true) {
    const ssize_t n = mnl_socket_recvfrom(sock.get(), buf.data(), buf.size());
    if (n < 0) return base::Fail(base::OsErr("netlink receive", op, errno));
    // Replies whose sequence number or port differ from the request's make this return -1 with
    // errno set, as does an error sent by the kernel.
    const int rc = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, portid, count, &entries);
    if (rc == MNL_CB_STOP) return entries;
    if (rc < 0) return base::Fail(base::OsErr(op, "conntrack", errno));
  }
}

}  // namespace

base::Error DeleteConntrackByMark(uint32_t mark, uint32_t mask) {
  // A delete without a tuple flushes the entries the mark filter selects.
  auto r = exchange(IPCTNL_MSG_CT_DELETE, 0, mark, mask, "conntrack delete");
  if (!r) return r.error();
  return {};
}

base::Result<size_t> CountConntrackByMark(uint32_t mark, uint32_t mask) {
  return exchange(IPCTNL_MSG_CT_GET, NLM_F_DUMP, mark, mask, "conntrack dump");
}

}  // namespace quilo::wfp

// The kernel side of the filtering model: the effective policy compiled into one nftables table
// and loaded through libnftables as one atomic change.
//
// The table has an output and an input chain. A packet is judged on the layer of its connection:
// the outbound-connection layers for packets of connections this machine opened (leaving in the
// original direction, arriving in the reply direction), the inbound-connection layers for the
// others. "Remote" is the destination of a leaving packet and the source of an arriving one.
// Each layer gets a chain per sublayer in evaluation order, and each filter one rule per
// direction: a block drops, a permit returns to the next sublayer, a permit that clears the action
// right accepts. IPv6 neighbour discovery, which opens no connection, is let through.
//
// An app-id condition means the sockets of one cgroup v2 (the program's own, as AppIdentity says).
// On the outbound-connection layers it is matched on every packet: the sending socket of a
// leaving packet, the socket a packet arrives for. No permission is carried by connection
// tracking there, so another program that reuses a 5-tuple the program used recently gets
// nothing of its permits. The program's connections are labelled with a bit of the connection
// mark; on the inbound-connection layers, whose handshake packets belong to no full socket, the
// label the program's listener gave a connection is what matches. The labels also let the
// tracking entries of an identity's connections be deleted once it goes (its session ended). An
// app id without a cgroup that exists matches nothing: its permits fail closed.
//
// The enforcer only runs in the namespace it was told to use: a given namespace path, or, when
// system_namespace is set, whichever namespace the process is in (the service). With neither it
// refuses to start, so a test can never load rules into the namespace it was started in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/wfp/enforcer.h"

struct nft_ctx;

namespace quilo::wfp {

// At most this many identities are told apart (one connection-mark label bit each); later ones
// match nothing.
inline constexpr size_t kMaxAppIdentities = 8;

struct NftOptions {
  std::string netns_path;         // the namespace to run in ("/proc/PID/fd/N", "/run/netns/x")
  bool system_namespace = false;  // or: the process's own namespace
  std::string table = "quilo_traffic_guard";
  std::vector<AppIdentity> apps;  // by place; an empty app_id is a free place
  uint32_t app_mark = 0x00100000;  // the label bit of the first place; then upward
  // The kernel interface index of a LUID; none when there is no such interface. Default: the
  // LUID layout of index in bits 24 to 47 (the interface type above it).
  std::function<std::optional<uint32_t>(uint64_t luid)> interface_index;
  // Where the cgroup v2 hierarchy is mounted; empty: found at Create (CgroupV2Root). When there is
  // none, no app-id condition matches.
  std::string cgroup_root;
};

// The interface index in the default LUID layout, and the LUID of an interface in it.
std::optional<uint32_t> LuidIndex(uint64_t luid);
uint64_t LuidOf(uint16_t if_type, uint32_t if_index);

struct NftProgram {
  std::string text;  // nft script: replaces the table (or removes it when nothing is in force)
  size_t filter_rules = 0;  // rules made from filters
};
NftProgram CompileNft(const Policy& policy, const NftOptions& options);

// Safe to call from any thread (one lock). Every nft command first checks that the calling
// thread is in the enforcer's namespace and fails with ErrEngineFailure when it is not.
class NftEnforcer final : public Enforcer {
 public:
  // Checks the options (a namespace given, a plain table name, a cgroup path fit for a rule)
  // and that the calling thread is in the namespace; ErrEngineFailure when any check fails.
  static base::Result<std::shared_ptr<NftEnforcer>> Create(NftOptions options);
  ~NftEnforcer() override;

  // Replaces the table with the compiled policy (removes it when nothing is in force).
  base::Error Apply(const Policy& policy) override;
  // The identities the app-id conditions mean from the next Apply on. The tracking entries of
  // the connections of identities that left are deleted after that Apply.
  void SetApps(std::vector<AppIdentity> apps) override;
  // The cgroup v2 root in use; empty when the machine has none.
  std::string CgroupRoot() const;
  bool InForce() const override;
  // The table as nft lists it; empty when it does not exist.
  base::Result<std::string> ListTable();
  // The filter rules of the last successful Apply.
  size_t last_filter_rules() const;

 private:
  explicit NftEnforcer(NftOptions options) : options_(std::move(options)) {}
  base::Error checkNamespace() const;
  base::Result<std::string> run(const std::string& script);
  // Deletes the tracking entries labelled with the bits of identities that left.
  void forgetConnections();

  NftOptions options_;
  mutable std::mutex mu_;
  nft_ctx* ctx_ = nullptr;
  size_t last_rules_ = 0;
  bool in_force_ = false;
  uint32_t forget_bits_ = 0;  // label bits whose entries are still to be deleted
};

}  // namespace quilo::wfp

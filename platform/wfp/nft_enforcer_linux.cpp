#include <nftables/libnftables.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "platform/wfp/nft_enforcer.h"

#include <algorithm>

#include "base/files.h"
#include "platform/wfp/conntrack.h"
#include "platform/process/process.h"

namespace quilo::wfp {
namespace {

base::Error failure(std::string what) {
  return base::Wrap(ErrEngineFailure, "nftables: " + std::move(what) + ": %w");
}

bool sameFile(const char* a, const char* b) {
  struct stat sa {}, sb {};
  if (::stat(a, &sa) != 0 || ::stat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A cgroup path fit for a rule: relative, clean, of plain characters (it goes into nft's text).
bool validCgroup(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  if (base::CheckRelativePathSyntax(path)) return false;
  return path.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                "._-@:%/") == std::string_view::npos;
}

enum class Hook { kOutput, kInput };

struct LayerChain {
  Layer layer;
  Hook hook;
  const char* name;
};

// Every layer is judged in both hooks: in its connection's original direction in one and in the
// reply direction in the other.
constexpr LayerChain kChains[] = {
    {Layer::kAleAuthConnectV4, Hook::kOutput, "connect_v4_out"},
    {Layer::kAleAuthConnectV4, Hook::kInput, "connect_v4_in"},
    {Layer::kAleAuthConnectV6, Hook::kOutput, "connect_v6_out"},
    {Layer::kAleAuthConnectV6, Hook::kInput, "connect_v6_in"},
    {Layer::kAleAuthRecvAcceptV4, Hook::kInput, "accept_v4_in"},
    {Layer::kAleAuthRecvAcceptV4, Hook::kOutput, "accept_v4_out"},
    {Layer::kAleAuthRecvAcceptV6, Hook::kInput, "accept_v6_in"},
    {Layer::kAleAuthRecvAcceptV6, Hook::kOutput, "accept_v6_out"},
};

std::string hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

std::string setOf(const std::vector<std::string>& values) {
  if (values.size() == 1) return values[0];
  std::string out = "{ ";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += values[i];
  }
  return out + " }";
}

std::string addressText(const Value& v, bool v6) {
  if (!v6) {
    const auto n = static_cast<uint32_t>(v.number);
    return base::IpAddress::V4({uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)})
        .String();
  }
  std::array<uint8_t, 16> b{};
  std::memcpy(b.data(), v.bytes.data(), 16);
  return base::IpAddress::V6(b).String();
}

// A program the kernel can tell apart: its app id and the match of its cgroup's sockets.
struct AppMatch {
  std::string app_id;
  std::string sockets;  // socket cgroupv2 level N "path"
  uint32_t bit = 0;     // its label in the connection mark
};
using AppMatches = std::vector<AppMatch>;

// The match expressions of one filter in one hook (one per program an app-id condition names),
// or none when it can never match a packet the kernel could tell apart (an interface that does
// not exist, an app we cannot identify).
std::vector<std::string> matchOf(const Filter& f, Hook hook, const NftOptions& o,
                                 const AppMatches& apps) {
  const bool out = hook == Hook::kOutput;
  const bool v6 = IsV6Layer(f.layer);
  auto values = [&](Field field) {
    std::vector<const Value*> vs;
    for (const Condition& c : f.conditions) {
      if (c.field == field) vs.push_back(&c.value);
    }
    return vs;
  };
  std::string m;
  auto add = [&](const std::string& part) {
    if (!m.empty()) m += ' ';
    m += part;
  };
  if (!values(Field::kFlags).empty()) add(out ? "meta oiftype loopback" : "meta iiftype loopback");
  if (auto vs = values(Field::kIpLocalInterface); !vs.empty()) {
    std::set<uint32_t> idx;
    for (const Value* v : vs) {
      auto i = o.interface_index ? o.interface_index(v->number) : LuidIndex(v->number);
      if (i && *i > 0) idx.insert(*i);
    }
    if (idx.empty()) return {};
    std::vector<std::string> t;
    for (uint32_t i : idx) t.push_back(std::to_string(i));
    add(std::string(out ? "oif " : "iif ") + setOf(t));
  }
  // On the program's own connections the sending or receiving socket decides, packet by packet:
  // their tracking entries carry no permission, so a foreign socket that reuses a 5-tuple the
  // program used is not let by. The packets of an inbound connection's handshake belong to no
  // full socket the kernel could name, so there the label its listener gave the connection
  // decides.
  std::vector<std::string> app_sockets;
  if (auto vs = values(Field::kAleAppId); !vs.empty()) {
    uint32_t labels = 0;
    for (const AppMatch& app : apps) {
      const bool named = std::any_of(vs.begin(), vs.end(),
                                     [&](const Value* v) { return v->bytes == app.app_id; });
      if (!named) continue;
      app_sockets.push_back(app.sockets);
      labels |= app.bit;
    }
    if (app_sockets.empty()) return {};
    if (!IsConnectLayer(f.layer)) app_sockets = {"ct mark & " + hex32(labels) + " != 0"};
  }
  const std::string head = m;
  m.clear();
  if (auto vs = values(Field::kIpRemoteAddress); !vs.empty()) {
    std::set<std::string> t;
    for (const Value* v : vs) t.insert(addressText(*v, v6));
    add(std::string(v6 ? "ip6 " : "ip ") + (out ? "daddr " : "saddr ") +
        setOf({t.begin(), t.end()}));
  }
  auto protocols = values(Field::kIpProtocol);
  if (!protocols.empty()) {
    std::set<uint64_t> t;
    for (const Value* v : protocols) t.insert(v->number);
    std::vector<std::string> s;
    for (uint64_t p : t) s.push_back(std::to_string(p));
    add("meta l4proto " + setOf(s));
  }
  if (auto vs = values(Field::kIpRemotePort); !vs.empty()) {
    if (protocols.empty()) add("meta l4proto { tcp, udp }");
    std::set<uint64_t> t;
    for (const Value* v : vs) t.insert(v->number);
    std::vector<std::string> s;
    for (uint64_t p : t) s.push_back(std::to_string(p));
    add(std::string(out ? "th dport " : "th sport ") + setOf(s));
  }
  auto join = [](std::string a, const std::string& b) {
    if (!a.empty() && !b.empty()) a += ' ';
    return a + b;
  };
  if (app_sockets.empty()) return {join(head, m)};
  std::vector<std::string> matches;
  for (const std::string& sockets : app_sockets) matches.push_back(join(join(head, sockets), m));
  return matches;
}

const char* verdictOf(const Filter& f) {
  if (f.action == Action::kBlock) return "drop";
  return (f.flags & kFilterFlagClearActionRight) ? "accept" : "return";
}

}  // namespace

std::optional<uint32_t> LuidIndex(uint64_t luid) {
  const auto idx = static_cast<uint32_t>((luid >> 24) & 0xFFFFFF);
  if (idx == 0) return std::nullopt;
  return idx;
}

uint64_t LuidOf(uint16_t if_type, uint32_t if_index) {
  return uint64_t{if_type} << 48 | uint64_t{if_index & 0xFFFFFF} << 24;
}

namespace {

// The identities whose cgroup exists now, and the rules that label their connections with the
// identity's bit of the connection mark (only so that their tracking entries can be deleted
// when the identity goes; no verdict reads the label). The kernel names a cgroup by its path
// below the v2 root, and nft looks that path up below /sys/fs/cgroup.
AppMatches matchApps(const NftOptions& o, std::string& mark_rules) {
  AppMatches apps;
  const std::string kSysCgroup = "/sys/fs/cgroup";
  std::string nft_prefix;
  if (o.cgroup_root.starts_with(kSysCgroup + "/")) {
    nft_prefix = o.cgroup_root.substr(kSysCgroup.size() + 1) + "/";
  }
  for (size_t i = 0; i < o.apps.size() && i < kMaxAppIdentities && !o.cgroup_root.empty(); ++i) {
    const AppIdentity& app = o.apps[i];
    if (app.app_id.empty() || !validCgroup(app.cgroup)) continue;
    struct stat st {};
    if (::stat(base::JoinPath(o.cgroup_root, app.cgroup).c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode)) {
      continue;
    }
    int level = 1;
    for (char c : app.cgroup) level += c == '/';
    const uint32_t bit = o.app_mark << i;
    const std::string sockets =
        "socket cgroupv2 level " + std::to_string(level) + " \"" + nft_prefix + app.cgroup + "\"";
    apps.push_back({app.app_id, sockets, bit});
    mark_rules += "    " + sockets + " ct mark set ct mark | " + hex32(bit) + "\n";
  }
  return apps;
}

// Per base chain: what comes first (neighbour discovery, the app mark), then the selections of
// reply-direction packets, then those of new connections, so that a reply is never taken for a
// connection of its own.
struct Body {
  std::string head, reply, original;
  std::string text() const {
    std::string out;
    for (const std::string* part : {&head, &reply, &original}) out += *part;
    return out;
  }
};

// The chain of one layer in one hook: a jump to a chain per sublayer, each with the rules of its
// filters that can match. The sublayer chains come first, then the layer's own.
std::string layerChains(const LayerChain& lc, const std::vector<SublayerPolicy>& subs,
                        const NftOptions& o, const AppMatches& apps, size_t& filter_rules) {
  std::string chains;
  std::string layer_chain = std::string("  chain ") + lc.name + " {\n";
  for (size_t i = 0; i < subs.size(); ++i) {
    const std::string sub = std::string(lc.name) + "_" + std::to_string(i);
    layer_chain += "    jump " + sub + "\n";
    chains += "  chain " + sub + " {\n";
    for (const Filter& f : subs[i].filters) {
      for (const std::string& m : matchOf(f, lc.hook, o, apps)) {
        chains += "    " + m + (m.empty() ? "" : " ") + verdictOf(f) + "\n";
        ++filter_rules;
      }
    }
    chains += "  }\n";
  }
  layer_chain += "  }\n";
  return chains + layer_chain;
}

// Each layer's selection in its base chain's body, and the chains of the layers with filters.
std::string selectLayers(const Policy& policy, const NftOptions& o, const AppMatches& apps,
                         Body& out_body, Body& in_body, size_t& filter_rules) {
  std::string chains;
  for (const LayerChain& lc : kChains) {
    const auto& subs = policy.at(lc.layer);
    Body& body = lc.hook == Hook::kOutput ? out_body : in_body;
    const bool original = IsConnectLayer(lc.layer) == (lc.hook == Hook::kOutput);
    std::string& sel = original ? body.original : body.reply;
    sel += std::string("    ") + (original ? "" : "ct direction reply ") + "meta nfproto " +
           (IsV6Layer(lc.layer) ? "ipv6" : "ipv4");
    if (subs.empty()) {
      // Nothing to judge on this layer: let the packet through rather than fall through to
      // the other layer's selection.
      sel += " accept\n";
      continue;
    }
    sel += std::string(" goto ") + lc.name + "\n";
    chains += layerChains(lc, subs, o, apps, filter_rules);
  }
  return chains;
}

}  // namespace

NftProgram CompileNft(const Policy& policy, const NftOptions& o) {
  NftProgram prog;
  const std::string& t = o.table;
  // Creating before deleting makes the deletion valid whether or not the table existed; the
  // whole script is one transaction.
  prog.text = "table inet " + t + " {}\ndelete table inet " + t + "\n";
  bool any = false;
  for (const auto& l : policy.layers) any |= !l.empty();
  if (!any) return prog;

  std::string mark_rules;
  const AppMatches apps = matchApps(o, mark_rules);
  Body out_body, in_body;
  const std::string nd =
      "    icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, "
      "nd-neighbor-advert, nd-redirect } accept\n";
  out_body.head = in_body.head = nd;
  out_body.head += mark_rules;
  in_body.head += mark_rules;
  const std::string chains =
      selectLayers(policy, o, apps, out_body, in_body, prog.filter_rules);
  prog.text += "table inet " + t + " {\n";
  prog.text += "  chain output {\n    type filter hook output priority 0; policy accept;\n" +
               out_body.text() + "  }\n";
  prog.text += "  chain input {\n    type filter hook input priority 0; policy accept;\n" +
               in_body.text() + "  }\n";
  prog.text += chains + "}\n";
  return prog;
}

base::Result<std::shared_ptr<NftEnforcer>> NftEnforcer::Create(NftOptions options) {
  if (options.netns_path.empty() && !options.system_namespace) {
    return base::Fail(failure("no namespace given"));
  }
  if (options.table.empty() || options.table.find_first_not_of(
                                   "abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos) {
    return base::Fail(failure("bad table name"));
  }
  for (const AppIdentity& app : options.apps) {
    if (!validCgroup(app.cgroup)) return base::Fail(failure("bad cgroup path"));
  }
  if (options.cgroup_root.empty()) {
    auto root = process::CgroupV2Root();
    if (root) options.cgroup_root = *root;
  }
  std::shared_ptr<NftEnforcer> e(new NftEnforcer(std::move(options)));
  if (auto err = e->checkNamespace()) return base::Fail(err);
  e->ctx_ = nft_ctx_new(NFT_CTX_DEFAULT);
  if (!e->ctx_) return base::Fail(failure("no context"));
  nft_ctx_buffer_output(e->ctx_);
  nft_ctx_buffer_error(e->ctx_);
  return e;
}

NftEnforcer::~NftEnforcer() {
  if (ctx_) nft_ctx_free(ctx_);
}

base::Error NftEnforcer::checkNamespace() const {
  if (options_.netns_path.empty()) return {};
  if (!sameFile(options_.netns_path.c_str(), "/proc/thread-self/ns/net")) {
    return failure("refusing to run outside the namespace " + options_.netns_path);
  }
  return {};
}

base::Result<std::string> NftEnforcer::run(const std::string& script) {
  if (auto err = checkNamespace()) return base::Fail(err);
  const int rc = nft_run_cmd_from_buffer(ctx_, script.c_str());
  std::string out = nft_ctx_get_output_buffer(ctx_);
  std::string err = nft_ctx_get_error_buffer(ctx_);
  if (rc != 0) return base::Fail(failure(err.empty() ? "command failed" : err));
  return out;
}

void NftEnforcer::SetApps(std::vector<AppIdentity> apps) {
  std::lock_guard lock(mu_);
  // An identity keeps its place (and so its label bit) while it stays. A place it leaves is
  // taken again only once the tracking entries labelled with its bit are gone.
  std::vector<AppIdentity>& places = options_.apps;
  auto bitOf = [&](size_t i) { return i < kMaxAppIdentities ? options_.app_mark << i : 0u; };
  for (size_t i = 0; i < places.size(); ++i) {
    if (places[i].app_id.empty() || std::ranges::find(apps, places[i]) != apps.end()) continue;
    forget_bits_ |= bitOf(i);
    places[i] = {};
  }
  // A free place whose entries are deleted, else a new one among the labelled places, else
  // (deleting keeps failing) a free place whose entries are still there: a permit is not
  // refused for want of a label.
  auto placeFor = [&]() -> size_t {
    for (size_t i = 0; i < places.size(); ++i) {
      if (places[i].app_id.empty() && (forget_bits_ & bitOf(i)) == 0) return i;
    }
    if (places.size() < kMaxAppIdentities) return places.size();
    for (size_t i = 0; i < places.size(); ++i) {
      if (places[i].app_id.empty()) {
        forget_bits_ &= ~bitOf(i);
        return i;
      }
    }
    return places.size();
  };
  for (AppIdentity& app : apps) {
    if (app.app_id.empty() || std::ranges::find(places, app) != places.end()) continue;
    const size_t i = placeFor();
    if (i == places.size()) places.emplace_back();
    places[i] = std::move(app);
  }
  while (!places.empty() && places.back().app_id.empty()) places.pop_back();
}

void NftEnforcer::forgetConnections() {
  if (forget_bits_ == 0 || checkNamespace()) return;
  for (uint32_t bit = 1; bit != 0; bit <<= 1) {
    // One that fails is tried again after the next change.
    if ((forget_bits_ & bit) != 0 && !DeleteConntrackByMark(bit, bit)) forget_bits_ &= ~bit;
  }
}

std::string NftEnforcer::CgroupRoot() const {
  std::lock_guard lock(mu_);
  return options_.cgroup_root;
}

base::Error NftEnforcer::Apply(const Policy& policy) {
  std::lock_guard lock(mu_);
  NftProgram prog = CompileNft(policy, options_);
  auto r = run(prog.text);
  in_force_ = r.has_value();
  if (!r) return r.error();
  last_rules_ = prog.filter_rules;
  // The rules no longer label the connections of identities that went: their entries go too.
  forgetConnections();
  return {};
}

bool NftEnforcer::InForce() const {
  std::lock_guard lock(mu_);
  return in_force_;
}

base::Result<std::string> NftEnforcer::ListTable() {
  std::lock_guard lock(mu_);
  auto exists = run("list tables inet");
  if (!exists) return base::Fail(exists.error());
  if (exists->find("table inet " + options_.table + "\n") == std::string::npos) return "";
  return run("list table inet " + options_.table);
}

size_t NftEnforcer::last_filter_rules() const {
  std::lock_guard lock(mu_);
  return last_rules_;
}

}  // namespace quilo::wfp

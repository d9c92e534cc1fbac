/*
 * Carries an update trust policy between processes as text: WritePolicy turns it into "key value"
 * lines, and ReadPolicy rebuilds it from them. The two share one vocabulary of keys, so a field
 * added to one needs its branch in the other, or the reader fails on the unknown key.
 */
#include "testing/bridgeends/policy_file.h"

#include <sstream>

#include "base/encoding.h"
#include "base/files.h"
#include "base/url.h"

namespace quilo::bridgeends {

namespace {
const base::Error ErrPolicyFile = base::Error::New("test policy file");
}  // namespace

// Values must be non-empty and free of whitespace, because ReadPolicy takes words in pairs: an
// empty product would make the next line's key its value and shift the pairs after it.
base::Error WritePolicy(const std::string& path, const update::TrustPolicy& p) {
  std::ostringstream out;
  out << "key " << base::HexEncode(p.public_key) << "\n"
      << "product " << p.product << "\n"
      << "channel " << p.channel << "\n"
      << "architecture " << p.architecture << "\n"
      << "management " << p.management_version << "\n"
      << "vpn " << p.vpn_version << "\n"
      << "windows " << p.windows_build << "\n"
      << "development " << (p.development ? 1 : 0) << "\n";
  if (p.base_url) out << "feed https://" << p.base_url->host << p.base_url->path << "\n";
  for (const std::string& host : p.allowed_hosts) out << "host " << host << "\n";
  if (p.code_signing_roots) {
    for (const base::Certificate& cert : p.code_signing_roots->certificates()) {
      out << "root " << base::HexEncode(cert.Der()) << "\n";
    }
  }
  // Mode 0644 lets a program running as another user read the policy.
  return base::AtomicWrite(path, out.str(), 0644);
}

base::Result<update::TrustPolicy> ReadPolicy(const std::string& path) {
  base::Result<std::string> text = base::ReadFileCapped(path, 1 << 20);
  if (!text) return base::Fail(text.error());
  update::TrustPolicy p;
  std::istringstream in(*text);
  std::string key, value;
  // Line breaks count as plain whitespace here, and a last key without a value ends the loop
  // unreported.
  while (in >> key >> value) {
    if (key == "key") {
      auto raw = base::HexDecode(value);
      if (!raw) return base::Fail(ErrPolicyFile);
      p.public_key = *raw;
    } else if (key == "product") {
      p.product = value;
    } else if (key == "channel") {
      p.channel = value;
    } else if (key == "architecture") {
      p.architecture = value;
    } else if (key == "management") {
      p.management_version = std::stoll(value);
    } else if (key == "vpn") {
      p.vpn_version = std::stoll(value);
    } else if (key == "windows") {
      p.windows_build = static_cast<uint32_t>(std::stoul(value));
    } else if (key == "development") {
      p.development = value == "1";
    } else if (key == "feed") {
      auto url = base::ParseHttpsUrl(value);
      if (!url) return base::Fail(ErrPolicyFile);
      p.base_url = *url;
    } else if (key == "host") {
      // Repeated host lines accumulate in file order; a repeated scalar key such as product keeps
      // its last value.
      p.allowed_hosts.push_back(value);
    } else if (key == "root") {
      auto der = base::HexDecode(value);
      if (!der) return base::Fail(ErrPolicyFile);
      auto cert = base::Certificate::FromDer(*der);
      if (!cert) return base::Fail(ErrPolicyFile);
      // The first root line creates the set, so a policy without roots leaves it unset.
      if (!p.code_signing_roots) p.code_signing_roots.emplace();
      p.code_signing_roots->Add(*cert);
    } else {
      return base::Fail(ErrPolicyFile);
    }
  }
  return p;
}

}  // namespace quilo::bridgeends

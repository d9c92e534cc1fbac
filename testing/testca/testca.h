// A certificate authority made at test time: a fresh P-256 root and leaf certificates issued by
// it, all in PEM. Nothing is written to disk unless a caller does so.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace quilo::testca {

inline const base::Error ErrIssue = base::Error::New("test certificate could not be made");

// A certificate with its private key.
struct Issued {
  std::string cert_pem;
  std::string key_pem;  // PKCS#8
};

enum class Usage { kServer, kClient, kCodeSigning };

struct LeafSpec {
  std::string common_name;
  std::string organization = "Quilo Tests";  // the subject's O
  std::vector<std::string> dns_names;  // subjectAltName DNS entries
  std::vector<std::string> ip_addresses;  // subjectAltName IP entries, in text form
  Usage usage = Usage::kServer;
  // Validity relative to now; the defaults cover any test run.
  std::chrono::seconds not_before = -std::chrono::hours(1);
  std::chrono::seconds not_after = std::chrono::hours(24);
};

class TestCA {
 public:
  // A new self-signed root named common_name.
  static base::Result<TestCA> Make(const std::string& common_name = "Quilo Test Root");

  TestCA(TestCA&&) noexcept;
  TestCA& operator=(TestCA&&) noexcept;
  ~TestCA();

  const std::string& cert_pem() const;
  const std::string& key_pem() const;

  base::Result<Issued> Issue(const LeafSpec& spec) const;
  // A server certificate for the given host names (and IP literals, recognised by their form).
  base::Result<Issued> IssueServer(const std::vector<std::string>& names) const;

 private:
  struct State;
  explicit TestCA(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quilo::testca

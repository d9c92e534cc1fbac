// A software TPM for tests: one swtpm process of the test's own, with its state and sockets in a
// folder the test gives, ended when the object goes away.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace quilo::keystore::testing {

class Swtpm {
 public:
  // Starts swtpm with a fresh TPM whose state lives in "<dir>/state" and whose command and
  // control sockets are "<dir>/tpm.sock" and "<dir>/tpm.sock.ctrl". The sockets listen before
  // the program starts, so the TPM can be used as soon as this returns.
  static base::Result<std::unique_ptr<Swtpm>> Start(const std::string& dir);
  ~Swtpm();
  Swtpm(const Swtpm&) = delete;
  Swtpm& operator=(const Swtpm&) = delete;

  // The TCTI configuration that reaches this TPM.
  const std::string& Tcti() const { return tcti_; }
  // Ends the TPM at once (SIGKILL) and waits for it; later connections are refused.
  void Kill();

 private:
  Swtpm(int pid, std::string tcti) : pid_(pid), tcti_(std::move(tcti)) {}
  int pid_;
  std::string tcti_;
};

}  // namespace quilo::keystore::testing

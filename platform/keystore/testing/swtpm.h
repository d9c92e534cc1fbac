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
  // The same TPM reached through a character device, as the kernel's /dev/tpmrm0 is: swtpm
  // serves the master side of a pseudo terminal in raw mode, and the TCTI is "device:" with the
  // terminal's device node (DevicePath), which belongs to root with mode 0600 until a test
  // grants a user access.
  static base::Result<std::unique_ptr<Swtpm>> StartBehindDevice(const std::string& dir);
  ~Swtpm();
  Swtpm(const Swtpm&) = delete;
  Swtpm& operator=(const Swtpm&) = delete;

  // The TCTI configuration that reaches this TPM.
  const std::string& Tcti() const { return tcti_; }
  // The device node of a TPM behind a device; empty for one on sockets.
  const std::string& DevicePath() const { return device_; }
  // Ends the TPM at once (SIGKILL) and waits for it; later connections are refused.
  void Kill();

 private:
  Swtpm(int pid, std::string tcti) : pid_(pid), tcti_(std::move(tcti)) {}
  int pid_;
  std::string tcti_;
  std::string device_;
  int device_hold_ = -1;  // the terminal side kept open, so that the master never sees a hangup
};

}  // namespace quilo::keystore::testing

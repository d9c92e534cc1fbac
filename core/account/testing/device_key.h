// A P-256 device login key held in memory, standing in for the device key store in tests: its
// public point to enrol and DER signatures over SHA-256 of a message.
#pragma once

#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"

namespace quilo::account {

struct TestDeviceKey {
  base::EcPrivateKey key;

  static base::Result<TestDeviceKey> Make() {
    auto key = base::EcPrivateKey::Generate();
    if (!key) return base::Fail(key.error());
    return TestDeviceKey{std::move(*key)};
  }

  std::string Point() const { return key.PublicKey().Point(); }
  // The DER signature; empty when signing fails (the caller's request is then refused).
  std::string Sign(std::string_view message) const {
    auto der = key.SignDer(message);
    return der ? std::move(*der) : std::string();
  }
};

}  // namespace quilo::account

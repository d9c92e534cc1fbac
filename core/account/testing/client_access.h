// Reaches the account client's private senders and selector from tests of this package.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/account/client.h"
#include "core/account/selector.h"

namespace quilo::account {

struct ClientTestAccess {
  using Outcome = Client::Outcome;
  using Decoder = Client::Decoder;

  static Outcome Request(const Client& c, const base::Context& ctx, std::string_view method,
                         std::string_view path, const base::Secret& bearer = {},
                         const base::Secret& device = {}, bool map_origin = false,
                         const std::optional<std::string>& body = std::nullopt,
                         const Decoder& decode = nullptr,
                         std::initializer_list<int> expected = {200}) {
    return c.request(ctx, method, path, bearer, device, map_origin, body, decode, expected);
  }

  static Outcome Quick(const Client& c, const base::Context& ctx, std::string_view method,
                       std::string_view path, const base::Secret& bearer,
                       const base::Secret& idempotency_key, const std::optional<std::string>& body,
                       const Decoder& decode, int expected) {
    return c.quickRequest(ctx, method, path, bearer, idempotency_key, body, decode, expected);
  }

  template <json::Record T>
  static Decoder Into(T& target) {
    return Client::into(target);
  }

  static std::string LegacyProof(std::string body) {
    return Client::legacyAccountProof(std::move(body));
  }

  // Waits until the probes of earlier races have finished, so that none of them arrives later.
  static void SettleProbes(const Client& c) {
    if (c.origins_) (void)c.origins_->tasks_.Wait();
  }

  static OriginSelector* Selector(const Client& c) { return c.origins_.get(); }
  // The catalog cache of the client's selector; "" without a selector or cache.
  static std::string CacheFile(const Client& c) {
    return c.origins_ ? c.origins_->cache_file_ : std::string();
  }

  static std::optional<OriginCatalog> Catalog(const Client& c) {
    std::lock_guard lock(c.origins_->mu_);
    return c.origins_->catalog_;
  }
  static std::string Preferred(const Client& c) {
    std::lock_guard lock(c.origins_->mu_);
    return c.origins_->preferred_;
  }
};

}  // namespace quilo::account

#include "platform/keystore/keystore.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "base/ascii.h"
#include "base/files.h"
#include "platform/paths/user.h"

namespace quilo::keystore {

namespace {

class ProviderSet final : public KeyStorage {
 public:
  explicit ProviderSet(Options options) : options_(std::move(options)) {}

  base::Result<std::unique_ptr<Provider>> OpenProvider(const base::Context& ctx,
                                                       std::string_view name) override {
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (name == kPlatformProvider) {
      return OpenPlatformProvider(options_.platform_folder, options_.tcti);
    }
    if (name == kSoftwareProvider) return OpenSoftwareProvider(options_.software_folder);
    return base::Fail(StatusErr(kStatusNotSupported, "unknown provider"));
  }

 private:
  const Options options_;
};

}  // namespace

std::string StatusError::Text() const {
  char code[16];
  std::snprintf(code, sizeof code, "%x", static_cast<unsigned>(status_));
  return "key storage: " + what_ + " (status 0x" + code + ")";
}

base::Error StatusErr(uint32_t status, std::string_view what, const base::Error& cause) {
  std::string text(what);
  if (cause) text += ": " + cause.Text();
  const base::Error& kind = status == kStatusBadKeyset ? ErrKeyNotFound : ErrKeyStorage;
  // The join keeps the cause findable (an OsError, say) below the storage's own kind.
  return base::Derive(base::Join({kind, cause}),
                      std::make_shared<StatusError>(status, std::move(text)));
}

uint32_t StatusOf(const base::Error& err) {
  if (!err) return 0;
  if (const StatusError* s = base::As<StatusError>(err)) return s->status();
  return kStatusFail;
}

base::Error CheckKeyName(std::string_view name) {
  if (name.empty() || name.size() > 128) {
    return StatusErr(kStatusInvalidParameter, "key name of bad length");
  }
  for (char c : name) {
    if (!base::IsAsciiAlnum(c) && c != '-' && c != '_') {
      return StatusErr(kStatusInvalidParameter, "key name with a character not allowed");
    }
  }
  return {};
}

base::Result<Options> DefaultOptions() {
  base::Result<std::string> config = paths::UserConfigFolder();
  if (!config) return base::Fail(StatusErr(kStatusFail, "no user folder", config.error()));
  const std::string keys = *config + "/Quilo VPN/Keys";
  Options options;
  options.platform_folder = keys + "/Platform";
  options.software_folder = keys + "/Software";
  return options;
}

std::unique_ptr<KeyStorage> NewKeyStorage(Options options) {
  return std::make_unique<ProviderSet>(std::move(options));
}

}  // namespace quilo::keystore

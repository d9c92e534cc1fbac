// The account's device list and the revocation of another device, for the account page.
#include "app/session/owner.h"

namespace quilo::session {

base::Result<std::vector<account::Device>> Owner::Devices(const base::Context& ctx) {
  auto validated = validateAttempt(ctx, true);
  if (!validated) return base::Fail(validated.error());

  Lock lock(mu_);
  if (generation_ != *validated || !record_) return base::Fail(ErrSuperseded);
  const base::Secret access = record_->access_token;
  const std::shared_ptr<API> api = api_;
  const uint64_t generation = generation_;
  lock.unlock();

  auto devices = api->Devices(ctx, access);

  lock.lock();
  if (generation_ != generation) return base::Fail(ErrSuperseded);
  if (!devices) return base::Fail(ErrRequestFailed);
  return devices;
}

base::Error Owner::RevokeDevice(const base::Context& ctx, std::string_view device_id) {
  auto validated = validateAttempt(ctx, true);
  if (!validated) return validated.error();

  Lock lock(mu_);
  if (generation_ != *validated || !record_) return ErrSuperseded;
  // The app's own device is given up by signing out, not from the device list.
  if (device_id.empty() || device_id == record_->device_id) return ErrNotAvailable;
  const base::Secret access = record_->access_token;
  const std::shared_ptr<API> api = api_;
  const uint64_t generation = generation_;
  lock.unlock();

  const base::Error err = api->Revoke(ctx, access, device_id);

  lock.lock();
  if (generation_ != generation) return ErrSuperseded;
  if (err) return ErrRequestFailed;
  return {};
}

}  // namespace quilo::session

#include "platform/shellenv/shellenv.h"

#include "base/url.h"

namespace quilo::shellenv {

base::Error CheckURL(std::string_view url) {
  // The reader refuses blanks, control characters and DEL anywhere, other schemes and bad hosts.
  base::Result<base::HttpsUrl> parsed = base::ParseHttpsUrl(url);
  if (!parsed || parsed->has_userinfo || parsed->hostname.empty()) return ErrUnsafeURL;
  // Nor anything outside ASCII, where blanks of other scripts and direction marks hide.
  for (unsigned char c : url) {
    if (c >= 0x80) return ErrUnsafeURL;
  }
  return {};
}

}  // namespace quilo::shellenv

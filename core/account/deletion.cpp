/*
 * Finds a public origin that serves the account-deletion page completely and builds the link to it
 * for one account. The id and language are checked first, then the origins are raced: each must
 * offer the quick contract and list itself, serve the page, and serve every script and style sheet
 * the page names. The page check is a small tag scanner that returns local asset paths, which the
 * probe then fetches from the same origin. The link is built only after all of that, and is parsed
 * again before it is returned.
 */
#include "core/account/deletion.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "base/ascii.h"
#include "base/task_group.h"
#include "base/unicode.h"
#include "base/url.h"
#include "core/account/capabilities.h"
#include "core/account/client.h"
#include "core/account/errors.h"
#include "core/account/origins.h"
#include "core/account/race.h"
#include "core/account/selector.h"

namespace quilo::account {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDeletionPath = "/account-deletion";
constexpr auto kSearchLimit = 10s;
// Given to the client for single requests, while kSearchLimit covers the whole race; one probe
// makes several requests.
constexpr auto kProbeRequestLimit = 3s;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isWord(char c) { return base::IsAsciiAlnum(c) || c == '_'; }

// Capital hex digits are refused, so an id has one spelling. The version and variant digits are
// not looked at.
bool accountIDRule(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !(base::IsAsciiDigit(id[i]) || (id[i] >= 'a' && id[i] <= 'f'))) {
      return false;
    }
  }
  return id != "00000000-0000-0000-0000-000000000000";
}

// The first value of the attribute name in a tag: white space, the name (any letter case),
// optional white space, "=", optional white space, a quote, one or more characters that are not
// quotes, and a quote of either kind. nullopt when no such value is there.
std::optional<std::string_view> attributeValue(std::string_view tag, std::string_view name) {
  // Each white space is tried as the start of an attribute, and a failed try moves on to the next
  // one. The name must stand right after white space and be followed by "=" or more space, so a
  // search for "src" matches neither "data-src" nor "srcset".
  for (size_t p = 0; p < tag.size(); ++p) {
    if (!isSpace(tag[p])) continue;
    size_t q = p + 1;
    if (tag.size() - q < name.size() || !base::EqualAsciiFold(tag.substr(q, name.size()), name)) {
      continue;
    }
    q += name.size();
    while (q < tag.size() && isSpace(tag[q])) ++q;
    if (q >= tag.size() || tag[q] != '=') continue;
    ++q;
    while (q < tag.size() && isSpace(tag[q])) ++q;
    if (q >= tag.size() || (tag[q] != '"' && tag[q] != '\'')) continue;
    const size_t start = ++q;
    while (q < tag.size() && tag[q] != '"' && tag[q] != '\'') ++q;
    // An empty or unclosed value does not end the search; a later attribute of the same name can
    // still match.
    if (q == start || q >= tag.size()) continue;
    return tag.substr(start, q - start);
  }
  return std::nullopt;
}

// "/" then an optional "_nuxt/", then a file name of letters, digits, "_", "-" and "." (not
// starting with "."), ending in ".js" or ".css".
bool assetPath(std::string_view path) {
  auto fileName = [](std::string_view name) {
    if (name.empty() || name.front() == '.') return false;
    for (char c : name) {
      if (!(base::IsAsciiAlnum(c) || c == '_' || c == '-' || c == '.')) return false;
    }
    return (name.size() > 3 && name.ends_with(".js")) ||
           (name.size() > 4 && name.ends_with(".css"));
  };
  // No slash is allowed inside the file name, so "/_nuxt/a.js" passes while "/_nuxt/x/a.js",
  // "//host/a.js" and a full URL fail. A query such as "/a.js?v=1" fails too. What passes is
  // therefore a path on the probed origin.
  if (!path.starts_with('/')) return false;
  std::string_view rest = path.substr(1);
  if (rest.starts_with("_nuxt/") && fileName(rest.substr(6))) return true;
  return fileName(rest);
}

// The "<script ...>" and "<link ...>" tags of a page, in order (letter case ignored).
std::vector<std::string_view> scriptAndLinkTags(std::string_view page) {
  // The results are views into page and are valid only as long as its text is.
  std::vector<std::string_view> tags;
  size_t i = 0;
  while ((i = page.find('<', i)) != std::string_view::npos) {
    size_t name_end = 0;
    for (std::string_view name : {std::string_view("script"), std::string_view("link")}) {
      if (page.size() - (i + 1) >= name.size() &&
          base::EqualAsciiFold(page.substr(i + 1, name.size()), name)) {
        name_end = i + 1 + name.size();
        break;
      }
    }
    // The name must end here, so "<linked>" is not taken for "<link". A closing "</script>" never
    // matches, as a slash follows its "<".
    if (name_end == 0 || (name_end < page.size() && isWord(page[name_end]))) {
      ++i;
      continue;
    }
    size_t close = page.find('>', name_end);
    if (close == std::string_view::npos) break;  // no tag can end any more
    tags.push_back(page.substr(i, close + 1 - i));
    i = close + 1;
  }
  return tags;
}

bool listsVersion2(const QuickCapabilities& q) {
  return std::find(q.contract_versions.begin(), q.contract_versions.end(), 2) !=
         q.contract_versions.end();
}

bool listsOrigin(const QuickCapabilities& q, std::string_view origin) {
  return std::find(q.allowed_public_origins.begin(), q.allowed_public_origins.end(), origin) !=
         q.allowed_public_origins.end();
}

}  // namespace

// Built on first use and kept until the program ends, so the returned reference stays valid. The
// configured list must have at least four entries; the one at index 1 is left out.
const std::vector<std::string>& deletionOrigins() {
  static const std::vector<std::string> origins = {
      ConfiguredAccountOrigins()[0], ConfiguredAccountOrigins()[2], ConfiguredAccountOrigins()[3]};
  return origins;
}

base::Result<std::string> deletionLink(std::string_view origin, std::string_view account_id,
                                       std::string_view language) {
  const auto& origins = deletionOrigins();
  if (!accountIDRule(account_id) || (language != "ru" && language != "en") ||
      std::find(origins.begin(), origins.end(), origin) == origins.end()) {
    return base::Fail(ErrInvalidResponse);
  }
  // The query keys in sorted order; an id that passed the rule and "en" need no escaping.
  std::string link =
      std::string(origin) + std::string(kDeletionPath) + "?account=" + std::string(account_id);
  // Russian adds no parameter, so a "ru" link ends after the account id.
  if (language == "en") link += "&lang=en";

  // What goes to the browser must say exactly what was meant: read it back as the browser will.
  auto u = base::ParseHttpsUrl(link);
  if (!u || u->scheme != "https" || u->has_userinfo || u->has_fragment ||
      "https://" + u->host != origin || u->path != kDeletionPath || u->escaped) {
    return base::Fail(ErrInvalidResponse);
  }
  auto query = base::ParseUrlQuery(u->query);
  std::vector<std::pair<std::string, std::string>> want = {{"account", std::string(account_id)}};
  if (language == "en") want.emplace_back("lang", "en");
  // Compares the whole list of pairs, so an extra, repeated or reordered key is refused as well as
  // a changed value.
  if (!query || *query != want) return base::Fail(ErrInvalidResponse);
  return link;
}

base::Result<std::vector<std::string>> deletionAssets(std::string_view page) {
  // A page cut off in transfer lacks this ending. Trimming and lowering let "</HTML>" with a final
  // newline pass, while the id marker is searched in the unchanged page and must match exactly.
  std::string ending = base::AsciiLowered(base::TrimUnicodeSpace(page));
  if (!ending.ends_with("</html>") || page.find("id=\"__nuxt\"") == std::string_view::npos) {
    return base::Fail(ErrInvalidResponse);
  }
  std::vector<std::string> paths;
  std::unordered_set<std::string_view> seen;  // the paths so far, views into page
  bool module_script = false;
  for (std::string_view tag : scriptAndLinkTags(page)) {
    const bool script = base::EqualAsciiFold(tag.substr(0, 7), "<script");
    std::optional<std::string_view> path;
    if (script) {
      // A script without a type gives nullopt, which differs from "module", so classic scripts are
      // skipped rather than refused.
      if (attributeValue(tag, "type") != "module") continue;
      module_script = true;
      path = attributeValue(tag, "src");
    } else {
      auto rel = attributeValue(tag, "rel");
      if (rel != "stylesheet" && rel != "modulepreload") continue;
      path = attributeValue(tag, "href");
    }
    // A counted tag without a usable src or href becomes "", which assetPath refuses. One inline
    // module script therefore fails the whole page.
    std::string_view p = path.value_or("");
    if (!assetPath(p)) return base::Fail(ErrInvalidResponse);
    // A module script and the preload for the same file count once. A page naming only that file
    // has one path and fails the minimum of two below.
    if (seen.insert(p).second) paths.emplace_back(p);
    if (paths.size() > 64) return base::Fail(ErrInvalidResponse);  // whatever follows
  }
  if (!module_script || paths.size() < 2) {
    return base::Fail(ErrInvalidResponse);
  }
  return paths;
}

base::Result<std::string> browserDeletionURL(const base::Context& ctx, std::string_view account_id,
                                             std::string_view language,
                                             std::shared_ptr<http::Transport> transport,
                                             base::Clock& clock) {
  // Tried with the web origin, which is a deletion origin, so a failure here means a bad id or
  // language and no request is made.
  if (auto checked = deletionLink(webOrigin(), account_id, language); !checked) {
    return base::Fail(checked.error());
  }
  // Declared first so that it is destroyed last: it waits for the cancelled losers.
  base::TaskGroup tasks;
  http::Client http(std::move(transport), kProbeRequestLimit);
  // The probe holds its own copies of the client, id and language instead of views into the
  // caller's text. It points to tasks, because the asset fetches join the same group.
  auto won = RaceOrigins<std::string>(
      ctx, clock, tasks, deletionOrigins(), kSearchLimit,
      [http, tasks = &tasks, id = std::string(account_id), lang = std::string(language)](
          const base::Context& race_ctx, const std::string& origin) -> base::Result<std::string> {
        auto caps_body = probeFetch(race_ctx, http, origin, kCapabilitiesPath, kMaxAnswer);
        if (!caps_body) return base::Fail(caps_body.error());
        auto caps = json::DecodeLenient<Capabilities>(*caps_body, kMaxAnswer);
        // An origin must list itself exactly; answering with valid capabilities for other origins
        // is not enough.
        if (!caps || !caps->quick_auth.enabled || !listsVersion2(caps->quick_auth) ||
            !listsOrigin(caps->quick_auth, origin)) {
          return base::Fail(ErrInvalidResponse);
        }
        auto page = probeFetch(race_ctx, http, origin, kDeletionPath, kMaxAnswer);
        if (!page) return base::Fail(page.error());
        auto assets = deletionAssets(*page);
        if (!assets) return base::Fail(assets.error());
        if (base::Error err = probeFetchAll(race_ctx, *tasks, http, origin, *assets, kMaxAnswer)) {
          return base::Fail(err);
        }
        // If the race ended while the assets were being fetched, the probe reports the context's
        // error instead of a link.
        if (base::Error err = race_ctx.Err()) return base::Fail(err);
        return deletionLink(origin, id, lang);
      });
  if (!won) return base::Fail(won.error());
  return std::move(won->value);
}

base::Result<std::string> BrowserDeletionURL(const base::Context& ctx, std::string_view account_id,
                                             std::string_view language) {
  return browserDeletionURL(ctx, account_id, language, http::Transport::Default(),
                            base::RealClock());
}

}  // namespace quilo::account

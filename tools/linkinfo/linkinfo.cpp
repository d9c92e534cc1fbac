/*
 * Turns a share link into a text report: the facts of its server record, the engine's verdict on
 * the configuration built from it, and that configuration with secrets replaced. Describe parses
 * the link and hands the record to DescribeServer. There the configuration is checked as built,
 * then parsed back into JSON, passed through Redact and only then written out.
 */
#include "tools/linkinfo/linkinfo.h"

#include <array>

#include "service/engineconfig/config.h"
#include "service/link/link.h"

namespace quilo::linkinfo {
namespace {

constexpr std::string_view kRedacted = "[redacted]";

// Members whose values are credentials or key material, wherever they appear.
constexpr std::array<std::string_view, 10> kSecretKeys = {
    "uuid",        "password",   "psk",      "userkey",        "username",
    "private_key", "public_key", "short_id", "pre_shared_key", "peer_public_key"};
// Members whose every value may carry credentials (authorisation headers).
constexpr std::array<std::string_view, 2> kHeaderMaps = {"headers", "extra_headers"};

// The comparison is exact and case-sensitive, so keys must be listed just as the configuration
// spells them.
template <size_t N>
bool in(std::string_view key, const std::array<std::string_view, N>& keys) {
  for (std::string_view k : keys) {
    if (k == key) return true;
  }
  return false;
}

// Member names are kept, so the report still shows which headers are set.
void redactAll(json::Value& v) {
  if (v.is_object()) {
    for (json::Member& m : v.MutableMembers()) m.value = json::Value(kRedacted);
  }
}

// A text from outside, shown as a JSON string so that control characters cannot reach the
// terminal.
std::string shown(std::string_view text) {
  auto quoted = json::Write(json::Value(text));
  return quoted ? *quoted : std::string("\"[not valid UTF-8]\"");
}

}  // namespace

// Works in place and recurses through arrays and objects: in {"users":[{"uuid":"x"}]} it descends
// to the inner object and replaces "x".
void Redact(json::Value& value) {
  if (value.is_array()) {
    for (json::Value& item : value.MutableItems()) Redact(item);
    return;
  }
  if (!value.is_object()) return;
  for (json::Member& m : value.MutableMembers()) {
    if (in(m.key, kSecretKeys) && !m.value.is_object() && !m.value.is_array()) {
      m.value = json::Value(kRedacted);
    } else if (in(m.key, kHeaderMaps)) {
      // Header names such as Authorization are not in kSecretKeys, so plain recursion would leave
      // their values readable.
      redactAll(m.value);
    } else {
      Redact(m.value);
    }
  }
}

base::Result<std::string> DescribeServer(const server::Server& s) {
  std::string out;
  out += "name:      " + shown(s.name) + "\n";
  out += "country:   " + (s.country.empty() ? std::string("-") : s.country) + "\n";
  out += "protocol:  " + shown(s.ProtocolText()) + "\n";
  out += "variant:   " + shown(s.Variant()) + "\n";
  out += "key:       " + shown(s.Key()) + "\n";
  out += "supported: " + std::string(server::ProductSupported(s.protocol) ? "yes" : "no") + "\n";
  bool companion = engineconfig::IsCompanion(s);
  out += "companion: " + std::string(companion ? "yes" : "no") + "\n";

  // A configuration that cannot be built is a finding, not a failure: the report so far is
  // returned as a success.
  auto config = engineconfig::BuildConfig(engineconfig::DefaultOptions(), s);
  if (!config) {
    out += "configuration: not rendered: " + config.error().Text() + "\n";
    return out;
  }
  // A set error means the engine refused; its text is reported and the configuration is still
  // printed.
  base::Error check = engineconfig::CheckConfig(*config);
  out += "engine check: " + (check ? check.Text() : std::string("accepted")) + "\n";
  auto doc = json::Parse(*config, config->size());
  if (!doc) return base::Fail(doc.error());
  Redact(*doc);
  auto text = json::Write(*doc);
  if (!text) return base::Fail(text.error());
  out += "configuration: " + *text + "\n";
  return out;
}

base::Result<std::string> Describe(std::string_view link) {
  auto s = link::Parse(link);
  if (!s) return base::Fail(s.error());
  return DescribeServer(*s);
}

}  // namespace quilo::linkinfo

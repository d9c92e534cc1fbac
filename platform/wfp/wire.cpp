/*
 * Turns requests, replies, errors and policies into lines of text and back. Encode and Decode
 * handle the framing of lines, ErrorReply and ReplyError carry a failure across as a decimal code
 * and a text, and PolicyLines and ParsePolicy flatten and rebuild the layer, sublayer and filter
 * nesting by order alone. Anything malformed in an error or a policy comes back as
 * ErrEngineFailure with a note of what was wrong.
 */
#include "platform/wfp/wire.h"

#include <optional>

#include "base/decimal.h"
#include "platform/wfp/state.h"

namespace quilo::wfp::wire {
namespace {

// Every status value of the engine, so that a client gets the very value the daemon's engine
// returned.
const base::Error* const kStatuses[] = {
    &ErrFilterNotFound,
    &ErrLayerNotFound,
    &ErrProviderNotFound,
    &ErrSublayerNotFound,
    &ErrNotFound,
    &ErrAlreadyExists,
    &ErrInUse,
    &ErrDynamicSessionInProgress,
    &ErrNoTxnInProgress,
    &ErrTxnInProgress,
    &ErrTimeout,
    &ErrLifetimeMismatch,
    &ErrInvalidEnumerator,
    &ErrInvalidFlags,
    &ErrNullDisplayName,
    &ErrInvalidActionType,
    &ErrMatchTypeMismatch,
    &ErrTypeMismatch,
    &ErrInvalidParameter,
    &ErrInvalidHandle,
    &ErrEngineFailure,
};

// Leaves out untouched when the text does not parse.
template <typename T>
bool number(std::string_view text, T& out) {
  const std::optional<T> v = base::ParseUint<T>(text);
  if (v) out = *v;
  return v.has_value();
}

base::Error bad(std::string_view what) {
  return base::Wrap(ErrEngineFailure, "filter daemon reply: " + std::string(what) + ": %w");
}

}  // namespace

std::string Encode(const Message& m) {
  std::string out = m.head;
  for (const std::string& l : m.lines) out += "\n" + l;
  return out;
}

Message Decode(std::string_view text) {
  Message m;
  size_t nl = text.find('\n');
  // With no line break nl is npos, so the whole text is the head and the loop is skipped.
  // "ok\na\n" gives the lines "a" and "", as a final break starts one more empty line.
  m.head = std::string(text.substr(0, nl));
  while (nl != std::string_view::npos) {
    const size_t start = nl + 1;
    nl = text.find('\n', start);
    m.lines.emplace_back(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
  }
  return m;
}

Message ErrorReply(const base::Error& err) {
  uint32_t code = Code(err);
  // An error without a status would send 0, which stands for success, so it goes out as a general
  // engine failure.
  if (code == 0) code = Code(ErrEngineFailure);
  std::string text = err.Text();
  for (char& c : text) {
    // A break inside the text would decode as a further line, and ReplyError accepts exactly two.
    if (c == '\n' || c == '\r') c = ' ';
  }
  return {"error", {std::to_string(code), text}};
}

base::Error ReplyError(const Message& reply) {
  uint32_t code = 0;
  if (reply.head != "error" || reply.lines.size() != 2 || !number(reply.lines[0], code)) {
    return bad("malformed error");
  }
  const std::string& text = reply.lines[1];
  for (const base::Error* status : kStatuses) {
    if (Code(*status) != code) continue;
    // Plain status text returns the shared value itself; a longer text, such as a wrapped one, is
    // kept on an error derived from it.
    if (text == status->Text()) return *status;
    return base::Derive(*status, text);
  }
  return base::Derive(ErrEngineFailure, text);
}

std::vector<std::string> PolicyLines(const Policy& policy) {
  std::vector<std::string> out;
  for (size_t l = 0; l < policy.layers.size(); ++l) {
    out.push_back("layer " + std::to_string(l));
    for (const SublayerPolicy& sp : policy.layers[l]) {
      out.push_back(ObjectLine(sp.sublayer));
      for (const Filter& f : sp.filters) out.push_back(ObjectLine(f));
    }
  }
  return out;
}

base::Result<Policy> ParsePolicy(const std::vector<std::string>& lines) {
  Policy p;
  std::vector<SublayerPolicy>* layer = nullptr;
  for (const std::string& line : lines) {
    if (line.starts_with("layer ")) {
      size_t l = 0;
      // "layer " is six characters long, so "layer 2" leaves "2" to parse, which must be an index
      // into p.layers.
      if (!number(std::string_view(line).substr(6), l) || l >= p.layers.size()) {
        return base::Fail(bad("layer"));
      }
      layer = &p.layers[l];
    } else if (line.starts_with("sublayer ")) {
      auto s = ParseSublayerLine(line);
      if (!s || !layer) return base::Fail(bad("sublayer"));
      layer->push_back({*s, {}});
    } else {
      auto f = ParseFilterLine(line);
      // A filter belongs to the sublayer line before it, so one that comes before any sublayer of
      // its layer is refused.
      if (!f || !layer || layer->empty()) return base::Fail(bad("filter"));
      layer->back().filters.push_back(std::move(*f));
    }
  }
  return p;
}

}  // namespace quilo::wfp::wire

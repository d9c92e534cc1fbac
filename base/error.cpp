/*
 * Builds error values as nodes held by shared pointer, so copies share a node and identity is
 * pointer equality. Wrap, Derive and Join create nodes that point down to their causes; nodes are
 * const once inside an Error, so the structure can be shared freely. Text prints it from the top,
 * and Is searches it downwards.
 */
#include "base/error.h"

namespace quilo::base {

// The kind decides which fields count: a leaf uses text or detail, a wrap uses text and cause, a
// join uses causes. A wrap made by Derive may hold a detail too.
struct Error::Node {
  enum class Kind { kLeaf, kWrap, kJoin } kind = Kind::kLeaf;
  std::string text;  // the leaf's text, or the wrap's format
  bool own_text = false;  // a wrap that prints text as it is, not its cause
  std::shared_ptr<const ErrorDetail> detail;
  Error cause;
  std::vector<Error> causes;
};

Error Error::New(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  return Error(std::move(n));
}

Error Error::FromDetail(std::shared_ptr<const ErrorDetail> detail) {
  auto n = std::make_shared<Node>();
  n->detail = std::move(detail);
  return Error(std::move(n));
}

std::string Error::Text() const {
  if (!node_) return {};
  switch (node_->kind) {
    case Node::Kind::kLeaf:
      return node_->detail ? node_->detail->Text() : node_->text;
    case Node::Kind::kWrap: {
      if (node_->own_text) return node_->text;
      const std::string inner = node_->cause.Text();
      // Only the first "%w" is replaced, and the inserted text is not scanned again. "b %w c"
      // around "a: x" gives "b a: x c".
      const auto at = node_->text.find("%w");
      if (at == std::string::npos) return node_->text + ": " + inner;
      std::string out = node_->text.substr(0, at);
      out += inner;
      out += node_->text.substr(at + 2);
      return out;
    }
    case Node::Kind::kJoin: {
      std::string out;
      for (size_t i = 0; i < node_->causes.size(); ++i) {
        if (i) out += '\n';
        out += node_->causes[i].Text();
      }
      return out;
    }
  }
  return {};
}

Error Error::Cause() const {
  return node_ && node_->kind == Node::Kind::kWrap ? node_->cause : Error();
}

std::vector<Error> Error::Causes() const {
  return node_ && node_->kind == Node::Kind::kJoin ? node_->causes : std::vector<Error>{};
}

const ErrorDetail* Error::Detail() const { return node_ ? node_->detail.get() : nullptr; }

Error Wrap(const Error& cause, std::string_view format) {
  // Success stays success, so a result can be wrapped without testing it first.
  if (!cause) return Error();
  auto n = std::make_shared<Error::Node>();
  n->kind = Error::Node::Kind::kWrap;
  n->text = std::string(format);
  n->cause = cause;
  return Error(std::move(n));
}

Error Derive(const Error& cause, std::string text) {
  // Unlike Wrap, an empty cause still produces an error here.
  if (!cause) return Error::New(std::move(text));
  auto n = std::make_shared<Error::Node>();
  n->kind = Error::Node::Kind::kWrap;
  n->text = std::move(text);
  n->own_text = true;
  n->cause = cause;
  return Error(std::move(n));
}

Error Derive(const Error& cause, std::shared_ptr<const ErrorDetail> detail) {
  if (!cause) return Error::FromDetail(std::move(detail));
  auto n = std::make_shared<Error::Node>();
  n->kind = Error::Node::Kind::kWrap;
  // Must come before detail is moved into the node below.
  n->text = detail->Text();
  n->own_text = true;
  n->detail = std::move(detail);
  n->cause = cause;
  return Error(std::move(n));
}

Error Join(std::vector<Error> errors) {
  std::vector<Error> kept;
  for (auto& e : errors) {
    if (e) kept.push_back(std::move(e));
  }
  if (kept.empty()) return Error();
  // The lone survivor keeps its identity, so it still equals its sentinel.
  if (kept.size() == 1) return kept.front();
  auto n = std::make_shared<Error::Node>();
  n->kind = Error::Node::Kind::kJoin;
  n->causes = std::move(kept);
  return Error(std::move(n));
}

bool Is(const Error& err, const Error& target) {
  // An empty target matches success alone.
  if (!target) return !err;
  // Iterative walk: wrap chains can be long and joins branch.
  std::vector<Error> stack{err};
  while (!stack.empty()) {
    Error e = std::move(stack.back());
    stack.pop_back();
    if (!e) continue;
    if (e == target) return true;
    // Cause is empty for a join and Causes for a wrap, so both can be followed without looking at
    // the kind. Visiting order does not affect a yes or no answer.
    if (Error c = e.Cause()) stack.push_back(std::move(c));
    for (auto& c : e.Causes()) stack.push_back(std::move(c));
  }
  return false;
}

}  // namespace quilo::base

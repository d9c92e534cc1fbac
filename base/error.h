// Error values: cheap, comparable by identity, wrappable.
//
// An empty Error means success. A sentinel is a named constant made once with Error::New and
// compared by identity: two sentinels with the same text are different values. Wrap adds context
// (a code, a phase, a step) and keeps the cause so that Is still finds it; Join keeps several
// causes at once. Errors that carry data (an HTTP status, say) derive from ErrorDetail and are
// found again with As<T>.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quilo::base {

// Data carried by an error. Text() is what the error prints.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  virtual std::string Text() const = 0;
};

class Error {
 public:
  Error() = default;

  // A new distinct value with a fixed text. Use for sentinels: `inline const Error ErrX =
  // Error::New("x failed");`.
  static Error New(std::string text);
  // A new distinct value that carries data.
  static Error FromDetail(std::shared_ptr<const ErrorDetail> detail);

  // Success is the empty error.
  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }

  // The whole text: for a wrap the format with its cause filled in, for a join the causes' texts
  // joined by a line feed.
  std::string Text() const;

  // The wrapped cause, for a wrap; empty otherwise.
  Error Cause() const;
  // The joined causes, for a join; empty otherwise.
  std::vector<Error> Causes() const;
  // The detail of this very value (not of its causes), if any.
  const ErrorDetail* Detail() const;

  // Identity: the same value, not the same text.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;

  friend Error Wrap(const Error& cause, std::string_view format);
  friend Error Derive(const Error& cause, std::string text);
  friend Error Derive(const Error& cause, std::shared_ptr<const ErrorDetail> detail);
  friend Error Join(std::vector<Error> errors);
};

// Wraps cause in a new value whose text is format with "%w" replaced by the cause's text (or, when
// format has no "%w", "format: cause"). A wrap of the empty error is the empty error.
Error Wrap(const Error& cause, std::string_view format);

// A new distinct value with a fixed text of its own that still matches cause (Is finds cause
// below it): for sentinels that are a kind of another, such as a refusal that is also an invalid
// response. Deriving from the empty error gives a plain new value.
Error Derive(const Error& cause, std::string text);

// Like Derive, for a value that also carries data: it prints the detail's text, As finds the
// detail and Is still finds cause below it.
Error Derive(const Error& cause, std::shared_ptr<const ErrorDetail> detail);

// Joins the non-empty errors: none gives the empty error, one gives that error itself, more give a
// join whose text is their texts separated by "\n".
Error Join(std::vector<Error> errors);

// True when err is target, or target is found anywhere below err through wraps and joins.
bool Is(const Error& err, const Error& target);

// The first detail of type T found in err's chain (depth first), or nullptr.
template <typename T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (auto* d = dynamic_cast<const T*>(err.Detail())) return d;
  if (Error c = err.Cause()) return As<T>(c);
  for (const Error& e : err.Causes()) {
    if (auto* d = As<T>(e)) return d;
  }
  return nullptr;
}

template <typename T>
using Result = std::expected<T, Error>;

// `return base::Fail(ErrX);` in a function returning Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace quilo::base

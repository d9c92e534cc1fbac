// Secrets: values that never print and are wiped when they go away.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace quilo::base {

// Overwrites the bytes so the optimiser cannot drop it (OPENSSL_cleanse).
void Wipe(void* data, size_t size);
void Wipe(std::string& bytes);  // wipes the whole capacity, then clears
// Appends more to bytes. When the buffer must grow, the contents move to a new buffer (at least
// twice the size) and the old one is wiped before it is freed, so a string that collects a secret
// piece by piece leaves no copies behind.
void AppendWiping(std::string& bytes, std::string_view more);

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}
  Secret(const Secret& other) : value_(other.value_) {}
  Secret(Secret&& other) noexcept;
  Secret& operator=(const Secret& other);
  Secret& operator=(Secret&& other) noexcept;
  ~Secret();

  // The plain value, for the one place that must send or store it.
  const std::string& Reveal() const { return value_; }
  bool empty() const { return value_.empty(); }
  size_t size() const { return value_.size(); }
  void Clear();

  // Constant-time comparison.
  bool Equals(const Secret& other) const;

  static constexpr std::string_view kRedacted = "[redacted]";
  std::string String() const { return std::string(kRedacted); }
  friend std::ostream& operator<<(std::ostream& os, const Secret&) { return os << kRedacted; }

 private:
  std::string value_;
};

}  // namespace quilo::base

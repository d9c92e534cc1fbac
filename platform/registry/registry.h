// The registry: hives of keys holding typed values.
//
// A hive is one file (JSON, written atomically under a lock file beside it), so readers in any
// process see the hive before or after a change, never half of it. The machine hive is root's
// (folder 0700, file 0600); a user hive belongs to its user. Key paths are names joined by "\"
// ("Software\Microsoft\Windows\CurrentVersion\Uninstall\x"); key and value names are matched
// without regard to letter case (simple case folding) and keep the spelling they were created
// with. Every call reads the hive afresh; a Hive value holds only its file's path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace quilo::registry {

// Value types, numbered as the system numbers them.
enum class Type : uint32_t {
  kString = 1,        // REG_SZ
  kExpandString = 2,  // REG_EXPAND_SZ
  kBinary = 3,        // REG_BINARY
  kDword = 4,         // REG_DWORD
  kMultiString = 7,   // REG_MULTI_SZ
  kQword = 11,        // REG_QWORD
};

struct Value {
  Type type = Type::kString;
  std::string text;                // kString, kExpandString
  std::vector<std::string> texts;  // kMultiString
  std::string bytes;               // kBinary
  uint64_t number = 0;             // kDword (at most 32 bits), kQword

  static Value String(std::string s) { return {.type = Type::kString, .text = std::move(s)}; }
  static Value Dword(uint32_t n) { return {.type = Type::kDword, .number = n}; }

  friend bool operator==(const Value&, const Value&) = default;
};

// The key or value does not exist (the system's "file not found").
inline const base::Error ErrNotFound = base::Error::New("registry key or value not found");
// A key path or name that cannot be stored, a value that does not fit its type, or a key
// with subkeys given to DeleteKey.
inline const base::Error ErrInvalid = base::Error::New("invalid registry request");
// The hive file is not a hive this code wrote.
inline const base::Error ErrCorruptHive = base::Error::New("registry hive is malformed");

class Hive {
 public:
  // The hive in the file at path (absolute and clean; it need not exist yet: a missing hive is
  // empty). Files are created with mode 0600 and owned by owner_uid when it is given (a user's
  // hive written by root).
  static base::Result<Hive> At(std::string_view path, std::optional<uint32_t> owner_uid = {});
  // The machine hive: machine.json in the build-time folder QUILO_REGISTRY_FOLDER.
  static base::Result<Hive> Machine();

  const std::string& path() const { return path_; }

  bool KeyExists(std::string_view key) const;
  // ErrNotFound when the key or the value is missing.
  base::Result<Value> Get(std::string_view key, std::string_view name) const;
  // The names of a key's values and subkeys, in the order they were made.
  base::Result<std::vector<std::string>> ValueNames(std::string_view key) const;
  base::Result<std::vector<std::string>> SubKeys(std::string_view key) const;

  // Creates the key and any missing parents.
  base::Error CreateKey(std::string_view key) const;
  // Sets a value of an existing key (ErrNotFound when the key is missing); the empty name is the
  // key's default value.
  base::Error Set(std::string_view key, std::string_view name, const Value& value) const;
  base::Error DeleteValue(std::string_view key, std::string_view name) const;
  // Deletes a key that has no subkeys (ErrInvalid otherwise; the root cannot be deleted).
  base::Error DeleteKey(std::string_view key) const;

 private:
  Hive(std::string path, std::optional<uint32_t> owner) : path_(std::move(path)), owner_(owner) {}
  std::string path_;
  std::optional<uint32_t> owner_;
};

namespace internal {
// The lock file of a hive (registry_<system>.cpp): opened (made 0600 when missing, never through
// a link) and held exclusively, waiting for other holders; the lock ends with the descriptor.
base::Result<base::UniqueFd> LockHive(const std::string& lock_path);
// Hands a hive file and its lock file to owner when this process runs as root (a user hive
// written by root); does nothing otherwise.
base::Error GiveHive(const std::string& path, const base::UniqueFd& lock, uint32_t owner);
}  // namespace internal

}  // namespace quilo::registry

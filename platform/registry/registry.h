// The registry: hives of keys holding typed values.
//
// A hive is one file (JSON, written atomically under a lock file beside it), so readers in any
// process see the hive before or after a change, never half of it. The machine hive is root's
// (folder 0700, file 0600). A user hive belongs to its user: "<home>/.config/quilo-registry/
// user.json", the folder the user's and 0700, the file the user's and 0600, found below the home
// folder of the user's passwd entry by every program (the app, the launcher and, as root, the
// maintenance program); a root writer gives what it creates there to the user. No hive is ever
// reached through a symbolic link: a link anywhere on the way, from "/" to the file, refuses the
// call (base::ErrUnsafePath), and so does a user hive's folder or file with another owner or
// with permissions for others (base::ErrUnsafeFolder, base::ErrUnsafeFile). Key paths are names
// joined by "\" ("Software\Microsoft\Windows\CurrentVersion\Uninstall\x"); key and value names
// are matched without regard to letter case (simple case folding) and keep the spelling they
// were created with. Every call reads the hive afresh; a Hive value holds only its paths.
//
// The Run key of a user hive (autostart.h) has a meaning: each of its REG_SZ values has an XDG
// autostart entry in "<home>/.config/autostart", written and removed by the same call that
// writes the hive, under the hive's lock. Each change brings the entries in line with the hive
// as it will be, then writes the hive; a failure of either puts the entries back as they were.
// So a reader (the session at sign-in) may meet, for the moment between the two steps, or after
// a crash between them until the next change of that hive, an entry whose value is not in the
// hive or a value without its entry (or with its former entry); never a half-written file.
// Every change of a user hive heals such a leftover. A REG_SZ Run value whose command line
// cannot be an entry's Exec is refused (ErrInvalid).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "platform/registry/autostart.h"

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
  // The hive of user uid, below the home folder of its passwd entry (paths::HomeFolder; its
  // error when there is none). Nothing is touched until the first call.
  static base::Result<Hive> User(uint32_t uid);
  // The hive of user uid below home (absolute and clean), for a caller that has the home
  // folder already; User finds it and comes here.
  static base::Result<Hive> UserIn(std::string_view home, uint32_t uid);

  const std::string& path() const { return path_; }
  // A user hive's folder of autostart entries; empty for other hives.
  std::string AutostartFolder() const;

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
  // Reads a value and replaces it in one step under the hive's lock, so no other writer comes
  // between: decide gets the value (nullopt when missing) and returns the new one, nullopt to
  // delete it (or to leave it missing), or an error, which is returned with nothing changed.
  // ErrNotFound when the key is missing; the new value is checked as Set checks it.
  using Decide = std::function<base::Result<std::optional<Value>>(const std::optional<Value>&)>;
  base::Error Change(std::string_view key, std::string_view name, const Decide& decide) const;
  // Deletes a key that has no subkeys (ErrInvalid otherwise; the root cannot be deleted).
  base::Error DeleteKey(std::string_view key) const;

 private:
  Hive(std::string path, std::optional<uint32_t> owner, std::string home = {})
      : path_(std::move(path)), owner_(owner), home_(std::move(home)) {}
  // ErrInvalid for a REG_SZ value of a user hive's Run key that could not have its entry.
  base::Error checkRunValue(std::string_view key, std::string_view name, const Value& v) const;
  friend class HiveFiles;  // reads and writes the files (registry.cpp)

  std::string path_;
  std::optional<uint32_t> owner_;
  std::string home_;  // a user hive's home folder; empty for other hives
};

namespace internal {
// The system's side of the hive files (registry_<system>.cpp). Every descriptor is opened
// without following a link.

// The folder rel (one or more elements) below base, made where missing with mode; folders made
// here are given to owner when this process runs as root (a user's folder made by root).
base::Result<base::UniqueFd> MakeFoldersBeneath(const base::UniqueFd& base, std::string_view rel,
                                                uint32_t mode, std::optional<uint32_t> owner);
// The lock file name in folder: opened (made 0600 when missing, given to owner as above) and
// held exclusively, waiting for other holders; the lock ends with the descriptor.
base::Result<base::UniqueFd> LockHive(const base::UniqueFd& folder, const std::string& name,
                                      std::optional<uint32_t> owner);
// Hands the file name in folder to owner when this process runs as root; does nothing
// otherwise. Only a regular file with one link is handed over (ErrUnsafePath otherwise), so a
// name swapped for a link to another file gives nothing away.
base::Error GiveFile(const base::UniqueFd& folder, const std::string& name, uint32_t owner);
// The names in folder (without "." and "..").
base::Result<std::vector<std::string>> FolderNames(const base::UniqueFd& folder);
// Removes the file name from folder; a missing one counts as removed.
base::Error RemoveFile(const base::UniqueFd& folder, const std::string& name);
}  // namespace internal

}  // namespace quilo::registry

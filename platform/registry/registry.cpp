/*
 * Keeps a tree of keys and typed values as one JSON file per hive and, for a user's hive, keeps
 * the autostart folder in step with its Run key. Hive's methods hold no loaded state: a read
 * parses the file afresh through HiveFiles::Load, and a write passes a lambda to
 * HiveFiles::Modify, which locks, loads, changes a copy, syncs the entries and then writes. The
 * Stored structs are the form on disk and Value is the callers' form, with toStored and fromStored
 * between them. Key and value names match by case folding throughout, and whatever is loaded has
 * passed checkStored, so the lookups can rely on unique names.
 */
#include "platform/registry/registry.h"

#include <map>
#include <utility>

#include "base/encoding.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/json/json.h"
#include "base/unicode.h"
#include "platform/paths/user.h"

#ifndef QUILO_REGISTRY_FOLDER
// A build can set another folder by defining the macro; only Hive::Machine uses it.
#define QUILO_REGISTRY_FOLDER "/var/lib/quilo-registry"
#endif

namespace quilo::registry {

namespace {

constexpr size_t kMaxHive = 16 << 20;
// Counts the parts of a key path below the root. splitKey and checkStored both apply it, so a key
// that can be created can also be loaded again.
constexpr size_t kMaxDepth = 64;
// Name limits count UTF-8 bytes, not characters: 255 bytes hold 85 characters of three bytes each.
constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxValueName = 16383;
// Caps only the read that compares an existing entry file with the wanted text; it does not limit
// what is written.
constexpr size_t kMaxEntry = 64 << 10;

// A user hive's places below its home folder.
constexpr std::string_view kUserHiveFolder = ".config/quilo-registry";
constexpr std::string_view kUserHiveFile = "user.json";
constexpr std::string_view kAutostartFolder = ".config/autostart";

// One value on disk. Which of text, texts, data and number counts depends on type; toStored leaves
// the others empty.
struct StoredValue {
  std::string name;
  uint32_t type = 0;
  std::string text;
  std::vector<std::string> texts;
  std::string data;  // base64 of the bytes of a binary value
  uint64_t number = 0;
};

// The vectors own the whole subtree, so a pointer to a child is good only until its parent's keys
// vector grows or shrinks.
struct StoredKey {
  std::string name;
  std::vector<StoredValue> values;
  std::vector<StoredKey> keys;
};

struct StoredHive {
  int64_t version = 1;
  StoredKey root;
};

// The tag parameter picks the overload for a struct. Fields marked kOmitEmpty stay out of the file
// when the value's type does not use them.
const json::Table<StoredValue>& JsonFields(json::Tag<StoredValue>) {
  static const json::Table<StoredValue> table{
      json::Field("name", &StoredValue::name),
      json::Field("type", &StoredValue::type),
      json::Field("text", &StoredValue::text, json::kOmitEmpty),
      json::Field("texts", &StoredValue::texts, json::kOmitEmpty),
      json::Field("data", &StoredValue::data, json::kOmitEmpty),
      json::Field("number", &StoredValue::number, json::kOmitEmpty),
  };
  return table;
}

const json::Table<StoredKey>& JsonFields(json::Tag<StoredKey>);

const json::Table<StoredKey>& JsonFields(json::Tag<StoredKey>) {
  // The keys field makes this table refer to itself. Building it must not call this function
  // again, because re-entering the initialization of a local static is undefined.
  static const json::Table<StoredKey> table{
      json::Field("name", &StoredKey::name),
      json::Field("values", &StoredKey::values, json::kOmitEmpty),
      json::Field("keys", &StoredKey::keys, json::kOmitEmpty),
  };
  return table;
}

const json::Table<StoredHive>& JsonFields(json::Tag<StoredHive>) {
  static const json::Table<StoredHive> table{
      json::Field("version", &StoredHive::version),
      json::Field("root", &StoredHive::root),
  };
  return table;
}

bool knownType(uint32_t t) {
  // The number comes straight from a file, so it may match no enumerator; it then falls past the
  // switch and is refused.
  switch (static_cast<Type>(t)) {
    case Type::kString:
    case Type::kExpandString:
    case Type::kBinary:
    case Type::kDword:
    case Type::kMultiString:
    case Type::kQword:
      return true;
  }
  return false;
}

// allow_empty is set for value names, where the empty name is a legal one, and clear for key
// names, where it would make paths ambiguous.
bool validName(std::string_view name, size_t max, bool allow_empty) {
  if (name.size() > max || (!allow_empty && name.empty())) return false;
  if (!base::ValidUTF8(name)) return false;
  for (unsigned char c : name) {
    if (c < 0x20) return false;
  }
  return true;
}

base::Result<std::vector<std::string>> splitKey(std::string_view key) {
  std::vector<std::string> parts;
  // The empty path is the root and gives no parts, which find then resolves to the root itself.
  if (key.empty()) return parts;
  size_t start = 0;
  while (true) {
    const size_t end = key.find('\\', start);
    const std::string_view part =
        key.substr(start, end == std::string_view::npos ? end : end - start);
    if (!validName(part, kMaxKeyName, false)) return base::Fail(ErrInvalid);
    parts.emplace_back(part);
    if (parts.size() > kMaxDepth) return base::Fail(ErrInvalid);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

base::Error checkValue(const Value& v) {
  switch (v.type) {
    case Type::kString:
    case Type::kExpandString:
      return base::ValidUTF8(v.text) ? base::Error{} : ErrInvalid;
    case Type::kMultiString:
      for (const std::string& s : v.texts) {
        if (!base::ValidUTF8(s)) return ErrInvalid;
      }
      return {};
    case Type::kDword:
      // number is wider than a DWORD, so 0xFFFFFFFF is the largest that passes and 0x100000000 is
      // refused rather than cut.
      return v.number <= 0xFFFFFFFFu ? base::Error{} : ErrInvalid;
    case Type::kBinary:
    case Type::kQword:
      return {};
  }
  return ErrInvalid;
}

StoredValue toStored(std::string name, const Value& v) {
  // Copies only the field that belongs to the type, so anything left in the other fields of v does
  // not reach the file. v must have passed checkValue.
  StoredValue s{.name = std::move(name), .type = static_cast<uint32_t>(v.type)};
  switch (v.type) {
    case Type::kString:
    case Type::kExpandString:
      s.text = v.text;
      break;
    case Type::kMultiString:
      s.texts = v.texts;
      break;
    case Type::kBinary:
      s.data = base::Base64Encode(v.bytes);
      break;
    case Type::kDword:
    case Type::kQword:
      s.number = v.number;
      break;
  }
  return s;
}

base::Result<Value> fromStored(const StoredValue& s) {
  Value v{.type = static_cast<Type>(s.type)};
  v.text = s.text;
  v.texts = s.texts;
  v.number = s.number;
  // Only binary data can fail to convert: "AQI=" becomes the bytes 01 02, while text that is not
  // base64 marks the hive as corrupt.
  if (v.type == Type::kBinary) {
    base::Result<std::string> bytes = base::Base64Decode(s.data);
    if (!bytes) return base::Fail(ErrCorruptHive);
    v.bytes = std::move(*bytes);
  }
  return v;
}

// Names are unique per key under case folding, every value is well formed, nesting is bounded.
base::Error checkStored(const StoredKey& key, size_t depth) {
  // The root has depth 0, so a key at depth 64 still passes, just as splitKey accepts 64 parts.
  if (depth > kMaxDepth) return ErrCorruptHive;
  for (size_t i = 0; i < key.values.size(); ++i) {
    const StoredValue& v = key.values[i];
    if (!validName(v.name, kMaxValueName, true) || !knownType(v.type)) return ErrCorruptHive;
    base::Result<Value> value = fromStored(v);
    // An Error tests true when it holds one, so this refuses both a failed conversion and a
    // malformed value.
    if (!value || checkValue(*value)) return ErrCorruptHive;
    for (size_t j = 0; j < i; ++j) {
      // With both "Path" and "PATH" stored, findValue would reach only the first, so such a file
      // is refused as a whole.
      if (base::EqualFold(key.values[j].name, v.name)) return ErrCorruptHive;
    }
  }
  for (size_t i = 0; i < key.keys.size(); ++i) {
    if (!validName(key.keys[i].name, kMaxKeyName, false)) return ErrCorruptHive;
    for (size_t j = 0; j < i; ++j) {
      if (base::EqualFold(key.keys[j].name, key.keys[i].name)) return ErrCorruptHive;
    }
    if (base::Error err = checkStored(key.keys[i], depth + 1)) return err;
  }
  return {};
}

base::Result<StoredHive> parse(std::string_view bytes) {
  // Each key level nests an object in an array, about two JSON levels, so 64 keys need some 130 of
  // the 264 allowed. The depth rule that decides is therefore the one in checkStored.
  base::Result<StoredHive> hive = json::DecodeStrict<StoredHive>(
      bytes, kMaxHive, {.error = ErrCorruptHive, .max_depth = 4 * kMaxDepth + 8});
  if (!hive) return hive;
  // The root is never addressed by a name, so a name on it is treated as damage, like an unknown
  // version.
  if (hive->version != 1 || !hive->root.name.empty()) return base::Fail(ErrCorruptHive);
  if (base::Error err = checkStored(hive->root, 0)) return base::Fail(err);
  return hive;
}

StoredKey* child(StoredKey& key, std::string_view name) {
  for (StoredKey& k : key.keys) {
    if (base::EqualFold(k.name, name)) return &k;
  }
  return nullptr;
}

// The pointer leads into the tree under root and is null as soon as one part is missing. With no
// parts it is root itself.
StoredKey* find(StoredKey& root, const std::vector<std::string>& parts) {
  StoredKey* k = &root;
  for (const std::string& p : parts) {
    k = child(*k, p);
    if (!k) return nullptr;
  }
  return k;
}

// The result points into hive, which the caller must keep alive while using it. A malformed path
// gives ErrInvalid, a well-formed one that leads nowhere ErrNotFound.
base::Result<const StoredKey*> lookup(StoredHive& hive, std::string_view key) {
  base::Result<std::vector<std::string>> parts = splitKey(key);
  if (!parts) return base::Fail(parts.error());
  const StoredKey* k = find(hive.root, *parts);
  if (!k) return base::Fail(ErrNotFound);
  return k;
}

StoredValue* findValue(StoredKey& key, std::string_view name) {
  for (StoredValue& v : key.values) {
    if (base::EqualFold(v.name, name)) return &v;
  }
  return nullptr;
}

// The autostart entries a hive calls for, by file name: one for each REG_SZ value of the Run
// key that can have one.
std::map<std::string, std::string> wantedEntries(const StoredHive& hive) {
  std::map<std::string, std::string> want;
  base::Result<std::vector<std::string>> parts = splitKey(kRunKey);
  const StoredKey* run = parts ? &hive.root : nullptr;
  for (size_t i = 0; run && i < parts->size(); ++i) {
    const StoredKey* next = nullptr;
    for (const StoredKey& k : run->keys) {
      if (base::EqualFold(k.name, (*parts)[i])) next = &k;
    }
    // A missing part sets run to null, which ends the loop; the hive then calls for no entries at
    // all.
    run = next;
  }
  if (!run) return want;
  for (const StoredValue& v : run->values) {
    if (static_cast<Type>(v.type) != Type::kString) continue;
    base::Result<std::string> entry = AutostartEntry(v.name, v.text);
    // A stored command line that cannot be split, such as an empty one, is passed over, so one bad
    // value does not block the entries of the others.
    if (entry) want[AutostartFileName(v.name)] = std::move(*entry);
  }
  return want;
}

base::Error withPath(const base::Error& err, std::string_view path) {
  return base::Wrap(err, "%w: " + std::string(path));
}

}  // namespace

// Where a hive's files are and how they are read and written.
class HiveFiles {
 public:
  // Keeps only a reference, so the object must not outlive the Hive; the methods below use it as a
  // temporary.
  explicit HiveFiles(const Hive& hive) : h_(hive) {}

  // The hive as stored now, read without the lock (a missing hive is empty).
  base::Result<StoredHive> Load() const {
    base::Result<std::optional<base::UniqueFd>> folder = openFolder(false);
    if (!folder) return base::Fail(folder.error());
    if (!*folder) return StoredHive{};
    return loadAt(**folder);
  }

  // Runs change on the hive under the hive's lock file and writes the result back when change
  // reports that it changed something; a user hive's autostart entries first follow the result.
  template <typename F>
  base::Error Modify(F&& change) const {
    base::Result<std::optional<base::UniqueFd>> folder = openFolder(true);
    if (!folder) return folder.error();
    // openFolder returns nullopt only when create is false, so the optional surely holds a folder
    // here.
    const base::UniqueFd& dir = **folder;
    // The lock file sits beside the hive, for example user.json.lock. The local descriptor holds
    // it until Modify returns, by whichever path.
    base::Result<base::UniqueFd> lock = internal::LockHive(dir, name() + ".lock", h_.owner_);
    if (!lock) return lock.error();
    // Loaded only once the lock is held; a copy read earlier could miss another writer's change
    // and overwrite it.
    base::Result<StoredHive> old = loadAt(dir);
    if (!old) return old.error();
    std::optional<base::UniqueFd> autostart;
    if (user()) {
      // Opened before change runs, so an unusable autostart folder stops the operation while
      // nothing has been altered.
      base::Result<base::UniqueFd> entries = openAutostart();
      if (!entries) return entries.error();
      autostart = std::move(*entries);
    }
    // change works on a copy; old stays as it was so that the entries can be put back if a later
    // step fails.
    StoredHive next = *old;
    bool changed = false;
    if (base::Error err = change(next, changed)) return err;
    if (autostart) {
      // The entries go first, while the hive file is still untouched. If this fails part way, they
      // are synced back to the old hive, and the first error is the one reported.
      if (base::Error err = syncEntries(*autostart, next)) {
        (void)syncEntries(*autostart, *old);
        return err;
      }
    }
    // Comes after the sync on purpose: setting a value to what it already holds leaves the hive
    // file alone but still restores an entry file that was deleted.
    if (!changed) return {};
    base::Result<std::string> text = json::Encode(next);
    // The mode has to stay free of group and other bits, or loadAt would refuse a user hive on the
    // next read.
    base::Error err = text ? base::AtomicWriteAt(dir, name(), *text, 0600) : text.error();
    if (err) {
      // The hive on disk is still the old one, so the entries must follow it again. This is a best
      // effort; the write error is what the caller gets.
      if (autostart) (void)syncEntries(*autostart, *old);
      return withPath(err, h_.path_);
    }
    // Hands the new file to the hive's owner, whom loadAt checks for in a user hive; without this,
    // a file written under another account would be refused.
    if (h_.owner_) return internal::GiveFile(dir, name(), *h_.owner_);
    return {};
  }

 private:
  // The home folder marks a user hive, not the owner: a hive from At may have an owner and still
  // gets no entries.
  bool user() const { return !h_.home_.empty(); }
  std::string name() const { return std::string(base::BaseName(h_.path_)); }

  // The hive's folder, made when create is set; nullopt when it does not exist (yet). A user
  // hive's folder must be its user's and closed to others.
  base::Result<std::optional<base::UniqueFd>> openFolder(bool create) const {
    using Found = std::optional<base::UniqueFd>;
    const std::string_view parent = base::ParentPath(h_.path_);
    if (!user()) {
      base::Result<base::UniqueFd> dir =
          create ? base::MakeFolders(parent, 0700) : base::OpenFolder(parent);
      // Only a missing folder on a read counts as an empty hive. Other errors are passed on, so an
      // unreadable hive is not mistaken for an empty one.
      if (!dir && !create && base::IsNotExist(dir.error())) return Found();
      if (!dir) return base::Fail(dir.error());
      return Found(std::move(*dir));
    }
    base::Result<base::UniqueFd> home = base::OpenFolder(h_.home_);
    if (!home && !create && base::IsNotExist(home.error())) return Found();
    // The home folder itself is never made, so a write for a user whose home is missing fails
    // here.
    if (!home) return base::Fail(home.error());
    base::Result<base::UniqueFd> dir =
        create ? internal::MakeFoldersBeneath(*home, kUserHiveFolder, 0700, h_.owner_)
               : base::OpenFolderBeneath(*home, kUserHiveFolder);
    if (!dir && !create && base::IsNotExist(dir.error())) return Found();
    if (!dir) return base::Fail(withPath(dir.error(), parent));
    // The mask names the permission bits that must be clear: 0700 passes, 0755 does not.
    if (base::Error err = base::CheckOwnerAndMode(*dir, 077, h_.owner_)) {
      return base::Fail(withPath(err, parent));
    }
    return Found(std::move(*dir));
  }

  base::Result<StoredHive> loadAt(const base::UniqueFd& dir) const {
    base::Result<base::UniqueFd> file = base::OpenFileBeneath(dir, name());
    if (!file && base::IsNotExist(file.error())) return StoredHive{};
    if (!file) return base::Fail(withPath(file.error(), h_.path_));
    if (user()) {
      // Checks the open descriptor that is read below, so the file checked and the file read are
      // the same one.
      if (base::Error err = base::CheckOwnerAndMode(*file, 077, h_.owner_)) {
        return base::Fail(withPath(err, h_.path_));
      }
    }
    base::Result<std::string> bytes = base::ReadFdCapped(file->get(), kMaxHive);
    if (!bytes) return base::Fail(withPath(bytes.error(), h_.path_));
    return parse(*bytes);
  }

  // The user's autostart folder, made where missing; its user's and writable by no one else.
  base::Result<base::UniqueFd> openAutostart() const {
    base::Result<base::UniqueFd> home = base::OpenFolder(h_.home_);
    if (!home) return base::Fail(home.error());
    const std::string shown = h_.AutostartFolder();
    base::Result<base::UniqueFd> dir =
        internal::MakeFoldersBeneath(*home, kAutostartFolder, 0700, h_.owner_);
    if (!dir) return base::Fail(withPath(dir.error(), shown));
    // Looser than for the hive folder, since other programs share this one: 0755 passes, 0775
    // fails on the group's write bit.
    if (base::Error err = base::CheckOwnerAndMode(*dir, 022, h_.owner_)) {
      return base::Fail(withPath(err, shown));
    }
    return dir;
  }

  // Writes the entries the hive calls for where they differ and removes this code's entries
  // that it no longer calls for; other files of the folder stay as they are.
  base::Error syncEntries(const base::UniqueFd& dir, const StoredHive& hive) const {
    const std::map<std::string, std::string> want = wantedEntries(hive);
    for (const auto& [file, content] : want) {
      base::Result<base::UniqueFd> current = base::OpenFileBeneath(dir, file);
      if (current) {
        base::Result<std::string> bytes = base::ReadFdCapped(current->get(), kMaxEntry);
        // Equal content is left alone, which makes repeated syncs cheap. A file that cannot be
        // opened or read, or that differs, is written anew.
        if (bytes && *bytes == content) continue;
      }
      const std::string shown = h_.AutostartFolder() + "/" + file;
      if (base::Error err = base::AtomicWriteAt(dir, file, content, 0600)) {
        return withPath(err, shown);
      }
      if (h_.owner_) {
        if (base::Error err = internal::GiveFile(dir, file, *h_.owner_)) return err;
      }
    }
    // Listed after the writes, so new entries show up too; the check against want spares them.
    base::Result<std::vector<std::string>> names = internal::FolderNames(dir);
    if (!names) return names.error();
    for (const std::string& file : *names) {
      // A file needs both the prefix and the suffix to count as this code's own. Entries of
      // deleted Run values are no longer in want and are removed here.
      if (!file.starts_with(kAutostartPrefix) || !file.ends_with(kAutostartSuffix) ||
          want.contains(file)) {
        continue;
      }
      if (base::Error err = internal::RemoveFile(dir, file)) return err;
    }
    return {};
  }

  const Hive& h_;
};

base::Result<Hive> Hive::At(std::string_view path, std::optional<uint32_t> owner_uid) {
  if (base::Error err = base::CheckPathSyntax(path)) return base::Fail(err);
  // The root folder has no file name to use for the hive, so it is refused although its syntax is
  // valid.
  if (path == "/") return base::Fail(base::ErrUnsafePath);
  return Hive(std::string(path), owner_uid);
}

base::Result<Hive> Hive::Machine() {
  return At(std::string(QUILO_REGISTRY_FOLDER) + "/machine.json");
}

base::Result<Hive> Hive::User(uint32_t uid) {
  base::Result<std::string> home = paths::HomeFolder(uid);
  if (!home) return base::Fail(home.error());
  return UserIn(*home, uid);
}

base::Result<Hive> Hive::UserIn(std::string_view home, uint32_t uid) {
  if (base::Error err = base::CheckPathSyntax(home)) return base::Fail(err);
  // For the home /home/u this gives /home/u/.config/quilo-registry/user.json. The home is also
  // kept in the Hive, which turns on the owner checks and the autostart entries.
  const std::string path = base::JoinPath(base::JoinPath(home, kUserHiveFolder), kUserHiveFile);
  return Hive(path, uid, std::string(home));
}

std::string Hive::AutostartFolder() const {
  return home_.empty() ? std::string() : base::JoinPath(home_, kAutostartFolder);
}

bool Hive::KeyExists(std::string_view key) const {
  base::Result<StoredHive> hive = HiveFiles(*this).Load();
  // Every failure reads as false, a corrupt or unreadable hive and a malformed path included; Get
  // tells these apart.
  return hive && lookup(*hive, key).has_value();
}

base::Result<Value> Hive::Get(std::string_view key, std::string_view name) const {
  base::Result<StoredHive> hive = HiveFiles(*this).Load();
  if (!hive) return base::Fail(hive.error());
  base::Result<const StoredKey*> k = lookup(*hive, key);
  if (!k) return base::Fail(k.error());
  for (const StoredValue& v : (*k)->values) {
    // The same ErrNotFound stands for a missing key and a missing value, so callers cannot tell
    // which one was absent.
    if (base::EqualFold(v.name, name)) return fromStored(v);
  }
  return base::Fail(ErrNotFound);
}

base::Result<std::vector<std::string>> Hive::ValueNames(std::string_view key) const {
  base::Result<StoredHive> hive = HiveFiles(*this).Load();
  if (!hive) return base::Fail(hive.error());
  base::Result<const StoredKey*> k = lookup(*hive, key);
  if (!k) return base::Fail(k.error());
  std::vector<std::string> names;
  // Names come in stored order, with the spelling they were first set with.
  for (const StoredValue& v : (*k)->values) names.push_back(v.name);
  return names;
}

base::Result<std::vector<std::string>> Hive::SubKeys(std::string_view key) const {
  base::Result<StoredHive> hive = HiveFiles(*this).Load();
  if (!hive) return base::Fail(hive.error());
  base::Result<const StoredKey*> k = lookup(*hive, key);
  if (!k) return base::Fail(k.error());
  std::vector<std::string> names;
  // Direct children only, by name rather than by full path.
  for (const StoredKey& s : (*k)->keys) names.push_back(s.name);
  return names;
}

base::Error Hive::CreateKey(std::string_view key) const {
  base::Result<std::vector<std::string>> parts = splitKey(key);
  if (!parts) return parts.error();
  // Missing parents are made along the way, and a key that already exists is a success with
  // nothing changed. The empty path therefore does nothing.
  return HiveFiles(*this).Modify([&](StoredHive& hive, bool& changed) -> base::Error {
    StoredKey* k = &hive.root;
    for (const std::string& p : *parts) {
      StoredKey* next = child(*k, p);
      if (!next) {
        // Growing this vector may move the siblings but not k, which lives in its own parent's
        // vector, so only next has to be taken afresh.
        k->keys.push_back(StoredKey{.name = p});
        next = &k->keys.back();
        changed = true;
      }
      k = next;
    }
    return {};
  });
}

base::Error Hive::checkRunValue(std::string_view key, std::string_view name, const Value& v) const {
  // Only string values of a user's Run key need a command line that can be split. An expandable
  // string there is stored unchecked and gets no entry.
  if (home_.empty() || v.type != Type::kString || !IsRunKey(key)) return {};
  // Refuses at once what wantedEntries would later pass over in silence.
  return AutostartEntry(name, v.text) ? base::Error{} : ErrInvalid;
}

base::Error Hive::Set(std::string_view key, std::string_view name, const Value& value) const {
  // Both checks run again inside Change, but here they stop bad input before any folder, lock or
  // file is touched.
  if (base::Error err = checkValue(value)) return err;
  if (base::Error err = checkRunValue(key, name, value)) return err;
  return Change(key, name, [&](const std::optional<Value>&) -> base::Result<std::optional<Value>> {
    return std::optional<Value>(value);
  });
}

// Runs decide under the hive's lock, so no other writer that takes the lock can come between the
// value it sees and the one it returns. decide gets nullopt for an absent value and returns
// nullopt to delete. The key must exist already; it is not created here.
base::Error Hive::Change(std::string_view key, std::string_view name, const Decide& decide) const {
  base::Result<std::vector<std::string>> parts = splitKey(key);
  if (!parts) return parts.error();
  if (!validName(name, kMaxValueName, true)) return ErrInvalid;
  return HiveFiles(*this).Modify([&](StoredHive& hive, bool& changed) -> base::Error {
    StoredKey* k = find(hive.root, *parts);
    if (!k) return ErrNotFound;
    StoredValue* stored = findValue(*k, name);
    std::optional<Value> current;
    if (stored) {
      base::Result<Value> v = fromStored(*stored);
      if (!v) return v.error();
      current = std::move(*v);
    }
    base::Result<std::optional<Value>> next = decide(current);
    if (!next) return next.error();
    if (!next->has_value()) {
      // Deleting what is not there succeeds, unlike in DeleteValue, which reports ErrNotFound.
      if (!stored) return {};
      // Compares addresses to remove exactly the element found above. stored dangles or points to
      // another value afterwards, so it must not be used again.
      std::erase_if(k->values, [&](const StoredValue& v) { return &v == stored; });
      changed = true;
      return {};
    }
    const Value& value = **next;
    // The result of decide is known only now, so it gets the checks that Set makes up front.
    if (base::Error err = checkValue(value)) return err;
    if (base::Error err = checkRunValue(key, name, value)) return err;
    if (current == value) return {};
    changed = true;
    if (stored) {
      // Keeps the stored spelling of the name: setting "path" over "Path" changes the value and
      // leaves "Path".
      StoredValue replaced = toStored(stored->name, value);
      *stored = std::move(replaced);
      return {};
    }
    k->values.push_back(toStored(std::string(name), value));
    return {};
  });
}

base::Error Hive::DeleteValue(std::string_view key, std::string_view name) const {
  base::Result<std::vector<std::string>> parts = splitKey(key);
  if (!parts) return parts.error();
  return HiveFiles(*this).Modify([&](StoredHive& hive, bool& changed) -> base::Error {
    StoredKey* k = find(hive.root, *parts);
    if (!k) return ErrNotFound;
    const size_t removed = std::erase_if(
        k->values, [&](const StoredValue& v) { return base::EqualFold(v.name, name); });
    // name is not validated first; one that no stored value matches simply ends here.
    if (removed == 0) return ErrNotFound;
    changed = true;
    return {};
  });
}

base::Error Hive::DeleteKey(std::string_view key) const {
  base::Result<std::vector<std::string>> parts = splitKey(key);
  if (!parts) return parts.error();
  // The root has no parent to be removed from.
  if (parts->empty()) return ErrInvalid;
  // Copied before pop_back, which destroys the string it came from; the remaining parts then name
  // the parent.
  const std::string last = parts->back();
  parts->pop_back();
  return HiveFiles(*this).Modify([&](StoredHive& hive, bool& changed) -> base::Error {
    StoredKey* parent = find(hive.root, *parts);
    StoredKey* k = parent ? child(*parent, last) : nullptr;
    if (!k) return ErrNotFound;
    // A key with subkeys must be emptied from the bottom up. Values do not stop the deletion and
    // go with the key, and for a user's Run key their autostart entries go in the same Modify.
    if (!k->keys.empty()) return ErrInvalid;
    std::erase_if(parent->keys, [&](const StoredKey& s) { return &s == k; });
    changed = true;
    return {};
  });
}

}  // namespace quilo::registry

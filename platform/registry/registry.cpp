#include "platform/registry/registry.h"

#include <utility>

#include "base/encoding.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/json/json.h"
#include "base/unicode.h"

#ifndef QUILO_REGISTRY_FOLDER
#define QUILO_REGISTRY_FOLDER "/var/lib/quilo-registry"
#endif

namespace quilo::registry {

namespace {

constexpr size_t kMaxHive = 16 << 20;
constexpr size_t kMaxDepth = 64;
constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxValueName = 16383;

struct StoredValue {
  std::string name;
  uint32_t type = 0;
  std::string text;
  std::vector<std::string> texts;
  std::string data;  // base64 of the bytes of a binary value
  uint64_t number = 0;
};

struct StoredKey {
  std::string name;
  std::vector<StoredValue> values;
  std::vector<StoredKey> keys;
};

struct StoredHive {
  int64_t version = 1;
  StoredKey root;
};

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
      return v.number <= 0xFFFFFFFFu ? base::Error{} : ErrInvalid;
    case Type::kBinary:
    case Type::kQword:
      return {};
  }
  return ErrInvalid;
}

StoredValue toStored(std::string name, const Value& v) {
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
  if (v.type == Type::kBinary) {
    base::Result<std::string> bytes = base::Base64Decode(s.data);
    if (!bytes) return base::Fail(ErrCorruptHive);
    v.bytes = std::move(*bytes);
  }
  return v;
}

// Names are unique per key under case folding, every value is well formed, nesting is bounded.
base::Error checkStored(const StoredKey& key, size_t depth) {
  if (depth > kMaxDepth) return ErrCorruptHive;
  for (size_t i = 0; i < key.values.size(); ++i) {
    const StoredValue& v = key.values[i];
    if (!validName(v.name, kMaxValueName, true) || !knownType(v.type)) return ErrCorruptHive;
    base::Result<Value> value = fromStored(v);
    if (!value || checkValue(*value)) return ErrCorruptHive;
    for (size_t j = 0; j < i; ++j) {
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

base::Result<StoredHive> load(const std::string& path) {
  base::Result<std::string> bytes = base::ReadFileCapped(path, kMaxHive);
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return StoredHive{};
    return base::Fail(bytes.error());
  }
  base::Result<StoredHive> hive = json::DecodeStrict<StoredHive>(
      *bytes, kMaxHive, {.error = ErrCorruptHive, .max_depth = 4 * kMaxDepth + 8});
  if (!hive) return hive;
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

StoredKey* find(StoredKey& root, const std::vector<std::string>& parts) {
  StoredKey* k = &root;
  for (const std::string& p : parts) {
    k = child(*k, p);
    if (!k) return nullptr;
  }
  return k;
}

base::Result<const StoredKey*> lookup(StoredHive& hive, std::string_view key) {
  base::Result<std::vector<std::string>> parts = splitKey(key);
  if (!parts) return base::Fail(parts.error());
  const StoredKey* k = find(hive.root, *parts);
  if (!k) return base::Fail(ErrNotFound);
  return k;
}

}  // namespace

namespace {

// Runs change on the hive under the hive's lock file and writes the result back when change
// reports that it changed something.
template <typename F>
base::Error modify(const std::string& path, std::optional<uint32_t> owner, F&& change) {
  const std::string_view folder = base::ParentPath(path);
  if (auto f = base::MakeFolders(folder, 0700); !f) return f.error();
  const std::string lock_path = path + ".lock";
  base::Result<base::UniqueFd> lock = internal::LockHive(lock_path);
  if (!lock) return lock.error();
  base::Result<StoredHive> hive = load(path);
  if (!hive) return hive.error();
  bool changed = false;
  if (base::Error err = change(*hive, changed)) return err;
  if (!changed) return {};
  base::Result<std::string> text = json::Encode(*hive);
  if (!text) return text.error();
  if (base::Error err = base::AtomicWrite(path, *text, 0600)) return err;
  if (owner) return internal::GiveHive(path, *lock, *owner);
  return {};
}

}  // namespace

base::Result<Hive> Hive::At(std::string_view path, std::optional<uint32_t> owner_uid) {
  if (base::Error err = base::CheckPathSyntax(path)) return base::Fail(err);
  return Hive(std::string(path), owner_uid);
}

base::Result<Hive> Hive::Machine() {
  return At(std::string(QUILO_REGISTRY_FOLDER) + "/machine.json");
}

bool Hive::KeyExists(std::string_view key) const {
  base::Result<StoredHive> hive = load(path_);
  return hive && lookup(*hive, key).has_value();
}

base::Result<Value> Hive::Get(std::string_view key, std::string_view name) const {
  base::Result<StoredHive> hive = load(path_);
  if (!hive) return base::Fail(hive.error());
  base::Result<const StoredKey*> k = lookup(*hive, key);
  if (!k) return base::Fail(k.error());
  for (const StoredValue& v : (*k)->values) {
    if (base::EqualFold(v.name, name)) return fromStored(v);
  }
  return base::Fail(ErrNotFound);
}

base::Result<std::vector<std::string>> Hive::ValueNames(std::string_view key) const {
  base::Result<StoredHive> hive = load(path_);
  if (!hive) return base::Fail(hive.error());
  base::Result<const StoredKey*> k = lookup(*hive, key);
  if (!k) return base::Fail(k.error());
  std::vector<std::string> names;
  for (const StoredValue& v : (*k)->values) names.push_back(v.name);
  return names;
}

base::Result<std::vector<std::string>> Hive::SubKeys(std::string_view key) const {
  base::Result<StoredHive> hive = load(path_);
  if (!hive) return base::Fail(hive.error());
  base::Result<const StoredKey*> k = lookup(*hive, key);
  if (!k) return base::Fail(k.error());
  std::vector<std::string> names;
  for (const StoredKey& s : (*k)->keys) names.push_back(s.name);
  return names;
}

base::Error Hive::CreateKey(std::string_view key) const {
  base::Result<std::vector<std::string>> parts = splitKey(key);
  if (!parts) return parts.error();
  return modify(path_, owner_, [&](StoredHive& hive, bool& changed) -> base::Error {
    StoredKey* k = &hive.root;
    for (const std::string& p : *parts) {
      StoredKey* next = child(*k, p);
      if (!next) {
        k->keys.push_back(StoredKey{.name = p});
        next = &k->keys.back();
        changed = true;
      }
      k = next;
    }
    return {};
  });
}

base::Error Hive::Set(std::string_view key, std::string_view name, const Value& value) const {
  base::Result<std::vector<std::string>> parts = splitKey(key);
  if (!parts) return parts.error();
  if (!validName(name, kMaxValueName, true)) return ErrInvalid;
  if (base::Error err = checkValue(value)) return err;
  return modify(path_, owner_, [&](StoredHive& hive, bool& changed) -> base::Error {
    StoredKey* k = find(hive.root, *parts);
    if (!k) return ErrNotFound;
    StoredValue stored = toStored(std::string(name), value);
    changed = true;
    for (StoredValue& v : k->values) {
      if (base::EqualFold(v.name, name)) {
        stored.name = v.name;
        v = std::move(stored);
        return {};
      }
    }
    k->values.push_back(std::move(stored));
    return {};
  });
}

base::Error Hive::DeleteValue(std::string_view key, std::string_view name) const {
  base::Result<std::vector<std::string>> parts = splitKey(key);
  if (!parts) return parts.error();
  return modify(path_, owner_, [&](StoredHive& hive, bool& changed) -> base::Error {
    StoredKey* k = find(hive.root, *parts);
    if (!k) return ErrNotFound;
    const size_t removed = std::erase_if(
        k->values, [&](const StoredValue& v) { return base::EqualFold(v.name, name); });
    if (removed == 0) return ErrNotFound;
    changed = true;
    return {};
  });
}

base::Error Hive::DeleteKey(std::string_view key) const {
  base::Result<std::vector<std::string>> parts = splitKey(key);
  if (!parts) return parts.error();
  if (parts->empty()) return ErrInvalid;
  const std::string last = parts->back();
  parts->pop_back();
  return modify(path_, owner_, [&](StoredHive& hive, bool& changed) -> base::Error {
    StoredKey* parent = find(hive.root, *parts);
    StoredKey* k = parent ? child(*parent, last) : nullptr;
    if (!k) return ErrNotFound;
    if (!k->keys.empty()) return ErrInvalid;
    std::erase_if(parent->keys, [&](const StoredKey& s) { return &s == k; });
    changed = true;
    return {};
  });
}

}  // namespace quilo::registry

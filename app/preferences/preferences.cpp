#include "app/preferences/preferences.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/fd.h"
#include "base/files.h"
#include "base/json/json.h"
#include "base/unicode.h"
#include "platform/paths/user.h"

namespace quilo::preferences {
namespace {

// The file as written: every key, in this order. Reading starts from these empty values, not
// from the defaults.
struct File {
  int64_t version = 0;
  Language language = Language::kAuto;
  std::string country;
  CloseAction close_action = CloseAction::kUnset;
  bool launch_at_login = false;
  bool connect_at_launch = false;
  bool coarse_map_origin = false;
};

const json::Table<File>& JsonFields(json::Tag<File>) {
  static const json::Table<File> table{
      json::Field("version", &File::version),
      json::Field("language", &File::language),
      json::Field("country", &File::country),
      json::Field("close_action", &File::close_action, json::kNullable),
      json::Field("launch_at_login", &File::launch_at_login, json::kNullable),
      json::Field("connect_at_launch", &File::connect_at_launch, json::kNullable),
      json::Field("coarse_map_origin", &File::coarse_map_origin, json::kNullable),
  };
  return table;
}

// The field a key names: exact first, then under simple case folding; nullopt for none.
std::optional<size_t> fieldOf(std::string_view key) {
  const auto names = JsonFields(json::Tag<File>{}).names();
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return i;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (base::EqualFold(names[i], key)) return i;
  }
  return std::nullopt;
}

// Whether value is one of its set's (a value cast from outside the table is not).
template <json::Enumeration E>
bool inSet(E value) {
  for (const json::EnumText<E>& e : JsonEnum(json::Tag<E>{})) {
    if (e.value == value) return true;
  }
  return false;
}

bool isCountry(std::string_view c) {
  return c.empty() || (c.size() == 2 && c[0] >= 'A' && c[0] <= 'Z' && c[1] >= 'A' && c[1] <= 'Z');
}

}  // namespace

CloseAction Values::EffectiveCloseAction() const {
  return close_action == CloseAction::kDisconnectAndQuit ? CloseAction::kDisconnectAndQuit
                                                         : CloseAction::kKeepRunning;
}

base::Error Validate(const Values& v) {
  if (!inSet(v.language) || !isCountry(v.country) || !inSet(v.close_action)) return ErrInvalid;
  return {};
}

std::string Encode(const Values& v) {
  const File f{1,
               v.language,
               v.country,
               v.close_action,
               v.launch_at_login,
               v.connect_at_launch,
               v.coarse_map_origin};
  return json::Encode(f).value_or("");
}

base::Result<Values> Decode(std::string_view text) {
  base::Result<json::Value> doc = json::Parse(text, kMaxFileSize);
  if (!doc || !doc->is_object()) return base::Fail(ErrInvalid);
  // A key given twice (in any letter case) takes its last value; a key outside the seven
  // refuses the file.
  std::array<std::optional<json::Member>, 7> last;
  for (json::Member& m : doc->MutableMembers()) {
    std::optional<size_t> i = fieldOf(m.key);
    if (!i) return base::Fail(ErrInvalid);
    last[*i] = std::move(m);
  }
  json::Value object = json::Value::MakeObject();
  for (std::optional<json::Member>& m : last) {
    if (m) object.Add(std::move(m->key), std::move(m->value));
  }
  base::Result<File> f = json::FromValue<File>(std::move(object), json::Mode::kStrict);
  if (!f || f->version != 1) return base::Fail(ErrInvalid);
  Values v{f->language,        f->country,           f->close_action,
           f->launch_at_login, f->connect_at_launch, f->coarse_map_origin};
  if (Validate(v)) return base::Fail(ErrInvalid);
  return v;
}

std::unique_ptr<Store> Store::New() {
  base::Result<std::string> roaming = paths::UserConfigFolder();
  return NewIn(roaming ? *roaming : std::string());
}

std::unique_ptr<Store> Store::NewIn(std::string_view roaming_folder) {
  std::string folder;
  if (!roaming_folder.empty() && !base::CheckPathSyntax(roaming_folder)) {
    folder =
        std::string(roaming_folder) + (roaming_folder == "/" ? "" : "/") + std::string(kFolderName);
  }
  std::unique_ptr<Store> store(new Store(std::move(folder)));
  store->load();
  return store;
}

Store::Store(std::string folder)
    : folder_(std::move(folder)),
      path_(folder_.empty() ? std::string() : folder_ + "/" + std::string(kFileName)) {}

void Store::load() {
  std::lock_guard lock(mu_);
  values_ = Values{};
  ready_ = false;
  if (path_.empty()) return;
  base::Result<std::string> text = base::ReadFileCapped(path_, kMaxFileSize);
  if (!text) {
    // No file yet: the defaults are the user's choices. Anything else keeps them unready.
    ready_ = base::ErrnoOf(text.error()) == ENOENT;
    return;
  }
  base::Result<Values> v = Decode(*text);
  if (!v) return;
  values_ = std::move(*v);
  ready_ = true;
}

Store::View Store::Snapshot() const {
  std::lock_guard lock(mu_);
  return View{values_, ready_};
}

base::Error Store::Save(const Values& values) {
  if (Validate(values)) return ErrInvalid;
  std::lock_guard lock(mu_);
  if (path_.empty()) return ErrUnavailable;
  const std::string text = Encode(values);
  if (text.empty()) return ErrUnavailable;
  // The folder is made owner-only when missing; an existing one must be the user's own and
  // writable by nobody else, since the file is replaced by a rename inside it.
  base::Result<base::UniqueFd> folder = base::MakeFolders(folder_, 0700);
  if (!folder || base::CheckOwnerAndMode(*folder, 022)) return ErrUnavailable;
  // The temporary file (".preferences-v1.json.<random>.tmp") is removed on every failure.
  if (base::AtomicWriteAt(*folder, kFileName, text, 0600)) return ErrUnavailable;
  values_ = values;
  ready_ = true;
  return {};
}

}  // namespace quilo::preferences

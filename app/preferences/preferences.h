// The user's desktop preferences: one small JSON file in the user's own configuration folder.
//
//   std::unique_ptr<preferences::Store> store = preferences::Store::New();
//   auto [values, ready] = store->Snapshot();   // never fails: defaults when the file is unusable
//   values.language = preferences::Language::kEn;
//   if (base::Error err = store->Save(values)) ...;  // the old file and values stay on failure
//
// The file is read once, when the store is made. A file that cannot be used (damaged, too
// large, unknown keys, values outside their sets) is left as it is and the defaults apply with
// ready false, so the user's choices are never overwritten unless the user saves new ones. A save
// writes a temporary file beside the target and renames it over the target: the file on disk is
// always either the old one or the new one.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/json.h"

namespace quilo::preferences {

inline const base::Error ErrInvalid = base::Error::New("invalid desktop preferences");
inline const base::Error ErrUnavailable = base::Error::New("desktop preferences unavailable");

inline constexpr std::string_view kFolderName = "Quilo VPN";
inline constexpr std::string_view kFileName = "preferences-v1.json";
inline constexpr size_t kMaxFileSize = 512;

// The language of the app's texts; "auto" follows the system's.
enum class Language { kAuto, kRu, kEn };
inline constexpr json::EnumText<Language> kLanguageTexts[] = {
    {Language::kAuto, "auto"},
    {Language::kRu, "ru"},
    {Language::kEn, "en"},
};
inline std::span<const json::EnumText<Language>> JsonEnum(json::Tag<Language>) {
  return kLanguageTexts;
}

// What closing the window does, as the user chose it; kUnset (stored as "") is no choice yet.
enum class CloseAction { kUnset, kKeepRunning, kDisconnectAndQuit };
inline constexpr json::EnumText<CloseAction> kCloseActionTexts[] = {
    {CloseAction::kUnset, ""},
    {CloseAction::kKeepRunning, "keep_running"},
    {CloseAction::kDisconnectAndQuit, "disconnect_and_quit"},
};
inline std::span<const json::EnumText<CloseAction>> JsonEnum(json::Tag<CloseAction>) {
  return kCloseActionTexts;
}

struct Values {
  Language language = Language::kRu;
  std::string country;  // "" or two letters A-Z
  CloseAction close_action = CloseAction::kUnset;
  bool launch_at_login = false;
  bool connect_at_launch = false;
  bool coarse_map_origin = true;

  // What closing the window does: kDisconnectAndQuit only when chosen, else kKeepRunning (no
  // choice means keep running).
  CloseAction EffectiveCloseAction() const;
  friend bool operator==(const Values&, const Values&) = default;
};

// Empty when every value is in its allowed set; ErrInvalid otherwise.
base::Error Validate(const Values& values);

// The file's text for values (no check of the values).
std::string Encode(const Values& values);
// The values of a file's text by the file's rules (one object, only the seven keys, a repeated
// key takes its last value, version 1, language and country present, the rest optional and
// read as empty when absent), or ErrInvalid.
base::Result<Values> Decode(std::string_view text);

class Store {
 public:
  // The store of the current user, in "<roaming folder>/Quilo VPN". Never fails: without a
  // roaming folder the store has no path, the defaults and ready false.
  static std::unique_ptr<Store> New();
  // The same with the roaming folder given (empty: none), for tests.
  static std::unique_ptr<Store> NewIn(std::string_view roaming_folder);

  // A copy of the current values and whether they reflect the file (or no file exists yet).
  struct View {
    Values values;
    bool ready = false;
  };
  View Snapshot() const;

  // Validates the values (ErrInvalid, nothing written), writes the file in the user's folder
  // (made owner-only when missing) and makes the values current. Any fault of the write is
  // ErrUnavailable and leaves the old file, the current values and ready as they were; so does a
  // store without a path.
  base::Error Save(const Values& values);

  // The file's full path; empty when the store has none.
  const std::string& path() const { return path_; }

 private:
  explicit Store(std::string folder);
  void load();

  const std::string folder_;  // "<roaming>/Quilo VPN", or empty
  const std::string path_;
  mutable std::mutex mu_;  // guards values_, ready_ and the file; stands apart from other locks
  Values values_;
  bool ready_ = false;
};

}  // namespace quilo::preferences

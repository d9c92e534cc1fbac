// The machine-wide set of filtering objects, with the rules that every change must pass and
// the lifetimes that decide when objects go away. Sessions (engine.h) load it from the state
// file, change it under the transaction lock and write it back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/wfp/wfp.h"

namespace quilo::wfp {

// The process that opened a dynamic session: its sessions end when it ends. The start time
// (clock ticks since boot) and the boot id tell a live process from a later one that got the
// same PID.
struct Owner {
  int64_t pid = 0;
  uint64_t start_time = 0;
  std::string boot_id;
  friend bool operator==(const Owner&, const Owner&) = default;

  // The calling process.
  static base::Result<Owner> Self();
  // Whether that very process still runs (a zombie has ended).
  bool Alive() const;
};

// The id of the running boot ("/proc/sys/kernel/random/boot_id").
base::Result<std::string> CurrentBootId();

// How long an object lives.
struct Lifetime {
  enum class Kind : uint8_t {
    kSession,     // added through a dynamic session: ends with it
    kBoot,        // not persistent: ends with this boot
    kPersistent,  // ends only when deleted
  };
  Kind kind = Kind::kPersistent;
  Guid session;  // kSession
  friend bool operator==(const Lifetime&, const Lifetime&) = default;
};

struct SessionRecord {
  Guid key;
  std::string name;
  Owner owner;
  friend bool operator==(const SessionRecord&, const SessionRecord&) = default;
};

// Who makes a change: the session's key and whether it is dynamic.
struct Actor {
  Guid session;
  bool dynamic = false;
};

// One object in the state file's line form, and back: what the filter daemon's messages carry.
// Parsing checks the form only (State::Add checks the rules).
std::string ObjectLine(const Provider& p);
std::string ObjectLine(const Sublayer& s);
std::string ObjectLine(const Filter& f);
base::Result<Provider> ParseProviderLine(std::string_view line);
base::Result<Sublayer> ParseSublayerLine(std::string_view line);
base::Result<Filter> ParseFilterLine(std::string_view line);

class State {
 public:
  template <typename T>
  struct Stored {
    T object;
    Lifetime life;
    friend bool operator==(const Stored&, const Stored&) = default;
  };

  // The objects in the order they were added (enumerations list them so).
  const std::vector<Stored<Provider>>& providers() const { return providers_; }
  const std::vector<Stored<Sublayer>>& sublayers() const { return sublayers_; }
  const std::vector<Stored<Filter>>& filters() const { return filters_; }
  const std::vector<SessionRecord>& sessions() const { return sessions_; }
  const std::string& boot_id() const { return boot_id_; }

  // Each change either happens completely or fails and leaves the state as it was. An object
  // given with an all-zero key gets a random one; the stored object is returned.
  base::Result<Provider> AddProvider(const Provider& p, const Actor& by);
  base::Error DeleteProvider(const Guid& key);
  base::Result<Sublayer> AddSublayer(const Sublayer& s, const Actor& by);
  base::Error DeleteSublayer(const Guid& key);
  base::Result<Filter> AddFilter(const Filter& f, const Actor& by);
  base::Error DeleteFilterByKey(const Guid& key);
  base::Error DeleteFilterById(uint64_t id);

  const Provider* FindProvider(const Guid& key) const;
  const Sublayer* FindSublayer(const Guid& key) const;
  const Filter* FindFilter(const Guid& key) const;

  // Records a dynamic session of the given owner.
  base::Error AddSession(const SessionRecord& record);
  // Ends a session: its record and every object it added go. Unknown keys change nothing.
  void EndSession(const Guid& key);

  // Drops the sessions whose owner has ended and, when the boot changed, everything that was
  // not persistent. True when anything went.
  bool Prune(const std::function<bool(const Owner&)>& alive, std::string_view current_boot);

  // The state file's text, and back. Parse checks every object as Add would.
  std::string Serialize() const;
  static base::Result<State> Parse(std::string_view text);

  friend bool operator==(const State&, const State&) = default;

 private:
  Lifetime lifetimeFor(uint32_t persistent_flag_set, const Actor& by) const;
  // Check an object against the state and append it as it is (key and id included).
  base::Error insertProvider(const Provider& p, const Lifetime& life);
  base::Error insertSublayer(const Sublayer& s, const Lifetime& life);
  base::Error insertFilter(const Filter& f, const Lifetime& life);
  bool inUseProvider(const Guid& key) const;

  std::vector<Stored<Provider>> providers_;
  std::vector<Stored<Sublayer>> sublayers_;
  std::vector<Stored<Filter>> filters_;
  std::vector<SessionRecord> sessions_;
  uint64_t next_filter_id_ = 1;
  std::string boot_id_;  // the boot the non-persistent objects belong to
};

}  // namespace quilo::wfp

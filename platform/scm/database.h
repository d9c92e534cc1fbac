// The manager's service database: one JSON file written atomically, so a crash leaves the old
// database or the new one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "platform/scm/scm.h"

namespace quilo::scm {

struct StoredService {
  std::string name;
  ServiceConfig config;
  FailureActions failure_actions;
  // Deleted while it ran: removed as soon as its program has ended (at the latest when the
  // manager next starts).
  bool marked_for_delete = false;
};

struct Database {
  int64_t version = 1;
  std::vector<StoredService> services;
};

const json::Table<StoredService>& JsonFields(json::Tag<StoredService>);
const json::Table<Database>& JsonFields(json::Tag<Database>);

// A malformed database file: the manager refuses to start rather than lose registrations.
inline const base::Error ErrBadDatabase = base::Error::New("service database is malformed");

// The database file below the data folder.
std::string DatabasePath(std::string_view data_folder);

// The database at path; a missing file is an empty database. Strict reading: one object, no
// unknown or repeated keys, version 1, every name and record valid, no name twice (letter case
// ignored). ErrBadDatabase (wrapping the reason) or the read error.
base::Result<Database> LoadDatabase(std::string_view path);
// Replaces the file atomically (mode 0600).
base::Error SaveDatabase(std::string_view path, const Database& db);

}  // namespace quilo::scm

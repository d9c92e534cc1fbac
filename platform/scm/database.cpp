/*
 * Reads and writes the list of registered services as JSON. Loading decodes strictly and then
 * checks each entry, so callers get a wholly valid database or an error; saving encodes first and
 * then replaces the file.
 */
#include "platform/scm/database.h"

#include "base/fd.h"
#include "base/files.h"

namespace quilo::scm {

namespace {
// 16 << 20 is 16777216 bytes, the limit for both reading and decoding.
constexpr size_t kMaxDatabase = 16 << 20;
}

const json::Table<StoredService>& JsonFields(json::Tag<StoredService>) {
  static const json::Table<StoredService> table{
      json::Field("name", &StoredService::name),
      json::Field("config", &StoredService::config),
      json::Field("failure_actions", &StoredService::failure_actions),
      json::Field("marked_for_delete", &StoredService::marked_for_delete, json::kOmitEmpty),
  };
  return table;
}

const json::Table<Database>& JsonFields(json::Tag<Database>) {
  static const json::Table<Database> table{
      json::Field("version", &Database::version),
      json::Field("services", &Database::services),
  };
  return table;
}

std::string DatabasePath(std::string_view data_folder) {
  return std::string(data_folder) + "/scm/services.json";
}

base::Result<Database> LoadDatabase(std::string_view path) {
  base::Result<std::string> bytes = base::ReadFileCapped(path, kMaxDatabase);
  if (!bytes) {
    // Only a missing file counts as empty. Other read errors are passed on, so an unreadable
    // database is not taken for a new one.
    if (base::IsNotExist(bytes.error())) return Database{};
    return base::Fail(bytes.error());
  }
  base::Result<Database> db =
      json::DecodeStrict<Database>(*bytes, kMaxDatabase, {.error = ErrBadDatabase});
  if (!db) return db;
  if (db->version != 1) return base::Fail(base::Wrap(ErrBadDatabase, "%w: version"));
  for (size_t i = 0; i < db->services.size(); ++i) {
    const StoredService& s = db->services[i];
    base::Error err = ValidateServiceName(s.name);
    if (!err) err = ValidateConfig(s.config);
    if (!err) err = ValidateFailureActions(s.failure_actions);
    // Gives the position, since the name itself may be the invalid part.
    if (err) return base::Fail(base::Wrap(ErrBadDatabase, "%w: service " + std::to_string(i)));
    // Compares with the earlier entries only, so each pair is checked once: Svc at 0 and SVC at 1
    // fail at i = 1.
    for (size_t j = 0; j < i; ++j) {
      if (SameServiceName(db->services[j].name, s.name)) {
        return base::Fail(base::Wrap(ErrBadDatabase, "%w: duplicate service " + s.name));
      }
    }
  }
  return db;
}

base::Error SaveDatabase(std::string_view path, const Database& db) {
  base::Result<std::string> text = json::Encode(db);
  if (!text) return text.error();
  return base::AtomicWrite(path, *text, 0600);
}

}  // namespace quilo::scm

/*
 * Opens a journal folder's event store and retry spool with this program's fixed file names, caps
 * and time limits, turning each library error into this program's Result error. It also tells a
 * store held by another connection apart from other store failures.
 */
#include "skill_monitor/journal_files.hpp"

#include <sqlite3.h>

#include "skill_monitor/private_store.hpp"

namespace skill_monitor {

Result<telemetry_core::Store> store(const std::filesystem::path& dir) {
  auto opened = telemetry_core::Store::open(dir / STORE_FILE, STORE_CAP, STORE_RETENTION_MS);
  if (!opened) return std::unexpected(err(opened.error()));
  return std::move(*opened);
}

Result<telemetry_core::Store> patient_store(const std::filesystem::path& dir) {
  auto opened = patiently([&] { return telemetry_core::Store::open(dir / STORE_FILE, STORE_CAP, STORE_RETENTION_MS); });
  if (!opened) return std::unexpected(err(opened.error()));
  return std::move(*opened);
}

Result<telemetry_core::retry::RetrySpool> spool(const std::filesystem::path& dir) {
  auto opened = telemetry_core::retry::RetrySpool::open(dir / SPOOL_DIR, SPOOL_CAP, SPOOL_EXPIRY_MS);
  if (!opened) return std::unexpected(err(opened.error()));
  return std::move(*opened);
}

// Only SQLite errors whose code is SQLITE_BUSY or SQLITE_LOCKED count; any other kind or code
// gives false.
bool store_busy(const telemetry_core::Error& e) {
  return e.kind == telemetry_core::Error::Kind::Sqlite && (e.code == SQLITE_BUSY || e.code == SQLITE_LOCKED);
}

}  // namespace skill_monitor

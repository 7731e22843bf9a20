// The private monitoring root: its directories and files, atomic private writes, the identity key,
// the project file lock and the clock.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string_view>

#include "skill_monitor/app_handle.hpp"
#include "skill_monitor/error.hpp"
#include "support/fd.hpp"
#include "telemetry_core/identity.hpp"

namespace skill_monitor {

inline constexpr std::string_view ROOT_NAME = "skill-monitor";
inline constexpr std::string_view KEY_FILE = "identity.key";
inline constexpr std::string_view OPERATION_LOCK_FILE = "operation.lock";
inline constexpr std::string_view STORE_FILE = "events.sqlite";
inline constexpr std::string_view SPOOL_DIR = "retry";

inline constexpr std::size_t STORE_CAP = 10'000;
inline constexpr std::int64_t STORE_RETENTION_MS = 604'800'000;
inline constexpr std::size_t SPOOL_CAP = 256;
inline constexpr std::int64_t SPOOL_EXPIRY_MS = 604'800'000;

// The root inside the application data folder ("skill-monitor", not canonicalised), made private.
Result<std::filesystem::path> base(const AppHandle& app);

// Creates the directory (and missing parents) with mode 0700 when it does not resolve; refuses one that
// is a link, the file-system root, or open to group or others. Never repairs permissions.
Result<void> private_dir(const std::filesystem::path& path);

// The canonical path of a real directory (no final link) that is not the file-system root.
Result<std::filesystem::path> directory(const std::filesystem::path& path);

// The path itself (no final link followed) is a regular file.
Result<void> regular(const std::filesystem::path& path);

// Replaces the target whole: exclusive temporary sibling (stem, UUID, ".tmp") with mode 0600, full
// flush, rename over the target, flush of the directory. On failure the target is unchanged and the
// temporary file is removed again; only a process killed mid-write leaves one.
Result<void> write_private(const std::filesystem::path& target, std::string_view bytes);

// Whether `name` is a temporary sibling write_private makes on its way to a file named `target_name`, for
// the modules that clear away what a writer killed mid-write left.
bool private_temporary_of(std::string_view name, std::string_view target_name);

// The stem of a temporary name write_private makes, whatever its target; nothing for any other name.
std::optional<std::string_view> private_temporary_stem(std::string_view name);

// Reads a whole private file, refusing a final link or anything but a regular file ("Unsafe file path").
Result<std::string> read_private(const std::filesystem::path& path);

// A project's private directory: the root joined with the id text as given, created when missing.
Result<std::filesystem::path> journal(const std::filesystem::path& root, std::string_view id);

// The project's 32-byte key, created once; a run that loses a creation race reads the winner's key.
Result<telemetry_core::Identity::Key> identity(const std::filesystem::path& dir);

// Exclusive non-blocking lock on the project's "operation.lock"; held until the descriptor closes, so a
// second taker in this process is refused like one in another process.
Result<support::UniqueFd> project_operation_lock(const std::filesystem::path& dir);

// The same lock on any private lock file (created 0600 when missing; a link or non-file: "Unsafe file path").
Result<support::UniqueFd> exclusive_lock(const std::filesystem::path& file);

// That lock file opened and checked as above but not locked, for a taker that waits for the lock itself.
Result<support::UniqueFd> lock_file(const std::filesystem::path& file);

// Wall clock in milliseconds since the Unix epoch: 0 before the epoch, the signed 64-bit maximum when
// it would not fit.
std::int64_t now();
std::int64_t millis_since_epoch(const std::timespec& ts);

}  // namespace skill_monitor

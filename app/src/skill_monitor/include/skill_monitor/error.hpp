// The skill monitor's error: one user-facing sentence, either a fixed validation text or the generic one, and its kind.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace support::json {
struct ReadError;
}
namespace telemetry_core {
struct Error;
}

namespace skill_monitor {

namespace text {
// Every internal failure becomes this text; an operating-system message is never shown.
inline constexpr std::string_view GENERIC = "Could not access private local monitoring data";
inline constexpr std::string_view NOT_PRIVATE = "Monitoring directory must be private (0700)";
inline constexpr std::string_view SYMLINK = "Choose a real project directory, not a symlink";
inline constexpr std::string_view FILESYSTEM_ROOT = "Choose a project folder, not the filesystem root";
inline constexpr std::string_view UNSAFE_PATH = "Unsafe file path";
inline constexpr std::string_view INVALID_PROJECT_ID = "Invalid project ID";
inline constexpr std::string_view NOT_APPROVED = "Project is not approved";
inline constexpr std::string_view UNSAFE_KEY_PERMISSIONS = "Unsafe key permissions";
inline constexpr std::string_view INVALID_KEY = "Invalid key";
inline constexpr std::string_view BUSY = "Project activity is busy; try again";
}  // namespace text

// What callers branch on; the message is only ever shown, so rewording a text changes no control flow.
enum class ErrorKind { Generic, Validation, Busy, TooLarge };

struct Error {
  ErrorKind kind;
  std::string message;

  Error() : kind(ErrorKind::Generic), message(text::GENERIC) {}
  explicit Error(std::string_view m, ErrorKind k = ErrorKind::Validation) : kind(k), message(m) {}
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string_view message, ErrorKind kind = ErrorKind::Validation) {
  return std::unexpected(Error(message, kind));
}

// The conversions of internal errors: whatever they carry is dropped and only the generic text remains.
inline Error err() { return Error(); }
inline Error err(const std::error_code&) { return err(); }
inline Error err(const support::json::ReadError&) { return err(); }
inline Error err(const telemetry_core::Error&) { return err(); }

}  // namespace skill_monitor

// The one error type of the telemetry library; it carries no user-facing text.
#pragma once

#include <string>

namespace telemetry_core {

struct Error {
  enum class Kind { Invalid, UnsupportedSchema, UnsafePath, Io, Sqlite, Json };

  // Beside the kind, the one failure a caller acts on rather than reports: a lock another run holds, worth a
  // short pause and another try.
  enum class Cause { Other, Busy };

  Kind kind = Kind::Invalid;
  int code = 0;        // errno for Io, the SQLite result code for Sqlite
  std::string detail;  // library text for diagnosis; never shown to a user
  Cause cause = Cause::Other;

  static Error invalid() { return {Kind::Invalid, 0, {}, Cause::Other}; }
  static Error unsupported_schema() { return {Kind::UnsupportedSchema, 0, {}, Cause::Other}; }
  static Error unsafe_path() { return {Kind::UnsafePath, 0, {}, Cause::Other}; }
  static Error io(int err, std::string what = {}) { return {Kind::Io, err, std::move(what), Cause::Other}; }
  static Error busy_io(int err, std::string what = {}) { return {Kind::Io, err, std::move(what), Cause::Busy}; }
  static Error sqlite(int rc, std::string what = {}) { return {Kind::Sqlite, rc, std::move(what), Cause::Other}; }
  static Error json(std::string what = {}) { return {Kind::Json, 0, std::move(what), Cause::Other}; }
};

}  // namespace telemetry_core

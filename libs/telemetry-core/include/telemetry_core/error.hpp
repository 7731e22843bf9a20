// The one error type of the telemetry library; it carries no user-facing text.
#pragma once

#include <string>

namespace telemetry_core {

struct Error {
  enum class Kind { Invalid, UnsupportedSchema, UnsafePath, Io, Sqlite, Json };

  Kind kind = Kind::Invalid;
  int code = 0;        // errno for Io, the SQLite result code for Sqlite
  std::string detail;  // library text for diagnosis; never shown to a user

  static Error invalid() { return {Kind::Invalid, 0, {}}; }
  static Error unsupported_schema() { return {Kind::UnsupportedSchema, 0, {}}; }
  static Error unsafe_path() { return {Kind::UnsafePath, 0, {}}; }
  static Error io(int err, std::string what = {}) { return {Kind::Io, err, std::move(what)}; }
  static Error sqlite(int rc, std::string what = {}) { return {Kind::Sqlite, rc, std::move(what)}; }
  static Error json(std::string what = {}) { return {Kind::Json, 0, std::move(what)}; }
};

}  // namespace telemetry_core

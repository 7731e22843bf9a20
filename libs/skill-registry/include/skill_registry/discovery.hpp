// Skill discovery: the skills that one folder holds, with metadata, digests, diagnostics and
// conflicts. Only reads, never follows a symbolic link below the folder it was given, stays inside it.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace skill_registry {

// Who refused a failed call: the system, the caller's arguments, or the data read. It says where the error
// came from, not what a caller does next; callers above decide that in their own error kinds.
enum class ErrorCause {
  Os,            // a file operation failed; `code` is its errno value (e.g. ENOENT for a missing root)
  InvalidInput,  // the caller's limits, namespace or root were refused
  InvalidData,   // the plugin manifest or a folder it lists was refused
};

struct Error {
  ErrorCause cause = ErrorCause::Os;
  std::error_code code;  // Os: the failed operation's errno; otherwise std::errc::invalid_argument
  std::string message;   // the fixed text for InvalidInput and InvalidData, the system's text for Os

  static Error os(std::error_code code);
  static Error invalid_input(std::string message);
  static Error invalid_data(std::string message);
  friend bool operator==(const Error&, const Error&) = default;
};

inline constexpr std::string_view INVALID_OPTIONS = "invalid discovery limits or namespace";
inline constexpr std::string_view ROOT_NOT_DIRECTORY = "approved root must be a real directory";

inline constexpr std::size_t MAX_ENTRIES_LIMIT = 10'000;
inline constexpr std::size_t MAX_BYTES_LIMIT = 1'048'576;

// Where a skill comes from; JSON text "project", "user", "plugin", "other_local".
enum class InstallationSource { project, user, plugin, other_local };

std::string_view source_name(InstallationSource source);

struct DiscoveryOptions {
  std::optional<std::string> ns;  // `namespace` in the metadata: 1-64 bytes of [A-Za-z0-9._-], not "." or ".."
  std::size_t max_entries = 512;  // 1 to 10,000 entries of the folder looked at
  std::size_t max_bytes = 262'144;  // 1 to 1,048,576: the largest SKILL.md read
  InstallationSource source = InstallationSource::project;
};

struct SkillMetadata {
  std::string name;
  std::optional<std::string> ns;  // `namespace` in the metadata, copied from the options
  InstallationSource source = InstallationSource::project;
  std::optional<std::string> version;
  std::string content_digest;  // "sha256:" and 64 lower-case hexadecimal digits
  friend bool operator==(const SkillMetadata&, const SkillMetadata&) = default;
};

struct DiscoveredSkill {
  SkillMetadata metadata;
  std::filesystem::path path;  // canonical path of its SKILL.md
  friend bool operator==(const DiscoveredSkill&, const DiscoveredSkill&) = default;
};

// One per entry that did not become a skill (or one for the cut-off); the names are the feed's texts.
enum class Diagnostic {
  EntryLimit,
  SymlinkSkipped,
  InvalidDirectoryName,
  MissingSkillFile,
  InvalidFile,
  FileTooLarge,
  InvalidUtf8,
  InvalidMetadata,
  ReadFailed,
};

std::string_view diagnostic_name(Diagnostic diagnostic);

struct DiscoveryReport {
  std::vector<DiscoveredSkill> skills;   // by name (byte order), then by path (component by component)
  std::vector<Diagnostic> diagnostics;   // in the order the entries were met
  std::vector<std::string> conflicts;    // "namespace:name" or "name" claimed more than once, byte order
  friend bool operator==(const DiscoveryReport&, const DiscoveryReport&) = default;
};

// Lists the skills of the direct child folders of `root` (`discover`).
std::expected<DiscoveryReport, Error> discover(const std::filesystem::path& root, const DiscoveryOptions& options);

// The (name, version) of a SKILL.md text's front matter, `default_name` when it has none; nothing when invalid.
std::optional<std::pair<std::string, std::optional<std::string>>> metadata(std::string_view text,
                                                                           std::string_view default_name);

// The value of one front-matter line: trimmed of Unicode white space, quotes removed; nothing when refused.
std::optional<std::string> scalar(std::string_view text);

// The bytes of a regular file, at most limit + 1 of them (the caller compares the length with the limit);
// opened O_NOFOLLOW|O_NONBLOCK and checked with fstat, so a symbolic link or a FIFO is an error, not a hang.
std::expected<std::string, Error> read_bounded(const std::filesystem::path& path, std::size_t limit);

// Skill folder name rule: 1-64 bytes of [a-z0-9-], no leading, trailing or doubled "-".
bool valid_name(std::string_view text);

// Namespace rule of DiscoveryOptions: 1-64 bytes of [A-Za-z0-9._-], not "." or "..".
bool valid_namespace(std::string_view text);

// Version rule: 1-64 bytes of [A-Za-z0-9+._-].
bool valid_version(std::string_view text);

// "sha256:" and the 64 lower-case hexadecimal digits of the SHA-256 of the bytes.
std::string content_digest(std::string_view bytes);

// Orders paths component by component (as path comparison does), not byte by byte.
bool path_less(const std::filesystem::path& a, const std::filesystem::path& b);

// JSON object {"content_digest","name","namespace","source","version"}, absent values null, keys sorted.
nlohmann::json skill_metadata_value(const SkillMetadata& metadata);

// JSON array of skill_metadata_value objects, in the list's order.
nlohmann::json skill_metadata_values(const std::vector<SkillMetadata>& list);

}  // namespace skill_registry

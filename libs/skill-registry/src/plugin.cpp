// Plugin discovery.
#include "skill_registry/plugin.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <map>

#include "support/files.hpp"
#include "support/strict_json.hpp"
#include "support/try.hpp"
#include "support/utf8.hpp"

namespace skill_registry::plugin {
namespace files = support::files;

namespace {

// Every rule failure becomes the same invalid-data error carrying UNSAFE_MANIFEST, so callers can
// tell it apart from the operating-system errors that os() wraps.
std::unexpected<Error> refused() { return std::unexpected(Error::invalid_data(std::string(UNSAFE_MANIFEST))); }

std::unexpected<Error> os(const std::error_code& e) { return std::unexpected(Error::os(e)); }

// The last name of a path built by `within` (no trailing "/", no "." parts).
std::string last_name(const std::string& path) {
  // For example, "/r/plug/skills" gives "skills"; a path without a slash is returned whole.
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Equality follows the same path_less order that the stable sort uses, so std::unique sees every
  // pair of equal paths as neighbours.
  return !path_less(a, b) && !path_less(b, a);
}

struct Manifest {
  std::string name;
  std::optional<std::string> version;
  std::vector<std::string> skills;
  // This is set whenever the key is present, even as an empty array, so "skills": [] turns off the
  // SKILL.md fallback at the root.
  bool has_skills = false;
};

constexpr const char* KEY_NAME = "name";
constexpr const char* KEY_VERSION = "version";
constexpr const char* KEY_SKILLS = "skills";

// Claude Code loads a manifest whatever its other keys hold (an author object with a repeated key, say), so
// only the three keys read here are judged for repeats; the rest of the document need only be JSON.
const support::json::Declared& manifest_keys() {
  static const support::json::Declared declared{{KEY_NAME, {}}, {KEY_VERSION, {}}, {KEY_SKILLS, {}}};
  return declared;
}

// The name is required and must pass valid_name, and a present version must pass valid_version.
// The folder strings are not checked here; within judges each one later.
std::expected<Manifest, Error> read_manifest(std::string_view bytes) {
  auto doc = support::json::parse_declared(bytes, manifest_keys());
  if (!doc || !doc->is_object()) return refused();
  Manifest m;
  auto name = doc->find(KEY_NAME);
  if (name == doc->end() || !name->is_string()) return refused();
  m.name = name->get<std::string>();
  if (!valid_name(m.name)) return refused();
  if (auto version = doc->find(KEY_VERSION); version != doc->end()) {
    if (!version->is_string()) return refused();
    m.version = version->get<std::string>();
    if (!valid_version(*m.version)) return refused();
  }
  if (auto skills = doc->find(KEY_SKILLS); skills != doc->end()) {
    m.has_skills = true;
    if (skills->is_string()) {
      m.skills.push_back(skills->get<std::string>());
    } else if (skills->is_array() && skills->size() <= MAX_LISTED_FOLDERS) {
      for (const auto& item : *skills) {
        if (!item.is_string()) return refused();
        m.skills.push_back(item.get<std::string>());
      }
    } else {
      return refused();
    }
  }
  return m;
}

}  // namespace

// Walks the relative path one part at a time from root. It refuses a NUL, a leading "/", any ".."
// and any symbolic link, even one pointing inside. Empty and "." parts are skipped, so "a//./b" is
// "a/b" and "" is root itself. Each part must exist, and a failed lstat is returned as an os
// error.
std::expected<std::filesystem::path, Error> within(const std::filesystem::path& root, std::string_view relative) {
  if (files::has_nul(relative)) return refused();
  if (!relative.empty() && relative.front() == '/') return refused();
  std::string current = root.string();
  std::string_view rest = relative;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return refused();
    current = files::join(current, part);
    auto st = files::status_nofollow(current);
    if (!st) return os(st.error());
    if (S_ISLNK(st->st_mode)) return refused();
  }
  auto canonical = files::canonical(current);
  if (!canonical) return os(canonical.error());
  auto canonical_root = files::canonical(root.string());
  if (!canonical_root) return os(canonical_root.error());
  // A second check on the resolved paths; the joined, non-canonical path is what is returned.
  if (!files::is_within(*canonical_root, *canonical)) return refused();
  return std::filesystem::path(current);
}

std::expected<PluginDiscovery, Error> discover_plugin(const std::filesystem::path& root,
                                                      const DiscoveryOptions& options) {
  // 1. Limits.
  if (options.max_entries < 1 || options.max_entries > MAX_ENTRIES_LIMIT || options.max_bytes < 1 ||
      options.max_bytes > MAX_BYTES_LIMIT) {
    return refused();
  }
  // 2. The plugin root: a real directory, then canonical.
  auto root_status = files::status_nofollow(root.string());
  if (!root_status) return os(root_status.error());
  // lstat is used, so a root that is a link to a folder is refused rather than followed.
  if (!S_ISDIR(root_status->st_mode)) return refused();
  auto canonical_root = files::canonical(root.string());
  if (!canonical_root) return os(canonical_root.error());
  const std::string base = *canonical_root;

  // 3. The manifest: inside the root through no link, a regular file of at most 65,536 bytes.
  DROVANE_TRY(manifest_path, within(base, ".claude-plugin/plugin.json"));
  auto manifest_status = files::status_nofollow(manifest_path->string());
  if (!manifest_status) return os(manifest_status.error());
  if (!S_ISREG(manifest_status->st_mode) || manifest_status->st_size < 0 ||
      static_cast<std::uint64_t>(manifest_status->st_size) > MAX_MANIFEST_BYTES) {
    return refused();
  }
  DROVANE_TRY(bytes, read_bounded(*manifest_path, MAX_MANIFEST_BYTES));
  // The limit is checked again on the bytes actually returned, not only on the size lstat
  // reported.
  if (bytes->size() > MAX_MANIFEST_BYTES) return refused();

  // 4-5. Name, version and the folder list.
  DROVANE_TRY(manifest, read_manifest(*bytes));
  std::vector<std::string> folders;
  // The order is the "skills" folder if it exists, then the manifest's entries. "." is added only
  // when there is no skills key, nothing else is listed and SKILL.md sits at the root.
  if (files::exists_follow(files::join(base, "skills"))) folders.emplace_back("skills");
  folders.insert(folders.end(), manifest->skills.begin(), manifest->skills.end());
  if (!manifest->has_skills && folders.empty() && files::exists_follow(files::join(base, "SKILL.md"))) {
    folders.emplace_back(".");
  }

  // 6. Each folder: one skill, or a collection read with skill discovery.
  DiscoveryReport report;
  std::vector<std::string> handled;
  for (const std::string& folder : folders) {
    if (folder.size() > MAX_FOLDER_BYTES) return refused();
    DROVANE_TRY(resolved, within(base, folder));
    const std::string resolved_text = resolved->string();
    auto st = files::status_nofollow(resolved_text);
    if (!st) return os(st.error());
    // A listed folder that is missing fails the whole discovery through within, and a non-folder
    // is refused, rather than either being skipped.
    if (!S_ISDIR(st->st_mode)) return refused();
    // Duplicates are caught after resolution: "skills", "./skills" and "skills/" all resolve to
    // base + "/skills", so the later ones are skipped.
    if (std::find(handled.begin(), handled.end(), resolved_text) != handled.end()) continue;
    handled.push_back(resolved_text);

    const std::size_t gathered = report.skills.size() + report.diagnostics.size();
    // Skills and diagnostics share one budget. With max_entries 3, two skills plus one diagnostic
    // stop the loop here.
    if (gathered >= options.max_entries) {
      report.diagnostics.push_back(Diagnostic::EntryLimit);
      break;
    }

    if (files::exists_follow(files::join(resolved_text, "SKILL.md"))) {
      // exists_follow would accept a link, so within re-checks the name and refuses a SKILL.md
      // that is a symbolic link.
      DROVANE_TRY(skill_path, within(resolved_text, "SKILL.md"));
      auto skill_status = files::status_nofollow(skill_path->string());
      if (!skill_status) return os(skill_status.error());
      if (!S_ISREG(skill_status->st_mode) || skill_status->st_size < 0 ||
          static_cast<std::uint64_t>(skill_status->st_size) > options.max_bytes) {
        return refused();
      }
      DROVANE_TRY(text, read_bounded(*skill_path, options.max_bytes));
      if (text->size() > options.max_bytes || !support::utf8::valid(*text)) return refused();
      const std::string own = last_name(resolved_text);
      // The folder's own last name is the default when valid. For "." that is the root's last
      // name, so a root named "My_Plugin" falls back to the manifest name.
      auto meta = metadata(*text, valid_name(own) ? std::string_view(own) : std::string_view(manifest->name));
      if (!meta) return refused();
      DiscoveredSkill skill;
      skill.metadata.name = std::move(meta->first);
      skill.metadata.ns = manifest->name;
      skill.metadata.source = InstallationSource::plugin;
      skill.metadata.version = std::move(meta->second);
      skill.metadata.content_digest = content_digest(*text);
      skill.path = std::move(*skill_path);
      report.skills.push_back(std::move(skill));
    } else {
      DiscoveryOptions inner;
      inner.ns = manifest->name;
      // This stays at least 1, because the check above broke out of the loop whenever gathered
      // reached max_entries.
      inner.max_entries = options.max_entries - gathered;
      inner.max_bytes = options.max_bytes;
      inner.source = InstallationSource::plugin;
      DROVANE_TRY(found, discover(*resolved, inner));
      for (DiscoveredSkill& s : found->skills) report.skills.push_back(std::move(s));
      report.diagnostics.insert(report.diagnostics.end(), found->diagnostics.begin(), found->diagnostics.end());
    }
  }

  // 7. By path; the first skill found for a path stays.
  std::stable_sort(report.skills.begin(), report.skills.end(),
                   [](const DiscoveredSkill& a, const DiscoveredSkill& b) { return path_less(a.path, b.path); });
  // The sort is stable and keeps discovery order among equal paths, so std::unique keeps the first
  // skill found for each path.
  auto last = std::unique(report.skills.begin(), report.skills.end(),
                          [](const DiscoveredSkill& a, const DiscoveredSkill& b) { return same_path(a.path, b.path); });
  report.skills.erase(last, report.skills.end());

  // 8. Conflicts: "plugin:skill" claimed by more than one skill.
  std::map<std::string, std::size_t> claims;
  // Skills sharing a name are counted, not removed; each clashing key is listed once, in std::map
  // key order.
  for (const DiscoveredSkill& s : report.skills) ++claims[manifest->name + ":" + s.metadata.name];
  for (const auto& [key, n] : claims) {
    if (n > 1) report.conflicts.push_back(key);
  }

  // 9. Metadata with the manifest digest.
  PluginDiscovery out;
  out.metadata.name = manifest->name;
  out.metadata.version = manifest->version;
  // The digest covers the raw manifest bytes as read, not the parsed JSON.
  out.metadata.manifest_digest = content_digest(*bytes);
  out.report = std::move(report);
  return out;
}

nlohmann::json plugin_metadata_json(const PluginMetadata& metadata) {
  nlohmann::json out = nlohmann::json::object();
  out["name"] = metadata.name;
  // An absent version is written as JSON null, so every object has the same three keys.
  out["version"] = metadata.version ? nlohmann::json(*metadata.version) : nlohmann::json(nullptr);
  out["manifest_digest"] = metadata.manifest_digest;
  return out;
}

nlohmann::json plugin_metadata_value(const std::vector<PluginMetadata>& list) {
  nlohmann::json out = nlohmann::json::array();
  // The array keeps the input order, with one object per entry.
  for (const PluginMetadata& m : list) out.push_back(plugin_metadata_json(m));
  return out;
}

}  // namespace skill_registry::plugin

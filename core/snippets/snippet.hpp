#pragma once
// Script snippets: one ".ortivanesnippet" file per snippet at the top level of the hosts folder, shared with
// the other computers that use the same folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/archive/records.hpp"

namespace snippets {

struct Snippet {
  std::int64_t version = 1;
  archive::Uuid id;
  std::string label;
  std::string package;
  std::string script;
  nlohmann::json extra = nlohmann::json::object();  // every other key of the file, written back unchanged

  bool operator==(const Snippet&) const = default;
};

inline constexpr std::string_view snippet_extension = "ortivanesnippet";

// The label, else the first line of the script (without a CR before its LF).
std::string_view display_name(const Snippet& snippet);

// Reads a snippet record from a parsed JSON value (a command argument). Error: the reason.
std::expected<Snippet, std::string> snippet_from_json(const nlohmann::json& value);

// Reads the bytes of a snippet file: an optional byte-order mark, then one strict JSON object (the record's own
// keys at most once). Error: the reason.
std::expected<Snippet, std::string> parse_snippet_file(std::string_view bytes);

// The file text (sorted keys, the hosts folder's layout).
std::string snippet_file_text(const Snippet& snippet);

// The compact JSON of answers and events: version, id, label, package, script, then the kept keys by name.
std::string snippet_compact_text(const Snippet& snippet);
std::string snippets_compact_text(const std::vector<Snippet>& list);

// Package, then display name, both in natural order; stable.
void sort_snippets(std::vector<Snippet>& list);

// `<folder>/<ID>.ortivanesnippet`, the id in upper-case hyphenated form.
std::filesystem::path snippet_path(const std::filesystem::path& folder, const archive::Uuid& id);

// Every readable snippet of the folder's top level in snippet order; never fails (an unlistable folder gives
// the empty list, bad files are left out). When several files hold one id, the file named after that id wins,
// else the first name by bytes. Blocks on the files.
std::vector<Snippet> load_snippets(const std::filesystem::path& folder);

// The files of the folder's top level that hold the id (its own file and copies of it made elsewhere).
std::vector<std::filesystem::path> snippet_files_of(const std::filesystem::path& folder, const archive::Uuid& id);

// Trims label and package, writes the file atomically into the open folder `folder_fd` (never made here) and
// gives the snippet as saved. Error: the writer's text. Blocks on the file.
std::expected<Snippet, std::string> save_snippet(int folder_fd, Snippet snippet);

}  // namespace snippets

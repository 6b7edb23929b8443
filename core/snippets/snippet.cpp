/*
 * Turns snippet files into records and back, and gathers the folder's files into one sorted list.
 * Bytes pass through parse_snippet_file, which checks depth and repeated keys before
 * snippet_from_json fills the fields and puts unknown keys into extra; both writers merge extra
 * back in. Folder reads share read_folder, which drops what it can't read or parse, so one bad
 * file doesn't hide the others. Nothing is cached: each load or search reads the folder again.
 */
#include "core/snippets/snippet.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <map>
#include <optional>
#include <system_error>

#include "core/archive/layout.hpp"
#include "core/archive/atomic.hpp"
#include "core/archive/read_file.hpp"
#include "core/archive/text.hpp"
#include "core/hoststore/natural.hpp"

namespace snippets {

namespace {

// Decides which keys are fields and which go to extra. The reader, the repeat check and the
// compact writer all use it, so a new field of the record must be added here too, or it would also
// be kept in extra.
constexpr std::array<std::string_view, 5> own_keys = {"version", "id", "label", "package", "script"};

bool is_own_key(std::string_view key) { return std::ranges::find(own_keys, key) != own_keys.end(); }

// A missing key gives an empty string, but a key that is present with another type, null included,
// is an error.
std::expected<std::string, std::string> text_field(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::string();
  if (!it->is_string()) return std::unexpected(std::string(key) + ": expected a string");
  return it->get<std::string>();
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Only plain files are snippets: a pipe, a device or a folder under a snippet name is left out.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  auto bytes = archive::read_regular_file(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

bool natural_less(std::string_view a, std::string_view b) { return hoststore::natural_cmp(a, b) < 0; }

// The name travels with the record because a Snippet doesn't know its file, and callers need the
// name to choose between copies or to build a path.
struct Found {
  std::string name;
  Snippet snippet;
};

// The snippet files of the folder's top level that can be read, in byte order of their names.
std::vector<Found> read_folder(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return {};
  // An error midway ends the listing but keeps the names gathered so far.
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified. Sorting makes results repeatable, and load_snippets relies on
  // it when it lets the first of several copies stand.
  std::ranges::sort(names);

  std::vector<Found> found;
  for (auto& name : names) {
    if (name.starts_with('.')) continue;
    auto dot = name.rfind('.');
    // Only the part after the last dot counts, in any ASCII case: "a.ORTIVANESNIPPET" is taken,
    // "a.ortivanesnippet.bak" is not.
    if (dot == std::string::npos || !ascii_iequals(std::string_view(name).substr(dot + 1), snippet_extension))
      continue;
    auto bytes = read_whole_file(folder / name);
    if (!bytes) continue;
    auto snippet = parse_snippet_file(*bytes);
    if (!snippet) continue;
    found.push_back({std::move(name), std::move(*snippet)});
  }
  return found;
}

std::string canonical_name(const archive::Uuid& id) { return id.text() + "." + std::string(snippet_extension); }

}  // namespace

// The view points into the snippet's own strings, so it must not outlive or span a change to them.
// With an empty label, the script "ls -l\r\npwd" gives "ls -l"; a script without LF is returned
// whole.
std::string_view display_name(const Snippet& snippet) {
  if (!snippet.label.empty()) return snippet.label;
  std::string_view script = snippet.script;
  auto lf = script.find('\n');
  if (lf == std::string_view::npos) return script;
  auto line = script.substr(0, lf);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::expected<Snippet, std::string> snippet_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected("expected a snippet object");
  Snippet snippet;
  if (auto it = value.find("version"); it != value.end()) {
    // The unsigned case must come first, because is_number_integer is also true for unsigned
    // values. The range check stops 9223372036854775808 from wrapping to a negative version. A
    // number written as 1.0 is a float and is refused.
    if (it->is_number_unsigned()) {
      if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected("version: integer out of range");
      snippet.version = static_cast<std::int64_t>(it->get<std::uint64_t>());
    } else if (it->is_number_integer()) {
      snippet.version = it->get<std::int64_t>();
    } else {
      return std::unexpected("version: expected an integer");
    }
  }
  auto id = value.find("id");
  if (id == value.end()) return std::unexpected("missing field `id`");
  if (!id->is_string()) return std::unexpected("id: expected a string");
  // White space around the id is tolerated. Unlike the other fields, the id has no default, since
  // files are matched and named by it.
  auto parsed = archive::Uuid::parse(archive::trim(id->get_ref<const std::string&>()));
  if (!parsed) return std::unexpected("id non valido: " + id->get<std::string>());
  snippet.id = *parsed;
  auto label = text_field(value, "label");
  if (!label) return std::unexpected(label.error());
  auto package = text_field(value, "package");
  if (!package) return std::unexpected(package.error());
  auto script = text_field(value, "script");
  if (!script) return std::unexpected(script.error());
  snippet.label = std::move(*label);
  snippet.package = std::move(*package);
  snippet.script = std::move(*script);
  for (auto& [key, item] : value.items())
    if (!is_own_key(key)) snippet.extra[key] = item;
  return snippet;
}

std::expected<Snippet, std::string> parse_snippet_file(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (!archive::json_depth_within(bytes)) return std::unexpected("nested too deeply");
  // The parsed object keeps the last of repeated keys; the record's own keys must not repeat at all.
  std::map<std::string, int, std::less<>> seen;
  bool repeated = false;
  // Depth 1 is the top-level object, so {"x":{"id":1,"id":2}} doesn't count as a repeat. Returning
  // true keeps each parsed value; false would drop it from the result.
  auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (depth == 1 && event == nlohmann::json::parse_event_t::key) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (is_own_key(key) && ++seen[key] > 1) repeated = true;
    }
    return true;
  };
  // The last argument turns exceptions off: bad syntax, or text after the document, gives a
  // discarded value instead.
  auto value = nlohmann::json::parse(bytes.begin(), bytes.end(), watch, false);
  if (value.is_discarded()) return std::unexpected("not a JSON document");
  if (repeated) return std::unexpected("a field occurs twice");
  return snippet_from_json(value);
}

namespace {

// Starts from extra and then sets the fields, so a field wins over a key of the same name that a
// caller left in extra.
nlohmann::json file_object(const Snippet& snippet) {
  nlohmann::json object = snippet.extra.is_object() ? snippet.extra : nlohmann::json::object();
  object["version"] = snippet.version;
  object["id"] = snippet.id.text();
  object["label"] = snippet.label;
  object["package"] = snippet.package;
  object["script"] = snippet.script;
  return object;
}

// With the replace handler, invalid UTF-8 becomes replacement characters; the default handler
// would throw.
std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string snippet_file_text(const Snippet& snippet) { return archive::pretty_json(file_object(snippet)); }

// ordered_json keeps insertion order, whereas plain json would sort "version" last. The kept keys
// are spliced in as text: {...,"script":"ls"} loses its brace, gains ,"color":"red" and is closed
// again.
std::string snippet_compact_text(const Snippet& snippet) {
  nlohmann::ordered_json head;
  head["version"] = snippet.version;
  head["id"] = snippet.id.text();
  head["label"] = snippet.label;
  head["package"] = snippet.package;
  head["script"] = snippet.script;
  std::string text = dump(head);
  if (!snippet.extra.is_object() || snippet.extra.empty()) return text;
  text.pop_back();  // the closing brace; the kept keys follow in name order
  for (auto& [key, item] : snippet.extra.items()) {
    // Skipping these avoids writing the same key twice in one object.
    if (is_own_key(key)) continue;
    text += ',';
    text += dump(nlohmann::ordered_json(key));
    text += ':';
    text += item.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  text += '}';
  return text;
}

std::string snippets_compact_text(const std::vector<Snippet>& list) {
  std::string text = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) text += ',';
    text += snippet_compact_text(list[i]);
  }
  text += ']';
  return text;
}

void sort_snippets(std::vector<Snippet>& list) {
  std::ranges::stable_sort(list, [](const Snippet& a, const Snippet& b) {
    if (a.package != b.package) {
      // Packages that differ in bytes may still compare equal in natural order; they then sort
      // together by display name.
      auto order = hoststore::natural_cmp(a.package, b.package);
      if (order != 0) return order < 0;
    }
    return natural_less(display_name(a), display_name(b));
  });
}

std::filesystem::path snippet_path(const std::filesystem::path& folder, const archive::Uuid& id) {
  return folder / canonical_name(id);
}

std::vector<Snippet> load_snippets(const std::filesystem::path& folder) {
  auto found = read_folder(folder);
  // Which file speaks for each id: the file named after the id, so that a copy made by a synchronisation
  // client ("<ID> (1).ortivanesnippet", which sorts first) never hides the file this program writes.
  std::map<archive::Uuid, std::size_t> chosen;
  for (std::size_t i = 0; i < found.size(); ++i) {
    auto [at, inserted] = chosen.try_emplace(found[i].snippet.id, i);
    // A file with the canonical name is never displaced once chosen. The comparison is exact, so
    // an extension in another case doesn't count as canonical.
    if (!inserted && found[at->second].name != canonical_name(at->first) &&
        found[i].name == canonical_name(at->first))
      at->second = i;
  }
  std::vector<Snippet> list;
  list.reserve(chosen.size());
  // Walking found rather than chosen keeps file-name order, which the stable sort preserves for
  // snippets with equal package and display name. Each id is read before its own entry is moved
  // out.
  for (std::size_t i = 0; i < found.size(); ++i)
    if (chosen.at(found[i].snippet.id) == i) list.push_back(std::move(found[i].snippet));
  sort_snippets(list);
  return list;
}

// Matches by the id inside each file, not by its name, so renamed copies are found; files that
// don't parse are not listed.
std::vector<std::filesystem::path> snippet_files_of(const std::filesystem::path& folder, const archive::Uuid& id) {
  std::vector<std::filesystem::path> paths;
  for (auto& f : read_folder(folder))
    if (f.snippet.id == id) paths.push_back(folder / f.name);
  return paths;
}

// Works on its own copy, trimmed before writing so that the returned record agrees with the file.
// The script keeps its white space. Other files holding the same id are left alone.
std::expected<Snippet, std::string> save_snippet(int folder_fd, Snippet snippet) {
  snippet.label = std::string(archive::trim(snippet.label));
  snippet.package = std::string(archive::trim(snippet.package));
  auto written = archive::write_atomic_in(folder_fd, canonical_name(snippet.id), snippet_file_text(snippet));
  if (!written) return std::unexpected(written.error());
  return snippet;
}

}  // namespace snippets

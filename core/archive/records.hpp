#pragma once
// The host records and their document: one host file, an exported archive, and the archive the front end
// edits. Unknown keys of an archive and of each connection are kept in `extra` and written back.
#include <array>
#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace archive {

// A connection id: 16 bytes, written as 36 upper-case hyphenated characters.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // A new random version-4 id; stops the process when the system random source fails.
  static Uuid random();
  // The id of a text already trimmed: 32 hex digits, hyphenated (36), braced (38) or "urn:uuid:" (45), any case.
  static std::optional<Uuid> parse(std::string_view text);
  std::string text() const;

  // The order of the bytes, compared eight at a time (ids are the keys of the store's maps and sets).
  std::strong_ordering operator<=>(const Uuid& other) const {
    if (auto c = half(0) <=> other.half(0); c != 0) return c;
    return half(1) <=> other.half(1);
  }
  bool operator==(const Uuid&) const = default;

 private:
  std::uint64_t half(int i) const {
    std::uint64_t x;
    std::memcpy(&x, bytes.data() + 8 * i, 8);
    return std::endian::native == std::endian::little ? __builtin_bswap64(x) : x;
  }
};

enum class AuthKind { password, keyboardInteractive, privateKey, agent };

std::string_view auth_kind_text(AuthKind kind);
std::optional<AuthKind> auth_kind_from_text(std::string_view text);

struct Connection {
  Uuid id = Uuid::random();
  std::string name;
  std::string host;
  std::int64_t port = 22;
  std::string username;
  AuthKind auth = AuthKind::password;
  std::string keyPath;
  std::string folder;
  std::string notes;
  bool requireBiometrics = false;
  std::optional<std::int64_t> modified;            // seconds since 1970
  nlohmann::json extra = nlohmann::json::object();  // every other key, with its value

  bool operator==(const Connection&) const = default;
};

struct Tombstone {
  std::string key;
  std::int64_t at = 0;

  bool operator==(const Tombstone&) const = default;
};

struct Archive {
  std::int64_t version = 1;
  std::optional<std::string> archiveID;
  std::vector<Connection> connections;
  std::vector<std::string> folders;
  std::map<std::string, std::int64_t> folderDates;  // std::string orders by bytes
  std::vector<Tombstone> deleted;
  nlohmann::json extra = nlohmann::json::object();

  bool operator==(const Archive&) const = default;
};

// Reads a host or archive file: skips a leading byte-order mark, then one strict JSON object. On failure the
// text is the reader's message followed by " at line L column C".
std::expected<Archive, std::string> parse_archive(std::string_view bytes);

// Reads an archive or a connection from an argument value the front end sent (already parsed): the same rules
// and messages as the file reader, without a position.
std::expected<Archive, std::string> archive_from_json(const nlohmann::json& value);
std::expected<Connection, std::string> connection_from_json(const nlohmann::json& value);

// The archive and a connection as JSON values (entries sorted by name).
nlohmann::json archive_json(const Archive& archive);
nlohmann::json connection_json(const Connection& connection);

// The document text of an archive in the host-file layout (sorted keys, " : ", "\/", no final line feed).
std::string to_value(const Archive& archive);

// The compact form for command results and events: declared order, extra keys after the known ones.
nlohmann::ordered_json archive_compact(const Archive& archive);
nlohmann::ordered_json connection_compact(const Connection& connection);
// Runs each(i) for every i below count, possibly several at once on other threads, and returns once every call
// returned, rethrowing an exception a call let escape. Empty: the calls run one after another on this thread.
using Spread = std::function<void(std::size_t count, const std::function<void(std::size_t)>& each)>;
// Runs the calls through `spread`, or in a loop on this thread when it is empty.
void spread_or_loop(const Spread& spread, std::size_t count, const std::function<void(std::size_t)>& each);

// The same compact form written straight to text (what archive_compact(...).dump() gives). With `spread`, the
// connections are written in pieces at once and joined in order.
void append_compact(std::string& out, const Archive& archive, const Spread& spread = {});

// The same as archive_from_json of the JSON library's reading of the text, read without building its tree when
// the text has the usual shape. With `spread`, the hosts of such a text are read at once.
std::expected<Archive, std::string> archive_from_text(std::string_view text, const Spread& spread = {});

}  // namespace archive

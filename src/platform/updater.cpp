/*
 * Checks a JSON manifest over HTTPS for a newer version, downloads the package it names, verifies
 * it with a minisign signature and puts it in place of the program's file. Data flows from
 * check_for_update() through parse_manifest() to an Update, from there through download_package()
 * to a VerifiedPackage, and install_package() renames that over the target. The package is written
 * beside the target and hashed while it arrives, so verification needs no second read.
 * UpdaterService keeps found updates and downloaded packages under a number, and its m_installing
 * flag lets one download or install run at a time.
 */
#include "src/platform/updater.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <curl/curl.h>
#include <openssl/evp.h>

#include "build_config.hpp"
#include "core/archive/base64.hpp"
#include "core/archive/read_file.hpp"

extern char** environ;

namespace platform {
namespace {

#if defined(__x86_64__)
constexpr const char* kPlatform = "linux-x86_64";
#elif defined(__aarch64__)
constexpr const char* kPlatform = "linux-aarch64";
#else
constexpr const char* kPlatform = "linux-unknown";
#endif

constexpr size_t kMaxManifest = 1 << 20;

std::string errno_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }


std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Returns views into the given text, which must outlive them. A final newline adds no empty line
// ("a\nb\n" gives a and b), but empty lines inside are kept, so the fixed line positions of a
// minisign file stay right.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// A minisign file given as its text or as the base64 of its text.
std::string file_text(std::string_view given) {
  given = trim(given);
  if (given.starts_with(kUntrusted)) return std::string(given);
  if (auto decoded = archive::base64_decode(given); decoded && trim(*decoded).starts_with(kUntrusted)) return *decoded;
  return std::string(given);
}

struct PublicKey {
  std::string key_id;  // 8 bytes
  std::string key;     // 32 bytes
};

std::expected<PublicKey, std::string> read_public_key(std::string_view given) {
  std::string text = file_text(given);
  std::string_view key_line = trim(text);
  if (key_line.starts_with(kUntrusted)) {
    auto all = lines(key_line);
    if (all.size() < 2) return std::unexpected(std::string("the update key is not a minisign public key"));
    key_line = trim(all[1]);
  }
  auto raw = archive::base64_decode(key_line);
  // 42 bytes: the two letters "Ed", 8 of key id, 32 of key. The key id only tells keys apart; the
  // signature check rests on the 32 bytes.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
    return std::unexpected(std::string("the update key is not a minisign public key"));
  return PublicKey{raw->substr(2, 8), raw->substr(10, 32)};
}

bool ed25519_verify(const std::string& key, std::string_view signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  key.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 hashes internally, so OpenSSL wants a null digest here and the whole message in one
  // EVP_DigestVerify call. That call returns 1 for a match, 0 for a mismatch and may be negative
  // on an error, hence the comparison with 1.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// ---- versions

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t n = 0;
  // Refuses leading zeros as semantic versioning does: "0" is a number, "01" is not. from_chars
  // reports overflow, and the end check below refuses trailing letters.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

std::optional<Version> parse_version(std::string_view s) {
  s = trim(s);
  if (s.starts_with('v')) s.remove_prefix(1);
  // Build metadata after a plus plays no part in ordering. It is cut before the dash is looked
  // for, because it may contain dashes itself.
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  Version v;
  std::string_view core = s;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    std::string_view pre = s.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
    while (true) {
      auto dot = pre.find('.');
      auto id = pre.substr(0, dot);
      if (id.empty()) return std::nullopt;
      v.pre.emplace_back(id);
      if (dot == std::string_view::npos) break;
      pre.remove_prefix(dot + 1);
    }
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = number(core.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    core = dot == std::string_view::npos ? std::string_view{} : core.substr(dot + 1);
  }
  return v;
}

int compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // No pre-release part means the finished release, which ranks above its pre-releases: comparing
  // 1.2.0 with 1.2.0-rc.1 gives 1.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    auto na = number(a[i]);
    auto nb = number(b[i]);
    // Numbers compare by value, so rc.2 comes before rc.10, which text order would turn round.
    if (na && nb) {
      if (*na != *nb) return *na < *nb ? -1 : 1;
    } else if (na || nb) {
      return na ? -1 : 1;  // numeric identifiers sort before alphanumeric ones
    } else if (a[i] != b[i]) {
      return a[i] < b[i] ? -1 : 1;
    }
  }
  // The shared identifiers are all equal here, so the longer list wins: rc.1 is newer than rc.
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// ---- HTTPS

void curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

std::expected<Easy, std::string> https_handle(const UpdaterConfig& config, const std::string& url) {
  if (!url.starts_with("https://")) return std::unexpected("not an https address: " + url);
  curl_once();
  Easy easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return std::unexpected(std::string("cannot start an HTTPS request"));
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // The prefix test above sees only the first address; the protocol limits also cover the
  // redirects, of which five are followed.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (config.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, config.ca_file->c_str());
  // Turns a status of 400 or more into CURLE_HTTP_RETURNED_ERROR, so an error page is not taken
  // for a manifest or a package; curl_failure() then reads the status.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  // A transfer that delivers nothing for a minute is given up.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  static const std::string agent = std::string("Ortivane/") + lib::build::version;
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  return easy;
}

// The host of the address the transfer ended at (after redirects), or the address itself when it has none.
std::string server_of(CURL* easy) {
  const char* url = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url) return {};
  std::string host = url;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  char* part = nullptr;
  if (parsed && curl_url_set(parsed.get(), CURLUPART_URL, url, 0) == CURLUE_OK &&
      curl_url_get(parsed.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK && part) {
    host = part;
    curl_free(part);
  }
  return host;
}

// A failed transfer, told by what the user can do about it: the network library's own text goes with it.
UpdateError curl_failure(CURL* easy, CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail && *detail) text += std::string(": ") + detail;
  using Kind = UpdateError::Kind;
  Kind kind = Kind::other;
  long status = 0;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      kind = Kind::unreachable;
      break;
    case CURLE_OPERATION_TIMEDOUT: {
      // Out of time before a connection stood: the server was not reached; after, it went silent.
      curl_off_t connected = 0;
      curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
      kind = connected > 0 ? Kind::interrupted : Kind::unreachable;
      break;
    }
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      kind = Kind::interrupted;
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
      kind = Kind::untrusted;
      break;
    case CURLE_HTTP_RETURNED_ERROR:
      kind = Kind::http_status;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      break;
    default:
      return UpdateError(std::move(text));
  }
  return UpdateError(kind, std::move(text), server_of(easy), status);
}

// Write function for the manifest. Returning a count other than the one offered makes libcurl
// stop, so a body of exactly 1048576 bytes passes and one byte more ends the request.
size_t append_capped(char* data, size_t size, size_t count, void* user) {
  auto* out = static_cast<std::string*>(user);
  size_t n = size * count;
  if (out->size() + n > kMaxManifest) return 0;  // aborts the transfer
  out->append(data, n);
  return n;
}

std::expected<std::string, std::string> text_field(const nlohmann::json& object, const char* key, bool required) {
  auto it = object.find(key);
  // A JSON null counts as missing. Optional fields then come back as an empty text, while a wrong
  // type is an error even for them. An empty required text passes here and is refused where it is
  // used.
  if (it == object.end() || it->is_null()) {
    if (required) return std::unexpected(std::string("the update manifest has no ") + key);
    return std::string();
  }
  if (!it->is_string()) return std::unexpected(std::string("the update manifest's ") + key + " is not a text");
  return it->get<std::string>();
}

// The package being received: written to a temporary file beside the target and hashed on the way.
struct Download {
  int fd = -1;
  // Set only once the file exists, and emptied when the package is handed on. While it is set, the
  // destructor deletes the file, which covers the failed downloads.
  std::filesystem::path path;
  EVP_MD_CTX* hash = nullptr;
  std::uint64_t received = 0;
  std::uint64_t limit = 0;
  bool started = false;
  bool too_large = false;
  int write_error = 0;
  CURL* easy = nullptr;
  const UpdateProgress* progress = nullptr;

  ~Download() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
    if (hash) EVP_MD_CTX_free(hash);
  }

  // Sends the Started event once. The first chunk calls it, when the headers have been read and
  // the length can be known; download_package() calls it again for a body without bytes. An
  // unknown length is reported as -1 and leaves contentLength out.
  void start() {
    if (started) return;
    started = true;
    nlohmann::json data = nlohmann::json::object();
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
      data["contentLength"] = static_cast<std::uint64_t>(length);
    if (*progress) (*progress)({{"event", "Started"}, {"data", data}});
  }

  static size_t write(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Download*>(user);
    size_t n = size * count;
    self->start();
    // The whole chunk is refused before a byte of it is written: with a limit of 100 and 90
    // received, a chunk of 20 gives 110 and stops the transfer.
    if (self->received + n > self->limit) {
      self->too_large = true;
      return 0;
    }
    for (size_t done = 0; done < n;) {
      ssize_t w = ::write(self->fd, data + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        self->write_error = errno;
        return 0;
      }
      done += static_cast<size_t>(w);
    }
    // Hashed only after the whole chunk is written, so the digest and the file cover the same
    // bytes.
    EVP_DigestUpdate(self->hash, data, n);
    self->received += n;
    if (*self->progress) (*self->progress)({{"event", "Progress"}, {"data", {{"chunkLength", n}}}});
    return n;
  }
};

// A rename is sure to outlast a power loss only once the folder holding the name is synced as
// well.
bool fsync_folder(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

const std::filesystem::path& program_path() {
  // Read once and kept, so the path stays the same after an update replaces the file. A failed
  // read leaves an empty path, which download_package() and spawn_restart() refuse.
  static const std::filesystem::path path = [] {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::string text = ec ? std::string() : p.string();
    // Already replaced on disk: the link names the old file with this suffix.
    if (text.ends_with(" (deleted)")) text.resize(text.size() - 10);
    return std::filesystem::path(text);
  }();
  return path;
}

UpdaterConfig default_updater_config() {
  UpdaterConfig config;
  config.endpoint = lib::build::update_endpoint;
  config.pubkey = lib::build::update_pubkey;
  config.current_version = lib::build::version;
  config.target = program_path();
  return config;
}

std::optional<lib::CommandError> update_error_record(const UpdateError& error) {
  using Kind = UpdateError::Kind;
  switch (error.kind) {
    case Kind::unreachable:
      return lib::CommandError{"il server degli aggiornamenti %@ non è raggiungibile.", error.server, {}};
    case Kind::interrupted:
      return lib::CommandError{"la connessione con il server degli aggiornamenti %@ si è interrotta.", error.server, {}};
    case Kind::untrusted:
      return lib::CommandError{
          "il certificato del server degli aggiornamenti %@ non è valido o non è attendibile.", error.server, {}};
    case Kind::http_status:
      return lib::CommandError{"il server degli aggiornamenti %@ ha risposto con l'errore HTTP %@.", error.server,
                               std::to_string(error.status)};
    case Kind::other:
      break;
  }
  return std::nullopt;
}

nlohmann::json update_value(const Update& update) {
  return {{"version", update.version},
          {"body", update.body},
          {"currentVersion", update.current_version},
          {"date", update.date},
          {"rawJson", update.raw_json}};
}

// False for equal versions and when either text is unreadable, so neither leads to an offer. The
// first differing part decides: 1.10.0 is newer than 1.9.5 because 10 > 9, and the patch is not
// looked at.
bool version_newer(std::string_view offered, std::string_view current) {
  auto a = parse_version(offered);
  auto b = parse_version(current);
  if (!a || !b) return false;
  if (a->major != b->major) return a->major > b->major;
  if (a->minor != b->minor) return a->minor > b->minor;
  if (a->patch != b->patch) return a->patch > b->patch;
  return compare_pre(a->pre, b->pre) > 0;
}

// prehash is the 64-byte BLAKE2b-512 digest of the package, not the package itself. Four lines are
// read: an untrusted comment, the signature, the trusted comment, and a global signature over the
// signature and the trusted comment. Neither signature covers the untrusted comment, so nothing
// may rest on its text.
std::expected<void, std::string> minisign_verify(std::string_view pubkey, std::string_view signature_file,
                                                 std::string_view prehash) {
  auto key = read_public_key(pubkey);
  if (!key) return std::unexpected(key.error());
  std::string text = file_text(signature_file);
  auto all = lines(trim(text));
  if (all.size() < 4 || !all[0].starts_with(kUntrusted) || !all[2].starts_with(kTrusted))
    return std::unexpected(std::string("the update signature is not a minisign signature"));
  auto sig = archive::base64_decode(trim(all[1]));
  auto global = archive::base64_decode(trim(all[3]));
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the global signature is a bare
  // 64.
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return std::unexpected(std::string("the update signature is not a minisign signature"));
  // Only prehashed signatures ("ED": Ed25519 over the BLAKE2b-512 of the file) are accepted.
  if (sig->compare(0, 2, "ED") != 0) return std::unexpected(std::string("unsupported update signature algorithm"));
  // The key id only gives a clearer message for a wrong key; the Ed25519 checks below decide.
  if (sig->compare(2, 8, key->key_id) != 0)
    return std::unexpected(std::string("the update was signed with another key (key id mismatch)"));
  std::string_view signature = std::string_view(*sig).substr(10, 64);
  if (!ed25519_verify(key->key, signature, prehash))
    return std::unexpected(std::string("the update signature is not valid"));
  // The text after the prefix is signed byte for byte, joined to the 64 signature bytes. lines()
  // has already removed a carriage return, so a file with CRLF endings gives the same bytes.
  std::string trusted = std::string(signature) + std::string(all[2].substr(kTrusted.size()));
  if (!ed25519_verify(key->key, *global, trusted))
    return std::unexpected(std::string("the update signature's trusted comment is not valid"));
  return {};
}

std::expected<std::optional<Update>, UpdateError> check_for_update(const UpdaterConfig& config) {
  if (config.pubkey.empty()) return std::unexpected(std::string("this build has no update key"));
  auto easy = https_handle(config, config.endpoint);
  if (!easy) return std::unexpected(easy.error());
  std::string body;
  char detail[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(easy->get(), CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(easy->get(), CURLOPT_WRITEFUNCTION, append_capped);
  curl_easy_setopt(easy->get(), CURLOPT_WRITEDATA, &body);
  if (auto code = curl_easy_perform(easy->get()); code != CURLE_OK)
    return std::unexpected(curl_failure(easy->get(), code, detail));
  return parse_manifest(body, config.current_version);
}

std::expected<std::optional<Update>, std::string> parse_manifest(std::string_view body,
                                                                 const std::string& current_version) {
  // Text that fails the depth check gives a null value instead of being parsed, and a syntax error
  // gives a discarded one; both fail is_object() and share one message.
  auto manifest = archive::json_depth_within(body) ? nlohmann::json::parse(body, nullptr, false) : nlohmann::json();
  if (!manifest.is_object()) return std::unexpected(std::string("the update manifest is not a JSON object"));
  auto version = text_field(manifest, "version", true);
  if (!version) return std::unexpected(version.error());
  // Checked apart from version_newer(), which would pass an unreadable version off as no update.
  if (!parse_version(*version)) return std::unexpected("the update manifest's version is unreadable: " + *version);
  // Asked before the platform entry, so a manifest that does not list this platform is an error
  // only when it offers something newer.
  if (!version_newer(*version, current_version)) return std::nullopt;

  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object() || !platforms->contains(kPlatform) ||
      !(*platforms)[kPlatform].is_object())
    return std::unexpected(std::string("the update manifest offers nothing for ") + kPlatform);
  const auto& entry = (*platforms)[kPlatform];
  auto url = text_field(entry, "url", true);
  if (!url) return std::unexpected(url.error());
  auto signature = text_field(entry, "signature", true);
  if (!signature) return std::unexpected(signature.error());
  auto notes = text_field(manifest, "notes", false);
  if (!notes) return std::unexpected(notes.error());
  auto date = text_field(manifest, "pub_date", false);
  if (!date) return std::unexpected(date.error());
  return Update{*version, *notes, *date, current_version, *url, *signature, manifest};
}

VerifiedPackage::~VerifiedPackage() {
  if (!m_path.empty()) ::unlink(m_path.c_str());
}

// Returns only a package whose signature was checked; a failure after the temporary file is made
// deletes it through Download's destructor. progress runs on the calling thread, inside the
// transfer, so a slow one holds the download up.
std::expected<VerifiedPackage, UpdateError> download_package(const UpdaterConfig& config, const Update& update,
                                                             const UpdateProgress& progress) {
  if (config.target.empty() || !config.target.has_parent_path())
    return std::unexpected(std::string("the installed program cannot be found"));
  // Key first: with an unusable key nothing is downloaded at all.
  if (auto key = read_public_key(config.pubkey); !key) return std::unexpected(key.error());
  auto easy = https_handle(config, update.url);
  if (!easy) return std::unexpected(easy.error());

  Download download;
  download.easy = easy->get();
  download.progress = &progress;
  download.limit = config.max_package;
  // In the target's own folder, so that the later rename stays on one file system. A target
  // /opt/demo/app gives /opt/demo/.app.update-XXXXXX, whose X letters mkstemp replaces in the
  // string itself.
  std::string pattern = (config.target.parent_path() / ("." + config.target.filename().string() + ".update-XXXXXX")).string();
  download.fd = ::mkstemp(pattern.data());
  if (download.fd < 0) return std::unexpected("cannot write beside " + config.target.string() + ": " + errno_text(errno));
  download.path = pattern;
  download.hash = EVP_MD_CTX_new();
  if (!download.hash || EVP_DigestInit_ex(download.hash, EVP_blake2b512(), nullptr) != 1)
    return std::unexpected(std::string("BLAKE2b-512 is not available"));

  char detail[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(easy->get(), CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(easy->get(), CURLOPT_WRITEFUNCTION, &Download::write);
  curl_easy_setopt(easy->get(), CURLOPT_WRITEDATA, &download);
  auto code = curl_easy_perform(easy->get());
  // These two come before the curl code because both make libcurl report the same general write
  // error, which would hide the real cause.
  if (download.too_large) return std::unexpected(std::string("the update package is too large"));
  if (download.write_error) return std::unexpected("cannot write the update package: " + errno_text(download.write_error));
  if (code != CURLE_OK) return std::unexpected(curl_failure(easy->get(), code, detail));
  curl_off_t length = -1;
  if (curl_easy_getinfo(easy->get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0 &&
      static_cast<std::uint64_t>(length) != download.received)
    return std::unexpected(std::string("the update package arrived incomplete"));
  // An empty body never called write(), so Started is sent here to keep it ahead of Finished.
  download.start();
  if (progress) progress({{"event", "Finished"}});

  unsigned char digest[64];
  unsigned int digest_len = 0;
  if (EVP_DigestFinal_ex(download.hash, digest, &digest_len) != 1 || digest_len != 64)
    return std::unexpected(std::string("BLAKE2b-512 failed"));
  if (auto verified = minisign_verify(config.pubkey, update.signature,
                                      std::string_view(reinterpret_cast<const char*>(digest), 64));
      !verified)
    return std::unexpected(verified.error());

  // Same permissions as the program it replaces; executable when there was none.
  struct stat st {};
  mode_t mode = ::stat(config.target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
  // mkstemp creates the file with mode 0600, which would leave the new program without its execute
  // bit. The fsync puts the content on disk before the rename gives it the program's name, so a
  // crash does not leave a half-written program there.
  if (::fchmod(download.fd, mode) != 0 || ::fsync(download.fd) != 0)
    return std::unexpected("cannot write the update package: " + errno_text(errno));
  ::close(download.fd);
  download.fd = -1;
  // exchange empties download.path, so Download's destructor leaves the file alone and the package
  // becomes its owner.
  return VerifiedPackage(std::exchange(download.path, {}));
}

std::expected<void, std::string> install_package(const UpdaterConfig& config, VerifiedPackage package) {
  if (package.path().empty()) return std::unexpected(std::string("no update package to install"));
  // rename replaces the name in one step: the target is either the old program or the new one, and
  // a running process keeps using the old file. On failure the package, taken by value, deletes
  // its file when it is destroyed.
  if (::rename(package.path().c_str(), config.target.c_str()) != 0)
    return std::unexpected("cannot replace " + config.target.string() + ": " + errno_text(errno));
  package.release();
  fsync_folder(config.target.parent_path());
  return {};
}

std::expected<void, UpdateError> download_and_install(const UpdaterConfig& config, const Update& update,
                                                      const UpdateProgress& progress) {
  auto package = download_package(config, update, progress);
  if (!package) return std::unexpected(package.error());
  return install_package(config, std::move(*package));
}

std::expected<nlohmann::json, UpdateError> UpdaterService::check() {
  // The request runs without the mutex, so other calls are not held up by the network.
  auto found = check_for_update(m_config);
  if (!found) return std::unexpected(found.error());
  if (!*found) return nlohmann::json(nullptr);
  auto value = update_value(**found);
  std::lock_guard lock(m_mutex);
  auto rid = m_next++;
  m_updates[rid] = std::move(**found);
  value["rid"] = rid;
  return value;
}

// Gate for the three operations below: marks the service busy and returns a copy of the update, so
// they can work for long without the mutex. Without a rid it takes the entry at the end of
// m_updates. After a success the flag must be cleared again, by end() or, in download(), directly;
// otherwise every later begin() is refused.
std::expected<std::pair<std::uint64_t, Update>, std::string> UpdaterService::begin(std::optional<std::uint64_t> rid) {
  std::lock_guard lock(m_mutex);
  if (m_installing) return std::unexpected(std::string("an update is already being installed"));
  auto it = rid ? m_updates.find(*rid) : (m_updates.empty() ? m_updates.end() : std::prev(m_updates.end()));
  if (it == m_updates.end()) return std::unexpected(std::string("no update was found to install"));
  m_installing = true;
  return std::pair{it->first, it->second};
}

void UpdaterService::end() {
  std::lock_guard lock(m_mutex);
  m_installing = false;
}

std::expected<void, UpdateError> UpdaterService::download_and_install(std::optional<std::uint64_t> rid,
                                                                      const UpdateProgress& progress) {
  auto found = begin(rid);
  if (!found) return std::unexpected(found.error());
  auto result = platform::download_and_install(m_config, found->second, progress);
  end();
  return result;
}

std::expected<void, UpdateError> UpdaterService::download(std::optional<std::uint64_t> rid,
                                                          const UpdateProgress& progress) {
  auto found = begin(rid);
  if (!found) return std::unexpected(found.error());
  auto package = download_package(m_config, found->second, progress);
  // One lock clears the flag and stores the package, so an install cannot start in between and
  // miss it.
  std::lock_guard lock(m_mutex);
  m_installing = false;
  if (!package) return std::unexpected(package.error());
  // emplace keeps an existing entry, so an earlier package is removed first, which also deletes
  // its file. A failed download has returned above and leaves the earlier package in place.
  m_downloaded.erase(found->first);
  m_downloaded.emplace(found->first, std::move(*package));
  return {};
}

// Without a rid this takes the update begin() picks, which need not be the one downloaded. The
// package leaves m_downloaded before the rename is tried, so after a failure it has to be
// downloaded again.
std::expected<void, UpdateError> UpdaterService::install(std::optional<std::uint64_t> rid) {
  auto found = begin(rid);
  if (!found) return std::unexpected(found.error());
  std::optional<VerifiedPackage> package;
  {
    std::lock_guard lock(m_mutex);
    if (auto it = m_downloaded.find(found->first); it != m_downloaded.end()) {
      package.emplace(std::move(it->second));
      m_downloaded.erase(it);
    }
  }
  auto result = package ? install_package(m_config, std::move(*package))
                        : std::unexpected(std::string("the update has not been downloaded"));
  end();
  return result;
}

// Starts the program next to this process and returns its process id without waiting; ending the
// current process is left to the caller. Given args must begin with the program's name, as argv
// does; empty ones become the path alone.
std::expected<int, std::string> spawn_restart(const std::vector<std::string>& args) {
  const auto& path = program_path();
  if (path.empty()) return std::unexpected(std::string("the installed program cannot be found"));
  std::vector<std::string> copy = args.empty() ? std::vector<std::string>{path.string()} : args;
  std::vector<char*> argv;
  // The pointers lead into copy, which must stay unchanged until posix_spawn returns. The null
  // added after them ends the list.
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return std::unexpected("cannot start " + path.string() + ": " + errno_text(rc));
  return static_cast<int>(pid);
}

}  // namespace platform

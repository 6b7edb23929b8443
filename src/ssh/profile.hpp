#pragma once
// The connection options a host file keeps beside the host record's own fields.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ssh {

struct EnvVar {
  std::string name;
  std::string value;
};

struct Proxy {
  std::string kind = "socks5";  // "http" selects HTTP CONNECT, anything else SOCKS5
  std::string host;             // empty: no proxy
  std::uint16_t port = 1080;
};

struct Forward {
  std::string id;
  std::string name;
  std::string kind;  // "local" or "dynamic"
  std::uint16_t localPort = 8080;
  std::string remoteHost = "localhost";
  std::uint16_t remotePort = 80;
};

struct HostProfile {
  std::vector<EnvVar> environment;
  std::vector<Forward> forwards;
  std::optional<std::string> keyID;       // upper case
  std::optional<std::string> jumpHostID;  // upper case
  std::optional<Proxy> proxy;
};

// Reads the profile from a connection's other keys (the `extra` object). Never fails: a key that cannot be
// read keeps its default, one bad forward rule is skipped, one bad environment entry empties the list.
HostProfile read_host_profile(const nlohmann::json& extra);

// Full Unicode upper-case mapping of a UTF-8 text.
std::string to_upper(const std::string& text);
// Full Unicode lower-case mapping of a UTF-8 text.
std::string to_lower(const std::string& text);
// The bytes as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Trims Unicode white space at both ends.
std::string trim_space(const std::string& text);

}  // namespace ssh
